#pragma once

// The phone's own metadata: fixed facts about this machine and process, and
// its current address and battery. The battery is read anew on every
// snapshot; the address is kept current from the kernel's events
// (PhoneAddress), so a snapshot does not list the machine's interfaces.

#include "Networking/Metadata.hpp"
#include "Utilities/ProcessFork.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelcora {

// The battery as the system reports it: `level` a fraction from 0 to 1, or -1
// when unknown.
struct BatteryReading {
    enum class State { unknown, unplugged, charging, full };

    float level = -1.0f;
    State state = State::unknown;
};

// The facts of this machine and process that the provider reads once, as the
// system gives them: a host name, for one, may hold any bytes.
struct MachineFacts {
    std::string platform;
    std::string deviceId;
    std::string hostName;
    std::string osVersion;
};

// This machine's facts: its system's name and release, its host name, and a
// new identifier for this process.
MachineFacts systemMachineFacts();

class MetadataUpdater {
public:
    // The one provider of the process, made on first use.
    static MetadataUpdater& shared();

    // A provider of other facts than this machine's. Each text is kept as
    // UTF-8, its stray bytes replaced, so that the metadata always has a JSON
    // form and every request can go out. `deviceId` is the identifier of the
    // calling process: a process forked from it presents a new one.
    explicit MetadataUpdater(const MachineFacts& facts);

    MetadataUpdater(const MetadataUpdater&) = delete;
    MetadataUpdater& operator=(const MetadataUpdater&) = delete;

    // A fresh snapshot on every call: the address and battery as they are now.
    Metadata metadata() const;
    // The same snapshot, read into `out`, a blank one.
    void readMetadata(Metadata& out) const;

    // The battery is reported only while monitoring is on. The SDK never
    // switches it on; the application decides.
    void setBatteryMonitoringEnabled(bool enabled) { batteryMonitoring_.store(enabled, std::memory_order_relaxed); }
    bool isBatteryMonitoringEnabled() const { return batteryMonitoring_.load(std::memory_order_relaxed); }

    // Where the address and the battery are read from. Tests replace them to
    // stand in for the machine; an empty function restores the system's, the
    // address as the calling thread's network namespace has it. Not safe
    // while another thread takes a snapshot.
    using AddressSource = std::function<std::optional<std::string>()>;
    using BatterySource = std::function<BatteryReading()>;
    void setAddressSource(AddressSource source);
    void setBatterySource(BatterySource source);

private:
    std::optional<BatteryInfo> batteryInfo() const;
    // The identifier of this process: the one it was made with, or, in a
    // process forked from the one that made it, a new one of its own.
    const std::string& deviceId() const;

    std::string platform_;
    // Written again at most once in each process forked from the one that
    // made it, before `deviceIdForks_` says whose it is; read once that says
    // this process's.
    mutable std::string deviceId_;
    mutable std::atomic<std::uint64_t> deviceIdForks_;
    mutable ForkSafeMutex deviceIdMutex_;
    std::string deviceUser_;
    std::string osVersion_;
    std::atomic<bool> batteryMonitoring_{false};
    AddressSource addressSource_;
    BatterySource batterySource_;
};

// The first battery among the power supplies in `directory`
// (/sys/class/power_supply on a running system); unknown when there is none.
BatteryReading readBattery(const std::filesystem::path& directory);

// The reading as the metadata carries it.
BatteryInfo batteryInfo(const BatteryReading& reading);

// The level in percent, computed in single precision and written as the
// shortest text that reads back as the same value, always with a fractional
// part: 0.5 gives "50.0", 0.15 gives "15.000001", unknown gives "-100.0".
std::string batteryLevelText(float level);

}  // namespace zelcora
