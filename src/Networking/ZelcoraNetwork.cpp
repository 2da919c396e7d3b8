#include "Networking/ZelcoraNetwork.hpp"

#include "Logging/PropertyBuilders.hpp"
#include "Networking/FrameChecks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/EveryCall.hpp"
#include "Utilities/MetadataUpdater.hpp"
#include "Utilities/ScopeExit.hpp"

#include <zelcora/MainQueue.hpp>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include <utility>

namespace zelcora {

namespace {

const std::string sourceFile = fileName(__FILE__);
constexpr std::string_view connectFunction = "connect(timeout:handler:)";

// What a developer wants to see of the device's state, without writing the
// whole record out again (the frame's own line shows it).
std::string describeMetadata(const Metadata& metadata) {
    std::string text = "platform: " + metadata.platform;
    text += ", app status: ";
    text += metadata.appStatus ? rawValue(*metadata.appStatus) : "none";
    text += ", app requirement: ";
    text += metadata.appRequirement ? rawValue(metadata.appRequirement->value()) : "none";
    text += ", battery: " + metadata.battery_level.value_or("none") + " " + metadata.battery_status.value_or("none");
    return text;
}

std::string disconnectionText(const DisconnectionReason& reason) {
    return inserting(constants::websocketDisconnectionReason, reason.description());
}

}  // namespace

std::shared_ptr<ZelcoraNetwork> ZelcoraNetwork::create(std::string ip, std::uint16_t port, WebSocketFactory factory,
                                                       TimerSource& timers) {
    return std::shared_ptr<ZelcoraNetwork>(new ZelcoraNetwork(std::move(ip), port, std::move(factory), timers));
}

ZelcoraNetwork::ZelcoraNetwork(std::string ip, std::uint16_t port, WebSocketFactory factory, TimerSource& timers)
    : ip_(std::move(ip)), port_(port), factory_(std::move(factory)), timers_(timers), logger_(Logger::shared()),
      requestTimer_(timers.makeTimer()) {}

ZelcoraNetwork::~ZelcoraNetwork() {
    debugPrint("Network deinit");
    // Nobody may wait forever on a session that is gone: answer what is still
    // open, on a later turn of the main queue, never from inside a destructor.
    const std::string reason = disconnectionText(DisconnectionReason::manual());
    for (auto& entry : requests_.takeAll()) {
        if (!entry.requestHandler) continue;
        boost::asio::post(mainQueue(), [handler = std::move(entry.requestHandler), reason] {
            handler(Failure{MessageTransportError::failedToBeReceived(reason)});
        });
    }
    if (connectHandler_ && !connectHandler_->answered) {
        connectHandler_->answered = true;
        if (auto handler = std::move(connectHandler_->handler)) {
            boost::asio::post(mainQueue(), [handler = std::move(handler)] { handler(false); });
        }
    }
    // The client goes with this object; releasing it cuts its connection.
}

// ---- connection ------------------------------------------------------------

void ZelcoraNetwork::connect(double timeout, std::function<void(bool)> handler) {
    if (ip_.empty()) {
        callBack(handler, false);
        return;
    }
    // The handlers and events below may release this object's owner.
    const auto keepAlive = shared_from_this();
    // A standing session ends as if the application had disconnected it: its
    // requests in flight would never see their replies on a new connection.
    if (isConnected_) {
        const std::shared_ptr<ConnectAttempt> before = connectHandler_;
        try {
            disconnect();
        } catch (...) {
            // An application callback threw while that end was told: no
            // attempt was made, and the handler still hears so before the
            // exception goes on to the application.
            callBack(handler, false);
            throw;
        }
        // The application connected again while that end was told (from
        // onDisconnect, or from a request's handler): that attempt came after
        // this one, and an operation never ends what was made since it was
        // asked. It replaces this one, which is answered as replaced.
        if (connectHandler_ && connectHandler_ != before && !connectHandler_->answered) {
            callBack(handler, false);
            return;
        }
    }

    // One attempt at a time. The one this replaces is answered only once this
    // one is in place, with its own client, slot and timer: a connect() from
    // that answer is then an attempt of its own, which replaces this one in
    // turn, instead of being overwritten by it.
    const std::shared_ptr<ConnectAttempt> replaced = std::move(connectHandler_);
    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->handler = std::move(handler);
    createWebSocket(timeout);  // closes the replaced attempt's client
    connectHandler_ = attempt;

    std::weak_ptr<ZelcoraNetwork> weak = weak_from_this();
    if (webSocket_) {
        webSocket_->setEventCallback([weak, attempt](const WebSocketEvent& event) {
            if (auto self = weak.lock()) self->onClientEvent(event, attempt);
        });
        webSocket_->connect();
    }

    connectTimer_ = timers_.makeTimer();
    connectTimer_->arm(timers_.now() + toDuration(timeout), [weak, attempt] {
        auto self = weak.lock();
        if (!self || attempt->answered) return;
        if (!self->isConnected_) {
            self->callConnectHandler(attempt, false, true, __LINE__);
        } else {
            self->connectTimer_.reset();
        }
    });

    // The last thing this call does: the handler may call anything.
    if (replaced && !replaced->answered) {
        replaced->answered = true;
        const auto replacedHandler = std::move(replaced->handler);
        callBack(replacedHandler, false);
    }
}

void ZelcoraNetwork::createWebSocket(double timeout) {
    // An IPv6 address needs brackets to be a URL host.
    const bool ipv6 = ip_.find(':') != std::string::npos;
    const std::string url = "ws://" + (ipv6 ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return;

    std::string metadataText;
    if (auto encoded = coding::encoded(MetadataUpdater::shared().metadata())) {
        metadataText = std::move(*encoded);
    } else {
        debugPrint("Failed to encode metadata due to error: " + encoded.error().description());
    }

    WebSocketRequest request;
    request.host = ip_;
    request.port = port_;
    request.target = "/";
    request.headers.emplace_back("x-device-info", std::move(metadataText));
    request.timeout = toDuration(timeout);

    if (webSocket_) webSocket_->close(1000);
    webSocket_ = factory_(std::move(request));
}

void ZelcoraNetwork::onClientEvent(const WebSocketEvent& event, const std::shared_ptr<ConnectAttempt>& attempt) {
    using Kind = WebSocketEvent::Kind;
    if (isDebugOutputWanted()) {
        debugPrint("Event: " + std::string(describe(event.kind)) + ", Client: " + ip_ + ":" + std::to_string(port_));
    }
    switch (event.kind) {
        case Kind::connected:
            debugPrint("connected");
            isConnected_ = true;
            callConnectHandler(attempt, true, false, __LINE__);
            break;
        case Kind::disconnected:
            debugPrint("disconnected");
            handleDisconnection(DisconnectionReason::peerDisconnected());
            break;
        case Kind::text:
            if (isDebugOutputWanted()) debugPrint("text: " + redactSecrets(event.data));
            break;
        case Kind::binary:
            if (isDebugOutputWanted()) debugPrint("Incoming message " + std::to_string(event.data.size()) + " bytes");
            handleResponse(event.data);
            break;
        case Kind::pong:
            debugPrint("pong");
            break;
        case Kind::ping:
            debugPrint("ping");
            break;
        case Kind::error:
            debugPrint("Failed to receive the response message due to error: " + event.error.value_or("nil"));
            handleDisconnection(DisconnectionReason::error(event.error));
            break;
        case Kind::viabilityChanged:
            debugPrint("viabilityChanged");
            break;
        case Kind::reconnectSuggested:
            debugPrint("reconnectSuggested");
            publishNetworkEvent(NetworkEvent::reconnectSuggestion, std::nullopt, std::nullopt, std::nullopt);
            break;
        case Kind::cancelled:
            debugPrint("Connection cancelled.");
            break;
        case Kind::oversized:
            // Never read whole, so never decoded: dropped as an undecodable frame is.
            debugPrint(std::string(undecodableText) + event.error.value_or("") + ".");
            break;
        case Kind::peerClosed:
            if (connectHandler_ && !connectHandler_->answered) {
                callConnectHandler(connectHandler_, false, false, __LINE__);
            } else {
                handleDisconnection(DisconnectionReason::peerClosed());
            }
            debugPrint("peerClosed");
            break;
    }
}

void ZelcoraNetwork::callConnectHandler(const std::shared_ptr<ConnectAttempt>& attempt, bool connected,
                                        bool isTimedOut, int line) {
    recordConnectionOutcome(connected, isTimedOut ? "Timed out." : "Peer closed.", line);

    std::function<void(bool)> handler;
    if (!attempt->answered) {
        attempt->answered = true;
        handler = std::move(attempt->handler);
    }
    if (connectHandler_ == attempt) connectHandler_.reset();
    connectTimer_.reset();
    callBack(handler, connected);
}

void ZelcoraNetwork::recordConnectionOutcome(bool connected, std::string_view failureReason, int line) {
    Properties properties = logger_.info();
    if (!connected) properties.insert_or_assign("Failure Reason", failureReason);
    logger_.log(connected ? constants::deviceConnected : constants::deviceConnectionFailed,
                loggerDict(std::move(properties), sourceFile, connectFunction, line));
}

void ZelcoraNetwork::handleDisconnection(const DisconnectionReason& reason) {
    isConnected_ = false;
    webSocket_.reset();
    // The session ends once. A disconnection asked for while this one is told
    // (from a subscriber, or from a handler whose request it fails) has only
    // closed what was left: told again, it would reach that subscriber again,
    // without end, and fail the requests with a reason that is not the end's.
    if (endingSession_) return;
    endingSession_ = true;
    // Lowered however the telling ends: a subscriber or a failed request's
    // handler that throws must not leave every later end untold.
    const ScopeExit told([this] { endingSession_ = false; });
    publishNetworkEvent(NetworkEvent::disconnect, reason, std::nullopt, std::nullopt);
    // A session that a subscriber opens meanwhile has sent nothing yet: it
    // stands only from its connected event, on a later turn.
    failOutgoingRequests(disconnectionText(reason));
}

void ZelcoraNetwork::disconnect() {
    const auto keepAlive = shared_from_this();
    if (webSocket_) webSocket_->close(1000);
    handleDisconnection(DisconnectionReason::manual());
}

// ---- requests --------------------------------------------------------------

std::optional<MessageTransportError> ZelcoraNetwork::sendEncoded(const std::string& id,
                                                                 std::optional<OperationType> operation,
                                                                 std::string frame, const std::string& printablePayload,
                                                                 double timeout, ReplyHandler& handler,
                                                                 Waiting waiting) {
    if (isDebugOutputWanted()) debugPrint("req: " + id + ", payload: " + printablePayload);
    // Written before it waits: a frame the client refuses must leave the
    // request it would have replaced as it was. Nothing can answer it before
    // this returns, since replies arrive on a later turn of the main queue.
    const std::size_t size = frame.size();
    const WriteOutcome written = writeFrame(std::move(frame), FrameKind::message);
    switch (written.kind) {
        case WriteOutcome::Kind::queued: break;
        case WriteOutcome::Kind::tooLarge: return MessageTransportError::failedToBeSent(requestTooLargeText(size));
        case WriteOutcome::Kind::queueFull:
            return MessageTransportError::failedToBeSent(queueFullText(written.waiting, size));
    }
    requests_.add(id, operation, std::move(handler), timers_.now() + toDuration(timeout), waiting);
    armRequestTimer();
    return std::nullopt;
}

WriteOutcome ZelcoraNetwork::writeFrame(std::string frame, FrameKind kind) {
    // Without a client nothing is written; the request ends by its time-out.
    if (!webSocket_) return {};
    return webSocket_->write(std::move(frame), [] { debugPrint("Sent successfully."); }, kind);
}

void ZelcoraNetwork::armRequestTimer() {
    const auto earliest = requests_.nextDeadline();
    if (!earliest) return;
    // Armed for this time or earlier: it re-arms itself when it fires.
    if (requestTimerArmedFor_ && *requestTimerArmedFor_ <= *earliest) return;
    requestTimerArmedFor_ = *earliest;
    requestTimer_->arm(*earliest, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onRequestTimer();
    });
}

void ZelcoraNetwork::onRequestTimer() {
    requestTimerArmedFor_.reset();
    // Armed again for what is left however the answers end: after a handler
    // that throws, the requests still waiting must still time out.
    const ScopeExit rearm([this] { armRequestTimer(); });
    requests_.expire(timers_.now());
}

ReplyHandler ZelcoraNetwork::removeHandler(const std::string& id, OperationType operation) {
    auto entry = requests_.takeExactly(id, operation);
    return entry ? std::move(entry->requestHandler) : ReplyHandler{};
}

void ZelcoraNetwork::registerEvent(const std::string& id, OperationType operation, ReplyHandler handler) {
    requests_.registerEvent(id, operation, std::move(handler));
}

void ZelcoraNetwork::registerWatch(const std::string& id, OperationType operation, ReplyHandler handler) {
    requests_.registerWatch(id, operation, std::move(handler));
}

void ZelcoraNetwork::failOutgoingRequests(const std::string& reason, const std::optional<std::string>& exempting,
                                          std::optional<std::uint64_t> sentUpTo) {
    requests_.failInFlight(reason, exempting, sentUpTo);
}

void ZelcoraNetwork::failSessionRequests(const std::string& reason, std::uint64_t session,
                                         const std::vector<std::string>& exempting) {
    requests_.failSession(reason, session, exempting);
}

// ---- incoming frames -------------------------------------------------------

void ZelcoraNetwork::handleResponse(std::string_view data) {
    // Numbered while it is handled, so its subscribers can tell what was
    // there as it came from what the application does on hearing it.
    const ScopeExit handled([this, outer = std::exchange(frameInHand_, ++framesReceived_),
                             outerEndsSession = std::exchange(frameEndsSession_, false),
                             outerMessage = std::exchange(messageInHand_, nullptr)] {
        frameInHand_ = outer;
        frameEndsSession_ = outerEndsSession;
        messageInHand_ = outerMessage;
    });
    if (isDebugOutputWanted()) debugPrint("Data received: " + redactSecrets(data));

    auto message = readFrame(data);
    if (!message) return;
    messageInHand_ = &*message;
    const MessageHeader& header = *message->header;
    frameEndsSession_ = endsSession(header);
    // What the frame fails by its metadata or its pause is what was in flight
    // as it came: a request that a subscriber sends while any part of it is
    // published is the device's to answer. Its logout ends the session it
    // found, and fails that session's requests, whenever they went out.
    const std::uint64_t sentBefore = requestMark();
    const std::uint64_t sessionFound = requests_.session();

    if (header.metadata) {
        if (isDebugOutputWanted()) debugPrint("Metadata is: " + describeMetadata(*header.metadata));
        publishNetworkEvent(NetworkEvent::metadataUpdate, std::nullopt, std::nullopt, header.metadata);
        if (auto reason = pausedReason(*header.metadata)) failOutgoingRequests(*reason, std::nullopt, sentBefore);
    }

    const FrameRoute route = routeFrame(header);
    switch (route.kind) {
        case FrameRoute::Kind::drop: return;
        case FrameRoute::Kind::unsolicited: {
            // Its requests fail however the telling of the event ends.
            EveryCall calls;
            calls([&] { publishNetworkEvent(route.event, std::nullopt, route.logoutReason, std::nullopt); });
            if (route.failInFlightReason) {
                calls([&] {
                    if (route.endsSession) failSessionRequests(*route.failInFlightReason, sessionFound);
                    else failOutgoingRequests(*route.failInFlightReason, std::nullopt, sentBefore);
                });
            }
            calls.rethrow();
            return;
        }
        case FrameRoute::Kind::untyped:
            if (auto entry = requests_.take(route.id, header.operation)) {
                const ReplyResult failure = Failure{MessageTransportError::failedToBeReceived(std::string(missingTypeText))};
                if (entry->requestHandler) entry->requestHandler(failure);
                if (entry->eventHandler) entry->eventHandler(failure);
            } else {
                noteUnclaimed(route.id, header.operation, false);
            }
            return;
        case FrameRoute::Kind::reply: {
            // A reply answers only the request it is for: a repeated, late or
            // misaddressed one answers nobody, though a request that watches
            // for it may still hear it.
            if (auto entry = requests_.take(route.id, header.operation)) {
                answerReply(std::move(entry->requestHandler), *message);
                return;
            }
            ReplyHandler watcher = requests_.watcher(route.id);
            noteUnclaimed(route.id, header.operation, watcher != nullptr);
            answerReply(std::move(watcher), *message);
            return;
        }
        case FrameRoute::Kind::progressEvent:
            answerReply(requests_.eventHandler(route.id, header.operation), *message);
            return;
    }
}

std::optional<ReplyResult> ZelcoraNetwork::replyInHand(std::string_view id) const {
    if (!messageInHand_ || !isFinalReply(*messageInHand_->header) || *messageInHand_->header->id != id) {
        return std::nullopt;
    }
    // The checks take the payload: they read a copy, the frame stays whole.
    NetworkMessage<std::string> copy = *messageInHand_;
    return checkReply(copy).result;
}

void ZelcoraNetwork::noteUnclaimed(const std::string& id, std::optional<OperationType> operation, bool watched) {
    if (!isDebugOutputWanted()) return;
    debugPrint("No request waits for a reply of " + std::string(operation ? rawValue(*operation) : "no operation") +
               " with message ID: " + id +
               (watched ? "; a request still waiting under that ID hears it as a late reply." : "; it answers nobody."));
}

void ZelcoraNetwork::answerReply(ReplyHandler handler, NetworkMessage<std::string>& message) {
    ReplyVerdict verdict = checkReply(message);
    if (verdict.event) publishNetworkEvent(*verdict.event, std::nullopt, verdict.logoutReason, std::nullopt);
    if (handler) handler(std::move(verdict.result));
    if (!verdict.noteAfterAnswer.empty()) debugPrint(verdict.noteAfterAnswer);
}

// ---- network events --------------------------------------------------------

void ZelcoraNetwork::subscribeToNetworkEvents(const std::vector<NetworkEvent>& events, const std::string& id,
                                              EventHandler handler) {
    // The queued change owns this object until it has run.
    boost::asio::post(mainQueue(), [self = shared_from_this(), events, id, handler = std::move(handler)] {
        self->events_.store(events, id, handler);
    });
}

void ZelcoraNetwork::unsubscribeToNetworkEvents(const std::string& id) {
    boost::asio::post(mainQueue(), [self = shared_from_this(), id] { self->events_.remove(id); });
}

void ZelcoraNetwork::publishNetworkEvent(NetworkEvent event, const std::optional<DisconnectionReason>& disconnectionReason,
                                         const std::optional<LogoutReason>& logoutReason,
                                         const std::optional<Metadata>& metadata) {
    events_.publish(event, disconnectionReason, logoutReason, metadata);
}

}  // namespace zelcora
