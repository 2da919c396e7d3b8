/*
 * Tests that the Logging functions record telemetry events whose names are chosen by job type or
 * query operation, and whose property blocks match what the payload or reply holds. Each test logs
 * into a ScopedRecordingTelemetry, whose journal collects every recorded event. The fixture's
 * only() helper checks that exactly one event was recorded, and ownProperties() unwraps that
 * event's "Properties" entry, leaving out its "Context" block. Table-driven tests clear the
 * journal before each case, so the names compared belong to that case alone. The four fixed
 * payloads are shared by all tests, and the refund and reconciliation ones end with the text 8642,
 * which the pin test searches for.
 */
#include "Logging/Logging.hpp"
#include "Networking/NetworkMessage.hpp"
#include "Support/RecordingTelemetry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelcora {
namespace {

using testsupport::ScopedRecordingTelemetry;

// The events' own properties, with the logger describing no device.
class JobAndQueryEvents : public ::testing::Test {
protected:
    // Returns the most recent event after checking that the journal holds exactly one. The check
    // is non-fatal, so a wrong count is reported and the test still goes on with the last event.
    const testsupport::RecordedEvent& only() {
        EXPECT_EQ(telemetry.journal->events.size(), 1u);
        return telemetry.journal->events.back();
    }
    // Gives only the block the logging call built from its payload or reply, so expectations need
    // not repeat the file, function, line and timestamp of the Context block.
    Properties ownProperties() { return *only().properties->at("Properties").as<Properties>(); }

    ScopedRecordingTelemetry telemetry;
    // These identifiers and amounts are what the expected blocks below compare against, e.g.
    // refund F-1 with original job P-1, reference REF-2 and amount 5.
    const PurchasePayload purchase{"P-1", "REF-1", 12.5, true, true, false, 30};
    const RefundPayload refund{"F-1", "P-1", "REF-2", 5, true, true, true, false, 30, "8642"};
    const ReversalPayload reversal{"V-1", "P-1", true, true, 30};
    const ReconciliationPayload reconciliation{"C-1", true, true, 30, "8642"};
};

// For every job type, the six logging calls must produce the listed names in call order.
TEST_F(JobAndQueryEvents, EveryJobEventHasItsNameByJobType) {
    struct Case {
        JobType type;
        const JobPayload& payload;
        std::vector<std::string> names;  // started, completed, failed, cancelled, acknowledged, on event
    };
    // Reverse and reconcile list five names because the sixth call, logJobOnEvent, records nothing
    // for them.
    const Case cases[] = {
        {JobType::purchase, purchase,
         {"ios_purchase_job_started", "ios_purchase_job_completed", "ios_purchase_job_failed",
          "ios_purchase_job_cancelled", "ios_purchase_job_cancellation_acknowledged", "ios_purchase_job_on_event"}},
        {JobType::refund, refund,
         {"ios_refund_job_started", "ios_refund_job_completed", "ios_refund_job_failed", "ios_refund_job_cancelled",
          "ios_refund_job_cancellation_acknowledged", "ios_refund_job_on_event"}},
        {JobType::reverse, reversal,
         {"ios_reverse_job_started", "ios_reverse_job_completed", "ios_reverse_job_failed",
          "ios_reverse_job_cancelled", "ios_reverse_job_cancellation_acknowledged"}},
        {JobType::reconcile, reconciliation,
         {"ios_reconcile_job_started", "ios_reconcile_job_completed", "ios_reconcile_job_failed",
          "ios_reconcile_job_cancelled", "ios_reconcile_job_cancellation_acknowledged"}},
    };
    // Each case runs all six calls in the same order, so names() can be compared with the table as
    // a whole.
    for (const Case& c : cases) {
        telemetry.clearEvents();
        Logging::logJobStart(c.type, c.payload, "Job.cpp", "start(handler:)", 1);
        // The same JobCancellationResponse is passed for every type, which shows that the event
        // name follows the type argument and not the kind of response.
        Logging::logJobSuccess(c.type, JobCancellationResponse("x"), "Job.cpp", "handleJobResult(_:with:)", 2);
        Logging::logJobFailure(c.type, c.payload, "Why", "Job.cpp", "start(handler:)", 3);
        Logging::logJobCancellation(c.type, c.payload, "Job.cpp", "cancel(handler:)", 4);
        Logging::logJobCancellationAkcnowledged(c.type, c.payload, "Job.cpp", "handleCancellationResult(_:with:)", 5);
        // Reversals and reconciliations record no progress at all.
        Logging::logJobOnEvent(c.type, c.payload, "reading", "Job.cpp", "start(handler:)", 6);
        // rawValue labels a failing case with the job type it came from.
        EXPECT_EQ(telemetry.names(), c.names) << rawValue(c.type);
    }
}

// The caller's file, function and line go into the Context block, apart from the event's own
// properties.
TEST_F(JobAndQueryEvents, AJobEventCarriesTheJobBlockAndTheCallersPosition) {
    Logging::logJobOnEvent(JobType::refund, refund, "error", "ZelcoraJob.cpp", "start(handler:)", 42);
    const auto& event = only();
    EXPECT_EQ(*testsupport::context(event, "File"), Property("ZelcoraJob.cpp"));
    EXPECT_EQ(*testsupport::context(event, "Function"), Property("start(handler:)"));
    EXPECT_EQ(*testsupport::context(event, "Line"), Property(42));
    // The integer amount 5 given to the refund comes back as the number 5.0, and the "Event" entry
    // holds the text passed to logJobOnEvent.
    const Properties expected{
        {"Job", Properties{{"ID", "F-1"},
                           {"Customer Reference Number", "REF-2"},
                           {"Amount", 5.0},
                           {"Original Job ID", "P-1"},
                           {"Event", "error"}}},
    };
    EXPECT_EQ(ownProperties(), expected);
}

// A nullopt reason is recorded as the text "Unknown", and the reconciliation block carries only
// its ID.
TEST_F(JobAndQueryEvents, AJobFailureGivesItsReasonOrUnknown) {
    Logging::logJobFailure(JobType::reconcile, reconciliation, std::nullopt, "f", "g", 1);
    EXPECT_EQ(ownProperties(), (Properties{{"Job", Properties{{"ID", "C-1"}}}, {"Failure Reason", "Unknown"}}));
    telemetry.clearEvents();
    // A given reason is recorded exactly as passed, punctuation included.
    Logging::logJobFailure(JobType::purchase, purchase, "Request timed out. Reason: Processing time exceeded set timeout.",
                           "f", "g", 1);
    EXPECT_EQ(ownProperties().at("Failure Reason"),
              Property("Request timed out. Reason: Processing time exceeded set timeout."));
}

// A reconciliation reply with no receipt still yields a "Job" key, holding an empty block rather
// than being left out.
TEST_F(JobAndQueryEvents, AJobSuccessCarriesItsReceipts) {
    const ReconciliationResponse withoutReceipt(ReconciliationStatus::balanced, std::nullopt);
    Logging::logJobSuccess(JobType::reconcile, withoutReceipt, "f", "g", 1);
    EXPECT_EQ(only().name, "ios_reconcile_job_completed");
    EXPECT_EQ(ownProperties(), (Properties{{"Job", Properties{}}}));
}

// No admin PIN reaches the analytics, whatever the event.
TEST_F(JobAndQueryEvents, TheAdminPinNeverAppears) {
    // Three events that each touch the pin: a refund start, a reconciliation failure whose reason
    // mentions the pin, and a refund cancellation.
    Logging::logJobStart(JobType::refund, refund, "f", "g", 1);
    Logging::logJobFailure(JobType::reconcile, reconciliation, "Invalid admin pin.", "f", "g", 1);
    Logging::logJobCancellation(JobType::refund, refund, "f", "g", 1);
    // The walk is recursive, so it is held in a std::function that the lambda can call by name. A
    // text is searched for the pin, and for a dictionary both its keys and its values are
    // searched. Any other kind of property returns false.
    std::function<bool(const Property&)> holdsPin = [&](const Property& p) {
        if (const auto* text = p.as<std::string>()) return text->find("8642") != std::string::npos;
        if (const auto* map = p.as<Properties>()) {
            for (const auto& [key, value] : *map) {
                if (key.find("8642") != std::string::npos || holdsPin(value)) return true;
            }
        }
        return false;
    };
    // Wrapping the whole properties map in one Property lets a single walk cover both the Context
    // and Properties blocks of each event.
    for (const auto& event : telemetry.journal->events) EXPECT_FALSE(holdsPin(Property(*event.properties))) << event.name;
}

// Each query operation must give its queried, failed and succeeded names for the three calls, in
// that order.
TEST_F(JobAndQueryEvents, EveryQueryEventHasItsNameByOperation) {
    struct Case {
        OperationType operation;
        std::vector<std::string> names;  // queried, failed, succeeded
    };
    // Purchase is not a query operation, yet its three calls still record three events, each with
    // an empty name.
    const Case cases[] = {
        {OperationType::transactionList,
         {"ios_transaction_list_queried", "ios_transaction_list_query_failed", "ios_transaction_list_query_succeeded"}},
        {OperationType::reconciliationList,
         {"ios_reconciliation_list_queried", "ios_reconciliation_list_query_failed",
          "ios_reconciliation_list_query_succeeded"}},
        {OperationType::getTransaction,
         {"ios_transaction_queried", "ios_transaction_query_failed", "ios_transaction_query_succeeded"}},
        {OperationType::getReconciliation,
         {"ios_reconciliation_queried", "ios_reconciliation_query_failed", "ios_reconciliation_query_succeeded"}},
        {OperationType::purchase, {"", "", ""}},
    };
    const QueryPayload payload("J-1", true, 30);
    for (const Case& c : cases) {
        telemetry.clearEvents();
        Logging::logQuery(c.operation, payload, "T.cpp", "performQuery", 1);
        Logging::logQueryFailure(c.operation, payload, std::nullopt, "T.cpp", "performQuery", 2);
        // A null TransactionQueryResponse pointer is enough here, since the name depends only on
        // the operation passed.
        Logging::logQuerySuccess(c.operation, static_cast<const TransactionQueryResponse*>(nullptr), "T.cpp",
                                 "performQuery", 3);
        EXPECT_EQ(telemetry.names(), c.names) << rawValue(c.operation);
    }
}

// Each case logs through a lambda, so different calls and argument types fit in one table with the
// block each should produce.
TEST_F(JobAndQueryEvents, AQueryEventCarriesTheBlockOfItsPayloadOrReply) {
    const QueryPayload single("J-1", true, 30);
    const TransactionListPayload page(20, 1, 0, 0);
    struct Case {
        std::function<void()> log;
        Properties own;
    };
    const Properties singleBlock{{"Query", Properties{{"Job ID", "J-1"}}}};
    // A list payload's block is whatever listQueryPayloadDict builds, while a job payload passed
    // to logQuery yields no own properties at all.
    const Case cases[] = {
        {[&] { Logging::logQuery(OperationType::getTransaction, single, "f", "g", 1); }, singleBlock},
        {[&] { Logging::logQuery(OperationType::transactionList, page, "f", "g", 1); }, listQueryPayloadDict(page)},
        {[&] { Logging::logQuery(OperationType::transactionList, purchase, "f", "g", 1); }, {}},
        {[&] { Logging::logQueryFailure(OperationType::getTransaction, single, "Why", "f", "g", 1); },
         {{"Query", Properties{{"Job ID", "J-1"}}}, {"Failure Reason", "Why"}}},
        // A failed list query records only why.
        {[&] { Logging::logQueryFailure(OperationType::transactionList, page, std::nullopt, "f", "g", 1); },
         {{"Failure Reason", "Unknown"}}},
        {[&] {
             // A default TransactionListResponse has no list, so the UUID entry becomes an empty
             // text and not an empty list.
             const TransactionListResponse none;
             Logging::logQuerySuccess(OperationType::transactionList, &none, "f", "g", 1);
         },
         {{"Query", Properties{{"Transaction UUIDs", ""}}}}},
        {[&] {
             // A null reconciliation reply gives the success event no own properties.
             Logging::logQuerySuccess(OperationType::getReconciliation,
                                      static_cast<const ReconciliationQueryResponse*>(nullptr), "f", "g", 1);
         },
         {}},
    };
    // The case index labels a failure, because the cases have no names of their own.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        telemetry.clearEvents();
        cases[i].log();
        EXPECT_EQ(ownProperties(), cases[i].own) << i;
    }
}

}  // namespace
}  // namespace zelcora
