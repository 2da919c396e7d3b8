#include <zelcora/ZelcoraAuthentication.hpp>

#include "Authentication/AuthenticationPayload.hpp"
#include "Authentication/AuthenticationResult.hpp"
#include "Logging/AuthAction.hpp"
#include "Logging/LoggedObjects.hpp"
#include "Logging/Logging.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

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
    if (handler) handler(AuthResult<T>(std::forward<V>(outcome)));
}

AuthAction authActionFor(const std::optional<LoginMethod>& loginMethod) {
    if (!loginMethod) return AuthAction::sendOTP;
    return loginMethod->method() == AuthenticationMethod::jwt ? AuthAction::jwtLogin : AuthAction::login;
}

// What the analytics see of a session: whether each token is there, never
// the token.
class SessionDescription final : public LoggedSession {
public:
    explicit SessionDescription(std::weak_ptr<const ZelcoraAuthentication> auth) : auth_(std::move(auth)) {}

    std::optional<UserSnapshot> loggedUser() const override {
        auto auth = auth_.lock();
        if (!auth || !auth->user()) return std::nullopt;
        const ZelcoraUser& user = *auth->user();
        UserSnapshot snapshot;
        if (const auto& info = user.info()) snapshot.info = UserSnapshot::Profile{info->name(), info->mobile(), info->email()};
        snapshot.hasToken = !user.token().empty();
        snapshot.isLoggedIn = user.isLoggedIn();
        return snapshot;
    }

    std::optional<TerminalSnapshot> loggedTerminal() const override {
        auto auth = auth_.lock();
        if (!auth || !auth->terminal()) return std::nullopt;
        return TerminalSnapshot{!auth->terminal()->token().empty(), auth->terminal()->isConnected()};
    }

private:
    std::weak_ptr<const ZelcoraAuthentication> auth_;
};

}  // namespace

struct ZelcoraAuthentication::Flow {
    using ObjectsHandler = AuthHandler<AuthenticationObjects>;

    static void handleAuthResult(ZelcoraAuthentication& self, std::string_view bytes, OperationType operation,
                                 AuthAction action, const ObjectsHandler& handler) {
        auto decoded = decodedAuthResult<AuthenticationResponse>(bytes);
        if (!decoded) {
            answer(handler, Failure{decoded.error()});
            recordFailure(decoded.error(), action, handleAuthResultFunction, __LINE__);
            return;
        }
        debugPrint("authResult: " + describeForConsole(*decoded));
        handleAuthSuccess(self, std::move(*decoded), operation, action, handler);
    }

    static void handleAuthSuccess(ZelcoraAuthentication& self, AnyAuthResult<AuthenticationResponse> result,
                                  OperationType operation, AuthAction action, const ObjectsHandler& handler) {
        // The one-time password is on its way; the reply's tokens are not read.
        if (result.status == RequestStatus::success && (action == AuthAction::login || action == AuthAction::sendOTP)) {
            answer(handler, AuthenticationObjects(nullptr, nullptr, self.shared_from_this()));
            record(action == AuthAction::login ? constants::userLoggedIn : constants::authOTPSent,
                   handleAuthSuccessFunction, __LINE__);
            return;
        }

        auto handled = std::move(result).handled(operation);
        if (!handled) {
            const GeneralAuthenticationError error = asAuthError(handled.error());
            answer(handler, Failure{error});
            recordFailure(error, action, handleAuthSuccessFunction, __LINE__);
            return;
        }
        const AuthenticationResponse& response = *handled;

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

    // The local end of a logout that the device accepted.
    static void handleLogoutSuccess(ZelcoraAuthentication& self, const std::optional<std::string>& requestID) {
        if (self.authAction_ != AuthAction::jwtLogin && self.terminal_) self.terminal_->setConnected(false);
        if (self.user_) self.user_->setLoggedIn(false);
        const LogoutReason reason = LogoutReason::manual;
        if (auto net = self.net_.lock()) {
            net->publishNetworkEvent(ZelcoraNetwork::NetworkEvent::forget, std::nullopt, reason, std::nullopt);
        }
        if (auto net = self.net_.lock()) {
            net->failOutgoingRequests(inserting(constants::logoutReason, reason.description()), requestID);
        }
        self.terminal_.reset();
        self.user_.reset();
        self.authData_.reset();
    }
};

std::shared_ptr<ZelcoraAuthentication> ZelcoraAuthentication::create(const std::shared_ptr<ZelcoraNetwork>& net) {
    std::shared_ptr<ZelcoraAuthentication> auth(new ZelcoraAuthentication(net));
    auth->loggedSession_ = std::make_shared<SessionDescription>(auth);
    if (net) auth->subscribeToPing(net);
    return auth;
}

ZelcoraAuthentication::ZelcoraAuthentication(const std::shared_ptr<ZelcoraNetwork>& net)
    : net_(net), authAction_(AuthAction::login), networkEventID_(newUUIDString()) {}

void ZelcoraAuthentication::subscribeToPing(const std::shared_ptr<ZelcoraNetwork>& net) {
    // Both held weakly: the connection publishes the ping, so it is alive
    // whenever this runs, and a strong hold would keep it alive for good if
    // the main queue never ran the unsubscription.
    net->subscribeToNetworkEvents(
        {ZelcoraNetwork::NetworkEvent::ping}, networkEventID_,
        [weak = weak_from_this(), weakNet = std::weak_ptr<ZelcoraNetwork>(net)](const auto&, const auto&, const auto&) {
            auto self = weak.lock();
            auto net = weakNet.lock();
            if (!self || !net) return;
            std::optional<std::string> userToken;
            std::optional<std::string> terminalToken;
            if (self->user_) userToken = self->user_->token();
            if (self->terminal_) terminalToken = self->terminal_->token();
            net->send(NetworkMessage<EmptyPayload>(OperationType::pong, AuthInfo(userToken, terminalToken)));
        });
}

ZelcoraAuthentication::~ZelcoraAuthentication() {
    debugPrint("Auth deinit");
    if (auto net = net_.lock()) net->unsubscribeToNetworkEvents(networkEventID_);
}

std::shared_ptr<const LoggedSession> ZelcoraAuthentication::loggedSession() const { return loggedSession_; }

void ZelcoraAuthentication::storeAuthData(const LoginMethod& loginMethod) {
    authData_ = AuthData{loginMethod.method(), loginMethod.text()};
}

std::shared_ptr<ZelcoraAuthentication> ZelcoraAuthentication::authentication(const LoginMethod& loginMethod) {
    storeAuthData(loginMethod);
    return shared_from_this();
}

void ZelcoraAuthentication::authenticate(const std::optional<LoginMethod>& loginMethod, bool enableUiDismiss,
                                         std::int64_t terminalTimeout, double timeout,
                                         AuthHandler<AuthenticationObjects> handler) {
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
    net->request(message, timeout, [weak = weak_from_this(), handler](ZelcoraNetwork::ReplyResult result) {
        auto self = weak.lock();
        if (!self) return;
        // An OTP resend asked for meanwhile turns a login reply into an OTP step.
        const AuthAction action = self->authAction_;
        if (!result) {
            const auto error = GeneralAuthenticationError::transport(std::move(result.error()));
            recordFailure(error, action, authenticateFunction, __LINE__);
            answer(handler, Failure{error});
            return;
        }
        Flow::handleAuthResult(*self, *result, OperationType::authenticate, action, handler);
    });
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
    net->request(message, timeout, [weak = weak_from_this(), handler](ZelcoraNetwork::ReplyResult result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result) {
            const auto error = GeneralAuthenticationError::transport(std::move(result.error()));
            recordFailure(error, AuthAction::verify, verifyFunction, __LINE__);
            answer(handler, Failure{error});
            return;
        }
        Flow::handleAuthResult(*self, *result, OperationType::verify, AuthAction::verify,
                               [weak, handler](AuthResult<AuthenticationObjects> objects) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   if (objects) {
                                       self->authData_.reset();
                                       answer(handler, objects->user());
                                       return;
                                   }
                                   recordFailure(objects.error(), AuthAction::verify, verifyFunction, __LINE__);
                                   answer(handler, Failure{std::move(objects.error())});
                               });
    });
}

void ZelcoraAuthentication::connectToTerminal(std::string terminalID, std::string userToken, bool enableUiDismiss,
                                              std::int64_t terminalTimeout, double timeout,
                                              AuthHandler<std::shared_ptr<ZelcoraTerminal>> handler) {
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
    net->request(message, timeout, [weak = weak_from_this(), handler](ZelcoraNetwork::ReplyResult result) {
        auto self = weak.lock();
        if (!self) return;
        auto fail = [handler](const GeneralAuthenticationError& error, std::int64_t line) {
            recordFailure(error, AuthAction::connectToTerminal, connectToTerminalFunction, line);
            answer(handler, Failure{error});
        };
        if (!result) return fail(GeneralAuthenticationError::transport(std::move(result.error())), __LINE__);
        Flow::handleAuthResult(
            *self, *result, OperationType::connectToTerminal, AuthAction::connectToTerminal,
            [weak, handler, fail](AuthResult<AuthenticationObjects> objects) {
                if (!weak.lock()) return;
                if (!objects) return fail(objects.error(), __LINE__);
                record(constants::deviceConnectedToTerminal, connectToTerminalFunction, __LINE__);
                answer(handler, objects->terminal());
            });
    });
}

void ZelcoraAuthentication::logout(bool enableUiDismiss, std::int64_t terminalTimeout, double timeout,
                                   AuthHandler<bool> handler) {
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
    net->request(message, timeout, [weak = weak_from_this(), handler, id = message.header->id](ZelcoraNetwork::ReplyResult result) {
        auto self = weak.lock();
        if (!self) return;
        auto outcome = handledForLogout(result, handler);
        if (outcome) Flow::handleLogoutSuccess(*self, id);
        else recordFailure(outcome.error(), AuthAction::logout, logoutFunction, __LINE__);
    });
}

std::shared_ptr<ZelcoraUser> ZelcoraAuthentication::user(std::string token) {
    if (!user_) user_ = ZelcoraUser::create(std::move(token), std::nullopt, net_.lock());
    return user_;
}

std::shared_ptr<ZelcoraTerminal> ZelcoraAuthentication::terminal(std::string terminalToken, std::string userToken,
                                                                 bool isJWTAuthenticated) {
    // Decides whether a later logout marks the terminal not connected.
    authAction_ = isJWTAuthenticated ? AuthAction::jwtLogin : AuthAction::login;
    if (!user_) user_ = ZelcoraUser::create(userToken, std::nullopt, net_.lock());
    terminal_ = ZelcoraTerminal::create(std::move(terminalToken), std::move(userToken), net_.lock());
    return terminal_;
}

}  // namespace zelcora
