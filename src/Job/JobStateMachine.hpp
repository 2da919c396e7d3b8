#pragma once

// The status rules of one payment job, without any I/O: what a start and a
// cancel do by the status they find, and what each outcome of the job's
// request and of its cancel does to the status. The job wires it to the
// connection, the application's callbacks and the analytics.
//
// It calls nothing: each step stores its status and returns it, and the job
// tells the application once its own bookkeeping is done. A start or a
// cancel that is accepted here changes nothing until its frame is on the
// wire: the job then says so (startSent, cancelSent), or that the connection
// refused the start (startRefused). A refused cancel changes nothing.

#include "Networking/NetworkMessage.hpp"

#include <zelcora/JobKinds.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zelcora {

// The operation a job's request names: the one with the job type's text.
OperationType jobOperation(JobType type);

class JobStateMachine {
public:
    // Starts in `created`.
    JobStateMachine() = default;

    JobStatus status() const { return status_; }
    bool isReady() const { return status_ == JobStatus::created; }
    bool isProcessing() const { return status_ == JobStatus::processing; }
    bool isInFlight() const { return status_ == JobStatus::processing || status_ == JobStatus::failed; }
    // Whether a cancel went out: the device's progress events are no
    // longer the application's concern.
    bool wasCancelSent() const { return cancelSent_; }

    struct StartDecision {
        // Set when the start is refused: the reason of its failedToBeSent
        // error. Nothing is sent then.
        std::optional<std::string> refusal;
        // The status a refusal stored; none when it kept the one before.
        std::optional<JobStatus> stored;
        // When accepted: the retry count its frame carries, and whether the
        // request was sent before (a resend carries a fresh metadata snapshot).
        std::int64_t retries = 0;
        bool isResend = false;
    };
    // A finished job (completed, cancelled, acknowledged) is refused first,
    // whatever the connection, so it is never sent again; completed and
    // acknowledged keep their status. Then a terminal that is not connected,
    // then a job whose starts were stopped by an earlier refusal or a cancel.
    StartDecision start(bool terminalConnected);
    // The accepted start's frame with `retries` is on the wire: `processing`.
    JobStatus startSent(std::int64_t retries);
    // The accepted start never left (no connection, or it refused the frame):
    // its retry count is not spent; `failed`.
    JobStatus startRefused();

    // The reason a cancel is refused (terminal not connected, job not in
    // flight), or none when it is accepted. Changes nothing.
    std::optional<std::string> cancel(bool terminalConnected) const;
    // The accepted cancel's frame is on the wire: `cancelled`, and the job
    // the user cancelled is never started again.
    JobStatus cancelSent();

    // The job request's outcome: `completed` with the reply record, `failed`
    // otherwise.
    JobStatus jobCompleted();
    JobStatus jobFailed();
    // The device acknowledged a cancel: `cancelAcknowledged` whatever the
    // status. Any other outcome of a cancel changes nothing.
    JobStatus cancelAcknowledged();

private:
    JobStatus assign(JobStatus status);
    std::string restriction(std::string_view action) const;

    JobStatus status_ = JobStatus::created;
    bool isStartAllowed_ = true;
    bool cancelSent_ = false;
    // The retry count of the last frame of the job request on the wire.
    std::optional<std::int64_t> retries_;
};

}  // namespace zelcora
