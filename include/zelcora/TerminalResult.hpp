#pragma once

// The reply envelope of the terminal's queries.

#include <zelcora/RequestResult.hpp>
#include <zelcora/TerminalErrors.hpp>

namespace zelcora {

// {status, response?, error?} over a query's reply record; a failure's error
// is the device's query error, whose public form is TransactionQueryError.
template <class Response>
using AnyQueryResult = AnyRequestResult<Response, InternalTransactionQueryError>;

}  // namespace zelcora
