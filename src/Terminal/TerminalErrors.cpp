/*
 * Turns terminal transaction-query errors into readable sentences, and maps the internal error
 * form read from a reply onto the public TransactionQueryError.
 */
#include <zelcora/TerminalErrors.hpp>

#include "Utilities/Utils.hpp"

namespace zelcora {

std::string TransactionQueryError::description() const {
    std::string sentence;
    switch (kind_) {
        case Kind::authenticationFailed: sentence = "Authentication failed."; break;
        case Kind::invalidStatus: sentence = "Invalid status."; break;
        case Kind::serverError: sentence = "Server error."; break;
        // Busy returns at once, so it never carries a reason.
        case Kind::busy: return camelCaseToPlain("busy.");
    }
    // An empty reason is still a reason.
    if (reason_) sentence += " Reason: " + *reason_ + ".";
    // For example, invalidStatus with reason "expired" gives "Invalid status. Reason: expired."
    return sentence;
}

std::optional<TransactionQueryError> InternalTransactionQueryError::transformed() const {
    using Type = TransactionQueryErrorType;
    switch (type) {
        // Busy drops the internal message; the other three pass it on as the reason.
        case Type::busy: return TransactionQueryError::busy();
        case Type::authenticationFailed: return TransactionQueryError::authenticationFailed(message);
        case Type::invalidStatus: return TransactionQueryError::invalidStatus(message);
        case Type::serverError: return TransactionQueryError::serverError(message);
    }
    // Reached only for a type value outside the four named ones.
    return std::nullopt;
}

}  // namespace zelcora
