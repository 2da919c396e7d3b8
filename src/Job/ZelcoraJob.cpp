#include <zelcora/ZelcoraJob.hpp>

#include "Job/JobErrorsCoding.hpp"
#include "Job/JobPayloadsCoding.hpp"
#include "Job/JobResponsesCoding.hpp"
#include "Job/JobStateMachine.hpp"
#include "Job/ReadingProgress.hpp"
#include "Logging/Logging.hpp"
#include "Networking/ReplyStep.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/MetadataUpdater.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/ZelcoraTerminal.hpp>

#include <cstdint>
#include <utility>

namespace zelcora {

namespace {

const std::string sourceFile = fileName(__FILE__);
constexpr std::string_view startFunction = "start(handler:)";
constexpr std::string_view handleJobResultFunction = "handleJobResult(_:with:)";
constexpr std::string_view cancelFunction = "cancel(handler:)";
constexpr std::string_view handleCancellationResultFunction = "handleCancellationResult(_:with:)";

// The terminal's tokens as they are now; none when the terminal is gone.
AuthInfo tokensOf(const std::weak_ptr<ZelcoraTerminal>& weak) {
    auto terminal = weak.lock();
    return terminal ? AuthInfo(terminal->userToken(), terminal->token()) : AuthInfo();
}

bool isConnected(const std::weak_ptr<ZelcoraTerminal>& weak) {
    auto terminal = weak.lock();
    return terminal && terminal->isConnected();
}

MessageTransportError notSent(std::string_view reason) {
    return MessageTransportError::failedToBeSent(std::string(reason));
}

}  // namespace

template <class Payload, class Result>
struct ZelcoraJob<Payload, Result>::State {
    using Job = ZelcoraJob<Payload, Result>;
    using Response = typename Result::Response;
    using StartResult = typename Job::StartResult;
    using CancelResult = typename Job::CancelResult;
    using EventCallback = typename Job::EventCallback;
    using ReplyTarget = JobStateMachine::ReplyTarget;
    using JobStep = ReplyStep<AnyRequestResult<Response, typename Result::Error>, GeneralJobError, Response>;
    using CancelStep = ReplyStep<AnyRequestResult<JobCancellationResponse, InternalJobCancellationError>,
                                 GeneralCancellationError, JobCancellationResponse>;

    State(Job& job, const std::shared_ptr<ZelcoraNetwork>& net, const std::shared_ptr<ZelcoraTerminal>& terminal,
          Payload payload)
        : machine(job.type_, [&job](JobStatus status) { callBack(job.onStatusChange, status); }),
          net(net),
          terminal(terminal),
          message(jobOperation(job.type_), tokensOf(terminal), std::move(payload)),
          cancelMessage(OperationType::cancel, tokensOf(terminal), JobCancellationPayload(job.id_),
                        message.header->id) {}

    JobStateMachine machine;
    std::weak_ptr<ZelcoraNetwork> net;
    std::weak_ptr<ZelcoraTerminal> terminal;
    NetworkMessage<Payload> message;
    NetworkMessage<JobCancellationPayload> cancelMessage;
    // The handler of the start whose reply the job waits for. Kept here, not
    // with the request: a reply that crosses a cancel arrives at the cancel's.
    StartHandler startHandler;
    std::uint64_t acceptedStarts = 0;

    const Payload& payload() const { return *message.payload; }

    // A reply or failure under the job's message id, for the job's request or,
    // with `cancelHandler`, for its cancel.
    static void onReply(Job& job, ReplyResult result, const CancelHandler* cancelHandler) {
        State& s = *job.state_;
        const auto operation = result ? std::optional(result->operation) : std::nullopt;
        switch (s.machine.target(operation)) {
            case ReplyTarget::nobody: return;
            case ReplyTarget::job: {
                const auto ending = finishJob(job, std::move(result));
                if (ending.preemptsCancel && cancelHandler) {
                    callBack(*cancelHandler, CancelResult(Failure{GeneralCancellationError::transport(
                                                 MessageTransportError::failedToBeReceived(
                                                     std::string(constants::jobFinishedBeforeCancellation)))}));
                }
                return;
            }
            case ReplyTarget::cancel:
                if (cancelHandler) finishCancel(job, std::move(result), *cancelHandler);
                return;
        }
    }

    // The job's outcome: its status first; a failure to send or to read the
    // reply is recorded before the handler hears of it, the device's own
    // failure and the success after.
    static JobStateMachine::JobEnding finishJob(Job& job, ReplyResult result) {
        State& s = *job.state_;
        // Taken before the status changes: onStatusChange may start the job
        // again and leave a new start waiting.
        const StartHandler waiting = std::exchange(s.startHandler, nullptr);
        JobStateMachine::JobEnding ending;
        JobStep step;
        step.owner = job.weak_from_this();
        step.operation = jobOperation(job.type_);
        step.order = {Recording::beforeAnswer, Recording::beforeAnswer, Recording::afterAnswer};
        step.settle = [&](bool succeeded) { ending = succeeded ? s.machine.jobCompleted() : s.machine.jobFailed(); };
        step.answer = [&](StartResult outcome) {
            if (ending.answersStart) callBack(waiting, std::move(outcome));
        };
        step.recordFailure = [&](const GeneralJobError& error, ReplyStage) {
            Logging::logJobFailure(job.type_, s.payload(), error.description(), sourceFile, handleJobResultFunction,
                                   __LINE__);
        };
        step.succeed = [&](Response response, const auto& answer) {
            answer(response);
            Logging::logJobSuccess(job.type_, response, sourceFile, handleJobResultFunction, __LINE__);
        };
        step(std::move(result));
        return ending;
    }

    // The cancel's outcome: acknowledged sets its status before the handler
    // hears of it; a failure changes nothing. Neither is recorded but the
    // acknowledgement, after the handler.
    static void finishCancel(Job& job, ReplyResult result, const CancelHandler& handler) {
        State& s = *job.state_;
        CancelStep step;
        step.owner = job.weak_from_this();
        step.operation = OperationType::cancel;
        step.order = {Recording::never, Recording::never, Recording::never};
        step.answer = handler;
        step.settle = [&s](bool acknowledged) {
            // Either way the start's handler will not be answered any more.
            const StartHandler dropped = std::exchange(s.startHandler, nullptr);
            if (acknowledged) {
                s.machine.cancelAcknowledged();
            } else {
                s.machine.cancelFailed();
            }
        };
        step.succeed = [&](JobCancellationResponse response, const auto& answer) {
            answer(std::move(response));
            Logging::logJobCancellationAkcnowledged(job.type_, s.payload(), sourceFile,
                                                    handleCancellationResultFunction, __LINE__);
        };
        step(std::move(result));
    }

    // A progress event under the job's message id: a reading error, or the
    // word the device sent, which is recorded as it came.
    static void onProgress(Job& job, const ReplyResult& result, const EventCallback& callback) {
        if (!result) {
            callBack(callback, ReadingProgress(Failure{ReadingError::transport(result.error())}));
            return;
        }
        const std::string word = asString(result->payload);
        callBack(callback, readingProgress(word));
        Logging::logJobOnEvent(job.type_, job.state_->payload(), word, sourceFile, startFunction, __LINE__);
    }
};

template <class Payload, class Result>
std::shared_ptr<ZelcoraJob<Payload, Result>> ZelcoraJob<Payload, Result>::create(
    const std::shared_ptr<ZelcoraNetwork>& net, const std::shared_ptr<ZelcoraTerminal>& terminal, std::string id,
    JobType type, Payload payload, double timeout) {
    return std::shared_ptr<ZelcoraJob>(
        new ZelcoraJob(net, terminal, std::move(id), type, std::move(payload), timeout));
}

template <class Payload, class Result>
ZelcoraJob<Payload, Result>::ZelcoraJob(const std::shared_ptr<ZelcoraNetwork>& net,
                                        const std::shared_ptr<ZelcoraTerminal>& terminal, std::string id,
                                        JobType type, Payload payload, double timeout)
    : id_(std::move(id)),
      type_(type),
      timeout_(timeout),
      state_(std::make_unique<State>(*this, net, terminal, std::move(payload))) {}

template <class Payload, class Result>
ZelcoraJob<Payload, Result>::~ZelcoraJob() {
    debugPrint("Job deinit");
}

template <class Payload, class Result>
JobStatus ZelcoraJob<Payload, Result>::status() const {
    return state_->machine.status();
}

template <class Payload, class Result>
void ZelcoraJob<Payload, Result>::start(StartHandler handler) {
    // The handler and the callbacks may release this job.
    const auto keepAlive = this->shared_from_this();
    State& s = *state_;
    Logging::logJobStart(type_, s.payload(), sourceFile, startFunction, __LINE__);

    const auto decision = s.machine.start(isConnected(s.terminal));
    if (decision.refusal) {
        const auto error = GeneralJobError::transport(notSent(*decision.refusal));
        callBack(handler, typename State::StartResult(Failure{error}));
        Logging::logJobFailure(type_, s.payload(), error.description(), sourceFile, startFunction, __LINE__);
        return;
    }

    MessageHeader& header = *s.message.header;
    if (decision.isResend) header.metadata = MetadataUpdater::shared().metadata();
    header.retries = decision.retries;
    header.authInfo = tokensOf(s.terminal);
    s.startHandler = std::move(handler);
    const std::uint64_t thisStart = ++s.acceptedStarts;

    auto net = s.net.lock();
    if (!net) {
        State::onReply(*this, Failure{notSent(constants::invalidObject)}, nullptr);
        return;
    }
    const std::weak_ptr<ZelcoraJob> weak = this->weak_from_this();
    net->request(s.message, timeout_, [weak](ReplyResult result) {
        if (auto self = weak.lock()) State::onReply(*self, std::move(result), nullptr);
    });
    // A request refused at once failed the job and left no entry to attach
    // to; a start made from inside its callbacks has registered its own.
    if (this->onEvent && s.acceptedStarts == thisStart && s.machine.isProcessing()) {
        net->registerEvent(*header.id, [weak, callback = this->onEvent](ReplyResult result) {
            if (auto self = weak.lock()) State::onProgress(*self, result, callback);
        });
    }
}

template <class Payload, class Result>
void ZelcoraJob<Payload, Result>::cancel(CancelHandler handler) {
    const auto keepAlive = this->shared_from_this();
    State& s = *state_;
    if (auto refusal = s.machine.cancel(isConnected(s.terminal))) {
        const auto error = GeneralCancellationError::transport(notSent(*refusal));
        callBack(handler, typename State::CancelResult(Failure{error}));
        return;
    }
    MessageHeader& header = *s.cancelMessage.header;
    header.metadata = MetadataUpdater::shared().metadata();
    header.authInfo = tokensOf(s.terminal);
    Logging::logJobCancellation(type_, s.payload(), sourceFile, cancelFunction, __LINE__);

    auto net = s.net.lock();
    if (!net) {
        State::onReply(*this, Failure{notSent(constants::invalidObject)}, &handler);
        return;
    }
    // Under the job's message id: the job's own request waits no more.
    net->request(s.cancelMessage, timeout_, [weak = this->weak_from_this(), handler](ReplyResult result) {
        if (auto self = weak.lock()) State::onReply(*self, std::move(result), &handler);
    });
}

template class ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>;
template class ZelcoraJob<RefundPayload, AnyJobResult<RefundResponse>>;
template class ZelcoraJob<ReversalPayload, AnyJobResult<ReversalResponse>>;
template class ZelcoraJob<ReconciliationPayload, AnyJobResult<ReconciliationResponse>>;

}  // namespace zelcora
