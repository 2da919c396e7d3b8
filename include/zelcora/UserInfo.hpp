/*
 * Holds the signed-in user's profile: a name and an optional mobile and e-mail, set once by the
 * constructor and read through const accessors that return references, with nothing able to change
 * them afterward.
 */
#pragma once

#include <zelcora/CodingAccess.hpp>

#include <optional>
#include <string>
#include <utility>

namespace zelcora {

// The signed-in user's profile.
class UserInfo {
public:
    UserInfo(std::string name, std::optional<std::string> mobile, std::optional<std::string> email)
        : name_(std::move(name)), mobile_(std::move(mobile)), email_(std::move(email)) {}

    const std::string& name() const { return name_; }
    const std::optional<std::string>& mobile() const { return mobile_; }
    const std::optional<std::string>& email() const { return email_; }

private:
    friend struct coding::Fields<UserInfo>;
    friend struct coding::Access;
    // Private, so an empty profile can be made only by this class and its two coding friends, not
    // by the application.
    UserInfo() = default;

    std::string name_;
    std::optional<std::string> mobile_;
    std::optional<std::string> email_;
};

}  // namespace zelcora
