#pragma once

// One payment job on the connected terminal: a purchase, a refund, a
// reversal or a reconciliation. The terminal's factories build it
// (ZelcoraTerminal::purchase and the others); the application sets its
// callbacks, starts it, and may cancel it.
//
//   auto job = terminal->purchase("JOB-1", "INV-1", 12.5, true, false, true, 60, 90);
//   job->onEvent = [](zelcora::ReadingProgress progress) { ... };
//   job->onStatusChange = [](zelcora::JobStatus status) { ... };
//   job->start([job](auto outcome) { ... });
//
// A job can be started again while it is processing or after it failed:
// the device gets the same request under the same message id, with its
// retry count one higher. A finished job (completed, cancelled, cancel
// acknowledged) and a job the user cancelled are never sent again.
//
// Each call does its work before it tells anything: when onStatusChange
// hears `processing` or `cancelled`, the request is already on the wire, so
// a call made from there follows it. Any callback and handler may start,
// cancel or let go of the job.
//
// Every call, handler and callback runs on the SDK's main queue. Nothing in
// the SDK keeps a job alive: the application holds it until its handlers
// have run; a reply that finds its job gone is dropped.

#include <zelcora/JobErrors.hpp>
#include <zelcora/JobEvents.hpp>
#include <zelcora/JobKinds.hpp>
#include <zelcora/JobPayloads.hpp>
#include <zelcora/JobResponses.hpp>
#include <zelcora/JobResult.hpp>
#include <zelcora/Result.hpp>

#include <functional>
#include <memory>
#include <string>

namespace zelcora {

class ZelcoraNetwork;
class ZelcoraTerminal;

// What every payment job offers, whatever its payload and reply record.
template <class Payload, class Result>
class AnyJob {
public:
    using Response = typename Result::Response;
    using StartResult = zelcora::Result<Response, GeneralJobError>;
    using StartHandler = std::function<void(StartResult)>;
    using CancelResult = zelcora::Result<JobCancellationResponse, GeneralCancellationError>;
    using CancelHandler = std::function<void(CancelResult)>;
    using StatusCallback = std::function<void(JobStatus)>;
    using EventCallback = std::function<void(ReadingProgress)>;

    virtual ~AnyJob() = default;

    // The application's job id (also the payload's jobID); not the message id.
    virtual const std::string& id() const = 0;
    virtual JobType type() const = 0;
    // Seconds the job's request, and its cancel, wait for their replies.
    virtual double timeout() const = 0;
    virtual JobStatus status() const = 0;

    // Called with every status the job takes, also when it equals the one
    // before (a resend stays processing).
    StatusCallback onStatusChange;
    // The card-reading progress. Set it before start: each accepted start
    // passes on the callback it finds, and a later change reaches the
    // device's events only with the next start.
    EventCallback onEvent;

    // Sends the job. The handler is answered once: before start returns when
    // the start is refused (by the job's status or by the connection), later
    // with the job's own outcome: the device's reply, the failure of the
    // session, or the time-out, whatever becomes of a cancel meanwhile. A
    // resend that went out replaces the answer an earlier start waited for,
    // and so does the device's acknowledgement of a cancel (the cancel's
    // handler carries it); that earlier handler is not called.
    virtual void start(StartHandler handler) = 0;
    // Asks the device to stop the job while it is processing or after it
    // failed. The handler is answered once: before cancel returns when the
    // cancel is refused, later with the device's answer, a failure or the
    // time-out. When the device approves the job first, the cancel hears at
    // once that the job finished before it could be cancelled.
    virtual void cancel(CancelHandler handler) = 0;

protected:
    AnyJob() = default;
    AnyJob(const AnyJob&) = delete;
    AnyJob& operator=(const AnyJob&) = delete;
};

template <class Payload, class Result>
class ZelcoraJob final : public AnyJob<Payload, Result>,
                         public std::enable_shared_from_this<ZelcoraJob<Payload, Result>> {
public:
    using typename AnyJob<Payload, Result>::StartHandler;
    using typename AnyJob<Payload, Result>::CancelHandler;

    // A job in the status created; nothing is sent. `net` and `terminal` may
    // be null and are held weakly; `timeout` is in seconds, as timeout()
    // says. The terminal's factories call this.
    static std::shared_ptr<ZelcoraJob> create(const std::shared_ptr<ZelcoraNetwork>& net,
                                              const std::shared_ptr<ZelcoraTerminal>& terminal, std::string id,
                                              JobType type, Payload payload, double timeout);
    ~ZelcoraJob() override;

    const std::string& id() const override { return id_; }
    JobType type() const override { return type_; }
    double timeout() const override { return timeout_; }
    JobStatus status() const override;

    // Created: never started.
    bool isReady() const { return status() == JobStatus::created; }
    bool isProcessing() const { return status() == JobStatus::processing; }
    // Processing or failed: a start resends it, a cancel is accepted.
    bool isInFlight() const { return isProcessing() || status() == JobStatus::failed; }

    void start(StartHandler handler) override;
    void cancel(CancelHandler handler) override;

private:
    // The job's state and the steps of its requests, kept out of this header.
    struct State;
    friend struct State;

    ZelcoraJob(const std::shared_ptr<ZelcoraNetwork>& net, const std::shared_ptr<ZelcoraTerminal>& terminal,
               std::string id, JobType type, Payload payload, double timeout);

    std::string id_;
    JobType type_;
    double timeout_;
    std::unique_ptr<State> state_;
};

// The four jobs the terminal makes; the library compiles each.
extern template class ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>;
extern template class ZelcoraJob<RefundPayload, AnyJobResult<RefundResponse>>;
extern template class ZelcoraJob<ReversalPayload, AnyJobResult<ReversalResponse>>;
extern template class ZelcoraJob<ReconciliationPayload, AnyJobResult<ReconciliationResponse>>;

}  // namespace zelcora
