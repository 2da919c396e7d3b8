#include "Networking/ZelcoraNetwork.hpp"

#include "Logging/PropertyBuilders.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/MetadataUpdater.hpp"

#include <zelcora/MainQueue.hpp>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <cmath>

namespace zelcora {

namespace {

constexpr std::string_view missingTypeText = "Response header is missing a type.";
constexpr std::string_view missingOperationText = "Response header is missing an operation type.";
constexpr std::string_view emptyPayloadText = "Message payload is empty.";
constexpr std::string_view undecodableText = "Failed to decode ResponseMessage due to error: ";
// The device refused the request's tokens. It names no event of its own, but
// the request still needs its one answer.
constexpr std::string_view unauthorizedText = "The device did not authorize the request.";

const std::string sourceFile = fileName(__FILE__);
constexpr std::string_view connectFunction = "connect(timeout:handler:)";

constexpr std::array<OperationType, 4> receivedOperations{OperationType::ping, OperationType::pause,
                                                          OperationType::resume, OperationType::logout};

std::chrono::steady_clock::duration toDuration(double seconds) {
    // Negative, NaN and absurd time-outs fire at once or at the far end of
    // time rather than overflowing the clock.
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    constexpr double maxSeconds = 100.0 * 365 * 24 * 3600;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, maxSeconds)));
}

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

std::size_t ZelcoraNetwork::NetworkEventKeyHash::operator()(const NetworkEventKey& key) const {
    const std::size_t h = std::hash<std::string>{}(key.id);
    return h ^ (std::hash<int>{}(static_cast<int>(key.event)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::shared_ptr<ZelcoraNetwork> ZelcoraNetwork::create(std::string ip, std::uint16_t port, WebSocketFactory factory) {
    return std::shared_ptr<ZelcoraNetwork>(new ZelcoraNetwork(std::move(ip), port, std::move(factory)));
}

ZelcoraNetwork::ZelcoraNetwork(std::string ip, std::uint16_t port, WebSocketFactory factory)
    : ip_(std::move(ip)), port_(port), factory_(std::move(factory)), logger_(Logger::shared()),
      requestTimer_(mainQueue()) {}

ZelcoraNetwork::~ZelcoraNetwork() {
    debugPrint("Network deinit");
    // Nobody may wait forever on a session that is gone: answer what is still
    // open, on a later turn of the main queue, never from inside a destructor.
    const std::string reason = disconnectionText(DisconnectionReason::manual());
    requestTimer_.cancel();
    for (auto& [id, item] : handlerInbox_) {
        boost::asio::post(mainQueue(), [handler = std::move(item.requestHandler), reason] {
            handler(Failure{MessageTransportError::failedToBeReceived(reason)});
        });
    }
    if (connectHandler_ && !connectHandler_->answered) {
        connectHandler_->answered = true;
        if (auto handler = std::move(connectHandler_->handler)) {
            boost::asio::post(mainQueue(), [handler = std::move(handler)] { handler(false); });
        }
    }
    if (connectTimer_) connectTimer_->cancel();
    // The client goes with this object; releasing it cuts its connection.
}

// ---- connection ------------------------------------------------------------

void ZelcoraNetwork::connect(double timeout, std::function<void(bool)> handler) {
    if (ip_.empty()) {
        if (handler) handler(false);
        return;
    }
    // A standing session ends as if the application had disconnected it: its
    // requests in flight would never see their replies on a new connection.
    if (isConnected_) disconnect();
    // One attempt at a time: an attempt still unanswered ends now, so its
    // handler is called exactly once, and its client is closed below.
    if (connectHandler_ && !connectHandler_->answered) {
        connectHandler_->answered = true;
        if (auto earlier = std::move(connectHandler_->handler)) earlier(false);
    }

    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->handler = std::move(handler);
    createWebSocket(timeout);
    connectHandler_ = attempt;

    std::weak_ptr<ZelcoraNetwork> weak = weak_from_this();
    if (webSocket_) {
        webSocket_->setEventCallback([weak, attempt](const WebSocketEvent& event) {
            if (auto self = weak.lock()) self->onClientEvent(event, attempt);
        });
        webSocket_->connect();
    }

    if (connectTimer_) connectTimer_->cancel();
    connectTimer_ = std::make_unique<boost::asio::steady_timer>(mainQueue(), toDuration(timeout));
    connectTimer_->async_wait([weak, attempt](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || attempt->answered) return;
        if (!self->isConnected_) {
            self->callConnectHandler(attempt, false, true, __LINE__);
        } else {
            self->connectTimer_.reset();
        }
    });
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
    if (connectTimer_) {
        connectTimer_->cancel();
        connectTimer_.reset();
    }
    if (handler) handler(connected);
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
    publishNetworkEvent(NetworkEvent::disconnect, reason, std::nullopt, std::nullopt);
    failOutgoingRequests(disconnectionText(reason));
}

void ZelcoraNetwork::disconnect() {
    if (webSocket_) webSocket_->close(1000);
    handleDisconnection(DisconnectionReason::manual());
}

// ---- requests --------------------------------------------------------------

void ZelcoraNetwork::sendEncoded(const std::string& id, std::optional<OperationType> operation, std::string frame,
                                 const std::string& printablePayload, double timeout, ReplyHandler handler) {
    addRequestHandlerToInbox(std::move(handler), id, timeout);
    if (operation && *operation != OperationType::ping) outgoingRequestInbox_[id] = *operation;
    if (isDebugOutputWanted()) debugPrint("req: " + id + ", payload: " + printablePayload);
    if (!writeFrame(std::move(frame), FrameKind::message)) {
        if (auto item = takeEntry(id)) {
            item->requestHandler(Failure{MessageTransportError::failedToBeSent(std::string(queueFullText))});
        }
    }
}

bool ZelcoraNetwork::writeFrame(std::string frame, FrameKind kind) {
    // Without a client nothing is written; the request ends by its time-out.
    if (!webSocket_) return true;
    return webSocket_->write(std::move(frame), [] { debugPrint("Sent successfully."); }, kind);
}

void ZelcoraNetwork::addRequestHandlerToInbox(ReplyHandler handler, const std::string& id, double timeout) {
    // A new request under a waiting id replaces it; the older one is never answered.
    removeHandler(id);

    HandlerItem item;
    item.requestHandler = std::move(handler);
    item.tag = ++nextTag_;
    item.deadline = deadlines_.emplace(std::chrono::steady_clock::now() + toDuration(timeout), id);
    handlerInbox_.emplace(id, std::move(item));
    armRequestTimer();
}

void ZelcoraNetwork::armRequestTimer() {
    if (deadlines_.empty()) return;
    const auto earliest = deadlines_.begin()->first;
    // Armed for this time or earlier: it re-arms itself when it fires.
    if (requestTimerArmedFor_ && *requestTimerArmedFor_ <= earliest) return;
    requestTimerArmedFor_ = earliest;
    requestTimer_.expires_at(earliest);
    requestTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;  // re-armed or cancelled
        if (auto self = weak.lock()) self->onRequestTimer();
    });
}

void ZelcoraNetwork::onRequestTimer() {
    requestTimerArmedFor_.reset();
    const auto now = std::chrono::steady_clock::now();
    // Each time-out is answered before the next is looked at: its handler may
    // add, replace or end requests.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const std::string id = deadlines_.begin()->second;
        auto item = takeEntry(id);
        if (!item) {
            deadlines_.erase(deadlines_.begin());  // cannot happen: entries and deadlines go together
            continue;
        }
        debugPrint("Processing time exceeded set timeout for message ID: " + id);
        item->requestHandler(Failure{MessageTransportError::timedOut()});
    }
    armRequestTimer();
}

std::optional<ZelcoraNetwork::HandlerItem> ZelcoraNetwork::takeEntry(const std::string& id) {
    outgoingRequestInbox_.erase(id);
    auto it = handlerInbox_.find(id);
    if (it == handlerInbox_.end()) return std::nullopt;
    HandlerItem item = std::move(it->second);
    handlerInbox_.erase(it);
    deadlines_.erase(item.deadline);
    return item;
}

void ZelcoraNetwork::removeHandler(const std::string& id) {
    takeEntry(id);
}

void ZelcoraNetwork::registerEvent(const std::string& id, ReplyHandler handler) {
    auto it = handlerInbox_.find(id);
    if (it != handlerInbox_.end()) it->second.eventHandler = std::move(handler);
}

void ZelcoraNetwork::failOutgoingRequests(const std::string& reason, const std::optional<std::string>& exempting) {
    // Fail exactly the entries in flight now: a handler called below may start
    // new requests, and those are not part of this failure.
    std::vector<std::pair<std::string, std::uint64_t>> inFlight;
    inFlight.reserve(outgoingRequestInbox_.size());
    for (const auto& [id, operation] : outgoingRequestInbox_) {
        if (exempting && id == *exempting) continue;
        auto it = handlerInbox_.find(id);
        inFlight.emplace_back(id, it == handlerInbox_.end() ? 0 : it->second.tag);
    }
    for (const auto& [id, tag] : inFlight) {
        auto it = handlerInbox_.find(id);
        if (it == handlerInbox_.end() || it->second.tag != tag) continue;
        auto item = takeEntry(id);
        item->requestHandler(Failure{MessageTransportError::failedToBeReceived(reason)});
    }
}

// ---- incoming frames -------------------------------------------------------

void ZelcoraNetwork::handleResponse(std::string_view data) {
    if (isDebugOutputWanted()) debugPrint("Data received: " + redactSecrets(data));

    auto decoded = coding::decoded<NetworkMessage<std::string>>(data);
    if (!decoded) {
        debugPrint(std::string(undecodableText) + decoded.error().description() + ".");
        return;
    }
    NetworkMessage<std::string>& message = *decoded;
    if (!message.header) {
        debugPrint("Response message is missing a header.");
        return;
    }
    const MessageHeader& header = *message.header;

    if (header.metadata) {
        if (isDebugOutputWanted()) debugPrint("Metadata is: " + describeMetadata(*header.metadata));
        publishNetworkEvent(NetworkEvent::metadataUpdate, std::nullopt, std::nullopt, header.metadata);
        if (header.metadata->appStatus == InternalAppStatus::paused) {
            failOutgoingRequests(std::string(constants::terminalPause));
        }
    }

    if (!header.operation) {
        debugPrint(std::string(missingOperationText));
        return;
    }

    const OperationType operation = *header.operation;
    if (std::find(receivedOperations.begin(), receivedOperations.end(), operation) != receivedOperations.end()) {
        const auto event = *fromRawValue<NetworkEvent>(rawValue(operation));
        std::optional<LogoutReason> logoutReason;
        if (event == NetworkEvent::logout) logoutReason = LogoutReason::terminalRequested;
        publishNetworkEvent(event, std::nullopt, logoutReason, std::nullopt);
        if (event == NetworkEvent::logout) {
            failOutgoingRequests(inserting(constants::logoutReason, logoutReason->description()));
        } else if (event == NetworkEvent::pause) {
            failOutgoingRequests(std::string(constants::terminalPause));
        }
        return;
    }

    if (!header.id) {
        debugPrint("Response header is missing an ID.");
        return;
    }
    const std::string& id = *header.id;

    if (!header.type) {
        debugPrint(std::string(missingTypeText));
        auto item = takeEntry(id);
        if (item) {
            callHandlers({&item->requestHandler, &item->eventHandler},
                         Failure{MessageTransportError::failedToBeReceived(std::string(missingTypeText))});
        }
        return;
    }

    if (*header.type == MessageType::request) {
        auto item = takeEntry(id);
        static const ReplyHandler noHandler;
        // Both sides lvalues: the handler is not copied on its way.
        callHandler(item ? item->requestHandler : noHandler, message);
    } else {
        auto it = handlerInbox_.find(id);
        // Copied: the handler may end or replace its own entry.
        ReplyHandler eventHandler = it != handlerInbox_.end() ? it->second.eventHandler : ReplyHandler{};
        callHandler(eventHandler, message);
    }
}

void ZelcoraNetwork::callHandler(const ReplyHandler& handler, NetworkMessage<std::string>& message) {
    auto answer = [&handler](ReplyResult result) {
        if (handler) handler(std::move(result));
    };
    auto fail = [&answer](std::string reason) {
        answer(Failure{MessageTransportError::failedToBeReceived(std::move(reason))});
    };

    const MessageHeader& header = *message.header;
    if (!header.operation) {
        debugPrint(std::string(missingOperationText));
        return fail(std::string(missingOperationText));
    }
    const bool isPong = *header.operation == OperationType::pong;

    if (!isPong && header.authInfo && header.authInfo->status &&
        *header.authInfo->status != AuthorizationStatus::authorized) {
        switch (*header.authInfo->status) {
            case AuthorizationStatus::terminalDisconnected:
                publishNetworkEvent(NetworkEvent::terminalDisconnected, std::nullopt, std::nullopt, std::nullopt);
                return fail(std::string(constants::terminalDisconnnection));
            case AuthorizationStatus::busy: {
                const LogoutReason reason = LogoutReason::busy;
                publishNetworkEvent(NetworkEvent::logout, std::nullopt, reason, std::nullopt);
                return fail(inserting(constants::logoutReason, reason.description()));
            }
            case AuthorizationStatus::unauthorized:
            case AuthorizationStatus::authorized:
                return fail(std::string(unauthorizedText));
        }
    }

    if (!isPong && header.metadata && header.metadata->appRequirement) {
        return fail(header.metadata->appRequirement->description());
    }

    if (!message.payload) {
        fail(std::string(emptyPayloadText));
        debugPrint("Response message was received missing a payload.");
        return;
    }
    answer(std::move(*message.payload));
}

void ZelcoraNetwork::callHandlers(const std::vector<const ReplyHandler*>& handlers, const ReplyResult& result) {
    for (const ReplyHandler* handler : handlers) {
        if (handler && *handler) (*handler)(result);
    }
}

// ---- network events --------------------------------------------------------

void ZelcoraNetwork::subscribeToNetworkEvents(const std::vector<NetworkEvent>& events, const std::string& id,
                                              EventHandler handler) {
    boost::asio::post(mainQueue(), [self = shared_from_this(), events, id, handler = std::move(handler)] {
        for (NetworkEvent event : events) self->networkEventInbox_[NetworkEventKey{id, event}] = handler;
    });
}

void ZelcoraNetwork::unsubscribeToNetworkEvents(const std::string& id) {
    boost::asio::post(mainQueue(), [self = shared_from_this(), id] {
        std::erase_if(self->networkEventInbox_, [&id](const auto& entry) { return entry.first.id == id; });
    });
}

void ZelcoraNetwork::publishNetworkEvent(NetworkEvent event, const std::optional<DisconnectionReason>& disconnectionReason,
                                         const std::optional<LogoutReason>& logoutReason,
                                         const std::optional<Metadata>& metadata) {
    // The table as it is now: handlers may change it while they run.
    std::vector<EventHandler> handlers;
    for (const auto& [key, handler] : networkEventInbox_) {
        if (key.event == event) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler(disconnectionReason, logoutReason, metadata);
}

}  // namespace zelcora
