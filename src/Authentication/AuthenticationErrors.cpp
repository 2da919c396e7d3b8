/*
 * Turns authentication errors into text and maps the device's error objects onto the public
 * errors. description gives one fixed sentence per kind and appends a reason only for the three
 * kinds that can carry one. transformed gives no public error when any of the other kinds comes
 * with a message.
 */
#include <zelcora/AuthenticationErrors.hpp>

#include "Authentication/InternalAuthError.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

std::string AuthenticationError::description() const {
    std::string sentence;
    switch (kind_) {
        case Kind::sessionExpired: sentence = "Session expired."; break;
        case Kind::serverError: sentence = "Server error."; break;
        case Kind::invalidStatus: sentence = "Invalid status."; break;
        // These four kinds return here, so no reason is ever appended to them.
        case Kind::busy: return camelCaseToPlain("busy.");
        case Kind::unsupportedRequest: return camelCaseToPlain("unsupportedRequest.");
        case Kind::notLoggedIn: return camelCaseToPlain("notLoggedIn.");
        case Kind::requestCancelled: return camelCaseToPlain("requestCancelled.");
    }
    // An empty reason is still a reason.
    if (reason_) sentence += " Reason: " + *reason_ + ".";
    // With reason "timeout", serverError returns "Server error. Reason: timeout."
    return sentence;
}

std::optional<AuthenticationError> InternalAuthError::transformed() const {
    switch (type) {
        case AuthErrorType::sessionExpired: return AuthenticationError::sessionExpired(message);
        case AuthErrorType::serverError: return AuthenticationError::serverError(message);
        case AuthErrorType::invalidStatus: return AuthenticationError::invalidStatus(message);
        case AuthErrorType::busy:
            if (message) return std::nullopt;
            return AuthenticationError::busy();
        case AuthErrorType::unsupportedRequest:
            if (message) return std::nullopt;
            return AuthenticationError::unsupportedRequest();
        case AuthErrorType::requestCancelled:
            if (message) return std::nullopt;
            return AuthenticationError::requestCancelled();
    }
    // Reached only for a type value outside the enum's named values.
    return std::nullopt;
}

}  // namespace zelcora
