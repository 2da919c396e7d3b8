/*
 * Declares the SDK's fixed strings through two X-macro lists. Each list is expanded once to define
 * an inline constexpr string_view per entry, and once more to fill a table pairing each name with
 * its value. As a result, a constant and its table entry cannot drift apart. The three telemetry
 * settings are only declared here, and Constants.cpp defines them. Every helper macro is undefined
 * at the end, so including files see only the constants and the two tables.
 */
#pragma once

// The SDK's fixed texts, in one place: the reasons handed to the application,
// the discovery service, operation words, the analytics event names and the
// telemetry build settings. Texts with "%@" are filled by `inserting`.
//
// Each list below defines its constants and names them once, so that tests
// and tools can walk every text the SDK has.

#include <string_view>

namespace zelcora::constants {

// Telemetry build settings (configured at build time, empty when not set).
// Handed to their own client only; never printed, logged or sent elsewhere.
extern const std::string_view inspectorKey;
extern const std::string_view inspectorHost;
extern const std::string_view analyticsDSN;

// missingTerminalToken: a terminal connection that succeeded without handing
// out a terminal. jobFinishedBeforeCancellation: a cancel overtaken by the
// job's own final reply. unknownFailureReason: a failure whose device gave no error
// of its own, to the application and as the analytics' "Failure Reason".
#define ZELCORA_TEXTS(text) \
    text(serviceType, "_zcterminal._tcp") \
    text(serviceDomain, "local.") \
    text(ping, "ping") \
    text(pong, "pong") \
    text(forget, "forget") \
    text(logoutReason, "User has logged out. Case: %@") \
    text(userLogout, "User is logged out.") \
    text(websocketDisconnectionReason, "Web socket has disconnected. Case: %@") \
    text(terminalDisconnnection, "Terminal is not connected.") \
    text(terminalPause, "Terminal is paused.") \
    text(invalidObject, "The associated ZelcoraDevice object is no longer in memory.") \
    text(invalidRequest, "Invalid request.") \
    text(missingUserToken, "User token is missing for %@ success.") \
    text(missingTerminalToken, "Terminal token is missing for %@ success.") \
    text(jobRestrictionReason, "Job cannot be %@ while in status: %@.") \
    text(jobFinishedBeforeCancellation, "Job finished before it could be cancelled.") \
    text(unknownFailureReason, "Unknown")

// Every event value is a snake-case string starting with "ios_", while its constant name is camel
// case, and code refers to events by the constant name. The job events come in fours, one each for
// purchase, refund, reverse and reconcile, except the on-event pair, which covers only purchase
// and refund. The query events likewise come in fours, for a transaction, a reconciliation and
// their two lists.
#define ZELCORA_EVENT_NAMES(event) \
    event(deviceDiscoveryStarted, "ios_device_discovery_started") \
    event(deviceDiscoveryStopped, "ios_device_discovery_stopped") \
    event(deviceConnectionRequested, "ios_device_connection_requested") \
    event(deviceDisconnected, "ios_device_disconnected") \
    event(deviceConnected, "ios_device_connected") \
    event(deviceConnectionFailed, "ios_device_connection_failed") \
    event(deviceReconnectSuggested, "ios_device_reconnect_suggested") \
    event(devicePaused, "ios_device_paused") \
    event(deviceResumed, "ios_device_resumed") \
    event(deviceForcedLogout, "ios_device_forced_logout") \
    event(userLoginRequested, "ios_user_login_requested") \
    event(userLoggedIn, "ios_user_logged_in") \
    event(userLoginFailed, "ios_user_login_failed") \
    event(userLogoutRequested, "ios_user_logout_requested") \
    event(userLoggedOut, "ios_user_logged_out") \
    event(userLogoutFailed, "ios_user_logout_failed") \
    event(authOTPRequested, "ios_auth_otp_requested") \
    event(authOTPRequestFailed, "ios_auth_otp_request_failed") \
    event(authOTPSent, "ios_auth_otp_sent") \
    event(authVerificationRequested, "ios_auth_verification_requested") \
    event(authVerified, "ios_auth_verified") \
    event(authVerificationFailed, "ios_auth_verification_failed") \
    event(deviceTerminalConnectionRequested, "ios_device_terminal_connection_requested") \
    event(deviceConnectedToTerminal, "ios_device_connected_to_terminal") \
    event(deviceTerminalConnectionFailed, "ios_device_terminal_connection_failed") \
    event(userTerminalListRequested, "ios_user_terminal_list_requested") \
    event(userTerminalListReceived, "ios_user_terminal_list_received") \
    event(userInfoRequested, "ios_user_info_requested") \
    event(userInfoReceived, "ios_user_info_received") \
    event(userDisconnectionFromCurrentTerminalRequested, "ios_user_disconnection_from_current_terminal_requested") \
    event(userDisconnectedFromCurrentTerminal, "ios_user_disconnected_from_current_terminal") \
    event(terminalDisconnectionFailed, "ios_terminal_disconnection_failed") \
    event(userCurrentTerminalDisconnectionFailed, "ios_user_disconnection_from_current_terminal_failed") \
    event(userTerminalListRequestFailed, "ios_user_terminal_list_request_failed") \
    event(userInfoRequestFailed, "ios_user_info_request_failed") \
    event(terminalDisconnected, "ios_terminal_disconnected") \
    event(terminalDisconnectionRequested, "ios_terminal_disconnection_requested") \
    event(purchaseJobStarted, "ios_purchase_job_started") \
    event(refundJobStarted, "ios_refund_job_started") \
    event(reverseJobStarted, "ios_reverse_job_started") \
    event(reconcileJobStarted, "ios_reconcile_job_started") \
    event(purchaseJobCompleted, "ios_purchase_job_completed") \
    event(refundJobCompleted, "ios_refund_job_completed") \
    event(reverseJobCompleted, "ios_reverse_job_completed") \
    event(reconcileJobCompleted, "ios_reconcile_job_completed") \
    event(purchaseJobFailed, "ios_purchase_job_failed") \
    event(refundJobFailed, "ios_refund_job_failed") \
    event(reverseJobFailed, "ios_reverse_job_failed") \
    event(reconcileJobFailed, "ios_reconcile_job_failed") \
    event(purchaseJobCancelled, "ios_purchase_job_cancelled") \
    event(refundJobCancelled, "ios_refund_job_cancelled") \
    event(reverseJobCancelled, "ios_reverse_job_cancelled") \
    event(reconcileJobCancelled, "ios_reconcile_job_cancelled") \
    event(purchaseJobCancellationAkcnowledged, "ios_purchase_job_cancellation_acknowledged") \
    event(refundJobCancelledAcknowledged, "ios_refund_job_cancellation_acknowledged") \
    event(reverseJobCancelledAcknowledged, "ios_reverse_job_cancellation_acknowledged") \
    event(reconcileJobCancelledAcknowledged, "ios_reconcile_job_cancellation_acknowledged") \
    event(purchaseJobOnEvent, "ios_purchase_job_on_event") \
    event(refundJobOnEvent, "ios_refund_job_on_event") \
    event(transactionListQueried, "ios_transaction_list_queried") \
    event(reconciliationListQueried, "ios_reconciliation_list_queried") \
    event(transactionQueried, "ios_transaction_queried") \
    event(reconciliationQueried, "ios_reconciliation_queried") \
    event(transactionListQueryFailed, "ios_transaction_list_query_failed") \
    event(reconciliationListQueryFailed, "ios_reconciliation_list_query_failed") \
    event(transactionQueryFailed, "ios_transaction_query_failed") \
    event(reconciliationQueryFailed, "ios_reconciliation_query_failed") \
    event(transactionListQuerySucceeded, "ios_transaction_list_query_succeeded") \
    event(reconciliationListQuerySucceeded, "ios_reconciliation_list_query_succeeded") \
    event(transactionQuerySucceeded, "ios_transaction_query_succeeded") \
    event(reconciliationQuerySucceeded, "ios_reconciliation_query_succeeded")

// Each entry becomes an inline constexpr string_view, so every file that includes this header
// shares one definition. Among the texts, jobRestrictionReason has two "%@" slots, and
// logoutReason, websocketDisconnectionReason, missingUserToken and missingTerminalToken have one
// each.
#define ZELCORA_DEFINE(name, value) inline constexpr std::string_view name = value;
ZELCORA_TEXTS(ZELCORA_DEFINE)
ZELCORA_EVENT_NAMES(ZELCORA_DEFINE)
#undef ZELCORA_DEFINE

struct NamedText {
    // The constant's identifier as spelled in the source, made by the # operator.
    std::string_view name;
    // The same string the constant itself holds.
    std::string_view value;
};

// For the entry serviceType, #name gives "serviceType" and name refers to the constant defined
// above, making NamedText{"serviceType", "_zcterminal._tcp"}. The trailing comma after each entry
// is allowed in a brace list.
#define ZELCORA_NAME(name, value) NamedText{#name, name},
// The texts other than event names, and the analytics event names.
inline constexpr NamedText texts[] = {ZELCORA_TEXTS(ZELCORA_NAME)};
// In list order, eventNames holds 71 entries and texts holds 17, one for each constant defined
// above.
inline constexpr NamedText eventNames[] = {ZELCORA_EVENT_NAMES(ZELCORA_NAME)};
#undef ZELCORA_NAME
#undef ZELCORA_TEXTS
#undef ZELCORA_EVENT_NAMES

}  // namespace zelcora::constants
