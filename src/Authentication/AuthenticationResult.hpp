#pragma once

// The reply envelope of the authentication and user requests.

#include "Authentication/AuthenticationResponse.hpp"
#include "Authentication/InternalAuthError.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <zelcora/RequestResult.hpp>

#include <string>

namespace zelcora {

template <class Response>
using AnyAuthResult = AnyRequestResult<Response, InternalAuthError>;

// The console description of an envelope: which fields are present, never a
// token or a login string.
std::string describeForConsole(const AnyAuthResult<AuthenticationResponse>& result);

}  // namespace zelcora
