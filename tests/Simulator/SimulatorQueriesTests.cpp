// The device's query play over a bare WebSocket client, with every reply
// decoded by the SDK's own envelope and records.

#include "Simulator/SimulatorExchange.hpp"

#include "Terminal/TerminalErrorsCoding.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <gtest/gtest.h>

namespace zelcora::simulator {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testsupport::listing;
using testsupport::lookUp;
using testsupport::terminalSession;

// 2024-03-05 15:00:00 UTC.
constexpr std::int64_t queriesNow = 1'709'650'800'000;
constexpr std::int64_t oneDay = 86'400'000;

// The error half is the internal query error, which refused turns into the public
// TransactionQueryError through transformed.
template <class Response>
using QueryReply = AnyRequestResult<Response, InternalTransactionQueryError>;

class SimulatorQueries : public testsupport::SimulatorExchange {
protected:
    // The history goes to the device before the base SetUp runs, so it is in place before the
    // exchange's own setup and before any request in a test.
    void SetUp() override {
        device.setHistory(history);
        SimulatorExchange::SetUp();
    }

    // The reply envelope's text for one request.
    std::string ask(const std::string& operation, std::optional<json::object> payload,
                    std::optional<json::object> authInfo = terminalSession) {
        // A missing reply becomes an empty string, which then fails to decode, so the answered and
        // refused helpers report it as a test failure instead of crashing.
        auto reply = exchange(operation, std::move(payload), std::move(authInfo));
        return reply ? std::string(reply->json.at("payload").as_string()) : std::string();
    }

    // The record of a success reply, decoded as the SDK decodes it.
    template <class Response>
    std::optional<Response> answered(const std::string& operation, json::object payload) {
        auto text = ask(operation, std::move(payload));
        // Decoding uses the same envelope type the SDK uses, so these tests also check that the
        // simulator's replies fit the SDK's records, not just its own format.
        auto decoded = coding::decoded<QueryReply<Response>>(text);
        if (!decoded) {
            ADD_FAILURE() << decoded.error().reason << " in " << text;
            return std::nullopt;
        }
        // handled needs the operation type, taken from the raw operation name; the dereference
        // assumes every name passed here is a known OperationType.
        auto handled = std::move(*decoded).handled(*fromRawValue<OperationType>(operation));
        if (!handled) {
            ADD_FAILURE() << "a failure reply: " << text;
            return std::nullopt;
        }
        return std::move(handled).value();
    }

    // The public error of a failure reply, decoded as the SDK decodes it.
    std::optional<TransactionQueryError> refused(const std::string& operation, std::optional<json::object> payload,
                                                 std::optional<json::object> authInfo = terminalSession) {
        auto text = ask(operation, std::move(payload), std::move(authInfo));
        // The success type does not matter for a failure reply, so one list response type serves
        // every operation here.
        auto decoded = coding::decoded<QueryReply<TransactionListResponse>>(text);
        // A reply counts as refused only if it decodes, has failure status and carries an error;
        // any other reply is reported along with its text.
        if (!decoded || decoded->status() != RequestStatus::failure || !decoded->error()) {
            ADD_FAILURE() << "not a failure with an error: " << text;
            return std::nullopt;
        }
        return decoded->error()->transformed();
    }

    // Seeded from queriesNow, the history's timestamps line up with the date ranges the tests ask
    // for, such as the day before queriesNow.
    const History history = History::seeded(queriesNow);
};

TEST_F(SimulatorQueries, LooksUpTransactionsAndReconciliationsByTheirJobId) {
    // The last stored transaction is looked up by its job id, and exactly one receipt with the
    // same uuid must come back.
    const auto& stored = history.transactions().back();
    const auto transaction = answered<TransactionQueryResponse>("getTransaction", lookUp(stored.jobId));
    ASSERT_TRUE(transaction && transaction->transactionReceipts());
    ASSERT_EQ(transaction->transactionReceipts()->size(), 1u);
    EXPECT_EQ(transaction->transactionReceipts()->front().transaction_uuid(),
              std::string(stored.entry.at("uuid").as_string()));
    EXPECT_EQ(transaction->message(), "Transaction found.");

    const auto& settled = history.reconciliations().front();
    const auto reconciliation = answered<ReconciliationQueryResponse>("getReconciliation", lookUp(settled.jobId));
    ASSERT_TRUE(reconciliation && reconciliation->receipt());
    EXPECT_EQ(reconciliation->receipt()->id(), std::string(settled.receipt.at("id").as_string()));

    // An unknown job id and a job id from the other kind of record give the same not-found error.
    EXPECT_EQ(refused("getTransaction", lookUp("NO-SUCH-JOB")),
              TransactionQueryError::invalidStatus("Transaction not found"));
    // A reconciliation is not a transaction, nor the other way round.
    EXPECT_EQ(refused("getTransaction", lookUp(settled.jobId)),
              TransactionQueryError::invalidStatus("Transaction not found"));
    // description() adds the "Invalid status. Reason:" prefix and a closing full stop to the
    // reason.
    EXPECT_EQ(refused("getReconciliation", lookUp(stored.jobId))->description(),
              "Invalid status. Reason: Reconciliation not found.");
}

TEST_F(SimulatorQueries, PagesThroughTheHistoryBetweenTwoDates) {
    // The range is the day ending at queriesNow, asked for as page 1 with 5 entries per page, the
    // same order in which listing takes page, size, start and end.
    const History::PageRequest lastDay{queriesNow - oneDay, queriesNow, 1, 5};
    const auto expected = history.transactionPage(lastDay);
    // More than 5 entries guarantees at least two pages, so the first and last page checks below
    // look at different pages.
    ASSERT_GT(expected.total, 5);

    const auto first =
        answered<TransactionListResponse>("transactionList", listing(1, 5, lastDay.startDate, lastDay.endDate));
    ASSERT_TRUE(first && first->transactionList());
    EXPECT_EQ(first->transactionList()->count(), expected.total);
    ASSERT_EQ(first->transactionList()->transactions().size(), 5u);
    // The first page must hold the first five entries of the simulator's own page, in the same
    // order.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(first->transactionList()->transactions()[i].uuid(),
                  std::string(expected.entries[i].at("uuid").as_string()));
    }
    EXPECT_EQ(first->message(), "Page 1 of " + std::to_string(expected.pages) + ".");

    const auto last = answered<TransactionListResponse>(
        "transactionList", listing(expected.pages, 5, lastDay.startDate, lastDay.endDate));
    ASSERT_TRUE(last && last->transactionList());
    // The last page holds whatever is left over: for example, a total of 12 with 3 pages leaves 12
    // - 5 * 2 = 2 entries.
    EXPECT_EQ(static_cast<std::int64_t>(last->transactionList()->transactions().size()),
              expected.total - 5 * (expected.pages - 1));

    // Without dates the whole history is in range.
    const auto all =
        answered<ReconciliationListResponse>("reconciliationList", listing(1, 100, std::nullopt, std::nullopt));
    ASSERT_TRUE(all && all->reconciliationList());
    EXPECT_EQ(all->reconciliationList()->total(), static_cast<std::int64_t>(history.reconciliations().size()));
    // The reply's first reconciliation is the last one stored in the history, so the list comes
    // back in the reverse of the history's order.
    EXPECT_EQ(all->reconciliationList()->reconciliations().front().id(),
              std::string(history.reconciliations().back().entry.at("id").as_string()));

    // Starting at queriesNow with no end date leaves nothing in range, giving a count of 0 and an
    // empty list, not an error.
    const auto future = answered<TransactionListResponse>("transactionList", listing(1, 5, queriesNow, std::nullopt));
    ASSERT_TRUE(future && future->transactionList());
    EXPECT_EQ(future->transactionList()->count(), 0);
    EXPECT_TRUE(future->transactionList()->transactions().empty());

    // A zero page, a zero size and both negative are each refused with the same reason.
    for (const auto& [page, size] : {std::pair{0, 5}, std::pair{1, 0}, std::pair{-3, -3}}) {
        EXPECT_EQ(refused("reconciliationList", listing(page, size, std::nullopt, std::nullopt)),
                  TransactionQueryError::invalidStatus("Pages and page sizes start at 1"));
    }
}

TEST_F(SimulatorQueries, AnswersOnlyTheTerminalsOwnTokensAndPayloads) {
    // Each pair makes exactly one token wrong, so the error shows which token is checked and
    // rejected.
    const json::object staleUser{{"userToken", "stale"}, {"terminalToken", "terminal-token-T1001"}};
    const json::object staleTerminal{{"userToken", "user-token-sara"}, {"terminalToken", "stale"}};
    EXPECT_EQ(refused("getTransaction", lookUp("J"), staleUser),
              TransactionQueryError::authenticationFailed("Unknown user token"));
    EXPECT_EQ(refused("transactionList", listing(1, 5, 0, 1), staleTerminal),
              TransactionQueryError::authenticationFailed("Unknown terminal token"));

    using testsupport::withMember;
    const testsupport::MisfitRequest cases[] = {
        {"getTransaction", lookUp("J"), json::object{{"userToken", "user-token-sara"}},
         "authInfo has no terminalToken"},
        {"getReconciliation", lookUp("J"), std::nullopt, "authInfo has no userToken"},
        {"getReconciliation", std::nullopt, terminalSession, "request has no payload object"},
        {"getTransaction", withMember(lookUp("J"), "jobID", 7), terminalSession,
         "payload \"jobID\" is missing or of the wrong kind"},
        {"transactionList", withMember(listing(1, 5, 0, 1), "startDate", "0"), terminalSession,
         "payload \"startDate\" is missing or of the wrong kind"},
        {"reconciliationList", withMember(listing(1, 5, 0, 1), "finishTimeOut", 30), terminalSession,
         "payload has an unexpected key \"finishTimeOut\""},
    };
    // Each misfit request adds one frame to the device, in order; frame before + i belongs to case
    // i, and the test waits up to 2 s for it.
    const auto before = device.frames().size();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(refused(c.operation, c.payload, c.authInfo),
                  TransactionQueryError::invalidStatus("Malformed request"))
            << c.problem;
        auto frame = device.waitForFrame(before + i, 2s);
        ASSERT_TRUE(frame);
        // The reply to every case is the same "Malformed request", so only the frame's problem
        // text tells the cases apart.
        EXPECT_EQ(frame->problem, c.problem);
    }
}

TEST_F(SimulatorQueries, ScriptsEveryQueryErrorCodeOnEveryQuery) {
    using Kind = TransactionQueryError::Kind;
    const std::pair<std::string, Kind> codes[] = {{"busy", Kind::busy},
                                                  {"authenticationFailed", Kind::authenticationFailed},
                                                  {"invalidStatus", Kind::invalidStatus},
                                                  {"serverError", Kind::serverError}};
    // The table must have as many entries as queryErrorTypes, so every error code is scripted on
    // every query.
    ASSERT_EQ(queryErrorTypes.size(), std::size(codes));
    const std::pair<std::string, json::object> queries[] = {{"getTransaction", lookUp("J")},
                                                            {"getReconciliation", lookUp("J")},
                                                            {"transactionList", listing(1, 5, 0, 1)},
                                                            {"reconciliationList", listing(1, 5, 0, 1)}};
    for (const auto& [operation, payload] : queries) {
        for (const auto& [code, kind] : codes) {
            // The scripted failure answers the next request for this operation, so even list
            // ranges that would otherwise succeed, or an id that would be not found, return the
            // chosen code.
            device.scriptNext(operation, Script::failure(code, "Because"));
            const auto error = refused(operation, payload);
            ASSERT_TRUE(error) << operation << " " << code;
            EXPECT_EQ(error->kind(), kind) << operation << " " << code;
        }
    }
}

}  // namespace
}  // namespace zelcora::simulator
