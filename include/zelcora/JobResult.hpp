#pragma once

// The reply envelope of a payment job: {status, response?, error?} over the
// job's reply record, with the job's wire error.

#include <zelcora/JobErrors.hpp>
#include <zelcora/RequestResult.hpp>

namespace zelcora {

template <class Response>
using AnyJobResult = AnyRequestResult<Response, InternalTransactionError>;

}  // namespace zelcora
