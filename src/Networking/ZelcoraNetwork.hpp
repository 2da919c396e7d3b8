#pragma once

// The WebSocket session with one terminal device: the connection attempt and
// the session's life, wired to the units that decide the rest without I/O:
// the waiting requests (RequestTable), the checks of incoming frames
// (FrameChecks) and the network events that the device, authentication,
// user and terminal objects subscribe to (NetworkEventBus).
//
// Everything runs on the main queue. The WebSocket client only turns sockets
// into events and the timers come from a TimerSource, so tests can drive this
// class with a scripted transport and a hand-moved clock as well as against
// the device simulator.

#include "Logging/LoggedObjects.hpp"
#include "Logging/Logger.hpp"
#include "Networking/NetworkEventBus.hpp"
#include "Networking/NetworkMessage.hpp"
#include "Networking/Reply.hpp"
#include "Networking/RequestTable.hpp"
#include "Networking/Timers.hpp"
#include "Networking/WebSocketTransport.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/Redaction.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/DisconnectionReason.hpp>
#include <zelcora/LogoutReason.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/Result.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora {

struct FramePlan;

class ZelcoraNetwork : public std::enable_shared_from_this<ZelcoraNetwork>, public LoggedConnection {
public:
    using NetworkEvent = zelcora::NetworkEvent;
    using NetworkEventKey = zelcora::NetworkEventKey;
    using EventHandler = NetworkEventHandler;
    using ReplyResult = zelcora::ReplyResult;
    using ReplyHandler = zelcora::ReplyHandler;

    static constexpr double defaultRequestTimeout = 1.0;
    // Why a request cannot leave the phone while no session stands.
    static constexpr std::string_view notConnectedText = "Web socket is not connected.";
    // Why a connection ends in a process forked from the one that opened it,
    // which keeps it.
    static constexpr std::string_view forkedText = "The connection stays with the process this one was forked from";

    static std::shared_ptr<ZelcoraNetwork> create(std::string ip, std::uint16_t port,
                                                  WebSocketFactory factory = makeBeastWebSocket,
                                                  TimerSource& timers = mainQueueTimers());
    ~ZelcoraNetwork() override;

    ZelcoraNetwork(const ZelcoraNetwork&) = delete;
    ZelcoraNetwork& operator=(const ZelcoraNetwork&) = delete;

    const std::string& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }
    bool isConnected() const override { return isConnected_; }

    // Opens the session; `handler` learns once whether it stands, never
    // before this returns (but for an empty address). A session that stands
    // ends first, as disconnect() ends it. One attempt at a time: a later
    // connect() takes over an attempt not answered yet, whose handler then
    // hears what the later one's hears, when it hears it.
    void connect(double timeout, std::function<void(bool)> handler);
    // Closes the session at once, as a manual disconnection; while the end
    // of a session is being told, it only closes what is left.
    void disconnect();

    // Sends `message` and answers `handler` exactly once: the reply, a
    // failure, or a time-out after `timeout` seconds. A request refused
    // before it is written (no session, a message that does not encode, a
    // full outbox, a message larger than the outbox may hold) is answered
    // before this returns. `session`: the login session it belongs to, when
    // its sender names one; otherwise the current one (setRequestSession).
    template <class Payload>
    void request(const NetworkMessage<Payload>& message, double timeout, ReplyHandler handler,
                 std::optional<std::uint64_t> session = std::nullopt);
    // As request, but a refusal is handed back instead: `handler` is then
    // dropped uncalled, and nothing that waits under the message's id changed.
    // `waiting` says which replies under the id answer it (RequestTable).
    template <class Payload>
    [[nodiscard]] std::optional<MessageTransportError> submit(const NetworkMessage<Payload>& message, double timeout,
                                                              ReplyHandler handler, Waiting waiting = Waiting::alone,
                                                              std::optional<std::uint64_t> session = std::nullopt);
    // Sends `message` without waiting for anything.
    template <class Payload>
    void send(const NetworkMessage<Payload>& message, double timeout = defaultRequestTimeout);

    // Attaches the progress-event handler of the request of `operation`
    // waiting under `id`.
    void registerEvent(const std::string& id, OperationType operation, ReplyHandler handler);
    // Lets the request of `operation` waiting under `id` hear, without
    // ending its wait, each reply under `id` that no request waits for.
    void registerWatch(const std::string& id, OperationType operation, ReplyHandler handler);
    // Ends the request of `operation` waiting under `id` without answering
    // it, and hands its reply handler back (empty when none waits).
    ReplyHandler removeHandler(const std::string& id, OperationType operation);
    // Tells the requests sent until now from those sent later.
    std::uint64_t requestMark() const { return requests_.mark(); }
    // The login session that the requests sent from now on belong to (the
    // authentication object keeps it current; a login's own requests belong
    // to none, RequestTable).
    void setRequestSession(std::uint64_t session) { requests_.setSession(session); }
    // A login replaced session `replaced` without ending it: an end of
    // session `by` fails its requests too (RequestTable carry).
    void carrySession(std::uint64_t replaced, std::uint64_t by) { requests_.carry(replaced, by); }
    // The number of the frame from the device being handled, while it is;
    // none between frames.
    std::optional<std::uint64_t> frameInHand() const { return frameInHand_; }
    // Whether the frame in hand ends the login session it found: the
    // device's own logout or a busy reply (FrameChecks endsSession).
    bool frameInHandEndsSession() const { return frameEndsSession_; }
    // What the frame in hand answers the request waiting under `id` with,
    // when it is that request's final reply; none otherwise. Known before
    // anything of the frame is told, and until the reply is answered.
    std::optional<ReplyResult> replyInHand(std::string_view id) const;
    // Fails every request in flight but ping and `exempting` with `reason`;
    // with `sentUpTo`, only those sent up to that mark.
    void failOutgoingRequests(const std::string& reason, const std::optional<std::string>& exempting = std::nullopt,
                              std::optional<std::uint64_t> sentUpTo = std::nullopt);
    // Fails every request in flight of login session `session`, and of the
    // sessions it carries, but ping and those under `exempting` with
    // `reason`, whenever they were sent.
    void failSessionRequests(const std::string& reason, std::uint64_t session,
                             const std::vector<std::string>& exempting = {});

    // Subscription changes take effect on a later turn of the main queue.
    void subscribeToNetworkEvents(const std::vector<NetworkEvent>& events, const std::string& id, EventHandler handler);
    void unsubscribeToNetworkEvents(const std::string& id);
    void publishNetworkEvent(NetworkEvent event, const std::optional<DisconnectionReason>& disconnectionReason,
                             const std::optional<LogoutReason>& logoutReason, const std::optional<Metadata>& metadata);
    // Publishes terminalDisconnected as a call of the application asked it of
    // a terminal no longer connected, not as the frame in hand decided it:
    // while it is told, the end is about the terminal current now.
    void publishAskedTerminalEnd();
    bool isTellingAskedTerminalEnd() const { return tellingAskedTerminalEnd_; }

    // How many requests wait for a reply (for tests and diagnostics).
    std::size_t pendingRequestCount() const { return requests_.size(); }

private:
    // The handlers of one connection attempt, shared by its client callback
    // and its timer: those of the attempts it took over, then its own, in the
    // order their connect() calls came. Emptied when the attempt is answered.
    struct ConnectAttempt {
        std::vector<std::function<void(bool)>> handlers;
        bool answered = false;
    };
    // An event of the client numbered `client`, waiting for the one in hand.
    struct Received {
        WebSocketEvent event;
        std::uint64_t client = 0;
        std::shared_ptr<ConnectAttempt> attempt;
    };
    // The handlers that hear what a frame says, taken before anything of it
    // is told.
    struct Addressees {
        ReplyHandler request;
        ReplyHandler event;
    };

    ZelcoraNetwork(std::string ip, std::uint16_t port, WebSocketFactory factory, TimerSource& timers);

    void createWebSocket(double timeout);
    // Answers `attempt` false on a later turn of the main queue, unless it
    // was answered: never inside the call that ended it, so that a connect()
    // from that answer is a call of its own however often it is retried.
    static void answerLater(ConnectAttempt& attempt);
    // `later` takes `earlier` over: its handlers are answered with later's,
    // ahead of them.
    static void takeOver(ConnectAttempt& earlier, ConnectAttempt& later);
    // The client's events, one at a time in the order they came: one that
    // comes while another is handled (a callback ran the main queue) waits
    // until that one is done.
    void receive(const WebSocketEvent& event, std::uint64_t client, const std::shared_ptr<ConnectAttempt>& attempt);
    // Handles `first`, if given, then every event that waits.
    void handleEvents(const WebSocketEvent* first, const std::shared_ptr<ConnectAttempt>& firstAttempt);
    void onClientEvent(const WebSocketEvent& event, const std::shared_ptr<ConnectAttempt>& attempt);
    void callConnectHandler(const std::shared_ptr<ConnectAttempt>& attempt, bool connected,
                            std::string_view failureReason, int line);
    void handleDisconnection(const DisconnectionReason& reason);
    void recordConnectionOutcome(bool connected, std::string_view failureReason, int line);

    // As submit, but `handler` is taken only once the request waits: a
    // refused request leaves it as it was, for request to answer.
    template <class Payload>
    std::optional<MessageTransportError> submitKeeping(const NetworkMessage<Payload>& message, double timeout,
                                                       ReplyHandler& handler, Waiting waiting,
                                                       std::optional<std::uint64_t> session);
    std::optional<MessageTransportError> sendEncoded(const std::string& id, std::optional<OperationType> operation,
                                                     const OutgoingFrame& frame, const std::string& printablePayload,
                                                     double timeout, ReplyHandler& handler, Waiting waiting,
                                                     std::optional<std::uint64_t> session);
    // One timer serves every waiting request, armed for the earliest: a timer
    // per request would cost two system calls for a time-out that almost
    // never fires.
    void armRequestTimer();
    void onRequestTimer();
    // Whether the client took the frame, or why it refused it.
    WriteOutcome writeFrame(const OutgoingFrame& frame, FrameKind kind);

    void handleResponse(std::string_view data);
    Addressees takeAddressees(const FramePlan& plan, std::optional<OperationType> operation);
    // The console line of a reply that no request waits for; `watched`: a
    // request that watches its id hears it all the same.
    static void noteUnclaimed(const std::string& id, std::optional<OperationType> operation, bool watched);

    template <class Payload>
    static std::string describePayload(const std::optional<Payload>& payload);

    std::string ip_;
    std::uint16_t port_;
    WebSocketFactory factory_;
    TimerSource& timers_;
    Logger& logger_;
    bool isConnected_ = false;
    // While the end of a session is told and its requests failed.
    bool endingSession_ = false;
    RequestTable requests_;
    NetworkEventBus events_;
    std::unique_ptr<WebSocketTransport> webSocket_;
    // Rises with every client made; what a client released since reported
    // is dropped.
    std::uint64_t clientNumber_ = 0;
    bool handlingEvent_ = false;
    std::deque<Received> waitingEvents_;
    std::shared_ptr<ConnectAttempt> connectHandler_;
    std::unique_ptr<OneShotTimer> connectTimer_;
    std::unique_ptr<OneShotTimer> requestTimer_;
    std::optional<TimePoint> requestTimerArmedFor_;
    std::uint64_t framesReceived_ = 0;
    std::optional<std::uint64_t> frameInHand_;
    bool frameEndsSession_ = false;
    // The plan of the frame in hand until its reply is answered (replyInHand).
    const FramePlan* planInHand_ = nullptr;
    bool tellingAskedTerminalEnd_ = false;
};

// The room on the stack that a request is written into at first: a request
// is some hundreds of bytes, a few with a receipt some kilobytes.
inline constexpr std::size_t smallFrameRoom = 4096;

// A message as the client takes it: its size measured first, its text
// written only where the client puts it.
template <class Message>
class MessageFrame final : public OutgoingFrame {
public:
    MessageFrame(const Message& message, std::size_t size) : message_(message), size_(size) {}
    std::size_t size() const override { return size_; }
    void appendTo(std::string& out) const override { coding::appendEncoded(out, message_, size_); }

private:
    const Message& message_;
    std::size_t size_;
};

template <class Payload>
std::string ZelcoraNetwork::describePayload(const std::optional<Payload>& payload) {
    if (!payload) return "none";
    // Read as it is written: a long payload is not written out whole for a
    // line that shows its head.
    RedactedHead head;
    if (coding::encodeInPieces(*payload, [&head](std::string_view part) { head.append(part); })) return "unprintable";
    return head.take();
}

template <class Payload>
void ZelcoraNetwork::request(const NetworkMessage<Payload>& message, double timeout, ReplyHandler handler,
                             std::optional<std::uint64_t> session) {
    if (auto refusal = submitKeeping(message, timeout, handler, Waiting::alone, session)) {
        // The handler is this call's own: it is answered as it is, not
        // copied first with whatever it holds.
        if (handler) std::exchange(handler, nullptr)(Failure{std::move(*refusal)});
    }
}

template <class Payload>
std::optional<MessageTransportError> ZelcoraNetwork::submit(const NetworkMessage<Payload>& message, double timeout,
                                                            ReplyHandler handler, Waiting waiting,
                                                            std::optional<std::uint64_t> session) {
    return submitKeeping(message, timeout, handler, waiting, session);
}

template <class Payload>
std::optional<MessageTransportError> ZelcoraNetwork::submitKeeping(const NetworkMessage<Payload>& message,
                                                                   double timeout, ReplyHandler& handler,
                                                                   Waiting waiting,
                                                                   std::optional<std::uint64_t> session) {
    if (!isConnected_) {
        debugPrint(notConnectedText);
        return MessageTransportError::failedToBeSent(std::string(notConnectedText));
    }
    // A message that fits `room`, as nearly every one does, is written there
    // in one pass and copied to where the client keeps it. A larger one is
    // measured before any of it is copied, so that a request too large to be
    // sent costs no copy of its payload, and then written where the client
    // puts it.
    std::array<char, smallFrameRoom> room;
    coding::JsonTextAt text(room.data(), room.data() + room.size());
    coding::EncodeContext context;
    coding::writeValue(text, message, context);
    if (context.failed()) return MessageTransportError::failedToBeSent(context.takeError().reason);
    if (!message.header || !message.header->id) {
        return MessageTransportError::failedToBeSent("The message has no header or no ID.");
    }
    // The payload is written out a second time only for the console.
    const std::string printablePayload = isDebugOutputWanted() ? describePayload(message.payload) : std::string();
    if (!text.overflowed()) {
        const TextFrame frame(std::string_view(room.data(), static_cast<std::size_t>(text.position() - room.data())));
        return sendEncoded(*message.header->id, message.header->operation, frame, printablePayload, timeout, handler,
                           waiting, session);
    }
    const auto size = coding::encodedSize(message);
    if (!size) return MessageTransportError::failedToBeSent(size.error().description());
    return sendEncoded(*message.header->id, message.header->operation, MessageFrame(message, *size), printablePayload,
                       timeout, handler, waiting, session);
}

template <class Payload>
void ZelcoraNetwork::send(const NetworkMessage<Payload>& message, double) {
    if (!isConnected_) {
        debugPrint(notConnectedText);
        return;
    }
    const auto size = coding::encodedSize(message);
    if (!size) {
        debugPrint("Could not send message due to: " + size.error().description());
        return;
    }
    if (!message.header || !message.header->id) return;
    if (isDebugOutputWanted()) debugPrint("req: " + *message.header->id + ", payload: " + describePayload(message.payload));
    // A pong refused while another waits is not missed: that one says the same.
    writeFrame(MessageFrame(message, *size),
               message.header->operation == OperationType::pong ? FrameKind::pong : FrameKind::message);
}

}  // namespace zelcora
