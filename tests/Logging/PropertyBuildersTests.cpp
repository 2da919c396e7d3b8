#include "Logging/PropertyBuilders.hpp"
#include "Logging/UtcTime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace zelcora {
namespace {

using namespace std::chrono;

TEST(PropertyMerge, GivenValueWinsAndNestedDictionaryIsReplacedWhole) {
    Properties receiver{{"shared", 0}, {"kept", "k"}, {"nested", Properties{{"a", 1}, {"b", 2}}}};
    const Properties other{{"shared", 1}, {"nested", Properties{{"c", 3}}}};

    add(receiver, other);

    const Properties expected{{"shared", 1}, {"kept", "k"}, {"nested", Properties{{"c", 3}}}};
    EXPECT_EQ(receiver, expected);
    EXPECT_EQ(other.size(), 2u);
}

// Moves the process to another time zone for one test.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) setenv("TZ", previous_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

TEST(PropertyContext, TimestampIsUtcWhateverTheLocalTimeZone) {
    // 2024-02-29 23:59:58.750 UTC
    const system_clock::time_point instant{milliseconds(1709251198750)};
    for (const char* zone : {"UTC0", "IST-5:30", "PST8PDT"}) {
        ScopedTimeZone tz(zone);
        EXPECT_EQ(utcTimestamp(instant), "2024-02-29 23:59:58 +0000") << zone;
        EXPECT_EQ(isoTimestamp(instant), "2024-02-29T23:59:58.750Z") << zone;
    }
}

// Whether `text` has the shape of `pattern`, where '9' stands for any digit.
bool hasShape(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

TEST(PropertyContext, WrapsPropertiesWithCallerPositionAndIntegerLine) {
    const Properties properties{{"Device", Properties{{"Port", "80"}}}};
    const auto before = floor<seconds>(system_clock::now());

    const Properties wrapped = loggerDict(properties, "ZelcoraDevice.cpp", "connect(timeout:handler:)", 120);

    const auto after = system_clock::now();
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_EQ(wrapped.at("Properties"), Property(properties));
    const Properties& context = *wrapped.at("Context").as<Properties>();
    EXPECT_EQ(context.size(), 4u);
    EXPECT_EQ(context.at("File"), Property("ZelcoraDevice.cpp"));
    EXPECT_EQ(context.at("Function"), Property("connect(timeout:handler:)"));
    EXPECT_EQ(context.at("Line"), Property(std::int64_t{120}));

    const std::string& stamp = *context.at("Timestamp").as<std::string>();
    EXPECT_TRUE(hasShape(stamp, "9999-99-99 99:99:99 +0000")) << stamp;
    EXPECT_GE(stamp, utcTimestamp(before));
    EXPECT_LE(stamp, utcTimestamp(after));
}

struct FixedConnection : LoggedConnection {
    bool connected = false;
    bool isConnected() const override { return connected; }
};

Properties deviceBlock(std::string ip, std::string port, std::string name, std::string connected) {
    return Properties{{"Device", Properties{{"IP Address", std::move(ip)},
                                            {"Port", std::move(port)},
                                            {"Name", std::move(name)},
                                            {"Connected", std::move(connected)}}}};
}

TEST(DeviceProperties, DescribeAddressNameAndConnection) {
    FixedConnection up;
    up.connected = true;
    FixedConnection down;

    struct Case {
        DeviceSnapshot device;
        const LoggedConnection* net;
        Properties expected;
    };
    const Case cases[] = {
        {{"192.168.1.20", 8080, "Counter 1"}, &up, deviceBlock("192.168.1.20", "8080", "Counter 1", "true")},
        {{"192.168.1.20", 8080, "Counter 1"}, &down, deviceBlock("192.168.1.20", "8080", "Counter 1", "false")},
        {{"fe80::1", 65535, std::nullopt}, nullptr, deviceBlock("fe80::1", "65535", "Unknown", "false")},
        // A device whose address has not been set yet.
        {{}, nullptr, deviceBlock("", "0", "Unknown", "false")},
    };
    for (const Case& c : cases) EXPECT_EQ(deviceDict(c.device, c.net), c.expected) << c.device.ip;
}

TEST(DeviceProperties, ListDescribesEveryDeviceInOrderAsNotConnected) {
    EXPECT_EQ(deviceListDict({}), (Properties{{"Device List", PropertyList{}}}));

    const Properties list = deviceListDict({{"10.0.0.2", 1, "B"}, {"10.0.0.1", 2, std::nullopt}});
    const Properties expected{{"Device List", PropertyList{deviceBlock("10.0.0.2", "1", "B", "false"),
                                                           deviceBlock("10.0.0.1", "2", "Unknown", "false")}}};
    EXPECT_EQ(list, expected);
}

TEST(UserProperties, DescribeProfileTokenPresenceAndLogin) {
    const auto expectUser = [](const UserSnapshot& user, Property info, const char* token, const char* loggedIn) {
        const Properties expected{{"User", Properties{{"Info", std::move(info)}, {"Token", token}, {"Logged In", loggedIn}}}};
        EXPECT_EQ(userDict(user), expected);
    };
    expectUser({UserSnapshot::Profile{"Sara", "0500000000", "sara@example.com"}, true, true},
               Properties{{"Name", "Sara"}, {"Mobile", "0500000000"}, {"Email", "sara@example.com"}}, "true", "true");
    expectUser({UserSnapshot::Profile{"Sara", std::nullopt, std::nullopt}, false, false},
               Properties{{"Name", "Sara"}, {"Mobile", ""}, {"Email", ""}}, "false", "false");
    expectUser({std::nullopt, true, false}, nullptr, "true", "false");
}

TEST(TerminalProperties, DescribeTokenPresenceAndConnection) {
    EXPECT_EQ(terminalDict({true, false}), (Properties{{"Terminal", Properties{{"Token", "true"}, {"Connected", "false"}}}}));
    EXPECT_EQ(terminalDict({false, true}), (Properties{{"Terminal", Properties{{"Token", "false"}, {"Connected", "true"}}}}));
}

}  // namespace
}  // namespace zelcora
