/*
 * Answers the terminal's transaction and reconciliation queries from the history. requestProblem
 * checks the payload shape against the field tables and checks the terminal tokens only when the
 * shape passes. answer repeats that check, then matches the user and terminal tokens against the
 * account book. It then hands the request to lookUp for the get operations or to list for the list
 * operations, and each wraps what History returns in a success or failure envelope.
 */
#include "simulator/Queries.hpp"

#include "simulator/Envelopes.hpp"
#include "simulator/PayloadShape.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace zelcora::simulator::queries {
namespace {

namespace json = boost::json;

// Every look-up key is required, while a list may leave out either date.
constexpr PayloadField lookUpFields[]{
    {"jobID", FieldKind::text}, {"enableReceiptUi", FieldKind::flag}, {"finishTimeOut", FieldKind::integer}};
constexpr PayloadField listFields[]{{"pageSize", FieldKind::integer},
                                    {"page", FieldKind::integer},
                                    {"startDate", FieldKind::integer, true},
                                    {"endDate", FieldKind::integer, true}};

bool isLookUp(std::string_view operation) {
    return operation == "getTransaction" || operation == "getReconciliation";
}

bool isList(std::string_view operation) {
    return operation == "transactionList" || operation == "reconciliationList";
}

// An integer the shape check let through; one beyond the signed range is
// taken as the largest.
std::int64_t integer(const json::value& v) {
    if (v.is_int64()) {
        return v.get_int64();
    }
    // Only a uint64 reaches this point, because the shape check admits no doubles for integer
    // fields. 18446744073709551615 becomes 9223372036854775807, so a huge page size reads as the
    // largest one.
    const auto u = v.get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
}

// An absent date stays nullopt rather than becoming zero.
std::optional<std::int64_t> optionalInteger(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr ? std::optional(integer(*v)) : std::nullopt;
}

// A token that is not a string counts as unknown. userToken is looked up among users and any other
// key among terminals. at() needs the key to be present, and answer calls this only after
// requestProblem came back empty.
bool knownToken(const json::object& authInfo, std::string_view key, const Accounts& accounts) {
    const auto* token = authInfo.at(key).if_string();
    if (token == nullptr) {
        return false;
    }
    return key == "userToken" ? accounts.userWithToken(*token) != nullptr
                              : accounts.terminalWithToken(*token) != nullptr;
}

json::object lookUp(const std::string& operation, const json::object& payload, const History& history) {
    // The shape check has already made jobID a string, so get_string holds here.
    const std::string_view jobId = payload.at("jobID").get_string();
    if (operation == "getTransaction") {
        if (const auto* found = history.transaction(jobId)) {
            return envelope::success(
                json::object{{"transactionReceipts", found->receipts}, {"message", "Transaction found."}});
        }
        return envelope::failure("invalidStatus", "Transaction not found");
    }
    // Any look-up that is not getTransaction is getReconciliation, the only other operation
    // isLookUp admits.
    if (const auto* found = history.reconciliation(jobId)) {
        return envelope::success(json::object{{"receipt", found->receipt}});
    }
    return envelope::failure("invalidStatus", "Reconciliation not found");
}

json::object list(const std::string& operation, const json::object& payload, const History& history) {
    History::PageRequest request{optionalInteger(payload, "startDate"), optionalInteger(payload, "endDate"),
                                 integer(payload.at("page")), integer(payload.at("pageSize"))};
    // This is checked before History is asked, so page 0 or a negative size never reaches it.
    if (request.page < 1 || request.pageSize < 1) {
        return envelope::failure("invalidStatus", "Pages and page sizes start at 1");
    }
    const bool transactions = operation == "transactionList";
    auto page = transactions ? history.transactionPage(request) : history.reconciliationPage(request);
    // For page 2 of a history that splits into 3 pages, the message reads "Page 2 of 3.".
    auto message = "Page " + std::to_string(request.page) + " of " + std::to_string(page.pages) + ".";
    // Transaction pages put their count under "count" in transactionList, while reconciliation
    // pages put it under "total" in reconciliationList.
    if (transactions) {
        return envelope::success(json::object{
            {"transactionList", {{"count", page.total}, {"transactions", std::move(page.entries)}}},
            {"message", std::move(message)}});
    }
    return envelope::success(json::object{
        {"reconciliationList", {{"total", page.total}, {"reconciliations", std::move(page.entries)}}},
        {"message", std::move(message)}});
}

}  // namespace

std::string requestProblem(const ReceivedFrame& frame) {
    std::string shape;
    if (isLookUp(frame.operation)) {
        shape = payloadShapeProblem(frame.payload(), lookUpFields);
    } else if (isList(frame.operation)) {
        shape = payloadShapeProblem(frame.payload(), listFields);
    } else {
        return {};
    }
    // Tokens are checked only once the shape passes, so a payload problem hides a token problem.
    return shape.empty() ? terminalTokensProblem(frame) : shape;
}

std::optional<json::object> answer(const ReceivedFrame& frame, const Accounts& accounts, const History& history) {
    const auto& operation = frame.operation;
    if (!isLookUp(operation) && !isList(operation)) {
        return std::nullopt;
    }
    // The detailed problem is dropped here, and any fault in shape or token format gets the same
    // generic message.
    if (!requestProblem(frame).empty()) {
        return envelope::failure("invalidStatus", "Malformed request");
    }
    const auto& authInfo = *frame.authInfo();
    // The user token is tried first, so when both tokens are unknown the reply names the user
    // token.
    if (!knownToken(authInfo, "userToken", accounts)) {
        return envelope::failure("authenticationFailed", "Unknown user token");
    }
    if (!knownToken(authInfo, "terminalToken", accounts)) {
        return envelope::failure("authenticationFailed", "Unknown terminal token");
    }
    const auto& payload = *frame.payload();
    return isLookUp(operation) ? lookUp(operation, payload, history) : list(operation, payload, history);
}

}  // namespace zelcora::simulator::queries
