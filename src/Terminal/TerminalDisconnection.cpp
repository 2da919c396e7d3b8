#include "Terminal/TerminalDisconnection.hpp"

#include <zelcora/ZelcoraTerminal.hpp>

#include "Authentication/AuthenticationResult.hpp"
#include "Logging/Logging.hpp"
#include "Networking/ReplyStep.hpp"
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
    ReplyStep<AnyAuthResult<AuthenticationResponse>, GeneralAuthenticationError, bool, ReplyRule::emptySuccess> step;
    step.owner = owner;
    step.operation = OperationType::disconnectFromTerminal;
    step.order = answeredFirst;
    step.answer = std::move(handler);
    step.recordFailure = [action = action, file = file, function = function, line = line](
                             const GeneralAuthenticationError& error, ReplyStage) {
        Logging::logAuthFailure(error, action, file, function, line);
    };
    step.succeed = [net = net, file = file, function = function, line = line, event = successEvent](
                       bool, const auto& answer) {
        answer(true);
        if (!event.empty()) Logging::logger().log(event, Logging::loggerDict(file, function, line));
        publishTerminalDisconnected(net);
    };
    step.send(net,
              NetworkMessage<GeneralPayload>(OperationType::disconnectFromTerminal, authInfo,
                                             GeneralPayload{dismissible, terminalTimeout}),
              timeout);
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
