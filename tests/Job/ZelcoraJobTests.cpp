// A payment job over a scripted connection: what it sends, what each outcome
// gives its handlers, its status changes and analytics events in their exact
// order, and its cancellation.

#include "Job/JobTestSupport.hpp"
#include "Logging/Property.hpp"
#include "Logging/PropertyJson.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Terminal/TerminalAccess.hpp"
#include "Utilities/ScopedPhoneFacts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace zelcora {
namespace {

using namespace testsupport;
using Lines = std::vector<std::string>;

// Analytics event names the purchase job records, compared as they appear in the timeline.
constexpr const char* started = "ios_purchase_job_started";
constexpr const char* completed = "ios_purchase_job_completed";
constexpr const char* failed = "ios_purchase_job_failed";
constexpr const char* cancelled = "ios_purchase_job_cancelled";
constexpr const char* acknowledged = "ios_purchase_job_cancellation_acknowledged";
constexpr const char* onEvent = "ios_purchase_job_on_event";

// Texts the failed handlers receive. parseFailure is only the start of its text, matched with
// starts_with, because the reason that follows varies.
const std::string timedOut = "Request timed out. Reason: Processing time exceeded set timeout.";
const std::string parseFailure = "Failed to parse the response. Reason: ";
const std::string notConnected = "Failed to send the request. Reason: Terminal is not connected.";
const std::string objectGone =
    "Failed to send the request. Reason: The associated ZelcoraDevice object is no longer in memory.";

// Refusal texts end with the status's display name, e.g. refusedStart("Cancel Acknowledged") ends
// in "in status: Cancel Acknowledged.".
std::string refusedStart(const char* status) {
    return std::string("Failed to send the request. Reason: Job cannot be started while in status: ") + status + ".";
}
std::string refusedCancel(const char* status) {
    return std::string("Failed to send the request. Reason: Job cannot be cancelled while in status: ") + status + ".";
}

// An entry of the event's own "Job" block.
const Property* jobEntry(const RecordedEvent& event, std::string_view key) {
    // Returns null when the event has no "Job" block, when the block is not a nested set of
    // properties, or when the key is absent, so callers can test presence with != nullptr.
    const Property* block = property(event, "Job");
    if (block == nullptr || !block->as<Properties>()) return nullptr;
    auto found = block->as<Properties>()->find(key);
    return found == block->as<Properties>()->end() ? nullptr : &found->second;
}

class JobTest : public ScriptedJobTest {
protected:
    // A purchase brought to a status through real starts, replies and cancels.
    std::shared_ptr<PurchaseJob> purchaseIn(std::string_view route) {
        // Routes: "created" is never started. "failed" gets a failure reply and "completed" an
        // approval. "cancelled" is cancelled with no reply, and "cancel acknowledged" also gets
        // its acknowledgement. "failed, starts stopped" is cancelled and then started again, which
        // a cancelled job refuses, leaving it failed. Any other route, such as "processing", is
        // only started.
        auto job = purchase();
        // Cleared so the job's creation plays no part in the expected lines.
        timeline.clear();
        if (route == "created") return job;
        job->start(nullptr);
        if (route == "failed") reply(sentCount() - 1, R"({"status":"failure"})", "purchase");
        if (route == "completed") reply(sentCount() - 1, approvedPurchase(), "purchase");
        if (route == "cancelled" || route == "cancel acknowledged" || route == "failed, starts stopped") {
            job->cancel(nullptr);
        }
        if (route == "cancel acknowledged") reply(sentCount() - 1, acknowledgedCancel, "cancel");
        if (route == "failed, starts stopped") job->start(nullptr);
        // Cleared again so each test sees only what its own calls cause.
        timeline.clear();
        return job;
    }
};

TEST_F(JobTest, AnApprovedPurchaseSendsItsRequestAndHandsBackTheReceipts) {
    auto job = purchase();
    watch(*job);
    EXPECT_EQ(job->status(), JobStatus::created);
    EXPECT_TRUE(job->isReady());
    EXPECT_EQ(sentCount(), 0u);

    StartAnswers<PurchaseJob> answers;
    // The handler adds "handler" to the shared timeline, placing the answer among the status
    // changes and events.
    job->start(answers.handler(timeline.sharedLines()));
    ASSERT_EQ(sentCount(), 1u);
    // The request id is read from the first frame's header and must be an upper-case UUID.
    const auto id = sent(0).at("header").at("id").as_string();
    const std::regex upperCaseUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(id.c_str(), upperCaseUuid)) << id;
    EXPECT_EQ(header(0, "type"), R"("request")");
    EXPECT_EQ(header(0, "operation"), R"("purchase")");
    // A first send carries a retry count of 0.
    EXPECT_EQ(header(0, "retries"), "0");
    EXPECT_EQ(header(0, "authInfo"), R"({"userToken":"user-1","terminalToken":"terminal-1"})");
    EXPECT_EQ(payload(0), R"({"jobID":"JOB-1","customerReferenceNumber":"INV-1","amount":12.5,"enableReceiptUi":true,)"
                          R"("enableUiDismiss":true,"enableReversal":false,"finishTimeOut":60})");
    EXPECT_TRUE(job->isProcessing());
    EXPECT_TRUE(job->isInFlight());

    // reply(0, ...) answers the first sent frame.
    reply(0, approvedPurchase(), "purchase");
    ASSERT_EQ(answers.count(), 1u);
    ASSERT_TRUE(answers.first());
    EXPECT_EQ(answers.first()->status(), TransactionStatus::approved);
    EXPECT_EQ(answers.first()->transactionReceipts()->size(), 1u);
    EXPECT_EQ(job->status(), JobStatus::completed);
    EXPECT_FALSE(job->isInFlight());
    // The started event comes first, then the two status changes, then the handler, and the
    // completed event is recorded last.
    EXPECT_EQ(timeline.lines(), (Lines{started, "status:Processing", "status:Completed", "handler", completed}));

    const auto success = timeline.named(completed).at(0);
    const Property* receipt = jobEntry(success, "Receipt 1");
    ASSERT_TRUE(receipt && receipt->as<Properties>());
    // The fixture's partly masked PAN is recorded with every digit but the last four masked.
    EXPECT_EQ(*receipt->as<Properties>()->at("PAN").as<std::string>(), "************0012");
    EXPECT_EQ(*context(success, "File")->as<std::string>(), "ZelcoraJob.cpp");
    EXPECT_EQ(*context(success, "Function")->as<std::string>(), "handleJobResult(_:with:)");
    EXPECT_EQ(job->id(), "JOB-1");
    EXPECT_EQ(job->timeout(), jobTimeout);
}

// The status comes first; a failure to send or to read the reply is recorded
// before the handler hears of it, the device's own failure after.
TEST_F(JobTest, EachFailureOfTheRequestFailsTheJobInItsOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;  // none: the time-out
        std::string failure;               // the handler's text, or its beginning
        bool recordedFirst;
    };
    // For example, the time-out records "failed" before "handler", while the device's "Host down"
    // failure reaches the handler first.
    const Case cases[] = {
        {"time-out", std::nullopt, timedOut, true},
        {"not JSON", "<html>", parseFailure, true},
        {"unknown status", R"({"status":"pending"})", parseFailure, true},
        {"unknown error code", R"({"status":"failure","error":{"type":"declined"}})", parseFailure, true},
        {"error without a type", R"({"status":"failure","error":{"message":"m"}})", parseFailure, true},
        {"undecodable response", R"({"status":"success","response":{"status":"maybe"}})", parseFailure, true},
        {"success without a response", R"({"status":"success"})",
         "Failed to receive a response. Reason: Purchase result status is success but the response is missing.", false},
        {"failure without an error", R"({"status":"failure"})", "Unknown", false},
        {"failure", R"({"status":"failure","error":{"type":"serverError","message":"Host down"}})",
         "Server error. Reason: Host down.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = purchase();
        watch(*job);
        StartAnswers<PurchaseJob> answers;
        job->start(answers.handler(timeline.sharedLines()));
        if (c.reply) {
            reply(sentCount() - 1, *c.reply, "purchase");
        } else {
            // No reply: the whole job time-out runs out instead.
            elapse(jobTimeout);
        }
        ASSERT_EQ(answers.count(), 1u);
        // starts_with lets the parse-failure cases match only the fixed beginning of the text.
        EXPECT_TRUE(answers.failure().starts_with(c.failure)) << answers.failure();
        EXPECT_EQ(job->status(), JobStatus::failed);
        const Lines ending = c.recordedFirst ? Lines{failed, "handler"} : Lines{"handler", failed};
        EXPECT_EQ(timeline.lines(), (Lines{started, "status:Processing", "status:Failed", ending[0], ending[1]}));
        // The recorded reason is the very text the handler got.
        EXPECT_EQ(failureReason(timeline.named(failed).at(0)), answers.failure());
        EXPECT_EQ(*context(timeline.named(failed).at(0), "Function")->as<std::string>(), "handleJobResult(_:with:)");
        // Cleared per case so each case's order check stands alone.
        timeline.clear();
    }
}

TEST_F(JobTest, ADeviceFailureWithoutAnErrorGivesTheJobErrorWithoutOne) {
    auto job = purchase();
    StartAnswers<PurchaseJob> answers;
    job->start(answers.handler());
    reply(0, R"({"status":"failure"})", "purchase");
    const GeneralJobError& error = answers.first().error();
    // A failure envelope with no error object still gives a job-kind error, but one that holds no
    // job error.
    EXPECT_EQ(error.kind(), GeneralJobError::Kind::job);
    EXPECT_EQ(error.jobError(), nullptr);
}

TEST_F(JobTest, EveryWireErrorCodeReachesTheHandlerWithItsText) {
    struct Case {
        const char* type;
        TransactionError::Kind kind;
        const char* withMessage;  // the text when the message "m" came
        const char* without;      // and when none came
    };
    using K = TransactionError::Kind;
    // Five kinds add the message as "Reason: m.". The other five (busy, invalidAdminPin and the
    // three cancel kinds) never show it.
    const Case cases[] = {
        {"busy", K::busy, "Busy.", "Busy."},
        {"rejected", K::rejected, "Rejected. Reason: m.", "Rejected."},
        {"authenticationFailed", K::authenticationFailed, "Authentication failed. Reason: m.",
         "Authentication failed."},
        {"invalidStatus", K::invalidStatus, "Invalid status. Reason: m.", "Invalid status."},
        {"serverError", K::serverError, "Server error. Reason: m.", "Server error."},
        {"invalidRequest", K::invalidRequest, "Invalid request. Reason: m.", "Invalid request."},
        {"invalidAdminPin", K::invalidAdminPin, "Invalid admin pin.", "Invalid admin pin."},
        {"cancelled", K::cancelled, "Cancelled.", "Cancelled."},
        {"requestCancelled", K::requestCancelled, "Request cancelled.", "Request cancelled."},
        {"cancelledWithReversal", K::cancelledWithReversal, "Cancelled with reversal.", "Cancelled with reversal."},
    };
    for (const Case& c : cases) {
        for (bool withMessage : {true, false}) {
            SCOPED_TRACE(std::string(c.type) + (withMessage ? " with a message" : " without one"));
            timeline.clear();
            auto job = purchase();
            StartAnswers<PurchaseJob> answers;
            job->start(answers.handler());
            const std::string message = withMessage ? R"(,"message":"m")" : "";
            // For example, rejected with a message becomes
            // {"status":"failure","error":{"type":"rejected","message":"m"}}.
            const std::string envelope =
                std::string(R"({"status":"failure","error":{"type":")") + c.type + "\"" + message + "}}";
            reply(sentCount() - 1, envelope, "purchase");
            ASSERT_EQ(answers.count(), 1u);
            const GeneralJobError& error = answers.first().error();
            ASSERT_EQ(error.kind(), GeneralJobError::Kind::job);
            ASSERT_NE(error.jobError(), nullptr);
            EXPECT_EQ(error.jobError()->kind(), c.kind);
            EXPECT_EQ(error.description(), withMessage ? c.withMessage : c.without);
            // The recorded failure reason matches the handler's description for every kind.
            EXPECT_EQ(failureReason(timeline.named(failed).at(0)), error.description());
        }
    }
    // An empty reason is still a reason.
    auto job = purchase();
    StartAnswers<PurchaseJob> answers;
    job->start(answers.handler());
    reply(sentCount() - 1, R"({"status":"failure","error":{"type":"rejected","message":""}})", "purchase");
    // An empty message still yields "Reason: .", not the message-less text.
    EXPECT_EQ(answers.failure(), "Rejected. Reason: .");
}

TEST_F(JobTest, WhatAStartDoesByTheStatusItFinds) {
    struct Case {
        const char* route;
        bool connected;
        std::string refusal;  // empty: the request is sent
        JobStatus after;
        // Whether the status callback fires at all.
        bool statusCalled;
    };
    const Case cases[] = {
        {"created", true, "", JobStatus::processing, true},
        {"created", false, notConnected, JobStatus::failed, true},
        {"processing", true, "", JobStatus::processing, true},
        {"processing", false, notConnected, JobStatus::failed, true},
        {"failed", true, "", JobStatus::processing, true},
        {"failed", false, notConnected, JobStatus::failed, true},
        // A finished job is refused first, whatever the connection, and a
        // completed or acknowledged one keeps the outcome the device gave it.
        {"completed", true, refusedStart("Completed"), JobStatus::completed, false},
        {"completed", false, refusedStart("Completed"), JobStatus::completed, false},
        {"cancelled", true, refusedStart("Cancelled"), JobStatus::failed, true},
        {"cancelled", false, refusedStart("Cancelled"), JobStatus::failed, true},
        {"cancel acknowledged", true, refusedStart("Cancel Acknowledged"), JobStatus::cancelAcknowledged, false},
        {"cancel acknowledged", false, refusedStart("Cancel Acknowledged"), JobStatus::cancelAcknowledged, false},
        {"failed, starts stopped", true, refusedStart("Failed"), JobStatus::failed, true},
        {"failed, starts stopped", false, notConnected, JobStatus::failed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + (c.connected ? ", connected" : ", not connected"));
        // Each case gets a new terminal, so marking one disconnected never reaches the next case.
        terminal = ZelcoraTerminal::create("terminal-1", "user-1", net);
        auto job = purchaseIn(c.route);
        watch(*job);
        // Disconnects only after the route is set up, so only this start meets the lost
        // connection.
        if (!c.connected) internal::Access<ZelcoraTerminal>::markDisconnected(*terminal);
        const std::size_t before = sentCount();

        StartAnswers<PurchaseJob> answers;
        job->start(answers.handler(timeline.sharedLines()));
        EXPECT_EQ(job->status(), c.after);
        // At most one status change is expected, carrying the status after the start. A completed
        // or acknowledged job gets none.
        const Lines status = c.statusCalled ? Lines{"status:" + std::string(rawValue(c.after))} : Lines{};
        Lines expected{started};
        expected.insert(expected.end(), status.begin(), status.end());
        if (c.refusal.empty()) {
            ASSERT_EQ(sentCount(), before + 1);
            // A created job's first send has retries 0. Every other accepted start here is a
            // resend, so its count is 1.
            EXPECT_EQ(header(before, "retries"), std::string(c.route) == "created" ? "0" : "1");
            EXPECT_EQ(answers.count(), 0u);
        } else {
            // Answered before start returned, then recorded; nothing sent.
            EXPECT_EQ(sentCount(), before);
            EXPECT_EQ(answers.failure(), c.refusal);
            expected.insert(expected.end(), {"handler", failed});
            // The refusal is recorded as coming from start(handler:).
            EXPECT_EQ(*context(timeline.named(failed).at(0), "Function")->as<std::string>(), "start(handler:)");
        }
        EXPECT_EQ(timeline.lines(), expected);
    }
}

// A refusal never rewrites a completed job: it stays completed, so it is
// neither sent again nor cancelled.
TEST_F(JobTest, ACompletedJobIsNeverSentAgainNorCancelled) {
    auto job = purchaseIn("completed");
    // Every repeated start is refused with the same text.
    for (int attempt = 0; attempt < 2; ++attempt) {
        StartAnswers<PurchaseJob> restarted;
        job->start(restarted.handler());
        EXPECT_EQ(restarted.failure(), refusedStart("Completed"));
    }
    CancelAnswers cancel;
    job->cancel(cancel.handler());
    EXPECT_EQ(cancel.failure(), refusedCancel("Completed"));
    EXPECT_EQ(job->status(), JobStatus::completed);
    // One frame in all: the original request.
    EXPECT_EQ(sentCount(), 1u);
}

TEST_F(JobTest, AResendCarriesTheNextRetryCountAndAFreshSnapshot) {
    // Sets the address the job's snapshot reads. It is changed before each start to show which
    // value each send carries.
    ScopedPhoneFacts phone(std::string("192.0.2.1"));
    auto job = purchase();
    phone.setAddress(std::string("192.0.2.2"));
    StartAnswers<PurchaseJob> first;
    job->start(first.handler());
    phone.setAddress(std::string("192.0.2.3"));
    StartAnswers<PurchaseJob> second;
    job->start(second.handler());

    ASSERT_EQ(sentCount(), 2u);
    // Both sends share the request id, and only the retry count differs.
    EXPECT_EQ(header(0, "id"), header(1, "id"));
    EXPECT_EQ(header(0, "retries"), "0");
    EXPECT_EQ(header(1, "retries"), "1");
    // The first send carries the snapshot taken when the job was made.
    EXPECT_EQ(sent(0).at("header").at("metadata").at("ip_address"), "192.0.2.1");
    EXPECT_EQ(sent(1).at("header").at("metadata").at("ip_address"), "192.0.2.3");
    EXPECT_EQ(payload(0), payload(1));

    // Only the newest start hears the reply; the one it replaced never does.
    reply(1, R"({"status":"failure"})", "purchase");
    // Waiting out the time-out after the reply does not give the second start a second answer or
    // the first start any answer.
    elapse(jobTimeout);
    EXPECT_EQ(first.count(), 0u);
    EXPECT_EQ(second.count(), 1u);

    // A failed job is sent again with the count one higher.
    job->start(nullptr);
    EXPECT_EQ(header(2, "retries"), "2");
    // The third send still reuses the original request id.
    EXPECT_EQ(header(2, "id"), header(0, "id"));
}

// A failure's status change may resend the job at once: the failure still
// reaches the start it ended, and the resend waits for the next reply.
TEST_F(JobTest, TheStatusCallbackMayStartTheJobAgain) {
    auto job = purchase();
    StartAnswers<PurchaseJob> first;
    StartAnswers<PurchaseJob> second;
    // Holds the job weakly, so the callback does not own it.
    job->onStatusChange = [&, weak = std::weak_ptr(job)](JobStatus status) {
        // Restarts only on the first failure, while one frame is out, so the second start's own
        // outcome cannot restart the job again.
        if (status == JobStatus::failed && second.count() == 0 && sentCount() == 1) {
            weak.lock()->start(second.handler());
        }
    };
    job->start(first.handler());
    reply(0, R"({"status":"failure","error":{"type":"busy"}})", "purchase");
    ASSERT_EQ(first.count(), 1u);
    EXPECT_EQ(first.failure(), "Busy.");
    // The resend went out during the failure's status change, leaving the job processing.
    ASSERT_EQ(sentCount(), 2u);
    EXPECT_EQ(header(1, "retries"), "1");
    EXPECT_EQ(job->status(), JobStatus::processing);

    reply(1, approvedPurchase(), "purchase");
    // The approval of the resend reaches only the second start.
    EXPECT_EQ(first.count(), 1u);
    ASSERT_EQ(second.count(), 1u);
    EXPECT_TRUE(second.first());
    EXPECT_EQ(job->status(), JobStatus::completed);
}

TEST_F(JobTest, ProgressReachesOnEventAndIsRecordedAsItCame) {
    auto job = purchase();
    watch(*job);
    watchProgress(*job);
    StartAnswers<PurchaseJob> answers;
    job->start(answers.handler(timeline.sharedLines()));
    timeline.clear();

    const struct {
        std::optional<std::string> word;
        // A null word stands for a progress message without a word: it is reported as
        // "event:transport" and recorded as nothing. Words match exactly, so "Reading", the empty
        // string and "unknown" all report unknown, yet each is recorded with the word as sent.
        const char* reported;
    } words[] = {
        {"reading", "event:reading"}, {"pin", "event:pin"},         {"Reading", "event:unknown"},
        {"", "event:unknown"},        {"unknown", "event:unknown"}, {"error", "event:error"},
        {std::nullopt, "event:transport"},
    };
    Lines expected;
    std::vector<std::string> recorded;
    for (const auto& w : words) {
        // Progress messages all refer to the purchase frame, index 0.
        progress(0, w.word);
        expected.push_back(w.reported);
        if (w.word) {
            expected.push_back(onEvent);
            recorded.push_back(*w.word);
        }
    }
    EXPECT_EQ(timeline.lines(), expected);
    const auto events = timeline.named(onEvent);
    ASSERT_EQ(events.size(), recorded.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The recorded Event entry is the raw word, not the reported kind.
        EXPECT_EQ(*jobEntry(events[i], "Event")->as<std::string>(), recorded[i]);
        EXPECT_EQ(*context(events[i], "Function")->as<std::string>(), "start(handler:)");
    }
    // Progress neither changes the status nor answers the start.
    EXPECT_EQ(job->status(), JobStatus::processing);
    EXPECT_EQ(answers.count(), 0u);
}

TEST_F(JobTest, ProgressNeverExtendsTheTimeOut) {
    auto job = purchase();
    watchProgress(*job);
    StartAnswers<PurchaseJob> answers;
    job->start(answers.handler());
    // Progress comes half a second before the time-out, and the remaining 0.5 still ends the wait
    // at exactly jobTimeout.
    elapse(jobTimeout - 0.5);
    progress(0, "reading");
    progress(0, "online");
    elapse(0.5);
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.failure(), timedOut);
}

TEST_F(JobTest, OnlyTheCallbackSetAtAnAcceptedStartHearsTheProgress) {
    auto job = purchase();
    // The start accepted here had no progress callback, and watching afterwards does not attach
    // one to this send.
    job->start(nullptr);
    watchProgress(*job);
    timeline.clear();
    progress(0, "reading");
    EXPECT_EQ(timeline.lines(), Lines{});

    // A resend passes on the callback it finds.
    job->start(nullptr);
    timeline.clear();
    // Progress on the resend, frame 1, now reaches the callback and is recorded.
    progress(1, "reading");
    EXPECT_EQ(timeline.lines(), (Lines{"event:reading", onEvent}));

    // A reversal reports its progress too, and records none of it.
    timeline.clear();
    auto reversal = terminal->reverse("JOB-2", "JOB-1", true, true, 60, jobTimeout);
    watchProgress(*reversal);
    reversal->start(nullptr);
    // Progress on the reversal's own frame, under its operation name.
    progress(sentCount() - 1, "reading", "reverse");
    // The reversal's started event is recorded and its progress reaches the callback, but no
    // on-event record follows.
    EXPECT_EQ(timeline.lines(), (Lines{"ios_reverse_job_started", "event:reading"}));
}

TEST_F(JobTest, WhatACancelDoesByTheStatusItFinds) {
    struct Case {
        const char* route;
        bool connected;
        std::string refusal;  // empty: the cancel is sent
    };
    // For a created job, a lost connection is reported in place of the refusal. A failed job, even
    // one whose starts are stopped, still accepts a cancel.
    const Case cases[] = {
        {"created", true, refusedCancel("Created")},
        {"processing", true, ""},
        {"failed", true, ""},
        {"completed", true, refusedCancel("Completed")},
        {"cancelled", true, refusedCancel("Cancelled")},
        {"cancel acknowledged", true, refusedCancel("Cancel Acknowledged")},
        {"failed, starts stopped", true, ""},
        {"processing", false, notConnected},
        {"failed", false, notConnected},
        {"created", false, notConnected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + (c.connected ? ", connected" : ", not connected"));
        terminal = ZelcoraTerminal::create("terminal-1", "user-1", net);
        // Frame index of this case's purchase, used to compare its id with the cancel's.
        const std::size_t first = sentCount();
        auto job = purchaseIn(c.route);
        if (!c.connected) internal::Access<ZelcoraTerminal>::markDisconnected(*terminal);
        const JobStatus before = job->status();
        const std::size_t frames = sentCount();
        // The cancel is on the wire and recorded before the status says so.
        job->onStatusChange = [this, lines = timeline.sharedLines()](JobStatus status) {
            // Logs the status together with the number of frames sent at that moment.
            lines->push_back("status:" + std::string(rawValue(status)) + " after " + std::to_string(sentCount()));
        };

        CancelAnswers answers;
        job->cancel(answers.handler(timeline.sharedLines()));
        // A refusal answers only the handler: no status change, no frame and no event.
        if (!c.refusal.empty()) {
            EXPECT_EQ(answers.failure(), c.refusal);
            EXPECT_EQ(job->status(), before);
            EXPECT_EQ(sentCount(), frames);
            EXPECT_EQ(timeline.lines(), Lines{"handler"});
            continue;
        }
        ASSERT_EQ(sentCount(), frames + 1);
        // The cancelled event comes before the status change, and the cancel frame is already
        // counted, e.g. 1 frame before the cancel gives "status:Cancelled after 2".
        EXPECT_EQ(timeline.lines(), (Lines{cancelled, "status:Cancelled after " + std::to_string(frames + 1)}));
        EXPECT_EQ(*context(timeline.named(cancelled).at(0), "Function")->as<std::string>(), "cancel(handler:)");
        // The cancel reuses the job's request id.
        EXPECT_EQ(header(frames, "id"), header(first, "id"));
        EXPECT_EQ(header(frames, "operation"), R"("cancel")");
        // A cancel frame carries no retry count at all.
        EXPECT_EQ(header(frames, "retries"), "(absent)");
        EXPECT_EQ(header(frames, "authInfo"), R"({"userToken":"user-1","terminalToken":"terminal-1"})");
        // The cancel's payload holds only the job ID.
        EXPECT_EQ(payload(frames), R"({"jobID":"JOB-1"})");
        // The cancel's handler waits for the device's reply.
        EXPECT_EQ(answers.count(), 0u);
    }
}

// Only an acknowledgement ends the start's wait (the cancel's answer stands in
// for it); after any other answer the device may still finish the job, and
// its outcome reaches the start.
TEST_F(JobTest, EachCancelReplyFormAndWhatItLeaves) {
    struct Case {
        const char* name;
        std::string reply;
        std::string failure;  // empty: acknowledged
    };
    // busy, a valid job error, cannot be read as a cancel reply and fails as a parse failure.
    // serviceDisconnected leaves its message out.
    const Case cases[] = {
        {"acknowledged", acknowledgedCancel, ""},
        {"failure without an error", R"({"status":"failure"})", "Unknown"},
        {"success without a response", R"({"status":"success"})",
         "Failed to receive a response. Reason: Cancel result status is success but the response is missing."},
        {"server error", R"({"status":"failure","error":{"type":"serverError","message":"Too late"}})",
         "Server error. Reason: Too late."},
        {"server error without a reason", R"({"status":"failure","error":{"type":"serverError"}})", "Server error."},
        {"service disconnected", R"({"status":"failure","error":{"type":"serviceDisconnected","message":"m"}})",
         "Service disconnected."},
        {"a job's error code", R"({"status":"failure","error":{"type":"busy"}})", parseFailure},
        {"not JSON", "nope", parseFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = purchase();
        // Frame index of the purchase. The cancel is base + 1.
        const std::size_t base = sentCount();
        StartAnswers<PurchaseJob> start;
        job->start(start.handler());
        watch(*job);
        CancelAnswers answers;
        job->cancel(answers.handler(timeline.sharedLines()));
        // Only what the cancel's reply causes is compared.
        timeline.clear();
        reply(base + 1, c.reply, "cancel");
        ASSERT_EQ(answers.count(), 1u);
        if (c.failure.empty()) {
            ASSERT_TRUE(answers.first());
            EXPECT_EQ(answers.first()->jobID(), "JOB-1");
            EXPECT_EQ(job->status(), JobStatus::cancelAcknowledged);
            // An acknowledgement changes the status, answers the handler and is then recorded.
            EXPECT_EQ(timeline.lines(), (Lines{"status:Cancel Acknowledged", "handler", acknowledged}));
            EXPECT_EQ(*context(timeline.named(acknowledged).at(0), "Function")->as<std::string>(),
                      "handleCancellationResult(_:with:)");
        } else {
            EXPECT_TRUE(answers.failure().starts_with(c.failure)) << answers.failure();
            EXPECT_EQ(job->status(), JobStatus::cancelled);
            // A failed cancel records nothing, and the job stays cancelled as it became when the
            // cancel went out.
            EXPECT_EQ(timeline.lines(), Lines{"handler"});
        }
        // The purchase's late approval and the time-out then decide what the start hears.
        reply(base, approvedPurchase(), "purchase");
        elapse(jobTimeout);
        if (c.failure.empty()) {
            EXPECT_EQ(start.count(), 0u) << "the acknowledged cancel answered in the start's stead";
            EXPECT_EQ(job->status(), JobStatus::cancelAcknowledged);
        } else {
            ASSERT_EQ(start.count(), 1u) << "the payment's outcome is never lost to a refused cancel";
            EXPECT_TRUE(start.first());
            EXPECT_EQ(job->status(), JobStatus::completed);
        }
        // The cancel's handler never hears a second answer.
        EXPECT_EQ(answers.count(), 1u);
    }
}

// Each wait keeps its own time-out: the job's, which began first, ends first.
TEST_F(JobTest, TheJobAndItsCancelTimeOutEachOnItsOwn) {
    auto job = purchase();
    watch(*job);
    StartAnswers<PurchaseJob> start;
    job->start(start.handler(timeline.sharedLines()));
    // With timeout T: the start waits from 0 to T, and the cancel, sent at T/2, waits until 3T/2.
    elapse(jobTimeout / 2);
    CancelAnswers cancel;
    job->cancel(cancel.handler(timeline.sharedLines()));
    timeline.clear();
    elapse(jobTimeout / 2);
    EXPECT_EQ(start.failure(), timedOut);
    EXPECT_EQ(cancel.count(), 0u);
    EXPECT_EQ(job->status(), JobStatus::failed);
    elapse(jobTimeout / 2);
    EXPECT_EQ(cancel.failure(), timedOut);
    // Only the start's time-out changes the status and records an event. The cancel's time-out
    // just answers its handler.
    EXPECT_EQ(timeline.lines(), (Lines{"status:Failed", failed, "handler", "handler"}));
    // With both waits over, no request is left pending.
    EXPECT_EQ(net->pendingRequestCount(), 0u);
}

TEST_F(JobTest, ACancelFailureKeepsTheDevicesErrorKind) {
    auto job = purchase();
    job->start(nullptr);
    CancelAnswers answers;
    job->cancel(answers.handler());
    // Frame 1 is the cancel, and its failure keeps the device's error kind.
    reply(1, R"({"status":"failure","error":{"type":"serviceDisconnected"}})", "cancel");
    const GeneralCancellationError& error = answers.first().error();
    EXPECT_EQ(error.kind(), GeneralCancellationError::Kind::cancel);
    ASSERT_NE(error.cancelError(), nullptr);
    EXPECT_EQ(error.cancelError()->kind(), JobCancellationError::Kind::serviceDisconnected);
}

TEST_F(JobTest, ProgressAfterACancelReachesNobody) {
    auto job = purchase();
    watchProgress(*job);
    job->start(nullptr);
    job->cancel(nullptr);
    timeline.clear();
    // After the cancel, progress on the purchase frame reaches no callback.
    progress(0, "reading");
    EXPECT_EQ(timeline.lines(), Lines{});
}

// The device's final reply crossed the cancel on the wire: the payment is
// the job's, never lost to the cancel. An approval ends the cancel's wait at
// once; the device's own failure does not, and the cancel hears the
// device's answer to it.
TEST_F(JobTest, AJobReplyThatCrossesTheCancelEndsTheJob) {
    const std::string finishedFirst =
        "Failed to receive a response. Reason: Job finished before it could be cancelled.";
    struct Case {
        const char* name;
        std::string reply;
        std::string cancelReply;
        JobStatus status;       // after the job's reply
        JobStatus finalStatus;  // after the cancel's
        std::string cancelHeard;
    };
    const Case cases[] = {
        {"approved", approvedPurchase(), R"({"status":"failure","error":{"type":"serverError"}})",
         JobStatus::completed, JobStatus::completed, finishedFirst},
        {"failed, then the cancel refused",
         R"({"status":"failure","error":{"type":"requestCancelled","message":"Stopped"}})",
         R"({"status":"failure","error":{"type":"serverError"}})", JobStatus::failed, JobStatus::failed,
         "Server error."},
        {"failed, then the cancel acknowledged",
         R"({"status":"failure","error":{"type":"requestCancelled","message":"Stopped"}})", acknowledgedCancel,
         JobStatus::failed, JobStatus::cancelAcknowledged, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = purchase();
        watch(*job);
        const std::size_t base = sentCount();
        StartAnswers<PurchaseJob> start;
        // Wraps each handler to log its call in the timeline.
        job->start([inner = start.handler(), lines = timeline.sharedLines()](auto outcome) {
            lines->push_back("start handler");
            inner(std::move(outcome));
        });
        CancelAnswers cancel;
        job->cancel([inner = cancel.handler(), lines = timeline.sharedLines()](auto outcome) {
            lines->push_back("cancel handler");
            inner(std::move(outcome));
        });
        timeline.clear();
        // The job's reply arrives while the cancel is still outstanding.
        reply(base, c.reply, "purchase");

        EXPECT_EQ(job->status(), c.status);
        ASSERT_EQ(start.count(), 1u);
        if (c.status == JobStatus::completed) {
            ASSERT_TRUE(start.first());
            EXPECT_EQ(start.first()->status(), TransactionStatus::approved);
            // The completion runs through to its event before the cancel is told that the job
            // finished first.
            EXPECT_EQ(timeline.lines(), (Lines{"status:Completed", "start handler", completed, "cancel handler"}));
            EXPECT_EQ(cancel.failure(), finishedFirst);
        } else {
            EXPECT_EQ(start.failure(), "Request cancelled.");
            EXPECT_EQ(timeline.lines(), (Lines{"status:Failed", "start handler", failed}));
            EXPECT_EQ(cancel.count(), 0u) << "the cancel waits for the device's own answer";
            // The user cancelled it: an automatic retry must not send it again.
            StartAnswers<PurchaseJob> retry;
            job->start(retry.handler());
            // A job that failed while a cancel was outstanding refuses any further start.
            EXPECT_EQ(retry.failure(),
                      "Failed to send the request. Reason: Job cannot be started while in status: Failed.");
        }

        // The cancel's own reply then settles it, unless the approval already did. In that case
        // the count stays 1 and the status stays completed.
        reply(base + 1, c.cancelReply, "cancel");
        ASSERT_EQ(cancel.count(), 1u);
        if (c.cancelHeard.empty()) {
            EXPECT_TRUE(cancel.first());
        } else {
            EXPECT_EQ(cancel.failure(), c.cancelHeard);
        }
        EXPECT_EQ(job->status(), c.finalStatus);
        EXPECT_EQ(start.count(), 1u);
        timeline.clear();
    }
}

// A callback that throws on hearing of the job's end takes no answer owed
// after it: the start's handler and a waiting cancel still hear theirs, and
// the exception goes on to whoever delivered the reply.
TEST_F(JobTest, AnAnswerOwedAtTheJobsEndIsGivenWhenACallbackBeforeItThrows) {
    struct Thrown {};
    const std::string finishedFirst =
        "Failed to receive a response. Reason: Job finished before it could be cancelled.";
    struct Case {
        const char* name;
        bool statusThrows;  // else the start's handler throws
        bool toCancel;      // the reply answers the cancel, not the job request
        std::string reply;
        std::optional<std::string> startHeard;   // "approved", a failure's text, or nothing
        std::optional<std::string> cancelHeard;  // "" for an acknowledgement, a failure's text, or nothing
    };
    const Case cases[] = {
        {"approved, the status callback throws", true, false, approvedPurchase(), "approved", finishedFirst},
        {"approved, the start's handler throws", false, false, approvedPurchase(), "approved", finishedFirst},
        {"failed, the status callback throws", true, false,
         R"({"status":"failure","error":{"type":"requestCancelled"}})", "Request cancelled.", std::nullopt},
        {"the cancel acknowledged, the status callback throws", true, true, acknowledgedCancel, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = purchase();
        const std::size_t base = sentCount();
        StartAnswers<PurchaseJob> start;
        // throws is true only when the status callback does not throw, so exactly one callback
        // throws in each case.
        job->start([inner = start.handler(), throws = !c.statusThrows](auto outcome) {
            inner(std::move(outcome));
            if (throws) throw Thrown();
        });
        CancelAnswers cancel;
        job->cancel(cancel.handler());
        // Set after the start and cancel, so the throw comes only from the reply's status change.
        if (c.statusThrows) job->onStatusChange = [](JobStatus) { throw Thrown(); };

        // The exception passes out through the reply delivery, after the answers owed have been
        // given.
        EXPECT_THROW(reply(c.toCancel ? base + 1 : base, c.reply, c.toCancel ? "cancel" : "purchase"), Thrown);

        if (!c.startHeard) {
            EXPECT_EQ(start.count(), 0u);
        } else if (*c.startHeard == "approved") {
            ASSERT_EQ(start.count(), 1u);
            ASSERT_TRUE(start.first());
            EXPECT_EQ(start.first()->status(), TransactionStatus::approved);
        } else {
            ASSERT_EQ(start.count(), 1u);
            EXPECT_EQ(start.failure(), *c.startHeard);
        }
        if (!c.cancelHeard) {
            EXPECT_EQ(cancel.count(), 0u) << "it waits for the device's own answer";
        } else if (c.cancelHeard->empty()) {
            ASSERT_EQ(cancel.count(), 1u);
            EXPECT_TRUE(cancel.first());
        } else {
            ASSERT_EQ(cancel.count(), 1u);
            EXPECT_EQ(cancel.failure(), *c.cancelHeard);
        }
        // Removed so no later status change on this job throws.
        job->onStatusChange = nullptr;
    }
}

// The job's own reply after the start timed out answers no start, changes no
// status and records nothing; an approval settles a waiting cancel, a
// failure leaves it to its own answer.
TEST_F(JobTest, AReplyAfterTheStartTimedOutOnlySettlesTheCancelWhenItIsAnApproval) {
    auto job = purchase();
    watch(*job);
    StartAnswers<PurchaseJob> start;
    job->start(start.handler());
    // The start times out and the job fails before any cancel is made.
    elapse(jobTimeout);
    ASSERT_EQ(start.failure(), timedOut);
    CancelAnswers cancel;
    job->cancel(cancel.handler());
    timeline.clear();
    // A failure reply to the timed-out purchase frame leaves the cancel waiting.
    reply(1, R"({"status":"failure","error":{"type":"requestCancelled"}})", "purchase");
    EXPECT_EQ(cancel.count(), 0u) << "the cancel waits for its own answer";
    reply(1, approvedPurchase(), "purchase");
    // The late approval changes no status: the job stays cancelled.
    EXPECT_EQ(job->status(), JobStatus::cancelled);
    EXPECT_EQ(start.count(), 1u);
    EXPECT_EQ(cancel.failure(), "Failed to receive a response. Reason: Job finished before it could be cancelled.");
    // A second approval finds no waiting cancel, and the cancel's count stays 1.
    reply(1, approvedPurchase(), "purchase");
    EXPECT_EQ(cancel.count(), 1u);
    EXPECT_TRUE(timeline.lines().empty()) << ::testing::PrintToString(timeline.lines());
}

// A start the connection refuses lets a second cancel go out beside the
// first. Once the device acknowledged the first, the job's approval changes
// the status no more, and tells the second cancel the job finished first.
TEST_F(JobTest, AnApprovalAfterAnAcknowledgedCancelOnlySettlesTheCancelsStillWaiting) {
    auto job = purchase();
    watch(*job);
    StartAnswers<PurchaseJob> start, refusedStart;
    CancelAnswers first, second;
    job->start(start.handler());
    job->cancel(first.handler());
    // The latest client refuses writes, so this start fails to send and leaves the job failed,
    // which lets a second cancel go out.
    clients.last().refusesWrites = true;
    job->start(refusedStart.handler());
    clients.last().refusesWrites = false;
    ASSERT_EQ(job->status(), JobStatus::failed);
    job->cancel(second.handler());
    // Frames: 0 the purchase, 1 the first cancel, 2 the second cancel.
    ASSERT_EQ(sentCount(), 3u) << "the purchase and both cancels";

    reply(1, acknowledgedCancel, "cancel");
    ASSERT_TRUE(first.first());
    ASSERT_EQ(job->status(), JobStatus::cancelAcknowledged);
    timeline.clear();
    // Two approvals: the first settles the second cancel, and the duplicate changes nothing.
    reply(0, approvedPurchase(), "purchase");
    reply(0, approvedPurchase(), "purchase");
    EXPECT_EQ(job->status(), JobStatus::cancelAcknowledged);
    EXPECT_EQ(second.failure(), "Failed to receive a response. Reason: Job finished before it could be cancelled.");
    EXPECT_EQ(start.count(), 0u) << "the acknowledged cancel answered in the start's stead";
    // The refused start had its answer when it was refused.
    EXPECT_EQ(refusedStart.count(), 1u);
    EXPECT_TRUE(timeline.lines().empty()) << ::testing::PrintToString(timeline.lines());
}

TEST_F(JobTest, WithoutItsConnectionObjectEveryHandlerIsAnswered) {
    auto job = purchase();
    watch(*job);
    // Drops the network object and runs queued work while the terminal still reports connected, so
    // the failures below come from the missing object, not the connection.
    net.reset();
    drain();
    EXPECT_TRUE(terminal->isConnected());

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "start" : "resend");
        timeline.clear();
        StartAnswers<PurchaseJob> answers;
        job->start(answers.handler(timeline.sharedLines()));
        EXPECT_EQ(answers.failure(), objectGone);
        EXPECT_EQ(job->status(), JobStatus::failed);
        // Nothing was asked of a device that is gone: nothing but the call is recorded.
        EXPECT_EQ(timeline.lines(), (Lines{started, "status:Failed", "handler"}));
    }

    timeline.clear();
    CancelAnswers cancel;
    job->cancel(cancel.handler(timeline.sharedLines()));
    // The cancel fails with the same text and leaves the status as it was.
    EXPECT_EQ(cancel.failure(), objectGone);
    EXPECT_EQ(job->status(), JobStatus::failed);
    EXPECT_EQ(timeline.lines(), Lines{"handler"});

    // A job made after the connection object went fares the same.
    StartAnswers<PurchaseJob> late;
    purchase()->start(late.handler());
    EXPECT_EQ(late.failure(), objectGone);
}

TEST_F(JobTest, ANonFiniteAmountIsNeverSent) {
    // NaN and both infinities each fail before anything is written.
    for (double amount : {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(amount);
        timeline.clear();
        auto job = purchase(amount);
        watch(*job);
        StartAnswers<PurchaseJob> answers;
        job->start(answers.handler(timeline.sharedLines()));
        EXPECT_EQ(answers.failure(),
                  "Failed to send the request. Reason: A number that is not finite cannot be written as JSON.");
        EXPECT_EQ(job->status(), JobStatus::failed);
        // As with other send failures, the failure is recorded before the handler runs.
        EXPECT_EQ(timeline.lines(), (Lines{started, "status:Failed", failed, "handler"}));
    }
    EXPECT_EQ(sentCount(), 0u);
    EXPECT_EQ(net->pendingRequestCount(), 0u);
}

TEST_F(JobTest, WithoutTheWebSocketTheStartFailsBeforeItReturns) {
    // The web socket clients report a disconnect before the job is made.
    clients.emit(WebSocketEvent::Kind::disconnected);
    auto job = purchase();
    watch(*job);
    watchProgress(*job);
    StartAnswers<PurchaseJob> answers;
    job->start(answers.handler(timeline.sharedLines()));
    // Pushed after start returns. Its place last shows that the handler ran inside start.
    timeline.sharedLines()->push_back("returned");
    EXPECT_EQ(answers.failure(), "Failed to send the request. Reason: Web socket is not connected.");
    EXPECT_EQ(timeline.lines(),
              (Lines{started, "status:Failed", failed, "handler", "returned"}));
    EXPECT_EQ(net->pendingRequestCount(), 0u);
}

TEST_F(JobTest, AJobReleasedWhileItWaitsIsForgotten) {
    auto job = purchase();
    watch(*job);
    StartAnswers<PurchaseJob> answers;
    job->start(answers.handler());
    {
        CapturedConsole console;
        job.reset();
        // Releasing the job logs "Job deinit" to the console.
        EXPECT_TRUE(console.contains("Job deinit"));
    }
    timeline.clear();
    // The reply to the released job reaches no handler and records nothing.
    reply(0, approvedPurchase(), "purchase");
    EXPECT_EQ(answers.count(), 0u);
    EXPECT_EQ(timeline.lines(), Lines{});
}

// The job block of each event: the payload's shared fields, never the PIN.
TEST_F(JobTest, EveryEventOfARefundCarriesItsJobBlock) {
    auto job = terminal->refund("JOB-9", "JOB-1", 12.5, "INV-9", std::string("731902"), false, true, false, true, 60,
                                jobTimeout);
    watchProgress(*job);
    job->start(nullptr);
    // Progress, a failure reply, a cancel and its acknowledgement give five events, in this order.
    progress(0, "reading", "refund");
    reply(0, R"({"status":"failure","error":{"type":"invalidAdminPin"}})", "refund");
    job->cancel(nullptr);
    reply(1, R"({"status":"success","response":{"jobID":"JOB-9"}})", "cancel");

    const Lines names{"ios_refund_job_started", "ios_refund_job_on_event", "ios_refund_job_failed",
                      "ios_refund_job_cancelled", "ios_refund_job_cancellation_acknowledged"};
    ASSERT_EQ(timeline.events().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const RecordedEvent& event = timeline.events()[i];
        SCOPED_TRACE(event.name);
        EXPECT_EQ(event.name, names[i]);
        EXPECT_EQ(*jobEntry(event, "ID")->as<std::string>(), "JOB-9");
        EXPECT_EQ(*jobEntry(event, "Customer Reference Number")->as<std::string>(), "INV-9");
        EXPECT_EQ(*jobEntry(event, "Amount")->as<double>(), 12.5);
        EXPECT_EQ(*jobEntry(event, "Original Job ID")->as<std::string>(), "JOB-1");
        // Only the on-event record, at index 1, carries an Event entry.
        EXPECT_EQ(jobEntry(event, "Event") != nullptr, i == 1);
        EXPECT_NE(context(event, "Line")->as<std::int64_t>(), nullptr);
        // Serialises every property of the event and checks that the string passed to refund
        // appears nowhere.
        EXPECT_EQ(boost::json::serialize(toJson(*event.properties)).find("731902"), std::string::npos);
    }
    // The failed event, at index 2, carries the invalid admin pin text as its reason.
    EXPECT_EQ(failureReason(timeline.events()[2]), "Invalid admin pin.");
}

}  // namespace
}  // namespace zelcora
