#pragma once

// The reply envelope of the authentication and user requests, and the rule
// for the requests that end in a plain yes (logout and the disconnections
// from a terminal).

#include "Authentication/AuthenticationResponse.hpp"
#include "Authentication/InternalAuthError.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/RequestResult.hpp"

#include <zelcora/AuthenticationErrors.hpp>

#include <string>

namespace zelcora {

template <class Response>
using AnyAuthResult = AnyRequestResult<Response, InternalAuthError>;

// Decodes reply bytes as the envelope over `Response`; a failure is the
// transport error failedToBeParsed with the decoder's description.
template <class Response>
Result<AnyAuthResult<Response>, GeneralAuthenticationError> decodedAuthResult(std::string_view bytes) {
    auto decoded = coding::decoded<AnyAuthResult<Response>>(bytes);
    if (!decoded) {
        return Failure{GeneralAuthenticationError::transport(
            MessageTransportError::failedToBeParsed(decoded.error().description()))};
    }
    return std::move(*decoded);
}

// A reply of status success is true, with or without a response; anything
// else is the failure. Calls `handler` with the outcome, then returns it, so
// that the caller can act after its handler has run.
AuthResult<bool> handledForLogout(const ZelcoraNetwork::ReplyResult& result, const AuthHandler<bool>& handler);

// The console description of an envelope: which fields are present, never a
// token or a login string.
std::string describeForConsole(const AnyAuthResult<AuthenticationResponse>& result);

}  // namespace zelcora
