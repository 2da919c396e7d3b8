// The entry object without a network to search: telemetry at start, devices
// for known addresses, stopping a search, and what the application may do
// inside the report a stop makes.

#include "Connectivity/DeviceAccess.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Support/RunQueue.hpp"

#include <zelcora/MainQueue.hpp>
#include <zelcora/Zelcora.hpp>

#include <gtest/gtest.h>

namespace zelcora {
namespace {

// Two entry objects are made, yet crash reporting starts once and the logger is set up once: the
// start-up happens once per process.
TEST(Zelcora, StartsCrashReportingThenTheLoggerOncePerProcess) {
    testsupport::ScopedRecordingTelemetry telemetry;
    Zelcora first;
    Zelcora second;
    EXPECT_EQ(telemetry.journal->starts.size(), 1u);
    EXPECT_EQ(telemetry.journal->messages, std::vector<std::string>{"Analytics initialized!"});
    EXPECT_EQ(telemetry.journal->setups.size(), 1u);
    EXPECT_EQ(telemetry.names(), std::vector<std::string>{"Logger initialized!"});
}

// clearEvents drops the start-up events, so the empty-journal check below covers only device
// creation. An empty address with port 0 is accepted too.
TEST(Zelcora, HandsOutADeviceForAnyAddressWithoutRecordingAnything) {
    testsupport::ScopedRecordingTelemetry telemetry;
    Zelcora zelcora;
    telemetry.clearEvents();
    for (const auto& [ip, port] : std::vector<std::pair<std::string, std::uint16_t>>{{"10.1.2.3", 8765}, {"", 0}}) {
        auto device = zelcora.device(ip, port);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->info().ip, ip);
        EXPECT_EQ(device->info().port, port);
        EXPECT_FALSE(device->info().name);
        EXPECT_TRUE(internal::Access<ZelcoraDevice>::net(*device));
        EXPECT_TRUE(device->auth());
    }
    EXPECT_TRUE(telemetry.journal->events.empty());
    testsupport::drain();
}

TEST(Zelcora, StoppingASearchThatNeverRanOnlyRecordsTheStop) {
    testsupport::ScopedRecordingTelemetry telemetry;
    Zelcora zelcora;
    telemetry.clearEvents();
    zelcora.stopDeviceDiscovery();
    // Stopping a search that never started still records exactly one stop event, and its Function
    // context names the method.
    EXPECT_EQ(telemetry.names(), std::vector<std::string>{"ios_device_discovery_stopped"});
    EXPECT_EQ(*testsupport::context(telemetry.journal->events[0], "Function"), Property("stopDeviceDiscovery()"));
}

// Stopping reports the empty list once more; a handler may start the search
// again there, and the new search goes on.
TEST(Zelcora, TheLastReportOfAStoppedSearchMayStartANewOne) {
    testsupport::ScopedRecordingTelemetry telemetry;
    Zelcora zelcora;
    std::vector<std::string> reports;
    zelcora.startDeviceDiscovery([&](const auto& devices) {
        reports.push_back("first:" + std::to_string(devices.size()));
        zelcora.startDeviceDiscovery([&](const auto& again) { reports.push_back("second:" + std::to_string(again.size())); });
    });
    zelcora.stopDeviceDiscovery();
    EXPECT_EQ(reports, std::vector<std::string>{"first:0"});
    zelcora.stopDeviceDiscovery();
    EXPECT_EQ(reports, (std::vector<std::string>{"first:0", "second:0"}));
    testsupport::drain();
}

// The handler destroys the entry object inside its own stop call. So stopDeviceDiscovery must not
// use the object after the report returns, and the report must arrive exactly once.
TEST(Zelcora, TheLastReportOfAStoppedSearchMayReleaseTheEntryObject) {
    testsupport::ScopedRecordingTelemetry telemetry;
    auto zelcora = std::make_unique<Zelcora>();
    int reports = 0;
    zelcora->startDeviceDiscovery([&](const auto&) {
        ++reports;
        zelcora.reset();
    });
    zelcora->stopDeviceDiscovery();
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(zelcora);
    testsupport::drain();
}

}  // namespace
}  // namespace zelcora
