/*
 * Tests the job state machine's rules by the status a job has reached. A start or cancel first
 * returns a decision or refusal without changing anything. The status changes only when the caller
 * reports the outcome with `startSent`, `startRefused` or `cancelSent`. Named routes drive a fresh
 * machine to each status through the same public calls, and table-driven tests check every start
 * and cancel from each one. Further tests cover how retries are counted, how finished and
 * user-cancelled jobs refuse to be started again, and that an acknowledgement always wins.
 */
#include "Job/JobStateMachine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelcora {
namespace {

// The refusal text for both a start and a cancel when no terminal is connected.
constexpr const char* terminalNotConnected = "Terminal is not connected.";

// An accepted start whose frame went out.
void sendJob(JobStateMachine& m) {
    // Throws rather than failing an expectation, because routes run as setup and a refused start
    // there means the route itself is wrong. The decision's `retries` is handed back to
    // `startSent` when the frame goes out.
    const auto decision = m.start(true);
    if (decision.refusal) throw std::logic_error("start refused");
    (void)m.startSent(decision.retries);
}

void sendCancel(JobStateMachine& m) {
    // `cancel` returns a refusal text, or `std::nullopt` when the cancel may be sent.
    if (m.cancel(true)) throw std::logic_error("cancel refused");
    (void)m.cancelSent();
}

// The ways a job reaches each status, through the rules themselves.
struct StatusRoute {
    // Used for lookup by `statusRoute`. Several routes end in the same status but differ in
    // history, such as whether a frame went out.
    const char* name;
    std::function<void(JobStateMachine&)> steps;
    JobStatus status;
};

// Built once and shared by every test. The `failed` routes differ in history: after a sent frame,
// before any send (a start without a terminal), and after a cancel, where a further start is
// refused and stores `failed`.
const std::vector<StatusRoute>& statusRoutes() {
    static const std::vector<StatusRoute> all = {
        {"created", [](JobStateMachine&) {}, JobStatus::created},
        {"processing", [](JobStateMachine& m) { sendJob(m); }, JobStatus::processing},
        {"failed after a send",
         [](JobStateMachine& m) {
             sendJob(m);
             (void)m.jobFailed();
         },
         JobStatus::failed},
        {"failed before any send", [](JobStateMachine& m) { (void)m.start(false); }, JobStatus::failed},
        {"failed with starts stopped",
         [](JobStateMachine& m) {
             sendJob(m);
             sendCancel(m);
             (void)m.start(true);
         },
         JobStatus::failed},
        {"completed",
         [](JobStateMachine& m) {
             sendJob(m);
             (void)m.jobCompleted();
         },
         JobStatus::completed},
        {"cancelled",
         [](JobStateMachine& m) {
             sendJob(m);
             sendCancel(m);
         },
         JobStatus::cancelled},
        {"cancel acknowledged",
         [](JobStateMachine& m) {
             sendJob(m);
             sendCancel(m);
             (void)m.cancelAcknowledged();
         },
         JobStatus::cancelAcknowledged},
    };
    return all;
}

// Linear search by name. An unknown name throws, so a misspelled case fails loudly instead of
// testing the wrong route.
const StatusRoute& statusRoute(std::string_view name) {
    for (const StatusRoute& r : statusRoutes()) {
        if (r.name == name) return r;
    }
    throw std::logic_error("no such route");
}

TEST(JobStateMachine, StartsInCreated) {
    JobStateMachine machine;
    EXPECT_EQ(machine.status(), JobStatus::created);
    EXPECT_TRUE(machine.isReady());
    EXPECT_FALSE(machine.isInFlight());
}

// `after` is the status once any accepted start's frame is out. `stored` is the status a refusal
// records, and `retries` and `isResend` are checked only for accepted starts.
TEST(JobStateMachine, WhatAStartDoesByTheStatusItFinds) {
    struct Case {
        const char* from;
        bool connected;
        std::optional<std::string> refusal;
        JobStatus after;  // once an accepted start's frame is out
        std::optional<JobStatus> stored;  // by a refusal
        std::int64_t retries;  // when accepted
        bool isResend;
    };
    using S = JobStatus;
    const std::string stopped = "Job cannot be started while in status: ";
    // For example, from `processing` with a terminal one frame is already out, so retries is 1 and
    // the start is a resend. From `failed before any send`, nothing went out, so retries is 0. A
    // job failed after a cancel checks the connection first, while cancelled, completed and
    // acknowledged jobs are refused for their status whatever the connection.
    const Case cases[] = {
        {"created", true, std::nullopt, S::processing, std::nullopt, 0, false},
        {"created", false, terminalNotConnected, S::failed, S::failed, 0, false},
        {"processing", true, std::nullopt, S::processing, std::nullopt, 1, true},
        {"processing", false, terminalNotConnected, S::failed, S::failed, 0, false},
        {"failed after a send", true, std::nullopt, S::processing, std::nullopt, 1, true},
        {"failed after a send", false, terminalNotConnected, S::failed, S::failed, 0, false},
        {"failed before any send", true, std::nullopt, S::processing, std::nullopt, 0, false},
        {"failed with starts stopped", true, stopped + "Failed.", S::failed, S::failed, 0, false},
        {"failed with starts stopped", false, terminalNotConnected, S::failed, S::failed, 0, false},
        // A finished job is refused for its status before the connection is
        // looked at, and a completed or acknowledged one keeps its status.
        {"completed", true, stopped + "Completed.", S::completed, std::nullopt, 0, false},
        {"completed", false, stopped + "Completed.", S::completed, std::nullopt, 0, false},
        {"cancelled", true, stopped + "Cancelled.", S::failed, S::failed, 0, false},
        {"cancelled", false, stopped + "Cancelled.", S::failed, S::failed, 0, false},
        {"cancel acknowledged", true, stopped + "Cancel Acknowledged.", S::cancelAcknowledged, std::nullopt, 0, false},
        {"cancel acknowledged", false, stopped + "Cancel Acknowledged.", S::cancelAcknowledged, std::nullopt, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + (c.connected ? ", connected" : ", not connected"));
        JobStateMachine machine;
        const StatusRoute& route = statusRoute(c.from);
        route.steps(machine);

        // The route's status is captured before this call, so the checks below can show that an
        // accepted start alone changes nothing.
        const auto decision = machine.start(c.connected);

        EXPECT_EQ(decision.refusal, c.refusal);
        EXPECT_EQ(decision.stored, c.stored);
        if (!decision.refusal) {
            EXPECT_EQ(decision.retries, c.retries);
            EXPECT_EQ(decision.isResend, c.isResend);
            EXPECT_EQ(machine.status(), route.status) << "nothing changes before the frame is out";
            // `startSent` moves every accepted start to processing, whatever status it was
            // accepted from.
            EXPECT_EQ(machine.startSent(decision.retries), JobStatus::processing);
        }
        EXPECT_EQ(machine.status(), c.after);
    }
}

// The retry count says how many frames of the job went out before: one the
// connection refused is not one of them.
TEST(JobStateMachine, ARetryCountIsSpentOnlyByAFrameOnTheWire) {
    // Traced: the first start gives 0 and its frame is refused, so the next start still gives 0
    // and is not a resend. After that frame is sent, a start gives 1. A refused frame, and a start
    // refused for no terminal, leave it at 1, now marked as a resend.
    JobStateMachine machine;
    auto decision = machine.start(true);
    EXPECT_EQ(decision.retries, 0);
    EXPECT_EQ(machine.startRefused(), JobStatus::failed);
    decision = machine.start(true);
    EXPECT_EQ(decision.retries, 0);
    EXPECT_FALSE(decision.isResend);
    (void)machine.startSent(decision.retries);
    decision = machine.start(true);
    EXPECT_EQ(decision.retries, 1);
    EXPECT_EQ(machine.startRefused(), JobStatus::failed);
    EXPECT_TRUE(machine.start(false).refusal);
    decision = machine.start(true);
    EXPECT_EQ(decision.retries, 1);
    EXPECT_TRUE(decision.isResend);
}

// A paid purchase is never sent again: however often it is started, with or
// without a terminal, it stays completed and refuses to be cancelled.
TEST(JobStateMachine, ACompletedJobIsNeverSentAgain) {
    // The loop alternates the connection to show that neither state lets a completed job through,
    // and that its status is never overwritten with `failed`.
    JobStateMachine machine;
    sendJob(machine);
    (void)machine.jobCompleted();
    for (bool connected : {false, true, false, true}) {
        EXPECT_EQ(machine.start(connected).refusal, "Job cannot be started while in status: Completed.");
    }
    EXPECT_EQ(machine.status(), JobStatus::completed);
    EXPECT_EQ(machine.cancel(true), "Job cannot be cancelled while in status: Completed.");
}

// Whatever the device makes of a job the user cancelled (a failure of its
// own, a refused cancel), it is never sent again; it may be cancelled again.
TEST(JobStateMachine, AJobTheUserCancelledIsNeverStartedAgain) {
    // In the first case the job is still cancelled, and the first start's refusal names that
    // status while storing `failed`. In the second the device has already failed it. Either way
    // the next start is refused as `failed`. A cancel is still accepted, but the status stays
    // `failed` because no cancel is reported sent.
    const struct {
        const char* name;
        std::function<void(JobStateMachine&)> outcome;
        const char* refusal;
    } cases[] = {
        {"the cancel waits", [](JobStateMachine&) {}, "Job cannot be started while in status: Cancelled."},
        {"the device failed the job", [](JobStateMachine& m) { (void)m.jobFailed(); },
         "Job cannot be started while in status: Failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobStateMachine machine;
        sendJob(machine);
        sendCancel(machine);
        c.outcome(machine);
        EXPECT_EQ(machine.start(true).refusal, c.refusal);
        EXPECT_EQ(machine.start(true).refusal, "Job cannot be started while in status: Failed.");
        EXPECT_EQ(machine.cancel(true), std::nullopt);
        EXPECT_EQ(machine.status(), JobStatus::failed);
    }
}

// Only a job that has been started and is not finished can be cancelled. `created` is refused
// because nothing went out, and finished statuses are refused by name.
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
        // Every case is tried both connected and not. Without a terminal, all of them, including
        // `created` and finished jobs, get the connection refusal instead.
        for (bool connected : {true, false}) {
            JobStateMachine machine;
            const StatusRoute& r = statusRoute(c.from);
            r.steps(machine);
            const bool sentBefore = machine.wasCancelSent();

            const auto refusal = machine.cancel(connected);

            // The connection is looked at first, and neither a refusal nor an
            // acceptance changes anything before the cancel is out.
            EXPECT_EQ(refusal, connected ? c.refusal : std::optional<std::string>(terminalNotConnected));
            EXPECT_EQ(machine.status(), r.status);
            EXPECT_EQ(machine.wasCancelSent(), sentBefore);
            if (!refusal) {
                // Only `cancelSent` marks the cancel as sent and moves the job to cancelled.
                EXPECT_EQ(machine.cancelSent(), JobStatus::cancelled);
                EXPECT_TRUE(machine.wasCancelSent());
            }
        }
    }
}

// Covers every route, including `created` and `completed`: an acknowledgement overrides any
// status.
TEST(JobStateMachine, AnAcknowledgementSetsItsStatusWhateverTheStatusBefore) {
    for (const StatusRoute& route : statusRoutes()) {
        SCOPED_TRACE(route.name);
        JobStateMachine machine;
        route.steps(machine);
        EXPECT_EQ(machine.cancelAcknowledged(), JobStatus::cancelAcknowledged);
        EXPECT_EQ(machine.status(), JobStatus::cancelAcknowledged);
    }
}

// Each job type maps to the operation type of the same name.
TEST(JobStateMachine, AJobNamesTheOperationOfItsOwnText) {
    EXPECT_EQ(jobOperation(JobType::purchase), OperationType::purchase);
    EXPECT_EQ(jobOperation(JobType::refund), OperationType::refund);
    EXPECT_EQ(jobOperation(JobType::reverse), OperationType::reverse);
    EXPECT_EQ(jobOperation(JobType::reconcile), OperationType::reconcile);
}

}  // namespace
}  // namespace zelcora
