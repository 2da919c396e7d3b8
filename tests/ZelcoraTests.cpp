// The entry object without a network to search: telemetry at start, devices
// for known addresses, and stopping a search that never ran.

#include "Connectivity/DeviceAccess.hpp"
#include "Support/RecordingTelemetry.hpp"

#include <zelcora/MainQueue.hpp>
#include <zelcora/Zelcora.hpp>

#include <gtest/gtest.h>

namespace zelcora {
namespace {

TEST(Zelcora, StartsCrashReportingThenTheLoggerOncePerProcess) {
    testsupport::ScopedRecordingTelemetry telemetry;
    Zelcora first;
    Zelcora second;
    EXPECT_EQ(telemetry.journal->starts.size(), 1u);
    EXPECT_EQ(telemetry.journal->messages, std::vector<std::string>{"Analytics initialized!"});
    EXPECT_EQ(telemetry.journal->setups.size(), 1u);
    EXPECT_EQ(telemetry.names(), std::vector<std::string>{"Logger initialized!"});
}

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
    mainQueue().restart();
    mainQueue().poll();
}

TEST(Zelcora, StoppingASearchThatNeverRanOnlyRecordsTheStop) {
    testsupport::ScopedRecordingTelemetry telemetry;
    Zelcora zelcora;
    telemetry.clearEvents();
    zelcora.stopDeviceDiscovery();
    EXPECT_EQ(telemetry.names(), std::vector<std::string>{"ios_device_discovery_stopped"});
    EXPECT_EQ(*testsupport::context(telemetry.journal->events[0], "Function"), Property("stopDeviceDiscovery()"));
}

}  // namespace
}  // namespace zelcora
