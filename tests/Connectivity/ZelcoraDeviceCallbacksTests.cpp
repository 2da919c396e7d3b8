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

// The device's approval comes in a frame with new metadata, and
// onStatusChange throws on it; the application catches that around its loop.
// The start handler has the approval all the same: a cashier who saw a
// failure might charge the card twice.
TEST_F(DeviceTest, AnApprovalReachesItsStartWhenOnStatusChangeThrowsOnTheMetadataBesideIt) {
    struct Thrown {};
    connect();
    const auto terminal = device->terminal("terminal-token-T1001", "user-token-sara", false);
    device->onStatusChange = [](const DeviceStatus& status) {
        if (status.batteryInfo && status.batteryInfo->level == "41") throw Thrown();
    };
    simulator.scriptNext("purchase", simulator::Script{}.withMetadata({{"battery_level", "41"}}));
    const auto job = terminal->purchase("P-45", "INV-45", 12.5, true, false, true, 60, 3.0);
    std::vector<std::string> heard;
    job->start([&heard](const auto& result) {
        heard.push_back(!result ? result.error().description()
                                : result->status() == TransactionStatus::approved ? "approved" : "not approved");
    });
    int caught = 0;
    ASSERT_TRUE(testsupport::runCatching<Thrown>([&] { return !heard.empty(); }, caught));
    EXPECT_EQ(caught, 1);
    EXPECT_EQ(heard, std::vector<std::string>{"approved"});
    EXPECT_EQ(job->status(), JobStatus::completed);
}

TEST_F(DeviceTest, TheReconnectSuggestionReachesTheApplication) {
    netOf(*device)->publishNetworkEvent(NetworkEvent::reconnectSuggestion, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(calls, std::vector<std::string>{"reconnect"});
}

// ---- what the application may do inside a callback -------------------------

// A callback that clears itself, as a one-shot one does, and then reads what
// it captured; the call runs on a copy.
TEST_F(DeviceTest, ACallbackMayClearItselfAndStillReadItsCaptures) {
    const std::string note(64, 'n');  // long enough to live on the heap
    std::vector<std::string> heard;
    device->onDisconnect = [&, note](const DisconnectionReason&) {
        device->onDisconnect = nullptr;
        heard.push_back(note);
    };
    device->onPause = [&, note] {
        device->onPause = [] {};
        heard.push_back(note);
    };
    device->disconnect();
    netOf(*device)->publishNetworkEvent(NetworkEvent::pause, std::nullopt, std::nullopt, std::nullopt);
    device->disconnect();
    EXPECT_EQ(heard, (std::vector<std::string>{note, note}));
}

// An application that makes sure it is disconnected from onDisconnect, after
// its own disconnect and after the device's: the end is told once, and the
// device connects again. Bounded, so that an end told again and again shows
// as a count.
TEST_F(DeviceTest, ADisconnectFromOnDisconnectEndsNothingMore) {
    const struct {
        const char* name;
        std::function<bool()> end;
        bool manual;
    } cases[] = {
        {"the application disconnects", [this] {
             device->disconnect();
             return true;
         }, true},
        {"the device closes", [this] { return simulator.closeNormally(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        telemetry.clearEvents();
        std::vector<std::string> told;
        device->onDisconnect = [&](const DisconnectionReason& reason) {
            told.push_back(reason.description());
            if (told.size() < 50) device->disconnect();
        };
        ASSERT_TRUE(c.end());
        ASSERT_TRUE(runUntil([&] { return !told.empty(); }));
        runUntil([] { return false; }, 100ms);  // room for an end told again
        EXPECT_EQ(told.size(), 1u);
        EXPECT_EQ(told.front() == "Manual.", c.manual) << told.front();
        const auto names = eventNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), "ios_device_disconnected"), 1);
        EXPECT_FALSE(netOf(*device)->isConnected());
        device->onDisconnect = nullptr;
        connect();
    }
}

// The application may let go of the device, and with it the session's user
// and terminal, inside any callback or handler the device calls.
TEST_F(DeviceTest, TheApplicationMayReleaseTheDeviceInsideACallback) {
    using Device = std::shared_ptr<ZelcoraDevice>;
    // Each holds the application's only reference in `d`, lets go of it
    // inside the callback, and calls the device through a plain reference.
    const struct {
        const char* name;
        std::function<void(Device& d)> run;
    } cases[] = {
        {"onDisconnect, inside disconnect()",
         [](Device& d) {
             d->onDisconnect = [&d](const DisconnectionReason&) { d.reset(); };
             ZelcoraDevice& device = *d;
             device.disconnect();
         }},
        {"onLogout, inside forceLogout()",
         [](Device& d) {
             d->terminal("t-1", "u-1", false);
             d->onLogout = [&d](const auto&, const auto&, LogoutReason) { d.reset(); };
             ZelcoraDevice& device = *d;
             device.forceLogout();
         }},
        {"onTerminalDisconnect, inside forceLogout()",
         [](Device& d) {
             d->user("u-1");
             d->onTerminalDisconnect = [&d](const auto&) { d.reset(); };
             ZelcoraDevice& device = *d;
             device.forceLogout();
         }},
        {"a refused ping's handler",
         [](Device& d) {
             ZelcoraDevice& device = *d;
             device.ping(1.0, [&d](bool) { d.reset(); });
         }},
        {"a refused login's handler",
         [](Device& d) {
             ZelcoraDevice& device = *d;
             device.login(LoginMethod::mobile("+966500000001"), false, 30, 1.0, [&d](const auto&) { d.reset(); });
         }},
        {"a refused connect's handler",
         [](Device& d) {
             d = ZelcoraDevice::create("", 0, std::nullopt);
             ZelcoraDevice& device = *d;
             device.connect(1.0, [&d](bool) { d.reset(); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device released = ZelcoraDevice::create("192.0.2.1", 1, std::nullopt);
        drain();
        c.run(released);
        EXPECT_FALSE(released);
        drain();
    }
}

// An empty handler is accepted and simply not called.
TEST_F(DeviceTest, EveryOperationTakesAnEmptyHandler) {
    device->ping(1.0, nullptr);
    device->login(LoginMethod::mobile("+966500000001"), false, 30, 1.0, nullptr);
    device->logout(false, 30, 1.0, nullptr);
    device->connectToTerminal("T1", "u-1", false, 30, 1.0, nullptr);
    ZelcoraDevice::create("", 0, std::nullopt)->connect(1.0, nullptr);
    connect();
    device->ping(1.0, nullptr);
    ASSERT_TRUE(simulator.waitForOperation("ping", testsupport::bound, drain));
    EXPECT_TRUE(runUntil([&] { return netOf(*device)->pendingRequestCount() == 0; }));
}

// The session's terminal is dropped and the application told, which may let
// go of its own reference there; the terminal's own subscription then finds
// it gone.
TEST_F(DeviceTest, TheApplicationMayReleaseTheTerminalWhenItIsDisconnected) {
    auto terminal = device->terminal("t-1", "u-1", false);
    const std::weak_ptr<ZelcoraTerminal> watched = terminal;
    drain();
    device->onTerminalDisconnect = [&](const std::optional<std::string>&) { terminal.reset(); };
    netOf(*device)->publishNetworkEvent(NetworkEvent::terminalDisconnected, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(device->auth()->terminal());
}

}  // namespace
}  // namespace zelcora
