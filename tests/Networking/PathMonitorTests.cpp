// The path monitor for real: the phone in a network namespace of its own,
// joined by a veth pair to the simulator in another, and the phone's address
// removed, added back, its interface taken down and up, and the route to the
// device moved to a second veth pair. Needs root (see Support/Privileged.hpp).

#include "Networking/WebSocketTransport.hpp"
#include "Support/ForkedChild.hpp"
#include "Support/NetworkNamespace.hpp"
#include "Support/Privileged.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Support/RunQueue.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/MainQueue.hpp>
#include <zelcora/ZelcoraDevice.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using testsupport::NetworkNamespace;

constexpr const char* deviceAddress = "10.77.1.1";
constexpr const char* phoneAddress = "10.77.1.2/24";

bool runPathUntil(const std::function<bool()>& done) {
    return testsupport::runUntil(mainQueue(), done, 5000ms);
}

class PathMonitorNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::runsAsRoot()) return testsupport::privilegedTestUnavailable("needs root for network namespaces");
        phoneSpace.emplace("phone");
        deviceSpace.emplace("device");
        for (const auto* space : {&*phoneSpace, &*deviceSpace}) {
            if (space->failure()) return testsupport::privilegedTestUnavailable(*space->failure());
        }
        const std::optional<std::string> failures[] = {
            phoneSpace->ip("link add zp0 type veth peer name zd0 netns " + deviceSpace->name()),
            phoneSpace->ip(std::string("addr add ") + phoneAddress + " dev zp0"),
            phoneSpace->ip("link set zp0 up"),
            deviceSpace->ip(std::string("addr add ") + deviceAddress + "/24 dev zd0"),
            deviceSpace->ip("link set zd0 up"),
        };
        for (const auto& failure : failures) {
            if (failure) return testsupport::privilegedTestUnavailable(*failure);
        }
        {
            // The simulator's socket and thread belong to the device's namespace.
            NetworkNamespace::Entered inDevice(*deviceSpace);
            if (!inDevice) return testsupport::privilegedTestUnavailable("cannot enter " + deviceSpace->name());
            simulator.emplace(simulator::DeviceSimulator::Options{deviceAddress, 0});
        }
        inPhone.emplace(*phoneSpace);
        if (!*inPhone) return testsupport::privilegedTestUnavailable("cannot enter " + phoneSpace->name());
        mainQueue().restart();
        mainQueue().poll();
    }

    void TearDown() override {
        mainQueue().restart();
        mainQueue().poll();
    }

    // Runs `ip` in the phone's namespace, each command in turn; a failure
    // stops the list and the test (ASSERT_NO_FATAL_FAILURE).
    void phoneIp(std::initializer_list<std::string> commands) {
        for (const auto& arguments : commands) {
            const auto failure = phoneSpace->ip(arguments);
            ASSERT_FALSE(failure) << *failure;
        }
    }

    std::optional<NetworkNamespace> phoneSpace;
    std::optional<NetworkNamespace> deviceSpace;
    std::optional<simulator::DeviceSimulator> simulator;
    std::optional<NetworkNamespace::Entered> inPhone;
};

// The client's path events, in order: "usable", "unusable", "reconnect".
class PathEvents {
public:
    struct Thrown {};

    explicit PathEvents(WebSocketTransport& client) {
        client.setEventCallback([this](const WebSocketEvent& event) {
            if (event.kind == WebSocketEvent::Kind::connected) connected = true;
            if (event.kind == WebSocketEvent::Kind::viabilityChanged) seen.push_back(event.flag ? "usable" : "unusable");
            if (event.kind == WebSocketEvent::Kind::reconnectSuggested) seen.push_back("reconnect");
            if (event.kind != WebSocketEvent::Kind::connected && std::exchange(throwOnce, false)) throw Thrown();
        });
    }
    bool waitFor(std::size_t count) {
        return runPathUntil([&] { return seen.size() >= count; });
    }

    bool connected = false;
    // Whether the next path event is told to a callback that throws.
    bool throwOnce = false;
    std::vector<std::string> seen;
};

std::unique_ptr<WebSocketTransport> clientOf(const simulator::DeviceSimulator& simulator) {
    return makeBeastWebSocket(WebSocketRequest{deviceAddress, simulator.port(), "/", {}, 5s});
}

TEST_F(PathMonitorNamespaceTest, TheClientReportsItsAddressGoingAndComingBack) {
    auto client = clientOf(*simulator);
    PathEvents events(*client);
    client->connect();
    ASSERT_TRUE(runPathUntil([&] { return events.connected; }));

    ASSERT_NO_FATAL_FAILURE(phoneIp({std::string("addr del ") + phoneAddress + " dev zp0"}));
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"unusable", "reconnect"}));

    ASSERT_NO_FATAL_FAILURE(phoneIp({std::string("addr add ") + phoneAddress + " dev zp0"}));
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"unusable", "reconnect", "usable"}));
}

// A callback that throws, caught around the application's loop, cuts that
// telling short but not the watch: the next change is reported.
TEST_F(PathMonitorNamespaceTest, ACallbackThatThrowsLeavesThePathWatched) {
    auto client = clientOf(*simulator);
    PathEvents events(*client);
    client->connect();
    ASSERT_TRUE(runPathUntil([&] { return events.connected; }));

    events.throwOnce = true;
    ASSERT_NO_FATAL_FAILURE(phoneIp({std::string("addr del ") + phoneAddress + " dev zp0"}));
    int caught = 0;
    ASSERT_TRUE(testsupport::runCatching<PathEvents::Thrown>([&caught] { return caught == 1; }, caught, 5000ms));
    EXPECT_EQ(events.seen, std::vector<std::string>{"unusable"});

    ASSERT_NO_FATAL_FAILURE(phoneIp({std::string("addr add ") + phoneAddress + " dev zp0"}));
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"unusable", "usable"}));
}

TEST_F(PathMonitorNamespaceTest, TheClientReportsItsInterfaceGoingDownAndUpWithoutAReconnect) {
    auto client = clientOf(*simulator);
    PathEvents events(*client);
    client->connect();
    ASSERT_TRUE(runPathUntil([&] { return events.connected; }));

    ASSERT_NO_FATAL_FAILURE(phoneIp({"link set zp0 down"}));
    ASSERT_TRUE(events.waitFor(1));
    ASSERT_NO_FATAL_FAILURE(phoneIp({"link set zp0 up"}));
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"unusable", "usable"}));
}

// A forked child holds copies of the client and of its routing socket, but
// the notifications stay the parent's: the path changes while the child runs
// its loop, and the parent, which runs its own only afterwards, hears of it.
TEST_F(PathMonitorNamespaceTest, AForkedChildTakesNoneOfItsParentsPathNotifications) {
    auto client = clientOf(*simulator);
    PathEvents events(*client);
    client->connect();
    ASSERT_TRUE(runPathUntil([&] { return events.connected; }));

    testsupport::ForkedChildOptions options;
    options.notified = &mainQueue();
    bool changed = false;
    options.meanwhile = [&] {
        if (!std::exchange(changed, true)) {
            EXPECT_FALSE(phoneSpace->ip(std::string("addr del ") + phoneAddress + " dev zp0"));
        }
    };
    const auto child = testsupport::runInForkedChild(
        [&events] {
            testsupport::runFor(mainQueue(), 1500ms);
            std::string seen = "path events:";
            for (const auto& event : events.seen) seen += " " + event;
            return std::vector<std::string>{seen};
        },
        options);
    EXPECT_EQ(child, (std::optional<std::vector<std::string>>({"path events:"})));

    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"unusable", "reconnect"}));
}

TEST_F(PathMonitorNamespaceTest, ADeviceHearsOfEveryChangeOfItsPath) {
    testsupport::ScopedRecordingTelemetry telemetry;
    std::vector<std::string> console;
    setDebugSink([&console](std::string_view line) { console.emplace_back(line); });
    auto device = ZelcoraDevice::create(deviceAddress, simulator->port(), std::nullopt);
    int suggestions = 0;
    device->onReconnectSuggestion = [&suggestions] { ++suggestions; };
    std::optional<bool> connected;
    device->connect(5.0, [&](bool ok) { connected = ok; });
    ASSERT_TRUE(runPathUntil([&] { return connected.has_value(); }));
    ASSERT_TRUE(*connected);
    // The connection object's own line for each event (debugPrint quotes its texts).
    const auto count = [&console](std::string_view event) {
        return std::count(console.begin(), console.end(), "[\"" + std::string(event) + "\"]");
    };
    const auto suggested = [&telemetry] {
        const auto names = telemetry.names();
        return std::count(names.begin(), names.end(), std::string(constants::deviceReconnectSuggested));
    };

    ASSERT_NO_FATAL_FAILURE(phoneIp({std::string("addr del ") + phoneAddress + " dev zp0"}));
    ASSERT_TRUE(runPathUntil([&] { return suggestions == 1; }));
    EXPECT_EQ(count("viabilityChanged"), 1);
    EXPECT_EQ(suggested(), 1);

    ASSERT_NO_FATAL_FAILURE(phoneIp({std::string("addr add ") + phoneAddress + " dev zp0"}));
    ASSERT_TRUE(runPathUntil([&] { return count("viabilityChanged") == 2; }));

    // The route to the device now leaves by a second veth pair.
    ASSERT_NO_FATAL_FAILURE(phoneIp({
        "link add zr0 type veth peer name zd1 netns " + deviceSpace->name(),
        "addr add 10.77.2.2/24 dev zr0",
        "link set zr0 up",
    }));
    ASSERT_FALSE(deviceSpace->ip("link set zd1 up"));
    ASSERT_NO_FATAL_FAILURE(phoneIp({std::string("route add ") + deviceAddress + "/32 dev zr0 src 10.77.2.2"}));
    ASSERT_TRUE(runPathUntil([&] { return suggestions == 2; }));
    EXPECT_EQ(suggested(), 2);
    EXPECT_EQ(count("reconnectSuggested"), 2);
    EXPECT_EQ(count("viabilityChanged"), 2);

    device.reset();
    setDebugSink({});
}

}  // namespace
}  // namespace zelcora
