#pragma once

#include <zelcora/AuthAction.hpp>
#include <zelcora/AuthenticationErrors.hpp>
#include <zelcora/AuthenticationObjects.hpp>
#include <zelcora/InternalAccess.hpp>
#include <zelcora/LoginMethod.hpp>
#include <zelcora/ZelcoraTerminal.hpp>
#include <zelcora/ZelcoraUser.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelcora {

class ZelcoraNetwork;
class LoggedSession;
class NetworkSubscription;

// The login session of one device, owned by the device object: login with a
// one-time password or a JWT, connection to a payment terminal, logout, and
// sessions restored from kept tokens. It owns the session's current user and
// terminal and answers the device's pings; what answers them holds the
// connection, so the connection lives at least as long as this object.
class ZelcoraAuthentication : public std::enable_shared_from_this<ZelcoraAuthentication> {
public:
    // The login method and identifier kept between login and verification.
    struct AuthData {
        AuthenticationMethod method;
        std::string string;
    };

    static std::shared_ptr<ZelcoraAuthentication> create(const std::shared_ptr<ZelcoraNetwork>& net);
    ~ZelcoraAuthentication();

    ZelcoraAuthentication(const ZelcoraAuthentication&) = delete;
    ZelcoraAuthentication& operator=(const ZelcoraAuthentication&) = delete;

    // Keeps the login data of a login started earlier, for sendOTP and
    // verify; sends nothing. Returns this object.
    std::shared_ptr<ZelcoraAuthentication> authentication(const LoginMethod& loginMethod);

    // The requests. `timeout`: the seconds to wait for the device's reply.
    // `enableUiDismiss` (or `dismissible`) and `terminalTimeout` go to the
    // device as they are, for its screen of the request: whether the user may
    // dismiss it, and how long it stays, in the device's own unit (the SDK
    // never waits on it).

    // Logs in, or with no login method asks for the one-time password again.
    // A mobile or e-mail login answers with this object, to verify on; a JWT
    // login with the new user and, when the device chose one, the terminal.
    // Applications log in through ZelcoraDevice::login, which calls this and
    // records the login it was asked for.
    void authenticate(const std::optional<LoginMethod>& loginMethod, bool enableUiDismiss, std::int64_t terminalTimeout,
                      double timeout, AuthHandler<AuthenticationObjects> handler);
    // The same with a login method at hand, which is read where it is.
    void authenticate(const LoginMethod& loginMethod, bool enableUiDismiss, std::int64_t terminalTimeout,
                      double timeout, AuthHandler<AuthenticationObjects> handler);
    // Asks for the one-time password again; true on success.
    void sendOTP(bool dismissible, std::int64_t terminalTimeout, double timeout, AuthHandler<bool> handler);
    // Verifies the one-time password; answers with the new user.
    void verify(std::string otp, bool dismissible, std::int64_t terminalTimeout, double timeout,
                AuthHandler<std::shared_ptr<ZelcoraUser>> handler);
    // Connects the user to a payment terminal; answers with the new terminal.
    void connectToTerminal(std::string terminalID, std::string userToken, bool enableUiDismiss,
                           std::int64_t terminalTimeout, double timeout,
                           AuthHandler<std::shared_ptr<ZelcoraTerminal>> handler);
    // Logs the session's user out; true on success.
    void logout(bool enableUiDismiss, std::int64_t terminalTimeout, double timeout, AuthHandler<bool> handler);

    // Restores a session from kept tokens, without a request. user() keeps an
    // existing user whatever token is given; terminal() makes a new terminal
    // on every call, and a user when there is none.
    std::shared_ptr<ZelcoraUser> user(std::string token);
    std::shared_ptr<ZelcoraTerminal> terminal(std::string terminalToken, std::string userToken, bool isJWTAuthenticated);

    // The session's state. The device object clears it in its clean-ups.
    const std::shared_ptr<ZelcoraTerminal>& terminal() const { return terminal_; }
    const std::shared_ptr<ZelcoraUser>& user() const { return user_; }
    AuthAction authAction() const { return authAction_; }
    const std::optional<AuthData>& authData() const { return authData_; }

private:
    friend struct internal::Access<ZelcoraAuthentication>;
    // The request and reply steps, kept out of this header.
    struct Flow;
    friend struct Flow;

    // One login session: its user, its terminal, how it was opened and how
    // far its end has come; and a logout waiting for its reply (Session.hpp).
    struct Session;
    struct Logout;
    // The terminal shown as a frame from the device came (Session.hpp).
    struct Shown;

    explicit ZelcoraAuthentication(const std::shared_ptr<ZelcoraNetwork>& net);
    void subscribeToPing(const std::shared_ptr<ZelcoraNetwork>& net);
    void storeAuthData(AuthenticationMethod method, std::string string);
    // Both authenticates: with no method, the one-time password asked again.
    void authenticate(const LoginMethod* loginMethod, bool enableUiDismiss, std::int64_t terminalTimeout,
                      double timeout, AuthHandler<AuthenticationObjects> handler);

    std::weak_ptr<ZelcoraNetwork> net_;
    // The current session, never one that has ended; its user and terminal
    // are also held below, where the accessors hand them out.
    std::shared_ptr<Session> session_;
    std::shared_ptr<ZelcoraTerminal> terminal_;
    std::shared_ptr<ZelcoraUser> user_;
    AuthAction authAction_;
    std::optional<AuthData> authData_;
    // Rises with every login data kept, so the data kept before an end was
    // asked for is told from a new login's, even when they are equal.
    std::uint64_t authDataSerial_ = 0;
    // The session whose end the frame in hand has begun, current or not: the
    // application may make another current on hearing the frame.
    std::shared_ptr<Session> ending_;
    // The logouts sent, until their replies come.
    std::vector<Logout> logouts_;
    // The terminal shown when the frame from the device in hand came, noted
    // once the application changes it while that frame is handled: an end of
    // the terminal that the frame decides is about that one.
    std::unique_ptr<Shown> shownAtFrame_;
    // What the analytics logger describes of this session (token presence only).
    std::shared_ptr<const LoggedSession> loggedSession_;
    std::unique_ptr<NetworkSubscription> subscription_;
};

}  // namespace zelcora
