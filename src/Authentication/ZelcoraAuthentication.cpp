#include <zelcora/ZelcoraAuthentication.hpp>

#include "Authentication/AuthenticationAccess.hpp"
#include "Authentication/AuthenticationPayload.hpp"
#include "Authentication/AuthenticationResult.hpp"
#include "Authentication/Session.hpp"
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
    using Session = internal::Access<ZelcoraAuthentication>::Session;
    explicit GivenSessionDescription(std::shared_ptr<const Session> session) : session_(std::move(session)) {}

    std::optional<UserSnapshot> loggedUser() const override { return describeUser(session_->user.get()); }
    std::optional<TerminalSnapshot> loggedTerminal() const override { return describeTerminal(session_->terminal.get()); }

private:
    std::shared_ptr<const Session> session_;
};

// Whether an end failed the requests of its session that were in flight: a
// logout and the device's own logout do; a forced logout fails none, and a
// busy reply only its own.
bool failedItsRequests(const LogoutReason& reason) {
    return reason == LogoutReason::manual || reason == LogoutReason::terminalRequested;
}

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
        using Access = internal::Access<ZelcoraAuthentication>;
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

        const bool isLogin = action == AuthAction::verify || action == AuthAction::jwtLogin;
        const bool bringsTerminal =
            response.terminalToken && (action == AuthAction::connectToTerminal || action == AuthAction::jwtLogin);
        // A JWT login that came without a terminal completes here; the event
        // still describes the session as it was.
        if (bringsTerminal && self.authData_ && self.authData_->method == AuthenticationMethod::jwt) {
            self.authData_.reset();
            record(constants::userLoggedIn, handleAuthSuccessFunction, __LINE__);
        }
        // A login opens a session for its user; a terminal joins the current one.
        Session& session = isLogin ? openLoginSession(self, action == AuthAction::jwtLogin)
                                   : joinableSession(self);
        if (bringsTerminal) {
            // A terminal with no session opens one, of the kind of the last login.
            if (!session.user && !session.terminal) session.isJWT = self.authAction_ == AuthAction::jwtLogin;
            session.terminal = ZelcoraTerminal::create(*response.terminalToken, *response.userToken, self.net_.lock());
            Access::showCurrent(self);
        }
        if (isLogin) {
            session.user = ZelcoraUser::create(*response.userToken, response.userInfo, self.net_.lock());
            Access::showCurrent(self);
            record(action == AuthAction::verify ? constants::authVerified : constants::userLoggedIn,
                   handleAuthSuccessFunction, __LINE__);
        }
        answer(handler, AuthenticationObjects(self.user_, self.terminal_, nullptr));
    }

    // A login opens a session for its new user. Until a terminal comes it
    // shows the previous session's, as the login's answer does; that terminal
    // still ends with the session it joined.
    static Session& openLoginSession(ZelcoraAuthentication& self, bool isJWT) {
        const auto previous = std::exchange(self.session_, std::make_shared<Session>());
        self.session_->isJWT = isJWT;
        if (!internal::Access<ZelcoraAuthentication>::isEnding(self, *previous)) {
            self.session_->terminal = previous->terminal;
        }
        return *self.session_;
    }

    // The session that a user or terminal made now joins: the current one,
    // unless its end has begun; then a new one, empty.
    static Session& joinableSession(ZelcoraAuthentication& self) {
        if (internal::Access<ZelcoraAuthentication>::isEnding(self, *self.session_)) {
            self.session_ = std::make_shared<Session>();
        }
        return *self.session_;
    }

    static std::string postAuthFlow(const ZelcoraAuthentication& self, AuthAction action) {
        if (action == AuthAction::connectToTerminal) return "terminal connection";
        if (self.authData_ && self.authData_->method == AuthenticationMethod::jwt) return "JWT login";
        return "verification";
    }

    // What a logout ends if it succeeds: the session it was sent for, with
    // whatever joins it until the reply comes, and the requests and login
    // data kept until it was sent.
    struct SentFor {
        std::shared_ptr<Session> session;
        std::uint64_t requestsUpTo;
        std::uint64_t loginDataUpTo;
    };

    // The local end of a logout that the device accepted. The handler has
    // heard of it; a login or restore that the application started since
    // (there, or before the reply) is left alone.
    static void handleLogoutSuccess(ZelcoraAuthentication& self, const std::optional<std::string>& requestID,
                                    const SentFor& sentFor) {
        using Access = internal::Access<ZelcoraAuthentication>;
        const LogoutReason reason = LogoutReason::manual;
        auto failRequests = [&] {
            if (auto net = self.net_.lock()) {
                net->failOutgoingRequests(inserting(constants::logoutReason, reason.description()), requestID,
                                          sentFor.requestsUpTo);
            }
        };
        Session& ended = *sentFor.session;
        if (ended.endedBy) {
            // Ended already, and told: a session ends once. The requests sent
            // before this logout still fail, unless that end failed them.
            if (!failedItsRequests(*ended.endedBy)) failRequests();
            return;
        }
        // Marked first: the device's clean-up describes the session logged out.
        Access::markEnded(ended);
        if (auto net = self.net_.lock()) {
            net->publishNetworkEvent(ZelcoraNetwork::NetworkEvent::forget, std::nullopt, reason, std::nullopt);
        }
        failRequests();
        // The device's clean-up has ended it by now; without a device, here.
        Access::end(self, ended, reason);
    }
};

bool internal::Access<ZelcoraAuthentication>::isEnding(const ZelcoraAuthentication& auth, const Session& session) {
    if (!session.ending || session.endedBy) return false;
    const auto net = auth.net_.lock();
    return net && net->frameInHand() == session.ending->frame;
}

void internal::Access<ZelcoraAuthentication>::beginEnd(ZelcoraAuthentication& auth,
                                                       const std::shared_ptr<Session>& session,
                                                       std::uint64_t loginDataUpTo) {
    const auto net = auth.net_.lock();
    const auto frame = net ? net->frameInHand() : std::nullopt;
    // The device decides every end in a frame of its own.
    if (!frame || session->endedBy) return;
    session->ending = Session::Ending{*frame, loginDataUpTo};
    auth.ending_ = session;
}

void internal::Access<ZelcoraAuthentication>::noteFrameEnd(ZelcoraAuthentication& auth) {
    const auto net = auth.net_.lock();
    if (!net || !net->frameInHandEndsSession()) return;
    if (auth.ending_ && isEnding(auth, *auth.ending_)) return;
    beginEnd(auth, auth.session_, auth.authDataSerial_);
}

std::shared_ptr<internal::Access<ZelcoraAuthentication>::Session>
internal::Access<ZelcoraAuthentication>::takeSessionToEnd(ZelcoraAuthentication& auth) {
    if (const auto ending = std::exchange(auth.ending_, nullptr); ending && ending->ending) {
        const auto net = auth.net_.lock();
        if (net && net->frameInHand() == ending->ending->frame) return ending->endedBy ? nullptr : ending;
    }
    return auth.session_;
}

bool internal::Access<ZelcoraAuthentication>::end(ZelcoraAuthentication& auth, Session& session, LogoutReason reason) {
    if (session.endedBy) return false;
    const std::uint64_t loginDataUpTo = isEnding(auth, session) ? session.ending->loginDataUpTo : auth.authDataSerial_;
    session.endedBy = reason;
    markEnded(session);
    if (auth.session_.get() == &session) {
        auth.session_ = std::make_shared<Session>();
    } else if (session.terminal && auth.session_->terminal == session.terminal) {
        // Shown by a login that came without a terminal: it has ended now.
        auth.session_->terminal.reset();
    }
    if (auth.authData_ && auth.authDataSerial_ <= loginDataUpTo) auth.authData_.reset();
    showCurrent(auth);
    return true;
}

std::unique_ptr<const LoggedSession> internal::Access<ZelcoraAuthentication>::describe(
    std::shared_ptr<const Session> session) {
    return std::make_unique<GivenSessionDescription>(std::move(session));
}

std::shared_ptr<ZelcoraAuthentication> ZelcoraAuthentication::create(const std::shared_ptr<ZelcoraNetwork>& net) {
    std::shared_ptr<ZelcoraAuthentication> auth(new ZelcoraAuthentication(net));
    auth->loggedSession_ = std::make_shared<SessionDescription>(auth);
    if (net) auth->subscribeToPing(net);
    return auth;
}

ZelcoraAuthentication::ZelcoraAuthentication(const std::shared_ptr<ZelcoraNetwork>& net)
    : net_(net),
      session_(std::make_shared<Session>()),
      authAction_(AuthAction::login),
      subscription_(std::make_unique<NetworkSubscription>()) {}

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
    using Access = internal::Access<ZelcoraAuthentication>;
    Flow::SentFor sentFor{session_, net->requestMark(), authDataSerial_};
    net->request(message, timeout,
                 heldReply(weak_from_this(), [handler, id = message.header->id,
                                              sentFor = std::move(sentFor)](ZelcoraAuthentication& self,
                                                                            ReplyResult result) {
                     const auto reading = readReply<AnyAuthResult<AuthenticationResponse>, GeneralAuthenticationError,
                                                    ReplyRule::emptySuccess>(std::move(result), OperationType::forget);
                     // Its success decides the end now: what the handler makes is its own.
                     if (reading.succeeded()) Access::beginEnd(self, sentFor.session, sentFor.loginDataUpTo);
                     // The caller hears first; the session ends, or the failure is recorded, after.
                     answer(handler, reading.outcome);
                     if (reading.succeeded()) {
                         Flow::handleLogoutSuccess(self, id, sentFor);
                         // Ended, or found ended: it is no longer the frame's to end.
                         if (self.ending_ == sentFor.session) self.ending_.reset();
                     } else {
                         recordFailure(reading.outcome.error(), AuthAction::logout, logoutFunction, __LINE__);
                     }
                 }));
}

std::shared_ptr<ZelcoraUser> ZelcoraAuthentication::user(std::string token) {
    using Access = internal::Access<ZelcoraAuthentication>;
    Session& session = Flow::joinableSession(*this);
    if (!session.user) {
        session.user = ZelcoraUser::create(std::move(token), std::nullopt, net_.lock());
        Access::showCurrent(*this);
    }
    return session.user;
}

std::shared_ptr<ZelcoraTerminal> ZelcoraAuthentication::terminal(std::string terminalToken, std::string userToken,
                                                                 bool isJWTAuthenticated) {
    using Access = internal::Access<ZelcoraAuthentication>;
    // Decides whether a later logout marks the terminal not connected.
    authAction_ = isJWTAuthenticated ? AuthAction::jwtLogin : AuthAction::login;
    Session& session = Flow::joinableSession(*this);
    session.isJWT = isJWTAuthenticated;
    if (!session.user) session.user = ZelcoraUser::create(userToken, std::nullopt, net_.lock());
    session.terminal = ZelcoraTerminal::create(std::move(terminalToken), std::move(userToken), net_.lock());
    Access::showCurrent(*this);
    return session.terminal;
}

}  // namespace zelcora
