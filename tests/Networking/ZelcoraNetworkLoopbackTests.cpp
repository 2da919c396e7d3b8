// The connection object with its real WebSocket client against the device
// simulator over loopback.

#include "Networking/ZelcoraNetwork.hpp"
#include "Support/Answers.hpp"
#include "Support/RunQueue.hpp"
#include "Terminal/GeneralPayload.hpp"

#include <zelcora/MainQueue.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using simulator::DeviceSimulator;
using simulator::HandshakeMode;
using simulator::Malformation;
using simulator::Script;
using NetworkEvent = ZelcoraNetwork::NetworkEvent;

using testsupport::bound;
using testsupport::drain;
using testsupport::runUntil;
using Outcome = testsupport::Answers<ZelcoraNetwork::ReplyResult>;

// Builds a request of the given operation with a user token; tests read its header id after
// sending it to match device frames and progress events.
NetworkMessage<GeneralPayload> message(OperationType operation) {
    return NetworkMessage<GeneralPayload>(operation, AuthInfo{"user-token", std::nullopt, std::nullopt}, GeneralPayload{true, 30});
}

// Each test gets its own simulator and a connection object aimed at it; device is declared before
// network because network's initializer reads device's address and port.
class ZelcoraNetworkLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        drain();
        // Records each event as a string so tests can match it with saw(); a call with no
        // disconnection, logout or metadata argument is taken to be the pause.
        network->subscribeToNetworkEvents(
            {NetworkEvent::disconnect, NetworkEvent::pause, NetworkEvent::logout, NetworkEvent::metadataUpdate}, "test",
            [this](auto disconnection, auto logout, auto metadata) {
                if (disconnection) events.push_back("disconnect:" + disconnection->description());
                else if (logout) events.push_back("logout:" + logout->description());
                else if (metadata) events.push_back("metadata");
                else events.push_back("pause");
            });
    }

    // The connection is released first so that drain() then runs whatever its ending queued while
    // the fixture and its events vector still exist.
    void TearDown() override {
        network.reset();
        drain();
    }

    // Connects with a 2 s limit and runs the queue until the handler answers; an ASSERT here only
    // leaves this helper, so the calling test carries on after a failure.
    void connect() {
        std::optional<bool> answer;
        network->connect(2.0, [&](bool ok) { answer = ok; });
        ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
        ASSERT_TRUE(*answer);
    }

    // Searches every recorded event, not just the last, because several may arrive for one action.
    bool saw(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }

    DeviceSimulator device;
    std::shared_ptr<ZelcoraNetwork> network = ZelcoraNetwork::create(device.address(), device.port());
    std::vector<std::string> events;
};

// Connection record 0 is the first session the simulator accepted; its upgrade request must carry
// metadata JSON with all six keys.
TEST_F(ZelcoraNetworkLoopbackTest, ConnectsWithThePhoneMetadataInTheUpgradeHeader) {
    connect();
    EXPECT_TRUE(network->isConnected());
    auto record = device.waitForConnection(0, bound);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->deviceInfoJson);
    const auto& metadata = record->deviceInfoJson->as_object();
    for (const char* key : {"platform", "device_id", "device_user", "os_version", "ip_address", "stats"}) {
        EXPECT_TRUE(metadata.contains(key)) << key;
    }
}

TEST_F(ZelcoraNetworkLoopbackTest, ARequestIsOneBinaryFrameAndItsReplyPayloadComesBack) {
    connect();
    // Scripts exactly one reply for the next userInfo frame.
    device.scriptNext("userInfo", Script::reply(R"({"status":"success","response":{"name":"x"}})"));
    Outcome outcome;
    auto request = message(OperationType::userInfo);
    network->request(request, 2.0, outcome.handler());
    ASSERT_TRUE(runUntil([&] { return outcome.answered(); }));
    ASSERT_TRUE(outcome.first()) << outcome.first().error().description();
    // The reply's payload is handed back as the raw string the device sent, not re-encoded.
    EXPECT_EQ(outcome.first()->payload, R"({"status":"success","response":{"name":"x"}})");

    auto frame = device.waitForOperation("userInfo", bound);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->binary);
    EXPECT_EQ(frame->problem, "");
    // The id the device read must be the request's own header id, and nothing may be left pending
    // once the reply has been matched.
    EXPECT_EQ(frame->id, *request.header->id);
    EXPECT_EQ(network->pendingRequestCount(), 0u);
}

// The first request gets three progress events and then its reply; the second gets five progress
// events and never a reply, and it must still time out at 0.3 s.
TEST_F(ZelcoraNetworkLoopbackTest, ProgressEventsArriveBeforeTheReplyAndDoNotExtendTheTimeOut) {
    connect();
    device.scriptNext("purchase", Script::reply(R"({"status":"success"})").withProgress(3));
    Outcome request, progress;
    auto purchase = message(OperationType::purchase);
    network->request(purchase, 2.0, request.handler());
    // Progress is registered under the request's id after the request is sent.
    network->registerEvent(*purchase.header->id, OperationType::purchase, progress.handler());
    ASSERT_TRUE(runUntil([&] { return request.answered(); }));
    EXPECT_EQ(progress.results->size(), 3u);

    device.scriptNext("purchase", Script::never().withProgress(5));
    Outcome silent, silentProgress;
    auto second = message(OperationType::purchase);
    network->request(second, 0.3, silent.handler());
    network->registerEvent(*second.header->id, OperationType::purchase, silentProgress.handler());
    ASSERT_TRUE(runUntil([&] { return silent.answered(); }));
    EXPECT_EQ(silent.first().error().kind(), MessageTransportError::Kind::timedOut);
}

// A reply with no type fails its request at once with a description; the other three kinds are
// ignored, so their requests end only by the 0.2 s timeout.
TEST_F(ZelcoraNetworkLoopbackTest, AMalformedReplyIsDroppedOrFailsAsItsHeaderSays) {
    connect();
    device.scriptNext("userInfo", Script::malformed(Malformation::noType));
    Outcome noType;
    network->request(message(OperationType::userInfo), 2.0, noType.handler());
    ASSERT_TRUE(runUntil([&] { return noType.answered(); }));
    EXPECT_EQ(noType.first().error().description(),
              "Failed to receive a response. Reason: Response header is missing a type.");

    for (auto kind : {Malformation::objectPayload, Malformation::badJson, Malformation::textFrame}) {
        device.scriptNext("userInfo", Script::malformed(kind));
        Outcome dropped;
        network->request(message(OperationType::userInfo), 0.2, dropped.handler());
        ASSERT_TRUE(runUntil([&] { return dropped.answered(); }));
        EXPECT_EQ(dropped.first().error().kind(), MessageTransportError::Kind::timedOut);
    }
}

TEST_F(ZelcoraNetworkLoopbackTest, TheDevicesPauseAndLogoutFailTheRequestsInFlight) {
    connect();
    // Unlike scriptNext, this script is not limited to the next frame, so the second userInfo
    // request below also goes unanswered.
    device.script("userInfo", Script::never());
    Outcome paused;
    network->request(message(OperationType::userInfo), 5.0, paused.handler());
    // The pause is sent only after the device has the request, so the request is in flight when
    // the pause arrives.
    ASSERT_TRUE(device.waitForOperation("userInfo", bound, drain));
    ASSERT_TRUE(device.sendUnsolicited("pause"));
    ASSERT_TRUE(runUntil([&] { return paused.answered(); }));
    EXPECT_EQ(paused.first().error().description(), "Failed to receive a response. Reason: Terminal is paused.");
    EXPECT_TRUE(saw("pause"));

    Outcome loggedOut;
    network->request(message(OperationType::userInfo), 5.0, loggedOut.handler());
    ASSERT_TRUE(device.waitForOperation("userInfo", bound, drain, 1));
    ASSERT_TRUE(device.sendUnsolicited("logout"));
    ASSERT_TRUE(runUntil([&] { return loggedOut.answered(); }));
    EXPECT_EQ(loggedOut.first().error().description(),
              "Failed to receive a response. Reason: User has logged out. Case: Terminal requested.");
    EXPECT_TRUE(saw("logout:Terminal requested."));
}

struct SocketEndCase {
    const char* name;
    std::function<bool(DeviceSimulator&)> end;
    const char* event;
};

// The same connection object reconnects for each case, and events is cleared so saw() judges only
// that case.
TEST_F(ZelcoraNetworkLoopbackTest, TheDeviceEndingTheSessionIsMappedToItsReason) {
    const SocketEndCase cases[] = {
        {"close frame", [](DeviceSimulator& d) { return d.closeNormally(); }, "disconnect:Peer disconnected."},
        {"dropped TCP", [](DeviceSimulator& d) { return d.dropConnection(); }, "disconnect:Peer closed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        connect();
        device.script("userInfo", Script::never());
        Outcome outcome;
        network->request(message(OperationType::userInfo), 5.0, outcome.handler());
        // Waits until the request is pending, so its failure comes from the session ending rather
        // than from being sent too late.
        ASSERT_TRUE(runUntil([&] { return network->pendingRequestCount() == 1; }));
        ASSERT_TRUE(c.end(device));
        ASSERT_TRUE(runUntil([&] { return outcome.answered(); }));
        EXPECT_FALSE(network->isConnected());
        EXPECT_TRUE(saw(c.event)) << (events.empty() ? "" : events.back());
        // The error's case text is the event text without its "disconnect:" prefix, e.g. "Peer
        // closed.".
        EXPECT_EQ(outcome.first().error().description(),
                  "Failed to receive a response. Reason: Web socket has disconnected. Case: " +
                      std::string(c.event).substr(std::string("disconnect:").size()));
    }
}

// An application callback that throws through the client's own handler, and
// the application catches it around its loop: the session goes on reading, so
// a reply still comes and the device's close is still told.
TEST_F(ZelcoraNetworkLoopbackTest, ACallbackThatThrowsLeavesTheSessionReading) {
    struct Thrown {};
    for (const bool fromConnectHandler : {true, false}) {
        SCOPED_TRACE(fromConnectHandler ? "the connect handler throws" : "a subscriber to the device's metadata throws");
        int caught = 0;
        bool thrown = false;
        // std::exchange makes only the first call throw; later calls find thrown already set.
        const auto throwOnce = [&thrown] {
            if (!std::exchange(thrown, true)) throw Thrown();
        };
        if (fromConnectHandler) {
            // Throws only on a successful connect, so the session is open when the exception
            // escapes.
            network->connect(2.0, [&throwOnce](bool ok) {
                if (ok) throwOnce();
            });
        } else {
            connect();
            network->subscribeToNetworkEvents({NetworkEvent::metadataUpdate}, "thrower",
                                              [&throwOnce](auto&&...) { throwOnce(); });
            drain();
            ASSERT_TRUE(device.sendMetadataUpdate());
        }
        // Runs the queue, catching Thrown as an application would around its loop, until exactly
        // one has been caught.
        ASSERT_TRUE(testsupport::runCatching<Thrown>([&caught] { return caught == 1; }, caught));
        EXPECT_TRUE(network->isConnected());

        device.scriptNext("userInfo", Script::reply(R"({"status":"success"})"));
        Outcome outcome;
        network->request(message(OperationType::userInfo), 2.0, outcome.handler());
        ASSERT_TRUE(runUntil([&] { return outcome.answered(); }));
        EXPECT_TRUE(outcome.first()) << outcome.first().error().description();

        // Cleared so that the close below is judged alone.
        events.clear();
        ASSERT_TRUE(device.closeNormally());
        EXPECT_TRUE(runUntil([&] { return saw("disconnect:Peer disconnected."); }));
        network->unsubscribeToNetworkEvents("thrower");
        drain();
    }
}

TEST_F(ZelcoraNetworkLoopbackTest, DisconnectClosesWithNormalClosure) {
    connect();
    network->disconnect();
    EXPECT_FALSE(network->isConnected());
    // Checked right after disconnect() without running the queue, so the Manual event must be told
    // inside the call.
    EXPECT_TRUE(saw("disconnect:Manual."));
    auto record = device.waitForEnd(0, bound, drain);
    ASSERT_TRUE(record);
    // 1000 is the WebSocket normal-closure code.
    EXPECT_EQ(record->closeCode, std::optional<std::uint16_t>(1000));
}

TEST_F(ZelcoraNetworkLoopbackTest, AFailedHandshakeAnswersFalseByTheTimer) {
    // Each mode uses a fresh connection object, and its 0.3 s timer is what answers false.
    for (auto mode : {HandshakeMode::refuse, HandshakeMode::stall}) {
        device.setHandshake(mode);
        auto other = ZelcoraNetwork::create(device.address(), device.port());
        std::optional<bool> answer;
        other->connect(0.3, [&](bool ok) { answer = ok; });
        ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
        EXPECT_FALSE(*answer);
        EXPECT_FALSE(other->isConnected());
    }
}

TEST_F(ZelcoraNetworkLoopbackTest, NothingListeningAnswersFalse) {
    // A port that was just free: bind, read it, release it.
    std::uint16_t port = 0;
    {
        boost::asio::ip::tcp::acceptor acceptor(mainQueue(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = acceptor.local_endpoint().port();
    }
    auto nobody = ZelcoraNetwork::create("127.0.0.1", port);
    std::optional<bool> answer;
    nobody->connect(0.3, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
}

TEST_F(ZelcoraNetworkLoopbackTest, AnIpv6AddressIsBracketedIntoTheUrl) {
    boost::system::error_code ec;
    // The test is skipped when ::1 cannot be bound; the probe is closed before the simulator binds
    // its own port.
    boost::asio::ip::tcp::acceptor probe(mainQueue());
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
    probe.close();

    DeviceSimulator v6(DeviceSimulator::Options{"::1", 0});
    auto net6 = ZelcoraNetwork::create("::1", v6.port());
    std::optional<bool> answer;
    net6->connect(2.0, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
}

}  // namespace
}  // namespace zelcora
