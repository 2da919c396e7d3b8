// The terminal's four queries against the device simulator over loopback:
// what each sends, what each reply gives the caller, that the caller hears
// once and before the outcome is recorded, and what happens when the
// terminal, its connection or the caller lets go.

#include <zelcora/ZelcoraTerminal.hpp>

#include "Authentication/AccountsTestSupport.hpp"
#include "Support/HeapCounter.hpp"
#include "Support/RecordFixtures.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Terminal/TerminalAccess.hpp"
#include "Terminal/TerminalTestSupport.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/DecodingMemory.hpp"

#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using simulator::Script;
using testsupport::bound;
using testsupport::CapturedConsole;
using testsupport::connectOverLoopback;
using testsupport::drain;
using testsupport::QueryAnswers;
using testsupport::runFor;
using testsupport::runUntil;
using testsupport::Timeline;
using Clock = std::chrono::system_clock;
using Lines = std::vector<std::string>;
namespace c = constants;

// Seconds to wait for a reply; only the timeout cases pass 0.05 instead.
constexpr double queryTimeout = 3.0;
// The four queries, in the order the per-operation loops below run them.
constexpr OperationType allQueries[] = {OperationType::getTransaction, OperationType::getReconciliation,
                                        OperationType::transactionList, OperationType::reconciliationList};

// The three analytics events of a query of `operation`.
struct QueryEvents {
    std::string queried, failed, succeeded;
};
// Maps each query to its three event names; reconciliationList, the one member of allQueries not
// matched by a case, takes the default branch.
QueryEvents queryEventsOf(OperationType operation) {
    switch (operation) {
        case OperationType::getTransaction:
            return {std::string(c::transactionQueried), std::string(c::transactionQueryFailed),
                    std::string(c::transactionQuerySucceeded)};
        case OperationType::getReconciliation:
            return {std::string(c::reconciliationQueried), std::string(c::reconciliationQueryFailed),
                    std::string(c::reconciliationQuerySucceeded)};
        case OperationType::transactionList:
            return {std::string(c::transactionListQueried), std::string(c::transactionListQueryFailed),
                    std::string(c::transactionListQuerySucceeded)};
        default:
            return {std::string(c::reconciliationListQueried), std::string(c::reconciliationListQueryFailed),
                    std::string(c::reconciliationListQuerySucceeded)};
    }
}

// What a query's handler heard: "ok" or the failure's text, once per answer.
using Heard = std::shared_ptr<Lines>;

// Shared setup: a device simulator with a known history, a network connected to it over loopback,
// and a terminal built from the sample tokens on that network. The timeline keeps analytics events
// and handler calls in one ordered list, which is how tests check that an answer comes before its
// outcome is recorded.
class TerminalQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        drain();
        ASSERT_TRUE(connectOverLoopback(*net));
        // Clears whatever connecting recorded, so each test's timeline starts with its own first
        // query.
        timeline.clear();
    }
    void TearDown() override {
        // Releases the terminal before the network it was created on, then drains once both are
        // gone.
        terminal.reset();
        net.reset();
        drain();
    }

    // Starts the query of `operation` on `on`: a look-up of a job the
    // device's history knows, or page 1 of the last three days.
    Heard ask(OperationType operation, double timeout = queryTimeout, ZelcoraTerminal* on = nullptr) {
        // A null `on` means the fixture's terminal; the refusal test passes terminals of its own.
        ZelcoraTerminal& target = on ? *on : *terminal;
        auto heard = std::make_shared<Lines>();
        // Writes "handler" into the same list the analytics events go to, then stores "ok" or the
        // failure text in `heard`, so a test sees both the order and the count of answers.
        auto note = [heard, notes = timeline.sharedLines()](const auto& result) {
            notes->push_back("handler");
            heard->push_back(result ? "ok" : result.error().description());
        };
        const auto now = Clock::now();
        switch (operation) {
            case OperationType::getTransaction:
                // Look-ups send the receipt UI off and a finish timeout of 30.
                target.getTransaction(transactionJob, false, 30, timeout, note);
                break;
            case OperationType::getReconciliation:
                target.getReconciliation(reconciliationJob, false, 30, timeout, note);
                break;
            case OperationType::transactionList:
                // Lists ask for page 1 with a page size of 5, from 72 hours ago to now.
                target.getTransactionList(now - 72h, now, 1, 5, timeout, note);
                break;
            default:
                target.getReconciliationList(now - 72h, now, 1, 5, timeout, note);
                break;
        }
        return heard;
    }

    // The one answer of `heard`, waited for; a second answer fails the test.
    std::string answerOf(const Heard& heard) {
        // Waits for the first answer; the drain that follows lets a duplicate answer arrive before
        // the size is checked. "none" stands for no answer, so the caller's comparison fails as
        // well.
        EXPECT_TRUE(runUntil([&] { return !heard->empty(); })) << "no answer";
        drain();
        EXPECT_LE(heard->size(), 1u) << "answered twice";
        return heard->empty() ? std::string("none") : heard->front();
    }

    // The frame the device received for the `n`-th request of `operation`.
    simulator::ReceivedFrame sentFrame(std::string_view operation, std::size_t n = 0) {
        // Waits up to `bound` for the device to hold the n-th frame of that operation, running the
        // main queue in 5 ms slices meanwhile so the terminal's sending work advances.
        auto frame = device.waitForOperation(operation, bound, [] { mainQueue().run_for(5ms); }, n);
        EXPECT_TRUE(frame) << "the device received no " << operation;
        // A default frame on timeout keeps the caller's later reads from dereferencing nothing;
        // the expectation above has already failed the test.
        return frame.value_or(simulator::ReceivedFrame{});
    }

    Timeline timeline;
    simulator::DeviceSimulator device;
    // Members are initialised in declaration order, so `device` must stay above these job ids and
    // `net`, which read its history and address. Each id is the latest job of its kind.
    const std::string transactionJob = device.history().transactions().back().jobId;
    const std::string reconciliationJob = device.history().reconciliations().back().jobId;
    // Created unconnected; SetUp connects it before every test.
    std::shared_ptr<ZelcoraNetwork> net = ZelcoraNetwork::create(device.address(), device.port());
    std::shared_ptr<ZelcoraTerminal> terminal =
        ZelcoraTerminal::create(testsupport::sampleTerminalToken, testsupport::sampleUserToken, net);
};

TEST_F(TerminalQueriesTest, LooksUpATransactionAndAReconciliationByJobId) {
    QueryAnswers<TransactionQueryResponse> transaction;
    // The true and 45 passed here must reappear as they are in the sent payload checked below.
    terminal->getTransaction(transactionJob, true, 45, queryTimeout, transaction.handler(timeline.sharedLines()));
    ASSERT_TRUE(runUntil([&] { return transaction.answered(); }));
    ASSERT_TRUE(transaction.first()) << transaction.failure();
    const auto& receipts = transaction.first()->transactionReceipts();
    ASSERT_TRUE(receipts && receipts->size() == 1u);
    // The one receipt is the one the device stored for that job.
    EXPECT_EQ(receipts->front().transaction_uuid(),
              std::string(device.history().transactions().back().entry.at("uuid").as_string()));

    const auto frame = sentFrame("getTransaction");
    ASSERT_TRUE(frame.authInfo() && frame.payload());
    EXPECT_EQ(frame.problem, "");
    // The auth info carries both sample tokens, user token first.
    EXPECT_EQ(boost::json::serialize(*frame.authInfo()),
              R"({"userToken":"user-token-sara","terminalToken":"terminal-token-T1001"})");
    EXPECT_EQ(boost::json::serialize(*frame.payload()),
              R"({"jobID":")" + transactionJob + R"(","enableReceiptUi":true,"finishTimeOut":45})");

    QueryAnswers<ReconciliationQueryResponse> reconciliation;
    // A finish timeout of 0 and the receipt UI off are sent as given, as the payload check below
    // shows.
    terminal->getReconciliation(reconciliationJob, false, 0, queryTimeout,
                                reconciliation.handler(timeline.sharedLines()));
    ASSERT_TRUE(runUntil([&] { return reconciliation.answered(); }));
    ASSERT_TRUE(reconciliation.first()) << reconciliation.failure();
    ASSERT_TRUE(reconciliation.first()->receipt());
    EXPECT_EQ(reconciliation.first()->receipt()->id(),
              std::string(device.history().reconciliations().back().receipt.at("id").as_string()));
    EXPECT_EQ(boost::json::serialize(*sentFrame("getReconciliation").payload()),
              R"({"jobID":")" + reconciliationJob + R"(","enableReceiptUi":false,"finishTimeOut":0})");

    // Each answer comes before its success is recorded, with the receipt and the job id.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::transactionQueried), "handler",
                                       std::string(c::transactionQuerySucceeded), std::string(c::reconciliationQueried),
                                       "handler", std::string(c::reconciliationQuerySucceeded)}));
    // events() holds only analytics events, so index 0 is the transaction query and 1 its success;
    // lines() has the handler between them.
    const auto& events = timeline.events();
    const Property* asked = testsupport::property(events.at(0), "Query");
    ASSERT_TRUE(asked && asked->as<Properties>());
    EXPECT_EQ(*asked->as<Properties>()->at("Job ID").as<std::string>(), transactionJob);
    const Property* found = testsupport::property(events.at(1), "Query");
    ASSERT_TRUE(found && found->as<Properties>());
    EXPECT_TRUE(found->as<Properties>()->contains("Receipt 1"));
}

TEST_F(TerminalQueriesTest, ListsOnePageOfTransactionsAndOfReconciliationsBetweenTwoDates) {
    const auto end = Clock::now();
    const auto start = end - 72h;
    using std::chrono::duration_cast;
    // Both dates as whole milliseconds since the epoch, the form the payload carries.
    const std::int64_t startMs = duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
    const std::int64_t endMs = duration_cast<std::chrono::milliseconds>(end.time_since_epoch()).count();
    // The same dates, page and size, used to ask the device's history for the page it should have
    // served.
    const simulator::History::PageRequest asked{startMs, endMs, 2, 5};
    const std::string payload = R"({"pageSize":5,"page":2,"startDate":)" + std::to_string(startMs) +
                                R"(,"endDate":)" + std::to_string(endMs) + "}";

    QueryAnswers<TransactionListResponse> transactions;
    terminal->getTransactionList(start, end, 2, 5, queryTimeout, transactions.handler(timeline.sharedLines()));
    ASSERT_TRUE(runUntil([&] { return transactions.answered(); }));
    ASSERT_TRUE(transactions.first()) << transactions.failure();
    const auto expected = device.history().transactionPage(asked);
    const auto& page = transactions.first()->transactionList();
    ASSERT_TRUE(page);
    // count() is the total over all pages, not the number of entries on this one.
    EXPECT_EQ(page->count(), expected.total);
    ASSERT_EQ(page->transactions().size(), expected.entries.size());
    // A non-empty page keeps the front() comparison below meaningful.
    ASSERT_FALSE(page->transactions().empty());
    EXPECT_EQ(page->transactions().front().uuid(), std::string(expected.entries.front().at("uuid").as_string()));
    EXPECT_EQ(boost::json::serialize(*sentFrame("transactionList").payload()), payload);

    QueryAnswers<ReconciliationListResponse> reconciliations;
    terminal->getReconciliationList(start, end, 2, 5, queryTimeout, reconciliations.handler(timeline.sharedLines()));
    ASSERT_TRUE(runUntil([&] { return reconciliations.answered(); }));
    ASSERT_TRUE(reconciliations.first()) << reconciliations.failure();
    ASSERT_TRUE(reconciliations.first()->reconciliationList());
    // Only the total is compared for reconciliations.
    EXPECT_EQ(reconciliations.first()->reconciliationList()->total(), device.history().reconciliationPage(asked).total);
    // The same payload record, under its own operation.
    EXPECT_EQ(boost::json::serialize(*sentFrame("reconciliationList").payload()), payload);

    EXPECT_EQ(timeline.lines(),
              (Lines{std::string(c::transactionListQueried), "handler", std::string(c::transactionListQuerySucceeded),
                     std::string(c::reconciliationListQueried), "handler",
                     std::string(c::reconciliationListQuerySucceeded)}));
    // The query event carries the dates, and the success event one UUID per entry on the page.
    const Property* dates = testsupport::property(timeline.events().at(0), "Query");
    ASSERT_TRUE(dates && dates->as<Properties>());
    EXPECT_TRUE(dates->as<Properties>()->contains("Start Date"));
    const Property* uuids = testsupport::property(timeline.events().at(1), "Query");
    ASSERT_TRUE(uuids && uuids->as<Properties>());
    EXPECT_EQ(uuids->as<Properties>()->at("Transaction UUIDs").as<PropertyList>()->size(), expected.entries.size());
}

TEST_F(TerminalQueriesTest, ListDatesTravelAsWholeMillisecondsTruncatedTowardZero) {
    using std::chrono::nanoseconds;
    // Truncation goes toward zero: 1.5 ms before 1970 gives -1, and one nanosecond before gives 0,
    // not -1. With nanosecond ticks the extremes are the 64-bit limits divided by 1,000,000, e.g.
    // the latest date gives 9223372036854 ms.
    const struct {
        const char* name;
        Clock::time_point date;
        std::int64_t milliseconds;
    } cases[] = {
        {"1.5 s after 1970", Clock::time_point(1500ms), 1500},
        {"0.0015 s before 1970", Clock::time_point(nanoseconds(-1'500'000)), -1},
        {"a nanosecond before 1970", Clock::time_point(nanoseconds(-1)), 0},
        {"just under a millisecond after", Clock::time_point(nanoseconds(999'999)), 0},
        // The clock's whole range fits: nothing there needs to saturate.
        {"the latest date", Clock::time_point::max(), std::numeric_limits<std::int64_t>::max() / 1'000'000},
        {"the earliest date", Clock::time_point::min(), std::numeric_limits<std::int64_t>::min() / 1'000'000},
    };
    // Counts the frames sent so far, so each round waits for its own transactionList frame instead
    // of finding the first one again.
    std::size_t sent = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        QueryAnswers<TransactionListResponse> answers;
        // The same date is used as both start and end, so both payload fields must match.
        terminal->getTransactionList(k.date, k.date, 1, 20, queryTimeout, answers.handler());
        const auto frame = sentFrame("transactionList", sent++);
        ASSERT_TRUE(frame.payload());
        EXPECT_EQ(frame.payload()->at("startDate"), boost::json::value(k.milliseconds));
        EXPECT_EQ(frame.payload()->at("endDate"), boost::json::value(k.milliseconds));
        // Waits for the answer before the next round, so no reply crosses into it.
        ASSERT_TRUE(runUntil([&] { return answers.answered(); }));
    }
}

// Every row of a query's outcomes, on each of the four queries: the caller
// hears the exact text once, and the failure is recorded after it.
TEST_F(TerminalQueriesTest, EveryFailureReachesTheCallerOnceAndIsRecordedAfterIt) {
    // Decoding failures differ in their reason, so for these rows only this prefix is compared.
    const std::string parseFailure = "Failed to parse the response. Reason: ";
    const struct {
        const char* name;
        Script script;
        std::string heard;  // exactly, or a prefix when it ends in "Reason: "
        // Only the no-reply row overrides this, with 0.05 s, so its timeout comes quickly.
        double timeout = queryTimeout;
    } cases[] = {
        {"no reply in time", Script::never(), "Request timed out. Reason: Processing time exceeded set timeout.", 0.05},
        {"not JSON", Script::reply("<html>"), parseFailure},
        {"no status", Script::reply(R"({"response":{}})"), parseFailure},
        {"a status of neither kind", Script::reply(R"({"status":"pending","response":{}})"), parseFailure},
        {"a malformed response", Script::reply(R"({"status":"success","response":{"transactionReceipts":7,
           "transactionList":7,"reconciliationList":7,"receipt":7}})"), parseFailure},
        {"a job's error code", Script::failure("rejected", "Declined by issuer"), parseFailure},
        {"an error without a type", Script::reply(R"({"status":"failure","error":{"message":"x"}})"), parseFailure},
        {"failure without an error", Script::reply(R"({"status":"failure"})"), "Unknown"},
        {"busy", Script::failure("busy", "Another job runs"), "Busy."},
        {"authentication failed", Script::failure("authenticationFailed", "x"), "Authentication failed. Reason: x."},
        {"invalid status, empty reason", Script::failure("invalidStatus", ""), "Invalid status. Reason: ."},
        {"invalid status, no reason", Script::failure("invalidStatus"), "Invalid status."},
        {"server error", Script::failure("serverError", " Down "), "Server error. Reason:  Down ."},
        {"failure with a response", Script::reply(R"({"status":"failure","response":{}})"), "Unknown"},
    };
    // All 14 rows run on each of the four queries, 56 runs in all.
    for (const OperationType operation : allQueries) {
        const QueryEvents events = queryEventsOf(operation);
        const std::string name(rawValue(operation));
        for (const auto& k : cases) {
            SCOPED_TRACE(name + ": " + k.name);
            timeline.clear();
            // Scripts only the next request of this operation; the operation's raw value doubles
            // as its wire name.
            device.scriptNext(name, k.script);
            const std::string heard = answerOf(ask(operation, k.timeout));
            // Rows whose expected text ends in "Reason: " match as a prefix, the rest exactly; a
            // job's code such as "rejected" lands on the prefix path, because query errors accept
            // only their own four codes.
            if (k.heard.ends_with("Reason: ")) EXPECT_TRUE(heard.starts_with(k.heard)) << heard;
            else EXPECT_EQ(heard, k.heard);
            // One answer and exactly one failure event, in that order; the asserted size below
            // also rules out a second failure event.
            EXPECT_EQ(timeline.lines(), (Lines{events.queried, "handler", events.failed}));
            const auto failures = timeline.named(events.failed);
            ASSERT_EQ(failures.size(), 1u);
            // The recorded reason is the exact text the caller heard.
            EXPECT_EQ(testsupport::failureReason(failures.front()), heard);
            // Only a look-up's failure names what it looked for.
            const bool lookUp =
                operation == OperationType::getTransaction || operation == OperationType::getReconciliation;
            EXPECT_EQ(testsupport::property(failures.front(), "Query") != nullptr, lookUp);
        }
    }
}

// What the application reads of a failure besides its text.
TEST_F(TerminalQueriesTest, TheHandlerTellsATransportFailureFromTheDevicesOwn) {
    using Kind = GeneralQueryError<TransactionQueryError>::Kind;
    // The three scripts apply to the next three getTransaction requests in the order they are
    // sent.
    device.scriptNext("getTransaction", Script::failure("busy", "In a job"));
    device.scriptNext("getTransaction", Script::reply(R"({"status":"failure"})"));
    device.scriptNext("getTransaction", Script::never());
    QueryAnswers<TransactionQueryResponse> busy, bare, late;
    terminal->getTransaction(transactionJob, false, 30, queryTimeout, busy.handler());
    terminal->getTransaction(transactionJob, false, 30, queryTimeout, bare.handler());
    // Only the third request gets the short timeout, matching the script that never replies.
    terminal->getTransaction(transactionJob, false, 30, 0.05, late.handler());
    ASSERT_TRUE(runUntil([&] { return busy.answered() && bare.answered() && late.answered(); }));

    // A device refusal is the query kind with the device's error; busy keeps no reason, so "In a
    // job" is gone.
    const auto& refused = busy.first().error();
    EXPECT_EQ(refused.kind(), Kind::query);
    ASSERT_NE(refused.queryError(), nullptr);
    EXPECT_EQ(*refused.queryError(), TransactionQueryError::busy());
    EXPECT_EQ(refused.transportError(), nullptr);

    // A bare failure is still the query kind, but there is no error to attach.
    EXPECT_EQ(bare.first().error().kind(), Kind::query);
    EXPECT_EQ(bare.first().error().queryError(), nullptr);

    // A timeout is the transport kind with no query error.
    const auto& transport = late.first().error();
    EXPECT_EQ(transport.kind(), Kind::transport);
    ASSERT_NE(transport.transportError(), nullptr);
    EXPECT_EQ(transport.transportError()->kind(), MessageTransportError::Kind::timedOut);
    EXPECT_EQ(transport.queryError(), nullptr);
}

// An empty object is a whole receipt, and costs the caller a whole receipt in
// memory: replies of thousands of the smallest reach the caller, and one of
// more than the decoding allowance holds fails to parse without taking more.
TEST_F(TerminalQueriesTest, RepliesOfManyOfTheSmallestReceiptsReachTheCaller) {
    // Builds a success reply with `count` copies of the receipt, comma-separated; for example,
    // count 3 of "{}" gives [{},{},{}].
    const auto replyOf = [](const std::string& receipt, std::size_t count) {
        std::string receipts = receipt;
        for (std::size_t i = 1; i < count; ++i) receipts += "," + receipt;
        return R"({"status":"success","response":{"transactionReceipts":[)" + receipts + "]}}";
    };
    const struct {
        const char* receipt;
        std::size_t count;
    } cases[] = {{"{}", 3000}, {R"({"tid":"t"})", 5000}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.receipt);
        device.scriptNext("getTransaction", Script::reply(replyOf(k.receipt, k.count)));
        QueryAnswers<TransactionQueryResponse> answers;
        terminal->getTransaction(transactionJob, false, 30, queryTimeout, answers.handler());
        ASSERT_TRUE(runUntil([&] { return answers.answered(); }));
        ASSERT_TRUE(answers.first()) << answers.failure();
        const auto& receipts = answers.first()->transactionReceipts();
        ASSERT_TRUE(receipts);
        EXPECT_EQ(receipts->size(), k.count);
        // The last receipt keeps its tid in the 5000-row case, and an empty receipt reads back
        // with none.
        EXPECT_EQ(receipts->back().tid(), k.count == 5000 ? std::optional<std::string>("t") : std::nullopt);
    }

    // 200,000 of them, 600 KB of text, would be half a gigabyte of receipts.
    device.scriptNext("getTransaction", Script::reply(replyOf("{}", 200000)));
    // Measures the heap peak from here on, covering the request and the failed decode.
    testsupport::HeapPeak peak;
    QueryAnswers<TransactionQueryResponse> answers;
    terminal->getTransaction(transactionJob, false, 30, queryTimeout, answers.handler());
    ASSERT_TRUE(runUntil([&] { return answers.answered(); }));
    ASSERT_FALSE(answers.first());
    EXPECT_EQ(answers.failure(),
              "Failed to parse the response. Reason: " + std::string(coding::decodingMemoryExhaustedText));
    // The allowance, and the reply's text on its way through the device and the connection.
    EXPECT_LE(peak.bytes(), coding::decodingMemoryLimit + (8 << 20)) << peak.bytes();
}

TEST_F(TerminalQueriesTest, ASuccessWithoutAResponseNamesTheQuery) {
    // %@ marks where the query's plain name goes; inserting() fills it, e.g. "Get transaction
    // result status is success but the response is missing."
    const std::string missing = "Failed to receive a response. Reason: %@ result status is success but the "
                                "response is missing.";
    const struct {
        OperationType operation;
        const char* plain;
    } cases[] = {{OperationType::getTransaction, "Get transaction"},
                 {OperationType::getReconciliation, "Get reconciliation"},
                 {OperationType::transactionList, "Transaction list"},
                 {OperationType::reconciliationList, "Reconciliation list"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.plain);
        // A success with a message but no response object.
        device.scriptNext(rawValue(k.operation), Script::reply(R"({"status":"success","message":"done"})"));
        EXPECT_EQ(answerOf(ask(k.operation)), inserting(missing, k.plain));
    }
}

// The refusals answer before the query returns.
TEST_F(TerminalQueriesTest, ARefusedQueryAnswersAtOnceAndSendsNothing) {
    const auto sampleTerminalOn = [](const std::shared_ptr<ZelcoraNetwork>& on) {
        return ZelcoraTerminal::create(testsupport::sampleTerminalToken, testsupport::sampleUserToken, on);
    };
    const auto disconnected = sampleTerminalOn(net);
    // Marks this terminal disconnected through the test access hook, while the network under it
    // stays connected.
    internal::Access<ZelcoraTerminal>::markDisconnected(*disconnected);
    // A second network that is never connected; SetUp connects only `net`.
    const auto unconnectedNet = ZelcoraNetwork::create(device.address(), device.port());
    const auto offline = sampleTerminalOn(unconnectedNet);
    auto goneNet = ZelcoraNetwork::create(device.address(), device.port());
    const auto orphan = sampleTerminalOn(goneNet);
    // The terminal outlives its only network, released here, and the queue is drained before any
    // query is asked.
    goneNet.reset();
    drain();

    const struct {
        const char* name;
        ZelcoraTerminal* terminal;
        std::string heard;
        bool failureRecorded;
    } cases[] = {
        {"terminal not connected", disconnected.get(), "Failed to send the request. Reason: Terminal is not connected.",
         true},
        {"WebSocket not connected", offline.get(), "Failed to send the request. Reason: Web socket is not connected.",
         true},
        // Nothing was sent, so nothing is recorded beyond the query itself.
        {"connection gone", orphan.get(),
         "Failed to send the request. Reason: The associated ZelcoraDevice object is no longer in memory.", false},
    };
    // Frames received so far; the refusals must not add any.
    const std::size_t framesBefore = device.frames().size();
    for (const OperationType operation : allQueries) {
        const QueryEvents events = queryEventsOf(operation);
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(rawValue(operation)) + ": " + k.name);
            timeline.clear();
            // Checked as soon as ask() returns, without running the queue, so the answer must
            // already be there.
            const Heard heard = ask(operation, queryTimeout, k.terminal);
            EXPECT_EQ(*heard, (Lines{k.heard}));
            Lines expected{events.queried, "handler"};
            // Only the refusals that record a failure add the failed event after the handler.
            if (k.failureRecorded) expected.push_back(events.failed);
            EXPECT_EQ(timeline.lines(), expected);
            if (k.failureRecorded) {
                EXPECT_EQ(testsupport::failureReason(timeline.events().back()), k.heard);
            }
        }
    }
    // Runs the queue for 20 ms so any frame still waiting to go out would reach the device before
    // the count.
    runFor(mainQueue(), 20ms);
    EXPECT_EQ(device.frames().size(), framesBefore);
}

TEST_F(TerminalQueriesTest, AQueryInFlightFailsWhenTheDevicePauses) {
    device.scriptNext("transactionList", Script::never());
    const Heard heard = ask(OperationType::transactionList);
    // Waits until the device holds the request, so the pause hits a query that is in flight.
    sentFrame("transactionList");
    ASSERT_TRUE(device.sendUnsolicited("pause"));
    EXPECT_EQ(answerOf(heard), "Failed to receive a response. Reason: Terminal is paused.");
    // This answerOf returns at once, because the answer is already there; the recorded reason must
    // match it.
    EXPECT_EQ(testsupport::failureReason(timeline.named(c::transactionListQueryFailed).at(0)), answerOf(heard));
}

TEST_F(TerminalQueriesTest, TwoQueriesInFlightAreAnsweredIndependently) {
    // A local copy of the history; `history` refers into this copy.
    const simulator::History known = device.history();
    const auto& history = known.transactions();
    const std::string earlierJob = history.front().jobId;
    // Delays the first getTransaction reply by 150 ms, so the second request, sent after it, is
    // answered first.
    device.scriptNext("getTransaction", Script{}.after(150ms));
    QueryAnswers<TransactionQueryResponse> slow;
    terminal->getTransaction(earlierJob, false, 30, queryTimeout, slow.handler());
    QueryAnswers<TransactionQueryResponse> fast;
    terminal->getTransaction(transactionJob, false, 30, queryTimeout, fast.handler());

    ASSERT_TRUE(runUntil([&] { return fast.answered(); }));
    // The slow query is still open when the fast one is answered.
    EXPECT_FALSE(slow.answered());
    ASSERT_TRUE(runUntil([&] { return slow.answered(); }));
    drain();
    ASSERT_EQ(fast.count(), 1u);
    ASSERT_EQ(slow.count(), 1u);
    ASSERT_TRUE(fast.first() && slow.first());
    EXPECT_EQ(fast.first()->transactionReceipts()->front().transaction_uuid(),
              std::string(history.back().entry.at("uuid").as_string()));
    EXPECT_EQ(slow.first()->transactionReceipts()->front().transaction_uuid(),
              std::string(history.front().entry.at("uuid").as_string()));
    // The two requests went out with different ids.
    EXPECT_NE(sentFrame("getTransaction", 0).id, sentFrame("getTransaction", 1).id);
}

TEST_F(TerminalQueriesTest, AReplyForAReleasedTerminalIsDropped) {
    // A reply 50 ms late, so the terminal can be released while the query is open.
    device.scriptNext("getReconciliation", Script{}.after(50ms));
    const Heard heard = ask(OperationType::getReconciliation);
    sentFrame("getReconciliation");
    // Captured before the release, so the deinit line is caught.
    CapturedConsole console;
    terminal.reset();
    EXPECT_TRUE(console.contains("Terminal deinit"));
    // 200 ms is well past the 50 ms delay, so the reply has come and been dropped by now.
    runFor(mainQueue(), 200ms);
    EXPECT_TRUE(heard->empty());
    // Only the query event is left: neither the handler nor a success or failure event follows.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::reconciliationQueried)}));
}

// The application may let go of the terminal inside a query's handler, on a
// reply and on a refusal alike; the outcome is still recorded.
TEST_F(TerminalQueriesTest, AHandlerMayReleaseTheLastReferenceToTheTerminal) {
    // Watches the terminal without keeping it alive, to see it freed inside the handler.
    const std::weak_ptr<ZelcoraTerminal> watched = terminal;
    bool answered = false;
    terminal->getTransaction(transactionJob, false, 30, queryTimeout, [&](QueryResult<TransactionQueryResponse> r) {
        terminal.reset();
        answered = r.has_value();
    });
    ASSERT_TRUE(runUntil([&] { return answered; }));
    EXPECT_TRUE(watched.expired());
    // This handler writes nothing to the timeline, so only the events show: the success is
    // recorded even though the handler freed the terminal.
    EXPECT_EQ(timeline.lines(), (Lines{std::string(c::transactionQueried), std::string(c::transactionQuerySucceeded)}));

    terminal = ZelcoraTerminal::create(testsupport::sampleTerminalToken, testsupport::sampleUserToken, net);
    internal::Access<ZelcoraTerminal>::markDisconnected(*terminal);
    std::string refusal;
    terminal->getReconciliationList(Clock::now(), Clock::now(), 1, 20, queryTimeout,
                                    [&](QueryResult<ReconciliationListResponse> r) {
                                        terminal.reset();
                                        refusal = r.error().description();
                                    });
    // Checked straight after the call, since a refusal answers before the query returns.
    EXPECT_EQ(refusal, "Failed to send the request. Reason: Terminal is not connected.");
    EXPECT_FALSE(terminal);
}

// A query's reply carries receipts and pages with card numbers: the console
// shows only their last four digits, and so do the analytics.
TEST_F(TerminalQueriesTest, TheConsoleShowsOnlyTheLastFourDigitsOfACardNumber) {
    // Its masked form is twelve asterisks and the last four digits, 0012.
    const std::string fullNumber = "4406471234560012";
    // Replaces the value at `pointer` in a fixture with the full number, quoted as a JSON string.
    const auto withFullNumber = [&](std::string_view fixture, std::string_view pointer) {
        return boost::json::serialize(
            testsupport::edited(testsupport::fixture(fixture), pointer, ('"' + fullNumber + '"').c_str()));
    };
    device.scriptNext("getTransaction", Script::reply(withFullNumber("transaction-query-reply.json",
                                                                     "/response/transactionReceipts/0/pan")));
    device.scriptNext("transactionList", Script::reply(withFullNumber("transaction-list-reply.json",
                                                                      "/response/transactionList/transactions/0/pan")));
    // Captured before both queries, so everything their replies print is seen.
    CapturedConsole console;
    EXPECT_EQ(answerOf(ask(OperationType::getTransaction)), "ok");
    EXPECT_EQ(answerOf(ask(OperationType::transactionList)), "ok");

    std::size_t masked = 0;
    for (const auto& line : console.lines()) {
        EXPECT_EQ(line.find(fullNumber), std::string::npos) << line;
        if (line.find("************0012") != std::string::npos) ++masked;
    }
    // At least two masked lines across the two replies.
    EXPECT_GE(masked, 2u);
    const auto succeeded = timeline.named(c::transactionQuerySucceeded);
    ASSERT_EQ(succeeded.size(), 1u);
    const Property* query = testsupport::property(succeeded.front(), "Query");
    ASSERT_TRUE(query && query->as<Properties>());
    // The success event's first receipt carries the masked PAN as well.
    EXPECT_EQ(*query->as<Properties>()->at("Receipt 1").as<Properties>()->at("PAN").as<std::string>(),
              "************0012");
}

}  // namespace
}  // namespace zelcora
