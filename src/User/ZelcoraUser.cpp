/*
 * Runs a logged-in user's three device requests (terminal list, user info, and disconnecting from
 * the current terminal) and tracks whether the user is logged in. Each public method holds a
 * strong reference to the user, then goes through Requests::admits, which logs the call and
 * refuses if the user is logged out. The list and info requests are then sent by Requests::send,
 * while disconnection is handed to TerminalDisconnection. create subscribes to the network's
 * logout event, which clears the isLoggedIn_ flag that admits checks.
 */
#include <zelcora/ZelcoraUser.hpp>

#include "Authentication/AuthenticationResult.hpp"
#include "Logging/Logging.hpp"
#include "Networking/NetworkSubscription.hpp"
#include "Networking/ReplyReading.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Terminal/TerminalDisconnection.hpp"
#include "User/UserAccess.hpp"
#include "User/UserRecordsCoding.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

namespace {

// Passed with every log record made here, as the file part of where the record came from.
const std::string sourceFile = fileName(__FILE__);

// What tells the user's three requests apart.
struct Operation {
    std::string_view function;
    std::string_view callEvent;
    std::string_view successEvent;
    // The action logged with a failure of this request.
    AuthAction action;
    // Both the type of the message sent and the type its reply is read as.
    OperationType type;
};

// Namespace-scope constants that live for the whole program, which send relies on when its reply
// closure captures the operation by reference.
constexpr Operation terminalListOperation{"getTerminalList(dismissible:terminalTimeout:timeout:handler:)",
                                          constants::userTerminalListRequested, constants::userTerminalListReceived,
                                          AuthAction::getTerminalList, OperationType::terminalList};
constexpr Operation infoOperation{"getInfo(dismissible:terminalTimeout:timeout:handler:)", constants::userInfoRequested,
                                  constants::userInfoReceived, AuthAction::getUserInfo, OperationType::userInfo};
constexpr Operation disconnectionOperation{
    "disconnectFromCurrentTerminal(dismissible:terminalTimeout:timeout:handler:)",
    constants::userDisconnectionFromCurrentTerminalRequested, constants::userDisconnectedFromCurrentTerminal,
    AuthAction::disconnectFromCurrentTerminal, OperationType::disconnectFromTerminal};

// Logs an analytics event with its source file, its function label and the caller's line.
void record(std::string_view event, const Operation& operation, std::int64_t line) {
    Logging::logger().log(event, Logging::loggerDict(sourceFile, operation.function, line));
}

// Wraps a success value or a Failure in AuthResult<T> and hands it to the handler, if one is set.
template <class T, class V>
void answer(const AuthHandler<T>& handler, V&& outcome) {
    callBack(handler, AuthResult<T>(std::forward<V>(outcome)));
}

}  // namespace

struct ZelcoraUser::Requests {
    // Records the call; a logged-out user refuses here, before anything is built.
    template <class T>
    static bool admits(ZelcoraUser& user, const Operation& operation, const AuthHandler<T>& handler) {
        // Logged even when the call is refused just below.
        record(operation.callEvent, operation, __LINE__);
        if (user.isLoggedIn_) return true;
        // The refusal is a send failure carrying the logged-out text, and it is logged before the
        // handler hears it.
        auto error = GeneralAuthenticationError::transport(
            MessageTransportError::failedToBeSent(std::string(constants::userLogout)));
        Logging::logAuthFailure(error, operation.action, sourceFile, operation.function, __LINE__);
        answer(handler, Failure{std::move(error)});
        return false;
    }

    // Sends `operation`'s request with only the user token. Every failure of
    // its reply is recorded before the caller hears of it; a success goes to
    // `onSuccess(user, response, handler)`, which answers and records it.
    template <class Response, class T, class OnSuccess>
    static void send(ZelcoraUser& user, const Operation& operation, bool dismissible, std::int64_t terminalTimeout,
                     double timeout, AuthHandler<T> handler, OnSuccess onSuccess) {
        auto net = user.net_.lock();
        // A dropped network is answered with connectionGone and, unlike the failures below, is not
        // logged.
        if (!net) return answer(handler, Failure{connectionGone<GeneralAuthenticationError>()});
        // Only the user token goes into the auth info; dismissible and terminalTimeout go in a
        // general payload.
        const NetworkMessage<GeneralPayload> message(operation.type, AuthInfo(user.token_),
                                                     GeneralPayload{dismissible, terminalTimeout});
        // The closure copies the handler and onSuccess and reaches the user only through a weak
        // reference. The request carries the user's login session.
        net->request(message, timeout,
                     heldReply(user.weak_from_this(), [&operation, handler, onSuccess](ZelcoraUser& self,
                                                                                     ReplyResult result) {
                         auto reading = readReply<AnyAuthResult<Response>, GeneralAuthenticationError>(
                             std::move(result), operation.type);
                         if (!reading.succeeded()) {
                             Logging::logAuthFailure(reading.outcome.error(), operation.action, sourceFile,
                                                     operation.function, __LINE__);
                             return answer(handler, Failure{std::move(reading.outcome.error())});
                         }
                         // The response is moved into onSuccess, which sets the order of answering
                         // and logging for its own request.
                         onSuccess(self, std::move(*reading.outcome), handler);
                     }),
                     internal::Access<ZelcoraUser>::requestSession(user));
    }
};

// Given a network, subscribes to its logout event through a weak reference to the user, so a
// logout marks this user logged out.
std::shared_ptr<ZelcoraUser> ZelcoraUser::create(std::string token, std::optional<UserInfo> info,
                                                 const std::shared_ptr<ZelcoraNetwork>& net) {
    std::shared_ptr<ZelcoraUser> user(new ZelcoraUser(std::move(token), std::move(info), net));
    if (net) {
        user->subscription_->subscribe(net, {NetworkEvent::logout}, std::weak_ptr<ZelcoraUser>(user),
                                       [](ZelcoraUser& self, const auto&, const auto&, const auto&) {
                                           // Nothing here sets the flag back, so a logged-out user
                                           // is refused by admits on every later request.
                                           self.isLoggedIn_ = false;
                                       });
    }
    return user;
}

ZelcoraUser::ZelcoraUser(std::string token, std::optional<UserInfo> info, const std::shared_ptr<ZelcoraNetwork>& net)
    : token_(std::move(token)), info_(std::move(info)), net_(net), subscription_(std::make_unique<NetworkSubscription>()) {}

ZelcoraUser::~ZelcoraUser() { debugPrint("User deinit"); }

void ZelcoraUser::getTerminalList(bool dismissible, std::int64_t terminalTimeout, double timeout,
                                  AuthHandler<std::vector<UserMerchant>> handler) {
    const auto keepAlive = shared_from_this();
    const Operation& operation = terminalListOperation;
    if (!Requests::admits(*this, operation, handler)) return;
    Requests::send<MerchantListResponse>(
        *this, operation, dismissible, terminalTimeout, timeout, std::move(handler),
        [](ZelcoraUser&, MerchantListResponse response, const AuthHandler<std::vector<UserMerchant>>& handler) {
            // For the list, the success is logged before the handler hears it; getInfo answers
            // first.
            record(terminalListOperation.successEvent, terminalListOperation, __LINE__);
            answer(handler, std::move(response).merchants());
        });
}

void ZelcoraUser::getInfo(bool dismissible, std::int64_t terminalTimeout, double timeout, AuthHandler<UserInfo> handler) {
    const auto keepAlive = shared_from_this();
    const Operation& operation = infoOperation;
    if (!Requests::admits(*this, operation, handler)) return;
    Requests::send<UserInfoResponse>(*this, operation, dismissible, terminalTimeout, timeout, std::move(handler),
                                     [](ZelcoraUser& self, const UserInfoResponse& response,
                                        const AuthHandler<UserInfo>& handler) {
                                         // Stored on the user before answering, so the handler
                                         // already sees the new info through the user.
                                         self.info_ = response.userInfo();
                                         answer(handler, response.userInfo());
                                         record(infoOperation.successEvent, infoOperation, __LINE__);
                                     });
}

void ZelcoraUser::disconnectFromCurrentTerminal(bool dismissible, std::int64_t terminalTimeout, double timeout,
                                                AuthHandler<bool> handler) {
    const auto keepAlive = shared_from_this();
    const Operation& operation = disconnectionOperation;
    // A refusal here means no disconnection request is built or sent.
    if (!Requests::admits(*this, operation, handler)) return;
    // Only the user token travels: the device knows the user's current terminal.
    const TerminalDisconnection request{
        .owner = weak_from_this(),
        .net = net_,
        .authInfo = AuthInfo(token_),
        .session = internal::Access<ZelcoraUser>::requestSession(*this),
        .action = operation.action,
        .file = sourceFile,
        .function = std::string(operation.function),
        .line = __LINE__,
        .successEvent = operation.successEvent,
    };
    // The request carries what TerminalDisconnection needs to send and log on its own: a weak
    // owner, the network, the login session and the log details. send adds the call's options and
    // the handler.
    request.send(dismissible, terminalTimeout, timeout, std::move(handler));
}

}  // namespace zelcora
