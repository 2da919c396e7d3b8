#include "Terminal/TerminalDisconnection.hpp"

#include <zelcora/ZelcoraTerminal.hpp>

#include "Authentication/AuthenticationResult.hpp"
#include "Logging/Logging.hpp"
#include "Networking/ReplyReading.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

namespace {

const std::string sourceFile = fileName(__FILE__);
constexpr std::string_view disconnectFunction = "disconnect(dismissable:terminalTimeout:timeout:handler:)";

}  // namespace

void publishTerminalDisconnected(const std::weak_ptr<ZelcoraNetwork>& net) {
    if (auto connection = net.lock()) {
        connection->publishNetworkEvent(NetworkEvent::terminalDisconnected, std::nullopt, std::nullopt, std::nullopt);
    }
}

void TerminalDisconnection::send(bool dismissible, std::int64_t terminalTimeout, double timeout,
                                 AuthHandler<bool> handler) const {
    auto connection = net.lock();
    if (!connection) return callBack(handler, AuthResult<bool>(Failure{connectionGone<GeneralAuthenticationError>()}));
    const NetworkMessage<GeneralPayload> message(OperationType::disconnectFromTerminal, authInfo,
                                                 GeneralPayload{dismissible, terminalTimeout});
    connection->request(message, timeout, [request = *this, handler](ReplyResult result) {
        const auto held = request.owner.lock();
        if (!held) return;
        const auto reading = readReply<AnyAuthResult<AuthenticationResponse>, GeneralAuthenticationError,
                                       ReplyRule::emptySuccess>(std::move(result), OperationType::disconnectFromTerminal);
        // The caller hears first; then the success is recorded and told to
        // the subscribers, or the failure is recorded.
        callBack(handler, reading.outcome);
        if (!reading.succeeded()) {
            Logging::logAuthFailure(reading.outcome.error(), request.action, request.file, request.function,
                                    request.line);
            return;
        }
        if (!request.successEvent.empty()) {
            Logging::logger().log(request.successEvent,
                                  Logging::loggerDict(request.file, request.function, request.line));
        }
        publishTerminalDisconnected(request.net);
    });
}

void ZelcoraTerminal::disconnect(bool dismissable, std::int64_t terminalTimeout, double timeout,
                                 AuthHandler<bool> handler) {
    // The device drops the session's terminal when it hears of the
    // disconnection, and that reference may be the last one to this terminal.
    const auto keepAlive = shared_from_this();
    Logging::logger().log(constants::terminalDisconnectionRequested,
                          Logging::loggerDict(sourceFile, disconnectFunction, __LINE__));
    if (!isConnected_) {
        // Nothing to ask the device; its listeners hear it again.
        publishTerminalDisconnected(net_);
        callBack(handler, AuthResult<bool>(true));
        return;
    }
    const TerminalDisconnection request{
        .owner = weak_from_this(),
        .net = net_,
        .authInfo = AuthInfo(userToken_, token_),
        .action = AuthAction::disconnectFromTerminal,
        .file = sourceFile,
        .function = std::string(disconnectFunction),
        .line = __LINE__,
        .successEvent = {},
    };
    request.send(dismissable, terminalTimeout, timeout, std::move(handler));
}

}  // namespace zelcora
