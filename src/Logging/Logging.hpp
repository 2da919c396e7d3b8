#pragma once

// The helpers through which the SDK's objects record analytics events. They
// read nothing of the object that calls them; each takes the caller's source
// file name, function and line last.

#include "Logging/Logger.hpp"
#include "Logging/Property.hpp"
#include "Logging/PropertyBuilders.hpp"

#include <zelcora/AuthAction.hpp>
#include <zelcora/AuthenticationErrors.hpp>
#include <zelcora/JobKinds.hpp>
#include <zelcora/JobPayloads.hpp>
#include <zelcora/TerminalPayloads.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelcora {

// Defined with the message envelope (Networking/NetworkMessage.hpp), whose
// JSON machinery the many callers of these helpers need not compile.
enum class OperationType;

struct Logging {
    static Logger& logger();

    // The properties of a plain event: `Logger::info()` now, wrapped with the
    // caller's position.
    static Properties loggerDict(std::string_view file, std::string_view function, std::int64_t line);

    // Records the failure event of `action` with the base properties and its
    // "Failure Reason": the error's description, "Unknown" when there is none.
    static void logAuthFailure(std::optional<std::string_view> failureReason, AuthAction action,
                               std::string_view file, std::string_view function, std::int64_t line);
    // The same with the reason an authentication or user request failed.
    static void logAuthFailure(const GeneralAuthenticationError& error, AuthAction action, std::string_view file,
                               std::string_view function, std::int64_t line);

    // ---- payment jobs: "ios_<type>_job_..." with the job's block ------------

    static void logJobStart(JobType type, const JobPayload& payload, std::string_view file, std::string_view function,
                            std::int64_t line);
    // A progress word exactly as it came; reversals and reconciliations record
    // nothing.
    static void logJobOnEvent(JobType type, const JobPayload& payload, std::string_view event, std::string_view file,
                              std::string_view function, std::int64_t line);
    // The receipts of the reply record.
    template <class Response>
    static void logJobSuccess(JobType type, const Response& response, std::string_view file,
                              std::string_view function, std::int64_t line) {
        record(jobEvent(JobMoment::completed, type), jobResponseDict(response), file, function, line);
    }
    // "Failure Reason": the text, "Unknown" when there is none.
    static void logJobFailure(JobType type, const JobPayload& payload, std::optional<std::string_view> error,
                              std::string_view file, std::string_view function, std::int64_t line);
    static void logJobCancellation(JobType type, const JobPayload& payload, std::string_view file,
                                   std::string_view function, std::int64_t line);
    static void logJobCancellationAkcnowledged(JobType type, const JobPayload& payload, std::string_view file,
                                               std::string_view function, std::int64_t line);

    // ---- queries: by operation, an empty name for one that is no query ------

    // The query block of a single-item or list payload; nothing for another.
    template <class Payload>
    static void logQuery(OperationType operation, const Payload& payload, std::string_view file,
                         std::string_view function, std::int64_t line) {
        Properties block;
        if constexpr (std::same_as<Payload, QueryPayload>) block = queryPayloadDict(payload);
        else if constexpr (std::same_as<Payload, TransactionListPayload>) block = listQueryPayloadDict(payload);
        record(queryEvent(QueryMoment::queried, operation), block, file, function, line);
    }
    // The query block of a single-item payload only, and "Failure Reason".
    template <class Payload>
    static void logQueryFailure(OperationType operation, const Payload& payload, std::optional<std::string_view> error,
                                std::string_view file, std::string_view function, std::int64_t line) {
        logQueryFailure(operation, queryFailureBlock(payload), error, file, function, line);
    }
    // What a failed query records of its payload, made beforehand: a query
    // that may fail later keeps this, not its payload.
    template <class Payload>
    static Properties queryFailureBlock(const Payload& payload) {
        if constexpr (std::same_as<Payload, QueryPayload>) return queryPayloadDict(payload);
        else return Properties{};
    }
    static void logQueryFailure(OperationType operation, Properties block, std::optional<std::string_view> error,
                                std::string_view file, std::string_view function, std::int64_t line);
    // The reply's block; only the base properties without a reply (null).
    template <class Response>
    static void logQuerySuccess(OperationType operation, const Response* response, std::string_view file,
                                std::string_view function, std::int64_t line) {
        record(queryEvent(QueryMoment::succeeded, operation), response ? queryResponseDict(*response) : Properties{},
               file, function, line);
    }

private:
    enum class JobMoment { started, completed, failed, cancelled, cancellationAcknowledged, onEvent };
    enum class QueryMoment { queried, failed, succeeded };

    // Empty for a progress event of a kind that records none.
    static std::string_view jobEvent(JobMoment moment, JobType type);
    static std::string_view queryEvent(QueryMoment moment, OperationType operation);

    // `Logger::info()` with `own` merged in, wrapped and recorded as `name`.
    static void record(std::string_view name, const Properties& own, std::string_view file, std::string_view function,
                       std::int64_t line);
    // The same with "Failure Reason" set: the text, or "Unknown".
    static void recordFailure(std::string_view name, Properties own, std::optional<std::string_view> failureReason,
                              std::string_view file, std::string_view function, std::int64_t line);
};

}  // namespace zelcora
