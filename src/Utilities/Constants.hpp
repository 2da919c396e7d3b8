#pragma once

// The SDK's fixed texts, in one place: the reasons handed to the application,
// the discovery service, operation words, the analytics event names and the
// telemetry build settings. Texts with "%@" are filled by `inserting`.

#include <string_view>

namespace zelcora::constants {

// Telemetry build settings (configured at build time, empty when not set).
// Handed to their own client only; never printed, logged or sent elsewhere.
extern const std::string_view inspectorKey;
extern const std::string_view inspectorHost;
extern const std::string_view analyticsDSN;

inline constexpr std::string_view serviceType = "_zcterminal._tcp";
inline constexpr std::string_view serviceDomain = "local.";

inline constexpr std::string_view ping = "ping";
inline constexpr std::string_view pong = "pong";
inline constexpr std::string_view forget = "forget";

inline constexpr std::string_view logoutReason = "User has logged out. Case: %@";
inline constexpr std::string_view userLogout = "User is logged out.";
inline constexpr std::string_view websocketDisconnectionReason = "Web socket has disconnected. Case: %@";
inline constexpr std::string_view terminalDisconnnection = "Terminal is not connected.";
inline constexpr std::string_view terminalPause = "Terminal is paused.";
inline constexpr std::string_view invalidObject = "The associated ZelcoraDevice object is no longer in memory.";
inline constexpr std::string_view invalidRequest = "Invalid request.";
inline constexpr std::string_view missingUserToken = "User token is missing for %@ success.";
// A terminal connection that succeeded without handing out a terminal.
inline constexpr std::string_view missingTerminalToken = "Terminal token is missing for %@ success.";
inline constexpr std::string_view jobRestrictionReason = "Job cannot be %@ while in status: %@.";
// A cancel overtaken by the job's own final reply.
inline constexpr std::string_view jobFinishedBeforeCancellation = "Job finished before it could be cancelled.";

// Analytics event names.
inline constexpr std::string_view deviceDiscoveryStarted = "ios_device_discovery_started";
inline constexpr std::string_view deviceDiscoveryStopped = "ios_device_discovery_stopped";
inline constexpr std::string_view deviceConnectionRequested = "ios_device_connection_requested";
inline constexpr std::string_view deviceDisconnected = "ios_device_disconnected";
inline constexpr std::string_view deviceConnected = "ios_device_connected";
inline constexpr std::string_view deviceConnectionFailed = "ios_device_connection_failed";
inline constexpr std::string_view deviceReconnectSuggested = "ios_device_reconnect_suggested";
inline constexpr std::string_view devicePaused = "ios_device_paused";
inline constexpr std::string_view deviceResumed = "ios_device_resumed";
inline constexpr std::string_view deviceForcedLogout = "ios_device_forced_logout";
inline constexpr std::string_view userLoginRequested = "ios_user_login_requested";
inline constexpr std::string_view userLoggedIn = "ios_user_logged_in";
inline constexpr std::string_view userLoginFailed = "ios_user_login_failed";
inline constexpr std::string_view userLogoutRequested = "ios_user_logout_requested";
inline constexpr std::string_view userLoggedOut = "ios_user_logged_out";
inline constexpr std::string_view userLogoutFailed = "ios_user_logout_failed";
inline constexpr std::string_view authOTPRequested = "ios_auth_otp_requested";
inline constexpr std::string_view authOTPRequestFailed = "ios_auth_otp_request_failed";
inline constexpr std::string_view authOTPSent = "ios_auth_otp_sent";
inline constexpr std::string_view authVerificationRequested = "ios_auth_verification_requested";
inline constexpr std::string_view authVerified = "ios_auth_verified";
inline constexpr std::string_view authVerificationFailed = "ios_auth_verification_failed";
inline constexpr std::string_view deviceTerminalConnectionRequested = "ios_device_terminal_connection_requested";
inline constexpr std::string_view deviceConnectedToTerminal = "ios_device_connected_to_terminal";
inline constexpr std::string_view deviceTerminalConnectionFailed = "ios_device_terminal_connection_failed";
inline constexpr std::string_view userTerminalListRequested = "ios_user_terminal_list_requested";
inline constexpr std::string_view userTerminalListReceived = "ios_user_terminal_list_received";
inline constexpr std::string_view userInfoRequested = "ios_user_info_requested";
inline constexpr std::string_view userInfoReceived = "ios_user_info_received";
inline constexpr std::string_view userDisconnectionFromCurrentTerminalRequested = "ios_user_disconnection_from_current_terminal_requested";
inline constexpr std::string_view userDisconnectedFromCurrentTerminal = "ios_user_disconnected_from_current_terminal";
inline constexpr std::string_view terminalDisconnectionFailed = "ios_terminal_disconnection_failed";
inline constexpr std::string_view userCurrentTerminalDisconnectionFailed = "ios_user_disconnection_from_current_terminal_failed";
inline constexpr std::string_view userTerminalListRequestFailed = "ios_user_terminal_list_request_failed";
inline constexpr std::string_view userInfoRequestFailed = "ios_user_info_request_failed";
inline constexpr std::string_view terminalDisconnected = "ios_terminal_disconnected";
inline constexpr std::string_view terminalDisconnectionRequested = "ios_terminal_disconnection_requested";
inline constexpr std::string_view purchaseJobStarted = "ios_purchase_job_started";
inline constexpr std::string_view refundJobStarted = "ios_refund_job_started";
inline constexpr std::string_view reverseJobStarted = "ios_reverse_job_started";
inline constexpr std::string_view reconcileJobStarted = "ios_reconcile_job_started";
inline constexpr std::string_view purchaseJobCompleted = "ios_purchase_job_completed";
inline constexpr std::string_view refundJobCompleted = "ios_refund_job_completed";
inline constexpr std::string_view reverseJobCompleted = "ios_reverse_job_completed";
inline constexpr std::string_view reconcileJobCompleted = "ios_reconcile_job_completed";
inline constexpr std::string_view purchaseJobFailed = "ios_purchase_job_failed";
inline constexpr std::string_view refundJobFailed = "ios_refund_job_failed";
inline constexpr std::string_view reverseJobFailed = "ios_reverse_job_failed";
inline constexpr std::string_view reconcileJobFailed = "ios_reconcile_job_failed";
inline constexpr std::string_view purchaseJobCancelled = "ios_purchase_job_cancelled";
inline constexpr std::string_view refundJobCancelled = "ios_refund_job_cancelled";
inline constexpr std::string_view reverseJobCancelled = "ios_reverse_job_cancelled";
inline constexpr std::string_view reconcileJobCancelled = "ios_reconcile_job_cancelled";
inline constexpr std::string_view purchaseJobCancellationAkcnowledged = "ios_purchase_job_cancellation_acknowledged";
inline constexpr std::string_view refundJobCancelledAcknowledged = "ios_refund_job_cancellation_acknowledged";
inline constexpr std::string_view reverseJobCancelledAcknowledged = "ios_reverse_job_cancellation_acknowledged";
inline constexpr std::string_view reconcileJobCancelledAcknowledged = "ios_reconcile_job_cancellation_acknowledged";
inline constexpr std::string_view purchaseJobOnEvent = "ios_purchase_job_on_event";
inline constexpr std::string_view refundJobOnEvent = "ios_refund_job_on_event";
inline constexpr std::string_view transactionListQueried = "ios_transaction_list_queried";
inline constexpr std::string_view reconciliationListQueried = "ios_reconciliation_list_queried";
inline constexpr std::string_view transactionQueried = "ios_transaction_queried";
inline constexpr std::string_view reconciliationQueried = "ios_reconciliation_queried";
inline constexpr std::string_view transactionListQueryFailed = "ios_transaction_list_query_failed";
inline constexpr std::string_view reconciliationListQueryFailed = "ios_reconciliation_list_query_failed";
inline constexpr std::string_view transactionQueryFailed = "ios_transaction_query_failed";
inline constexpr std::string_view reconciliationQueryFailed = "ios_reconciliation_query_failed";
inline constexpr std::string_view transactionListQuerySucceeded = "ios_transaction_list_query_succeeded";
inline constexpr std::string_view reconciliationListQuerySucceeded = "ios_reconciliation_list_query_succeeded";
inline constexpr std::string_view transactionQuerySucceeded = "ios_transaction_query_succeeded";
inline constexpr std::string_view reconciliationQuerySucceeded = "ios_reconciliation_query_succeeded";

}  // namespace zelcora::constants
