#include <zelcora/ZelcoraAuthentication.hpp>

#include "Authentication/AuthenticationAccess.hpp"
#include "Authentication/AuthenticationPayload.hpp"
#include "Authentication/AuthenticationResult.hpp"
#include "Logging/LoggedObjects.hpp"
#include "Logging/Logging.hpp"
#include "Networking/NetworkSubscription.hpp"
#include "Networking/ReplyReading.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

#include <cstdint>
#include <utility>

namespace zelcora {

namespace {

const std::string sourceFile = fileName(__FILE__);

constexpr std::string_view authenticateFunction =
    "authenticate(loginMethod:enableUiDismiss:terminalTimeout:timeout:handler:)";
constexpr std::string_view sendOTPFunction = "sendOTP(dismissible:terminalTimeout:timeout:handler:)";
constexpr std::string_view verifyFunction = "verify(with:dismissible:terminalTimeout:timeout:handler:)";
constexpr std::string_view handleAuthResultFunction = "handleAuthResult(_:for:action:with:)";
constexpr std::string_view handleAuthSuccessFunction = "handleAuthSuccess(result:for:action:with:)";
constexpr std::string_view connectToTerminalFunction =
    "connectToTerminal(with:userToken:enableUiDismiss:terminalTimeout:timeout:handler:)";
constexpr std::string_view logoutFunction = "logout(enableUiDismiss:terminalTimeout:timeout:handler:)";

void record(std::string_view event, std::string_view function, std::int64_t line) {
    Logging::logger().log(event, Logging::loggerDict(sourceFile, function, line));
}

void recordFailure(const GeneralAuthenticationError& error, AuthAction action, std::string_view function,
                   std::int64_t line) {
    Logging::logAuthFailure(error, action, sourceFile, function, line);
}

GeneralAuthenticationError refusal(std::string_view reason) {
    return GeneralAuthenticationError::transport(MessageTransportError::failedToBeSent(std::string(reason)));
}

template <class T, class V>
void answer(const AuthHandler<T>& handler, V&& outcome) {
    callBack(handler, AuthResult<T>(std::forward<V>(outcome)));
}

AuthAction authActionFor(const std::optional<LoginMethod>& loginMethod) {
    if (!loginMethod) return AuthAction::sendOTP;
    return loginMethod->method() == AuthenticationMethod::jwt ? AuthAction::jwtLogin : AuthAction::login;
}

// What the analytics see of a session: whether each token is there, never
// the token.
std::optional<UserSnapshot> describeUser(const ZelcoraUser* user) {
    if (!user) return std::nullopt;
    UserSnapshot snapshot;
    if (const auto& info = user->info()) snapshot.info = UserSnapshot::Profile{info->name(), info->mobile(), info->email()};
    snapshot.hasToken = !user->token().empty();
    snapshot.isLoggedIn = user->isLoggedIn();
    return snapshot;
}

std::optional<TerminalSnapshot> describeTerminal(const ZelcoraTerminal* terminal) {
    if (!terminal) return std::nullopt;
    return TerminalSnapshot{!terminal->token().empty(), terminal->isConnected()};
}

// The session the object holds, at each reading.
class SessionDescription final : public LoggedSession {
public:
    explicit SessionDescription(std::weak_ptr<const ZelcoraAuthentication> auth) : auth_(std::move(auth)) {}

    std::optional<UserSnapshot> loggedUser() const override {
        auto auth = auth_.lock();
        return auth ? describeUser(auth->user().get()) : std::nullopt;
    }
    std::optional<TerminalSnapshot> loggedTerminal() const override {
        auto auth = auth_.lock();
        return auth ? describeTerminal(auth->terminal().get()) : std::nullopt;
    }

private:
    std::weak_ptr<const ZelcoraAuthentication> auth_;
};

// One given session, whatever the object holds by now: its objects' flags
// as they are at each reading.
class GivenSessionDescription final : public LoggedSession {
public:
    explicit GivenSessionDescription(internal::Access<ZelcoraAuthentication>::Session session)
        : session_(std::move(session)) {}

    std::optional<UserSnapshot> loggedUser() const override { return describeUser(session_.user.get()); }
    std::optional<TerminalSnapshot> loggedTerminal() const override { return describeTerminal(session_.terminal.get()); }

private:
    internal::Access<ZelcoraAuthentication>::Session session_;
};

}  // namespace

struct ZelcoraAuthentication::Flow {
    using ObjectsHandler = AuthHandler<AuthenticationObjects>;

    // The reply of a request whose reply makes the session's objects
    // (authenticate, verify, connectToTerminal), read under `action`: the
    // action the reply arrived under, for its record as well as its meaning.
    // `completion` hears every outcome. A reply that failed to be read or that
    // the rule refuses is recorded after it; a transport failure before it,
    // when `recordsTransport` says so.
    static void onObjectsReply(ZelcoraAuthentication& self, ReplyResult result, OperationType operation,
                               AuthAction action, bool recordsTransport, const ObjectsHandler& completion) {
        auto envelope = readEnvelope<AnyAuthResult<AuthenticationResponse>, GeneralAuthenticationError>(std::move(result));
        if (!envelope.succeeded()) {
            const GeneralAuthenticationError& error = envelope.outcome.error();
            if (envelope.stage == ReplyStage::transport) {
                if (recordsTransport) recordFailure(error, action, authenticateFunction, __LINE__);
                answer(completion, Failure{error});
            } else {
                answer(completion, Failure{error});
                recordFailure(error, action, handleAuthResultFunction, __LINE__);
            }
            return;
        }
        debugPrint("authResult: " + describeForConsole(*envelope.outcome));
        if (handleOTPStep(self, *envelope.outcome, action, completion)) return;

        auto reading = applyRule<GeneralAuthenticationError>(std::move(*envelope.outcome), operation);
        if (!reading.succeeded()) {
            answer(completion, Failure{reading.outcome.error()});
            recordFailure(reading.outcome.error(), action, handleAuthSuccessFunction, __LINE__);
            return;
        }
        handleAuthSuccess(self, *reading.outcome, action, completion);
    }

    // The one-time password is on its way: a login or resend whose reply says
    // success answers with this object, and its tokens are not read.
    static bool handleOTPStep(ZelcoraAuthentication& self, const AnyAuthResult<AuthenticationResponse>& result,
                              AuthAction action, const ObjectsHandler& handler) {
        if (result.status() != RequestStatus::success || (action != AuthAction::login && action != AuthAction::sendOTP)) {
            return false;
        }
        answer(handler, AuthenticationObjects(nullptr, nullptr, self.shared_from_this()));
        record(action == AuthAction::login ? constants::userLoggedIn : constants::authOTPSent, handleAuthSuccessFunction,
               __LINE__);
        return true;
    }

    static void handleAuthSuccess(ZelcoraAuthentication& self, const AuthenticationResponse& response, AuthAction action,
                                  const ObjectsHandler& handler) {
        auto missing = [&](std::string_view text) {
            const auto error = GeneralAuthenticationError::transport(
                MessageTransportError::failedToBeReceived(inserting(text, postAuthFlow(self, action))));
            recordFailure(error, action, handleAuthSuccessFunction, __LINE__);
            answer(handler, Failure{error});
        };
        if (!response.userToken) return missing(constants::missingUserToken);
        // A connection must hand out its own terminal: the session's previous
        // one (or none) is not the terminal the caller asked for.
        if (action == AuthAction::connectToTerminal && !response.terminalToken) {
            return missing(constants::missingTerminalToken);
        }

        if (response.terminalToken && (action == AuthAction::connectToTerminal || action == AuthAction::jwtLogin)) {
            // A JWT login that came without a terminal completes here.
            if (self.authData_ && self.authData_->method == AuthenticationMethod::jwt) {
                self.authData_.reset();
                record(constants::userLoggedIn, handleAuthSuccessFunction, __LINE__);
            }
            self.terminal_ = ZelcoraTerminal::create(*response.terminalToken, *response.userToken, self.net_.lock());
        }
        if (action == AuthAction::verify || action == AuthAction::jwtLogin) {
            self.user_ = ZelcoraUser::create(*response.userToken, response.userInfo, self.net_.lock());
            self.sessionKind_ = action == AuthAction::jwtLogin ? AuthAction::jwtLogin : AuthAction::login;
            record(action == AuthAction::verify ? constants::authVerified : constants::userLoggedIn,
                   handleAuthSuccessFunction, __LINE__);
        }
        answer(handler, AuthenticationObjects(self.user_, self.terminal_, nullptr));
    }

    static std::string postAuthFlow(const ZelcoraAuthentication& self, AuthAction action) {
        if (action == AuthAction::connectToTerminal) return "terminal connection";
        if (self.authData_ && self.authData_->method == AuthenticationMethod::jwt) return "JWT login";
        return "verification";
    }

    // The local end of a logout that the device accepted: it ends `ended`,
    // the session it was sent for, and the requests sent before it (up to
    // `sentBefore`), and nothing that the application started since.
    static void handleLogoutSuccess(ZelcoraAuthentication& self, const std::optional<std::string>& requestID,
                                    Session ended, std::uint64_t sentBefore) {
        using Access = internal::Access<ZelcoraAuthentication>;
        // A forced logout, the device or an earlier logout ended it already,
        // and told the application: a session ends once.
        if (Access::hasEnded(ended)) return;
        Access::markEnded(ended);
        struct Ending {
            ZelcoraAuthentication& self;
            std::optional<Session> outer;
            ~Ending() { self.ending_ = std::move(outer); }
        } ending{self, std::exchange(self.ending_, ended)};

        const LogoutReason reason = LogoutReason::manual;
        if (auto net = self.net_.lock()) {
            net->publishNetworkEvent(ZelcoraNetwork::NetworkEvent::forget, std::nullopt, reason, std::nullopt);
        }
        if (auto net = self.net_.lock()) {
            net->failOutgoingRequests(inserting(constants::logoutReason, reason.description()), requestID, sentBefore);
        }
        Access::dropSession(self, ended);
    }
};

std::optional<internal::Access<ZelcoraAuthentication>::Session> internal::Access<ZelcoraAuthentication>::endingSession(
    const ZelcoraAuthentication& auth) {
    if (auth.ending_) return *auth.ending_;
    const auto net = auth.net_.lock();
    const auto frame = net ? net->frameInHand() : std::nullopt;
    if (frame && auth.frameSession_ && auth.frameSession_->frame == *frame) {
        // A forced logout from onStatusChange may have ended it meanwhile.
        if (hasEnded(auth.frameSession_->session)) return std::nullopt;
        return auth.frameSession_->session;
    }
    return currentSession(auth);
}

std::unique_ptr<const LoggedSession> internal::Access<ZelcoraAuthentication>::describe(const Session& session) {
    return std::make_unique<GivenSessionDescription>(session);
}

std::shared_ptr<ZelcoraAuthentication> ZelcoraAuthentication::create(const std::shared_ptr<ZelcoraNetwork>& net) {
    std::shared_ptr<ZelcoraAuthentication> auth(new ZelcoraAuthentication(net));
    auth->loggedSession_ = std::make_shared<SessionDescription>(auth);
    if (net) auth->subscribeToPing(net);
    return auth;
}

ZelcoraAuthentication::ZelcoraAuthentication(const std::shared_ptr<ZelcoraNetwork>& net)
    : net_(net), authAction_(AuthAction::login), subscription_(std::make_unique<NetworkSubscription>()) {}

void ZelcoraAuthentication::subscribeToPing(const std::shared_ptr<ZelcoraNetwork>& net) {
    // The handler holds the connection it answers on, so the session keeps
    // its connection for as long as it lives. The connection holds the
    // handler in turn: the unsubscription that the destructor queues ends
    // that circle once the main queue runs it.
    subscription_->subscribe(net, {NetworkEvent::ping}, weak_from_this(),
                             [net](ZelcoraAuthentication& self, const auto&, const auto&, const auto&) {
                                 std::optional<std::string> userToken;
                                 std::optional<std::string> terminalToken;
                                 if (self.user_) userToken = self.user_->token();
                                 if (self.terminal_) terminalToken = self.terminal_->token();
                                 net->send(NetworkMessage<EmptyPayload>(OperationType::pong,
                                                                        AuthInfo(userToken, terminalToken)));
                             });
}

ZelcoraAuthentication::~ZelcoraAuthentication() { debugPrint("Auth deinit"); }

void ZelcoraAuthentication::storeAuthData(const LoginMethod& loginMethod) {
    authData_ = AuthData{loginMethod.method(), loginMethod.text()};
    ++authDataSerial_;
}

std::shared_ptr<ZelcoraAuthentication> ZelcoraAuthentication::authentication(const LoginMethod& loginMethod) {
    storeAuthData(loginMethod);
    return shared_from_this();
}

void ZelcoraAuthentication::authenticate(const std::optional<LoginMethod>& loginMethod, bool enableUiDismiss,
                                         std::int64_t terminalTimeout, double timeout,
                                         AuthHandler<AuthenticationObjects> handler) {
    const auto keepAlive = shared_from_this();
    // Set before the checks: a refused call changes it too.
    authAction_ = authActionFor(loginMethod);
    auto net = net_.lock();
    if (!net || (authAction_ == AuthAction::sendOTP && !authData_)) {
        const auto error = refusal(net ? constants::invalidRequest : constants::invalidObject);
        recordFailure(error, authAction_, authenticateFunction, __LINE__);
        answer(handler, Failure{error});
        return;
    }
    if (loginMethod) storeAuthData(*loginMethod);

    const NetworkMessage<AuthenticationPayload> message(
        OperationType::authenticate, std::nullopt,
        AuthenticationPayload{authData_->method, authData_->string, enableUiDismiss, terminalTimeout, std::nullopt});
    // An OTP resend asked for meanwhile turns a login reply into an OTP step:
    // the reply is read with the action of its arrival.
    net->request(message, timeout,
                 heldReply(weak_from_this(), [handler](ZelcoraAuthentication& self, ReplyResult result) {
                     Flow::onObjectsReply(self, std::move(result), OperationType::authenticate, self.authAction_,
                                          true, handler);
                 }));
}

void ZelcoraAuthentication::sendOTP(bool dismissible, std::int64_t terminalTimeout, double timeout,
                                    AuthHandler<bool> handler) {
    record(constants::authOTPRequested, sendOTPFunction, __LINE__);
    authenticate(std::nullopt, dismissible, terminalTimeout, timeout,
                 [handler](AuthResult<AuthenticationObjects> result) {
                     if (result) answer(handler, true);
                     else answer(handler, Failure{std::move(result.error())});
                 });
}

void ZelcoraAuthentication::verify(std::string otp, bool dismissible, std::int64_t terminalTimeout, double timeout,
                                   AuthHandler<std::shared_ptr<ZelcoraUser>> handler) {
    const auto keepAlive = shared_from_this();
    record(constants::authVerificationRequested, verifyFunction, __LINE__);
    auto net = net_.lock();
    if (!net || !authData_) {
        const auto error = refusal(net ? constants::invalidRequest : constants::invalidObject);
        recordFailure(error, AuthAction::verify, verifyFunction, __LINE__);
        answer(handler, Failure{error});
        return;
    }

    const NetworkMessage<AuthenticationPayload> message(
        OperationType::verify, std::nullopt,
        AuthenticationPayload{authData_->method, authData_->string, dismissible, terminalTimeout, std::move(otp)});
    // Every failure is recorded here as well as by the reply's own handling.
    auto completion = [weak = weak_from_this(), handler](AuthResult<AuthenticationObjects> objects) {
        auto self = weak.lock();
        if (!self) return;
        if (objects) {
            self->authData_.reset();
            answer(handler, objects->user());
            return;
        }
        recordFailure(objects.error(), AuthAction::verify, verifyFunction, __LINE__);
        answer(handler, Failure{std::move(objects.error())});
    };
    net->request(message, timeout,
                 heldReply(weak_from_this(), [completion](ZelcoraAuthentication& self, ReplyResult result) {
                     Flow::onObjectsReply(self, std::move(result), OperationType::verify, AuthAction::verify, false,
                                          completion);
                 }));
}

void ZelcoraAuthentication::connectToTerminal(std::string terminalID, std::string userToken, bool enableUiDismiss,
                                              std::int64_t terminalTimeout, double timeout,
                                              AuthHandler<std::shared_ptr<ZelcoraTerminal>> handler) {
    const auto keepAlive = shared_from_this();
    auto net = net_.lock();
    if (!net) {
        const auto error = refusal(constants::invalidObject);
        recordFailure(error, AuthAction::connectToTerminal, connectToTerminalFunction, __LINE__);
        answer(handler, Failure{error});
        return;
    }

    // The given user token only travels; the new terminal takes the reply's.
    const NetworkMessage<TerminalQueryPayload> message(
        OperationType::connectToTerminal, AuthInfo(std::move(userToken)),
        TerminalQueryPayload{std::move(terminalID), enableUiDismiss, terminalTimeout});
    // Every failure is recorded here as well as by the reply's own handling.
    auto completion = [weak = weak_from_this(), handler](AuthResult<AuthenticationObjects> objects) {
        if (!weak.lock()) return;
        if (!objects) {
            recordFailure(objects.error(), AuthAction::connectToTerminal, connectToTerminalFunction, __LINE__);
            answer(handler, Failure{std::move(objects.error())});
            return;
        }
        record(constants::deviceConnectedToTerminal, connectToTerminalFunction, __LINE__);
        answer(handler, objects->terminal());
    };
    net->request(message, timeout,
                 heldReply(weak_from_this(), [completion](ZelcoraAuthentication& self, ReplyResult result) {
                     Flow::onObjectsReply(self, std::move(result), OperationType::connectToTerminal,
                                          AuthAction::connectToTerminal, false, completion);
                 }));
}

void ZelcoraAuthentication::logout(bool enableUiDismiss, std::int64_t terminalTimeout, double timeout,
                                   AuthHandler<bool> handler) {
    const auto keepAlive = shared_from_this();
    auto net = net_.lock();
    if (!net || !user_) {
        const auto error = net ? GeneralAuthenticationError::auth(AuthenticationError::notLoggedIn())
                               : refusal(constants::invalidObject);
        answer(handler, Failure{error});
        recordFailure(error, AuthAction::logout, logoutFunction, __LINE__);
        return;
    }

    // A logout travels as forget; logout is the device's own message.
    const NetworkMessage<GeneralPayload> message(OperationType::forget, AuthInfo(user_->token()),
                                                 GeneralPayload{enableUiDismiss, terminalTimeout});
    // What its success ends: this session and the requests sent so far. A
    // login or restore that the application starts before the reply comes,
    // or from the handler, is another session's.
    auto sentFor = internal::Access<ZelcoraAuthentication>::currentSession(*this);
    const std::uint64_t sentBefore = net->requestMark();
    net->request(message, timeout,
                 heldReply(weak_from_this(), [handler, id = message.header->id, sentFor = std::move(sentFor),
                                              sentBefore](ZelcoraAuthentication& self, ReplyResult result) {
                     const auto reading = readReply<AnyAuthResult<AuthenticationResponse>, GeneralAuthenticationError,
                                                    ReplyRule::emptySuccess>(std::move(result), OperationType::forget);
                     // The caller hears first; the session ends, or the failure is recorded, after.
                     answer(handler, reading.outcome);
                     if (reading.succeeded()) {
                         Flow::handleLogoutSuccess(self, id, sentFor, sentBefore);
                     } else {
                         recordFailure(reading.outcome.error(), AuthAction::logout, logoutFunction, __LINE__);
                     }
                 }));
}

std::shared_ptr<ZelcoraUser> ZelcoraAuthentication::user(std::string token) {
    if (!user_) {
        user_ = ZelcoraUser::create(std::move(token), std::nullopt, net_.lock());
        // Nothing says it came from a JWT login.
        sessionKind_ = AuthAction::login;
    }
    return user_;
}

std::shared_ptr<ZelcoraTerminal> ZelcoraAuthentication::terminal(std::string terminalToken, std::string userToken,
                                                                 bool isJWTAuthenticated) {
    // Decides whether a later logout marks the terminal not connected.
    authAction_ = isJWTAuthenticated ? AuthAction::jwtLogin : AuthAction::login;
    sessionKind_ = authAction_;
    if (!user_) user_ = ZelcoraUser::create(userToken, std::nullopt, net_.lock());
    terminal_ = ZelcoraTerminal::create(std::move(terminalToken), std::move(userToken), net_.lock());
    return terminal_;
}

}  // namespace zelcora
