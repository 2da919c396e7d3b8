// The payment job's matrix on the scripted WebSocket client and a clock moved
// by hand: a public call from inside every callback a waiting purchase can
// cause, and every outcome of a cancel crossed with the job's own. One test
// per callback, so the suite runs them side by side.

#include "FaultMatrix/JobMatrix.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <variant>

namespace zelcora::jobmatrix {
namespace {

// Parameterised by the callback that the public call is made from.
class JobCallbackMatrix : public ::testing::TestWithParam<Hook> {};

// Visits every call-and-answer cell of one callback and runs each one. Cells the matrix skips are
// counted separately.
TEST_P(JobCallbackMatrix, AnyCallFromInsideItLeavesEveryHandlerAnsweredAndNoApprovalLost) {
    const faultmatrix::QuietConsole quiet;
    const HookRow& hook = hookRow(GetParam());
    const int cells = forEachCallbackCell(hook, [](const CallbackCell& cell) {
        SCOPED_TRACE(cellName(cell));
        run(cell);
    });
    // Every callback must keep at least one cell, or this test would check nothing.
    EXPECT_GT(cells, 0);
    RecordProperty("cells", cells);
    // Skipped equals every call crossed with every device answer, minus the cells run for this
    // callback.
    RecordProperty("skipped", static_cast<int>(std::size(allCalls) * std::size(deviceAnswers)) - cells);
}

// Lists twelve callbacks explicitly. Each test takes its name from the row's key.
INSTANTIATE_TEST_SUITE_P(EveryCallback, JobCallbackMatrix,
                         ::testing::Values(Hook::processing, Hook::failed, Hook::completed, Hook::cancelled,
                                           Hook::cancelAcknowledged, Hook::event, Hook::startHandler,
                                           Hook::cancelHandler, Hook::disconnect, Hook::logout, Hook::pause,
                                           Hook::terminalDisconnect),
                         [](const ::testing::TestParamInfo<Hook>& info) {
                             return std::string(hookRow(info.param).key);
                         });

// Parameterised by the operation the device names on the job's events and final reply.
class JobCancelMatrix : public ::testing::TestWithParam<Tag> {};

TEST_P(JobCancelMatrix, EachCancelOutcomeCrossedWithTheJobsOwnEndsAsItsPromisesSay) {
    const faultmatrix::QuietConsole quiet;
    // Visits every cross cell for this tag and runs it, with the cell's name attached to any
    // failure.
    const int cells = forEachCrossCell(GetParam(), [](const CrossCell& cell) {
        SCOPED_TRACE(cellName(cell));
        run(cell);
    });
    RecordProperty("cells", cells);
    // The full product of quirks, cancel outcomes, job outcomes and orders, minus the cells run.
    RecordProperty("skipped",
                   static_cast<int>(std::size(allQuirks) * std::size(allCancelOutcomes) * std::size(allJobOutcomes) *
                                    std::size(allOrders)) -
                       cells);
}

// Whatever operation the device names on the job's events and final reply.
INSTANTIATE_TEST_SUITE_P(EveryTag, JobCancelMatrix, ::testing::ValuesIn(allTags),
                         [](const ::testing::TestParamInfo<Tag>& info) { return std::string(key(info.param)); });

// Sequences that once lost a payment's outcome or put a wrong frame on the
// wire: each is a cell that the matrices run, shown here by name.
TEST(JobMatrixKnownFaults, EachIsACellOfTheMatrix) {
    const faultmatrix::QuietConsole quiet;
    // A label paired with the cell it names. The variant holds a cell from either matrix.
    struct KnownFault {
        const char* name;
        std::variant<CallbackCell, CrossCell> cell;
    };
    // Entries that omit the quirk or the tag leave those at whatever the CrossCell type sets by
    // itself.
    const KnownFault faults[] = {
        {"a cancel from inside processing of an accepted start",
         CallbackCell{&hookRow(Hook::processing), Call::cancel, Move::acknowledge}},
        {"the device refuses the cancel, then approves the purchase",
         CrossCell{CancelOutcome::refused, JobOutcome::approved, Order::after}},
        {"the device fails the purchase with its own failure before it acknowledges the cancel",
         CrossCell{CancelOutcome::acknowledged, JobOutcome::failed, Order::before}},
        {"a cancel from inside onDisconnect while the purchase is pending",
         CallbackCell{&hookRow(Hook::disconnect), Call::cancel, Move::nothing}},
        {"a start from inside onDisconnect while the purchase is pending",
         CallbackCell{&hookRow(Hook::disconnect), Call::start, Move::nothing}},
        {"a cancel the connection refuses while the purchase waits, then the approval",
         CrossCell{CancelOutcome::refusedByConnection, JobOutcome::approved, Order::after}},
        {"a resend the connection refuses while the purchase waits, then the approval",
         CallbackCell{&hookRow(Hook::event), Call::startRefused, Move::approve}},
        {"a start from inside processing: retries 0, then 1",
         CallbackCell{&hookRow(Hook::processing), Call::start, Move::approve}},
        {"the device refuses the cancel twice over, then approves the purchase",
         CrossCell{CancelOutcome::refused, JobOutcome::approved, Order::after, Quirk::repeats}},
        {"a cancel refusal nobody asked for while the start waits, then the approval",
         CrossCell{CancelOutcome::refusedByConnection, JobOutcome::approved, Order::after, Quirk::strays}},
        {"the start times out, then the device fails the purchase and acknowledges the cancel",
         CrossCell{CancelOutcome::acknowledged, JobOutcome::failed, Order::before, Quirk::late}},
        {"the device fails the purchase twice over, then acknowledges the cancel",
         CrossCell{CancelOutcome::acknowledged, JobOutcome::failed, Order::before, Quirk::repeats}},
        {"the start times out, then the device approves while the cancel waits",
         CrossCell{CancelOutcome::timedOut, JobOutcome::approved, Order::before, Quirk::late}},
        {"the start times out, then the device approves with no cancel waiting",
         CrossCell{CancelOutcome::refusedByConnection, JobOutcome::approved, Order::after, Quirk::late}},
        {"progress events naming another job's operation while the start waits",
         CrossCell{CancelOutcome::refused, JobOutcome::approved, Order::after, Quirk::none, Tag::otherJob}},
        {"the approval names another job's operation, no cancel waiting",
         CrossCell{CancelOutcome::refusedByConnection, JobOutcome::approved, Order::after, Quirk::none,
                   Tag::otherJob}},
        {"the start times out, then an approval naming a query's operation while the cancel waits",
         CrossCell{CancelOutcome::timedOut, JobOutcome::approved, Order::before, Quirk::late, Tag::query}},
    };
    for (const KnownFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // std::visit calls the cellName, skipReason and run overloads for whichever cell type the
        // variant holds.
        std::visit(
            [](const auto& cell) {
                SCOPED_TRACE(cellName(cell));
                // Checks that the matrix does not skip this cell, so the parameterised tests also
                // reach it. It is still run here under its own label.
                EXPECT_FALSE(skipReason(cell).has_value()) << "the matrix skips it";
                run(cell);
            },
            fault.cell);
    }
}

}  // namespace
}  // namespace zelcora::jobmatrix
