#include "Utilities/MetadataUpdater.hpp"

#include <zelcora/BatteryMonitoring.hpp>

#include "Utilities/ScopedPhoneFacts.hpp"
#include "Utilities/JsonCoding.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <map>
#include <vector>
#include <filesystem>
#include <fstream>
#include <random>

namespace zelcora {
namespace {

// A hand-made interface list, linked like the one getifaddrs hands out. A
// family of 0 stands for an entry without any address.
class InterfaceList {
public:
    InterfaceList& add(const char* name, unsigned flags, int family, const char* address = nullptr) {
        Entry& entry = entries_.emplace_back();
        entry.name = name;
        entry.flags = flags;
        entry.address.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET) inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in&>(entry.address).sin_addr);
        if (family == AF_INET6) inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6&>(entry.address).sin6_addr);
        return *this;
    }

    // Links the entries where they live now, so the list may be copied first.
    const ifaddrs* first() {
        nodes_.assign(entries_.size(), ifaddrs{});
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            nodes_[i].ifa_name = entry.name.data();
            nodes_[i].ifa_flags = entry.flags;
            nodes_[i].ifa_addr = entry.address.ss_family == 0 ? nullptr : reinterpret_cast<sockaddr*>(&entry.address);
            nodes_[i].ifa_next = i + 1 < entries_.size() ? &nodes_[i + 1] : nullptr;
        }
        return nodes_.empty() ? nullptr : nodes_.data();
    }

private:
    struct Entry {
        std::string name;
        unsigned flags = 0;
        sockaddr_storage address{};
    };
    std::vector<Entry> entries_;
    std::vector<ifaddrs> nodes_;
};

constexpr unsigned up = IFF_UP;

TEST(IpAddress, TakesTheLastUsableAddressInListOrder) {
    struct {
        const char* what;
        InterfaceList list;
        std::optional<std::string> expected;
    } cases[] = {
        {"empty list", InterfaceList(), std::nullopt},
        {"loopback only",
         InterfaceList().add("lo", up | IFF_LOOPBACK, AF_INET, "127.0.0.1").add("lo", up | IFF_LOOPBACK, AF_INET6, "::1"),
         std::nullopt},
        {"wired before wireless",
         InterfaceList().add("eth0", up, AF_INET, "192.168.1.5").add("wlan0", up, AF_INET, "10.0.0.8"), "10.0.0.8"},
        {"IPv4 then IPv6 on one interface",
         InterfaceList().add("wlan0", up, AF_INET, "10.0.0.8").add("wlan0", up, AF_INET6, "2001:db8::8"), "2001:db8::8"},
        {"later loopback, link-layer and down entries are skipped",
         InterfaceList()
             .add("eth0", up, AF_INET, "192.168.1.5")
             .add("eth0", up, AF_PACKET)
             .add("lo", up | IFF_LOOPBACK, AF_INET, "127.0.0.1")
             .add("wlan0", 0, AF_INET, "10.0.0.8"),
         "192.168.1.5"},
        {"an entry without an address is skipped",
         InterfaceList().add("wg0", up, AF_INET, "10.9.0.1").add("tun0", up, 0), "10.9.0.1"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ipAddress(c.list.first()), c.expected) << c.what;
    }
}

TEST(IpAddress, ReadsTheSystemListWithoutLoopback) {
    const std::optional<std::string> address = systemIpAddress();
    if (address) {
        EXPECT_NE(*address, "127.0.0.1");
        EXPECT_NE(*address, "::1");
    }
}

TEST(BatteryLevelText, KeepsTheSinglePrecisionProduct) {
    const std::map<int, std::string> inexact = {{15, "15.000001"}, {27, "27.000002"}, {30, "30.000002"}, {53, "52.999996"},
                                                {54, "54.000004"}, {59, "58.999996"}, {60, "60.000004"}};
    for (int percent = 0; percent <= 100; ++percent) {
        const float level = static_cast<float>(percent) / 100.0f;
        const auto special = inexact.find(percent);
        const std::string expected = special != inexact.end() ? special->second : std::to_string(percent) + ".0";
        EXPECT_EQ(batteryLevelText(level), expected) << percent;
    }
    EXPECT_EQ(batteryLevelText(0.5f), "50.0");
    EXPECT_EQ(batteryLevelText(-1.0f), "-100.0");
}

TEST(BatteryInfo, NamesEachState) {
    using S = BatteryReading::State;
    const std::pair<S, const char*> cases[] = {
        {S::unknown, "Unknown"}, {S::unplugged, "Unplugged"}, {S::charging, "Charging"}, {S::full, "Full"},
        {static_cast<S>(7), "Unknown"}};
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(batteryInfo(BatteryReading{0.5f, state}), (BatteryInfo{"50.0", text}));
    }
}

class PowerSupplies : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root = std::filesystem::temp_directory_path() / ("zelcora-power-" + std::to_string(random()));
        std::filesystem::create_directories(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void supply(const std::string& name, const std::map<std::string, std::string>& attributes) {
        std::filesystem::create_directories(root / name);
        for (const auto& [attribute, value] : attributes) std::ofstream(root / name / attribute) << value << '\n';
    }

    std::filesystem::path root;
};

TEST_F(PowerSupplies, ReadsTheFirstBatteryAndSkipsOtherSupplies) {
    supply("AC", {{"type", "Mains"}, {"online", "1"}});
    supply("BAT1", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Full"}});
    supply("BAT0", {{"type", "Battery"}, {"capacity", "15"}, {"status", "Charging"}});
    const BatteryReading reading = readBattery(root);
    EXPECT_EQ(reading.level, 0.15f);
    EXPECT_EQ(reading.state, BatteryReading::State::charging);
    EXPECT_EQ(batteryInfo(reading), (BatteryInfo{"15.000001", "Charging"}));
}

TEST_F(PowerSupplies, ReportsUnknownForWhatItCannotRead) {
    const struct {
        std::map<std::string, std::string> attributes;
        float level;
        BatteryReading::State state;
    } cases[] = {
        {{{"type", "Battery"}, {"capacity", "54"}, {"status", "Discharging"}}, 0.54f, BatteryReading::State::unplugged},
        {{{"type", "Battery"}, {"capacity", "54"}, {"status", "Not charging"}}, 0.54f, BatteryReading::State::unknown},
        {{{"type", "Battery"}, {"capacity", "x54"}}, -1.0f, BatteryReading::State::unknown},
        {{{"type", "Battery"}, {"capacity", "140"}}, -1.0f, BatteryReading::State::unknown},
        {{{"type", "Battery"}}, -1.0f, BatteryReading::State::unknown},
        {{{"type", "Mains"}, {"capacity", "54"}}, -1.0f, BatteryReading::State::unknown},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root / "BAT0");
        supply("BAT0", c.attributes);
        const BatteryReading reading = readBattery(root);
        EXPECT_EQ(reading.level, c.level);
        EXPECT_EQ(reading.state, c.state);
    }
    EXPECT_EQ(readBattery(root / "missing").level, -1.0f);
}

TEST(MetadataUpdater, DescribesThisMachineAndProcess) {
    const ScopedPhoneFacts facts("192.168.1.30");
    MetadataUpdater& updater = MetadataUpdater::shared();
    const Metadata first = updater.metadata();
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    EXPECT_EQ(first.platform, std::string(system.sysname) + " " + system.release);
    EXPECT_EQ(first.os_version, system.release);
    EXPECT_FALSE(first.device_user.empty());
    EXPECT_EQ(first.device_id.size(), 36u);
    EXPECT_EQ(first.ip_address, "192.168.1.30");
    EXPECT_EQ(first.stats, (std::map<std::string, std::int64_t>{}));
    EXPECT_FALSE(first.appStatus || first.appRequirement || first.profile_data || first.extra);
    EXPECT_EQ(updater.metadata().device_id, first.device_id);
}

TEST(MetadataUpdater, ReadsAddressAndBatteryAnewOnEveryCall) {
    ScopedPhoneFacts facts(std::nullopt, BatteryReading{-1.0f, BatteryReading::State::unknown});
    MetadataUpdater& updater = MetadataUpdater::shared();
    ASSERT_FALSE(updater.isBatteryMonitoringEnabled());

    const Metadata off = updater.metadata();
    EXPECT_EQ(off.ip_address, ":::0");
    const std::string json = coding::encoded(off).value();
    EXPECT_EQ(json.find("battery_level"), std::string::npos);
    EXPECT_EQ(json.find("battery_status"), std::string::npos);

    setBatteryMonitoringEnabled(true);
    EXPECT_TRUE(updater.isBatteryMonitoringEnabled());
    const Metadata unknown = updater.metadata();
    EXPECT_EQ(unknown.battery_level, "-100.0");
    EXPECT_EQ(unknown.battery_status, "Unknown");

    facts.setAddress("10.1.2.3");
    facts.setBattery(BatteryReading{0.27f, BatteryReading::State::unplugged});
    const Metadata later = updater.metadata();
    EXPECT_EQ(later.ip_address, "10.1.2.3");
    EXPECT_EQ(later.battery_level, "27.000002");
    EXPECT_EQ(later.battery_status, "Unplugged");
}

}  // namespace
}  // namespace zelcora
