#pragma once

#include "simulator/History.hpp"
#include "simulator/Plan.hpp"
#include "simulator/Records.hpp"
#include "simulator/Script.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelcora::simulator {

// The device's side of the payment jobs (purchase, refund, reverse,
// reconcile) and their cancellation. Jobs are known by their message id,
// across connections, so a resend after a reconnection finds its job. Not
// thread-safe; the simulator guards it.
//
//   a job       progress words and delay as scripted, then an approved (or
//               the scripted outcome's) reply with full receipts. Refused
//               with invalidRequest and a reason that names the job, before
//               any card is read: a purchase or refund whose amount is not
//               greater than zero, is not a whole number of hundredths or
//               does not fit the signed 64-bit count of hundredths the
//               device keeps amounts in; a refund of a job that made no
//               approved purchase (none, a refund, a declined or reversed
//               one), or above what its refunds so far left of it; a
//               reversal of a job that made no approved payment, of one
//               already reversed, or of a purchase with refunds.
//               A resend (same id, retries one higher) of a finished job
//               answers its reply again, a purchase as no new transaction;
//               of a running one plays the job again.
//               A job id the history holds is never charged again nor
//               overwritten: the same request under it (same kind, amount
//               and references) answers what the job that made the record
//               answered, with its transaction as it stands now (reversed
//               since, say), a purchase as no new transaction, as a device
//               that keys its payments by job id does for a phone asking
//               again after a lost reply; any other request under it, or
//               under a job id the device did not fill itself (a seeded
//               one), is refused, and so is any job under the id of one
//               still running.
//   cancel      of a running job: its final reply is withdrawn and the cancel
//               succeeds with {"jobID"}; of a finished job: serverError. A
//               cancel scripted to fail is refused and the job goes on.
//               A job scripted to cross the cancel sends its final reply
//               first, and the cancel then finds it finished.
// A request with a problem gets invalidRequest (a cancel: serverError) with
// the problem as its message.
//
// The history. A job whose outcome the device decides itself (no scripted
// envelope) is kept in the history under its job id as soon as it is
// decided, so a look-up finds it even when its reply is late or lost:
// purchases and refunds, approved or declined, as new card payments; a
// reversal as a look-up of the payment it names, which a finished one marks
// reversed; a reconciliation as the settlement of the payments kept since
// the previous one. A cancel that stops a job takes its record back.
class JobDesk {
public:
    // Whether the operation is a job's or a cancel.
    static bool serves(std::string_view operation);

    // What is wrong with a job or cancel request; empty when nothing is, or
    // when the operation is neither. Checks the payload, the tokens, the
    // retry count against what came before under the same id, and that a
    // cancel names a job that was sent, under its id and job id.
    std::string requestProblem(const ReceivedFrame& frame) const;

    // The answer to a job or cancel request (frame.problem already set).
    Plan answer(const ReceivedFrame& frame, const Script& script, const boost::json::object& deviceMetadata,
                History& history);

private:
    struct Job {
        std::string operation;
        boost::json::object payload;
        std::int64_t retries = 0;
        std::size_t serial = 0;
        bool cancelled = false;
        bool recorded = false;  // the history holds what it made
        // The device's reply once it is decided; sent when `pending` says so.
        std::string envelope;
        std::shared_ptr<Deferred> pending;
        // The final reply's frames, for a reply that crosses a cancel.
        std::vector<wire::OutgoingFrame> finalFrames;
        bool crossesCancel = false;

        bool finished() const { return pending && pending->sent; }
    };

    Plan answerJob(const ReceivedFrame& frame, const Script& script, const boost::json::object& deviceMetadata,
                   History& history);
    Plan answerCancel(const ReceivedFrame& frame, const Script& script, const boost::json::object& deviceMetadata,
                      History& history);
    // The reply to a job whose job id already holds another job's record;
    // absent when it holds none.
    std::optional<std::string> heldAnswer(const Job& job, const History& history) const;
    // Decides the job's outcome, keeps it in the history and returns the
    // reply envelope.
    static std::string decide(Job& job, const Script& script, History& history);

    std::map<std::string, Job, std::less<>> jobs_;
    // The message id of the job that made each job id's record.
    std::map<std::string, std::string, std::less<>> recordedBy_;
    std::size_t serial_ = 0;
};

}  // namespace zelcora::simulator
