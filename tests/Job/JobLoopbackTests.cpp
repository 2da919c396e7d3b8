// Payment jobs end to end: the terminal's jobs over the real WebSocket client
// against the device simulator on loopback, which checks every request the
// SDK sends (payload, tokens, retry count, the cancel's header).

#include "Authentication/AccountsTestSupport.hpp"
#include "Job/JobTestSupport.hpp"
#include "Logging/PropertyJson.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Support/RecordingTelemetry.hpp"

#include "simulator/DeviceSimulator.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using simulator::DeviceSimulator;
using simulator::Script;
using Lines = std::vector<std::string>;

constexpr double loopbackTimeout = 3.0;

// Runs the SDK's queue while a test waits on the device.
void pump() {
    mainQueue().restart();
    mainQueue().run_for(5ms);
}
const std::string finishedFirst = "Failed to receive a response. Reason: Job finished before it could be cancelled.";

class JobLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        drain();
        ASSERT_TRUE(connectAndWait(*net));
        terminal = ZelcoraTerminal::create("terminal-token-T1001", "user-token-sara", net);
        drain();
        timeline.clear();
    }
    void TearDown() override {
        for (const auto& frame : device.frames()) EXPECT_EQ(frame.problem, "") << frame.operation;
        terminal.reset();
        net.reset();
        drain();
    }

    // Starts `job` and waits for its answer.
    template <class Job>
    typename Job::StartResult finished(Job& job) {
        StartAnswers<Job> answers;
        job.start(answers.handler(timeline.sharedLines()));
        EXPECT_TRUE(runUntil([&] { return answers.count() > 0; }));
        return answers.count() > 0 ? answers.first() : typename Job::StartResult(Failure{GeneralJobError::job({})});
    }
    template <class Answers>
    bool await(const Answers& answers) {
        return runUntil([&] { return answers.count() > 0; });
    }

    // Starts `job`, cancels it once the device has its request, and waits
    // for the cancel's answer.
    void startThenCancel(PurchaseJob& job, StartAnswers<PurchaseJob>& start, CancelAnswers& cancel) {
        job.start(start.handler());
        ASSERT_TRUE(device.waitForOperation("purchase", 2s, pump));
        job.cancel(cancel.handler());
        ASSERT_TRUE(await(cancel));
    }

    std::shared_ptr<PurchaseJob> purchase(std::string jobID, double timeout = loopbackTimeout) {
        return terminal->purchase(std::move(jobID), "INV-7", 25.75, true, false, true, 60, timeout);
    }

    Timeline timeline;
    DeviceSimulator device;
    std::shared_ptr<ZelcoraNetwork> net = ZelcoraNetwork::create(device.address(), device.port());
    std::shared_ptr<ZelcoraTerminal> terminal;
};

TEST_F(JobLoopbackTest, EachJobKindEndsWithTheDevicesOutcome) {
    auto bought = finished(*purchase("P-1"));
    ASSERT_TRUE(bought) << bought.error().description();
    EXPECT_EQ(bought->status(), TransactionStatus::approved);
    EXPECT_EQ(bought->isNewTransaction(), true);
    ASSERT_EQ(bought->transactionReceipts()->size(), 1u);
    EXPECT_EQ(bought->transactionReceipts()->at(0).amount_authorized()->value(), "25.75");

    device.scriptNext("purchase", Script{}.withOutcome("declined"));
    auto declined = finished(*purchase("P-2"));
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->status(), TransactionStatus::declined);

    auto refunded = finished(*terminal->refund("F-1", "P-1", 5, "INV-7", std::string("0000"), false, true, false, true,
                                               60, loopbackTimeout));
    ASSERT_TRUE(refunded) << refunded.error().description();
    EXPECT_EQ(refunded->status(), TransactionStatus::approved);

    // The refund is reversed: a purchase with refunds is not, nor a declined one.
    auto reversed = finished(*terminal->reverse("V-1", "F-1", true, true, 60, loopbackTimeout));
    ASSERT_TRUE(reversed) << reversed.error().description();
    EXPECT_EQ(reversed->status(), ReversalStatus::finished);
    EXPECT_FALSE(reversed->transactionReceipts()->empty());

    device.scriptNext("reverse", Script{}.withOutcome("rejected"));
    auto refused = finished(*terminal->reverse("V-2", "P-1", true, true, 60, loopbackTimeout));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), ReversalStatus::rejected);

    auto reconciled = finished(*terminal->reconcile("C-1", std::nullopt, false, true, 60, loopbackTimeout));
    ASSERT_TRUE(reconciled) << reconciled.error().description();
    EXPECT_EQ(reconciled->status(), ReconciliationStatus::balanced);
    EXPECT_TRUE(reconciled->reconcileReceipt());

    EXPECT_EQ(timeline.named("ios_purchase_job_completed").size(), 2u);
    EXPECT_EQ(timeline.named("ios_refund_job_completed").size(), 1u);
    EXPECT_EQ(timeline.named("ios_reverse_job_completed").size(), 2u);
    EXPECT_EQ(timeline.named("ios_reconcile_job_completed").size(), 1u);
}

TEST_F(JobLoopbackTest, EachJobKindFailsWithTheDevicesError) {
    device.scriptNext("purchase", Script::failure("rejected", "Card expired"));
    auto purchase = finished(*this->purchase("P-1"));
    ASSERT_FALSE(purchase);
    EXPECT_EQ(purchase.error().description(), "Rejected. Reason: Card expired.");

    device.scriptNext("refund", Script::failure("invalidAdminPin", "PIN 0000 is wrong"));
    auto refund = finished(*terminal->refund("F-1", "P-1", 5, "INV-7", std::string("0000"), false, true, false, true,
                                             60, loopbackTimeout));
    ASSERT_FALSE(refund);
    EXPECT_EQ(refund.error().description(), "Invalid admin pin.");

    device.scriptNext("reverse", Script::failure("cancelledWithReversal"));
    auto reversal = finished(*terminal->reverse("V-1", "P-1", true, true, 60, loopbackTimeout));
    ASSERT_FALSE(reversal);
    EXPECT_EQ(reversal.error().description(), "Cancelled with reversal.");

    device.scriptNext("reconcile", Script::failure("busy", "Printing"));
    auto reconciliation = finished(*terminal->reconcile("C-1", std::nullopt, false, true, 60, loopbackTimeout));
    ASSERT_FALSE(reconciliation);
    EXPECT_EQ(reconciliation.error().description(), "Busy.");

    EXPECT_EQ(timeline.named("ios_purchase_job_failed").size(), 1u);
    EXPECT_EQ(timeline.named("ios_refund_job_failed").size(), 1u);
    EXPECT_EQ(timeline.named("ios_reverse_job_failed").size(), 1u);
    EXPECT_EQ(timeline.named("ios_reconcile_job_failed").size(), 1u);
}

TEST_F(JobLoopbackTest, ProgressWordsArriveBeforeTheReply) {
    device.scriptNext("purchase", Script{}.withEvents({"initializing", "reading", "error", "tapped"}));
    auto job = purchase("P-1");
    job->onEvent = [lines = timeline.sharedLines()](ReadingProgress progress) {
        lines->push_back(progress ? std::string(rawValue(*progress)) : "reading error");
    };
    ASSERT_TRUE(finished(*job));
    EXPECT_EQ(timeline.lines(),
              (Lines{"ios_purchase_job_started", "initializing", "ios_purchase_job_on_event", "reading",
                     "ios_purchase_job_on_event", "reading error", "ios_purchase_job_on_event", "unknown",
                     "ios_purchase_job_on_event", "handler", "ios_purchase_job_completed"}));
}

TEST_F(JobLoopbackTest, AJobThatTimedOutIsSentAgainWithTheNextRetryCount) {
    device.scriptNext("purchase", Script::never());
    auto job = purchase("P-1", 0.2);
    auto first = finished(*job);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().description(), "Request timed out. Reason: Processing time exceeded set timeout.");
    EXPECT_EQ(job->status(), JobStatus::failed);

    auto second = finished(*job);
    ASSERT_TRUE(second) << second.error().description();
    const auto frames = device.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, frames[1].id);
    EXPECT_EQ(frames[1].header()->at("retries"), 1);
}

TEST_F(JobLoopbackTest, APurchaseCancelledWhileTheCardIsRead) {
    device.scriptNext("purchase", Script{}.withEvents({"initializing", "reading", "online"}).after(3s));
    auto job = purchase("P-1", 5.0);
    StartAnswers<PurchaseJob> start;
    CancelAnswers cancel;
    Lines heard;
    job->onEvent = [&, weak = std::weak_ptr(job)](ReadingProgress progress) {
        heard.push_back(std::string(rawValue(*progress)));
        if (*progress == ReadingEvent::reading) weak.lock()->cancel(cancel.handler());
    };
    job->start(start.handler());
    ASSERT_TRUE(await(cancel));
    ASSERT_TRUE(cancel.first()) << cancel.failure();
    EXPECT_EQ(cancel.first()->jobID(), "P-1");
    EXPECT_EQ(job->status(), JobStatus::cancelAcknowledged);
    // Words after the cancel reach nobody, and the start is never answered.
    EXPECT_EQ(heard, (Lines{"initializing", "reading"}));
    EXPECT_EQ(start.count(), 0u);
    EXPECT_EQ(timeline.named("ios_purchase_job_cancellation_acknowledged").size(), 1u);
}

TEST_F(JobLoopbackTest, AFinalReplyThatCrossesTheCancelIsNotLost) {
    device.scriptNext("purchase", Script{}.after(2s).crossingCancel());
    auto job = purchase("P-1");
    StartAnswers<PurchaseJob> start;
    CancelAnswers cancel;
    ASSERT_NO_FATAL_FAILURE(startThenCancel(*job, start, cancel));
    ASSERT_TRUE(await(start));
    ASSERT_TRUE(start.first()) << start.failure();
    EXPECT_EQ(start.first()->status(), TransactionStatus::approved);
    EXPECT_EQ(job->status(), JobStatus::completed);
    EXPECT_EQ(cancel.failure(), finishedFirst);
    EXPECT_EQ(timeline.named("ios_purchase_job_completed").size(), 1u);
}

// The device refuses the cancel and goes on: the payment it then approves
// reaches the start.
// However often the device repeats its refusal of the cancel, and whatever
// cancel reply it sends unasked, only a cancel that waits hears it: the
// approval still reaches the start.
TEST_F(JobLoopbackTest, APaymentApprovedAfterARefusedCancelReachesItsStart) {
    const struct {
        const char* name;
        std::size_t copies;
        bool unasked;  // a refusal nobody asked for comes before the cancel
    } cases[] = {{"refused once", 0, false}, {"refusal repeated", 1, false}, {"a refusal unasked first", 0, true}};
    std::size_t purchases = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timeline.clear();
        device.scriptNext("purchase", Script{}.after(1s));
        device.scriptNext("cancel", Script::failure("serverError", "Card is being read").withDuplicates(c.copies));
        auto job = purchase(std::string("P-") + c.name);
        StartAnswers<PurchaseJob> start;
        CancelAnswers cancel;
        job->start(start.handler());
        const auto request = device.waitForOperation("purchase", 2s, pump, purchases++);
        ASSERT_TRUE(request);
        if (c.unasked) {
            const char* refusal = R"({"status":"failure","error":{"type":"serverError","message":"No cancel"}})";
            ASSERT_TRUE(device.sendReply(request->id, "cancel", refusal));
            runUntil([] { return false; }, 100ms);
            EXPECT_EQ(start.count(), 0u) << start.failure();
        }
        job->cancel(cancel.handler());
        ASSERT_TRUE(await(cancel));
        EXPECT_EQ(cancel.failure(), "Server error. Reason: Card is being read.");
        EXPECT_EQ(job->status(), JobStatus::cancelled);
        ASSERT_TRUE(await(start));
        ASSERT_TRUE(start.first()) << start.failure();
        EXPECT_EQ(start.first()->status(), TransactionStatus::approved);
        EXPECT_EQ(job->status(), JobStatus::completed);
        EXPECT_EQ(timeline.named("ios_purchase_job_completed").size(), 1u);
        drain();
        EXPECT_EQ(cancel.count(), 1u);
    }
}

// The device names what it likes on a job's progress events and final
// reply: under the job's id only a reply naming cancel is set apart, so each
// event reaches onEvent and the reply the start.
TEST_F(JobLoopbackTest, EventsAndTheReplyReachTheJobWhateverOperationTheyName) {
    // A reconciliation's progress is not recorded.
    const auto heardBy = [this](auto& job, const char* events, const char* reply, const char* kind,
                                std::size_t recorded = 2) {
        SCOPED_TRACE(std::string(kind) + ": events naming " + events + ", the reply naming " + reply);
        device.scriptNext(kind, Script{}.withProgress(2).eventsAsOperation(events).asOperation(reply));
        int heard = 0;
        job.onEvent = [&heard](ReadingProgress) { ++heard; };
        timeline.clear();
        auto result = finished(job);
        ASSERT_TRUE(result) << result.error().description();
        EXPECT_EQ(heard, 2);
        EXPECT_EQ(timeline.named("ios_" + std::string(kind) + "_job_on_event").size(), recorded);
        EXPECT_EQ(timeline.named("ios_" + std::string(kind) + "_job_completed").size(), 1u);
    };
    heardBy(*purchase("P-1"), "refund", "refund", "purchase");
    heardBy(*terminal->refund("F-1", "P-1", 5, "INV-7", std::string("0000"), false, true, false, true, 60,
                              loopbackTimeout),
            "cancel", "purchase", "refund");
    heardBy(*terminal->reconcile("C-1", std::nullopt, false, true, 60, loopbackTimeout), "userInfo", "userInfo",
            "reconcile", 0);
}

// The start timed out; the device approves the purchase as the cancel comes.
// The cancel hears the approval and learns the job finished first, which the
// console tells in one line; the device's answer to the cancel then reaches
// nobody, and the console says so.
TEST_F(JobLoopbackTest, ALateApprovalThatAWaitingCancelHearsIsOneConsoleLine) {
    device.scriptNext("purchase", Script{}.after(2s).crossingCancel());
    auto job = purchase("P-1", 0.2);
    auto timedOut = finished(*job);
    ASSERT_FALSE(timedOut);
    const CapturedConsole console;
    CancelAnswers cancel;
    job->cancel(cancel.handler());
    ASSERT_TRUE(await(cancel));
    EXPECT_EQ(cancel.failure(), finishedFirst);
    EXPECT_EQ(job->status(), JobStatus::cancelled);
    const std::string id = device.frames().at(0).id;
    // The console shows each line as a one-element list.
    const auto printed = [](const std::string& text) { return "[\"" + text + "\"]"; };
    const std::string cancelUnanswered =
        printed("No request waits for a reply of cancel with message ID: " + id + "; it answers nobody.");
    ASSERT_TRUE(runUntil([&] { return console.contains(cancelUnanswered); }));
    Lines unclaimed;
    for (const auto& line : console.lines()) {
        if (line.find("No request waits") != std::string::npos) unclaimed.push_back(line);
    }
    EXPECT_EQ(unclaimed, (Lines{printed("No request waits for a reply of purchase with message ID: " + id +
                                        "; a request still waiting under that ID hears it as a late reply."),
                                cancelUnanswered}));
}

// The device ends the job with its own failure before it acknowledges the
// cancel: the start hears the failure, the cancel its acknowledgement, and
// the job the user cancelled is not sent again.
TEST_F(JobLoopbackTest, TheDevicesOwnFailureBeforeItAcknowledgesTheCancel) {
    // Also when the device sends its failure twice over: the repeat finds no
    // start waiting, and the cancel still waits for its own answer.
    for (std::size_t copies : {0u, 1u}) {
        SCOPED_TRACE(copies == 0 ? "failure sent once" : "failure sent twice");
        const std::size_t framesBefore = device.frames().size();
        const std::string jobId = "P-" + std::to_string(copies);
        device.scriptNext("purchase",
                          Script::failure("requestCancelled").after(2s).crossingCancel().withDuplicates(copies));
        device.scriptNext("cancel", Script::success(boost::json::object{{"jobID", jobId}}));
        auto job = purchase(jobId);
        StartAnswers<PurchaseJob> start;
        CancelAnswers cancel;
        job->start(start.handler());
        ASSERT_TRUE(device.waitForOperation("purchase", 2s, pump, copies));
        job->cancel(cancel.handler());
        ASSERT_TRUE(await(cancel));
        ASSERT_EQ(start.count(), 1u);
        EXPECT_EQ(start.failure(), "Request cancelled.");
        ASSERT_TRUE(cancel.first()) << cancel.failure();
        EXPECT_EQ(job->status(), JobStatus::cancelAcknowledged);
        StartAnswers<PurchaseJob> retry;
        job->start(retry.handler());
        EXPECT_EQ(retry.failure(),
                  "Failed to send the request. Reason: Job cannot be started while in status: Cancel Acknowledged.");
        EXPECT_EQ(device.frames().size(), framesBefore + 2);
    }
}

// Calls made from inside the status callback reach the device after the
// frame of the call that reported it, with retry counts in wire order (the
// device checks both and notes a problem otherwise).
TEST_F(JobLoopbackTest, CallsFromInsideTheProcessingStatusFollowItsFrame) {
    device.scriptNext("purchase", Script{}.after(500ms));
    auto resent = purchase("P-1");
    StartAnswers<PurchaseJob> first, second;
    bool again = true;  // the SDK calls a copy of the callback: the flag lives here
    resent->onStatusChange = [&, weak = std::weak_ptr(resent)](JobStatus status) {
        if (status == JobStatus::processing && std::exchange(again, false)) weak.lock()->start(second.handler());
    };
    resent->start(first.handler());
    ASSERT_TRUE(await(second));
    ASSERT_TRUE(second.first()) << second.failure();
    EXPECT_EQ(first.count(), 0u) << "the resend answers in its stead";

    device.scriptNext("purchase", Script{}.after(1s));
    auto cancelled = purchase("P-2");
    CancelAnswers cancel;
    StartAnswers<PurchaseJob> start;
    cancelled->onStatusChange = [&, weak = std::weak_ptr(cancelled)](JobStatus status) {
        if (status == JobStatus::processing) weak.lock()->cancel(cancel.handler());
    };
    cancelled->start(start.handler());
    ASSERT_TRUE(await(cancel));
    ASSERT_TRUE(cancel.first()) << cancel.failure();
    EXPECT_EQ(cancelled->status(), JobStatus::cancelAcknowledged);

    std::vector<std::pair<std::string, std::string>> wire;
    for (const auto& frame : device.frames()) {
        const auto* retries = frame.header()->if_contains("retries");
        wire.emplace_back(frame.operation, retries ? boost::json::serialize(*retries) : "-");
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"purchase", "0"}, {"purchase", "1"}, {"purchase", "0"}, {"cancel", "-"}};
    EXPECT_EQ(wire, expected);
}

TEST_F(JobLoopbackTest, ADuplicatedFinalReplyIsAnsweredOnce) {
    device.scriptNext("reconcile", Script{}.withDuplicates(2));
    auto job = terminal->reconcile("C-1", std::nullopt, false, true, 60, loopbackTimeout);
    StartAnswers<ReconciliationJob> answers;
    job->start(answers.handler());
    ASSERT_TRUE(await(answers));
    runFor(mainQueue(), 100ms);
    EXPECT_EQ(answers.count(), 1u);
    EXPECT_EQ(timeline.named("ios_reconcile_job_completed").size(), 1u);
}

TEST_F(JobLoopbackTest, ADisconnectionMidJobFailsIt) {
    device.scriptNext("purchase", Script{}.after(5s));
    auto job = purchase("P-1", 10.0);
    StartAnswers<PurchaseJob> answers;
    job->start(answers.handler());
    ASSERT_TRUE(device.waitForOperation("purchase", 2s, pump));
    ASSERT_TRUE(device.dropConnection());
    ASSERT_TRUE(await(answers));
    EXPECT_TRUE(answers.failure().starts_with("Failed to receive a response. Reason: Web socket has disconnected."))
        << answers.failure();
    EXPECT_EQ(job->status(), JobStatus::failed);
}

// A device may send a card number whole; neither the console nor the
// analytics show more than its last four digits, and the admin PIN not at all.
TEST_F(JobLoopbackTest, NoCardNumberOrAdminPinLeavesTheSdk) {
    const std::string pan = "4406471234560012";
    device.scriptNext("purchase",
                      Script::reply(R"({"status":"success","response":{"status":"approved","transactionReceipts":[)"
                                    R"({"tid":"T1001","pan":")" +
                                    pan + R"("}]}})"));
    device.scriptNext("refund", Script::failure("invalidAdminPin"));
    CapturedConsole console;
    auto bought = finished(*purchase("P-1"));
    ASSERT_TRUE(bought);
    EXPECT_EQ(bought->transactionReceipts()->at(0).pan(), pan);
    auto refund = finished(*terminal->refund("F-1", "P-1", 5, "INV-7", std::string("731902"), false, true, false,
                                             true, 60, loopbackTimeout));
    ASSERT_FALSE(refund);
    auto reconciliation =
        finished(*terminal->reconcile("C-1", std::string("731902"), false, true, 60, loopbackTimeout));
    ASSERT_TRUE(reconciliation);

    EXPECT_TRUE(console.contains("************0012"));
    for (const std::string& secret : {pan, std::string("44064712"), std::string("731902")}) {
        EXPECT_FALSE(console.contains(secret)) << secret;
        for (const auto& event : timeline.events()) {
            EXPECT_EQ(boost::json::serialize(toJson(*event.properties)).find(secret), std::string::npos)
                << secret << " in " << event.name;
        }
        EXPECT_EQ(refund.error().description().find(secret), std::string::npos);
    }
    const auto completed = timeline.named("ios_purchase_job_completed").at(0);
    const auto receipts = *property(completed, "Job")->as<Properties>();
    EXPECT_EQ(*receipts.at("Receipt 1").as<Properties>()->at("PAN").as<std::string>(), "************0012");
}

}  // namespace
}  // namespace zelcora
