// The device's application callbacks: what the device sends or the
// connection reports, and what the application and the analytics see of it.

#include "Connectivity/DeviceFixture.hpp"

#include "Networking/ZelcoraNetwork.hpp"

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using testsupport::context;
using testsupport::property;
using testsupport::DeviceTest;
using testsupport::netOf;
using testsupport::drain;
using testsupport::runUntil;
using NetworkEvent = ZelcoraNetwork::NetworkEvent;

// Every message of the simulator carries its metadata, so a status change
// comes first; these tests look at what follows it.
std::vector<std::string> withoutStatus(const std::vector<std::string>& calls) {
    std::vector<std::string> result;
    for (const auto& c : calls) {
        if (c.rfind("status:", 0) != 0) result.push_back(c);
    }
    return result;
}

TEST_F(DeviceTest, TheDevicesPauseAndResumeReachTheApplication) {
    connect();
    ASSERT_TRUE(simulator.sendUnsolicited("pause"));
    ASSERT_TRUE(runUntil([&] { return !withoutStatus(calls).empty(); }));
    ASSERT_TRUE(simulator.sendUnsolicited("resume"));
    ASSERT_TRUE(runUntil([&] { return withoutStatus(calls).size() == 2; }));
    EXPECT_EQ(withoutStatus(calls), (std::vector<std::string>{"pause", "resume"}));
    const auto names = eventNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "ios_device_paused"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "ios_device_resumed"), names.end());
}

TEST_F(DeviceTest, TheWayTheSessionEndsReachesOnDisconnectWithItsReason) {
    struct Case {
        const char* name;
        std::function<bool(simulator::DeviceSimulator&)> end;
        std::vector<std::string> accepted;  // what the client may report for it
    };
    const std::vector<Case> cases{
        {"close frame", [](auto& s) { return s.closeNormally(); }, {"disconnect:Peer closed.", "disconnect:Peer disconnected."}},
        {"reset", [](auto& s) { return s.dropConnection(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        calls.clear();
        ASSERT_TRUE(c.end(simulator));
        ASSERT_TRUE(runUntil([&] { return !withoutStatus(calls).empty(); }));
        const auto ended = withoutStatus(calls);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].rfind("disconnect:", 0), 0u);
        if (!c.accepted.empty()) {
            EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), ended[0]), c.accepted.end()) << ended[0];
        }
        const auto* event = telemetry.last("ios_device_disconnected");
        ASSERT_TRUE(event);
        EXPECT_EQ(*property(*event, "Disconnection Reason"), Property(ended[0].substr(std::string("disconnect:").size())));
        EXPECT_FALSE(netOf(*device)->isConnected());
    }
}

TEST_F(DeviceTest, AStatusIsReportedOnlyWhenItChangesUntilTheApplicationDisconnects) {
    connect();
    ASSERT_TRUE(simulator.sendMetadataUpdate({{"battery_level", "80"}}));
    ASSERT_TRUE(simulator.sendMetadataUpdate({{"battery_level", "80"}}));
    ASSERT_TRUE(simulator.sendMetadataUpdate({{"battery_level", "79"}}));
    ASSERT_TRUE(runUntil([&] { return calls.size() == 2; }));
    ASSERT_TRUE(simulator.sendMetadataUpdate({{"battery_level", "79"}}));
    runUntil([] { return false; }, 100ms);
    EXPECT_EQ(calls, (std::vector<std::string>{"status:80", "status:79"}));

    // A disconnection the device caused keeps the last status...
    ASSERT_TRUE(simulator.dropConnection());
    ASSERT_TRUE(runUntil([&] { return calls.size() == 3; }));
    connect();
    ASSERT_TRUE(simulator.sendMetadataUpdate({{"battery_level", "79"}}));
    runUntil([] { return false; }, 100ms);
    EXPECT_EQ(calls.size(), 3u) << calls.back();

    // ...the application's own disconnect forgets it.
    device->disconnect();
    connect();
    ASSERT_TRUE(simulator.sendMetadataUpdate({{"battery_level", "79"}}));
    ASSERT_TRUE(runUntil([&] { return calls.size() == 5; }));
    EXPECT_EQ(calls[4], "status:79");
    // The status has no analytics event of its own.
    for (const auto& name : eventNames()) EXPECT_EQ(name.find("status"), std::string::npos) << name;
}

// Events published on the connection object the way it publishes them, with
// no callback set: the analytics events are recorded all the same, and an
// event without the value its handler needs changes nothing.
TEST_F(DeviceTest, EventsWithoutCallbacksAreStillRecordedAndIncompleteOnesIgnored) {
    auto bare = ZelcoraDevice::create("192.0.2.1", 1, std::nullopt);
    drain();
    auto& net = *netOf(*bare);
    struct Case {
        NetworkEvent event;
        std::optional<DisconnectionReason> disconnection;
        const char* recorded;  // nullptr: nothing
    };
    const std::vector<Case> cases{
        {NetworkEvent::pause, std::nullopt, "ios_device_paused"},
        {NetworkEvent::resume, std::nullopt, "ios_device_resumed"},
        {NetworkEvent::reconnectSuggestion, std::nullopt, "ios_device_reconnect_suggested"},
        {NetworkEvent::disconnect, DisconnectionReason::peerClosed(), "ios_device_disconnected"},
        {NetworkEvent::disconnect, std::nullopt, nullptr},
        {NetworkEvent::metadataUpdate, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.event));
        telemetry.clearEvents();
        net.publishNetworkEvent(c.event, c.disconnection, std::nullopt, std::nullopt);
        if (c.recorded) {
            EXPECT_EQ(eventNames(), std::vector<std::string>{c.recorded});
        } else {
            EXPECT_TRUE(eventNames().empty());
        }
    }
}

TEST_F(DeviceTest, TheReconnectSuggestionReachesTheApplication) {
    netOf(*device)->publishNetworkEvent(NetworkEvent::reconnectSuggestion, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(calls, std::vector<std::string>{"reconnect"});
}

}  // namespace
}  // namespace zelcora
