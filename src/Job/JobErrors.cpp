/*
 * Turns job errors into readable descriptions and maps the internal error records into the public
 * error values. Kinds that carry a reason build a fixed sentence and append the reason through
 * withReason. Kinds without one pass their case name to camelCaseToPlain. Both transformed methods
 * return none for a type value outside their switch.
 */
#include <zelcora/JobErrors.hpp>

#include "Utilities/Utils.hpp"

namespace zelcora {

namespace {

// A fixed sentence, then the device's reason when it sent one (an empty reason
// is still a reason).
std::string withReason(std::string sentence, const std::optional<std::string>& reason) {
    // Example: "Rejected." with reason "Card declined" gives "Rejected. Reason: Card declined.";
    // with no reason it stays "Rejected.".
    if (reason) sentence += " Reason: " + *reason + ".";
    return sentence;
}

}  // namespace

std::string TransactionError::description() const {
    switch (kind_) {
        case Kind::rejected: return withReason("Rejected.", reason_);
        case Kind::authenticationFailed: return withReason("Authentication failed.", reason_);
        case Kind::invalidStatus: return withReason("Invalid status.", reason_);
        case Kind::serverError: return withReason("Server error.", reason_);
        case Kind::invalidRequest: return withReason("Invalid request.", reason_);
        // From here on the kinds carry no reason, so the text comes from the case name alone.
        case Kind::busy: return camelCaseToPlain("busy.");
        case Kind::invalidAdminPin: return camelCaseToPlain("invalidAdminPin.");
        case Kind::cancelled: return camelCaseToPlain("cancelled.");
        case Kind::requestCancelled: return camelCaseToPlain("requestCancelled.");
        case Kind::cancelledWithReversal: return camelCaseToPlain("cancelledWithReversal.");
    }
    // Reached only when kind_ holds a value that no case lists; the description is then empty.
    return {};
}

// The internal message becomes the reason for the five kinds that carry one. For busy,
// invalidAdminPin and the three cancel kinds it is dropped.
std::optional<TransactionError> InternalTransactionError::transformed() const {
    switch (type) {
        case TransactionErrorType::busy: return TransactionError::busy();
        case TransactionErrorType::rejected: return TransactionError::rejected(message);
        case TransactionErrorType::authenticationFailed: return TransactionError::authenticationFailed(message);
        case TransactionErrorType::invalidStatus: return TransactionError::invalidStatus(message);
        case TransactionErrorType::serverError: return TransactionError::serverError(message);
        case TransactionErrorType::invalidRequest: return TransactionError::invalidRequest(message);
        case TransactionErrorType::invalidAdminPin: return TransactionError::invalidAdminPin();
        case TransactionErrorType::cancelled: return TransactionError::cancelled();
        case TransactionErrorType::requestCancelled: return TransactionError::requestCancelled();
        case TransactionErrorType::cancelledWithReversal: return TransactionError::cancelledWithReversal();
    }
    // Only a type value outside every listed case, such as an integer cast into the enum, lands
    // here.
    return std::nullopt;
}

std::string JobCancellationError::description() const {
    switch (kind_) {
        case Kind::serverError: return withReason("Server error.", reason_);
        case Kind::serviceDisconnected: return camelCaseToPlain("serviceDisconnected.");
    }
    return {};
}

// serverError keeps the message as its reason; serviceDisconnected discards it.
std::optional<JobCancellationError> InternalJobCancellationError::transformed() const {
    switch (type) {
        case JobCancellationType::serverError: return JobCancellationError::serverError(message);
        case JobCancellationType::serviceDisconnected: return JobCancellationError::serviceDisconnected();
    }
    return std::nullopt;
}

}  // namespace zelcora
