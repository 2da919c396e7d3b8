#include "Job/JobResponsesCoding.hpp"
#include "Simulator/SimulatorExchange.hpp"
#include "Support/RecordFixtures.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace zelcora::simulator {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testsupport::Message;
using testsupport::listing;
using testsupport::lookUp;
using testsupport::PhoneClient;
using testsupport::terminalSession;

json::object purchaseOf(const std::string& jobID, double amount) {
    return {{"jobID", jobID},          {"customerReferenceNumber", "INV-1"}, {"amount", amount},
            {"enableReceiptUi", true}, {"enableReversal", false},            {"finishTimeOut", 60}};
}

json::object refundOf(const std::string& jobID, const std::string& original, double amount) {
    return {{"jobID", jobID},
            {"originalJobID", original},
            {"customerReferenceNumber", "INV-1"},
            {"amount", amount},
            {"enableEditableRefundAmountUi", false},
            {"enableReceiptUi", true},
            {"enableUiDismiss", true},
            {"enableReversal", false},
            {"finishTimeOut", 60},
            {"adminPin", "0000"}};
}

json::object reversalOf(const std::string& jobID, const std::string& original) {
    return {{"jobID", jobID}, {"originalJobID", original}, {"enableReceiptUi", true}, {"finishTimeOut", 60}};
}

json::object reconciliationOf(const std::string& jobID) {
    return {{"jobID", jobID}, {"enableReceiptUi", false}, {"enableUiDismiss", false}, {"finishTimeOut", 60},
            {"adminPin", ""}};
}

// A job or cancel request as the SDK sends it: the session's tokens, and a
// retry count on jobs.
std::string jobRequest(const std::string& operation, const std::string& id, const json::object& payload,
                       std::optional<std::int64_t> retries = 0, const json::object& authInfo = terminalSession) {
    auto message = json::parse(testsupport::phoneRequest(operation, id, payload, authInfo)).as_object();
    if (retries) {
        message["header"].as_object()["retries"] = *retries;
    }
    return json::serialize(message);
}

std::vector<std::string> keysOf(const json::object& o) {
    std::vector<std::string> keys;
    for (const auto& entry : o) keys.emplace_back(entry.key());
    return keys;
}

class SimulatorJobs : public testsupport::SimulatorExchange {
protected:
    // Sends a request and returns the device's next frame.
    std::optional<Message> ask(const std::string& text) {
        EXPECT_TRUE(phone.send(text));
        return phone.next();
    }

    // The response of a job's final reply; a job that is not answered with
    // success fails the test.
    json::object played(const std::string& operation, const std::string& id, const json::object& payload) {
        auto reply = ask(jobRequest(operation, id, payload));
        if (!reply || reply->envelope.if_contains("response") == nullptr) {
            ADD_FAILURE() << operation << " " << id << " has no response";
            return {};
        }
        return reply->envelope.at("response").as_object();
    }

    // The reply envelope of a query from the terminal.
    json::object query(const std::string& operation, json::object payload) {
        auto reply = exchange(operation, std::move(payload), terminalSession);
        return reply ? reply->envelope : json::object{};
    }

    // The problem the device found in the latest frame it received.
    std::string lastProblem() {
        auto frame = device.waitForFrame(device.frames().size() - 1, 2s);
        return frame ? frame->problem : "(no frame)";
    }
};

// Every job is answered under its id and operation with a full reply: the
// receipts carry every member the recorded device replies carry, and the
// SDK's records read them.
TEST_F(SimulatorJobs, AnswersEveryJobWithItsOutcomeAndFullReceipts) {
    struct Case {
        std::string operation;
        json::object payload;
        std::optional<std::string> outcome;  // scripted; absent: the device's default
        std::string status;
        const char* fixture;
    };
    const Case cases[] = {
        {"purchase", purchaseOf("P-1", 12.5), std::nullopt, "approved", "purchase-reply.json"},
        {"purchase", purchaseOf("P-2", 7), "declined", "declined", "purchase-reply.json"},
        {"refund", refundOf("F-1", "P-1", 2.25), std::nullopt, "approved", "refund-reply.json"},
        {"refund", refundOf("F-2", "P-1", 2.25), "declined", "declined", "refund-reply.json"},
        {"purchase", purchaseOf("P-3", 12.5), std::nullopt, "approved", "purchase-reply.json"},
        {"reverse", reversalOf("V-2", "P-3"), "rejected", "rejected", "reversal-reply.json"},
        {"reverse", reversalOf("V-1", "P-3"), std::nullopt, "finished", "reversal-reply.json"},
        {"reconcile", reconciliationOf("C-1"), std::nullopt, "balanced", "reconciliation-reply.json"},
        {"reconcile", reconciliationOf("C-2"), "notBalanced", "notBalanced", "reconciliation-reply.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.status);
        if (c.outcome) device.scriptNext(c.operation, Script{}.withOutcome(*c.outcome));
        const auto id = "M-" + std::string(c.payload.at("jobID").as_string());
        auto reply = ask(jobRequest(c.operation, id, c.payload));
        ASSERT_TRUE(reply);
        EXPECT_EQ(lastProblem(), "");
        EXPECT_EQ(reply->header().at("id"), json::value(id));
        EXPECT_EQ(reply->header().at("type"), "request");
        EXPECT_EQ(reply->header().at("operation"), json::value(c.operation));
        ASSERT_EQ(reply->envelope.at("status"), "success");
        const auto& response = reply->envelope.at("response").as_object();
        EXPECT_EQ(response.at("status"), json::value(c.status));

        const auto recorded = zelcora::testsupport::responseOf(c.fixture).as_object();
        if (c.operation == "reconcile") {
            EXPECT_EQ(keysOf(response.at("reconcileReceipt").as_object()),
                      keysOf(recorded.at("reconcileReceipt").as_object()));
            const auto decoded = zelcora::testsupport::decodedOrFail<ReconciliationResponse>(response);
            EXPECT_EQ(decoded.status() == ReconciliationStatus::balanced, c.status == "balanced");
            continue;
        }
        const auto& receipt = response.at("transactionReceipts").at(0).as_object();
        EXPECT_EQ(keysOf(receipt), keysOf(recorded.at("transactionReceipts").at(0).as_object()));
        if (c.operation == "purchase") {
            (void)zelcora::testsupport::decodedOrFail<PurchaseResponse>(response);
            EXPECT_EQ(receipt.at("is_approved"), c.status == "approved");
        } else if (c.operation == "refund") {
            (void)zelcora::testsupport::decodedOrFail<RefundResponse>(response);
            EXPECT_EQ(receipt.at("amount_authorized").at("value"), "2.25");
        } else {
            (void)zelcora::testsupport::decodedOrFail<ReversalResponse>(response);
            // The receipt is the original purchase's, marked reversed.
            EXPECT_EQ(receipt.at("amount_authorized").at("value"), "12.50");
            EXPECT_EQ(receipt.at("transaction_type").at("id"), "00");
            EXPECT_EQ(receipt.at("is_reversed"), c.status == "finished");
        }
    }
}

TEST_F(SimulatorJobs, PlaysEveryWireErrorCodeAsScripted) {
    std::size_t n = 0;
    for (const auto& type : jobErrorTypes) {
        device.scriptNext("purchase", Script::failure(type, "Why"));
        auto reply = ask(jobRequest("purchase", "E-" + std::to_string(++n), purchaseOf("J", 1)));
        ASSERT_TRUE(reply) << type;
        EXPECT_EQ(reply->envelope.at("status"), "failure");
        EXPECT_EQ(reply->envelope.at("error"), (json::object{{"type", type}, {"message", "Why"}})) << type;
    }
    for (const auto& type : cancelErrorTypes) {
        const auto id = "E-" + std::to_string(++n);
        device.scriptNext("purchase", Script::never());
        ASSERT_TRUE(phone.send(jobRequest("purchase", id, purchaseOf(id, 1))));
        device.scriptNext("cancel", Script::failure(type));
        auto reply = ask(jobRequest("cancel", id, {{"jobID", id}}, std::nullopt));
        ASSERT_TRUE(reply) << type;
        EXPECT_EQ(reply->header().at("operation"), "cancel");
        EXPECT_EQ(reply->envelope.at("error"), (json::object{{"type", type}})) << type;
    }
}

TEST_F(SimulatorJobs, SendsProgressWordsAsEventsUnderTheJobsId) {
    const std::vector<std::string> words{"reading", "error", "tapped", ""};
    device.scriptNext("refund", Script{}.withEvents(words));
    ASSERT_TRUE(phone.send(jobRequest("refund", "R-1", refundOf("F-1", "P-1", 1))));
    for (const auto& word : words) {
        auto event = phone.next();
        ASSERT_TRUE(event) << word;
        EXPECT_EQ(event->header().at("id"), "R-1");
        EXPECT_EQ(event->header().at("type"), "event");
        EXPECT_EQ(event->header().at("operation"), "refund");
        EXPECT_EQ(event->json.at("payload"), word.c_str());
    }
    auto reply = phone.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header().at("type"), "request");
}

TEST_F(SimulatorJobs, ChecksTheRetryCountOfEveryJobRequest) {
    struct Case {
        const char* id;
        std::optional<std::int64_t> retries;
        std::string problem;
    };
    const Case cases[] = {
        {"A", 0, ""},
        {"A", 1, ""},
        {"A", 2, ""},
        {"A", 4, "retries is 4, expected 3"},
        {"B", 1, "retries is 1 on the job's first request"},
        {"C", std::nullopt, "header has no \"retries\""},
    };
    for (const Case& c : cases) {
        auto reply = ask(jobRequest("purchase", c.id, purchaseOf("J", 1), c.retries));
        ASSERT_TRUE(reply) << c.problem;
        EXPECT_EQ(lastProblem(), c.problem);
        if (!c.problem.empty()) {
            EXPECT_EQ(reply->envelope.at("error"), (json::object{{"type", "invalidRequest"}, {"message", c.problem}}));
        }
    }
    // A resend under the same id must ask for the same job.
    ASSERT_TRUE(ask(jobRequest("purchase", "A", purchaseOf("J", 2), 3)));
    EXPECT_EQ(lastProblem(), "a resend under the job's id asks for another job");
}

TEST_F(SimulatorJobs, ChecksThePayloadAndTokensOfAJob) {
    auto withAmount = [](json::value amount) {
        auto p = purchaseOf("J", 1);
        p["amount"] = amount;
        return p;
    };
    auto extra = purchaseOf("J", 1);
    extra["tip"] = 1;
    struct Case {
        std::string text;
        std::string problem;
    };
    const Case cases[] = {
        {jobRequest("purchase", "1", withAmount("12.50")), "payload \"amount\" is missing or of the wrong kind"},
        {jobRequest("purchase", "2", extra), "payload has an unexpected key \"tip\""},
        {jobRequest("reconcile", "3", purchaseOf("J", 1)), "payload \"adminPin\" is missing or of the wrong kind"},
        {jobRequest("reverse", "4", reversalOf("V", "P"), 0, {{"userToken", "u"}}), "authInfo has no terminalToken"},
        {jobRequest("purchase", "5", withAmount(10)), ""},
    };
    for (const Case& c : cases) {
        auto reply = ask(c.text);
        ASSERT_TRUE(reply) << c.problem;
        EXPECT_EQ(lastProblem(), c.problem);
        EXPECT_EQ(reply->envelope.at("status"), c.problem.empty() ? "success" : "failure");
    }
}

// Money the device cannot take (an amount not above zero, not a whole number
// of hundredths, or more than its signed 64-bit count of hundredths holds),
// money its books do not allow to move (a refund above what remains of its
// purchase, a reversal of a payment already reversed or refunded, either of a
// job that made no payment) and a job id that holds another request are
// refused with the job's failure reply, which names the job. The request was
// a phone's all the same, and nothing changes: a look-up finds what it found
// before, and a reconciliation settles only what was taken. A job id is never
// charged twice: the same request under it answers its transaction as it
// stands now, and the lists show each transaction once.
TEST_F(SimulatorJobs, TakesEachJobIdsMoneyOnceAndRefusesWhatItCannotTake) {
    device.setHistory(History{});
    struct Case {
        std::string operation;
        json::object payload;
        std::string outcome;  // the receipt's amount when taken, else the refusal
        bool taken = false;
        bool reversed = false;  // the receipt of what was taken
    };
    const std::string sameOnly = "; only the same request is answered again";
    const Case cases[] = {
        {"purchase", purchaseOf("P-1", 12.5), "12.50", true},
        {"purchase", purchaseOf("P-2", 0.07), "0.07", true},
        {"purchase", purchaseOf("P-3", 92e15), "92000000000000000.00", true},
        {"purchase", purchaseOf("P-4", 0), "amount 0 is not greater than zero"},
        {"purchase", purchaseOf("P-5", -5), "amount -5 is not greater than zero"},
        {"purchase", purchaseOf("P-6", 0.004), "amount 0.004 is not a whole number of hundredths"},
        // One hundredth above the most the count holds, and far beyond it.
        {"purchase", purchaseOf("P-7", 92233720368547758.08),
         "amount 92233720368547760 does not fit a count of hundredths"},
        {"purchase", purchaseOf("P-8", 1e300), "amount 1e+300 does not fit a count of hundredths"},
        // Hundredths that binary scaling gets wrong, either way.
        {"purchase", purchaseOf("P-9", 4.35), "4.35", true},
        {"purchase", purchaseOf("P-10", 1.005), "amount 1.005 is not a whole number of hundredths"},
        {"purchase", purchaseOf("P-11", 0.015), "amount 0.015 is not a whole number of hundredths"},
        {"purchase", purchaseOf("P-12", 12.345), "amount 12.345 is not a whole number of hundredths"},
        {"purchase", purchaseOf("P-13", 0.1 + 0.2), "amount 0.30000000000000004 is not a whole number of hundredths"},
        {"refund", refundOf("F-1", "P-1", -2.25), "amount -2.25 is not greater than zero"},
        {"reverse", reversalOf("V-1", "P-4"), "job \"P-4\" holds no payment to reverse"},
        {"reverse", reversalOf("V-2", "UNKNOWN"), "job \"UNKNOWN\" holds no payment to reverse"},
        // A refund pays back at most what remains of a purchase.
        {"refund", refundOf("F-2", "UNKNOWN", 5), "job \"UNKNOWN\" holds no payment to refund"},
        {"refund", refundOf("F-3", "P-1", 50), "refund of 50.00 is above the 12.50 that remains of job \"P-1\""},
        {"refund", refundOf("F-4", "P-1", 10), "10.00", true},
        {"refund", refundOf("F-5", "P-1", 2.51), "refund of 2.51 is above the 2.50 that remains of job \"P-1\""},
        {"refund", refundOf("F-6", "F-4", 1), "job \"F-4\" is no purchase to refund"},
        // A reversal moves a whole payment back, once, and only one that no
        // refund has moved a part of.
        {"reverse", reversalOf("V-3", "P-1"), "job \"P-1\" has refunds and can no longer be reversed"},
        {"purchase", purchaseOf("P-14", 20), "20.00", true},
        {"reverse", reversalOf("V-4", "P-14"), "20.00", true, true},
        {"reverse", reversalOf("V-5", "P-14"), "job \"P-14\" is already reversed by job \"V-4\""},
        {"refund", refundOf("F-7", "P-14", 1), "job \"P-14\" was reversed: nothing of it remains to refund"},
        // A job id already used answers the same request with its
        // transaction as it stands now, and refuses any other.
        {"purchase", purchaseOf("P-14", 99), "job \"P-14\" already holds a purchase of 20.00" + sameOnly},
        {"purchase", purchaseOf("P-14", 20), "20.00", true, true},
        {"refund", refundOf("F-4", "P-1", 10), "10.00", true},
        {"refund", refundOf("F-4", "P-14", 10),
         "job \"F-4\" already holds a refund of 10.00 on job \"P-1\"" + sameOnly},
        {"refund", refundOf("P-1", "P-1", 2.25), "job \"P-1\" already holds a purchase of 12.50" + sameOnly},
        {"reconcile", reconciliationOf("P-2"), "job \"P-2\" already holds a purchase of 0.07" + sameOnly},
        {"purchase", purchaseOf("V-4", 5), "job \"V-4\" already holds a reversal of job \"P-14\"" + sameOnly},
    };
    int sent = 0;
    for (const Case& c : cases) {
        const std::string jobId(c.payload.at("jobID").as_string());
        SCOPED_TRACE(c.operation + " " + jobId);
        const auto before = query("getTransaction", lookUp(jobId));
        auto reply = ask(jobRequest(c.operation, "M-" + std::to_string(++sent), c.payload));
        ASSERT_TRUE(reply);
        EXPECT_EQ(lastProblem(), "");
        const auto found = query("getTransaction", lookUp(jobId));
        if (!c.taken) {
            EXPECT_EQ(reply->envelope, (json::object{{"status", "failure"},
                                                     {"error", {{"type", "invalidRequest"}, {"message", c.outcome}}}}));
            EXPECT_EQ(found, before);
            continue;
        }
        ASSERT_EQ(reply->envelope.at("status"), "success");
        const auto& response = reply->envelope.at("response");
        const auto& receipt = response.at("transactionReceipts").at(0);
        EXPECT_EQ(receipt.at("amount_authorized").at("value"), json::value(c.outcome));
        EXPECT_EQ(receipt.at("is_reversed"), c.reversed);
        EXPECT_EQ(found.at("response").at("transactionReceipts").at(0), receipt);
        if (c.operation == "purchase") {
            EXPECT_EQ(response.at("isNewTransaction"), before.at("status") == "failure");
        }
    }
    // Each transaction once, as it stands now: a reversal is no row of its own.
    const auto list = query("transactionList", listing(1, 100, std::nullopt, std::nullopt));
    const auto& page = list.at("response").at("transactionList");
    EXPECT_EQ(page.at("count"), 6);
    std::set<std::string> uuids;
    std::vector<std::string> reversed;
    for (const auto& entry : page.at("transactions").as_array()) {
        uuids.emplace(entry.at("uuid").as_string());
        if (entry.at("is_reversed") == true) reversed.emplace_back(entry.at("amount_authorized").as_string());
    }
    EXPECT_EQ(uuids.size(), 6u);
    EXPECT_EQ(reversed, (std::vector<std::string>{"20.00"}));

    const auto settled = played("reconcile", "M-C-1", reconciliationOf("C-1")).at("reconcileReceipt");
    EXPECT_EQ(settled.at("details").at("purchase").at("count"), 5);
    EXPECT_EQ(settled.at("details").at("refund").at("total"), "10.00");
    EXPECT_EQ(settled.at("details").at("purchase_reversal").at("total"), "20.00");
}

// Each amount fits the count, but two of the largest do not fit one total:
// the settlement's totals stop at the most the count holds.
TEST_F(SimulatorJobs, ASettlementBeyondTheCountStopsAtItsLargest) {
    device.setHistory(History{});
    for (const auto* n : {"1", "2", "3"}) {
        played("purchase", std::string("M-P-") + n, purchaseOf(std::string("P-") + n, 92e15));
    }
    for (const auto* n : {"1", "2", "3"}) {
        played("refund", std::string("M-F-") + n, refundOf(std::string("F-") + n, std::string("P-") + n, 92e15));
    }
    const auto details = played("reconcile", "M-C-1", reconciliationOf("C-1")).at("reconcileReceipt").at("details");
    EXPECT_EQ(details.at("purchase").at("total"), "92233720368547758.07");
    EXPECT_EQ(details.at("refund").at("total"), "92233720368547758.07");
    EXPECT_EQ(details.at("purchase").at("count"), 3);
    // Purchases less refunds: up to the largest, then down past the least.
    EXPECT_EQ(details.at("total").at("total"), "-92233720368547758.08");
}

TEST_F(SimulatorJobs, ACancelStopsARunningJobAndTheJobNeverReplies) {
    device.scriptNext("purchase", Script{}.withProgress(1).after(300ms));
    ASSERT_TRUE(phone.send(jobRequest("purchase", "M-1", purchaseOf("P-1", 5))));
    ASSERT_TRUE(phone.next());  // the card is being read

    // Another purchase under the running job's id hears no outcome that the
    // cancel below could take back.
    auto second = ask(jobRequest("purchase", "M-2", purchaseOf("P-1", 5)));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->envelope.at("error"),
              (json::object{{"type", "invalidRequest"}, {"message", "job \"P-1\" is still running"}}));

    auto reply = ask(jobRequest("cancel", "M-1", {{"jobID", "P-1"}}, std::nullopt));
    ASSERT_TRUE(reply);
    EXPECT_EQ(lastProblem(), "");
    EXPECT_EQ(reply->header().at("id"), "M-1");
    EXPECT_EQ(reply->header().at("operation"), "cancel");
    EXPECT_EQ(reply->envelope, (json::object{{"status", "success"}, {"response", {{"jobID", "P-1"}}}}));
    EXPECT_TRUE(phone.quietFor(500ms));
    EXPECT_EQ(query("getTransaction", lookUp("P-1")).at("status"), "failure");

    // A cancelled job that is sent again is answered as cancelled.
    auto again = ask(jobRequest("purchase", "M-1", purchaseOf("P-1", 5), 1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->envelope.at("error"), (json::object{{"type", "cancelled"}}));
}

TEST_F(SimulatorJobs, ChecksTheHeaderAndPayloadOfACancel) {
    device.script("purchase", Script::never());
    ASSERT_TRUE(phone.send(jobRequest("purchase", "M-1", purchaseOf("P-1", 5))));
    struct Case {
        std::string text;
        std::string problem;
    };
    const Case cases[] = {
        {jobRequest("cancel", "M-9", {{"jobID", "P-1"}}, std::nullopt), "cancel names no job sent under its id"},
        {jobRequest("cancel", "M-1", {{"jobID", "P-2"}}, std::nullopt),
         "cancel names job \"P-2\", the job under its id is \"P-1\""},
        {jobRequest("cancel", "M-1", {{"jobID", "P-1"}}, 0), "header carries \"retries\" outside a payment job"},
        {jobRequest("cancel", "M-1", {{"jobID", "P-1"}, {"reason", "x"}}, std::nullopt),
         "payload has an unexpected key \"reason\""},
        {jobRequest("cancel", "M-1", {{"jobID", "P-1"}}, std::nullopt, {{"terminalToken", "t"}}),
         "authInfo has no userToken"},
    };
    for (const Case& c : cases) {
        auto reply = ask(c.text);
        ASSERT_TRUE(reply) << c.problem;
        EXPECT_EQ(lastProblem(), c.problem);
        EXPECT_EQ(reply->envelope.at("error"), (json::object{{"type", "serverError"}, {"message", c.problem}}));
    }
}

TEST_F(SimulatorJobs, ACancelOfAFinishedJobFails) {
    ASSERT_TRUE(ask(jobRequest("purchase", "M-1", purchaseOf("P-1", 5))));
    auto reply = ask(jobRequest("cancel", "M-1", {{"jobID", "P-1"}}, std::nullopt));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->envelope.at("error"),
              (json::object{{"type", "serverError"}, {"message", "The job has already finished"}}));
}

// The device had already sent the job's reply when the cancel came: the phone
// sees the approved purchase first, then the cancel's failure.
TEST_F(SimulatorJobs, AFinalReplyCanCrossTheCancel) {
    device.scriptNext("purchase", Script{}.withProgress(2).after(10s).crossingCancel());
    ASSERT_TRUE(phone.send(jobRequest("purchase", "M-1", purchaseOf("P-1", 5))));
    ASSERT_TRUE(phone.next());
    ASSERT_TRUE(phone.next());
    ASSERT_TRUE(phone.send(jobRequest("cancel", "M-1", {{"jobID", "P-1"}}, std::nullopt)));

    auto first = phone.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header().at("operation"), "purchase");
    EXPECT_EQ(first->envelope.at("response").at("status"), "approved");
    auto second = phone.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header().at("operation"), "cancel");
    EXPECT_EQ(second->envelope.at("status"), "failure");
    EXPECT_TRUE(phone.quietFor(100ms));
}

TEST_F(SimulatorJobs, SendsADuplicateFinalReplyAsScripted) {
    device.scriptNext("reconcile", Script{}.withDuplicates(1));
    ASSERT_TRUE(phone.send(jobRequest("reconcile", "M-1", reconciliationOf("C-1"))));
    auto first = phone.next();
    auto second = phone.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, second->text);
    EXPECT_TRUE(phone.quietFor(100ms));
}

// A connection lost mid-job: the phone comes back and sends the job again,
// and then once more after it got its reply; the device never takes a second
// payment for it.
TEST_F(SimulatorJobs, AJobResentAfterADisconnectionIsAnsweredOnceAsANewTransaction) {
    device.scriptNext("purchase", Script::never().withProgress(2));
    ASSERT_TRUE(phone.send(jobRequest("purchase", "M-1", purchaseOf("P-1", 5))));
    ASSERT_TRUE(phone.next());
    ASSERT_TRUE(phone.next());
    ASSERT_TRUE(device.dropConnection());
    ASSERT_TRUE(phone.waitForEnd());

    PhoneClient again(device.port());
    ASSERT_TRUE(again.connect());
    ASSERT_TRUE(again.send(jobRequest("purchase", "M-1", purchaseOf("P-1", 5), 1)));
    auto reply = again.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(lastProblem(), "");
    EXPECT_EQ(reply->envelope.at("response").at("isNewTransaction"), true);

    ASSERT_TRUE(again.send(jobRequest("purchase", "M-1", purchaseOf("P-1", 5), 2)));
    auto repeated = again.next();
    ASSERT_TRUE(repeated);
    EXPECT_EQ(lastProblem(), "");
    const auto& first = reply->envelope.at("response").as_object();
    const auto& second = repeated->envelope.at("response").as_object();
    EXPECT_EQ(second.at("isNewTransaction"), false);
    EXPECT_EQ(second.at("transactionReceipts"), first.at("transactionReceipts"));
    // The history holds the payment the phone was told about, once.
    const auto history = device.history();
    ASSERT_NE(history.transaction("P-1"), nullptr);
    EXPECT_EQ(history.transaction("P-1")->receipts, first.at("transactionReceipts"));
}

// Whatever a job did, a look-up by its job id afterwards finds the receipts
// the job answered, declines and rejected reversals included.
TEST_F(SimulatorJobs, EveryJobItDecidesIsFoundByItsJobIdAfterwards) {
    device.setHistory(History{});
    struct Case {
        std::string operation;
        json::object payload;
        std::optional<std::string> outcome;
    };
    const Case cases[] = {
        {"purchase", purchaseOf("P-1", 12.5), std::nullopt},
        {"purchase", purchaseOf("P-2", 7), "declined"},
        {"refund", refundOf("F-1", "P-1", 2.25), std::nullopt},
        {"purchase", purchaseOf("P-3", 5), std::nullopt},
        {"reverse", reversalOf("V-2", "P-3"), "rejected"},
        {"reverse", reversalOf("V-1", "P-3"), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string jobId(c.payload.at("jobID").as_string());
        SCOPED_TRACE(jobId);
        if (c.outcome) device.scriptNext(c.operation, Script{}.withOutcome(*c.outcome));
        const auto job = played(c.operation, "M-" + jobId, c.payload);
        const auto found = query("getTransaction", lookUp(jobId));
        ASSERT_EQ(found.at("status"), "success");
        EXPECT_EQ(found.at("response").at("transactionReceipts"), job.at("transactionReceipts"));
    }

    // The list shows the purchases and the refund, each with the customer
    // reference it carried; a reversal is no transaction of its own.
    const auto page = query("transactionList", listing(1, 20, std::nullopt, std::nullopt));
    const auto& list = page.at("response").at("transactionList");
    EXPECT_EQ(list.at("count"), 4);
    const auto& entries = list.at("transactions").as_array();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const json::value& e) {
                                const auto* reference = e.as_object().if_contains("customer_reference_number");
                                return reference != nullptr && *reference == "INV-1";
                            }),
              4);
}

// A job the device did not take a payment for is not in the history; one
// whose reply was lost is, and that is how the phone recovers it.
TEST_F(SimulatorJobs, OnlyAJobThatMadeItsRecordIsFoundAndALostReplyIsRecovered) {
    device.scriptNext("purchase", Script::failure("rejected", "Card blocked"));
    ASSERT_TRUE(ask(jobRequest("purchase", "M-1", purchaseOf("P-1", 5))));

    device.scriptNext("purchase", Script{}.withProgress(1).after(300ms));
    ASSERT_TRUE(phone.send(jobRequest("purchase", "M-2", purchaseOf("P-2", 5))));
    ASSERT_TRUE(phone.next());
    ASSERT_TRUE(ask(jobRequest("cancel", "M-2", {{"jobID", "P-2"}}, std::nullopt)));

    for (const auto* jobId : {"P-1", "P-2"}) {
        EXPECT_EQ(query("getTransaction", lookUp(jobId)).at("error"),
                  (json::object{{"type", "invalidStatus"}, {"message", "Transaction not found"}}))
            << jobId;
    }

    device.scriptNext("purchase", Script::never().withProgress(1));
    ASSERT_TRUE(phone.send(jobRequest("purchase", "M-3", purchaseOf("P-3", 42.1))));
    ASSERT_TRUE(phone.next());
    const auto recovered = query("getTransaction", lookUp("P-3"));
    ASSERT_EQ(recovered.at("status"), "success");
    const auto& receipt = recovered.at("response").at("transactionReceipts").at(0);
    EXPECT_EQ(receipt.at("is_approved"), true);
    EXPECT_EQ(receipt.at("amount_authorized").at("value"), "42.10");
}

// Each reconciliation settles what was paid since the previous one: a
// reversed purchase nets out, a decline counts for nothing, and the payments
// of a cancelled reconciliation wait for the next.
TEST_F(SimulatorJobs, AReconciliationSettlesThePaymentsSinceThePreviousOne) {
    device.setHistory(History{});
    auto details = [&](const std::string& jobId, const json::object& payload) {
        const auto receipt = played("reconcile", "M-" + jobId, payload).at("reconcileReceipt");
        const auto found = query("getReconciliation", lookUp(jobId));
        EXPECT_EQ(found.at("response").at("receipt"), receipt) << jobId;
        return receipt.at("details");
    };
    using Tally = std::pair<std::string, std::int64_t>;
    auto tally = [](const json::value& details, const char* kind) {
        const auto& line = details.at(kind);
        return Tally(line.at("total").as_string(), line.at("count").as_int64());
    };

    played("purchase", "M-P1", purchaseOf("P-1", 12.5));
    device.scriptNext("purchase", Script{}.withOutcome("declined"));
    played("purchase", "M-P2", purchaseOf("P-2", 7));
    played("purchase", "M-P3", purchaseOf("P-3", 5));
    played("reverse", "M-V3", reversalOf("V-3", "P-3"));
    played("refund", "M-F1", refundOf("F-1", "P-1", 2.25));
    const auto first = details("C-1", reconciliationOf("C-1"));
    EXPECT_EQ(tally(first, "purchase"), Tally("17.50", 2));
    EXPECT_EQ(tally(first, "refund"), Tally("2.25", 1));
    EXPECT_EQ(tally(first, "purchase_reversal"), Tally("5.00", 1));
    EXPECT_EQ(tally(first, "refund_reversal"), Tally("0.00", 0));
    EXPECT_EQ(tally(first, "total"), Tally("10.25", 4));

    played("purchase", "M-P4", purchaseOf("P-4", 3));
    EXPECT_EQ(tally(details("C-2", reconciliationOf("C-2")), "total"), Tally("3.00", 1));

    played("purchase", "M-P5", purchaseOf("P-5", 4));
    device.scriptNext("reconcile", Script{}.withProgress(1).after(300ms));
    ASSERT_TRUE(phone.send(jobRequest("reconcile", "M-C3", reconciliationOf("C-3"))));
    ASSERT_TRUE(phone.next());
    ASSERT_TRUE(ask(jobRequest("cancel", "M-C3", {{"jobID", "C-3"}}, std::nullopt)));
    EXPECT_EQ(query("getReconciliation", lookUp("C-3")).at("status"), "failure");
    EXPECT_EQ(tally(details("C-4", reconciliationOf("C-4")), "total"), Tally("4.00", 1));

    const auto list = query("reconciliationList", listing(1, 20, std::nullopt, std::nullopt));
    EXPECT_EQ(list.at("response").at("reconciliationList").at("total"), 3);
}

// The first reconciliation on a seeded device settles the seeded payments
// made since the last daily close.
TEST_F(SimulatorJobs, TheFirstReconciliationSettlesTheSeededPaymentsSinceTheLastClose) {
    constexpr std::int64_t now = 1'709'650'800'000;  // 2024-03-05 15:00:00 UTC
    device.setHistory(History::seeded(now));
    auto expected = History::seeded(now).settle("C-1", Settlement{}).at("details");
    ASSERT_GT(expected.at("total").at("count").as_int64(), 0);
    EXPECT_EQ(played("reconcile", "M-C1", reconciliationOf("C-1")).at("reconcileReceipt").at("details"), expected);
}

}  // namespace
}  // namespace zelcora::simulator
