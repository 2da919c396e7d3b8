// The connection logic driven by a scripted WebSocket client and a clock the
// tests move by hand: exact order, exactly-once answers and time-outs, without
// sockets or waiting.

#include "Networking/ZelcoraNetwork.hpp"

#include "Logging/HttpAnalyticsClient.hpp"
#include "Logging/RecordingTelemetryClients.hpp"
#include "Networking/ScriptedTransport.hpp"
#include "Support/Answers.hpp"
#include "Support/ManualClock.hpp"
#include "Support/RunQueue.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Utilities/ScopeExit.hpp"

#include <zelcora/MainQueue.hpp>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using testsupport::deviceMetadata;
using testsupport::replyFrame;
using testsupport::ScriptedClients;
using Kind = WebSocketEvent::Kind;
using NetworkEvent = ZelcoraNetwork::NetworkEvent;

// Builds a request with a fixed user token and the payload {enableUiDismiss: true, finishTimeOut:
// 30}. A new id comes from newMessageId unless one is given. Passing an existing id is how the
// tests model a resend or a cancel under a waiting request's id.
NetworkMessage<GeneralPayload> makeRequest(OperationType operation, std::optional<std::string> id = std::nullopt) {
    return NetworkMessage<GeneralPayload>(operation, AuthInfo{"user-secret", std::nullopt, std::nullopt},
                                       GeneralPayload{true, 30}, id ? *id : newMessageId());
}

using testsupport::drain;
using ReplyAnswers = testsupport::Answers<ZelcoraNetwork::ReplyResult>;

// The payload of the first answer.
std::string payloadOf(const ReplyAnswers& answers) { return answers.first()->payload; }

class ZelcoraNetworkTest : public ::testing::Test {
protected:
    // Runs whatever an earlier test left on the main queue, so none of it fires inside this test's
    // assertions.
    void SetUp() override { drain(); }
    // The network is released before draining so that anything it posts while being destroyed runs
    // while the fixture's recorders still exist. A later test expects waiting requests and pending
    // connects to be answered at that point.
    void TearDown() override {
        network.reset();
        drain();
    }

    // Answers the pending connect by emitting `connected` on the latest scripted client. The
    // ASSERT only returns from this helper, so the calling test carries on after a failure here,
    // and gtest records it as fatal.
    void connect() {
        network->connect(5.0, [this](bool ok) { connectAnswers.push_back(ok); });
        clients.emit(Kind::connected);
        ASSERT_TRUE(network->isConnected());
    }

    // Returns the id from the message's header so the test can build a reply frame that matches
    // it. The defaults (userInfo, five seconds) leave plenty of time unless the clock is moved.
    std::string send(ReplyAnswers& answers, OperationType operation = OperationType::userInfo, double timeout = 5.0,
                     std::optional<std::string> id = std::nullopt) {
        auto message = makeRequest(operation, id);
        network->request(message, timeout, answers.handler());
        return *message.header->id;
    }

    // Subscribes to every event and records each publication as "event:reason".
    void listen() {
        // All nine events. The tests expect each one to be heard even though every subscription
        // uses the one name "listener".
        std::vector<NetworkEvent> all{NetworkEvent::ping,       NetworkEvent::pause,  NetworkEvent::resume,
                                      NetworkEvent::forget,     NetworkEvent::logout, NetworkEvent::disconnect,
                                      NetworkEvent::terminalDisconnected, NetworkEvent::reconnectSuggestion,
                                      NetworkEvent::metadataUpdate};
        for (auto event : all) {
            network->subscribeToNetworkEvents({event}, "listener", [this, event](auto disconnection, auto logout, auto metadata) {
                // Entries look like "disconnect:Peer closed.", "logout:Busy." or
                // "metadataUpdate:metadata". The metadata's contents are reduced to a marker so
                // that expectations stay independent of the device data.
                std::string entry(rawValue(event));
                if (disconnection) entry.append(":").append(disconnection->description());
                if (logout) entry.append(":").append(logout->description());
                if (metadata) entry += ":metadata";
                events.push_back(entry);
            });
        }
        // Subscriptions take effect only on a later turn of the main queue, so without this drain
        // the first events of a test would go unheard.
        drain();
    }

    // Declared before `clients` and `network` because members are initialised in declaration
    // order, and `network`'s initialiser uses both the clock and the client factory.
    testsupport::ManualClock clock;
    ScriptedClients clients;
    std::shared_ptr<ZelcoraNetwork> network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
    // Holds every value passed to a connect handler made through connect() or by tests that push
    // into it directly. Repeated `true`s show a handler answered more than once.
    std::vector<bool> connectAnswers;
    std::vector<std::string> events;
};

// ---- connection attempt ----------------------------------------------------

TEST_F(ZelcoraNetworkTest, EmptyAddressAnswersFalseBeforeReturningAndMakesNoClient) {
    // An empty host with port 0. The answer is checked straight after connect() returns, with no
    // drain or clock movement, so the false must be given synchronously and no client may be
    // built.
    auto empty = ZelcoraNetwork::create("", 0, clients.factory(), clock);
    std::vector<bool> answers;
    empty->connect(1.0, [&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(clients.count(), 0u);
}

TEST_F(ZelcoraNetworkTest, ConnectBuildsTheRequestWithTheMetadataHeader) {
    // Port 0 is accepted here because the host is non-empty, unlike the empty-address case, which
    // also used port 0. A null handler must not stop the client from being built and connected.
    auto zeroPort = ZelcoraNetwork::create("192.168.1.20", 0, clients.factory(), clock);
    zeroPort->connect(2.0, nullptr);
    ASSERT_EQ(clients.count(), 1u);
    const auto& request = clients.last().request;
    EXPECT_EQ(request.host, "192.168.1.20");
    EXPECT_EQ(request.port, 0);
    // Exactly one header: x-device-info, whose value must parse as a JSON object carrying
    // "platform".
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].first, "x-device-info");
    auto metadata = boost::json::parse(request.headers[0].second);
    EXPECT_TRUE(metadata.as_object().contains("platform"));
    EXPECT_TRUE(clients.last().connectCalled);
}

TEST_F(ZelcoraNetworkTest, AddressThatFormsNoUrlMakesNoClientAndTimesOut) {
    // The space in the host keeps any client from being made. The only answer then comes from the
    // 10 ms timer, which fires when the clock moves 100 ms.
    auto bad = ZelcoraNetwork::create("not a host", 80, clients.factory(), clock);
    std::vector<bool> answers;
    bad->connect(0.01, [&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(clients.count(), 0u);
    clock.advance(100ms);
    EXPECT_EQ(answers, std::vector<bool>{false});
}

// The handler reads isConnected() while it runs, which shows the session is in place before the
// handler hears true.
TEST_F(ZelcoraNetworkTest, ConnectedEventAnswersTrueOnceWithTheSessionAlreadyStanding) {
    bool connectedWhenAnswered = false;
    network->connect(0.02, [&](bool ok) {
        connectAnswers.push_back(ok);
        connectedWhenAnswered = network->isConnected();
    });
    clients.emit(Kind::connected);
    // 60 ms is three times the 20 ms time-out, so a timer that was not cancelled would add a
    // second answer here.
    clock.advance(60ms);  // past the time-out: nothing more
    EXPECT_EQ(connectAnswers, std::vector<bool>{true});
    EXPECT_TRUE(connectedWhenAnswered);
}

// A close from the peer during the attempt answers false at once. The later clock movement checks
// that the time-out adds no second false.
TEST_F(ZelcoraNetworkTest, PeerClosedWhileConnectingAnswersFalseOnceAndTheTimerStaysQuiet) {
    network->connect(0.02, [&](bool ok) { connectAnswers.push_back(ok); });
    clients.emit(Kind::peerClosed);
    clock.advance(60ms);
    EXPECT_EQ(connectAnswers, std::vector<bool>{false});
    EXPECT_FALSE(network->isConnected());
}

TEST_F(ZelcoraNetworkTest, LateConnectionAfterTheTimeOutStandsWithoutASecondAnswer) {
    // The 10 ms timer answers false at 50 ms. The connected event that follows still brings the
    // session up, but the handler has already spent its single answer.
    network->connect(0.01, [&](bool ok) { connectAnswers.push_back(ok); });
    clock.advance(50ms);
    EXPECT_EQ(connectAnswers, std::vector<bool>{false});
    clients.emit(Kind::connected);
    EXPECT_TRUE(network->isConnected());
    EXPECT_EQ(connectAnswers, std::vector<bool>{false});
}

// A connect() while another is not answered yet takes that attempt over:
// its client is closed, its own timer no longer runs, and its handler hears
// what the later one hears, when it hears it, first. Answered false at once,
// a double tap whose handlers retry on false would replace its own attempts
// for ever.
TEST_F(ZelcoraNetworkTest, ALaterConnectTakesOverTheAttemptNotAnsweredYet) {
    // Each outcome decides both attempts. Connected gives true to both. A peer close gives false
    // to both. Moving the clock six seconds passes the second attempt's five-second time-out and
    // gives false to both.
    const std::pair<const char*, std::function<void()>> outcomes[] = {
        {"first:true second:true", [this] { clients.emit(Kind::connected); }},
        {"first:false second:false", [this] { clients.emit(Kind::peerClosed); }},
        {"first:false second:false", [this] { clock.advance(6s); }},
    };
    for (const auto& [expected, outcome] : outcomes) {
        network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
        // The index the first attempt's client will take, since `clients` keeps counting across
        // iterations.
        const std::size_t firstClient = clients.count();
        std::string answers;
        const auto answer = [&answers](const char* name) {
            return [&answers, name](bool ok) {
                answers += std::string(answers.empty() ? "" : " ") + name + (ok ? ":true" : ":false");
            };
        };
        // The first attempt's time-out is 10 ms and the second's is five seconds, so only the
        // first one's timer could fire during the 50 ms advance below.
        network->connect(0.01, answer("first"));
        network->connect(5.0, answer("second"));
        // 1000 is the WebSocket normal-closure code. The replaced attempt's client is closed and
        // released as soon as the second connect() is made, before any drain.
        EXPECT_EQ(clients.at(firstClient).closedWith, std::optional<std::uint16_t>(1000));
        EXPECT_TRUE(clients.at(firstClient).released);
        drain();
        clock.advance(50ms);  // past the first attempt's own time-out
        // Empty at this point shows that the first attempt neither timed out nor was answered
        // early when it was taken over.
        EXPECT_EQ(answers, "");
        outcome();
        drain();
        // Expected strings list "first" before "second", which pins the order in which the two
        // handlers hear the shared outcome.
        EXPECT_EQ(answers, expected);
    }
}

// connect() on a live session first ends it: a "Manual." disconnect is published, the request in
// flight fails at once, and client 0 (the fixture's only client) is closed with code 1000.
TEST_F(ZelcoraNetworkTest, ConnectingAgainEndsTheStandingSessionFirst) {
    listen();
    connect();
    ReplyAnswers inFlight;
    send(inFlight);
    network->connect(5.0, [&](bool ok) { connectAnswers.push_back(ok); });
    EXPECT_FALSE(network->isConnected());
    EXPECT_EQ(events, std::vector<std::string>{"disconnect:Manual."});
    ASSERT_EQ(inFlight.count(), 1u);
    EXPECT_EQ(clients.at(0).closedWith, std::optional<std::uint16_t>(1000));
    clients.emit(Kind::connected);
    // The first true comes from the connect() helper and the second from the new attempt. Neither
    // handler is answered twice.
    EXPECT_EQ(connectAnswers, (std::vector<bool>{true, true}));
}

TEST_F(ZelcoraNetworkTest, ErrorWhileConnectingEndsTheSessionAndLeavesTheAnswerToTheTimer) {
    listen();
    network->connect(0.01, [&](bool ok) { connectAnswers.push_back(ok); });
    // An error during the attempt publishes a disconnect carrying the error text but leaves the
    // handler unanswered. Only the 10 ms timer answers it, with false, once the clock passes 50
    // ms.
    clients.emit(Kind::error, {}, std::string("Connection refused"));
    EXPECT_TRUE(connectAnswers.empty());
    EXPECT_EQ(events, std::vector<std::string>{"disconnect:Error: Connection refused."});
    clock.advance(50ms);
    EXPECT_EQ(connectAnswers, std::vector<bool>{false});
}

// The connection's own analytics events, each recorded before the handler runs.
TEST_F(ZelcoraNetworkTest, ConnectionOutcomesAreRecordedBeforeTheHandlerRuns) {
    auto journal = std::make_shared<testsupport::TelemetryJournal>();
    // Routes analytics into the journal. This swap is process-wide, which is why the test puts the
    // process client back at its end.
    Logger::shared().resetForTesting(std::make_shared<testsupport::RecordingAnalyticsClient>(journal));
    // Reads the "Failure Reason" nested under "Properties" in the i-th recorded event. Index 0 is
    // the connected event, so failures start at index 1.
    auto failureReason = [&](std::size_t i) {
        const auto& properties = *journal->events.at(i).properties;
        return *properties.at("Properties").as<Properties>()->at("Failure Reason").as<std::string>();
    };
    auto answer = [&](bool ok) { journal->order.push_back(ok ? "handler: true" : "handler: false"); };

    // An empty address answers false but records nothing, so the journal holds only the handler's
    // entry.
    ZelcoraNetwork::create("", 1, clients.factory(), clock)->connect(1.0, answer);
    EXPECT_EQ(journal->order, std::vector<std::string>{"handler: false"});  // nothing recorded

    journal->order.clear();
    network->connect(1.0, answer);
    clients.emit(Kind::connected);
    EXPECT_EQ(journal->order, (std::vector<std::string>{"event: ios_device_connected", "handler: true"}));
    const auto& context = *journal->events.at(0).properties->at("Context").as<Properties>();
    EXPECT_EQ(*context.at("Function").as<std::string>(), "connect(timeout:handler:)");
    EXPECT_EQ(*context.at("File").as<std::string>(), "ZelcoraNetwork.cpp");

    journal->order.clear();
    // A new connection, so the attempt does not start on the live session the previous step left.
    network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
    network->connect(1.0, answer);
    clients.emit(Kind::peerClosed);
    EXPECT_EQ(journal->order, (std::vector<std::string>{"event: ios_device_connection_failed", "handler: false"}));
    EXPECT_EQ(failureReason(1), "Peer closed.");

    journal->order.clear();
    // Reuses the connection the peer just closed. The 10 ms time-out passes at 40 ms and records
    // "Timed out.". A late connected event is still recorded as a connection but brings no second
    // answer.
    network->connect(0.01, answer);
    clock.advance(40ms);
    clients.emit(Kind::connected);  // late: recorded, not answered
    EXPECT_EQ(journal->order, (std::vector<std::string>{"event: ios_device_connection_failed", "handler: false",
                                                        "event: ios_device_connected"}));
    EXPECT_EQ(failureReason(2), "Timed out.");
    // Restores the process analytics client so later tests do not record into this test's journal.
    Logger::shared().resetForTesting(processAnalyticsClient());
}

// ---- session end -----------------------------------------------------------

struct EndCase {
    const char* name;
    std::function<void(ScriptedClients&, ZelcoraNetwork&)> end;
    const char* event;
    const char* reason;
};

TEST_F(ZelcoraNetworkTest, EveryEndOfTheSessionPublishesItsReasonAndFailsTheRequestsInFlight) {
    // The peer's close, a close frame, a socket error and disconnect() each map to their own
    // disconnection reason. That reason is both published and embedded in the failure of every
    // request in flight.
    const EndCase cases[] = {
        {"peer closed", [](auto& c, auto&) { c.emit(Kind::peerClosed); }, "disconnect:Peer closed.",
         "Failed to receive a response. Reason: Web socket has disconnected. Case: Peer closed."},
        {"close frame", [](auto& c, auto&) { c.emit(Kind::disconnected); }, "disconnect:Peer disconnected.",
         "Failed to receive a response. Reason: Web socket has disconnected. Case: Peer disconnected."},
        {"error", [](auto& c, auto&) { c.emit(Kind::error); }, "disconnect:Unknown error.",
         "Failed to receive a response. Reason: Web socket has disconnected. Case: Unknown error."},
        {"manual", [](auto&, auto& n) { n.disconnect(); }, "disconnect:Manual.",
         "Failed to receive a response. Reason: Web socket has disconnected. Case: Manual."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
        listen();
        connect();
        ReplyAnswers request, ping;
        send(request);
        // A ping with a 10 ms time-out beside a normal request. The end fails the request at once
        // but not the ping, which is only answered when 40 ms pass.
        send(ping, OperationType::ping, 0.01);
        c.end(clients, *network);
        EXPECT_FALSE(network->isConnected());
        EXPECT_EQ(events, std::vector<std::string>{c.event});
        ASSERT_EQ(request.count(), 1u);
        EXPECT_EQ(request.failure(), c.reason);
        // A ping is not in flight in that sense: it ends by its reply or time-out.
        EXPECT_EQ(ping.count(), 0u);
        clock.advance(40ms);
        ASSERT_EQ(ping.count(), 1u);
        EXPECT_EQ(ping.failure(), "Request timed out. Reason: Processing time exceeded set timeout.");
    }
}

// disconnect() with no client still publishes "Manual.". With a live client it closes it with code
// 1000.
TEST_F(ZelcoraNetworkTest, ManualDisconnectClosesWithNormalClosureAndWorksWithoutAClient) {
    listen();
    network->disconnect();
    EXPECT_EQ(events, std::vector<std::string>{"disconnect:Manual."});
    connect();
    network->disconnect();
    EXPECT_EQ(clients.last().closedWith, std::optional<std::uint16_t>(1000));
}

TEST_F(ZelcoraNetworkTest, TextFramesAndControlFramesChangeNothing) {
    listen();
    connect();
    ReplyAnswers answers;
    send(answers);
    // Text frames, ping and pong control frames, viability changes and cancellations neither
    // answer the request nor publish anything. Only a reconnect suggestion becomes an event.
    for (auto kind : {Kind::text, Kind::ping, Kind::pong, Kind::viabilityChanged, Kind::cancelled}) clients.emit(kind, "{}");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(answers.count(), 0u);
    EXPECT_TRUE(network->isConnected());
    clients.emit(Kind::reconnectSuggested);
    EXPECT_EQ(events, std::vector<std::string>{"reconnectSuggestion"});
}

// ---- requests and replies --------------------------------------------------

TEST_F(ZelcoraNetworkTest, ARequestTheClientRefusesFailsToBeSentAndChangesNothingThatWaits) {
    // `waiting` is sent before the client starts refusing, so it stays pending. Every later write
    // is refused with a full-queue outcome reporting 2,000,000 bytes already waiting.
    connect();
    ReplyAnswers waiting, refused, refusedResend;
    const auto id = send(waiting, OperationType::userInfo, 0.03);
    clients.last().refusesWrites = true;
    clients.last().refusal = {WriteOutcome::Kind::queueFull, 2'000'000};
    const auto purchase = makeRequest(OperationType::purchase);
    network->request(purchase, 0.03, refused.handler());
    // The refusal answers synchronously inside request(). The text combines the client's
    // waiting-byte figure, the encoded size of this very message and the fixed limit.
    ASSERT_EQ(refused.count(), 1u);
    // The client's figures, and the request's own size.
    EXPECT_EQ(refused.failure(), "Failed to send the request. Reason: Too much is waiting to be sent: 2000000 bytes "
                                 "wait to be written, and the request's " +
                                     std::to_string(coding::encoded(purchase).value().size()) +
                                     " bytes would pass the limit of 2097152 bytes.");
    // A refused request under the waiting one's id and operation replaces nothing.
    send(refusedResend, OperationType::userInfo, 0.03, id);
    ASSERT_EQ(refusedResend.count(), 1u);
    EXPECT_EQ(network->pendingRequestCount(), 1u);

    // Nothing of the refused requests is left to time out or to be failed.
    clients.frame(replyFrame(id, "userInfo"));
    EXPECT_EQ(waiting.count(), 1u);
    EXPECT_TRUE(waiting.first());
    // Disconnecting and then moving past every 30 ms time-out must not give either refused request
    // a second answer.
    network->disconnect();
    clock.advance(60ms);
    drain();
    EXPECT_EQ(refused.count(), 1u);
    EXPECT_EQ(refusedResend.count(), 1u);
}

TEST_F(ZelcoraNetworkTest, ARequestTooLargeForTheClientFailsToBeSentWithItsSizeAndTheBound) {
    connect();
    ReplyAnswers waiting, refused;
    const auto id = send(waiting, OperationType::purchase);
    // A too-large refusal carries no waiting-byte figure (0). The failure reports the message's
    // encoded size against the same limit.
    clients.last().refusesWrites = true;
    clients.last().refusal = {WriteOutcome::Kind::tooLarge, 0};
    // Same id and same operation as `waiting`, which would replace it if the write had succeeded.
    const auto message = makeRequest(OperationType::purchase, id);
    network->request(message, 5.0, refused.handler());
    ASSERT_EQ(refused.count(), 1u);
    EXPECT_EQ(refused.failure(), "Failed to send the request. Reason: The request is too large to be sent: " +
                                     std::to_string(coding::encoded(message).value().size()) +
                                     " bytes, more than the limit of 2097152 bytes.");
    // Refused under the waiting request's id, it replaced nothing.
    EXPECT_EQ(network->pendingRequestCount(), 1u);
    clients.frame(replyFrame(id, "purchase"));
    ASSERT_EQ(waiting.count(), 1u);
    EXPECT_TRUE(waiting.first());
}

// With no connection the failure arrives before request() returns, and nothing is left pending.
TEST_F(ZelcoraNetworkTest, RequestWithoutConnectionFailsBeforeReturningAndSendsNothing) {
    ReplyAnswers answers;
    send(answers);
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.failure(), "Failed to send the request. Reason: Web socket is not connected.");
    EXPECT_EQ(network->pendingRequestCount(), 0u);
}

// The pong operation is written with the pong frame kind, while the ping operation and ordinary
// requests go as message frames.
TEST_F(ZelcoraNetworkTest, OnlyPongsGoAsFramesThatAnEarlierOneMakesRedundant) {
    connect();
    ReplyAnswers answers;
    send(answers);
    network->send(NetworkMessage<EmptyPayload>(OperationType::pong, AuthInfo{}));
    network->send(NetworkMessage<EmptyPayload>(OperationType::ping, AuthInfo{}));
    EXPECT_EQ(clients.last().writtenKinds, (std::vector<FrameKind>{FrameKind::message, FrameKind::pong, FrameKind::message}));
}

// Two requests with distinct ids. writtenId(0) checks that the first write carries the first
// request's id.
TEST_F(ZelcoraNetworkTest, RepliesArePairedByIdAloneAndEndTheirRequest) {
    connect();
    ReplyAnswers first, second;
    const auto id1 = send(first);
    const auto id2 = send(second, OperationType::terminalList);
    ASSERT_EQ(clients.last().written.size(), 2u);
    EXPECT_EQ(clients.writtenId(0), id1);

    // The reply's operation is not compared with the request's.
    clients.frame(replyFrame(id2, "purchase", R"({"status":"success","response":2})"));
    clients.frame(replyFrame(id1, "userInfo", R"({"status":"success","response":1})"));
    // A second reply under an id already answered is dropped: the count below stays 1 and the
    // payload stays the first reply's.
    clients.frame(replyFrame(id1, "userInfo", R"({"status":"success","response":"again"})"));
    ASSERT_EQ(first.count(), 1u);
    ASSERT_EQ(second.count(), 1u);
    EXPECT_EQ(payloadOf(first), R"({"status":"success","response":1})");
    EXPECT_EQ(payloadOf(second), R"({"status":"success","response":2})");
    // Each handler learns the operation the reply names, to tell replies apart.
    EXPECT_EQ(first.first()->operation, OperationType::userInfo);
    EXPECT_EQ(second.first()->operation, OperationType::purchase);
    EXPECT_EQ(network->pendingRequestCount(), 0u);
}

TEST_F(ZelcoraNetworkTest, TheWrittenFrameIsTheEncodedMessage) {
    connect();
    ReplyAnswers answers;
    const auto id = send(answers, OperationType::userInfo);
    // Checks the wire form: a header with id, type "request", operation and authInfo.userToken, no
    // "retries" key, and the payload in the compact JSON makeRequest's values produce.
    auto frame = boost::json::parse(clients.last().written.at(0)).as_object();
    const auto& header = frame.at("header").as_object();
    EXPECT_EQ(header.at("id").as_string(), id);
    EXPECT_EQ(header.at("type").as_string(), "request");
    EXPECT_EQ(header.at("operation").as_string(), "userInfo");
    EXPECT_EQ(header.at("authInfo").at("userToken").as_string(), "user-secret");
    EXPECT_FALSE(header.contains("retries"));
    EXPECT_EQ(boost::json::serialize(frame.at("payload")), R"({"enableUiDismiss":true,"finishTimeOut":30})");
}

TEST_F(ZelcoraNetworkTest, ASilencedConsoleChangesNoAnswerAndASinkStillSeesEveryLine) {
    connect();
    const std::string envelope = R"({"status":"success","response":{"mobile":"+966500000000"}})";
    std::vector<std::string> lines;
    // The same exchange runs twice: first with debug lines discarded, then with a sink that keeps
    // them. The answer must be identical either way.
    for (const bool silenced : {true, false}) {
        if (silenced) {
            setDebugSink(discardDebugLine);
        } else {
            setDebugSink([&lines](std::string_view line) { lines.emplace_back(line); });
        }
        ReplyAnswers answers;
        const auto id = send(answers);
        auto reply = replyFrame(id, "userInfo", envelope);
        // Metadata in the reply header exercises the "Metadata is:" log line.
        reply["header"].as_object()["metadata"] = deviceMetadata();
        clients.frame(reply);
        ASSERT_EQ(answers.count(), 1u) << silenced;
        EXPECT_EQ(payloadOf(answers), envelope);
        if (!silenced) {
            auto printed = [&lines](const std::string& text) {
                return std::any_of(lines.begin(), lines.end(),
                                   [&text](const std::string& line) { return line.find(text) != std::string::npos; });
            };
            // The request payload appears in the log with escaped quotes, because it is printed as
            // a JSON string inside the line.
            EXPECT_TRUE(printed("req: " + id + R"(, payload: {\"enableUiDismiss\":true,\"finishTimeOut\":30})"));
            EXPECT_TRUE(printed("Sent successfully."));
            EXPECT_TRUE(printed("Event: binary, Client: 10.0.0.7:8080"));
            EXPECT_TRUE(printed("Incoming message "));
            EXPECT_TRUE(printed("Data received: "));
            EXPECT_TRUE(printed("Metadata is: platform: "));
            // The response's mobile value must not reach the debug output, even though the
            // envelope passed to the handler contains it.
            EXPECT_FALSE(printed("+966500000000"));
        }
    }
    // Restores the default sink so later tests are not affected.
    setDebugSink(nullptr);
}

// A resend replaces the request it repeats; a cancel under the job's id waits
// beside the job, and each ends on its own.
TEST_F(ZelcoraNetworkTest, UnderAWaitingIdTheSameOperationReplacesAndAnotherWaitsBeside) {
    // `replaced` times out at 20 ms. `job` reuses its id and operation with 50 ms, and `cancel`
    // reuses the id with a different operation.
    connect();
    ReplyAnswers replaced, job, cancel;
    const auto id = send(replaced, OperationType::purchase, 0.02);
    send(job, OperationType::purchase, 0.05, id);
    send(cancel, OperationType::cancel, 5.0, id);
    // 30 ms is past `replaced`'s 20 ms. Its count of zero shows that replacement removed its timer
    // along with its entry.
    clock.advance(30ms);  // the replaced request's timer must not fire
    EXPECT_EQ(replaced.count(), 0u);
    EXPECT_EQ(job.count(), 0u);
    // A reply naming "cancel" under the shared id answers the cancel and leaves the job waiting.
    clients.frame(replyFrame(id, "cancel"));
    EXPECT_EQ(cancel.count(), 1u);
    EXPECT_EQ(job.count(), 0u);
    // 60 ms in total passes the job's 50 ms time-out, so the job now fails on its own timer.
    clock.advance(30ms);
    EXPECT_EQ(job.failure(), "Request timed out. Reason: Processing time exceeded set timeout.");
    EXPECT_EQ(replaced.count(), 0u);
}

TEST_F(ZelcoraNetworkTest, ProgressEventsReachTheEventHandlerAndNeverExtendTheTimeOut) {
    connect();
    ReplyAnswers request, progress;
    // The 0.3 s time-out is 300 ms. The loop below brings the clock to 240 ms, then 299 ms and
    // finally 300 ms, so the request must end at exactly 300 ms.
    const auto id = send(request, OperationType::purchase, 0.3);
    network->registerEvent(id, OperationType::purchase, progress.handler());

    // Events spread over most of the time-out reach the event handler; none
    // restarts the timer, so the request ends 300 ms after it was sent.
    for (int i = 0; i < 3; ++i) {
        clock.advance(80ms);
        // A frame with type "event" under the job's id goes to the registered event handler and
        // does not end the request.
        clients.frame(replyFrame(id, "purchase", std::string("cardRead"), std::string("event")));
    }
    EXPECT_EQ(progress.count(), 3u);
    // payloadOf reads the first of the three answers, so this checks the first event's payload.
    EXPECT_EQ(payloadOf(progress), "cardRead");
    clock.advance(59ms);
    EXPECT_EQ(request.count(), 0u);
    clock.advance(1ms);
    ASSERT_EQ(request.count(), 1u);
    EXPECT_EQ(request.first().error().kind(), MessageTransportError::Kind::timedOut);
    EXPECT_EQ(progress.count(), 3u);
}

TEST_F(ZelcoraNetworkTest, RegisteringAnEventHandlerWithoutAWaitingRequestDoesNothing) {
    connect();
    ReplyAnswers progress;
    // No request waits under this id, so the registration is dropped. The event frame then reaches
    // no one, and nothing becomes pending.
    network->registerEvent("NO-SUCH-ID", OperationType::purchase, progress.handler());
    clients.frame(replyFrame("NO-SUCH-ID", "purchase", std::string("x"), std::string("event")));
    EXPECT_EQ(progress.count(), 0u);
    EXPECT_EQ(network->pendingRequestCount(), 0u);
}

TEST_F(ZelcoraNetworkTest, AReplyWithoutATypeFailsBothHandlersOnceAndEndsTheRequest) {
    connect();
    ReplyAnswers request, progress;
    const auto id = send(request, OperationType::purchase, 0.02);
    network->registerEvent(id, OperationType::purchase, progress.handler());
    // A null type: both the request's handler and its event handler fail with the same reason. The
    // 50 ms advance past the 20 ms time-out shows neither is answered again.
    clients.frame(replyFrame(id, "purchase", std::string("{}"), std::nullopt));
    clock.advance(50ms);
    ASSERT_EQ(request.count(), 1u);
    ASSERT_EQ(progress.count(), 1u);
    EXPECT_EQ(request.failure(), "Failed to receive a response. Reason: Response header is missing a type.");
    EXPECT_EQ(progress.failure(), request.failure());
}

TEST_F(ZelcoraNetworkTest, FramesThatCannotBeMatchedAreDroppedAndTheRequestTimesOut) {
    connect();
    ReplyAnswers answers;
    const auto id = send(answers, OperationType::userInfo, 0.03);
    // Each frame below is unusable in its own way: no header, no operation, no id, an object
    // payload instead of a string, "Request" and "UserInfo" in the wrong case, unparsable JSON, a
    // JSON null, a valid reply sent as text, and an oversized message.
    boost::json::object noHeader{{"payload", "{}"}};
    auto noOperation = replyFrame(id, "userInfo");
    noOperation["header"].as_object().erase("operation");
    auto noId = replyFrame(id, "userInfo");
    noId["header"].as_object().erase("id");
    auto objectPayload = replyFrame(id, "userInfo");
    objectPayload["payload"] = boost::json::object{{"status", "success"}};
    auto badType = replyFrame(id, "userInfo", std::string("{}"), std::string("Request"));
    auto badOperation = replyFrame(id, "UserInfo");

    for (const auto& frame : {noHeader, noOperation, noId, objectPayload, badType, badOperation}) clients.frame(frame);
    clients.emit(Kind::binary, "{not json");
    clients.emit(Kind::binary, "null");
    clients.emit(Kind::text, boost::json::serialize(replyFrame(id, "userInfo")));
    clients.emit(Kind::oversized, {}, "The message is 5000000 bytes, more than the limit of 4194304 bytes");
    EXPECT_EQ(answers.count(), 0u);
    // None of those answered the request, so it ends only when its 30 ms time-out passes.
    clock.advance(80ms);
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.first().error().kind(), MessageTransportError::Kind::timedOut);
}

TEST_F(ZelcoraNetworkTest, ReplyChecksRunInOrderAndAnswerOnce) {
    // Each case reshapes a reply to the userInfo request and states the single answer it must get
    // and what it publishes.
    struct Case {
        const char* name;
        std::function<void(boost::json::object&)> shape;
        const char* operation;
        const char* expected;  // description of the failure, or "ok:<payload>"
        const char* event;     // what was published, or ""
    };
    // Puts `s` as the authInfo status in the reply header.
    auto status = [](const char* s) {
        return [s](boost::json::object& f) { f["header"].as_object()["authInfo"] = boost::json::object{{"status", s}}; };
    };
    // Device metadata asking for an app update.
    auto requirement = [](boost::json::object& f) {
        auto metadata = deviceMetadata();
        metadata["appRequirement"] = "update";
        f["header"].as_object()["metadata"] = metadata;
    };
    // Status checks run before the update requirement: with both present, busy wins while metadata
    // is still published first. Pong replies skip both checks, but a missing payload fails even a
    // pong. An empty payload string is a successful empty answer.
    const Case cases[] = {
        {"authorized", status("authorized"), "userInfo", "ok:{\"status\":\"success\"}", ""},
        {"terminal disconnected", status("terminalDisconnected"), "userInfo",
         "Failed to receive a response. Reason: Terminal is not connected.", "terminalDisconnected"},
        {"busy", status("busy"), "userInfo", "Failed to receive a response. Reason: User has logged out. Case: Busy.",
         "logout:Busy."},
        {"unauthorized", status("unauthorized"), "userInfo",
         "Failed to receive a response. Reason: The device did not authorize the request.", ""},
        {"requirement", requirement, "userInfo",
         "Failed to receive a response. Reason: Terminal device requires a Payment Plug-in update.", "metadataUpdate:metadata"},
        {"status before requirement",
         [&](boost::json::object& f) {
             requirement(f);
             status("busy")(f);
         },
         "userInfo", "Failed to receive a response. Reason: User has logged out. Case: Busy.",
         "metadataUpdate:metadata|logout:Busy."},
        {"pong skips status", status("busy"), "pong", "ok:{\"status\":\"success\"}", ""},
        {"pong skips requirement", requirement, "pong", "ok:{\"status\":\"success\"}", "metadataUpdate:metadata"},
        {"no payload", [](boost::json::object& f) { f.erase("payload"); }, "userInfo",
         "Failed to receive a response. Reason: Message payload is empty.", ""},
        {"pong without payload", [](boost::json::object& f) { f.erase("payload"); }, "pong",
         "Failed to receive a response. Reason: Message payload is empty.", ""},
        {"empty payload", [](boost::json::object& f) { f["payload"] = ""; }, "userInfo", "ok:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
        listen();
        connect();
        ReplyAnswers answers, other;
        // Both requests time out at 20 ms. The 50 ms advance below shows that the reply ended only
        // its own request, and the other one is failed by its timer.
        const auto id = send(answers, OperationType::userInfo, 0.02);
        send(other, OperationType::terminalList, 0.02);
        auto frame = replyFrame(id, c.operation);
        c.shape(frame);
        clients.frame(frame);
        ASSERT_EQ(answers.count(), 1u);
        // Success is written as "ok:" plus the payload so that successes and failures compare in
        // one string.
        const std::string got = answers.first() ? "ok:" + payloadOf(answers) : answers.failure();
        EXPECT_EQ(got, c.expected);
        std::string published;
        for (const auto& e : events) published += (published.empty() ? "" : "|") + e;
        EXPECT_EQ(published, c.event);
        // Only the answered request ended; the other one still waits.
        EXPECT_EQ(other.count(), 0u);
        clock.advance(50ms);
        EXPECT_EQ(answers.count(), 1u);
        EXPECT_EQ(other.count(), 1u);
    }
}

// The unknown id matches nothing, yet a terminalDisconnected status publishes its event. So does a
// busy status on an event-type frame, which publishes a logout.
TEST_F(ZelcoraNetworkTest, StatusEventsArePublishedEvenWithoutAWaitingRequest) {
    listen();
    connect();
    auto frame = replyFrame("UNKNOWN", "userInfo");
    frame["header"].as_object()["authInfo"] = boost::json::object{{"status", "terminalDisconnected"}};
    clients.frame(frame);
    frame["header"].as_object()["type"] = "event";
    frame["header"].as_object()["authInfo"] = boost::json::object{{"status", "busy"}};
    clients.frame(frame);
    EXPECT_EQ(events, (std::vector<std::string>{"terminalDisconnected", "logout:Busy."}));
}

// ---- unsolicited messages --------------------------------------------------

TEST_F(ZelcoraNetworkTest, UnsolicitedMessagesBecomeEventsAndNeverReachAWaitingHandler) {
    // Each case is a message the device sends on its own, under a waiting request's id. The
    // message becomes its event and never reaches that request's handler. Pause and logout also
    // fail the requests in flight.
    struct Case {
        const char* operation;
        const char* event;
        const char* failure;  // what the requests in flight receive, or nullptr
    };
    const Case cases[] = {
        {"ping", "ping", nullptr},
        {"resume", "resume", nullptr},
        {"pause", "pause", "Failed to receive a response. Reason: Terminal is paused."},
        {"logout", "logout:Terminal requested.",
         "Failed to receive a response. Reason: User has logged out. Case: Terminal requested."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        events.clear();
        network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
        listen();
        // A subscriber that sends a request of its own as it hears the event
        // (an application logging in again from onLogout).
        ReplyAnswers sentMeanwhile;
        // Registered beside the "listener" subscriptions. The drain makes both active before the
        // session starts.
        network->subscribeToNetworkEvents(
            {NetworkEvent::ping, NetworkEvent::pause, NetworkEvent::resume, NetworkEvent::logout}, "application",
            [&](const auto&, const auto&, const auto&) { send(sentMeanwhile, OperationType::authenticate); });
        drain();
        connect();
        ReplyAnswers request, ping;
        const auto id = send(request);
        send(ping, OperationType::ping);
        // Even under the id of a waiting request.
        clients.frame(replyFrame(id, c.operation));
        EXPECT_EQ(events, std::vector<std::string>{c.event});
        // The ping request is not failed by pause or logout. It only ends by reply or time-out.
        EXPECT_EQ(ping.count(), 0u);
        if (c.failure) {
            ASSERT_EQ(request.count(), 1u);
            EXPECT_EQ(request.failure(), c.failure);
        } else {
            EXPECT_EQ(request.count(), 0u);
        }
        // It was not in flight when the message came: the device answers it.
        EXPECT_EQ(sentMeanwhile.count(), 0u);
        // The subscriber's authenticate request was the last frame written, so answering that id
        // shows it was still waiting after the event.
        clients.frame(replyFrame(clients.writtenId(clients.last().written.size() - 1), "authenticate"));
        ASSERT_EQ(sentMeanwhile.count(), 1u);
        EXPECT_TRUE(sentMeanwhile.first());
    }
}

// The reply's metadata says the app is paused. That fails the request in flight, so it receives
// the paused failure instead of the reply under its id.
TEST_F(ZelcoraNetworkTest, PausedMetadataFailsTheRequestsInFlightBeforeTheReplyIsMatched) {
    listen();
    connect();
    ReplyAnswers answers;
    const auto id = send(answers);
    auto frame = replyFrame(id, "userInfo");
    auto metadata = deviceMetadata();
    metadata["appStatus"] = "paused";
    frame["header"].as_object()["metadata"] = metadata;
    clients.frame(frame);
    EXPECT_EQ(events, std::vector<std::string>{"metadataUpdate:metadata"});
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.failure(), "Failed to receive a response. Reason: Terminal is paused.");
}

// What a frame fails is what was in flight when it came, whichever part of
// it does the failing: a request that a subscriber sends while the frame's
// metadata, pause or logout is published is the device's to answer.
TEST_F(ZelcoraNetworkTest, AFrameFailsOnlyWhatWasInFlightWhenItCame) {
    // `heard` is also the number of requests the subscriber writes, since it sends one per event.
    // With paused metadata on a plain reply only metadataUpdate is heard, not a pause event.
    const std::string paused = "Failed to receive a response. Reason: Terminal is paused.";
    const std::string loggedOut = "Failed to receive a response. Reason: User has logged out. Case: Terminal requested.";
    struct Case {
        const char* appStatus;
        const char* operation;  // a reply under the waiting request's id, or the device's own message
        std::string failure;     // what the waiting request receives
        std::size_t heard;       // how many events the subscriber heard, each sending a request
    };
    const std::vector<Case> cases{
        {"paused", "userInfo", paused, 1},
        {"active", "logout", loggedOut, 2},
        {"active", "pause", paused, 2},
        // The paused metadata fails it first.
        {"paused", "logout", paused, 2},
        {"paused", "pause", paused, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.appStatus) + " " + c.operation);
        network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
        ReplyAnswers sentMeanwhile;
        network->subscribeToNetworkEvents(
            {NetworkEvent::metadataUpdate, NetworkEvent::pause, NetworkEvent::logout}, "application",
            [&](const auto&, const auto&, const auto&) { send(sentMeanwhile, OperationType::authenticate); });
        drain();
        connect();
        ReplyAnswers waiting;
        const auto id = send(waiting);
        // Writes made by the subscriber while the frame is handled are counted from here.
        const std::size_t writtenBefore = clients.last().written.size();

        auto frame = replyFrame(id, c.operation);
        auto metadata = deviceMetadata();
        metadata["appStatus"] = c.appStatus;
        frame["header"].as_object()["metadata"] = metadata;
        clients.frame(frame);

        ASSERT_EQ(waiting.count(), 1u);
        EXPECT_EQ(waiting.failure(), c.failure);
        ASSERT_EQ(clients.last().written.size() - writtenBefore, c.heard);
        EXPECT_EQ(sentMeanwhile.count(), 0u);
        // Answers each request the subscriber sent by its own id, to show none was failed by the
        // frame.
        for (std::size_t n = writtenBefore; n < writtenBefore + c.heard; ++n) {
            clients.frame(replyFrame(clients.writtenId(n), "authenticate"));
        }
        ASSERT_EQ(sentMeanwhile.count(), c.heard);
        for (const auto& answer : *sentMeanwhile.results) EXPECT_TRUE(answer);
    }
}

// The device's logout ends the login session it found: it fails that
// session's requests, sent before it or while it is told, and no other
// session's nor a login's; every one of them however a subscriber throws.
TEST_F(ZelcoraNetworkTest, TheDevicesLogoutFailsTheRequestsOfTheSessionItFound) {
    const std::string loggedOut = "Failed to receive a response. Reason: User has logged out. Case: Terminal requested.";
    connect();
    ReplyAnswers early, other, later, login, duringFrame, fromLogout;
    // Requests are tagged with the current session number: early, later and login in session 1,
    // and other in session 2.
    network->setRequestSession(1);
    send(early);
    network->setRequestSession(2);
    send(other);
    network->setRequestSession(1);
    send(later, OperationType::purchase);
    send(login, OperationType::authenticate);
    // Sends a session-1 request while the logout frame's metadata is being told, so it is in
    // flight when the logout takes effect.
    network->subscribeToNetworkEvents({NetworkEvent::metadataUpdate}, "application",
                                      [&](const auto&, const auto&, const auto&) { send(duringFrame); });
    // The session's end makes another current, as the authentication object does.
    network->subscribeToNetworkEvents({NetworkEvent::logout}, "session", [&](const auto&, const auto&, const auto&) {
        network->setRequestSession(3);
        send(fromLogout);
        throw std::runtime_error("the application threw");
    });
    drain();

    // A header-only logout frame with metadata. The metadata subscriber runs first, then the
    // logout subscriber, whose exception comes out of frame().
    boost::json::object header{{"id", "L"}, {"type", "request"}, {"operation", "logout"}, {"metadata", deviceMetadata()}};
    EXPECT_THROW(clients.frame(boost::json::object{{"header", header}}), std::runtime_error);
    // Failed: the session-1 requests sent before the frame and the one sent during it. The
    // authenticate request, the session-2 request and the session-3 request sent from the logout
    // handler keep waiting, which gives a pending count of 3.
    for (const ReplyAnswers* answers : {&early, &later, &duringFrame}) {
        ASSERT_EQ(answers->count(), 1u);
        EXPECT_EQ(answers->failure(), loggedOut);
    }
    for (const ReplyAnswers* answers : {&other, &login, &fromLogout}) EXPECT_EQ(answers->count(), 0u);
    EXPECT_EQ(network->pendingRequestCount(), 3u);
}

// While a frame is handled, what it answers a waiting request with is known
// before any of it is told.
TEST_F(ZelcoraNetworkTest, TheReplyInHandIsKnownBeforeTheFrameIsTold) {
    connect();
    ReplyAnswers waiting, unanswered;
    const auto id = send(waiting);
    const auto otherId = send(unanswered);
    // Outside frame handling replyInHand has nothing to give, even for a waiting id.
    EXPECT_FALSE(network->replyInHand(id)) << "no frame in hand";
    std::vector<std::string> seen;
    network->subscribeToNetworkEvents({NetworkEvent::metadataUpdate}, "application",
                                      [&](const auto&, const auto&, const auto&) {
                                          for (const auto& asked : {id, otherId}) {
                                              const auto reply = network->replyInHand(asked);
                                              // No value means the frame answers nothing for that
                                              // id. Otherwise the result is either the reply's
                                              // payload or the failure the frame will deliver.
                                              seen.push_back(!reply ? "none" : *reply ? (*reply)->payload
                                                                                      : reply->error().description());
                                          }
                                      });
    drain();
    auto withMetadata = [](boost::json::object frame) {
        frame["header"].as_object()["metadata"] = deviceMetadata();
        return frame;
    };
    // Three frames produce six entries (id, then otherId, for each). An event frame answers
    // neither id. The busy reply already holds otherId's failure. The success reply holds id's
    // payload, while otherId, already answered, gives none.
    clients.frame(withMetadata(replyFrame(id, "userInfo", std::string("{}"), std::string("event"))));
    auto busy = replyFrame(otherId, "userInfo", std::string("{}"));
    busy["header"].as_object()["authInfo"] = boost::json::object{{"status", "busy"}};
    clients.frame(withMetadata(busy));
    clients.frame(withMetadata(replyFrame(id, "userInfo", std::string(R"({"status":"success"})"))));
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "none", "none",
                                              "Failed to receive a response. Reason: User has logged out. Case: Busy.",
                                              R"({"status":"success"})", "none"}));
    EXPECT_EQ(payloadOf(waiting), R"({"status":"success"})") << "the frame is whole for its request";
}

TEST_F(ZelcoraNetworkTest, MetadataIsPublishedEvenWhenTheRestOfTheFrameIsDropped) {
    listen();
    connect();
    // A header with only metadata lacks id, type and operation, yet its metadata is still
    // published.
    boost::json::object frame{{"header", {{"metadata", deviceMetadata()}}}};
    clients.frame(frame);
    EXPECT_EQ(events, std::vector<std::string>{"metadataUpdate:metadata"});
}

TEST_F(ZelcoraNetworkTest, FailingWithAnExemptionLeavesThatRequestWaiting) {
    connect();
    ReplyAnswers kept, failed;
    // The kept request (forget, 20 ms) is named as the exemption, so the bulk failure skips it. It
    // then ends by its own time-out.
    const auto keptId = send(kept, OperationType::forget, 0.02);
    send(failed);
    network->failOutgoingRequests("User has logged out. Case: Manual.", keptId);
    EXPECT_EQ(failed.count(), 1u);
    EXPECT_EQ(kept.count(), 0u);
    clock.advance(50ms);
    ASSERT_EQ(kept.count(), 1u);
    EXPECT_EQ(kept.first().error().kind(), MessageTransportError::Kind::timedOut);
}

// ---- handlers that act on the connection while they are answered -----------

TEST_F(ZelcoraNetworkTest, AHandlerMayReissueItsRequestUnderTheSameIdFromEveryEnding) {
    struct Case {
        const char* name;
        std::function<void(ScriptedClients&, ZelcoraNetwork&, const std::string&)> end;
    };
    // Four ways the first request can end: a reply, its 20 ms time-out passing at 40 ms, a bulk
    // failure, or a reply with no type.
    const Case cases[] = {
        {"reply", [](auto& c, auto&, const auto& id) { c.frame(replyFrame(id, "userInfo")); }},
        {"time-out", [this](auto&, auto&, const auto&) { clock.advance(40ms); }},
        {"bulk failure", [](auto&, auto& n, const auto&) { n.failOutgoingRequests("x"); }},
        {"no type", [](auto& c, auto&, const auto& id) { c.frame(replyFrame(id, "userInfo", std::string("{}"), std::nullopt)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
        connect();
        ReplyAnswers retried;
        int firstAnswers = 0;
        const auto id = newMessageId();
        // The counter limits the reissue to the first answer. The reissued request under the same
        // id must survive the very ending that answered the original, which leaves one pending.
        network->request(makeRequest(OperationType::userInfo, id), 0.02, [&](ZelcoraNetwork::ReplyResult) {
            if (++firstAnswers == 1) network->request(makeRequest(OperationType::userInfo, id), 5.0, retried.handler());
        });
        c.end(clients, *network, id);
        EXPECT_EQ(firstAnswers, 1);
        EXPECT_EQ(network->pendingRequestCount(), 1u);
        clients.frame(replyFrame(id, "userInfo", std::string("second")));
        ASSERT_EQ(retried.count(), 1u);
        EXPECT_EQ(payloadOf(retried), "second");
    }
}

TEST_F(ZelcoraNetworkTest, RequestsStillWaitingWhenTheConnectionGoesAreAnswered) {
    connect();
    ReplyAnswers request, ping;
    send(request);
    send(ping, OperationType::ping);
    std::vector<bool> attempt;
    // A second connection with an unanswered connect. Destroying it must answer that handler
    // false.
    auto other = ZelcoraNetwork::create("10.0.0.8", 1, clients.factory(), clock);
    other->connect(5.0, [&](bool ok) { attempt.push_back(ok); });
    // Releasing the connection answers both the request and the ping with a manual disconnection,
    // unlike a session end, which leaves pings to their timers. The answers arrive by the drain
    // that follows.
    network.reset();
    other.reset();
    drain();
    ASSERT_EQ(request.count(), 1u);
    ASSERT_EQ(ping.count(), 1u);
    EXPECT_EQ(request.failure(), "Failed to receive a response. Reason: Web socket has disconnected. Case: Manual.");
    EXPECT_EQ(attempt, std::vector<bool>{false});
}

// An application that makes sure it is disconnected from inside the end of
// its session, however the end came: the session ends once, its request in
// flight fails once with the reason that was told, and the connection serves
// a new session afterwards, also one opened right there. Every reaction is
// bounded, so that an end told again and again shows as a count.
TEST_F(ZelcoraNetworkTest, ADisconnectInsideTheEndOfTheSessionEndsNothingMore) {
    const struct {
        const char* name;
        std::function<void(ScriptedClients&, ZelcoraNetwork&)> end;
        std::string told;
    } ends[] = {
        {"the application disconnects", [](auto&, auto& n) { n.disconnect(); }, "Manual."},
        {"the device disconnects", [](auto& c, auto&) { c.emit(Kind::disconnected); }, "Peer disconnected."},
    };
    enum class Reaction { disconnect, disconnectAndReconnect, disconnectWhenTheRequestFails };
    const std::pair<Reaction, const char*> reactions[] = {
        {Reaction::disconnect, "onDisconnect disconnects"},
        {Reaction::disconnectAndReconnect, "onDisconnect disconnects and connects"},
        {Reaction::disconnectWhenTheRequestFails, "the failed request's handler disconnects"},
    };
    // Every reaction stops acting after 50 told ends. A repeated end therefore shows up as a count
    // far above the single entry checked below, instead of recursing without end.
    constexpr std::size_t limit = 50;
    for (const auto& e : ends) {
        for (const auto& r : reactions) {
            const Reaction reaction = r.first;  // not a structured binding: clang 14 cannot capture one
            SCOPED_TRACE(std::string(e.name) + ", " + r.second);
            network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
            connectAnswers.clear();
            std::vector<std::string> told;
            bool reconnected = false;
            // With the request-handler reaction the subscriber only records. Otherwise it
            // disconnects again from inside the end and, at most once, connects again.
            network->subscribeToNetworkEvents({NetworkEvent::disconnect}, "tidy", [&](const auto& reason, auto&, auto&) {
                told.push_back(reason->description());
                if (reaction == Reaction::disconnectWhenTheRequestFails || told.size() >= limit) return;
                network->disconnect();
                if (reaction == Reaction::disconnectAndReconnect && !reconnected) {
                    reconnected = true;
                    network->connect(5.0, [this](bool ok) { connectAnswers.push_back(ok); });
                }
            });
            drain();
            connect();
            ReplyAnswers inFlight;
            // The wrapper lets the failed request's own handler call disconnect() once its answer
            // has been noted.
            network->request(makeRequest(OperationType::userInfo), 5.0,
                             [&, answer = inFlight.handler()](ZelcoraNetwork::ReplyResult result) {
                                 answer(std::move(result));
                                 if (reaction == Reaction::disconnectWhenTheRequestFails && told.size() < limit) {
                                     network->disconnect();
                                 }
                             });
            // Used below to check that the reconnect made inside the end built exactly one new
            // client.
            const std::size_t clientsBefore = clients.count();

            e.end(clients, *network);
            EXPECT_EQ(told.size(), 1u);
            EXPECT_EQ(told.front(), e.told);
            ASSERT_EQ(inFlight.count(), 1u);
            EXPECT_EQ(inFlight.failure(), "Failed to receive a response. Reason: Web socket has disconnected. Case: " + e.told);
            EXPECT_FALSE(network->isConnected());

            // The client opened during the end must not be closed or released by that same end.
            // The connected event then answers the reconnect.
            if (reaction == Reaction::disconnectAndReconnect) {
                // Opened inside the end, and left standing by it.
                ASSERT_EQ(clients.count(), clientsBefore + 1);
                EXPECT_FALSE(clients.last().closedWith);
                EXPECT_FALSE(clients.last().released);
                clients.emit(Kind::connected);
            } else {
                connect();
            }
            EXPECT_TRUE(network->isConnected());
            // Whichever way the session came back, the connect handlers heard exactly two trues:
            // the first session's and the new one's.
            EXPECT_EQ(connectAnswers, (std::vector<bool>{true, true}));
            ReplyAnswers next;
            const auto id = send(next);
            clients.frame(replyFrame(id, "userInfo"));
            ASSERT_EQ(next.count(), 1u);
            EXPECT_TRUE(next.first());

            // A later end, outside any callback, is told again, once.
            told.clear();
            network->disconnect();
            EXPECT_EQ(told.size(), 1u);
            EXPECT_EQ(told.front(), "Manual.");
        }
    }
}

// ---- an application that connects again from its handlers, or throws -------

// An application around its connection, as a script: it connects again from
// the handler that tells it an attempt failed, or from onDisconnect while it
// connects itself; or one of its callbacks throws once, and it catches that
// around its loop and goes on. Whatever the script did, every connect handler
// is called exactly once, with what the row says; the session stands on the
// one client left open, every earlier one released; a later end is told once
// and fails what is in flight at once; and every request is answered once.
TEST_F(ZelcoraNetworkTest, EveryConnectIsAnsweredOnceAndNoThrowingCallbackSilencesTheConnection) {
    struct Thrown {};
    struct Application {
        // Holds `network` by reference to the fixture's pointer, so it always acts on the
        // connection the current row created.
        Application(std::shared_ptr<ZelcoraNetwork>& network, ScriptedClients& clients, testsupport::ManualClock& clock)
            : network(network), clients(clients), clock(clock) {}

        std::shared_ptr<ZelcoraNetwork>& network;
        ScriptedClients& clients;
        testsupport::ManualClock& clock;
        std::map<std::string, std::vector<bool>> answered;
        std::vector<std::string> told;
        // Cleared by the disconnect subscriber with std::exchange before it runs, so a reaction
        // that causes another disconnect does not run it twice.
        std::function<void()> onDisconnect;  // runs once, then clears itself
        std::vector<ReplyAnswers> requests;

        // Connects under `name`; `then` hears the answer after it is noted.
        void connect(const std::string& name, std::function<void(bool)> then = nullptr) {
            // The answer is recorded before `then` runs, so a throwing `then` still leaves it
            // counted.
            network->connect(5.0, [this, name, then](bool ok) {
                answered[name].push_back(ok);
                if (then) then(ok);
            });
        }
        // Answered false, connects again once, under `retry`.
        std::function<void(bool)> connectingAgainAs(const std::string& retry) {
            return [this, retry](bool ok) {
                if (!ok) connect(retry);
            };
        }
        void standing() {
            connect("standing");
            clients.emit(Kind::connected);
        }
        // A request; `then` runs after its answer is noted.
        void request(std::function<void()> then = nullptr, double timeout = 5.0) {
            // Each request gets its own recorder, which is noted before `then` runs. A throwing
            // `then` therefore cannot hide the answer from the exactly-once count.
            network->request(makeRequest(OperationType::userInfo), timeout,
                             [answer = requests.emplace_back().handler(), then](auto result) {
                                 answer(std::move(result));
                                 if (then) then();
                             });
        }
    };
    const auto throwing = [] { throw Thrown(); };
    struct Row {
        std::string name;
        std::function<void(Application&)> script;
        std::map<std::string, std::vector<bool>> answers;  // what each connect handler hears
    };
    std::vector<Row> rows{
        // Each handler connects again once when it hears false: taken over,
        // the first hears the one connection both asked for.
        {"two attempts whose handlers connect again on false (a double tap)",
         [](Application& app) {
             app.connect("first", app.connectingAgainAs("first, again"));
             app.connect("second", app.connectingAgainAs("second, again"));
             drain();
             app.clients.emit(Kind::connected);
         },
         {{"first", {true}}, {"second", {true}}}},
        // The application's connect() came first: the one that onDisconnect
        // makes meanwhile takes it over.
        {"onDisconnect connects while the application connects on a standing session",
         [](Application& app) {
             // The application's connect() ends the standing session. The disconnect subscriber
             // then runs onDisconnect, whose connect() takes over the application's attempt, so
             // both hear the one connection.
             app.standing();
             app.onDisconnect = [&app] { app.connect("onDisconnect", app.connectingAgainAs("onDisconnect, again")); };
             app.connect("application", app.connectingAgainAs("application, again"));
             drain();
             app.clients.emit(Kind::connected);
         },
         {{"standing", {true}}, {"application", {true}}, {"onDisconnect", {true}}}},
        // The handler of the attempt taken over throws: the later one's
        // handler is answered all the same.
        {"the handler of an attempt taken over throws",
         [throwing](Application& app) {
             app.connect("first", [throwing](bool) { throwing(); });
             app.connect("second");
             drain();
             // The first handler's exception comes out of the connected event, but the second
             // handler was answered true as well.
             EXPECT_THROW(app.clients.emit(Kind::connected), Thrown);
         },
         {{"first", {true}}, {"second", {true}}}},
        {"onDisconnect throws while the application connects on a standing session",
         [throwing](Application& app) {
             app.standing();
             app.onDisconnect = throwing;
             // The exception escapes connect() while the standing session is ended. The
             // application's handler then hears false and retries once, and that retry connects.
             EXPECT_THROW(app.connect("application", app.connectingAgainAs("application, again")), Thrown);
             drain();
             app.clients.emit(Kind::connected);
         },
         {{"standing", {true}}, {"application", {false}}, {"application, again", {true}}}},
        {"a time-out's handler throws",
         [throwing](Application& app) {
             app.standing();
             // The first request times out at 10 ms and its handler throws out of advance(). The
             // second's 50 ms timer must still fire later.
             app.request(throwing, 0.01);
             app.request(nullptr, 0.05);
             EXPECT_THROW(app.clock.advance(20ms), Thrown);
             // Nothing else happens: the other request times out all the same.
             app.clock.advance(100ms);
             EXPECT_EQ(app.requests.back().count(), 1u);
         },
         {{"standing", {true}}}},
    };
    // Either end of a session, with onDisconnect or the handler of a request
    // it fails throwing; the application then connects again. The requests
    // that the throw left waiting are answered once, by a later end or their
    // time-out.
    const std::pair<const char*, std::function<void(Application&)>> ends[] = {
        {"the device closes", [](Application& app) { app.clients.emit(Kind::disconnected); }},
        {"disconnect()", [](Application& app) { app.network->disconnect(); }},
    };
    for (const auto& end : ends) {
        // Copied so the row's script owns the end action rather than referring to the loop
        // variable.
        const auto endSession = end.second;
        rows.push_back({std::string(end.first) + ", onDisconnect throws",
                        [endSession, throwing](Application& app) {
                            app.standing();
                            app.request();
                            app.onDisconnect = throwing;
                            // The end's exception reaches the caller, while the request in flight
                            // (or the second one) is still answered once, as the checks after the
                            // script show.
                            EXPECT_THROW(endSession(app), Thrown);
                            app.connect("again");
                            app.clients.emit(Kind::connected);
                        },
                        {{"standing", {true}}, {"again", {true}}}});
        rows.push_back({std::string(end.first) + ", the failed request's handler throws",
                        [endSession, throwing](Application& app) {
                            app.standing();
                            app.request(throwing);
                            app.request();
                            EXPECT_THROW(endSession(app), Thrown);
                            app.connect("again");
                            app.clients.emit(Kind::connected);
                        },
                        {{"standing", {true}}, {"again", {true}}}});
    }

    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
        const std::size_t firstClient = clients.count();
        Application app(network, clients, clock);
        network->subscribeToNetworkEvents({NetworkEvent::disconnect}, "application",
                                          [&app](const auto& reason, auto&, auto&) {
                                              app.told.push_back(reason->description());
                                              if (auto onDisconnect = std::exchange(app.onDisconnect, nullptr)) {
                                                  onDisconnect();
                                              }
                                          });
        drain();

        row.script(app);

        // The session stands on the one client left open.
        EXPECT_TRUE(network->isConnected());
        // Every client this row built except the last must have been released. The last must be
        // neither released nor closed.
        for (std::size_t n = firstClient; n + 1 < clients.count(); ++n) EXPECT_TRUE(clients.at(n).released) << n;
        EXPECT_FALSE(clients.last().released);
        EXPECT_FALSE(clients.last().closedWith);
        const std::size_t written = clients.last().written.size();
        // The new request is the frame written at index `written`, so replying to that id answers
        // it.
        app.request();
        clients.frame(replyFrame(clients.writtenId(written), "userInfo"));
        EXPECT_TRUE(app.requests.back().answered() && app.requests.back().first());

        // A later end is told once, and fails at once what is in flight.
        const std::size_t toldBefore = app.told.size();
        app.request();
        clients.emit(Kind::disconnected);
        EXPECT_EQ(app.told.size(), toldBefore + 1);
        EXPECT_EQ(app.told.back(), "Peer disconnected.");
        EXPECT_EQ(app.requests.back().count(), 1u);
        app.connect("last");
        clients.emit(Kind::connected);
        EXPECT_TRUE(network->isConnected());

        // Ten seconds passes every five-second time-out, so whatever timers still owe is answered
        // before the counts are compared.
        clock.advance(10s);
        // Adds the final connect to the row's expected answers before comparing the whole map.
        row.answers["last"] = {true};
        EXPECT_EQ(app.answered, row.answers);
        for (std::size_t n = 0; n < app.requests.size(); ++n) EXPECT_EQ(app.requests[n].count(), 1u) << "request " << n;
        // Whatever is still owed goes to `app` while it lives.
        network.reset();
        // Runs what releasing the connection posts while `app` is still in scope.
        drain();
    }
}

// ---- a frame handled whole and alone; connect() answered outside itself ----

// An application as a script, on one timeline: the answer of each connect
// and request handler, each network event it hears, and "thrown" where an
// exception of its own came out to its loop, which catches it and goes on.
// A connect handler that runs inside a connect() call says so. At one entry
// of the timeline its callback may run the main queue itself, and at one it
// may throw. A second subscriber hears every event beside it.
class FrameApplication {
public:
    struct Thrown {};

    // Subscribes twice to each of five events: as "application", which notes, may throw and may
    // react, and as "second", which only records. If the second subscriber's set matches the
    // first, every subscriber heard every event despite throws.
    FrameApplication(std::shared_ptr<ZelcoraNetwork>& network, ScriptedClients& clients)
        : network_(network), clients_(clients) {
        for (const NetworkEvent event : {NetworkEvent::pause, NetworkEvent::logout, NetworkEvent::disconnect,
                                         NetworkEvent::terminalDisconnected, NetworkEvent::metadataUpdate}) {
            // The values are the disconnection, logout and metadata optionals, which describe()
            // turns into the entry text.
            network->subscribeToNetworkEvents({event}, "application", [this, event](const auto&... values) {
                const std::string entry = describe(event, values...);
                // Recorded before note(), which may throw, so toldFirst still holds an event that
                // ended in a throw.
                toldFirst.insert(entry);
                note(entry);
                if (event == NetworkEvent::disconnect && onDisconnect) onDisconnect();
            });
            network->subscribeToNetworkEvents({event}, "second", [this, event](const auto&... values) {
                toldSecond.insert(describe(event, values...));
            });
        }
        drain();
    }

    std::vector<std::string> timeline;
    std::multiset<std::string> toldFirst, toldSecond;
    std::string runQueueAt;  // the entry at which a callback runs the main queue, once
    std::string throwAt;     // the entry at which a callback throws, once
    std::function<void()> onDisconnect;
    // The names of the connect handlers and requests made.
    std::vector<std::string> connects, requests;

    // Connects under `name`; answered false, it connects again up to `retries` times.
    void connect(const std::string& name, int retries = 0) {
        connects.push_back(name);
        ++connecting_;
        const ScopeExit returned([this] { --connecting_; });
        network_->connect(5.0, [this, name, retries](bool ok) {
            note("connect " + name + (ok ? ": true" : ": false") + (connecting_ > 0 ? " (inside connect)" : ""));
            if (!ok && retries > 0) connect(name + "'", retries - 1);
        });
    }
    void standing() {
        connect("standing");
        clients_.emit(Kind::connected);
    }
    // Returns the request's id so a row can build frames under it.
    std::string request(const std::string& name, OperationType operation = OperationType::userInfo) {
        requests.push_back(name);
        const auto message = makeRequest(operation);
        network_->request(message, 5.0, [this, name](ZelcoraNetwork::ReplyResult result) { note(name + ": " + describe(result)); });
        return *message.header->id;
    }
    // Event frames under `id` for purchase are noted as "<name> event: ...".
    void listenForEvents(const std::string& id, const std::string& name) {
        network_->registerEvent(id, OperationType::purchase,
                                [this, name](ZelcoraNetwork::ReplyResult result) { note(name + " event: " + describe(result)); });
    }
    // Does `step` as the application's loop does, catching what its own
    // callbacks throw.
    void catching(const std::function<void()>& step) {
        // Only Thrown is caught, so any other exception still fails the test.
        try {
            step();
        } catch (const Thrown&) {
            timeline.push_back("thrown");
        }
    }
    // Counts entries starting with the prefix. With "name: " this checks one answer per request.
    std::size_t count(const std::string& prefix) const {
        return std::count_if(timeline.begin(), timeline.end(), [&](const auto& entry) { return entry.starts_with(prefix); });
    }

private:
    // Both triggers clear themselves before acting, so they fire once. A note made during the
    // drain cannot drain again, and the throw cannot repeat.
    void note(const std::string& entry) {
        timeline.push_back(entry);
        if (entry == runQueueAt) {
            runQueueAt.clear();
            drain();
        }
        if (entry == throwAt) {
            throwAt.clear();
            throw Thrown();
        }
    }
    // Failures lose the common "Failed to receive a response. Reason: " lead, so row timelines
    // stay short.
    static std::string describe(const ZelcoraNetwork::ReplyResult& result) {
        if (result) return "reply";
        const std::string text = result.error().description();
        const std::string lead = "Failed to receive a response. Reason: ";
        return text.starts_with(lead) ? text.substr(lead.size()) : text;
    }
    // Same shape as the fixture's listen() entries, without the metadata marker.
    static std::string describe(NetworkEvent event, const std::optional<DisconnectionReason>& disconnection,
                                const std::optional<LogoutReason>& logout, const std::optional<Metadata>&) {
        std::string entry(rawValue(event));
        if (disconnection) entry += ":" + disconnection->description();
        if (logout) entry += ":" + logout->description();
        return entry;
    }

    std::shared_ptr<ZelcoraNetwork>& network_;
    ScriptedClients& clients_;
    int connecting_ = 0;
};

// Sets one device-metadata key on a frame, for example appStatus "paused" or battery_level "41".
boost::json::object withMetadata(boost::json::object frame, const char* key, const char* value) {
    auto metadata = deviceMetadata();
    metadata[key] = value;
    frame["header"].as_object()["metadata"] = metadata;
    return frame;
}

// Puts a status such as "busy" or "terminalDisconnected" in the frame's authInfo.
boost::json::object withStatus(boost::json::object frame, const char* status) {
    frame["header"].as_object()["authInfo"] = boost::json::object{{"status", status}};
    return frame;
}

// Each row as the application tried it: no connect() handler runs inside
// connect(), however the application retries; a frame is handled whole
// whatever a callback throws, every answer it owes given once and every event
// it carries told to every subscriber, the exception coming out once it is
// done; and frames are handled one at a time in the order they came, even when
// a callback runs the main queue. Afterwards the connection reads on: it
// connects, a request is answered, and an end answers what still waits.
TEST_F(ZelcoraNetworkTest, AFrameIsHandledWholeAndAloneAndNoConnectIsAnsweredInsideConnect) {
    using App = FrameApplication;
    const std::string paused = "Terminal is paused.";
    const std::string loggedOut = "User has logged out. Case: Terminal requested.";
    struct Row {
        std::string name;
        std::function<void(App&, ScriptedClients&)> script;
        std::vector<std::string> timeline;
    };
    std::vector<Row> rows{
        {"a double tap on connect, each handler connecting again on false, twice",
         [](App& app, ScriptedClients& clients) {
             // Both handlers may retry twice on false. The test expects no retries at all: B takes
             // A over, and both hear true from the one connection.
             app.connect("A", 2);
             app.connect("B", 2);
             drain();
             clients.emit(Kind::connected);
         },
         // B takes A over: both hear the one connection.
         {"connect A: true", "connect B: true"}},
        {"onDisconnect connects again, its handlers once more on false, while the device restarts",
         [](App& app, ScriptedClients& clients) {
             app.standing();
             int reconnects = 0;
             // Up to two reconnects, each retrying once. O1 starts on the device's close. The
             // error that follows publishes another disconnect, and O2 takes over O1, so both hear
             // the final connected event.
             app.onDisconnect = [&app, reconnects]() mutable {
                 if (++reconnects <= 2) app.connect("O" + std::to_string(reconnects), 1);
             };
             clients.emit(Kind::disconnected);
             clients.emit(Kind::error, {}, std::string("Connection refused"));
             drain();
             clients.emit(Kind::connected);
             app.onDisconnect = nullptr;
         },
         {"connect standing: true", "disconnect:Peer disconnected.", "disconnect:Error: Connection refused.",
          "connect O1: true", "connect O2: true"}},
        {"connect() on a standing session, onDisconnect throwing",
         [](App& app, ScriptedClients&) {
             app.standing();
             // onDisconnect throws during the connect() that ends the standing session. The
             // attempt is answered false only at the drain, after connect() returned, without the
             // "(inside connect)" mark.
             app.throwAt = "disconnect:Manual.";
             app.catching([&] { app.connect("again"); });
             drain();
         },
         {"connect standing: true", "disconnect:Manual.", "thrown", "connect again: false"}},
    };
    // A standing session with a payment job and another request in flight;
    // the device sends `frame` (made with the job's id), and the application's
    // callback throws at `throwAt`. With `runQueueAt`, a callback runs the
    // main queue there, and the device's pause comes meanwhile.
    const auto frameRow = [](std::string name, std::function<boost::json::object(const std::string&)> frame,
                             std::string throwAt, std::vector<std::string> timeline, std::string runQueueAt = "") {
        return Row{std::move(name),
                   [frame, throwAt, runQueueAt](App& app, ScriptedClients& clients) {
                       app.standing();
                       // The payment job also has an event handler, so frames without a type fail
                       // both.
                       const auto job = app.request("job", OperationType::purchase);
                       app.listenForEvents(job, "job");
                       app.request("other");
                       if (!runQueueAt.empty()) {
                           // The pause frame is queued before the job's frame is delivered. It may
                           // only be handled once that frame is done, even when a callback drains
                           // the queue during it.
                           boost::asio::post(mainQueue(), [&clients] { clients.frame(replyFrame("P", "pause")); });
                           app.runQueueAt = runQueueAt;
                       }
                       app.throwAt = throwAt;
                       // The frame is built with the job's id. Its exception, if any, comes out
                       // here and is noted as "thrown" after the frame's other entries.
                       app.catching([&] { clients.frame(frame(job)); });
                       drain();
                   },
                   std::move(timeline)};
    };
    const auto approval = [](const std::string& job) { return replyFrame(job, "purchase"); };
    const auto approvalWith = [approval](const char* key, const char* value) {
        return [=](const std::string& job) { return withMetadata(approval(job), key, value); };
    };
    const auto approvalSaying = [approval](const char* status) {
        return [=](const std::string& job) { return withStatus(approval(job), status); };
    };
    const std::string standing = "connect standing: true";
    // In each row the exception is noted after every answer and event the frame owes. With the
    // queue run mid-frame, the pause comes after the job's reply and then fails the other request.
    rows.insert(rows.end(), {
        frameRow("an approval with new metadata, the metadata's subscriber throwing",
                 approvalWith("battery_level", "41"), "metadataUpdate",
                 {standing, "metadataUpdate", "job: reply", "thrown"}),
        frameRow("paused metadata, the handler of the first request it fails throwing",
                 approvalWith("appStatus", "paused"), "job: " + paused,
                 {standing, "metadataUpdate", "job: " + paused, "other: " + paused, "thrown"}),
        frameRow("a reply saying the terminal is disconnected, a subscriber throwing",
                 approvalSaying("terminalDisconnected"), "terminalDisconnected",
                 {standing, "terminalDisconnected", "job: Terminal is not connected.", "thrown"}),
        frameRow("a busy reply, the logout's subscriber throwing", approvalSaying("busy"), "logout:Busy.",
                 {standing, "logout:Busy.", "job: User has logged out. Case: Busy.", "thrown"}),
        frameRow("the device's logout with new metadata, the metadata's subscriber throwing",
                 [](const std::string&) { return withMetadata(replyFrame("L", "logout"), "battery_level", "41"); },
                 "metadataUpdate",
                 {standing, "metadataUpdate", "logout:Terminal requested.", "job: " + loggedOut, "other: " + loggedOut,
                  "thrown"}),
        frameRow("the device's logout, the handler of the first request it fails throwing",
                 [](const std::string&) { return replyFrame("L", "logout"); }, "job: " + loggedOut,
                 {standing, "logout:Terminal requested.", "job: " + loggedOut, "other: " + loggedOut, "thrown"}),
        frameRow("a reply without a type, the request's handler throwing",
                 [](const std::string& job) { return replyFrame(job, "purchase", std::string("{}"), std::nullopt); },
                 "job: Response header is missing a type.",
                 {standing, "job: Response header is missing a type.", "job event: Response header is missing a type.",
                  "thrown"}),
        frameRow("the metadata's subscriber runs the main queue, and the device's pause comes meanwhile",
                 approvalWith("battery_level", "41"), "",
                 {standing, "metadataUpdate", "job: reply", "pause", "other: " + paused}, "metadataUpdate"),
        frameRow("the metadata's subscriber runs the main queue, the pause comes meanwhile, and then it throws",
                 approvalWith("battery_level", "41"), "metadataUpdate",
                 {standing, "metadataUpdate", "job: reply", "thrown", "pause", "other: " + paused}, "metadataUpdate"),
    });

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
        App app(network, clients);

        row.script(app, clients);
        EXPECT_EQ(app.timeline, row.timeline);
        // Each expected "thrown" appeared once: no exception was duplicated or lost.
        EXPECT_EQ(app.count("thrown"), std::count(row.timeline.begin(), row.timeline.end(), "thrown"));
        EXPECT_EQ(app.toldSecond, app.toldFirst);

        // The connection reads on.
        if (!network->isConnected()) {
            app.connect("fresh");
            drain();
            clients.emit(Kind::connected);
            EXPECT_EQ(app.timeline.back(), "connect fresh: true");
        }
        ASSERT_TRUE(network->isConnected());
        clients.frame(replyFrame(app.request("fresh request"), "userInfo"));
        EXPECT_EQ(app.timeline.back(), "fresh request: reply");
        // An end answers what still waits: then every request was answered once.
        clients.emit(Kind::disconnected);
        drain();
        for (const auto& name : app.requests) EXPECT_EQ(app.count(name + ": "), 1u) << name;
        for (const auto& name : app.connects) EXPECT_EQ(app.count("connect " + name + ": "), 1u) << name;
        EXPECT_EQ(app.toldSecond, app.toldFirst);
        network.reset();
        drain();
    }
}

// ---- network events --------------------------------------------------------

TEST_F(ZelcoraNetworkTest, SubscriptionsTakeEffectOnALaterTurnOfTheMainQueue) {
    std::vector<std::string> calls;
    auto record = [&](std::string name) {
        return [&calls, name](auto, auto, auto) { calls.push_back(name); };
    };
    // Publishing right after subscribing reaches nobody, because the subscription is not active
    // until the queue runs.
    network->subscribeToNetworkEvents({NetworkEvent::pause}, "a", record("a1"));
    network->publishNetworkEvent(NetworkEvent::pause, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(calls.empty());
    drain();

    // A second subscription under the same name for the same event replaces the first. "c" asks
    // for no events and so hears none.
    network->subscribeToNetworkEvents({NetworkEvent::pause}, "a", record("a2"));  // replaces a1
    network->subscribeToNetworkEvents({NetworkEvent::pause, NetworkEvent::resume}, "b", record("b"));
    network->subscribeToNetworkEvents({}, "c", record("c"));
    drain();
    network->publishNetworkEvent(NetworkEvent::pause, std::nullopt, std::nullopt, std::nullopt);
    // Sorted because the test does not fix the order in which subscribers are called.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"a2", "b"}));

    calls.clear();
    // Removal is also deferred: "b" still hears the next resume, and after the drain only "a2"
    // hears pause.
    network->unsubscribeToNetworkEvents("b");
    network->publishNetworkEvent(NetworkEvent::resume, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(calls, std::vector<std::string>{"b"});  // removal not run yet
    drain();
    calls.clear();
    network->publishNetworkEvent(NetworkEvent::resume, std::nullopt, std::nullopt, std::nullopt);
    network->publishNetworkEvent(NetworkEvent::pause, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(calls, std::vector<std::string>{"a2"});
}

TEST_F(ZelcoraNetworkTest, PublishingPassesTheValuesUnchanged) {
    std::optional<DisconnectionReason> seenDisconnection;
    bool logoutAbsent = false, metadataAbsent = false;
    // Each argument is copied out so the check below sees what the subscriber received.
    network->subscribeToNetworkEvents({NetworkEvent::disconnect}, "a", [&](auto d, auto l, auto m) {
        seenDisconnection = d;
        logoutAbsent = !l;
        metadataAbsent = !m;
    });
    drain();
    network->publishNetworkEvent(NetworkEvent::disconnect, DisconnectionReason::peerClosed(), std::nullopt, std::nullopt);
    ASSERT_TRUE(seenDisconnection);
    EXPECT_EQ(seenDisconnection->kind(), DisconnectionReason::Kind::peerClosed);
    EXPECT_TRUE(logoutAbsent);
    EXPECT_TRUE(metadataAbsent);
}

TEST(NetworkEvent, RawTextsMatchExactly) {
    // Parsing is exact: a different case or a trailing space gives no event.
    EXPECT_EQ(fromRawValue<NetworkEvent>("metadataUpdate"), NetworkEvent::metadataUpdate);
    EXPECT_FALSE(fromRawValue<NetworkEvent>("MetadataUpdate"));
    EXPECT_FALSE(fromRawValue<NetworkEvent>("pause "));
}

// ---- the invariant ---------------------------------------------------------

// Random interleavings of everything that can end a request: each request is
// answered at most once, and every request that was not replaced is answered
// by the time all timers have run.
TEST_F(ZelcoraNetworkTest, EveryRequestIsAnsweredExactlyOnceUnlessReplaced) {
    // A fixed seed, so each round's interleaving repeats from run to run.
    std::mt19937 random(20261214);
    for (int round = 0; round < 20; ++round) {
        network = ZelcoraNetwork::create("10.0.0.7", 8080, clients.factory(), clock);
        connect();
        std::map<int, int> answerCount;
        std::map<int, std::string> idOf;
        std::map<int, OperationType> operationOf;
        std::set<int> replaced;
        int next = 0;
        // Tracks the rule the test expects: reusing an id replaces only an unanswered request of
        // the same operation under it. Time-outs range from 5 to 24 ms.
        auto issue = [&](OperationType op, std::optional<int> reuse) {
            const int n = next++;
            const std::string id = reuse ? idOf[*reuse] : newMessageId();
            if (reuse) {
                // Only a request of the same operation under the id is replaced.
                for (auto& [other, otherId] : idOf) {
                    if (otherId == id && operationOf[other] == op && answerCount[other] == 0) replaced.insert(other);
                }
            }
            idOf[n] = id;
            operationOf[n] = op;
            answerCount[n] = 0;
            network->request(makeRequest(op, id), 0.005 + (random() % 20) / 1000.0,
                             [&answerCount, n](ZelcoraNetwork::ReplyResult) { ++answerCount[n]; });
        };
        for (int step = 0; step < 60; ++step) {
            const int action = random() % 10;
            // With no requests yet, the target is 0, and every action that uses it is guarded by
            // `next`.
            const int target = next == 0 ? 0 : static_cast<int>(random() % next);
            switch (action) {
                // Three in ten steps issue a request, one in four of them a ping. The others
                // cancel, reply, send events, send type-less replies, send device pauses or
                // logouts, move the clock up to 7 ms, or occasionally disconnect and reconnect.
                case 0: case 1: case 2: issue(random() % 4 == 0 ? OperationType::ping : OperationType::purchase, std::nullopt); break;
                case 3: if (next) issue(OperationType::cancel, target); break;
                case 4: if (next) clients.frame(replyFrame(idOf[target], "purchase")); break;
                case 5: if (next) clients.frame(replyFrame(idOf[target], "purchase", std::string("e"), std::string("event"))); break;
                case 6: if (next) clients.frame(replyFrame(idOf[target], "purchase", std::string("{}"), std::nullopt)); break;
                case 7: clients.frame(replyFrame("X", random() % 2 ? "pause" : "logout")); break;
                case 8: clock.advance(std::chrono::milliseconds(random() % 8)); break;
                case 9: if (random() % 5 == 0) { network->disconnect(); connect(); } break;
            }
        }
        // 60 ms passes the largest 24 ms time-out, so every request still waiting is answered by
        // its timer.
        clock.advance(60ms);
        // Replaced requests must never be answered. Every other request must have been answered
        // exactly once, and nothing may remain pending.
        for (const auto& [n, count] : answerCount) {
            if (replaced.count(n)) {
                EXPECT_EQ(count, 0) << "replaced request " << n << " in round " << round;
            } else {
                EXPECT_EQ(count, 1) << "request " << n << " in round " << round;
            }
        }
        EXPECT_EQ(network->pendingRequestCount(), 0u);
    }
}

}  // namespace
}  // namespace zelcora
