#pragma once

#include "simulator/Plan.hpp"
#include "simulator/Records.hpp"
#include "simulator/Script.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zelcora::simulator {

// The device's side of the payment jobs (purchase, refund, reverse,
// reconcile) and their cancellation. Jobs are known by their message id,
// across connections, so a resend after a reconnection finds its job. Not
// thread-safe; the simulator guards it.
//
//   a job       progress words and delay as scripted, then an approved (or
//               the scripted outcome's) reply with full receipts. A resend
//               (same id, retries one higher) of a finished job answers its
//               reply again, a purchase as no new transaction; of a running
//               one plays the job again.
//   cancel      of a running job: its final reply is withdrawn and the cancel
//               succeeds with {"jobID"}; of a finished job: serverError.
//               A job scripted to cross the cancel sends its final reply
//               first, and the cancel then finds it finished.
// A request with a problem gets invalidRequest (a cancel: serverError) with
// the problem as its message.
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
    Plan answer(const ReceivedFrame& frame, const Script& script, const boost::json::object& deviceMetadata);

private:
    struct Job {
        std::string operation;
        boost::json::object payload;
        std::int64_t retries = 0;
        std::size_t serial = 0;
        bool cancelled = false;
        // The device's reply once it is decided; sent when `pending` says so.
        std::string envelope;
        std::shared_ptr<Deferred> pending;
        // The final reply's frames, for a reply that crosses a cancel.
        std::vector<wire::OutgoingFrame> finalFrames;
        bool crossesCancel = false;

        bool finished() const { return pending && pending->sent; }
    };

    Plan answerJob(const ReceivedFrame& frame, const Script& script, const boost::json::object& deviceMetadata);
    Plan answerCancel(const ReceivedFrame& frame, const Script& script, const boost::json::object& deviceMetadata);
    std::string replyEnvelope(const Job& job, const Script& script) const;
    const Job* byJobID(std::string_view jobID) const;

    std::map<std::string, Job, std::less<>> jobs_;
    std::size_t serial_ = 0;
};

}  // namespace zelcora::simulator
