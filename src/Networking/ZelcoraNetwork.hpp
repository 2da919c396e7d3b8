#pragma once

// The WebSocket session with one terminal device: the connection attempt,
// requests paired with replies by message id, their time-outs, the device's
// unsolicited messages, and the network-event bus that the device,
// authentication, user and terminal objects subscribe to.
//
// Everything runs on the main queue. The WebSocket client only turns sockets
// into events; all decisions are made here, so tests can drive this class
// with a scripted transport as well as against the device simulator.

#include "Logging/LoggedObjects.hpp"
#include "Logging/Logger.hpp"
#include "Networking/NetworkMessage.hpp"
#include "Networking/WebSocketTransport.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/Redaction.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/DisconnectionReason.hpp>
#include <zelcora/LogoutReason.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/Result.hpp>

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelcora {

class ZelcoraNetwork : public std::enable_shared_from_this<ZelcoraNetwork>, public LoggedConnection {
public:
    enum class NetworkEvent {
        ping,
        pause,
        resume,
        forget,
        logout,
        disconnect,
        terminalDisconnected,
        reconnectSuggestion,
        metadataUpdate,
    };

    struct NetworkEventKey {
        std::string id;
        NetworkEvent event;
        bool operator==(const NetworkEventKey&) const = default;
    };

    using EventHandler = std::function<void(const std::optional<DisconnectionReason>&,
                                            const std::optional<LogoutReason>&, const std::optional<Metadata>&)>;

    // A reply payload's bytes, or why no usable reply came.
    using ReplyResult = Result<std::string, MessageTransportError>;
    using ReplyHandler = std::function<void(ReplyResult)>;

    static constexpr double defaultRequestTimeout = 1.0;
    // Why a request cannot leave the phone while no session stands.
    static constexpr std::string_view notConnectedText = "Web socket is not connected.";

    static std::shared_ptr<ZelcoraNetwork> create(std::string ip, std::uint16_t port,
                                                  WebSocketFactory factory = makeBeastWebSocket);
    ~ZelcoraNetwork() override;

    ZelcoraNetwork(const ZelcoraNetwork&) = delete;
    ZelcoraNetwork& operator=(const ZelcoraNetwork&) = delete;

    const std::string& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }
    bool isConnected() const override { return isConnected_; }

    // Opens the session; `handler` learns once whether it stands.
    void connect(double timeout, std::function<void(bool)> handler);
    // Closes the session at once, as a manual disconnection.
    void disconnect();

    // Sends `message` and answers `handler` exactly once: the reply payload, a
    // failure, or a time-out after `timeout` seconds.
    template <class Payload>
    void request(const NetworkMessage<Payload>& message, double timeout, ReplyHandler handler);
    // Sends `message` without waiting for anything.
    template <class Payload>
    void send(const NetworkMessage<Payload>& message, double timeout = defaultRequestTimeout);

    // Attaches the progress-event handler of the request waiting under `id`.
    void registerEvent(const std::string& id, ReplyHandler handler);
    // Forgets the request waiting under `id` without answering it.
    void removeHandler(const std::string& id);
    // Fails every request in flight but ping and `exempting` with `reason`.
    void failOutgoingRequests(const std::string& reason, const std::optional<std::string>& exempting = std::nullopt);

    // Subscription changes take effect on a later turn of the main queue.
    void subscribeToNetworkEvents(const std::vector<NetworkEvent>& events, const std::string& id, EventHandler handler);
    void unsubscribeToNetworkEvents(const std::string& id);
    void publishNetworkEvent(NetworkEvent event, const std::optional<DisconnectionReason>& disconnectionReason,
                             const std::optional<LogoutReason>& logoutReason, const std::optional<Metadata>& metadata);

    // How many requests wait for a reply (for tests and diagnostics).
    std::size_t pendingRequestCount() const { return handlerInbox_.size(); }

private:
    struct NetworkEventKeyHash {
        std::size_t operator()(const NetworkEventKey& key) const;
    };

    // When each waiting request times out, earliest first. One timer serves
    // them all, armed for the earliest: a timer per request would cost two
    // system calls per request for a time-out that almost never fires.
    using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::string>;

    struct HandlerItem {
        ReplyHandler requestHandler;
        ReplyHandler eventHandler;
        Deadlines::iterator deadline;
        std::uint64_t tag = 0;  // tells apart the entries that one id had over time
    };

    // The handler of one connection attempt, shared by its client callback and
    // its timer; emptied when the attempt is answered.
    struct ConnectAttempt {
        std::function<void(bool)> handler;
        bool answered = false;
    };

    ZelcoraNetwork(std::string ip, std::uint16_t port, WebSocketFactory factory);

    void createWebSocket(double timeout);
    void onClientEvent(const WebSocketEvent& event, const std::shared_ptr<ConnectAttempt>& attempt);
    void callConnectHandler(const std::shared_ptr<ConnectAttempt>& attempt, bool connected, bool isTimedOut, int line);
    void handleDisconnection(const DisconnectionReason& reason);
    void recordConnectionOutcome(bool connected, std::string_view failureReason, int line);

    void sendEncoded(const std::string& id, std::optional<OperationType> operation, std::string frame,
                     const std::string& printablePayload, double timeout, ReplyHandler handler);
    void addRequestHandlerToInbox(ReplyHandler handler, const std::string& id, double timeout);
    std::optional<HandlerItem> takeEntry(const std::string& id);
    void armRequestTimer();
    void onRequestTimer();
    // False when the client refused the frame: too much waits to be written.
    bool writeFrame(std::string frame, FrameKind kind);

    void handleResponse(std::string_view data);
    // Answers `handler` from `message`; a payload handed over is moved out of it.
    void callHandler(const ReplyHandler& handler, NetworkMessage<std::string>& message);
    static void callHandlers(const std::vector<const ReplyHandler*>& handlers, const ReplyResult& result);

    template <class Payload>
    static std::string describePayload(const std::optional<Payload>& payload);

    std::string ip_;
    std::uint16_t port_;
    WebSocketFactory factory_;
    Logger& logger_;
    bool isConnected_ = false;
    std::unordered_map<std::string, HandlerItem> handlerInbox_;
    std::unordered_map<NetworkEventKey, EventHandler, NetworkEventKeyHash> networkEventInbox_;
    std::unordered_map<std::string, OperationType> outgoingRequestInbox_;
    std::unique_ptr<WebSocketTransport> webSocket_;
    std::shared_ptr<ConnectAttempt> connectHandler_;
    std::unique_ptr<boost::asio::steady_timer> connectTimer_;
    Deadlines deadlines_;
    boost::asio::steady_timer requestTimer_;
    std::optional<std::chrono::steady_clock::time_point> requestTimerArmedFor_;
    std::uint64_t nextTag_ = 0;
};

template <>
struct EnumText<ZelcoraNetwork::NetworkEvent> {
    static constexpr std::array<std::string_view, 9> texts{
        "ping", "pause", "resume", "forget", "logout", "disconnect", "terminalDisconnected", "reconnectSuggestion",
        "metadataUpdate"};
};

template <class Payload>
std::string ZelcoraNetwork::describePayload(const std::optional<Payload>& payload) {
    if (!payload) return "none";
    auto text = coding::encoded(*payload);
    return text ? redactSecrets(*text) : std::string("unprintable");
}

template <class Payload>
void ZelcoraNetwork::request(const NetworkMessage<Payload>& message, double timeout, ReplyHandler handler) {
    if (!isConnected_) {
        debugPrint(notConnectedText);
        handler(Failure{MessageTransportError::failedToBeSent(std::string(notConnectedText))});
        return;
    }
    auto frame = coding::encoded(message);
    if (!frame) {
        handler(Failure{MessageTransportError::failedToBeSent(frame.error().description())});
        return;
    }
    if (!message.header || !message.header->id) {
        handler(Failure{MessageTransportError::failedToBeSent("The message has no header or no ID.")});
        return;
    }
    // The payload is written out a second time only for the console.
    sendEncoded(*message.header->id, message.header->operation, std::move(*frame),
                isDebugOutputWanted() ? describePayload(message.payload) : std::string(), timeout, std::move(handler));
}

template <class Payload>
void ZelcoraNetwork::send(const NetworkMessage<Payload>& message, double) {
    if (!isConnected_) {
        debugPrint(notConnectedText);
        return;
    }
    auto frame = coding::encoded(message);
    if (!frame) {
        debugPrint("Could not send message due to: " + frame.error().description());
        return;
    }
    if (!message.header || !message.header->id) return;
    if (isDebugOutputWanted()) debugPrint("req: " + *message.header->id + ", payload: " + describePayload(message.payload));
    // A pong refused while another waits is not missed: that one says the same.
    writeFrame(std::move(*frame), message.header->operation == OperationType::pong ? FrameKind::pong : FrameKind::message);
}

}  // namespace zelcora
