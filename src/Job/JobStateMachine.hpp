#pragma once

// The status rules of one payment job, without any I/O: what a start and a
// cancel do by the status they find, what each outcome of the job's request
// and of its cancel does, and which of the two a reply under the job's message
// id answers. The job wires it to the connection, the application's callbacks
// and the analytics.
//
// Every status it stores goes to the status sink at once, also when it equals
// the status before. The sink may call back into the job (and so into this
// object): each step finishes its own bookkeeping before it stores a status.

#include "Networking/NetworkMessage.hpp"

#include <zelcora/JobKinds.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelcora {

// The operation a job's request names: the one with the job type's text.
OperationType jobOperation(JobType type);

class JobStateMachine {
public:
    using StatusSink = std::function<void(JobStatus)>;

    // Starts in `created`, without calling the sink.
    JobStateMachine(JobType type, StatusSink sink);

    JobStatus status() const { return status_; }
    bool isReady() const { return status_ == JobStatus::created; }
    bool isProcessing() const { return status_ == JobStatus::processing; }
    bool isInFlight() const { return status_ == JobStatus::processing || status_ == JobStatus::failed; }

    struct StartDecision {
        // Set when the start is refused: the reason of its failedToBeSent
        // error. Nothing is sent then.
        std::optional<std::string> refusal;
        // When accepted: the header's retry count, and whether the request
        // was sent before (a resend carries a fresh metadata snapshot).
        std::int64_t retries = 0;
        bool isResend = false;
    };
    // A finished job (completed, cancelled, acknowledged) is refused first,
    // whatever the connection, so it is never sent again; completed and
    // acknowledged keep their status. Then a terminal that is not connected,
    // then a job whose starts were stopped by an earlier refusal. An accepted
    // start ends in `processing`.
    StartDecision start(bool terminalConnected);

    // The reason a cancel is refused (terminal not connected, job not in
    // flight), or none when it is accepted: the status is then `cancelled`.
    std::optional<std::string> cancel(bool terminalConnected);

    enum class ReplyTarget { job, cancel, nobody };
    // Who a reply under the job's message id is for, by the operation in its
    // header (none for a failure that came without a reply). Once a cancel is
    // accepted, only the job's own operation still reaches the job: its
    // outcome is never lost to the cancel.
    ReplyTarget target(std::optional<OperationType> operation) const;

    struct JobEnding {
        // A start's handler still waits for this outcome.
        bool answersStart = false;
        // An accepted cancel waited for its answer: the job finished first,
        // so the cancel fails now.
        bool preemptsCancel = false;
    };
    // The job request's outcome: `completed` with the reply record, `failed`
    // otherwise. Take the waiting handlers before calling: the status sink
    // may start the job again and leave a new start waiting.
    JobEnding jobCompleted();
    JobEnding jobFailed();

    // The cancel's outcome. Acknowledged sets `cancelAcknowledged` whatever
    // the status; a failure changes nothing. Either way nothing can reach the
    // start's handler any more.
    void cancelAcknowledged();
    void cancelFailed();

private:
    JobEnding endJob(JobStatus status);
    void assign(JobStatus status);
    std::string restriction(std::string_view action) const;

    JobType type_;
    StatusSink sink_;
    JobStatus status_ = JobStatus::created;
    bool isStartAllowed_ = true;
    std::optional<std::int64_t> retries_;
    bool startAwaiting_ = false;
    bool cancelAwaiting_ = false;
};

}  // namespace zelcora
