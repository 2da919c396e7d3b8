#pragma once

// The errors of the authentication and user requests.

#include <zelcora/GeneralError.hpp>
#include <zelcora/GeneralRequestError.hpp>
#include <zelcora/LogoutReason.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/Result.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace zelcora {

// What the device said went wrong with an authentication or user request,
// plus notLoggedIn for a logout without a signed-in user. The kind and the
// reason are the device's, passed on as they came; there is no kind for a
// wrong one-time password or an unknown terminal, so the device picks one of
// these. The simulator answers both, and an unknown mobile number or e-mail,
// with invalidStatus, only the reason apart ("Wrong one-time password",
// "Unknown terminal", "Unknown user"), and a token it never gave with
// sessionExpired. Tell such refusals apart by the request that failed (a
// verification, a terminal connection), and show the reason rather than
// match its words. busy, unsupportedRequest and requestCancelled sent with a
// reason have no public form: the handler then gets the auth kind with no
// error.
class AuthenticationError {
public:
    enum class Kind { sessionExpired, serverError, invalidStatus, busy, unsupportedRequest, notLoggedIn, requestCancelled };

    static AuthenticationError sessionExpired(std::optional<std::string> reason) {
        return AuthenticationError(Kind::sessionExpired, std::move(reason));
    }
    static AuthenticationError serverError(std::optional<std::string> reason) {
        return AuthenticationError(Kind::serverError, std::move(reason));
    }
    static AuthenticationError invalidStatus(std::optional<std::string> reason) {
        return AuthenticationError(Kind::invalidStatus, std::move(reason));
    }
    static AuthenticationError busy() { return AuthenticationError(Kind::busy, std::nullopt); }
    static AuthenticationError unsupportedRequest() { return AuthenticationError(Kind::unsupportedRequest, std::nullopt); }
    static AuthenticationError notLoggedIn() { return AuthenticationError(Kind::notLoggedIn, std::nullopt); }
    static AuthenticationError requestCancelled() { return AuthenticationError(Kind::requestCancelled, std::nullopt); }

    Kind kind() const noexcept { return kind_; }
    // The device's reason; only sessionExpired, serverError and invalidStatus carry one.
    const std::optional<std::string>& reason() const noexcept { return reason_; }

    // "Session expired. Reason: <reason>." or "Not logged in." and the like.
    std::string description() const;

    friend bool operator==(const AuthenticationError&, const AuthenticationError&) = default;

private:
    AuthenticationError(Kind kind, std::optional<std::string> reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::optional<std::string> reason_;
};

// The error every authentication and user request hands its handler: the
// transport failed (or a guard refused the request before sending), or the
// device answered with a failure, which carries its error when the device
// sent one that has a public form.
class GeneralAuthenticationError : public GeneralError<AuthenticationError> {
public:
    using GeneralError::GeneralError;
    enum class Kind { transport, auth };

    static GeneralAuthenticationError transport(MessageTransportError error) {
        return GeneralAuthenticationError(std::move(error));
    }
    static GeneralAuthenticationError auth(std::optional<AuthenticationError> error) {
        return GeneralAuthenticationError(std::move(error));
    }

    Kind kind() const noexcept { return isTransport() ? Kind::transport : Kind::auth; }
    const AuthenticationError* authError() const noexcept { return domainError(); }
};

// The authentication form of a channel's request error.
template <class E>
GeneralAuthenticationError asAuthError(const GeneralRequestError<E>& error) {
    return asChannelError<GeneralAuthenticationError>(error);
}

// The completion handler of an authentication or user request.
template <class T>
using AuthResult = Result<T, GeneralAuthenticationError>;
template <class T>
using AuthHandler = std::function<void(AuthResult<T>)>;

}  // namespace zelcora
