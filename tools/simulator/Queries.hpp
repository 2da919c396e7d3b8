#pragma once

// The device's side of the terminal's four queries, answered from its
// history: a transaction or a reconciliation by the job id that made it, and
// pages of either between two dates.

#include "simulator/Accounts.hpp"
#include "simulator/History.hpp"
#include "simulator/Records.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace zelcora::simulator::queries {

// What is wrong with a query's payload or tokens; empty when nothing is, or
// when the operation is not a query.
std::string requestProblem(const ReceivedFrame& frame);

// The reply envelope to a query, or none for other operations. A look-up
// answers the receipts of its job id; a list answers one page, newest first,
// with "Page N of M." as its message. Failures: a request with a problem,
// a job id the history does not know, and a page or page size below 1 get
// invalidStatus; tokens the account book never gave get
// authenticationFailed.
std::optional<boost::json::object> answer(const ReceivedFrame& frame, const Accounts& accounts,
                                          const History& history);

}  // namespace zelcora::simulator::queries
