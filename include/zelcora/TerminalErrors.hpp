#pragma once

// The errors of the terminal's queries: the device's error object in a failed
// query reply, the public error it stands for, and the two-level error a
// query's handler receives.

#include <zelcora/CodingAccess.hpp>
#include <zelcora/EnumText.hpp>
#include <zelcora/GeneralError.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/Result.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelcora {

// What the device said went wrong with a query. The kind and the reason are
// the device's, passed on as they came; there is no kind for a transaction
// or reconciliation that the device does not hold, so the device picks one of
// these. The simulator answers invalidStatus with the reason "Transaction not
// found" or "Reconciliation not found", the same kind as a malformed request
// or a page below 1, and tokens it never gave with authenticationFailed.
// Tell "not found" apart by the query and its reason, and show the reason
// rather than match its words.
class TransactionQueryError {
public:
    enum class Kind { authenticationFailed, invalidStatus, serverError, busy };

    static TransactionQueryError authenticationFailed(std::optional<std::string> reason) {
        return TransactionQueryError(Kind::authenticationFailed, std::move(reason));
    }
    static TransactionQueryError invalidStatus(std::optional<std::string> reason) {
        return TransactionQueryError(Kind::invalidStatus, std::move(reason));
    }
    static TransactionQueryError serverError(std::optional<std::string> reason) {
        return TransactionQueryError(Kind::serverError, std::move(reason));
    }
    static TransactionQueryError busy() { return TransactionQueryError(Kind::busy, std::nullopt); }

    Kind kind() const noexcept { return kind_; }
    // The device's reason, exactly as sent; busy never carries one.
    const std::optional<std::string>& reason() const noexcept { return reason_; }

    // "Server error. Reason: <reason>." or "Busy." and the like.
    std::string description() const;

    friend bool operator==(const TransactionQueryError&, const TransactionQueryError&) = default;

private:
    TransactionQueryError(Kind kind, std::optional<std::string> reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::optional<std::string> reason_;
};

// The code of a query's wire error. Job codes such as "rejected" are not
// among them: a query reply carrying one does not decode.
enum class TransactionQueryErrorType { busy, authenticationFailed, invalidStatus, serverError };

template <>
struct EnumText<TransactionQueryErrorType> {
    static constexpr std::array<std::string_view, 4> texts{"busy", "authenticationFailed", "invalidStatus",
                                                           "serverError"};
};

// The device's error object in a failed query reply, {"type", "message"?}.
struct InternalTransactionQueryError {
    using PublicError = TransactionQueryError;

    InternalTransactionQueryError(TransactionQueryErrorType errorType, std::optional<std::string> errorMessage)
        : type(errorType), message(std::move(errorMessage)) {}

    TransactionQueryErrorType type;
    std::optional<std::string> message;

    // The public error of the same name; the message becomes its reason,
    // except for busy, which has none. Present for every code.
    std::optional<TransactionQueryError> transformed() const;

private:
    friend struct coding::Access;
    // For the decoder, which requires the type.
    InternalTransactionQueryError() : type(TransactionQueryErrorType::serverError) {}
};

// The error a query's handler receives: the transport failed (or the terminal
// refused before sending), or the device answered with a failure, which
// carries its error when the device sent one.
template <DescriptiveError E>
class GeneralQueryError : public GeneralError<E> {
public:
    using GeneralError<E>::GeneralError;
    enum class Kind { transport, query };

    static GeneralQueryError transport(MessageTransportError error) { return GeneralQueryError(std::move(error)); }
    static GeneralQueryError query(std::optional<E> error) { return GeneralQueryError(std::move(error)); }

    Kind kind() const noexcept { return this->isTransport() ? Kind::transport : Kind::query; }
    const E* queryError() const noexcept { return this->domainError(); }
};

// The completion handler of a query.
template <class T>
using QueryResult = Result<T, GeneralQueryError<TransactionQueryError>>;
template <class T>
using QueryHandler = std::function<void(QueryResult<T>)>;

}  // namespace zelcora
