#include <zelcora/ZelcoraDevice.hpp>

#include "Authentication/AuthenticationAccess.hpp"
#include "Connectivity/DeviceAccess.hpp"
#include "Connectivity/ResolvedAddress.hpp"
#include "Connectivity/ServiceDiscovery.hpp"
#include "Logging/Logging.hpp"
#include "Logging/PropertyBuilders.hpp"
#include "Networking/NetworkMessage.hpp"
#include "Networking/NetworkSubscription.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/EveryCall.hpp"
#include "Utilities/Utils.hpp"

#include <utility>

namespace zelcora {

namespace {

const std::string sourceFile = fileName(__FILE__);
constexpr std::string_view callbacksFunction = "setupCallbacks()";
// Said by the operations of a device whose service has not resolved: it has
// no connection yet. Discovery never hands such a device out.
constexpr std::string_view notConnectedText = ZelcoraNetwork::notConnectedText;

Properties plainProperties(std::string_view function, std::int64_t line) {
    return Logging::loggerDict(sourceFile, function, line);
}

void record(std::string_view event, std::string_view function, std::int64_t line) {
    Logging::logger().log(event, plainProperties(function, line));
}

// Tells the application (`tell`), then records what the device did however
// the application's callback ends; its exception then goes on.
template <class Tell, class Record>
void tellThenRecord(Tell&& tell, Record&& record) {
    EveryCall calls;
    calls(std::forward<Tell>(tell));
    std::forward<Record>(record)();
    calls.rethrow();
}

// Base properties with one reason added, as the logout and disconnect
// events carry them.
Properties withReason(Properties properties, std::string_view key, const std::string& reason, std::int64_t line) {
    properties.insert_or_assign(std::string(key), reason);
    return loggerDict(std::move(properties), sourceFile, callbacksFunction, line);
}

template <class T>
void refuseUnresolved(const AuthHandler<T>& handler) {
    callBack(handler, AuthResult<T>(Failure{GeneralAuthenticationError::transport(
                          MessageTransportError::failedToBeSent(std::string(notConnectedText)))}));
}


std::string describe(const DeviceStatus& status) {
    std::string text = "DeviceStatus(appStatus: ";
    text += status.appStatus ? std::string(rawValue(*status.appStatus)) : "nil";
    text += ", deviceRequirement: ";
    text += status.deviceRequirement ? std::string(rawValue(status.deviceRequirement->value())) : "nil";
    text += ", batteryInfo: ";
    if (status.batteryInfo) {
        text += "BatteryInfo(level: " + status.batteryInfo->level.value_or("nil") +
                ", status: " + status.batteryInfo->status.value_or("nil") + ")";
    } else {
        text += "nil";
    }
    return text + ")";
}

}  // namespace

// ---- network events --------------------------------------------------------

struct ZelcoraDevice::Callbacks {
    using Auth = internal::Access<ZelcoraAuthentication>;

    // Only the device's current connection speaks for it: one that a further
    // resolution replaced may publish before its unsubscription has run. The
    // pointer only tells connections apart, and a handler runs only while its
    // connection lives.
    template <class Body>
    static void subscribe(ZelcoraDevice& device, std::vector<NetworkEvent> events, Body body) {
        device.subscription_->subscribe(
            device.net_, std::move(events), device.weak_from_this(),
            [connection = device.net_.get(), body = std::move(body)](ZelcoraDevice& self, const auto&... values) {
                if (self.net_.get() == connection) body(self, values...);
            });
    }

    static void setup(ZelcoraDevice& device) {
        subscribe(device, {NetworkEvent::logout, NetworkEvent::forget},
                  [](ZelcoraDevice& self, auto&, const std::optional<LogoutReason>& reason, auto&) {
                      if (!reason) return;
                      // The application's logout ends the session it was sent for, the
                      // device's the one its frame found, whatever the application made
                      // current since; nothing when that one has ended already.
                      auto ended = Auth::takeSessionToEnd(*self.auth_);
                      if (!ended) return;
                      // Taken before the clean-up, so they describe the session that ends.
                      auto properties = withReason(Logging::logger().info(*Auth::loggedSession(*self.auth_),
                                                                          *Auth::describe(ended)),
                                                   "Logout Reason", reason->description(), __LINE__);
                      authCleanup(self, std::move(ended), constants::userLoggedOut, *reason, std::move(properties));
                  });

        subscribe(device, {NetworkEvent::terminalDisconnected}, [](ZelcoraDevice& self, auto&, auto&, auto&) {
            // The terminal the end found: a terminal that a callback or handler
            // restored meanwhile stays the session's, and connected.
            const auto ended = Auth::terminalToEnd(*self.auth_);
            Auth::endTerminal(*self.auth_, ended);
            tellThenRecord([&] { callBack(self.onTerminalDisconnect, ended.token); },
                           [] { record(constants::terminalDisconnected, callbacksFunction, __LINE__); });
        });

        subscribe(device, {NetworkEvent::pause}, [](ZelcoraDevice& self, auto&, auto&, auto&) {
            tellThenRecord([&] { callBack(self.onPause); },
                           [] { record(constants::devicePaused, callbacksFunction, __LINE__); });
        });

        subscribe(device, {NetworkEvent::resume}, [](ZelcoraDevice& self, auto&, auto&, auto&) {
            tellThenRecord([&] { callBack(self.onResume); },
                           [] { record(constants::deviceResumed, callbacksFunction, __LINE__); });
        });

        subscribe(device, {NetworkEvent::disconnect},
                  [](ZelcoraDevice& self, const std::optional<DisconnectionReason>& reason, auto&, auto&) {
                      if (!reason) return;
                      // Taken before the callback, which may change what they describe.
                      auto properties = withReason(Logging::logger().info(), "Disconnection Reason",
                                                   reason->description(), __LINE__);
                      tellThenRecord([&] { callBack(self.onDisconnect, *reason); }, [&] {
                          Logging::logger().log(constants::deviceDisconnected, std::move(properties));
                      });
                  });

        subscribe(device, {NetworkEvent::reconnectSuggestion}, [](ZelcoraDevice& self, auto&, auto&, auto&) {
            tellThenRecord([&] { callBack(self.onReconnectSuggestion); },
                           [] { record(constants::deviceReconnectSuggested, callbacksFunction, __LINE__); });
        });

        subscribe(device, {NetworkEvent::metadataUpdate},
                  [](ZelcoraDevice& self, auto&, auto&, const std::optional<Metadata>& metadata) {
                      if (!metadata) return;
                      // A frame that ends the session ends the one it found: what the
                      // application makes on hearing the rest of it is its own.
                      Auth::noteFrameEnd(*self.auth_);
                      DeviceStatus status = deviceStatus(*metadata);
                      if (self.deviceStatus_ == status) return;
                      self.deviceStatus_ = status;
                      callBack(self.onStatusChange, status);
                      debugPrint("New device status is: " + describe(status));
                  });
    }

    // The local end of a login session, whatever ended it: the callbacks name
    // the tokens of `ended`, whatever session the application holds by now.
    static void authCleanup(ZelcoraDevice& self, std::shared_ptr<Auth::Session> ended, std::string_view event,
                            LogoutReason reason, Properties properties) {
        if (!Auth::end(*self.auth_, *ended, reason)) return;
        const std::optional<std::string> userToken = ended->user ? std::optional(ended->user->token()) : std::nullopt;
        const std::optional<std::string> terminalToken =
            ended->terminal ? std::optional(ended->terminal->token()) : std::nullopt;

        // Both callbacks and the record whatever the first callback throws.
        EveryCall calls;
        calls([&] { callBack(self.onLogout, userToken, terminalToken, reason); });
        calls([&] { callBack(self.onTerminalDisconnect, terminalToken); });
        Logging::logger().log(event, std::move(properties));
        calls.rethrow();
    }
};

// ---- construction ----------------------------------------------------------

ZelcoraDevice::ZelcoraDevice() : subscription_(std::make_unique<NetworkSubscription>()) {}

std::shared_ptr<ZelcoraDevice> ZelcoraDevice::create(std::string ip, std::uint16_t port,
                                                     std::optional<std::string> name) {
    return internal::Access<ZelcoraDevice>::create(std::move(ip), port, std::move(name), makeBeastWebSocket,
                                                   mainQueueTimers());
}

std::shared_ptr<ZelcoraDevice> internal::Access<ZelcoraDevice>::create(std::string ip, std::uint16_t port,
                                                                        std::optional<std::string> name,
                                                                        WebSocketFactory factory, TimerSource& timers) {
    std::shared_ptr<ZelcoraDevice> device(new ZelcoraDevice());
    auto net = ZelcoraNetwork::create(ip, port, std::move(factory), timers);
    device->initialize(ZelcoraDevice::Info{std::move(ip), port, std::move(name)}, std::move(net));
    return device;
}

std::shared_ptr<ZelcoraDevice> internal::Access<ZelcoraDevice>::discovered(std::shared_ptr<DiscoveredService> service) {
    std::shared_ptr<ZelcoraDevice> device(new ZelcoraDevice());
    device->netService_ = std::move(service);
    debugPrint("Will resolve");
    device->netService_->resolve([weak = std::weak_ptr(device)](const ResolveResult& result) {
        if (auto self = weak.lock()) resolved(*self, self->netService_->identity(), result);
    });
    return device;
}

void internal::Access<ZelcoraDevice>::resolved(ZelcoraDevice& device, const ServiceIdentity& service,
                                               const ResolveResult& result) {
    // onCreate may release the application's last reference to the device.
    const auto keepAlive = device.shared_from_this();
    if (!result) {
        debugPrint("NetService did not resolve: " + result.error());
        callBack(device.onCreate_, false);
        return;
    }
    debugPrint("sender: " + serviceText(service));
    auto address = resolvedAddress(*result);
    if (!address) {
        callBack(device.onCreate_, false);
        return;
    }
    ZelcoraDevice::Info info{std::move(address->ip), address->port, service.name};
    auto net = ZelcoraNetwork::create(info.ip, info.port);
    device.initialize(std::move(info), std::move(net));
}

ZelcoraDevice::~ZelcoraDevice() {
    debugPrint("ZelcoraDevice deinit");
    if (auth_) {
        using Auth = internal::Access<ZelcoraAuthentication>;
        Auth::markEnded(*Auth::currentSession(*auth_));
    }
}

void ZelcoraDevice::initialize(Info info, std::shared_ptr<ZelcoraNetwork> net, bool isCreated) {
    // A further resolution replaces the connection and the session. The old
    // ones are kept until this step ends, so that what they still owe is
    // answered while the objects those answers belong to still live.
    const std::shared_ptr<ZelcoraNetwork> oldNet = std::exchange(net_, std::move(net));
    const std::shared_ptr<ZelcoraAuthentication> oldAuth = std::exchange(auth_, ZelcoraAuthentication::create(net_));
    info_ = std::move(info);
    Callbacks::setup(*this);
    // Its session ends as the application's own disconnection would end it:
    // closed, its requests in flight failed; a waiting ping or connection
    // attempt is answered when the old connection goes. The device no longer
    // hears it, so onDisconnect is not told.
    if (oldNet) oldNet->disconnect();
    callBack(onCreate_, isCreated);
}

// ---- operations ------------------------------------------------------------

// Each operation holds the device: a handler or callback it calls may drop
// the application's last reference to it.

void ZelcoraDevice::connect(double timeout, std::function<void(bool)> handler) {
    const auto keepAlive = shared_from_this();
    if (!net_) {
        callBack(handler, false);
        return;
    }
    Logging::logger().setLoggingObjects(net_, internal::Access<ZelcoraAuthentication>::loggedSession(*auth_),
                                        DeviceSnapshot{info_.ip, info_.port, info_.name});
    net_->connect(timeout, std::move(handler));
    record(constants::deviceConnectionRequested, "connect(timeout:handler:)", __LINE__);
}

void ZelcoraDevice::disconnect() {
    const auto keepAlive = shared_from_this();
    // Forgotten before the end is told: onDisconnect may throw through here.
    deviceStatus_.reset();
    if (net_) net_->disconnect();
}

void ZelcoraDevice::ping(double timeout, std::function<void(bool)> handler) {
    const auto keepAlive = shared_from_this();
    if (!net_) {
        callBack(handler, false);
        return;
    }
    AuthInfo authInfo;
    if (const auto& terminal = auth_->terminal()) authInfo = AuthInfo(terminal->userToken(), terminal->token());
    const NetworkMessage<EmptyPayload> message(OperationType::ping, std::move(authInfo));
    net_->request(message, timeout, [handler = std::move(handler)](const ZelcoraNetwork::ReplyResult& result) {
        callBack(handler, result.has_value());
    });
}

void ZelcoraDevice::login(const LoginMethod& method, bool dismissible, std::int64_t terminalTimeout, double timeout,
                          AuthHandler<AuthenticationObjects> handler) {
    const auto keepAlive = shared_from_this();
    if (!auth_) return refuseUnresolved(handler);
    auth_->authenticate(method, dismissible, terminalTimeout, timeout, std::move(handler));
    record(constants::userLoginRequested, "login(with:dismissible:terminalTimeout:timeout:handler:)", __LINE__);
}

void ZelcoraDevice::logout(bool dismissible, std::int64_t terminalTimeout, double timeout, AuthHandler<bool> handler) {
    const auto keepAlive = shared_from_this();
    if (!auth_) return refuseUnresolved(handler);
    auth_->logout(dismissible, terminalTimeout, timeout, std::move(handler));
    record(constants::userLogoutRequested, "logout(dismissible:terminalTimeout:timeout:handler:)", __LINE__);
}

void ZelcoraDevice::connectToTerminal(std::string terminalID, std::string userToken, bool dismissible,
                                      std::int64_t terminalTimeout, double timeout,
                                      AuthHandler<std::shared_ptr<ZelcoraTerminal>> handler) {
    const auto keepAlive = shared_from_this();
    if (!auth_) return refuseUnresolved(handler);
    auth_->connectToTerminal(std::move(terminalID), std::move(userToken), dismissible, terminalTimeout, timeout,
                             std::move(handler));
    record(constants::deviceTerminalConnectionRequested,
           "connectToTerminal(with:userToken:dismissible:terminalTimeout:timeout:handler:)", __LINE__);
}

std::shared_ptr<ZelcoraAuthentication> ZelcoraDevice::authentication(const LoginMethod& method) {
    return auth_ ? auth_->authentication(method) : nullptr;
}

std::shared_ptr<ZelcoraUser> ZelcoraDevice::user(std::string token) {
    return auth_ ? auth_->user(std::move(token)) : nullptr;
}

std::shared_ptr<ZelcoraTerminal> ZelcoraDevice::terminal(std::string terminalToken, std::string userToken,
                                                         bool isJWTAuthenticated) {
    return auth_ ? auth_->terminal(std::move(terminalToken), std::move(userToken), isJWTAuthenticated) : nullptr;
}

void ZelcoraDevice::clearTerminal() {
    if (auth_) internal::Access<ZelcoraAuthentication>::dropTerminal(*auth_);
}

void ZelcoraDevice::forceLogout() {
    const auto keepAlive = shared_from_this();
    if (!auth_ || !auth_->user()) return;
    Callbacks::authCleanup(*this, internal::Access<ZelcoraAuthentication>::currentSession(*auth_),
                           constants::deviceForcedLogout, LogoutReason::forced,
                           plainProperties("forceLogout()", __LINE__));
}

}  // namespace zelcora
