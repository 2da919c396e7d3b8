#pragma once

// A device at the simulator's loopback address, with every callback
// recorded in the order it ran and the analytics events kept.

#include "Connectivity/DeviceAccess.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Support/RunQueue.hpp"

#include <zelcora/MainQueue.hpp>
#include <zelcora/ZelcoraDevice.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zelcora::testsupport {

// The device's connection object, which only the SDK reaches.
inline const std::shared_ptr<ZelcoraNetwork>& netOf(const ZelcoraDevice& device) {
    return internal::Access<ZelcoraDevice>::net(device);
}

inline std::string text(const std::optional<std::string>& token) { return token.value_or("none"); }

// Sets every callback of `device` to append a line to `calls`.
inline void recordCallbacks(ZelcoraDevice& device, std::vector<std::string>& calls) {
    device.onLogout = [&calls](const auto& user, const auto& terminal, LogoutReason reason) {
        calls.push_back("logout:" + text(user) + ":" + text(terminal) + ":" + std::string(reason.rawValue()));
    };
    device.onTerminalDisconnect = [&calls](const auto& terminal) { calls.push_back("terminal:" + text(terminal)); };
    device.onPause = [&calls] { calls.push_back("pause"); };
    device.onResume = [&calls] { calls.push_back("resume"); };
    device.onDisconnect = [&calls](const DisconnectionReason& reason) {
        calls.push_back("disconnect:" + reason.description());
    };
    device.onReconnectSuggestion = [&calls] { calls.push_back("reconnect"); };
    device.onStatusChange = [&calls](const DeviceStatus& status) {
        std::string battery = status.batteryInfo ? status.batteryInfo->level.value_or("none") : "none";
        calls.push_back("status:" + battery);
    };
}

class DeviceTest : public ::testing::Test {
public:
    void SetUp() override {
        drain();
        recordCallbacks(*device, calls);
        // The subscriptions take effect on the next turn of the main queue.
        drain();
    }

    void TearDown() override {
        device.reset();
        drain();
    }

    void connect() {
        std::optional<bool> answer;
        device->connect(2.0, [&](bool ok) { answer = ok; });
        ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
        ASSERT_TRUE(*answer);
    }

    bool waitForCalls(std::size_t count) {
        return runUntil([&] { return calls.size() >= count; });
    }

    std::vector<std::string> eventNames() const { return telemetry.names(); }

    ScopedRecordingTelemetry telemetry;
    simulator::DeviceSimulator simulator;
    std::shared_ptr<ZelcoraDevice> device = ZelcoraDevice::create(simulator.address(), simulator.port(), std::nullopt);
    std::vector<std::string> calls;
};

}  // namespace zelcora::testsupport
