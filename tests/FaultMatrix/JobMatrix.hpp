#pragma once

// The payment job's own matrix, beside the operations' one: what the
// application may do from inside each callback that a waiting purchase can
// cause, and how the outcome of a cancel crosses the job's own outcome. Each
// has small tables of its dimensions, combined by code; a combination the
// device could not produce is skipped by rule. Every run is judged by the
// same rules:
//   - every start and cancel handler is answered exactly once; never only
//     when a resend whose frame went out took its place or an acknowledged
//     cancel answered in its stead; at most once when the application let
//     the job go while the handler waited;
//   - an approval the device sends while a start waits for it reaches that
//     start;
//   - the job's frames carry its message id; its requests carry the retry
//     counts 0, 1, 2... in wire order, a cancel its own header without one;
//     each frame goes out during a call of its own kind, one at most per
//     call, and no cancel before the request it cancels;
//   - a status is told only once the wire reached it: processing after the
//     start's frame, cancelled after the cancel's;
//   - a call that sends nothing is answered failedToBeSent before it
//     returns, and a call that sends its frame is not;
//   - no progress reaches onEvent once a cancel went out.
//   - no progress reaches onEvent once the job's final reply came.
// The crossing of the outcomes is judged further against a model of the
// job's promises that plays the same moments: the start's and the cancel's
// answers, the final status, and whether the approval reached the job. The
// device plays each crossing plainly and with each of its quirks: every
// final reply sent twice, replies nobody asked for, and every answer late;
// and it names on the job's progress events and final reply the job's own
// operation or another one, which changes none of the promises. A progress
// event while the start waits reaches onEvent, whatever it names.
//
// Both run on the scripted WebSocket client with a hand-moved clock, a
// device whose callbacks are the application's, and a purchase.

#include "FaultMatrix/FaultMatrix.hpp"

#include <zelcora/ZelcoraJob.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora::jobmatrix {

using faultmatrix::Expected;
using faultmatrix::Outcome;

// What happens next: the application's start or cancel, the device's
// frames, or the clock.
enum class Move {
    start,
    cancel,
    approve,            // the device approves the purchase
    failJob,            // it fails the purchase with its own failure (requestCancelled)
    acknowledge,        // it acknowledges the cancel
    refuseCancel,       // it refuses the cancel with its own failure
    cancelWithoutReply, // it answers the cancel success without a response
    garbleCancel,       // its answer to the cancel does not decode
    progress,           // a progress event of the purchase
    dropTerminal,       // a progress event that says the terminal is no longer connected
    timeOut,            // the clock runs to the job's time-out
    disconnect,         // the device closes the WebSocket
    logout,             // it logs the user out
    pause,              // it pauses
    nothing,
};

// ---- a public call from inside each callback -------------------------------------

// The callback the call is made from.
enum class Hook {
    processing,  // onStatusChange at that status
    failed,
    completed,
    cancelled,
    cancelAcknowledged,
    event,          // onEvent
    startHandler,   // the start's handler
    cancelHandler,  // the cancel's handler
    disconnect,     // the device's onDisconnect
    logout,         // onLogout
    pause,          // onPause
    terminalDisconnect,  // onTerminalDisconnect
};

// A callback and what brings it about, the last move calling it.
struct HookRow {
    Hook hook;
    std::string_view key;   // a test name's part: "StatusProcessing"
    std::string_view name;  // "onStatusChange(processing)"
    std::vector<Move> leadUp;
};
const std::vector<HookRow>& hookRows();
const HookRow& hookRow(Hook hook);

enum class Call {
    start,
    startRefused,   // a start whose frame the WebSocket client refuses (its queue is full)
    cancel,
    cancelRefused,  // likewise a cancel
    release,        // the application lets go of the job
};
inline constexpr Call allCalls[] = {Call::start, Call::startRefused, Call::cancel, Call::cancelRefused, Call::release};

// What the device does once the call was made; then the clock runs out.
inline constexpr Move deviceAnswers[] = {Move::approve, Move::acknowledge, Move::refuseCancel, Move::nothing};

struct CallbackCell {
    const HookRow* hook;
    Call call;
    Move answer;
};

// "start from inside onEvent, then the device approves"
std::string cellName(const CallbackCell& cell);
std::optional<std::string_view> skipReason(const CallbackCell& cell);

// Runs one cell and judges it.
void run(const CallbackCell& cell);

// ---- the cancel's outcome crossed with the job's ------------------------------------

enum class CancelOutcome {
    acknowledged,
    refused,                // the device's failure
    answeredWithoutReply,   // success without a response
    undecodable,
    timedOut,
    refusedByConnection,    // the WebSocket client refuses its frame
};
inline constexpr CancelOutcome allCancelOutcomes[] = {
    CancelOutcome::acknowledged, CancelOutcome::refused,  CancelOutcome::answeredWithoutReply,
    CancelOutcome::undecodable,  CancelOutcome::timedOut, CancelOutcome::refusedByConnection};

enum class JobOutcome { approved, failed, never };
inline constexpr JobOutcome allJobOutcomes[] = {JobOutcome::approved, JobOutcome::failed, JobOutcome::never};

// When the job's outcome comes: half a second before the cancel's answer
// (its reply, its time-out, or the refusal) or half a second after it.
enum class Order { before, after };
inline constexpr Order allOrders[] = {Order::before, Order::after};

// How the device misbehaves in ordinary ways.
enum class Quirk {
    none,
    repeats,  // each final reply twice, and a progress event after the job's
    strays,   // before the cancel: a cancel refusal under the job's id, and
              // an approval under an id nobody used
    late,     // every answer comes after the start timed out
};
inline constexpr Quirk allQuirks[] = {Quirk::none, Quirk::repeats, Quirk::strays, Quirk::late};

// The operation the device names on the job's progress events and on its
// final reply to the job.
enum class Tag {
    own,       // purchase on both
    otherJob,  // refund on both
    cancel,    // cancel on the events (a reply naming it is the cancel's)
    query,     // userInfo on both
};
inline constexpr Tag allTags[] = {Tag::own, Tag::otherJob, Tag::cancel, Tag::query};
// A test name's part: "OtherJob".
std::string_view key(Tag tag);

struct CrossCell {
    CancelOutcome cancel;
    JobOutcome job;
    Order order;
    Quirk quirk = Quirk::none;
    Tag tag = Tag::own;
};

std::string cellName(const CrossCell& cell);
std::optional<std::string_view> skipReason(const CrossCell& cell);

// What the job's promises say the cell ends in.
struct Prediction {
    Expected start;
    Expected cancel;
    JobStatus status = JobStatus::created;
    bool approvalReachesJob = false;  // only where the device approves
};
Prediction predict(const CrossCell& cell);

// Runs one cell and judges it, by the rules above and against predict().
void run(const CrossCell& cell);

// ---- the cells ---------------------------------------------------------------------

// Calls `body(cell)` for each cell of `hook` that no rule skips, and returns
// how many that is.
template <class Body>
int forEachCallbackCell(const HookRow& hook, Body body) {
    int cells = 0;
    for (Call call : allCalls) {
        for (Move answer : deviceAnswers) {
            const CallbackCell cell{&hook, call, answer};
            if (skipReason(cell)) continue;
            body(cell);
            ++cells;
        }
    }
    return cells;
}

// The cells of one tag; the tags run side by side.
template <class Body>
int forEachCrossCell(Tag tag, Body body) {
    int cells = 0;
    for (Quirk quirk : allQuirks) {
        for (CancelOutcome cancel : allCancelOutcomes) {
            for (JobOutcome job : allJobOutcomes) {
                for (Order order : allOrders) {
                    const CrossCell cell{cancel, job, order, quirk, tag};
                    if (skipReason(cell)) continue;
                    body(cell);
                    ++cells;
                }
            }
        }
    }
    return cells;
}

}  // namespace zelcora::jobmatrix
