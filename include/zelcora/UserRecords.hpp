#pragma once

// What the signed-in user's requests return: the merchants with the payment
// terminals listed for the user, and the user's profile.

#include <zelcora/CodingAccess.hpp>
#include <zelcora/LocalizationField.hpp>
#include <zelcora/UserInfo.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelcora {

// One payment terminal listed for the user. Compared and hashed over all
// fields; an absent flag differs from a present one, false included.
class UserTerminal {
public:
    UserTerminal(std::optional<std::string> name, std::string tid, std::string uuid, std::optional<bool> busy,
                 std::optional<bool> is_locked, std::optional<bool> has_profile)
        : name_(std::move(name)), tid_(std::move(tid)), uuid_(std::move(uuid)), busy_(busy), is_locked_(is_locked),
          has_profile_(has_profile) {}

    const std::optional<std::string>& name() const { return name_; }
    const std::string& tid() const { return tid_; }
    const std::string& uuid() const { return uuid_; }
    const std::optional<bool>& busy() const { return busy_; }
    const std::optional<bool>& is_locked() const { return is_locked_; }
    const std::optional<bool>& has_profile() const { return has_profile_; }

    friend bool operator==(const UserTerminal&, const UserTerminal&) = default;

private:
    friend struct coding::Fields<UserTerminal>;
    friend struct coding::Access;
    UserTerminal() = default;

    std::optional<std::string> name_;
    std::string tid_;
    std::string uuid_;
    std::optional<bool> busy_;
    std::optional<bool> is_locked_;
    std::optional<bool> has_profile_;
};

// A merchant and the terminals listed for the user under it.
class UserMerchant {
public:
    UserMerchant(LocalizationField name, std::vector<UserTerminal> terminals)
        : name_(std::move(name)), terminals_(std::move(terminals)) {}

    const LocalizationField& name() const { return name_; }
    const std::vector<UserTerminal>& terminals() const { return terminals_; }

private:
    friend struct coding::Fields<UserMerchant>;
    friend struct coding::Access;
    UserMerchant() = default;

    LocalizationField name_;
    std::vector<UserTerminal> terminals_;
};

// The response of a terminal-list request.
class MerchantListResponse {
public:
    explicit MerchantListResponse(std::vector<UserMerchant> merchants) : merchants_(std::move(merchants)) {}

    const std::vector<UserMerchant>& merchants() const& { return merchants_; }
    std::vector<UserMerchant>&& merchants() && { return std::move(merchants_); }

private:
    friend struct coding::Fields<MerchantListResponse>;
    friend struct coding::Access;
    MerchantListResponse() = default;

    std::vector<UserMerchant> merchants_;
};

// The response of a user-info request.
class UserInfoResponse {
public:
    explicit UserInfoResponse(UserInfo userInfo) : userInfo_(std::move(userInfo)) {}

    const UserInfo& userInfo() const { return userInfo_; }

private:
    friend struct coding::Fields<UserInfoResponse>;
    friend struct coding::Access;
    UserInfoResponse() : userInfo_(std::string(), std::nullopt, std::nullopt) {}

    UserInfo userInfo_;
};

}  // namespace zelcora

template <>
struct std::hash<zelcora::UserTerminal> {
    std::size_t operator()(const zelcora::UserTerminal& terminal) const noexcept;
};
