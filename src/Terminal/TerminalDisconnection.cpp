#include "Terminal/TerminalDisconnection.hpp"

#include <zelcora/ZelcoraTerminal.hpp>

#include "Authentication/AuthenticationResult.hpp"
#include "Logging/Logging.hpp"
#include "Networking/ReplyReading.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Utilities/Callbacks.hpp"
#include "Terminal/TerminalAccess.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/EveryCall.hpp"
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
    connection->request(
        message, timeout,
        [request = *this, handler](ReplyResult result) {
            const auto held = request.owner.lock();
            if (!held) return;
            const auto reading =
                readReply<AnyAuthResult<AuthenticationResponse>, GeneralAuthenticationError, ReplyRule::emptySuccess>(
                    std::move(result), OperationType::disconnectFromTerminal);
            // The caller hears first; then the success is recorded and told to
            // the subscribers, whatever the caller throws, or the failure is
            // recorded.
            EveryCall calls;
            calls([&] { callBack(handler, reading.outcome); });
            if (!reading.succeeded()) {
                Logging::logAuthFailure(reading.outcome.error(), request.action, request.file, request.function,
                                        request.line);
            } else {
                if (!request.successEvent.empty()) {
                    Logging::logger().log(request.successEvent,
                                          Logging::loggerDict(request.file, request.function, request.line));
                }
                calls([&] { publishTerminalDisconnected(request.net); });
            }
            calls.rethrow();
        },
        session);
}

void ZelcoraTerminal::disconnect(bool dismissable, std::int64_t terminalTimeout, double timeout,
                                 AuthHandler<bool> handler) {
    // The device drops the session's terminal when it hears of the
    // disconnection, and that reference may be the last one to this terminal.
    const auto keepAlive = shared_from_this();
    Logging::logger().log(constants::terminalDisconnectionRequested,
                          Logging::loggerDict(sourceFile, disconnectFunction, __LINE__));
    if (!isConnected_) {
        // Nothing to ask the device; its listeners hear it again, as this
        // call asks it: of the terminal the session shows now. The caller
        // hears, whatever they throw.
        EveryCall calls;
        if (auto net = net_.lock()) calls([&] { net->publishAskedTerminalEnd(); });
        calls([&] { callBack(handler, AuthResult<bool>(true)); });
        calls.rethrow();
        return;
    }
    const TerminalDisconnection request{
        .owner = weak_from_this(),
        .net = net_,
        .authInfo = AuthInfo(userToken_, token_),
        .session = internal::Access<ZelcoraTerminal>::requestSession(*this),
        .action = AuthAction::disconnectFromTerminal,
        .file = sourceFile,
        .function = std::string(disconnectFunction),
        .line = __LINE__,
        .successEvent = {},
    };
    request.send(dismissable, terminalTimeout, timeout, std::move(handler));
}

}  // namespace zelcora
