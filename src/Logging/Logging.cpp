/*
 * Maps job, query and authentication outcomes to event names and sends every event through record.
 * record starts from Logger::info(), merges in the caller's own properties, wraps them with the
 * source position and logs them. Failure helpers go through recordFailure, which first sets
 * "Failure Reason". Job and query names come from fixed tables indexed by enum values, so each
 * table's order must follow its enum's order.
 */
#include "Logging/Logging.hpp"

#include "Networking/NetworkMessage.hpp"
#include "Utilities/Constants.hpp"

#include <array>

namespace zelcora {

namespace {

std::string_view authFailureEvent(AuthAction action) {
    switch (action) {
    case AuthAction::login:
    // Password and JWT logins share one failure event.
    case AuthAction::jwtLogin: return constants::userLoginFailed;
    case AuthAction::logout: return constants::userLogoutFailed;
    case AuthAction::verify: return constants::authVerificationFailed;
    case AuthAction::connectToTerminal: return constants::deviceTerminalConnectionFailed;
    case AuthAction::disconnectFromTerminal: return constants::terminalDisconnectionFailed;
    case AuthAction::disconnectFromCurrentTerminal: return constants::userCurrentTerminalDisconnectionFailed;
    case AuthAction::getUserInfo: return constants::userInfoRequestFailed;
    case AuthAction::getTerminalList: return constants::userTerminalListRequestFailed;
    case AuthAction::sendOTP: return constants::authOTPRequestFailed;
    }
    // An action value outside the listed cases gets an empty name.
    return {};
}

}  // namespace

Logger& Logging::logger() { return Logger::shared(); }

Properties Logging::loggerDict(std::string_view file, std::string_view function, std::int64_t line) {
    // A plain event carries only the base properties and the position, with no block of its own.
    return zelcora::loggerDict(logger().info(), file, function, line);
}

void Logging::record(std::string_view name, const Properties& own, std::string_view file, std::string_view function,
                     std::int64_t line) {
    Properties properties = logger().info();
    add(properties, own);
    logger().log(name, zelcora::loggerDict(std::move(properties), file, function, line));
}

void Logging::recordFailure(std::string_view name, Properties own, std::optional<std::string_view> failureReason,
                            std::string_view file, std::string_view function, std::int64_t line) {
    // insert_or_assign replaces any "Failure Reason" the caller's block already held. With no
    // reason given, the unknown-failure text from the constants is used.
    own.insert_or_assign("Failure Reason", eventText(failureReason.value_or(constants::unknownFailureReason)));
    // own was taken by value, so the caller's block is left unchanged.
    record(name, own, file, function, line);
}

void Logging::logQueryFailure(OperationType operation, Properties block, std::optional<std::string_view> error,
                              std::string_view file, std::string_view function, std::int64_t line) {
    recordFailure(queryEvent(QueryMoment::failed, operation), std::move(block), error, file, function, line);
}

void Logging::logAuthFailure(std::optional<std::string_view> failureReason, AuthAction action, std::string_view file,
                             std::string_view function, std::int64_t line) {
    // An authentication failure carries no block of its own, only the base properties and the
    // reason.
    recordFailure(authFailureEvent(action), {}, failureReason, file, function, line);
}

void Logging::logAuthFailure(const GeneralAuthenticationError& error, AuthAction action, std::string_view file,
                             std::string_view function, std::int64_t line) {
    logAuthFailure(error.description(), action, file, function, line);
}

std::string_view Logging::jobEvent(JobMoment moment, JobType type) {
    using namespace constants;
    // By moment, then by job type in the order purchase, refund, reverse, reconcile.
    static constexpr std::array<std::array<std::string_view, 4>, 6> names{{
        {purchaseJobStarted, refundJobStarted, reverseJobStarted, reconcileJobStarted},
        {purchaseJobCompleted, refundJobCompleted, reverseJobCompleted, reconcileJobCompleted},
        {purchaseJobFailed, refundJobFailed, reverseJobFailed, reconcileJobFailed},
        {purchaseJobCancelled, refundJobCancelled, reverseJobCancelled, reconcileJobCancelled},
        {purchaseJobCancellationAkcnowledged, refundJobCancelledAcknowledged, reverseJobCancelledAcknowledged,
         reconcileJobCancelledAcknowledged},
        {purchaseJobOnEvent, refundJobOnEvent, {}, {}},
    }};
    // The row is the JobMoment value, from started at 0 to onEvent at 5. The column is the job
    // type in the order purchase, refund, reverse, reconcile. For example, onEvent with the third
    // type, reverse, lands on an empty entry.
    return names[static_cast<std::size_t>(moment)][static_cast<std::size_t>(type)];
}

std::string_view Logging::queryEvent(QueryMoment moment, OperationType operation) {
    using namespace constants;
    // By moment: queried, failed, succeeded.
    using Names = std::array<std::string_view, 3>;
    static constexpr Names transactionList{transactionListQueried, transactionListQueryFailed,
                                           transactionListQuerySucceeded};
    static constexpr Names reconciliationList{reconciliationListQueried, reconciliationListQueryFailed,
                                              reconciliationListQuerySucceeded};
    static constexpr Names transaction{transactionQueried, transactionQueryFailed, transactionQuerySucceeded};
    static constexpr Names reconciliation{reconciliationQueried, reconciliationQueryFailed,
                                          reconciliationQuerySucceeded};
    // queried, failed and succeeded index 0, 1 and 2 of each three-name array.
    const auto index = static_cast<std::size_t>(moment);
    switch (operation) {
    case OperationType::transactionList: return transactionList[index];
    case OperationType::reconciliationList: return reconciliationList[index];
    case OperationType::getTransaction: return transaction[index];
    case OperationType::getReconciliation: return reconciliation[index];
    // An operation that is not one of the four queries gets an empty name.
    default: return {};
    }
}

void Logging::logJobStart(JobType type, const JobPayload& payload, std::string_view file, std::string_view function,
                          std::int64_t line) {
    // No progress word at the start, so the event slot of the job block is empty.
    record(jobEvent(JobMoment::started, type), jobPayloadDict(payload, std::nullopt), file, function, line);
}

void Logging::logJobOnEvent(JobType type, const JobPayload& payload, std::string_view event, std::string_view file,
                            std::string_view function, std::int64_t line) {
    const std::string_view name = jobEvent(JobMoment::onEvent, type);
    // Reversals and reconciliations have no progress event, so their empty name records nothing.
    if (name.empty()) return;
    record(name, jobPayloadDict(payload, event), file, function, line);
}

void Logging::logJobFailure(JobType type, const JobPayload& payload, std::optional<std::string_view> error,
                            std::string_view file, std::string_view function, std::int64_t line) {
    // A job failure records the job block plus the reason, with no progress word.
    recordFailure(jobEvent(JobMoment::failed, type), jobPayloadDict(payload, std::nullopt), error, file, function,
                  line);
}

void Logging::logJobCancellation(JobType type, const JobPayload& payload, std::string_view file,
                                 std::string_view function, std::int64_t line) {
    record(jobEvent(JobMoment::cancelled, type), jobPayloadDict(payload, std::nullopt), file, function, line);
}

void Logging::logJobCancellationAkcnowledged(JobType type, const JobPayload& payload, std::string_view file,
                                             std::string_view function, std::int64_t line) {
    // Records the acknowledgment name from the fifth row of the job table.
    record(jobEvent(JobMoment::cancellationAcknowledged, type), jobPayloadDict(payload, std::nullopt), file,
           function, line);
}

}  // namespace zelcora
