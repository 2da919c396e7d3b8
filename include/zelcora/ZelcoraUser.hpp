#pragma once

#include <zelcora/AuthenticationErrors.hpp>
#include <zelcora/InternalAccess.hpp>
#include <zelcora/UserInfo.hpp>
#include <zelcora/UserRecords.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelcora {

class ZelcoraNetwork;
class NetworkSubscription;
struct SessionIdentity;

// The signed-in user of one device: the user token, the profile, whether the
// user is still logged in, and the user's own requests. Made by the
// authentication object after a verification or a JWT login, or from a kept
// user token.
class ZelcoraUser : public std::enable_shared_from_this<ZelcoraUser> {
public:
    // `net` may be null; the user then never hears of a logout by the device.
    static std::shared_ptr<ZelcoraUser> create(std::string token, std::optional<UserInfo> info,
                                               const std::shared_ptr<ZelcoraNetwork>& net);
    ~ZelcoraUser();

    ZelcoraUser(const ZelcoraUser&) = delete;
    ZelcoraUser& operator=(const ZelcoraUser&) = delete;

    const std::string& token() const { return token_; }
    // The profile given at creation, replaced by every successful getInfo.
    const std::optional<UserInfo>& info() const { return info_; }
    // True from creation; false once the user was logged out, for good.
    bool isLoggedIn() const { return isLoggedIn_; }

    // The requests. `timeout`: the seconds to wait for the device's reply.
    // `dismissible` and `terminalTimeout` go to the device as they are, for
    // its screen of the request: whether the user may dismiss it, and how
    // long it stays, in the device's own unit (the SDK never waits on it).

    // The merchants with the terminals listed for this user.
    void getTerminalList(bool dismissible, std::int64_t terminalTimeout, double timeout,
                         AuthHandler<std::vector<UserMerchant>> handler);
    // The user's profile, which also replaces info().
    void getInfo(bool dismissible, std::int64_t terminalTimeout, double timeout, AuthHandler<UserInfo> handler);
    // Disconnects the user from the current payment terminal; true on success.
    void disconnectFromCurrentTerminal(bool dismissible, std::int64_t terminalTimeout, double timeout,
                                       AuthHandler<bool> handler);

private:
    friend struct internal::Access<ZelcoraUser>;
    // The request and reply steps, kept out of this header.
    struct Requests;
    friend struct Requests;

    ZelcoraUser(std::string token, std::optional<UserInfo> info, const std::shared_ptr<ZelcoraNetwork>& net);

    std::string token_;
    std::optional<UserInfo> info_;
    bool isLoggedIn_ = true;
    std::weak_ptr<ZelcoraNetwork> net_;
    std::unique_ptr<NetworkSubscription> subscription_;
    // The login session it joined: its requests belong to it while it lasts.
    std::shared_ptr<const SessionIdentity> session_;
};

}  // namespace zelcora
