// Device discovery against the real avahi-daemon of the ctest fixture: the
// simulator advertised as a device is found, resolved to its loopback address
// and port, connected to, and dropped when it goes.
//
// Every service in the fixture's namespace resolves to 127.0.0.1, and the
// list holds one device per address, so these tests run alone (CMakeLists.txt).

#include "Connectivity/DeviceAccess.hpp"
#include "Connectivity/ServiceDiscovery.hpp"
#include "Connectivity/ZelcoraBrowser.hpp"
#include "Discovery/DiscoveryEnvironment.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Support/RunQueue.hpp"

#include <zelcora/DebugConsole.hpp>
#include <zelcora/MainQueue.hpp>
#include <zelcora/Zelcora.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using testsupport::context;
using testsupport::property;
using testsupport::patience;
using testsupport::runFor;
using testsupport::runUntil;
using testsupport::uniqueName;
using DeviceList = std::vector<std::shared_ptr<ZelcoraDevice>>;

std::size_t listedDevices(const testsupport::RecordedEvent& event) {
    const Property* list = property(event, "Device List");
    return list && list->as<PropertyList>() ? list->as<PropertyList>()->size() : 999;
}

class DeviceDiscoveryTest : public testsupport::DiscoveryTest {
public:
    void SetUp() override {
        DiscoveryTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(waitUntilNoServices()) << "services of earlier tests are still announced";
    }

    // The daemon keeps a withdrawn service for a moment; a device list made
    // meanwhile would hold it at the same address as this test's.
    static bool waitUntilNoServices() {
        std::set<std::string> present;
        auto browser = ServiceBrowser::create();
        browser->start(std::string(constants::serviceType), std::string(constants::serviceDomain),
                       {[&](const auto& service) { present.insert(service->identity().name); },
                        [&](const auto& service) { present.erase(service->identity().name); }});
        // By then the daemon has reported what it holds.
        runFor(mainQueue(), 1500ms);
        return runUntil(mainQueue(), [&] { return present.empty(); }, patience);
    }

    void TearDown() override { testsupport::drain(); }

    Zelcora::DeviceListHandler recordLists() {
        return [this](const DeviceList& devices) { lists.push_back(devices); };
    }
    bool waitForLists(std::size_t count) {
        return runUntil(mainQueue(), [&] { return lists.size() >= count; }, patience);
    }

    testsupport::ScopedRecordingTelemetry telemetry;
    simulator::DeviceSimulator simulator;
    std::vector<DeviceList> lists;
};

TEST_F(DeviceDiscoveryTest, FindsTheSimulatorConnectsToItAndDropsItWhenItGoes) {
    Zelcora zelcora;
    telemetry.clearEvents();
    std::vector<std::string> console;
    setDebugSink([&console](std::string_view line) { console.emplace_back(line); });
    zelcora.startDeviceDiscovery(recordLists());
    const std::string name = uniqueName("device");
    auto publisher = publish(name, simulator.port());

    ASSERT_TRUE(waitForLists(1));
    setDebugSink({});
    // The service's text form: name, type and domain, a dot between each.
    for (const std::string line : {"Did set service: ", "sender: "})
        EXPECT_EQ(std::count(console.begin(), console.end(), "[\"" + line + name + "._zcterminal._tcp.local\"]"), 1)
            << line;
    ASSERT_EQ(lists[0].size(), 1u);
    const auto device = lists[0][0];
    EXPECT_EQ(device->info().ip, "127.0.0.1");
    EXPECT_EQ(device->info().port, simulator.port());
    EXPECT_EQ(device->info().name, std::optional<std::string>(name));
    const auto* started = telemetry.last("ios_device_discovery_started");
    ASSERT_TRUE(started) << "recorded after the handler";
    EXPECT_EQ(listedDevices(*started), 1u);

    std::optional<bool> connected;
    device->connect(2.0, [&](bool ok) { connected = ok; });
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return connected.has_value(); }, 5s));
    EXPECT_TRUE(*connected);
    std::optional<bool> pinged;
    device->ping(2.0, [&](bool ok) { pinged = ok; });
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return pinged.has_value(); }, 5s));
    EXPECT_TRUE(*pinged);

    // Gone from the network: dropped by the address it last resolved to.
    publisher.reset();
    ASSERT_TRUE(waitForLists(2));
    EXPECT_TRUE(lists[1].empty());
    EXPECT_TRUE(internal::Access<ZelcoraDevice>::net(*device)->isConnected()) << "the application's device keeps its session";
    EXPECT_EQ(listedDevices(*telemetry.last("ios_device_discovery_started")), 0u);

    // Stopping reports the empty list once more, after the stop is recorded.
    telemetry.clearEvents();
    zelcora.stopDeviceDiscovery();
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_TRUE(lists[2].empty());
    EXPECT_EQ(telemetry.names(),
              (std::vector<std::string>{"ios_device_discovery_stopped", "ios_device_discovery_started"}));
    device->disconnect();
}

TEST_F(DeviceDiscoveryTest, ServicesOnOneAddressMakeOneDevice) {
    auto browser = ZelcoraBrowser::create();
    browser->startBrowsing(recordLists());
    auto first = publish(uniqueName("first"), simulator.port());
    auto second = publish(uniqueName("second"), 40101);

    // Both resolved: the second took itself out of the pending list.
    ASSERT_TRUE(runUntil(
        mainQueue(), [&] { return browser->pendingDeviceList().empty() && browser->finalDeviceList().size() == 1; },
        patience))
        << "pending " << browser->pendingDeviceList().size() << ", listed " << browser->finalDeviceList().size();
    runFor(mainQueue(), 500ms);
    ASSERT_EQ(lists.size(), 1u) << "the second device on that address is dropped without a report";
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_TRUE(browser->pendingDeviceList().empty());

    browser->stopBrowsing();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_TRUE(lists[1].empty());
    EXPECT_TRUE(browser->finalDeviceList().empty());
    second.reset();
    runFor(mainQueue(), 500ms);
    EXPECT_EQ(lists.size(), 2u) << "a stopped browser reports nothing more";
}

// A further resolution of a listed device's service makes the device anew on
// the address it gives: the session on the old address ends and answers what
// it owed, and the list, which holds that same device, stays as it was.
TEST_F(DeviceDiscoveryTest, AListedDeviceWhoseServiceMovesIsMadeAnewOnTheNewAddress) {
    simulator::DeviceSimulator movedSimulator({.address = "127.0.0.2", .port = simulator.port()});
    auto browser = ZelcoraBrowser::create();
    browser->startBrowsing(recordLists());
    auto publisher = publishOnOwnHost(uniqueName("moving"), simulator.port(), "127.0.0.1");
    ASSERT_TRUE(waitForLists(1));
    ASSERT_EQ(lists[0].size(), 1u);
    const auto device = lists[0][0];
    ASSERT_EQ(device->info().ip, "127.0.0.1");
    ASSERT_TRUE(testsupport::connectAndWait(*device));

    simulator.scriptNext("ping", simulator::Script::never());
    std::vector<bool> pings;
    device->ping(60.0, [&](bool ok) { pings.push_back(ok); });
    ASSERT_TRUE(simulator.waitForOperation("ping", testsupport::bound, testsupport::drain));

    publisher->moveTo("127.0.0.2");
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return device->info().ip == "127.0.0.2"; }, patience));
    const auto& net = internal::Access<ZelcoraDevice>::net(*device);
    EXPECT_EQ(net->ip(), "127.0.0.2");
    EXPECT_FALSE(net->isConnected());
    ASSERT_TRUE(runUntil(mainQueue(), [&] { return !pings.empty(); }, 5s));
    EXPECT_EQ(pings, std::vector<bool>{false});

    EXPECT_TRUE(testsupport::connectAndWait(*device)) << "the device connects on its new address";
    EXPECT_TRUE(movedSimulator.waitForConnection(0, testsupport::bound, testsupport::drain));
    runFor(mainQueue(), 200ms);
    EXPECT_EQ(lists.size(), 1u);
    EXPECT_EQ(browser->finalDeviceList(), ZelcoraBrowser::DeviceList{device});
    EXPECT_EQ(pings.size(), 1u);
    browser->stopBrowsing();
    device->disconnect();
}

TEST_F(DeviceDiscoveryTest, AReplacedOrReleasedSearchReportsNothingMore) {
    std::vector<DeviceList> replaced;
    {
        Zelcora zelcora;
        zelcora.startDeviceDiscovery([&](const DeviceList& devices) { replaced.push_back(devices); });
        zelcora.startDeviceDiscovery(recordLists());
        auto publisher = publish(uniqueName("replaced"), simulator.port());
        ASSERT_TRUE(waitForLists(1));
    }
    EXPECT_TRUE(replaced.empty());
    // The entry object is gone: its search with it.
    auto publisher = publish(uniqueName("after"), simulator.port());
    runFor(mainQueue(), 2s);
    EXPECT_EQ(lists.size(), 1u);
}

}  // namespace
}  // namespace zelcora
