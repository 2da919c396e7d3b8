#pragma once

#include <zelcora/EnumText.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelcora {

// Whether the payment application on the device is in front.
enum class AppStatus { foreground, background };

template <>
struct EnumText<AppStatus> {
    static constexpr std::array<std::string_view, 2> texts{"foreground", "background"};
};

// What the device needs before it can serve payments. An error value: the
// device cannot take requests until the need is met.
class DeviceRequirement {
public:
    enum Value {
        needsPermissions,
        needsToUpdatePaymentPlugIn,
        needsToInstallPaymentPlugIn,
        needsToBeCompatible,
    };

    constexpr DeviceRequirement(Value value) noexcept : value_(value) {}
    constexpr Value value() const noexcept { return value_; }
    friend constexpr bool operator==(DeviceRequirement, DeviceRequirement) = default;

    // "Terminal device needs to update Payment Plug-in." and the like.
    std::string description() const;

private:
    Value value_;
};

template <>
struct EnumText<DeviceRequirement::Value> {
    static constexpr std::array<std::string_view, 4> texts{
        "needsPermissions", "needsToUpdatePaymentPlugIn", "needsToInstallPaymentPlugIn", "needsToBeCompatible"};
};

// The device's battery as the device reports it; the texts are passed on as
// they came.
struct BatteryInfo {
    std::optional<std::string> level;
    std::optional<std::string> status;

    friend bool operator==(const BatteryInfo&, const BatteryInfo&) = default;
};

// What the application sees of a device's state.
struct DeviceStatus {
    std::optional<AppStatus> appStatus;
    std::optional<DeviceRequirement> deviceRequirement;
    std::optional<BatteryInfo> batteryInfo;

    friend bool operator==(const DeviceStatus&, const DeviceStatus&) = default;
};

}  // namespace zelcora

template <>
struct std::hash<zelcora::DeviceRequirement> {
    std::size_t operator()(zelcora::DeviceRequirement requirement) const noexcept {
        return std::hash<int>{}(requirement.value());
    }
};
