/*
 * Checks the constants header through its two lists of named texts: the caller-facing texts by
 * count and by a few exact values, and the event names against a snake-case rule worked out from
 * each constant's own name. Five listed event names are exempt from that rule and compared against
 * their literal values instead. Further tests require every event name to be lowercase with the
 * "ios_" prefix, and every value across both lists and any set build setting to be distinct. A
 * last test requires each format text to hold only "%@" placeholders, in the expected number.
 * eventNameFor builds the expected name that the rule test compares against.
 */
#include "Utilities/Constants.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <iterator>

namespace zelcora {
namespace {

using constants::NamedText;

// The header's own lists: every constant it defines is in one of them.
const auto& eventNames() { return constants::eventNames; }
const auto& otherTexts() { return constants::texts; }

TEST(Constants, TheListsHoldTheCallerFacingTextsOnceEach) {
    // The count pins the list's length, so adding or removing a text without updating this number
    // fails here.
    EXPECT_EQ(std::size(otherTexts()), 17u);
    std::map<std::string_view, std::string_view> byName;
    // emplace keeps the first entry for a repeated name; repeated values are caught separately in
    // NoTwoConstantsShareAValue.
    for (const NamedText& text : otherTexts()) byName.emplace(text.name, text.value);
    // at throws when a name is missing, which gtest reports as a failure of this test rather than
    // a crash.
    EXPECT_EQ(byName.at("invalidObject"), "The associated ZelcoraDevice object is no longer in memory.");
    EXPECT_EQ(byName.at("missingTerminalToken"), "Terminal token is missing for %@ success.");
    EXPECT_EQ(byName.at("unknownFailureReason"), "Unknown");
    EXPECT_EQ(byName.at("jobFinishedBeforeCancellation"), "Job finished before it could be cancelled.");
}

// "ios_" and the words of the name in snake case; a run of capitals such as
// OTP is one word.
std::string eventNameFor(std::string_view name) {
    std::string out = "ios_";
    // A capital at index 0 gets no underscore, so the prefix is never followed by a doubled
    // underscore.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool upper = std::isupper(static_cast<unsigned char>(name[i])) != 0;
        const bool afterLower = i > 0 && std::islower(static_cast<unsigned char>(name[i - 1])) != 0;
        // endsRun marks the last capital of a run when a lowercase letter follows, so it opens a
        // new word: in authOTPRequestFailed, 'O' follows 'h' and 'R' ends the run before 'e',
        // while 'T' and 'P' do not, giving ios_auth_otp_request_failed.
        const bool endsRun = i > 0 && std::isupper(static_cast<unsigned char>(name[i - 1])) != 0 &&
                             i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1])) != 0;
        if (upper && (afterLower || endsRun)) out += '_';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    return out;
}

TEST(Constants, EventNamesFollowTheirConstantNamesSaveForTheListedFive) {
    const std::map<std::string_view, std::string_view> exceptions = {
        {"userCurrentTerminalDisconnectionFailed", "ios_user_disconnection_from_current_terminal_failed"},
        {"purchaseJobCancellationAkcnowledged", "ios_purchase_job_cancellation_acknowledged"},
        {"refundJobCancelledAcknowledged", "ios_refund_job_cancellation_acknowledged"},
        {"reverseJobCancelledAcknowledged", "ios_reverse_job_cancellation_acknowledged"},
        {"reconcileJobCancelledAcknowledged", "ios_reconcile_job_cancellation_acknowledged"},
    };
    // ASSERT stops the test if the count changes, before any value is compared.
    ASSERT_EQ(std::size(eventNames()), 71u);
    for (const NamedText& event : eventNames()) {
        const auto exception = exceptions.find(event.name);
        // A listed exception overrides the derived name; every other constant must equal
        // eventNameFor's result exactly.
        const std::string expected = exception != exceptions.end() ? std::string(exception->second) : eventNameFor(event.name);
        EXPECT_EQ(event.value, expected) << event.name;
    }
    // Checks the run-of-capitals case by name, apart from the loop over the list.
    EXPECT_EQ(constants::authOTPRequestFailed, "ios_auth_otp_request_failed");
}

TEST(Constants, EventNamesAreLowerCaseSnakeTextsWithThePrefix) {
    for (const NamedText& event : eventNames()) {
        EXPECT_TRUE(event.value.starts_with("ios_")) << event.name;
        for (const char c : event.value) {
            // Digits and capitals fail here, so together with the prefix check values hold only
            // lowercase letters and underscores.
            EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << event.name << ": " << event.value;
        }
    }
}

TEST(Constants, NoTwoConstantsShareAValue) {
    std::set<std::string_view> seen;
    for (const NamedText& named : eventNames()) {
        // insert's second is false when the value is already present, whether it came from this
        // list or the other.
        EXPECT_TRUE(seen.insert(named.value).second) << named.name << " repeats " << named.value;
    }
    for (const NamedText& named : otherTexts()) {
        EXPECT_TRUE(seen.insert(named.value).second) << named.name << " repeats " << named.value;
    }
    // The build settings are empty unless a build supplies them; when set, they
    // must not collide with anything either.
    for (const std::string_view setting : {constants::inspectorKey, constants::inspectorHost, constants::analyticsDSN}) {
        if (!setting.empty()) {
            EXPECT_TRUE(seen.insert(setting).second);
        }
    }
}

TEST(Constants, FormatTextsHoldOnlyTextPlaceholders) {
    const std::map<std::string_view, int> placeholders = {
        {"logoutReason", 1}, {"websocketDisconnectionReason", 1}, {"missingUserToken", 1}, {"missingTerminalToken", 1},
        {"jobRestrictionReason", 2}};
    for (const NamedText& text : otherTexts()) {
        int count = 0;
        for (std::size_t at = text.value.find('%'); at != std::string_view::npos; at = text.value.find('%', at + 1)) {
            // Guards text.value[at + 1] against reading past the end when '%' is the last
            // character.
            ASSERT_LT(at + 1, text.value.size()) << text.name;
            EXPECT_EQ(text.value[at + 1], '@') << text.name;
            ++count;
        }
        const auto expected = placeholders.find(text.name);
        // Texts absent from the map must have no placeholder at all; jobRestrictionReason needs
        // exactly two.
        EXPECT_EQ(count, expected == placeholders.end() ? 0 : expected->second) << text.name;
    }
}

}  // namespace
}  // namespace zelcora
