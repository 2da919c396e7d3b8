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
#include "Utilities/EveryCall.hpp"
#include "Utilities/Utils.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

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

AuthAction authActionFor(const LoginMethod* loginMethod) {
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

// Why a request of a session that has ended fails.
std::string loggedOutText(const LogoutReason& reason) {
    return inserting(constants::logoutReason, reason.description());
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
            takeKindOfLastLogin(self, session);
            // A terminal is never connected with no user, whom no logout could
            // end: the connection's user token makes one, as a restore does.
            if (!isLogin && !session.user) session.user = newUser(self, *response.userToken, std::nullopt);
            session.terminal = newTerminal(self, *response.terminalToken, *response.userToken);
            Access::showCurrent(self);
        }
        if (isLogin) {
            session.user = newUser(self, *response.userToken, response.userInfo);
            Access::showCurrent(self);
            record(action == AuthAction::verify ? constants::authVerified : constants::userLoggedIn,
                   handleAuthSuccessFunction, __LINE__);
        }
        answer(handler, AuthenticationObjects(self.user_, self.terminal_, nullptr));
    }

    // A login opens a session for its new user. Until a terminal comes it
    // shows the previous session's, as the login's answer does; that terminal
    // still ends with the session it joined. The previous session, unless its
    // end has begun, is replaced without an end: the device still answers its
    // requests, and it ends with the new one.
    static Session& openLoginSession(ZelcoraAuthentication& self, bool isJWT) {
        using Access = internal::Access<ZelcoraAuthentication>;
        const auto previous = self.session_;
        auto opened = std::make_shared<Session>();
        opened->isJWT = isJWT;
        if (!Access::isEnding(self, *previous)) {
            opened->terminal = previous->terminal;
            // What ended since by its own logout has nothing left to end.
            std::copy_if(previous->replaced.begin(), previous->replaced.end(), std::back_inserter(opened->replaced),
                         [](const Session::Replaced& replaced) { return !replaced.identity->endedBy; });
            opened->replaced.push_back({previous->identity, previous->user, previous->terminal, previous->isJWT});
            if (auto net = self.net_.lock()) net->carrySession(previous->id(), opened->id());
        }
        Access::makeCurrent(self, std::move(opened));
        return *self.session_;
    }

    // A user or terminal made for the current session joins it.
    static std::shared_ptr<ZelcoraUser> newUser(ZelcoraAuthentication& self, std::string token,
                                                std::optional<UserInfo> info) {
        auto user = ZelcoraUser::create(std::move(token), std::move(info), self.net_.lock());
        internal::Access<ZelcoraUser>::join(*user, self.session_->identity);
        return user;
    }
    static std::shared_ptr<ZelcoraTerminal> newTerminal(ZelcoraAuthentication& self, std::string token,
                                                        std::string userToken) {
        auto terminal = ZelcoraTerminal::create(std::move(token), std::move(userToken), self.net_.lock());
        internal::Access<ZelcoraTerminal>::join(*terminal, self.session_->identity);
        return terminal;
    }

    // The session that a user or terminal made now joins: the current one,
    // unless its end has begun; then a new one, empty.
    static Session& joinableSession(ZelcoraAuthentication& self) {
        using Access = internal::Access<ZelcoraAuthentication>;
        if (Access::isEnding(self, *self.session_)) Access::makeCurrent(self, std::make_shared<Session>());
        return *self.session_;
    }

    // A session that a user or terminal opens, with nothing in it yet, is of
    // the kind of the last login or restore.
    static void takeKindOfLastLogin(const ZelcoraAuthentication& self, Session& session) {
        if (!session.user && !session.terminal) session.isJWT = self.authAction_ == AuthAction::jwtLogin;
    }

    static std::string postAuthFlow(const ZelcoraAuthentication& self, AuthAction action) {
        if (action == AuthAction::connectToTerminal) return "terminal connection";
        if (self.authData_ && self.authData_->method == AuthenticationMethod::jwt) return "JWT login";
        return "verification";
    }

    // How a logout's reply reads: any success is true.
    static ReplyReading<bool, GeneralAuthenticationError> readLogoutReply(ReplyResult result) {
        return readReply<AnyAuthResult<AuthenticationResponse>, GeneralAuthenticationError, ReplyRule::emptySuccess>(
            std::move(result), OperationType::forget);
    }

    // The ids of the logouts sent for `session`, or for a session it
    // carries, that wait for their replies.
    static std::vector<std::string> logoutsFor(const ZelcoraAuthentication& self, const Session& session) {
        std::vector<std::string> ids;
        for (const Logout& logout : self.logouts_) {
            const auto& identity = logout.session->identity;
            if (identity == session.identity ||
                std::any_of(session.replaced.begin(), session.replaced.end(),
                            [&](const Session::Replaced& replaced) { return replaced.identity == identity; })) {
                ids.push_back(logout.id);
            }
        }
        return ids;
    }

    // The local end of a logout that the device accepted: it ends the session
    // the logout was sent for, with whatever joined it until the reply came
    // and the sessions it carries, and fails the requests of those sessions,
    // whenever they were sent. The handler has heard of it; a login or
    // restore that the application started since (there, or before the
    // reply) is a session of its own.
    // The end is whole whatever the callbacks throw: the first exception
    // goes on once it is done.
    static void handleLogoutSuccess(ZelcoraAuthentication& self, const Logout& sent) {
        using Access = internal::Access<ZelcoraAuthentication>;
        const LogoutReason reason = LogoutReason::manual;
        Session& ended = *sent.session;
        EveryCall calls;
        // Ended already, and told: a session ends once. What that end left
        // waiting (a forced logout or a busy reply fails nothing of it) still
        // fails below.
        if (!ended.endedBy()) {
            Access::holdToDecision(self, ended);
            // Marked first: the device's clean-up describes the session logged out.
            Access::markEnded(ended);
            if (auto net = self.net_.lock()) {
                calls([&] {
                    net->publishNetworkEvent(ZelcoraNetwork::NetworkEvent::forget, std::nullopt, reason, std::nullopt);
                });
            }
        }
        // The other logouts sent for them hear their own replies, which end nothing more.
        if (auto net = self.net_.lock()) {
            calls([&] {
                net->failSessionRequests(loggedOutText(reason), ended.id(), logoutsFor(self, ended));
            });
        }
        // The device's clean-up has ended it by now; without a device, here.
        Access::end(self, ended, reason);
        // Ended, or found ended: it is no longer the frame's to end.
        if (self.ending_ == sent.session) self.ending_.reset();
        calls.rethrow();
    }
};

bool internal::Access<ZelcoraAuthentication>::isEnding(const ZelcoraAuthentication& auth, const Session& session) {
    if (!session.ending || session.endedBy()) return false;
    const auto net = auth.net_.lock();
    return net && net->frameInHand() == session.ending->frame;
}

void internal::Access<ZelcoraAuthentication>::beginEnd(ZelcoraAuthentication& auth,
                                                       const std::shared_ptr<Session>& session,
                                                       std::uint64_t loginDataUpTo) {
    const auto net = auth.net_.lock();
    const auto frame = net ? net->frameInHand() : std::nullopt;
    // The device decides every end in a frame of its own; the frame decides it once.
    if (!frame || session->endedBy()) return;
    if (!isEnding(auth, *session)) session->ending = Session::Ending{*frame, loginDataUpTo, session->terminal};
    auth.ending_ = session;
}

void internal::Access<ZelcoraAuthentication>::noteFrameEnd(ZelcoraAuthentication& auth) {
    const auto net = auth.net_.lock();
    if (!net) return;
    for (const Logout& logout : auth.logouts_) {
        const auto reply = net->replyInHand(logout.id);
        if (reply && ZelcoraAuthentication::Flow::readLogoutReply(*reply).succeeded()) {
            return beginEnd(auth, logout.session, logout.loginDataUpTo);
        }
    }
    if (!net->frameInHandEndsSession()) return;
    if (auth.ending_ && isEnding(auth, *auth.ending_)) return;
    beginEnd(auth, auth.session_, auth.authDataSerial_);
}

void internal::Access<ZelcoraAuthentication>::holdToDecision(const ZelcoraAuthentication& auth, Session& session) {
    if (isEnding(auth, session)) session.terminal = session.ending->terminal;
}

std::shared_ptr<internal::Access<ZelcoraAuthentication>::Session>
internal::Access<ZelcoraAuthentication>::takeSessionToEnd(ZelcoraAuthentication& auth) {
    if (const auto ending = std::exchange(auth.ending_, nullptr); ending && ending->ending) {
        const auto net = auth.net_.lock();
        if (net && net->frameInHand() == ending->ending->frame) {
            if (ending->endedBy()) return nullptr;
            holdToDecision(auth, *ending);
            return ending;
        }
    }
    return auth.session_;
}

bool internal::Access<ZelcoraAuthentication>::end(ZelcoraAuthentication& auth, Session& session, LogoutReason reason) {
    if (session.endedBy()) return false;
    holdToDecision(auth, session);
    const std::uint64_t loginDataUpTo = isEnding(auth, session) ? session.ending->loginDataUpTo : auth.authDataSerial_;
    session.identity->endedBy = reason;
    // What it carries ends with it, untold: the application replaced it itself.
    for (const Session::Replaced& replaced : session.replaced) {
        if (!replaced.identity->endedBy) replaced.identity->endedBy = reason;
    }
    markEnded(session);
    if (auth.session_.get() == &session) {
        makeCurrent(auth, std::make_shared<Session>());
    } else if (session.terminal && auth.session_->terminal == session.terminal) {
        // Shown by a login that came without a terminal: it has ended now.
        auth.session_->terminal.reset();
    }
    if (auth.authData_ && auth.authDataSerial_ <= loginDataUpTo) auth.authData_.reset();
    showCurrent(auth);
    return true;
}

void internal::Access<ZelcoraAuthentication>::makeCurrent(ZelcoraAuthentication& auth,
                                                          std::shared_ptr<Session> session) {
    auth.session_ = std::move(session);
    if (const auto net = auth.net_.lock()) net->setRequestSession(auth.session_->id());
    showCurrent(auth);
}

void internal::Access<ZelcoraAuthentication>::noteShownTerminal(ZelcoraAuthentication& auth) {
    const auto net = auth.net_.lock();
    const auto frame = net ? net->frameInHand() : std::nullopt;
    if (!frame || (auth.shownAtFrame_ && auth.shownAtFrame_->frame == *frame)) return;
    if (!auth.shownAtFrame_) auth.shownAtFrame_ = std::make_unique<Shown>();
    auth.shownAtFrame_->frame = *frame;
    auth.shownAtFrame_->terminal = auth.terminal_;
    auth.shownAtFrame_->token = auth.terminal_ ? std::optional(auth.terminal_->token()) : std::nullopt;
}

internal::Access<ZelcoraAuthentication>::EndedTerminal internal::Access<ZelcoraAuthentication>::terminalToEnd(
    const ZelcoraAuthentication& auth) {
    const auto net = auth.net_.lock();
    const auto frame = net && !net->isTellingAskedTerminalEnd() ? net->frameInHand() : std::nullopt;
    if (frame && auth.shownAtFrame_ && auth.shownAtFrame_->frame == *frame) {
        return {auth.shownAtFrame_->terminal.lock(), auth.shownAtFrame_->token};
    }
    return {auth.terminal_, auth.terminal_ ? std::optional(auth.terminal_->token()) : std::nullopt};
}

void internal::Access<ZelcoraAuthentication>::endTerminal(ZelcoraAuthentication& auth, const EndedTerminal& ended) {
    if (!ended.terminal) return;
    internal::Access<ZelcoraTerminal>::markDisconnected(*ended.terminal);
    if (auth.session_->terminal == ended.terminal) dropTerminal(auth);
}

std::unique_ptr<const LoggedSession> internal::Access<ZelcoraAuthentication>::describe(
    std::shared_ptr<const Session> session) {
    return std::make_unique<GivenSessionDescription>(std::move(session));
}

std::shared_ptr<ZelcoraAuthentication> ZelcoraAuthentication::create(const std::shared_ptr<ZelcoraNetwork>& net) {
    std::shared_ptr<ZelcoraAuthentication> auth(new ZelcoraAuthentication(net));
    auth->loggedSession_ = std::make_shared<SessionDescription>(auth);
    internal::Access<ZelcoraAuthentication>::makeCurrent(*auth, auth->session_);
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

void ZelcoraAuthentication::storeAuthData(AuthenticationMethod method, std::string string) {
    authData_ = AuthData{method, std::move(string)};
    ++authDataSerial_;
}

std::shared_ptr<ZelcoraAuthentication> ZelcoraAuthentication::authentication(const LoginMethod& loginMethod) {
    storeAuthData(loginMethod.method(), loginMethod.text());
    return shared_from_this();
}

void ZelcoraAuthentication::authenticate(const std::optional<LoginMethod>& loginMethod, bool enableUiDismiss,
                                         std::int64_t terminalTimeout, double timeout,
                                         AuthHandler<AuthenticationObjects> handler) {
    authenticate(loginMethod ? &*loginMethod : nullptr, enableUiDismiss, terminalTimeout, timeout, std::move(handler));
}

void ZelcoraAuthentication::authenticate(const LoginMethod& loginMethod, bool enableUiDismiss,
                                         std::int64_t terminalTimeout, double timeout,
                                         AuthHandler<AuthenticationObjects> handler) {
    authenticate(&loginMethod, enableUiDismiss, terminalTimeout, timeout, std::move(handler));
}

void ZelcoraAuthentication::authenticate(const LoginMethod* loginMethod, bool enableUiDismiss,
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
    // The login data goes out as given, or as kept from the login before (the
    // one-time password asked again). A login keeps its own only once its
    // request went out: a refused one replaces nothing.
    const AuthenticationMethod method = loginMethod ? loginMethod->method() : authData_->method;
    NetworkMessage<AuthenticationPayload> message(
        OperationType::authenticate, std::nullopt,
        AuthenticationPayload{method, loginMethod ? loginMethod->text() : authData_->string, enableUiDismiss,
                              terminalTimeout, std::nullopt});
    // An OTP resend asked for meanwhile turns a login reply into an OTP step:
    // the reply is read with the action of its arrival.
    auto onReply = [handler](ZelcoraAuthentication& self, ReplyResult result) {
        Flow::onObjectsReply(self, std::move(result), OperationType::authenticate, self.authAction_, true, handler);
    };
    if (auto refused = net->submit(message, timeout, heldReply(weak_from_this(), onReply))) {
        onReply(*this, Failure{std::move(*refused)});
        return;
    }
    // Written already: the text moves from the message to where it is kept.
    if (loginMethod) storeAuthData(method, std::move(message.payload->authString));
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
                 heldReply(weak_from_this(), [completion, sentIn = session_](ZelcoraAuthentication& self,
                                                                            ReplyResult result) {
                     // Its session ended before the reply, by an end that fails
                     // none of its requests (a forced logout, a busy reply): the
                     // connection ends with it, as the others' would have.
                     if (result && sentIn->endedBy()) {
                         result = Failure{
                             MessageTransportError::failedToBeReceived(loggedOutText(*sentIn->endedBy()))};
                     }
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
    // Kept until the reply: a frame that carries its success begins the end
    // before it tells anything else (noteFrameEnd).
    Logout sent{*message.header->id, session_, authDataSerial_};
    logouts_.push_back(sent);
    net->request(message, timeout,
                 heldReply(weak_from_this(), [handler, sent = std::move(sent)](ZelcoraAuthentication& self,
                                                                              ReplyResult result) {
                     std::erase_if(self.logouts_, [&](const Logout& logout) { return logout.id == sent.id; });
                     const auto reading = Flow::readLogoutReply(std::move(result));
                     // Its success decides the end now: what the handler makes is its own.
                     if (reading.succeeded()) Access::beginEnd(self, sent.session, sent.loginDataUpTo);
                     // The caller hears first; the session ends, or the failure is
                     // recorded, after, whatever the caller throws: a session whose
                     // end it cut short might be no later end's to reach, once the
                     // application has made another current on hearing the reply.
                     EveryCall calls;
                     calls([&] { answer(handler, reading.outcome); });
                     if (reading.succeeded()) {
                         calls([&] { Flow::handleLogoutSuccess(self, sent); });
                     } else {
                         recordFailure(reading.outcome.error(), AuthAction::logout, logoutFunction, __LINE__);
                     }
                     calls.rethrow();
                 }));
}

std::shared_ptr<ZelcoraUser> ZelcoraAuthentication::user(std::string token) {
    using Access = internal::Access<ZelcoraAuthentication>;
    Session& session = Flow::joinableSession(*this);
    if (!session.user) {
        Flow::takeKindOfLastLogin(*this, session);
        session.user = Flow::newUser(*this, std::move(token), std::nullopt);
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
    if (!session.user) session.user = Flow::newUser(*this, userToken, std::nullopt);
    session.terminal = Flow::newTerminal(*this, std::move(terminalToken), std::move(userToken));
    Access::showCurrent(*this);
    return session.terminal;
}

}  // namespace zelcora
