#pragma once

// The errors of payment jobs and of their cancellation: the device's error
// object in a failed reply (its code and reason, as it came), the public
// error each code stands for, and the two-level errors the handlers receive.

#include <zelcora/CodingAccess.hpp>
#include <zelcora/EnumText.hpp>
#include <zelcora/GeneralError.hpp>
#include <zelcora/GeneralRequestError.hpp>
#include <zelcora/MessageTransportError.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelcora {

// ---- payment jobs ----------------------------------------------------------

// What the device said went wrong with a payment job. The first five cases
// carry the device's reason when it sent one. The kind and the reason are the
// device's, passed on as they came: the SDK adds no kind of its own, and the
// reason's wording is no contract to match on. A card that was read and
// declined is no error but a reply whose status() says so. The simulator
// refuses before reading any card, with invalidRequest and a reason that
// names the job: an amount that is not a whole number of hundredths (or not
// above zero), a refund above what remains of its purchase, a refund or
// reversal of a job that made no such payment, a second reversal or one
// after refunds, and a job id that holds another request.
class TransactionError {
public:
    enum class Kind {
        rejected,
        authenticationFailed,
        invalidStatus,
        serverError,
        invalidRequest,
        busy,
        invalidAdminPin,
        cancelled,
        requestCancelled,
        cancelledWithReversal,
    };

    static TransactionError rejected(std::optional<std::string> reason) { return {Kind::rejected, std::move(reason)}; }
    static TransactionError authenticationFailed(std::optional<std::string> reason) {
        return {Kind::authenticationFailed, std::move(reason)};
    }
    static TransactionError invalidStatus(std::optional<std::string> reason) {
        return {Kind::invalidStatus, std::move(reason)};
    }
    static TransactionError serverError(std::optional<std::string> reason) {
        return {Kind::serverError, std::move(reason)};
    }
    static TransactionError invalidRequest(std::optional<std::string> reason) {
        return {Kind::invalidRequest, std::move(reason)};
    }
    static TransactionError busy() { return {Kind::busy, std::nullopt}; }
    static TransactionError invalidAdminPin() { return {Kind::invalidAdminPin, std::nullopt}; }
    static TransactionError cancelled() { return {Kind::cancelled, std::nullopt}; }
    static TransactionError requestCancelled() { return {Kind::requestCancelled, std::nullopt}; }
    static TransactionError cancelledWithReversal() { return {Kind::cancelledWithReversal, std::nullopt}; }

    Kind kind() const noexcept { return kind_; }
    // The device's reason; only the first five kinds carry one.
    const std::optional<std::string>& reason() const noexcept { return reason_; }

    // "Rejected. Reason: <reason>." or "Invalid admin pin." and the like.
    std::string description() const;

    friend bool operator==(const TransactionError&, const TransactionError&) = default;

private:
    TransactionError(Kind kind, std::optional<std::string> reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::optional<std::string> reason_;
};

// The code of the device's error object in a failed job reply.
enum class TransactionErrorType {
    busy,
    rejected,
    authenticationFailed,
    invalidStatus,
    serverError,
    invalidRequest,
    invalidAdminPin,
    cancelled,
    requestCancelled,
    cancelledWithReversal,
};

template <>
struct EnumText<TransactionErrorType> {
    static constexpr std::array<std::string_view, 10> texts{
        "busy",           "rejected",        "authenticationFailed", "invalidStatus",    "serverError",
        "invalidRequest", "invalidAdminPin", "cancelled",            "requestCancelled", "cancelledWithReversal"};
};

// The device's error object in a failed job reply, as it came.
struct InternalTransactionError {
    using PublicError = TransactionError;

    InternalTransactionError(TransactionErrorType errorType, std::optional<std::string> errorMessage)
        : type(errorType), message(std::move(errorMessage)) {}

    TransactionErrorType type;
    std::optional<std::string> message;

    // The public error of the same name. The kinds with a reason take the
    // message as it came; the others drop it.
    std::optional<TransactionError> transformed() const;

private:
    friend struct coding::Access;
    // For the decoder, which requires the type.
    InternalTransactionError() : type(TransactionErrorType::serverError) {}
};

// What a job's start handler receives on failure: the transport failed (or
// the start was refused before sending), or the device answered with a
// failure, which carries its error when it sent one.
class GeneralJobError : public GeneralError<TransactionError> {
public:
    using GeneralError::GeneralError;
    enum class Kind { transport, job };

    static GeneralJobError transport(MessageTransportError error) { return GeneralJobError(std::move(error)); }
    static GeneralJobError job(std::optional<TransactionError> error) { return GeneralJobError(std::move(error)); }

    Kind kind() const noexcept { return isTransport() ? Kind::transport : Kind::job; }
    const TransactionError* jobError() const noexcept { return domainError(); }
};

// ---- cancellation ------------------------------------------------------------

// What the device said went wrong with a job's cancellation. Unlike the other
// public errors it has a JSON form of its own: {"serverError": {"reason": r}}
// or {"serviceDisconnected": {}}.
class JobCancellationError {
public:
    enum class Kind { serverError, serviceDisconnected };

    static JobCancellationError serverError(std::optional<std::string> reason) {
        return {Kind::serverError, std::move(reason)};
    }
    static JobCancellationError serviceDisconnected() { return {Kind::serviceDisconnected, std::nullopt}; }

    Kind kind() const noexcept { return kind_; }
    // The device's reason; only serverError carries one.
    const std::optional<std::string>& reason() const noexcept { return reason_; }

    // "Server error. Reason: <reason>." or "Service disconnected."
    std::string description() const;

    friend bool operator==(const JobCancellationError&, const JobCancellationError&) = default;

private:
    friend struct coding::Access;
    // For the decoder, which fills it from its JSON form.
    JobCancellationError() = default;
    JobCancellationError(Kind kind, std::optional<std::string> reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_ = Kind::serverError;
    std::optional<std::string> reason_;
};

// The code of the device's error object in a failed cancel reply.
enum class JobCancellationType { serverError, serviceDisconnected };

template <>
struct EnumText<JobCancellationType> {
    static constexpr std::array<std::string_view, 2> texts{"serverError", "serviceDisconnected"};
};

// The device's error object in a failed cancel reply, as it came.
struct InternalJobCancellationError {
    using PublicError = JobCancellationError;

    InternalJobCancellationError(JobCancellationType errorType, std::optional<std::string> errorMessage)
        : type(errorType), message(std::move(errorMessage)) {}

    JobCancellationType type;
    std::optional<std::string> message;

    // The public error of the same name; serverError takes the message as its
    // reason, serviceDisconnected drops it.
    std::optional<JobCancellationError> transformed() const;

private:
    friend struct coding::Access;
    // For the decoder, which requires the type.
    InternalJobCancellationError() : type(JobCancellationType::serverError) {}
};

// What a job's cancel handler receives on failure: the transport failed (or
// the cancel was refused before sending), or the device answered with a
// failure, which carries its error when it sent one.
class GeneralCancellationError : public GeneralError<JobCancellationError> {
public:
    using GeneralError::GeneralError;
    enum class Kind { transport, cancel };

    static GeneralCancellationError transport(MessageTransportError error) {
        return GeneralCancellationError(std::move(error));
    }
    static GeneralCancellationError cancel(std::optional<JobCancellationError> error) {
        return GeneralCancellationError(std::move(error));
    }

    Kind kind() const noexcept { return isTransport() ? Kind::transport : Kind::cancel; }
    const JobCancellationError* cancelError() const noexcept { return domainError(); }
};

// The cancellation form of a request error: the transport error unchanged,
// the device's error when it is a cancellation error, and none otherwise.
template <class E>
GeneralCancellationError asCancelError(const GeneralRequestError<E>& error) {
    return asChannelError<GeneralCancellationError>(error);
}

}  // namespace zelcora
