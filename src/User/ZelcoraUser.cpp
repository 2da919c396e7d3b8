#include <zelcora/ZelcoraUser.hpp>

#include "Authentication/AuthenticationResult.hpp"
#include "Logging/Logging.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "User/UserRecordsCoding.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

namespace {

const std::string sourceFile = fileName(__FILE__);

// What tells the user's three requests apart.
struct Operation {
    std::string_view function;
    std::string_view callEvent;
    std::string_view successEvent;
    AuthAction action;
    OperationType type;
};

constexpr Operation terminalListOperation{"getTerminalList(dismissible:terminalTimeout:timeout:handler:)",
                                          constants::userTerminalListRequested, constants::userTerminalListReceived,
                                          AuthAction::getTerminalList, OperationType::terminalList};
constexpr Operation infoOperation{"getInfo(dismissible:terminalTimeout:timeout:handler:)", constants::userInfoRequested,
                                  constants::userInfoReceived, AuthAction::getUserInfo, OperationType::userInfo};
constexpr Operation disconnectionOperation{
    "disconnectFromCurrentTerminal(dismissible:terminalTimeout:timeout:handler:)",
    constants::userDisconnectionFromCurrentTerminalRequested, constants::userDisconnectedFromCurrentTerminal,
    AuthAction::disconnectFromCurrentTerminal, OperationType::disconnectFromTerminal};

void record(std::string_view event, const Operation& operation, std::int64_t line) {
    Logging::logger().log(event, Logging::loggerDict(sourceFile, operation.function, line));
}

template <class T, class V>
void answer(const AuthHandler<T>& handler, V&& outcome) {
    if (handler) handler(AuthResult<T>(std::forward<V>(outcome)));
}

}  // namespace

struct ZelcoraUser::Requests {
    // Records the call; a logged-out user refuses here, before anything is built.
    template <class T>
    static bool admits(ZelcoraUser& user, const Operation& operation, const AuthHandler<T>& handler) {
        record(operation.callEvent, operation, __LINE__);
        if (user.isLoggedIn_) return true;
        auto error = GeneralAuthenticationError::transport(
            MessageTransportError::failedToBeSent(std::string(constants::userLogout)));
        Logging::logAuthFailure(error, operation.action, sourceFile, operation.function, __LINE__);
        answer(handler, Failure{std::move(error)});
        return false;
    }

    template <class T>
    static void send(ZelcoraUser& user, const Operation& operation, bool dismissible, std::int64_t terminalTimeout,
                     double timeout, const AuthHandler<T>& handler, ZelcoraNetwork::ReplyHandler reply) {
        // Only the user token travels, even for the disconnection.
        const NetworkMessage<GeneralPayload> message(operation.type, AuthInfo(user.token_),
                                                     GeneralPayload{dismissible, terminalTimeout});
        auto net = user.net_.lock();
        if (!net) {
            // Silence would leave the caller waiting for good.
            answer(handler, Failure{GeneralAuthenticationError::transport(
                                MessageTransportError::failedToBeSent(std::string(constants::invalidObject)))});
            return;
        }
        net->request(message, timeout, std::move(reply));
    }

    // The reply closure of the two requests that return a record: decode,
    // apply the envelope rule, and hand the response to `onSuccess`.
    template <class Response, class T, class OnSuccess>
    static ZelcoraNetwork::ReplyHandler recordReply(ZelcoraUser& user, const Operation& operation,
                                                    AuthHandler<T> handler, OnSuccess onSuccess) {
        return [weak = user.weak_from_this(), &operation, handler = std::move(handler),
                onSuccess = std::move(onSuccess)](ZelcoraNetwork::ReplyResult result) {
            auto self = weak.lock();
            if (!self) return;
            auto fail = [&](GeneralAuthenticationError error) {
                Logging::logAuthFailure(error, operation.action, sourceFile, operation.function, __LINE__);
                answer(handler, Failure{std::move(error)});
            };
            if (!result) return fail(GeneralAuthenticationError::transport(std::move(result.error())));
            auto decoded = decodedAuthResult<Response>(*result);
            if (!decoded) return fail(std::move(decoded.error()));
            auto handled = std::move(*decoded).handled(operation.type);
            if (!handled) return fail(asAuthError(handled.error()));
            onSuccess(*self, std::move(*handled), handler);
        };
    }
};

std::shared_ptr<ZelcoraUser> ZelcoraUser::create(std::string token, std::optional<UserInfo> info,
                                                 const std::shared_ptr<ZelcoraNetwork>& net) {
    std::shared_ptr<ZelcoraUser> user(new ZelcoraUser(std::move(token), std::move(info), net));
    if (net) user->subscribeToLogout();
    return user;
}

ZelcoraUser::ZelcoraUser(std::string token, std::optional<UserInfo> info, const std::shared_ptr<ZelcoraNetwork>& net)
    : token_(std::move(token)), info_(std::move(info)), net_(net), networkEventID_(newUUIDString()) {}

void ZelcoraUser::subscribeToLogout() {
    net_.lock()->subscribeToNetworkEvents({ZelcoraNetwork::NetworkEvent::logout}, networkEventID_,
                                          [weak = weak_from_this()](const auto&, const auto&, const auto&) {
                                              if (auto self = weak.lock()) self->isLoggedIn_ = false;
                                          });
}

ZelcoraUser::~ZelcoraUser() {
    debugPrint("User deinit");
    if (auto net = net_.lock()) net->unsubscribeToNetworkEvents(networkEventID_);
}

void ZelcoraUser::getTerminalList(bool dismissible, std::int64_t terminalTimeout, double timeout,
                                  AuthHandler<std::vector<UserMerchant>> handler) {
    const Operation& operation = terminalListOperation;
    if (!Requests::admits(*this, operation, handler)) return;
    auto reply = Requests::recordReply<MerchantListResponse>(
        *this, operation, handler, [](ZelcoraUser&, MerchantListResponse response, const auto& handler) {
            record(terminalListOperation.successEvent, terminalListOperation, __LINE__);
            answer(handler, std::move(response).merchants());
        });
    Requests::send(*this, operation, dismissible, terminalTimeout, timeout, handler, std::move(reply));
}

void ZelcoraUser::getInfo(bool dismissible, std::int64_t terminalTimeout, double timeout, AuthHandler<UserInfo> handler) {
    const Operation& operation = infoOperation;
    if (!Requests::admits(*this, operation, handler)) return;
    auto reply = Requests::recordReply<UserInfoResponse>(
        *this, operation, handler, [](ZelcoraUser& self, const UserInfoResponse& response, const auto& handler) {
            self.info_ = response.userInfo();
            answer(handler, response.userInfo());
            record(infoOperation.successEvent, infoOperation, __LINE__);
        });
    Requests::send(*this, operation, dismissible, terminalTimeout, timeout, handler, std::move(reply));
}

void ZelcoraUser::disconnectFromCurrentTerminal(bool dismissible, std::int64_t terminalTimeout, double timeout,
                                                AuthHandler<bool> handler) {
    const Operation& operation = disconnectionOperation;
    if (!Requests::admits(*this, operation, handler)) return;
    auto reply = [weak = weak_from_this(), handler](ZelcoraNetwork::ReplyResult result) {
        auto self = weak.lock();
        if (!self) return;
        // The caller hears first; the recording and the event follow.
        auto outcome = handledForLogout(result, handler);
        if (!outcome) {
            Logging::logAuthFailure(outcome.error(), disconnectionOperation.action, sourceFile,
                                    disconnectionOperation.function, __LINE__);
            return;
        }
        record(disconnectionOperation.successEvent, disconnectionOperation, __LINE__);
        if (auto net = self->net_.lock()) {
            net->publishNetworkEvent(ZelcoraNetwork::NetworkEvent::terminalDisconnected, std::nullopt, std::nullopt,
                                     std::nullopt);
        }
    };
    Requests::send(*this, operation, dismissible, terminalTimeout, timeout, handler, std::move(reply));
}

}  // namespace zelcora
