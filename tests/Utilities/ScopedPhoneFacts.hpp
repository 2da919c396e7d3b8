#pragma once

#include "Utilities/MetadataUpdater.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zelcora {

// Stands in for the machine's address and battery while a test runs, and
// gives the system's sources back afterwards.
class ScopedPhoneFacts {
public:
    explicit ScopedPhoneFacts(std::optional<std::string> address, BatteryReading battery = {}) {
        setAddress(std::move(address));
        setBattery(battery);
    }
    ~ScopedPhoneFacts() {
        MetadataUpdater& updater = MetadataUpdater::shared();
        updater.setAddressSource(nullptr);
        updater.setBatterySource(nullptr);
        updater.setBatteryMonitoringEnabled(false);
    }
    ScopedPhoneFacts(const ScopedPhoneFacts&) = delete;
    ScopedPhoneFacts& operator=(const ScopedPhoneFacts&) = delete;

    void setAddress(std::optional<std::string> address) {
        MetadataUpdater::shared().setAddressSource([address = std::move(address)] { return address; });
    }
    void setBattery(BatteryReading battery) {
        MetadataUpdater::shared().setBatterySource([battery] { return battery; });
    }
};

}  // namespace zelcora
