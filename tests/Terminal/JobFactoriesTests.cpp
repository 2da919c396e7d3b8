// The terminal's job factories: each argument lands in the payload field of
// its name, whatever the argument order, and nothing is sent until start.

#include "Job/JobTestSupport.hpp"
#include "Terminal/TerminalAccess.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace testsupport;

class JobFactories : public ScriptedJobTest {
protected:
    // The payload of the request that `job` sends when started.
    template <class Job>
    std::string sentPayload(Job& job) {
        // The job is started with no handler. The request it sends is the latest one recorded, so
        // its index is sentCount() - 1.
        job.start(nullptr);
        return payload(sentCount() - 1);
    }
};

// The arguments are chosen so that any swap shows. In the first purchase the fifth argument (true)
// must land in enableReversal and the sixth (false) in enableUiDismiss, and the second purchase
// flips both.
TEST_F(JobFactories, EachFactoryMapsItsArgumentsByName) {
    // The two adjacent flags of a purchase are never exchanged.
    EXPECT_EQ(sentPayload(*terminal->purchase("P-1", "INV-1", 10, true, true, false, 60, jobTimeout)),
              R"({"jobID":"P-1","customerReferenceNumber":"INV-1","amount":10,"enableReceiptUi":true,)"
              R"("enableUiDismiss":false,"enableReversal":true,"finishTimeOut":60})");
    EXPECT_EQ(sentPayload(*terminal->purchase("P-2", "INV-2", 99.99, false, false, true, 30, jobTimeout)),
              R"({"jobID":"P-2","customerReferenceNumber":"INV-2","amount":99.99,"enableReceiptUi":false,)"
              R"("enableUiDismiss":true,"enableReversal":false,"finishTimeOut":30})");
    // A refund takes the amount before the reference, and the PIN fifth.
    EXPECT_EQ(sentPayload(*terminal->refund("F-1", "P-1", 12.5, "INV-3", std::string("4321"), true, false, true, false,
                                            45, jobTimeout)),
              R"({"jobID":"F-1","originalJobID":"P-1","customerReferenceNumber":"INV-3","amount":12.5,)"
              R"("enableEditableRefundAmountUi":true,"enableReceiptUi":false,"enableUiDismiss":false,)"
              R"("enableReversal":true,"finishTimeOut":45,"adminPin":"4321"})");
    // A reversal's two flags are receipt UI, then dismissal. A reconciliation takes the PIN second
    // and sends it last.
    EXPECT_EQ(sentPayload(*terminal->reverse("V-1", "P-1", true, false, 20, jobTimeout)),
              R"({"jobID":"V-1","originalJobID":"P-1","enableReceiptUi":true,"enableUiDismiss":false,)"
              R"("finishTimeOut":20})");
    EXPECT_EQ(sentPayload(*terminal->reconcile("C-1", std::string("1234"), false, true, 15, jobTimeout)),
              R"({"jobID":"C-1","enableReceiptUi":false,"enableUiDismiss":true,"finishTimeOut":15,)"
              R"("adminPin":"1234"})");
}

TEST_F(JobFactories, AnAbsentAdminPinIsSentAsTheEmptyText) {
    // No PIN and an empty PIN give the same payload. The PIN is the last member, so checking the
    // end of the text is enough.
    for (const auto& pin : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EXPECT_TRUE(sentPayload(*terminal->refund("F-1", "P-1", 1, "R", pin, false, false, false, false, 0, jobTimeout))
                        .ends_with(R"("adminPin":""})"));
        EXPECT_TRUE(sentPayload(*terminal->reconcile("C-1", pin, false, false, 0, jobTimeout))
                        .ends_with(R"("adminPin":""})"));
    }
}

TEST_F(JobFactories, AJobIsBuiltAsGivenAndSendsNothingUntilStarted) {
    // Two jobs are built from identical arguments, including a negative amount and a negative
    // finish time-out. Their job timeout of 7.5 is kept on the job and is not part of the payload.
    auto first = terminal->purchase("P-1", "", -5, false, false, false, -1, 7.5);
    auto second = terminal->purchase("P-1", "", -5, false, false, false, -1, 7.5);
    EXPECT_EQ(sentCount(), 0u);
    // They are distinct objects, even though every argument matches.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->id(), "P-1");
    EXPECT_EQ(first->type(), JobType::purchase);
    EXPECT_EQ(first->timeout(), 7.5);
    EXPECT_EQ(first->status(), JobStatus::created);
    EXPECT_EQ(terminal->reverse("V-1", "P-1", true, true, 0, 1)->type(), JobType::reverse);
    EXPECT_EQ(terminal->reconcile("C-1", std::nullopt, true, true, 0, 1)->type(), JobType::reconcile);
    EXPECT_EQ(terminal->refund("F-1", "P-1", 1, "R", std::nullopt, false, false, false, false, 0, 1)->type(),
              JobType::refund);

    // The same job id twice: two jobs under two message ids. Negative amounts
    // and time-outs pass unchanged.
    EXPECT_TRUE(sentPayload(*first).starts_with(R"({"jobID":"P-1","customerReferenceNumber":"","amount":-5,)"));
    // Index 0 is the first job's request, since nothing was sent before it started.
    EXPECT_TRUE(payload(0).ends_with(R"("finishTimeOut":-1})"));
    (void)sentPayload(*second);
    // The second start records request 1. Its message id differs from the first's, although both
    // carry jobID P-1.
    EXPECT_NE(header(0, "id"), header(1, "id"));
}

TEST_F(JobFactories, ATerminalThatIsNotConnectedStillBuildsJobsThatRefuseToStart) {
    // Only the terminal's own flag changes. Building a job does not look at it, but starting one
    // does.
    internal::Access<ZelcoraTerminal>::markDisconnected(*terminal);
    auto job = terminal->purchase("P-1", "INV-1", 10, true, false, true, 60, jobTimeout);
    EXPECT_EQ(job->status(), JobStatus::created);
    StartAnswers<PurchaseJob> answers;
    job->start(answers.handler());
    // The refusal reaches the handler as a failure, and nothing goes out.
    EXPECT_EQ(answers.failure(), "Failed to send the request. Reason: Terminal is not connected.");
    EXPECT_EQ(sentCount(), 0u);
}

}  // namespace
}  // namespace zelcora
