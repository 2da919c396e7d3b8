#include "Utilities/Constants.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora {
namespace {

struct Named {
    std::string_view name;
    std::string_view value;
};

#define ZELCORA_NAMED(constant) Named{#constant, constants::constant}

const std::vector<Named>& eventNames() {
    static const std::vector<Named> names = {
        ZELCORA_NAMED(deviceDiscoveryStarted), ZELCORA_NAMED(deviceDiscoveryStopped),
        ZELCORA_NAMED(deviceConnectionRequested), ZELCORA_NAMED(deviceDisconnected),
        ZELCORA_NAMED(deviceConnected), ZELCORA_NAMED(deviceConnectionFailed),
        ZELCORA_NAMED(deviceReconnectSuggested), ZELCORA_NAMED(devicePaused),
        ZELCORA_NAMED(deviceResumed), ZELCORA_NAMED(deviceForcedLogout),
        ZELCORA_NAMED(userLoginRequested), ZELCORA_NAMED(userLoggedIn),
        ZELCORA_NAMED(userLoginFailed), ZELCORA_NAMED(userLogoutRequested),
        ZELCORA_NAMED(userLoggedOut), ZELCORA_NAMED(userLogoutFailed),
        ZELCORA_NAMED(authOTPRequested), ZELCORA_NAMED(authOTPRequestFailed),
        ZELCORA_NAMED(authOTPSent), ZELCORA_NAMED(authVerificationRequested),
        ZELCORA_NAMED(authVerified), ZELCORA_NAMED(authVerificationFailed),
        ZELCORA_NAMED(deviceTerminalConnectionRequested), ZELCORA_NAMED(deviceConnectedToTerminal),
        ZELCORA_NAMED(deviceTerminalConnectionFailed), ZELCORA_NAMED(userTerminalListRequested),
        ZELCORA_NAMED(userTerminalListReceived), ZELCORA_NAMED(userInfoRequested),
        ZELCORA_NAMED(userInfoReceived), ZELCORA_NAMED(userDisconnectionFromCurrentTerminalRequested),
        ZELCORA_NAMED(userDisconnectedFromCurrentTerminal), ZELCORA_NAMED(terminalDisconnectionFailed),
        ZELCORA_NAMED(userCurrentTerminalDisconnectionFailed), ZELCORA_NAMED(userTerminalListRequestFailed),
        ZELCORA_NAMED(userInfoRequestFailed), ZELCORA_NAMED(terminalDisconnected),
        ZELCORA_NAMED(terminalDisconnectionRequested), ZELCORA_NAMED(purchaseJobStarted),
        ZELCORA_NAMED(refundJobStarted), ZELCORA_NAMED(reverseJobStarted),
        ZELCORA_NAMED(reconcileJobStarted), ZELCORA_NAMED(purchaseJobCompleted),
        ZELCORA_NAMED(refundJobCompleted), ZELCORA_NAMED(reverseJobCompleted),
        ZELCORA_NAMED(reconcileJobCompleted), ZELCORA_NAMED(purchaseJobFailed),
        ZELCORA_NAMED(refundJobFailed), ZELCORA_NAMED(reverseJobFailed),
        ZELCORA_NAMED(reconcileJobFailed), ZELCORA_NAMED(purchaseJobCancelled),
        ZELCORA_NAMED(refundJobCancelled), ZELCORA_NAMED(reverseJobCancelled),
        ZELCORA_NAMED(reconcileJobCancelled), ZELCORA_NAMED(purchaseJobCancellationAkcnowledged),
        ZELCORA_NAMED(refundJobCancelledAcknowledged), ZELCORA_NAMED(reverseJobCancelledAcknowledged),
        ZELCORA_NAMED(reconcileJobCancelledAcknowledged), ZELCORA_NAMED(purchaseJobOnEvent),
        ZELCORA_NAMED(refundJobOnEvent), ZELCORA_NAMED(transactionListQueried),
        ZELCORA_NAMED(reconciliationListQueried), ZELCORA_NAMED(transactionQueried),
        ZELCORA_NAMED(reconciliationQueried), ZELCORA_NAMED(transactionListQueryFailed),
        ZELCORA_NAMED(reconciliationListQueryFailed), ZELCORA_NAMED(transactionQueryFailed),
        ZELCORA_NAMED(reconciliationQueryFailed), ZELCORA_NAMED(transactionListQuerySucceeded),
        ZELCORA_NAMED(reconciliationListQuerySucceeded), ZELCORA_NAMED(transactionQuerySucceeded),
        ZELCORA_NAMED(reconciliationQuerySucceeded),
    };
    return names;
}

const std::vector<Named>& otherTexts() {
    static const std::vector<Named> texts = {
        ZELCORA_NAMED(serviceType),    ZELCORA_NAMED(serviceDomain),
        ZELCORA_NAMED(ping),           ZELCORA_NAMED(pong),
        ZELCORA_NAMED(forget),         ZELCORA_NAMED(logoutReason),
        ZELCORA_NAMED(userLogout),     ZELCORA_NAMED(websocketDisconnectionReason),
        ZELCORA_NAMED(terminalDisconnnection), ZELCORA_NAMED(terminalPause),
        ZELCORA_NAMED(invalidObject),  ZELCORA_NAMED(invalidRequest),
        ZELCORA_NAMED(missingUserToken), ZELCORA_NAMED(jobRestrictionReason),
    };
    return texts;
}

#undef ZELCORA_NAMED

// "ios_" and the words of the name in snake case; a run of capitals such as
// OTP is one word.
std::string eventNameFor(std::string_view name) {
    std::string out = "ios_";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool upper = std::isupper(static_cast<unsigned char>(name[i])) != 0;
        const bool afterLower = i > 0 && std::islower(static_cast<unsigned char>(name[i - 1])) != 0;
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
    ASSERT_EQ(eventNames().size(), 71u);
    for (const Named& event : eventNames()) {
        const auto exception = exceptions.find(event.name);
        const std::string expected = exception != exceptions.end() ? std::string(exception->second) : eventNameFor(event.name);
        EXPECT_EQ(event.value, expected) << event.name;
    }
    EXPECT_EQ(constants::authOTPRequestFailed, "ios_auth_otp_request_failed");
}

TEST(Constants, EventNamesAreLowerCaseSnakeTextsWithThePrefix) {
    for (const Named& event : eventNames()) {
        EXPECT_TRUE(event.value.starts_with("ios_")) << event.name;
        for (const char c : event.value) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << event.name << ": " << event.value;
        }
    }
}

TEST(Constants, NoTwoConstantsShareAValue) {
    std::set<std::string_view> seen;
    for (const auto* list : {&eventNames(), &otherTexts()}) {
        for (const Named& named : *list) {
            EXPECT_TRUE(seen.insert(named.value).second) << named.name << " repeats " << named.value;
        }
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
        {"logoutReason", 1}, {"websocketDisconnectionReason", 1}, {"missingUserToken", 1}, {"jobRestrictionReason", 2}};
    for (const Named& text : otherTexts()) {
        int count = 0;
        for (std::size_t at = text.value.find('%'); at != std::string_view::npos; at = text.value.find('%', at + 1)) {
            ASSERT_LT(at + 1, text.value.size()) << text.name;
            EXPECT_EQ(text.value[at + 1], '@') << text.name;
            ++count;
        }
        const auto expected = placeholders.find(text.name);
        EXPECT_EQ(count, expected == placeholders.end() ? 0 : expected->second) << text.name;
    }
}

}  // namespace
}  // namespace zelcora
