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

#include <algorithm>
#include <iterator>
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

// Why an attempt failed, as its analytics event says.
constexpr std::string_view timedOutText = "Timed out.";
constexpr std::string_view peerClosedText = "Peer closed.";

// Answers every handler of an attempt, whatever an earlier one throws; the
// first exception then goes on.
void tellAll(const std::vector<std::function<void(bool)>>& handlers, bool outcome) {
    EveryCall calls;
    for (const auto& handler : handlers) calls([&] { callBack(handler, outcome); });
    calls.rethrow();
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
    if (connectHandler_) answerLater(*connectHandler_);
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
    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->handlers.push_back(std::move(handler));
    // A standing session ends as if the application had disconnected it: its
    // requests in flight would never see their replies on a new connection.
    if (isConnected_) {
        const std::shared_ptr<ConnectAttempt> before = connectHandler_;
        try {
            disconnect();
        } catch (...) {
            // An application callback threw while that end was told: no
            // attempt was made, and the handler hears so all the same.
            answerLater(*attempt);
            throw;
        }
        // The application connected again while that end was told (from
        // onDisconnect, or from a request's handler): that attempt came after
        // this one, and an operation never ends what was made since it was
        // asked. It takes this one over.
        if (connectHandler_ && connectHandler_ != before && !connectHandler_->answered) {
            takeOver(*attempt, *connectHandler_);
            return;
        }
    }

    // One attempt at a time: this one takes over one not answered yet. Its
    // handler hears this one's outcome rather than false: both asked for the
    // one session, and an application that retries on false would otherwise
    // replace its own attempts for ever.
    if (const auto replaced = std::exchange(connectHandler_, attempt)) takeOver(*replaced, *attempt);
    createWebSocket(timeout);  // closes the replaced attempt's client

    std::weak_ptr<ZelcoraNetwork> weak = weak_from_this();
    if (webSocket_) {
        webSocket_->setEventCallback([weak, attempt, client = clientNumber_](const WebSocketEvent& event) {
            if (auto self = weak.lock()) self->receive(event, client, attempt);
        });
        webSocket_->connect();
    }

    connectTimer_ = timers_.makeTimer();
    connectTimer_->arm(timers_.now() + toDuration(timeout), [weak, attempt] {
        auto self = weak.lock();
        if (!self || attempt->answered) return;
        if (!self->isConnected_) {
            self->callConnectHandler(attempt, false, timedOutText, __LINE__);
        } else {
            self->connectTimer_.reset();
        }
    });
}

void ZelcoraNetwork::answerLater(ConnectAttempt& attempt) {
    if (std::exchange(attempt.answered, true)) return;
    if (std::none_of(attempt.handlers.begin(), attempt.handlers.end(), [](const auto& h) { return bool(h); })) return;
    boost::asio::post(mainQueue(), [handlers = std::move(attempt.handlers)] { tellAll(handlers, false); });
}

void ZelcoraNetwork::takeOver(ConnectAttempt& earlier, ConnectAttempt& later) {
    if (std::exchange(earlier.answered, true)) return;
    later.handlers.insert(later.handlers.begin(), std::make_move_iterator(earlier.handlers.begin()),
                          std::make_move_iterator(earlier.handlers.end()));
    earlier.handlers.clear();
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
    ++clientNumber_;
}

void ZelcoraNetwork::receive(const WebSocketEvent& event, std::uint64_t client,
                             const std::shared_ptr<ConnectAttempt>& attempt) {
    // Behind the event in hand, or behind those that a callback's throw left
    // waiting.
    if (handlingEvent_ || !waitingEvents_.empty()) {
        waitingEvents_.push_back(Received{event, client, attempt});
        if (!handlingEvent_) handleEvents(nullptr, nullptr);
        return;
    }
    // As a rule nothing waits, and the event is handled as it came, uncopied.
    handleEvents(&event, attempt);
}

void ZelcoraNetwork::handleEvents(const WebSocketEvent* first, const std::shared_ptr<ConnectAttempt>& firstAttempt) {
    handlingEvent_ = true;
    // A callback that throws leaves the events behind its own waiting: they
    // are handled on a later turn, and what comes meanwhile queues up behind
    // them, so that the connection reads on, in order.
    const ScopeExit done([this] {
        handlingEvent_ = false;
        if (waitingEvents_.empty()) return;
        boost::asio::post(mainQueue(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (self && !self->handlingEvent_ && !self->waitingEvents_.empty()) self->handleEvents(nullptr, nullptr);
        });
    });
    if (first) onClientEvent(*first, firstAttempt);
    while (!waitingEvents_.empty()) {
        const Received next = std::move(waitingEvents_.front());
        waitingEvents_.pop_front();
        // A client released since reports nothing more, not even what it
        // reported while another event was in hand.
        if (webSocket_ && next.client == clientNumber_) onClientEvent(next.event, next.attempt);
    }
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
            callConnectHandler(attempt, true, {}, __LINE__);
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
                callConnectHandler(connectHandler_, false, peerClosedText, __LINE__);
            } else {
                handleDisconnection(DisconnectionReason::peerClosed());
            }
            debugPrint("peerClosed");
            break;
        case Kind::forked:
            // Here the parent's connection ends as when the device closes it:
            // an attempt fails, a session is over; in the parent it goes on.
            debugPrint(std::string(forkedText) + ".");
            if (connectHandler_ && !connectHandler_->answered) {
                callConnectHandler(connectHandler_, false, std::string(forkedText) + ".", __LINE__);
            } else {
                handleDisconnection(DisconnectionReason::error(std::string(forkedText)));
            }
            break;
    }
}

void ZelcoraNetwork::callConnectHandler(const std::shared_ptr<ConnectAttempt>& attempt, bool connected,
                                        std::string_view failureReason, int line) {
    recordConnectionOutcome(connected, failureReason, line);

    std::vector<std::function<void(bool)>> handlers;
    if (!attempt->answered) {
        attempt->answered = true;
        handlers = std::move(attempt->handlers);
    }
    if (connectHandler_ == attempt) connectHandler_.reset();
    connectTimer_.reset();
    tellAll(handlers, connected);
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
    // The end is told and fails what is in flight whatever a callback
    // throws; the first exception then goes on.
    EveryCall calls;
    calls([&] { publishNetworkEvent(NetworkEvent::disconnect, reason, std::nullopt, std::nullopt); });
    // A session that a subscriber opens meanwhile has sent nothing yet: it
    // stands only from its connected event, on a later turn.
    calls([&] { failOutgoingRequests(disconnectionText(reason)); });
    calls.rethrow();
}

void ZelcoraNetwork::disconnect() {
    const auto keepAlive = shared_from_this();
    if (webSocket_) webSocket_->close(1000);
    handleDisconnection(DisconnectionReason::manual());
}

// ---- requests --------------------------------------------------------------

std::optional<MessageTransportError> ZelcoraNetwork::sendEncoded(const std::string& id,
                                                                 std::optional<OperationType> operation,
                                                                 const OutgoingFrame& frame,
                                                                 const std::string& printablePayload, double timeout,
                                                                 ReplyHandler& handler, Waiting waiting,
                                                                 std::optional<std::uint64_t> session) {
    if (isDebugOutputWanted()) debugPrint("req: " + id + ", payload: " + printablePayload);
    // Written before it waits: a frame the client refuses must leave the
    // request it would have replaced as it was. Nothing can answer it before
    // this returns, since replies arrive on a later turn of the main queue.
    const std::size_t size = frame.size();
    const WriteOutcome written = writeFrame(frame, FrameKind::message);
    switch (written.kind) {
        case WriteOutcome::Kind::queued: break;
        case WriteOutcome::Kind::tooLarge: return MessageTransportError::failedToBeSent(requestTooLargeText(size));
        case WriteOutcome::Kind::queueFull:
            return MessageTransportError::failedToBeSent(queueFullText(written.waiting, size));
    }
    requests_.add(id, operation, std::move(handler), timers_.now() + toDuration(timeout), waiting, session);
    armRequestTimer();
    return std::nullopt;
}

WriteOutcome ZelcoraNetwork::writeFrame(const OutgoingFrame& frame, FrameKind kind) {
    // Without a client nothing is written; the request ends by its time-out.
    if (!webSocket_) return {};
    // Only the console hears that a frame went out: with it off there is
    // nothing to tell, and nothing to come back for.
    std::function<void()> written;
    if (isDebugOutputWanted()) written = [] { debugPrint("Sent successfully."); };
    return webSocket_->write(frame, std::move(written), kind);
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
                             outerPlan = std::exchange(planInHand_, nullptr)] {
        frameInHand_ = outer;
        frameEndsSession_ = outerEndsSession;
        planInHand_ = outerPlan;
    });
    if (isDebugOutputWanted()) debugPrint("Data received: " + redactSecrets(data));

    auto message = readFrame(data);
    if (!message) return;
    FramePlan plan = planFrame(*message);
    planInHand_ = &plan;
    const MessageHeader& header = *message->header;
    frameEndsSession_ = plan.endsSession;
    // What the frame fails by its metadata or its pause is what was in flight
    // as it came: a request that a subscriber sends while any part of it is
    // published is the device's to answer. Its logout ends the session it
    // found, and fails that session's requests, whenever they went out.
    const std::uint64_t sentBefore = requestMark();
    const std::uint64_t sessionFound = requests_.session();

    // The frame is handled whole: every step below is taken whatever an
    // application callback in an earlier one throws, and the first exception
    // goes on once the frame is done. A payment's outcome is never left
    // behind by a callback that throws on the metadata or status beside it.
    EveryCall calls;
    if (header.metadata) {
        if (isDebugOutputWanted()) debugPrint("Metadata is: " + describeMetadata(*header.metadata));
        calls([&] { publishNetworkEvent(NetworkEvent::metadataUpdate, std::nullopt, std::nullopt, header.metadata); });
        if (plan.pausedReason) calls([&] { failOutgoingRequests(*plan.pausedReason, std::nullopt, sentBefore); });
    }
    Addressees to = takeAddressees(plan, header.operation);
    if (plan.event) calls([&] { publishNetworkEvent(*plan.event, std::nullopt, plan.logoutReason, std::nullopt); });
    if (plan.failInFlightReason) {
        calls([&] {
            if (plan.failsSession) failSessionRequests(*plan.failInFlightReason, sessionFound);
            else failOutgoingRequests(*plan.failInFlightReason, std::nullopt, sentBefore);
        });
    }
    // The result goes to its handler below: no longer in hand.
    planInHand_ = nullptr;
    // Only a reply without a type answers two handlers, with one failure;
    // the last to hear the result takes it.
    if (to.request && to.event) calls([&] { to.request(*plan.result); });
    ReplyHandler& last = to.event ? to.event : to.request;
    if (last) calls([&] { last(std::move(*plan.result)); });
    if (!plan.noteAfterAnswer.empty()) debugPrint(plan.noteAfterAnswer);
    calls.rethrow();
}

ZelcoraNetwork::Addressees ZelcoraNetwork::takeAddressees(const FramePlan& plan,
                                                          std::optional<OperationType> operation) {
    using Addressee = FramePlan::Addressee;
    Addressees to;
    switch (plan.addressee) {
        case Addressee::nobody: break;
        case Addressee::untyped:
            if (auto entry = requests_.take(plan.id, operation)) {
                to.request = std::move(entry->requestHandler);
                to.event = std::move(entry->eventHandler);
            } else {
                noteUnclaimed(plan.id, operation, false);
            }
            break;
        case Addressee::request:
            // A reply answers only the request it is for: a repeated, late or
            // misaddressed one answers nobody, though a request that watches
            // for it may still hear it.
            if (auto entry = requests_.take(plan.id, operation)) {
                to.request = std::move(entry->requestHandler);
            } else {
                to.request = requests_.watcher(plan.id);
                noteUnclaimed(plan.id, operation, to.request != nullptr);
            }
            break;
        case Addressee::progressEvent: to.event = requests_.eventHandler(plan.id, operation); break;
    }
    return to;
}

std::optional<ReplyResult> ZelcoraNetwork::replyInHand(std::string_view id) const {
    if (!planInHand_ || planInHand_->addressee != FramePlan::Addressee::request || planInHand_->id != id) {
        return std::nullopt;
    }
    return planInHand_->result;
}

void ZelcoraNetwork::noteUnclaimed(const std::string& id, std::optional<OperationType> operation, bool watched) {
    if (!isDebugOutputWanted()) return;
    debugPrint("No request waits for a reply of " + std::string(operation ? rawValue(*operation) : "no operation") +
               " with message ID: " + id +
               (watched ? "; a request still waiting under that ID hears it as a late reply." : "; it answers nobody."));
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

void ZelcoraNetwork::publishAskedTerminalEnd() {
    const auto keepAlive = shared_from_this();
    // Lowered however the telling ends; an end a subscriber asks meanwhile is asked too.
    const ScopeExit told([this, before = std::exchange(tellingAskedTerminalEnd_, true)] {
        tellingAskedTerminalEnd_ = before;
    });
    publishNetworkEvent(NetworkEvent::terminalDisconnected, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace zelcora
