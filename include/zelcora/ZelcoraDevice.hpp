#pragma once

// One payment-terminal device on the local network: what the application
// connects to, pings and logs in through, and what tells the application,
// through its callbacks, when the device pauses, resumes, logs the user out,
// drops the terminal, disconnects or changes its status.
//
// Every operation, handler and callback runs on the SDK's main queue
// (MainQueue.hpp); call the device from the thread that runs it.

#include <zelcora/AuthenticationErrors.hpp>
#include <zelcora/AuthenticationObjects.hpp>
#include <zelcora/DeviceStatus.hpp>
#include <zelcora/DisconnectionReason.hpp>
#include <zelcora/InternalAccess.hpp>
#include <zelcora/LoginMethod.hpp>
#include <zelcora/LogoutReason.hpp>
#include <zelcora/ZelcoraAuthentication.hpp>
#include <zelcora/ZelcoraTerminal.hpp>
#include <zelcora/ZelcoraUser.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelcora {

class ZelcoraNetwork;
class DiscoveredService;
class NetworkSubscription;

class ZelcoraDevice : public std::enable_shared_from_this<ZelcoraDevice> {
public:
    // Where the device is: the address as text (IPv4 or IPv6 from discovery;
    // for a known address, the text given, see connect()), the service's
    // port, and the service's name for a device found by discovery.
    struct Info {
        std::string ip;
        std::uint16_t port = 0;
        std::optional<std::string> name;
    };

    using LogoutCallback = std::function<void(const std::optional<std::string>& userToken,
                                              const std::optional<std::string>& terminalToken, LogoutReason reason)>;
    using TerminalDisconnectCallback = std::function<void(const std::optional<std::string>& terminalToken)>;
    using DisconnectCallback = std::function<void(const DisconnectionReason& reason)>;
    using StatusChangeCallback = std::function<void(const DeviceStatus& status)>;

    // A device at a known address; ready to connect at once.
    static std::shared_ptr<ZelcoraDevice> create(std::string ip, std::uint16_t port, std::optional<std::string> name);

    ~ZelcoraDevice();
    ZelcoraDevice(const ZelcoraDevice&) = delete;
    ZelcoraDevice& operator=(const ZelcoraDevice&) = delete;

    // ---- application callbacks (each optional) -----------------------------

    // The session was logged out; the tokens are those held before it ended.
    LogoutCallback onLogout;
    // The terminal was disconnected or dropped with the session.
    TerminalDisconnectCallback onTerminalDisconnect;
    std::function<void()> onPause;
    std::function<void()> onResume;
    // The WebSocket session ended.
    DisconnectCallback onDisconnect;
    // The connection suggests reconnecting.
    std::function<void()> onReconnectSuggestion;
    // The device's status changed (reported only when it differs from the last).
    StatusChangeCallback onStatusChange;

    // ---- state -------------------------------------------------------------

    // An empty address and port 0 until the device knows where it is. A
    // device found by discovery moves when its service comes to resolve to
    // another address: its session there is closed, its requests in flight
    // fail, and a new connection (not yet connected) and login session take
    // their place. onDisconnect is not told.
    const Info& info() const { return info_; }

    // The login session; absent until the device knows where it is, and
    // replaced when it moves.
    const std::shared_ptr<ZelcoraAuthentication>& auth() const { return auth_; }

    // ---- operations --------------------------------------------------------

    // Opens the WebSocket session; `handler` learns once whether it stands:
    // false at once for an empty address, when the device closes first, or
    // after `timeout` seconds. An attempt that fails with an error (nothing
    // listens, the path is gone) is told twice: onDisconnect hears `error`
    // at once, and `handler` false at the time-out.
    // There is one session and one attempt at a time. Called while a session
    // stands, connect() ends it first, as disconnect() does: onDisconnect
    // hears `manual` before this returns, the requests in flight fail
    // ("Web socket has disconnected. Case: Manual."), and the device is
    // connected anew. A later connect() made before this one is answered
    // takes it over: this one's client is closed, and `handler` hears what
    // the later one's hears, when it hears it (not at this one's time-out).
    // An application that reconnects from onDisconnect therefore leaves
    // `manual` out: that end is its own connect() or disconnect() (the
    // README says how a reconnecting application settles).
    // In a process forked from the one that connected it, the session stays
    // the parent's: in the child it ends when the child next runs the main
    // queue, unless disconnect() or connect() ends it first (onDisconnect
    // hears `error`, "The connection stays with the process this one was
    // forked from"; an attempt under way hears false), and connect() opens a
    // connection of the child's own.
    // An address that is not an IP literal is taken for a host name and
    // looked up through the system's resolver (which may ask DNS): a name
    // that resolves connects as its address does; one that does not fails as
    // an address where nothing listens does (onDisconnect hears `error`,
    // and `handler` false after `timeout`), and so does text that cannot
    // name a host at all (without onDisconnect).
    void connect(double timeout, std::function<void(bool)> handler);

    // Closes the session. onDisconnect is told `manual` before this returns,
    // and the next status the device reports is reported again. Called from
    // onDisconnect, it closes what is left and tells nothing more: a session
    // ends once.
    void disconnect();

    // Asks the device for a sign of life; true when it answers within
    // `timeout` seconds.
    void ping(double timeout, std::function<void(bool)> handler);

    // The account operations. `timeout`: the seconds to wait for the
    // device's reply. `dismissible` and `terminalTimeout` go to the device as
    // they are, for its screen of the request: whether the user may dismiss
    // it, and how long it stays, in the device's own unit (the SDK never
    // waits on it).

    // Logs a user in. A mobile or e-mail login answers with the
    // authentication object, to verify the one-time password on
    // (verify(), ZelcoraAuthentication.hpp); a JWT login with the user and,
    // when the device chose one, the terminal. This is the application's
    // way in: it forwards to auth()->authenticate() and records the login
    // it was asked for.
    void login(const LoginMethod& method, bool dismissible, std::int64_t terminalTimeout, double timeout,
               AuthHandler<AuthenticationObjects> handler);
    // Logs the session's user out on the device; onLogout follows a success.
    // The success fails every other request sent in that session, before or
    // after this call ("User has logged out. Case: Manual."); its other
    // logouts hear their own replies, and a login sent meanwhile goes on.
    void logout(bool dismissible, std::int64_t terminalTimeout, double timeout, AuthHandler<bool> handler);
    // Connects the user to the payment terminal `terminalID`; `userToken` is
    // the user's (ZelcoraUser::token()). Into a session with no user the
    // terminal brings one, of the user token the device answers with; a
    // connection whose session ended before the reply fails with that end.
    void connectToTerminal(std::string terminalID, std::string userToken, bool dismissible,
                           std::int64_t terminalTimeout, double timeout,
                           AuthHandler<std::shared_ptr<ZelcoraTerminal>> handler);

    // A login started earlier, to verify its one-time password or ask for it
    // again; sends nothing.
    std::shared_ptr<ZelcoraAuthentication> authentication(const LoginMethod& method);
    // A session restored from tokens the application kept; sends nothing.
    std::shared_ptr<ZelcoraUser> user(std::string token);
    std::shared_ptr<ZelcoraTerminal> terminal(std::string terminalToken, std::string userToken, bool isJWTAuthenticated);

    // Forgets the session's terminal; nothing is told or sent.
    void clearTerminal();
    // Ends the session here without asking the device: onLogout (reason
    // forced) and onTerminalDisconnect follow. Does nothing without a user.
    void forceLogout();

private:
    friend struct internal::Access<ZelcoraDevice>;
    // The network-event handlers and the session clean-up, kept out of this header.
    struct Callbacks;
    friend struct Callbacks;

    ZelcoraDevice();

    void initialize(Info info, std::shared_ptr<ZelcoraNetwork> net, bool isCreated = true);

    Info info_;
    std::shared_ptr<ZelcoraNetwork> net_;
    std::shared_ptr<ZelcoraAuthentication> auth_;  // released before net_: it refers to it
    std::optional<DeviceStatus> deviceStatus_;
    std::shared_ptr<DiscoveredService> netService_;
    // Set by discovery: told whether the found service resolved into a
    // device that can connect.
    std::function<void(bool isCreated)> onCreate_;
    std::unique_ptr<NetworkSubscription> subscription_;  // ended first, while net_ still stands
};

}  // namespace zelcora
