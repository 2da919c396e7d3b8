/*
 * Tests for the metadata that requests carry about the machine and process: how a battery reading
 * becomes text, how a reading is taken from a directory of power-supply entries, and what a
 * MetadataUpdater reports. It checks which fields are read again on every metadata() call
 * (address, battery), which stay fixed (device_id), and how device ids differ in a forked child.
 * Host names and other facts that are not UTF-8 are followed from the updater through JSON
 * encoding to a simulated device, and, with root, from the system itself.
 */
#include "Utilities/MetadataUpdater.hpp"

#include <zelcora/BatteryMonitoring.hpp>

#include "Networking/ZelcoraNetwork.hpp"
#include "Support/Answers.hpp"
#include "Support/ForkedChild.hpp"
#include "Support/Privileged.hpp"
#include "Support/RunQueue.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Utilities/ScopedPhoneFacts.hpp"
#include "Utilities/JsonCoding.hpp"

#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace zelcora {
namespace {

TEST(BatteryLevelText, KeepsTheSinglePrecisionProduct) {
    // Percentages whose float level times 100 is not exact in single precision; for example 15 /
    // 100.0f times 100 gives 15.000001, and that digit is expected to survive.
    const std::map<int, std::string> inexact = {{15, "15.000001"}, {27, "27.000002"}, {30, "30.000002"}, {53, "52.999996"},
                                                {54, "54.000004"}, {59, "58.999996"}, {60, "60.000004"}};
    for (int percent = 0; percent <= 100; ++percent) {
        const float level = static_cast<float>(percent) / 100.0f;
        const auto special = inexact.find(percent);
        // Every other percent must print exactly, as in 50 giving "50.0".
        const std::string expected = special != inexact.end() ? special->second : std::to_string(percent) + ".0";
        EXPECT_EQ(batteryLevelText(level), expected) << percent;
    }
    EXPECT_EQ(batteryLevelText(0.5f), "50.0");
    // The unknown level of -1 is scaled like any other, giving "-100.0" rather than a special
    // text.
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
        // A random suffix gives each test its own directory, so concurrent or leftover runs do not
        // share supplies.
        root = std::filesystem::temp_directory_path() / ("zelcora-power-" + std::to_string(random()));
        std::filesystem::create_directories(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void supply(const std::string& name, const std::map<std::string, std::string>& attributes) {
        std::filesystem::create_directories(root / name);
        // Each attribute becomes one file holding its value and a trailing newline, as a kernel
        // attribute file reads.
        for (const auto& [attribute, value] : attributes) std::ofstream(root / name / attribute) << value << '\n';
    }

    std::filesystem::path root;
};

TEST_F(PowerSupplies, ReadsTheFirstBatteryAndSkipsOtherSupplies) {
    supply("AC", {{"type", "Mains"}, {"online", "1"}});
    supply("BAT1", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Full"}});
    // BAT0 is created after BAT1 yet is the one read (15%), so the choice does not follow creation
    // order.
    supply("BAT0", {{"type", "Battery"}, {"capacity", "15"}, {"status", "Charging"}});
    const BatteryReading reading = readBattery(root);
    EXPECT_EQ(reading.level, 0.15f);
    EXPECT_EQ(reading.state, BatteryReading::State::charging);
    // The reading keeps the float 0.15f, so its text is the inexact product, not "15.0".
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
        // Removing the entry first keeps attribute files of an earlier case from leaking into this
        // one.
        std::filesystem::remove_all(root / "BAT0");
        supply("BAT0", c.attributes);
        const BatteryReading reading = readBattery(root);
        EXPECT_EQ(reading.level, c.level);
        EXPECT_EQ(reading.state, c.state);
    }
    // A root that does not exist gives the unknown level, not an error.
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
    // Only the length, 36 characters, is checked, not the format.
    EXPECT_EQ(first.device_id.size(), 36u);
    EXPECT_EQ(first.ip_address, "192.168.1.30");
    EXPECT_EQ(first.stats, (std::map<std::string, std::int64_t>{}));
    // None of the optional sections is set by the updater itself.
    EXPECT_FALSE(first.appStatus || first.appRequirement || first.profile_data || first.extra);
    // The id is fixed for the process: a second call returns the same one.
    EXPECT_EQ(updater.metadata().device_id, first.device_id);
}

TEST(MetadataUpdater, ReadsAddressAndBatteryAnewOnEveryCall) {
    ScopedPhoneFacts facts(std::nullopt, BatteryReading{-1.0f, BatteryReading::State::unknown});
    MetadataUpdater& updater = MetadataUpdater::shared();
    // This test relies on battery monitoring starting off; with it off the battery fields are left
    // out of the encoded JSON entirely.
    ASSERT_FALSE(updater.isBatteryMonitoringEnabled());

    const Metadata off = updater.metadata();
    // With no address the text ":::0" is sent instead of an empty value.
    EXPECT_EQ(off.ip_address, ":::0");
    const std::string json = coding::encoded(off).value();
    EXPECT_EQ(json.find("battery_level"), std::string::npos);
    EXPECT_EQ(json.find("battery_status"), std::string::npos);

    // Monitoring is switched by a free function, and the shared updater sees it at once.
    setBatteryMonitoringEnabled(true);
    EXPECT_TRUE(updater.isBatteryMonitoringEnabled());
    const Metadata unknown = updater.metadata();
    EXPECT_EQ(unknown.battery_level, "-100.0");
    EXPECT_EQ(unknown.battery_status, "Unknown");

    // Changing the facts after the updater exists shows that address and battery are not cached
    // between calls.
    facts.setAddress("10.1.2.3");
    facts.setBattery(BatteryReading{0.27f, BatteryReading::State::unplugged});
    const Metadata later = updater.metadata();
    EXPECT_EQ(later.ip_address, "10.1.2.3");
    EXPECT_EQ(later.battery_level, "27.000002");
    EXPECT_EQ(later.battery_status, "Unplugged");
}

// Every process presents an identifier of its own, a forked child included,
// whether its provider was made before the fork or after it.
TEST(MetadataUpdater, AForkedChildPresentsADeviceIdOfItsOwn) {
    const ScopedPhoneFacts facts("192.168.1.30");
    const std::string parents = MetadataUpdater::shared().metadata().device_id;
    // An updater built from given facts, to see whether a child keeps a device id it was handed
    // explicitly.
    const MetadataUpdater given(MachineFacts{.platform = "p", .deviceId = "given", .hostName = "h", .osVersion = "o"});
    const auto child = testsupport::runInForkedChild([&given] {
        return std::vector<std::string>{
            MetadataUpdater::shared().metadata().device_id,
            MetadataUpdater::shared().metadata().device_id,
            given.metadata().device_id,
            MetadataUpdater(systemMachineFacts()).metadata().device_id,
        };
    });
    ASSERT_TRUE(child);
    ASSERT_EQ(child->size(), 4u);
    const std::string& childs = (*child)[0];
    EXPECT_EQ(childs.size(), 36u);
    EXPECT_NE(childs, parents);
    EXPECT_EQ((*child)[1], childs);
    // Even an id given at construction is replaced in the child.
    EXPECT_NE((*child)[2], "given");
    // A fresh updater made inside the child does not take the system's id either.
    EXPECT_NE((*child)[3], systemMachineFacts().deviceId);

    // The parent's stay as they were.
    EXPECT_EQ(MetadataUpdater::shared().metadata().device_id, parents);
    EXPECT_EQ(given.metadata().device_id, "given");
}

// A host name of stray bytes, as a machine may be given one.
const std::string strayHostName = "desk\xFF-\xC3(";
// The expected name: the lone \xFF and the \xC3 followed by a plain '(' are each replaced by one
// replacement sequence, while '(' itself is kept.
const std::string replacedHostName = "desk\xEF\xBF\xBD-\xEF\xBF\xBD(";

TEST(MetadataUpdater, FactsThatAreNotUtf8AreReplacedSoEveryRequestGoesOut) {
    const MetadataUpdater updater(MachineFacts{
        .platform = "Linux \x80", .deviceId = "id", .hostName = strayHostName, .osVersion = "6.1\xE2\x82"});
    const Metadata metadata = updater.metadata();
    EXPECT_EQ(metadata.device_user, replacedHostName);
    EXPECT_EQ(metadata.platform, "Linux \xEF\xBF\xBD");
    // The two bytes of a cut-off three-byte sequence collapse into a single replacement.
    EXPECT_EQ(metadata.os_version, "6.1\xEF\xBF\xBD");
    // Encoding must succeed; when it fails, its reason is printed with the failure.
    ASSERT_TRUE(coding::encoded(metadata)) << coding::encoded(metadata).error().reason;

    // A request that carries it reaches the device and is answered.
    simulator::DeviceSimulator device;
    const auto network = ZelcoraNetwork::create(device.address(), device.port());
    ASSERT_TRUE(testsupport::connectAndWait(*network));
    // The reply is scripted before the request so the device answers it as soon as it arrives.
    device.scriptNext("userInfo", simulator::Script::reply(R"({"status":"success","response":{"name":"x"}})"));
    NetworkMessage<GeneralPayload> message(OperationType::userInfo, AuthInfo("user-token"), GeneralPayload{true, 30});
    // The replaced metadata overrides whatever the message's header held.
    message.header->metadata = metadata;
    testsupport::Answers<ZelcoraNetwork::ReplyResult> reply;
    network->request(message, 2.0, reply.handler());
    ASSERT_TRUE(testsupport::runUntil([&] { return reply.answered(); }));
    ASSERT_TRUE(reply.first()) << reply.first().error().description();
    const auto frame = device.waitForOperation("userInfo", testsupport::bound);
    ASSERT_TRUE(frame && frame->json);
    // The name the device received is the replaced one, so replacement happens before sending.
    EXPECT_EQ(frame->json->at("header").at("metadata").at("device_user").as_string(), replacedHostName);
}

TEST(MetadataUpdater, ReadsTheSystemsHostNameAsItIsAndReplacesWhatIsNotUtf8) {
    if (!testsupport::runsAsRoot()) return testsupport::privilegedTestUnavailable("a private host name needs root");
    // A thread of its own in a private UTS namespace: the machine's name is
    // not touched, and the namespace ends with the thread.
    std::optional<MachineFacts> facts;
    std::string failure;
    std::thread([&] {
        // void(...) lets the lambda record the failure and return in one statement.
        if (::unshare(CLONE_NEWUTS) != 0) return void(failure = "unshare: " + std::string(std::strerror(errno)));
        if (::sethostname(strayHostName.data(), strayHostName.size()) != 0) {
            return void(failure = "sethostname: " + std::string(std::strerror(errno)));
        }
        facts = systemMachineFacts();
    }).join();
    // Without a namespace or a host name set, the test reports itself unavailable rather than
    // failing.
    if (!facts) return testsupport::privilegedTestUnavailable(failure);
    // The system facts keep the raw bytes; replacement is left to the updater's metadata().
    EXPECT_EQ(facts->hostName, strayHostName);
    EXPECT_EQ(MetadataUpdater(*facts).metadata().device_user, replacedHostName);
}

}  // namespace
}  // namespace zelcora
