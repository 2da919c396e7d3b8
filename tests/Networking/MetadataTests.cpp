/*
 * Checks how Metadata is written to and read from JSON text through coding::encoded, decoded,
 * encodedSize and appendEncoded, and how deviceStatus reduces a Metadata to a DeviceStatus. The
 * value built by phoneLike is encoded and compared byte for byte, so key order and which optional
 * keys appear are fixed: the four texts come first, and optionals appear only when set. The
 * decoding tests cover absent and null optionals, unknown keys, and values of the wrong kind or
 * case. The remaining tests fix the requirement enums' description texts, their exact raw-text
 * matching and their hashing.
 */
#include "Networking/Metadata.hpp"

#include <zelcora/DescriptiveError.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <unordered_set>

namespace zelcora {
namespace {

// Checked at compile time, so a requirement type that stops meeting DescriptiveError fails the
// build before any test runs.
static_assert(DescriptiveError<AppRequirement>);
static_assert(DescriptiveError<DeviceRequirement>);

using coding::decoded;
using coding::encoded;

// The smallest text decoding accepts: only the four texts, each a string, which the failing cases
// further down show to be required.
constexpr const char* requiredOnly =
    R"({"platform":"Android 14","device_id":"D1","device_user":"terminal-7","os_version":"14"})";

// Sets the four required texts plus ip_address and leaves stats as a default Metadata has it; the
// expected text below shows that as an empty map written as {}.
Metadata phoneLike() {
    Metadata m;
    m.platform = "Linux 6.1.0";
    m.device_id = "ID";
    m.device_user = "host";
    m.os_version = "6.1.0";
    m.ip_address = "10.0.0.7";
    return m;
}

TEST(Metadata, WritesFixedTextsAlwaysAndOptionalsOnlyWhenPresent) {
    Metadata m = phoneLike();
    // Keys follow the field order, not alphabetical order: the four texts, then ip_address and
    // stats; appStatus and the other optionals are unset, so they are absent.
    EXPECT_EQ(encoded(m).value(),
              R"({"platform":"Linux 6.1.0","device_id":"ID","device_user":"host","os_version":"6.1.0",)"
              R"("ip_address":"10.0.0.7","stats":{}})");

    Metadata withoutStats = m;
    // Resetting the optional, not emptying the map, is what drops the key; an empty map is still
    // written as {}.
    withoutStats.stats.reset();
    EXPECT_EQ(encoded(withoutStats).value().find("stats"), std::string::npos);
    // Equality tells an empty map apart from no map.
    EXPECT_NE(m, withoutStats);

    Metadata full = m;
    full.appStatus = InternalAppStatus::paused;
    full.appRequirement = AppRequirement::installation;
    full.profile_data = "p";
    full.battery_level = "50.0";
    full.battery_status = "Charging";
    full.stats = std::map<std::string, std::int64_t>{{"jobs", 3}};
    full.extra = "x";
    auto text = encoded(full);
    ASSERT_TRUE(text);
    // Set optionals take fixed slots in the text: appStatus and appRequirement come before
    // ip_address, and stats and extra come last. Enum values are written as their lower-case raw
    // texts.
    EXPECT_EQ(*text,
              R"({"platform":"Linux 6.1.0","device_id":"ID","device_user":"host","os_version":"6.1.0",)"
              R"("appStatus":"paused","appRequirement":"installation","ip_address":"10.0.0.7","profile_data":"p",)"
              R"("battery_level":"50.0","battery_status":"Charging","stats":{"jobs":3},"extra":"x"})");
    // Round trip: decoding the written text must give back an equal value, so every optional set
    // here survives both directions.
    EXPECT_EQ(decoded<Metadata>(*text).value(), full);
}

// The text of the last metadata written is written again for an equal value:
// a value that differs in any one field, written in between, is its own, and
// the size told before writing is the size written, kept or not.
TEST(Metadata, EachValueIsWrittenAsItIsWhateverWasWrittenBefore) {
    const Metadata base = phoneLike();
    const std::string baseText = encoded(base).value();
    // Each entry changes one field of base; the ip_address reset covers an optional going from set
    // to absent, and the emplace gives the empty stats map its first entry.
    const std::function<void(Metadata&)> changes[] = {
        [](Metadata& m) { m.platform = "Linux 6.2.0"; },
        [](Metadata& m) { m.device_id = "ID2"; },
        [](Metadata& m) { m.device_user = "host2"; },
        [](Metadata& m) { m.os_version = "6.2.0"; },
        [](Metadata& m) { m.appStatus = InternalAppStatus::active; },
        [](Metadata& m) { m.appRequirement = AppRequirement::update; },
        [](Metadata& m) { m.ip_address = "10.0.0.8"; },
        [](Metadata& m) { m.ip_address.reset(); },
        [](Metadata& m) { m.profile_data = "p"; },
        [](Metadata& m) { m.battery_level = "50.0"; },
        [](Metadata& m) { m.battery_status = "Full"; },
        [](Metadata& m) { m.stats->emplace("jobs", 1); },
        [](Metadata& m) { m.extra = "x"; },
        [](Metadata& m) { m.extra = std::string(4096, 'x'); },  // too large to be kept
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        Metadata changed = base;
        changes[i](changed);
        // The size is asked once before and once after encoding, and both answers must equal the
        // size of the text produced.
        const auto size = coding::encodedSize(changed);
        const auto text = encoded(changed);
        ASSERT_TRUE(text) << i;
        EXPECT_EQ(size.value(), text->size()) << i;
        EXPECT_EQ(coding::encodedSize(changed).value(), text->size()) << i;
        std::string appended;
        // appendEncoded is given the text's size and must append exactly the bytes encoded
        // produced.
        coding::appendEncoded(appended, changed, text->size());
        EXPECT_EQ(appended, *text) << i;
        appended.clear();
        // Writing base right after a changed value must give base's own text again.
        coding::appendEncoded(appended, base, baseText.size());
        EXPECT_EQ(appended, baseText) << i;
        EXPECT_NE(*text, baseText) << i;
        EXPECT_EQ(decoded<Metadata>(*text).value(), changed) << i;
        EXPECT_EQ(coding::encodedSize(base).value(), baseText.size()) << i;
        EXPECT_EQ(encoded(base).value(), baseText) << i;
    }

    // A value that cannot be written fails each time it is tried.
    Metadata stray = base;
    // A trailing 0xFF byte, which never occurs in UTF-8, makes the value unwritable; sizing and
    // encoding both report failure.
    stray.device_user = "host\xFF";
    EXPECT_FALSE(coding::encodedSize(stray));
    EXPECT_FALSE(encoded(stray));
    // A failed write in between leaves the next write of base unchanged, and retrying the stray
    // value fails again.
    EXPECT_EQ(encoded(base).value(), baseText);
    EXPECT_FALSE(encoded(stray));
}

TEST(Metadata, ReadsTheFourTextsAloneWithEverythingElseAbsent) {
    auto m = decoded<Metadata>(requiredOnly);
    ASSERT_TRUE(m) << m.error().reason;
    EXPECT_EQ(m->device_user, "terminal-7");
    // Every optional must stay absent, not defaulted, when its key is missing.
    EXPECT_FALSE(m->appStatus || m->appRequirement || m->ip_address || m->profile_data || m->battery_level ||
                 m->battery_status || m->stats || m->extra);

    // With no appStatus or appRequirement the DeviceStatus has neither, and an unset battery gives
    // a default BatteryInfo.
    const DeviceStatus status = deviceStatus(*m);
    EXPECT_FALSE(status.appStatus);
    EXPECT_FALSE(status.deviceRequirement);
    EXPECT_EQ(status.batteryInfo, BatteryInfo{});
}

TEST(Metadata, ReadsNullsAsAbsentAndIgnoresUnknownKeys) {
    // A JSON null reads as absent, and keys Metadata does not know, even ones holding nested
    // objects, are skipped.
    auto m = decoded<Metadata>(
        R"({"platform":"p","device_id":"d","device_user":"u","os_version":"o","appStatus":null,"stats":null,)"
        R"("battery_level":"87.0","newKey":{"nested":[1]}})");
    ASSERT_TRUE(m) << m.error().reason;
    EXPECT_FALSE(m->appStatus);
    EXPECT_FALSE(m->stats);
    EXPECT_EQ(m->battery_level, "87.0");
}

TEST(Metadata, FailsOnAMissingTextOrAValueOutsideItsKind) {
    // Each text breaks one rule: os_version is missing, null or a number; an enum text is in the
    // wrong case or unknown; a stats value is a string or a fraction; battery_level is a number,
    // not a string.
    const char* failing[] = {
        R"({"platform":"p","device_id":"d","device_user":"u"})",
        R"({"platform":"p","device_id":"d","device_user":"u","os_version":null})",
        R"({"platform":"p","device_id":"d","device_user":"u","os_version":14})",
        R"({"platform":"p","device_id":"d","device_user":"u","os_version":"o","appStatus":"Paused"})",
        R"({"platform":"p","device_id":"d","device_user":"u","os_version":"o","appStatus":"sleeping"})",
        R"({"platform":"p","device_id":"d","device_user":"u","os_version":"o","appRequirement":"Update"})",
        R"({"platform":"p","device_id":"d","device_user":"u","os_version":"o","stats":{"jobs":"3"}})",
        R"({"platform":"p","device_id":"d","device_user":"u","os_version":"o","stats":{"jobs":1.5}})",
        R"({"platform":"p","device_id":"d","device_user":"u","os_version":"o","battery_level":50})",
    };
    for (const char* json : failing) {
        EXPECT_FALSE(decoded<Metadata>(json)) << json;
    }
}

TEST(DeviceStatus, MapsAppStatusAndRequirementAndCarriesTheBattery) {
    // active maps to foreground and paused to background, each AppRequirement maps to one
    // DeviceRequirement, and an absent input gives an absent output.
    const struct {
        std::optional<InternalAppStatus> appStatus;
        std::optional<AppRequirement> requirement;
        std::optional<AppStatus> expectedStatus;
        std::optional<DeviceRequirement> expectedRequirement;
    } cases[] = {
        {InternalAppStatus::active, AppRequirement::permissions, AppStatus::foreground, DeviceRequirement::needsPermissions},
        {InternalAppStatus::paused, AppRequirement::update, AppStatus::background, DeviceRequirement::needsToUpdatePaymentPlugIn},
        {std::nullopt, AppRequirement::installation, std::nullopt, DeviceRequirement::needsToInstallPaymentPlugIn},
        {InternalAppStatus::active, AppRequirement::compatibility, AppStatus::foreground, DeviceRequirement::needsToBeCompatible},
        {InternalAppStatus::paused, std::nullopt, AppStatus::background, std::nullopt},
    };
    for (const auto& c : cases) {
        Metadata m = phoneLike();
        m.appStatus = c.appStatus;
        m.appRequirement = c.requirement;
        m.battery_level = "42.0";
        const DeviceStatus status = deviceStatus(m);
        EXPECT_EQ(status.appStatus, c.expectedStatus);
        EXPECT_EQ(status.deviceRequirement, c.expectedRequirement);
        // The battery level is carried over as given; the status stays absent because phoneLike
        // leaves battery_status unset.
        EXPECT_EQ(status.batteryInfo, (BatteryInfo{"42.0", std::nullopt}));
    }
}

TEST(DeviceStatus, IgnoresFieldsItDoesNotTake) {
    Metadata a = phoneLike();
    Metadata b = phoneLike();
    b.ip_address = "10.0.0.99";
    b.extra = "anything";
    b.stats.reset();
    // ip_address, extra and stats make the Metadata values unequal but do not reach DeviceStatus;
    // battery_status does.
    EXPECT_NE(a, b);
    EXPECT_EQ(deviceStatus(a), deviceStatus(b));
    b.battery_status = "Full";
    EXPECT_NE(deviceStatus(a), deviceStatus(b));
}

TEST(Requirements, DescribeTheSameConditionsInTheirOwnWords) {
    const struct {
        AppRequirement app;
        DeviceRequirement device;
        const char* appText;
        const char* deviceText;
    } cases[] = {
        {AppRequirement::permissions, DeviceRequirement::needsPermissions, "Terminal device requires permissions.",
         "Terminal device needs permissions."},
        {AppRequirement::update, DeviceRequirement::needsToUpdatePaymentPlugIn,
         "Terminal device requires a Payment Plug-in update.", "Terminal device needs to update Payment Plug-in."},
        {AppRequirement::installation, DeviceRequirement::needsToInstallPaymentPlugIn,
         "Terminal device requires Payment Plug-in to be installed.", "Terminal device needs to install Payment Plug-in."},
        {AppRequirement::compatibility, DeviceRequirement::needsToBeCompatible, "Terminal device is not compatible.",
         "Terminal device needs to be compatible."},
    };
    // The two enums name the same four conditions in their own words: AppRequirement says
    // "requires", DeviceRequirement says "needs".
    for (const auto& c : cases) {
        EXPECT_EQ(c.app.description(), c.appText);
        EXPECT_EQ(c.device.description(), c.deviceText);
    }
}

TEST(Requirements, MatchRawTextsExactlyAndHashByCase) {
    EXPECT_EQ(fromRawValue<DeviceRequirement::Value>("needsToUpdatePaymentPlugIn"),
              DeviceRequirement::needsToUpdatePaymentPlugIn);
    // Raw texts match only with the exact case.
    EXPECT_FALSE(fromRawValue<DeviceRequirement::Value>("NeedsPermissions"));
    EXPECT_EQ(fromRawValue<AppRequirement::Value>("compatibility"), AppRequirement::compatibility);
    EXPECT_FALSE(fromRawValue<AppStatus>("Foreground"));
    const std::unordered_set<DeviceRequirement> set = {DeviceRequirement::needsPermissions,
                                                       DeviceRequirement::needsPermissions,
                                                       DeviceRequirement::needsToBeCompatible};
    // The duplicate collapses, so the set holds two; this needs std::hash to be usable with
    // DeviceRequirement.
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace zelcora
