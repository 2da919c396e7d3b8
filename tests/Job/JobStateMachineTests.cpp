#include "Job/JobStateMachine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelcora {
namespace {

using ReplyTarget = JobStateMachine::ReplyTarget;

constexpr const char* terminalNotConnected = "Terminal is not connected.";

// A purchase's rules with every status they store.
struct JobRules {
    std::vector<JobStatus> stored;
    JobStateMachine machine{JobType::purchase, [this](JobStatus s) { stored.push_back(s); }};
};

// The ways a job reaches each status, through the rules themselves.
struct StatusRoute {
    const char* name;
    std::function<void(JobStateMachine&)> steps;
    JobStatus status;
};

const std::vector<StatusRoute>& statusRoutes() {
    static const std::vector<StatusRoute> all = {
        {"created", [](JobStateMachine&) {}, JobStatus::created},
        {"processing", [](JobStateMachine& m) { (void)m.start(true); }, JobStatus::processing},
        {"failed after a send",
         [](JobStateMachine& m) {
             (void)m.start(true);
             (void)m.jobFailed();
         },
         JobStatus::failed},
        {"failed before any send", [](JobStateMachine& m) { (void)m.start(false); }, JobStatus::failed},
        {"failed with starts stopped",
         [](JobStateMachine& m) {
             (void)m.start(true);
             (void)m.cancel(true);
             (void)m.start(true);
         },
         JobStatus::failed},
        {"completed",
         [](JobStateMachine& m) {
             (void)m.start(true);
             (void)m.jobCompleted();
         },
         JobStatus::completed},
        {"cancelled",
         [](JobStateMachine& m) {
             (void)m.start(true);
             (void)m.cancel(true);
         },
         JobStatus::cancelled},
        {"cancel acknowledged",
         [](JobStateMachine& m) {
             (void)m.start(true);
             (void)m.cancel(true);
             m.cancelAcknowledged();
         },
         JobStatus::cancelAcknowledged},
    };
    return all;
}

const StatusRoute& statusRoute(std::string_view name) {
    for (const StatusRoute& r : statusRoutes()) {
        if (r.name == name) return r;
    }
    throw std::logic_error("no such route");
}

TEST(JobStateMachine, StartsInCreatedWithoutStoringAStatus) {
    JobRules rules;
    EXPECT_EQ(rules.machine.status(), JobStatus::created);
    EXPECT_TRUE(rules.machine.isReady());
    EXPECT_FALSE(rules.machine.isInFlight());
    EXPECT_TRUE(rules.stored.empty());
}

TEST(JobStateMachine, WhatAStartDoesByTheStatusItFinds) {
    struct Case {
        const char* from;
        bool connected;
        std::optional<std::string> refusal;
        JobStatus after;
        std::vector<JobStatus> stored;
        std::int64_t retries;  // when accepted
        bool isResend;
    };
    using S = JobStatus;
    const std::string stopped = "Job cannot be started while in status: ";
    const Case cases[] = {
        {"created", true, std::nullopt, S::processing, {S::processing}, 0, false},
        {"created", false, terminalNotConnected, S::failed, {S::failed}, 0, false},
        {"processing", true, std::nullopt, S::processing, {S::processing}, 1, true},
        {"processing", false, terminalNotConnected, S::failed, {S::failed}, 0, false},
        {"failed after a send", true, std::nullopt, S::processing, {S::processing}, 1, true},
        {"failed after a send", false, terminalNotConnected, S::failed, {S::failed}, 0, false},
        {"failed before any send", true, std::nullopt, S::processing, {S::processing}, 0, false},
        {"failed with starts stopped", true, stopped + "Failed.", S::failed, {S::failed}, 0, false},
        {"failed with starts stopped", false, terminalNotConnected, S::failed, {S::failed}, 0, false},
        // A finished job is refused for its status before the connection is
        // looked at, and a completed or acknowledged one keeps its status.
        {"completed", true, stopped + "Completed.", S::completed, {}, 0, false},
        {"completed", false, stopped + "Completed.", S::completed, {}, 0, false},
        {"cancelled", true, stopped + "Cancelled.", S::failed, {S::failed}, 0, false},
        {"cancelled", false, stopped + "Cancelled.", S::failed, {S::failed}, 0, false},
        {"cancel acknowledged", true, stopped + "Cancel Acknowledged.", S::cancelAcknowledged, {}, 0, false},
        {"cancel acknowledged", false, stopped + "Cancel Acknowledged.", S::cancelAcknowledged, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + (c.connected ? ", connected" : ", not connected"));
        JobRules rules;
        statusRoute(c.from).steps(rules.machine);
        rules.stored.clear();

        const auto decision = rules.machine.start(c.connected);

        EXPECT_EQ(decision.refusal, c.refusal);
        EXPECT_EQ(rules.machine.status(), c.after);
        EXPECT_EQ(rules.stored, c.stored);
        if (!decision.refusal) {
            EXPECT_EQ(decision.retries, c.retries);
            EXPECT_EQ(decision.isResend, c.isResend);
        }
    }
}

TEST(JobStateMachine, EveryStatusItStoresReachesTheSinkEvenWhenUnchanged) {
    JobRules rules;
    (void)rules.machine.start(true);
    (void)rules.machine.start(true);
    (void)rules.machine.start(false);
    (void)rules.machine.start(false);
    const std::vector<JobStatus> expected{JobStatus::processing, JobStatus::processing, JobStatus::failed,
                                          JobStatus::failed};
    EXPECT_EQ(rules.stored, expected);
}

TEST(JobStateMachine, ResendsCountUpAndSurviveRefusalsForTheConnection) {
    JobRules rules;
    EXPECT_EQ(rules.machine.start(true).retries, 0);
    EXPECT_EQ(rules.machine.start(true).retries, 1);
    (void)rules.machine.jobFailed();
    EXPECT_TRUE(rules.machine.start(false).refusal);
    EXPECT_EQ(rules.machine.start(true).retries, 2);
}

// A paid purchase is never sent again: however often it is started, with or
// without a terminal, it stays completed and refuses to be cancelled.
TEST(JobStateMachine, ACompletedJobIsNeverSentAgain) {
    JobRules rules;
    (void)rules.machine.start(true);
    (void)rules.machine.jobCompleted();
    for (bool connected : {false, true, false, true}) {
        EXPECT_EQ(rules.machine.start(connected).refusal, "Job cannot be started while in status: Completed.");
    }
    EXPECT_EQ(rules.machine.status(), JobStatus::completed);
    EXPECT_EQ(rules.machine.cancel(true), "Job cannot be cancelled while in status: Completed.");
}

TEST(JobStateMachine, AStartRefusedForACancelledJobStopsStartsButLetsItBeCancelledAgain) {
    JobRules rules;
    statusRoute("cancelled").steps(rules.machine);
    EXPECT_TRUE(rules.machine.start(true).refusal);
    EXPECT_EQ(rules.machine.start(true).refusal, "Job cannot be started while in status: Failed.");
    EXPECT_EQ(rules.machine.cancel(true), std::nullopt);
    EXPECT_EQ(rules.machine.status(), JobStatus::cancelled);
}

TEST(JobStateMachine, WhatACancelDoesByTheStatusItFinds) {
    struct Case {
        const char* from;
        std::optional<std::string> refusal;
    };
    const std::string refused = "Job cannot be cancelled while in status: ";
    const Case cases[] = {
        {"created", refused + "Created."},
        {"processing", std::nullopt},
        {"failed after a send", std::nullopt},
        {"failed before any send", std::nullopt},
        {"failed with starts stopped", std::nullopt},
        {"completed", refused + "Completed."},
        {"cancelled", refused + "Cancelled."},
        {"cancel acknowledged", refused + "Cancel Acknowledged."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        for (bool connected : {true, false}) {
            JobRules rules;
            const StatusRoute& r = statusRoute(c.from);
            r.steps(rules.machine);
            rules.stored.clear();

            const auto refusal = rules.machine.cancel(connected);

            if (!connected) {
                // The connection is looked at first, and a refusal changes nothing.
                EXPECT_EQ(refusal, terminalNotConnected);
                EXPECT_EQ(rules.machine.status(), r.status);
            } else if (c.refusal) {
                EXPECT_EQ(refusal, c.refusal);
                EXPECT_EQ(rules.machine.status(), r.status);
            } else {
                EXPECT_EQ(refusal, std::nullopt);
                EXPECT_EQ(rules.machine.status(), JobStatus::cancelled);
            }
            EXPECT_EQ(rules.stored.size(), connected && !c.refusal ? 1u : 0u);
        }
    }
}

TEST(JobStateMachine, BeforeACancelEveryReplyUnderTheIdIsTheJobs) {
    JobRules rules;
    EXPECT_EQ(rules.machine.target(OperationType::purchase), ReplyTarget::nobody);
    (void)rules.machine.start(true);
    for (auto operation : {std::optional(OperationType::purchase), std::optional(OperationType::cancel),
                           std::optional(OperationType::userInfo), std::optional<OperationType>()}) {
        EXPECT_EQ(rules.machine.target(operation), ReplyTarget::job);
    }
    const auto ending = rules.machine.jobCompleted();
    EXPECT_TRUE(ending.answersStart);
    EXPECT_FALSE(ending.preemptsCancel);
    EXPECT_EQ(rules.machine.target(OperationType::purchase), ReplyTarget::nobody);
}

TEST(JobStateMachine, AfterACancelOnlyTheJobsOwnOperationReachesTheJob) {
    for (JobType type : {JobType::purchase, JobType::refund, JobType::reverse, JobType::reconcile}) {
        SCOPED_TRACE(rawValue(type));
        JobStateMachine machine(type, nullptr);
        (void)machine.start(true);
        (void)machine.cancel(true);
        EXPECT_EQ(machine.target(jobOperation(type)), ReplyTarget::job);
        EXPECT_EQ(machine.target(OperationType::cancel), ReplyTarget::cancel);
        EXPECT_EQ(machine.target(std::nullopt), ReplyTarget::cancel);
        const auto other = type == JobType::purchase ? OperationType::refund : OperationType::purchase;
        EXPECT_EQ(machine.target(other), ReplyTarget::cancel);
    }
}

// The final reply crossed the cancel on the wire: the job ends with it and
// answers its start, and the cancel is answered at once with a failure.
TEST(JobStateMachine, AJobReplyThatCrossesACancelEndsTheJobAndPreemptsTheCancel) {
    for (bool completed : {true, false}) {
        JobRules rules;
        (void)rules.machine.start(true);
        (void)rules.machine.cancel(true);
        const auto ending = completed ? rules.machine.jobCompleted() : rules.machine.jobFailed();
        EXPECT_TRUE(ending.answersStart);
        EXPECT_TRUE(ending.preemptsCancel);
        const auto finished = completed ? JobStatus::completed : JobStatus::failed;
        const std::vector<JobStatus> expected{JobStatus::processing, JobStatus::cancelled, finished};
        EXPECT_EQ(rules.stored, expected);
        // The device's late answer to the cancel reaches nobody.
        EXPECT_EQ(rules.machine.target(OperationType::cancel), ReplyTarget::nobody);
    }
}

TEST(JobStateMachine, AJobReplyAfterTheStartWasAnsweredStillEndsTheJob) {
    JobRules rules;
    (void)rules.machine.start(true);
    EXPECT_TRUE(rules.machine.jobFailed().answersStart);  // the time-out
    EXPECT_EQ(rules.machine.cancel(true), std::nullopt);
    ASSERT_EQ(rules.machine.target(OperationType::purchase), ReplyTarget::job);
    const auto ending = rules.machine.jobCompleted();
    EXPECT_FALSE(ending.answersStart);
    EXPECT_TRUE(ending.preemptsCancel);
    EXPECT_EQ(rules.machine.status(), JobStatus::completed);
}

TEST(JobStateMachine, TheCancelsOutcomeEndsWhatWaitedUnderTheId) {
    struct Case {
        const char* name;
        bool acknowledged;
        JobStatus after;
    };
    const Case cases[] = {{"acknowledged", true, JobStatus::cancelAcknowledged},
                          {"failed", false, JobStatus::cancelled}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobRules rules;
        (void)rules.machine.start(true);
        (void)rules.machine.cancel(true);
        rules.stored.clear();
        if (c.acknowledged) rules.machine.cancelAcknowledged();
        else rules.machine.cancelFailed();
        EXPECT_EQ(rules.machine.status(), c.after);
        EXPECT_EQ(rules.stored.size(), c.acknowledged ? 1u : 0u);
        EXPECT_EQ(rules.machine.target(OperationType::purchase), ReplyTarget::nobody);
        EXPECT_EQ(rules.machine.target(OperationType::cancel), ReplyTarget::nobody);
    }
}

TEST(JobStateMachine, AnAcknowledgementSetsItsStatusWhateverTheStatusBefore) {
    JobRules rules;
    statusRoute("cancelled").steps(rules.machine);
    (void)rules.machine.start(true);  // refused: failed
    ASSERT_EQ(rules.machine.status(), JobStatus::failed);
    rules.machine.cancelAcknowledged();
    EXPECT_EQ(rules.machine.status(), JobStatus::cancelAcknowledged);
}

TEST(JobStateMachine, TheSinkMayStartTheJobAgainFromInsideAStatusChange) {
    std::vector<JobStatus> stored;
    std::optional<JobStateMachine> machine;
    bool restarted = false;
    machine.emplace(JobType::purchase, [&](JobStatus s) {
        stored.push_back(s);
        if (s == JobStatus::failed && !restarted) {
            restarted = true;
            (void)machine->start(true);
        }
    });
    (void)machine->start(true);
    (void)machine->jobFailed();
    EXPECT_EQ(machine->status(), JobStatus::processing);
    EXPECT_EQ(machine->target(OperationType::purchase), ReplyTarget::job);
}

TEST(JobStateMachine, AJobNamesTheOperationOfItsOwnText) {
    EXPECT_EQ(jobOperation(JobType::purchase), OperationType::purchase);
    EXPECT_EQ(jobOperation(JobType::refund), OperationType::refund);
    EXPECT_EQ(jobOperation(JobType::reverse), OperationType::reverse);
    EXPECT_EQ(jobOperation(JobType::reconcile), OperationType::reconcile);
}

}  // namespace
}  // namespace zelcora
