#include "Utilities/MetadataUpdater.hpp"

#include "Utilities/PhoneAddress.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/BatteryMonitoring.hpp>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace zelcora {

namespace {

const std::filesystem::path powerSupplyDirectory = "/sys/class/power_supply";

std::string hostName() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return std::string();
    return std::string(name.data());
}

BatteryReading systemBattery() {
    return readBattery(powerSupplyDirectory);
}

// The system's address, heard of from the kernel's events where it can be.
MetadataUpdater::AddressSource systemAddress() {
    return [address = std::make_shared<PhoneAddress>(readInterfaceList)] { return address->current(); };
}

// The first line of a small attribute file, without its line break.
std::optional<std::string> readAttribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

BatteryReading::State stateFromStatus(const std::optional<std::string>& status) {
    if (status == "Discharging") return BatteryReading::State::unplugged;
    if (status == "Charging") return BatteryReading::State::charging;
    if (status == "Full") return BatteryReading::State::full;
    // "Not charging" (plugged in but held back) has no counterpart; like any
    // other text it is reported as unknown.
    return BatteryReading::State::unknown;
}

float levelFromCapacity(const std::optional<std::string>& capacity) {
    int percent = 0;
    if (!capacity) return -1.0f;
    const char* end = capacity->data() + capacity->size();
    const auto [ptr, ec] = std::from_chars(capacity->data(), end, percent);
    if (ec != std::errc() || ptr != end || percent < 0 || percent > 100) return -1.0f;
    // The fraction the percentage stands for, as the level is reported elsewhere.
    return static_cast<float>(percent) / 100.0f;
}

}  // namespace

MachineFacts systemMachineFacts() {
    MachineFacts facts{.platform = {}, .deviceId = newUUIDString(), .hostName = hostName(), .osVersion = {}};
    utsname system{};
    if (uname(&system) == 0) {
        facts.platform = std::string(system.sysname) + " " + system.release;
        facts.osVersion = system.release;
    }
    return facts;
}

MetadataUpdater& MetadataUpdater::shared() {
    static MetadataUpdater instance(systemMachineFacts());
    return instance;
}

MetadataUpdater::MetadataUpdater(const MachineFacts& facts)
    : platform_(validUtf8(facts.platform)),
      deviceId_(validUtf8(facts.deviceId)),
      deviceIdForks_(forkCount()),
      deviceUser_(validUtf8(facts.hostName)),
      osVersion_(validUtf8(facts.osVersion)),
      addressSource_(systemAddress()),
      batterySource_(systemBattery) {}

void MetadataUpdater::setAddressSource(AddressSource source) {
    addressSource_ = source ? std::move(source) : systemAddress();
}

void MetadataUpdater::setBatterySource(BatterySource source) {
    batterySource_ = source ? std::move(source) : BatterySource(systemBattery);
}

Metadata MetadataUpdater::metadata() const {
    Metadata metadata;
    readMetadata(metadata);
    return metadata;
}

void MetadataUpdater::readMetadata(Metadata& metadata) const {
    metadata.platform = platform_;
    metadata.device_id = deviceId();
    metadata.device_user = deviceUser_;
    metadata.os_version = osVersion_;
    metadata.ip_address = addressSource_().value_or(":::0");
    // One reading for both fields, so level and status describe the same moment.
    if (const std::optional<BatteryInfo> battery = batteryInfo()) {
        metadata.battery_level = battery->level;
        metadata.battery_status = battery->status;
    }
}

const std::string& MetadataUpdater::deviceId() const {
    // Every process presents an identifier of its own, a forked child from
    // its first snapshot on. Once this process's is written it never changes,
    // so a read that sees it named this process's needs no lock.
    const std::uint64_t forks = forkCount();
    if (deviceIdForks_.load(std::memory_order_acquire) != forks) {
        std::lock_guard lock(deviceIdMutex_);
        if (deviceIdForks_.load(std::memory_order_relaxed) != forks) {
            deviceId_ = newUUIDString();
            deviceIdForks_.store(forks, std::memory_order_release);
        }
    }
    return deviceId_;
}

std::optional<BatteryInfo> MetadataUpdater::batteryInfo() const {
    if (!isBatteryMonitoringEnabled()) return std::nullopt;
    return zelcora::batteryInfo(batterySource_());
}

void setBatteryMonitoringEnabled(bool enabled) {
    MetadataUpdater::shared().setBatteryMonitoringEnabled(enabled);
}

bool isBatteryMonitoringEnabled() {
    return MetadataUpdater::shared().isBatteryMonitoringEnabled();
}

BatteryReading readBattery(const std::filesystem::path& directory) {
    std::error_code ec;
    std::vector<std::filesystem::path> supplies;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        supplies.push_back(it->path());
    }
    // Directory order is arbitrary; sorting makes "the first battery" stable.
    std::sort(supplies.begin(), supplies.end());
    for (const std::filesystem::path& supply : supplies) {
        if (readAttribute(supply / "type") != "Battery") continue;
        return BatteryReading{
            .level = levelFromCapacity(readAttribute(supply / "capacity")),
            .state = stateFromStatus(readAttribute(supply / "status")),
        };
    }
    return BatteryReading{};
}

BatteryInfo batteryInfo(const BatteryReading& reading) {
    static constexpr std::array<std::string_view, 4> states{"Unknown", "Unplugged", "Charging", "Full"};
    const auto index = static_cast<std::size_t>(reading.state);
    return BatteryInfo{
        .level = batteryLevelText(reading.level),
        .status = std::string(index < states.size() ? states[index] : states[0]),
    };
}

std::string batteryLevelText(float level) {
    // The product stays in single precision: 0.15 gives 15.000001, not 15.0.
    const float percent = level * 100.0f;
    return decimalText(percent);
}

}  // namespace zelcora
