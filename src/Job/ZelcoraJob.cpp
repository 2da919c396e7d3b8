#include <zelcora/ZelcoraJob.hpp>

#include "Job/JobErrorsCoding.hpp"
#include "Job/JobPayloadsCoding.hpp"
#include "Job/JobResponsesCoding.hpp"
#include "Job/JobStateMachine.hpp"
#include "Job/ReadingProgress.hpp"
#include "Logging/Logging.hpp"
#include "Networking/ReplyReading.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/TerminalAccess.hpp"
#include "Utilities/Callbacks.hpp"
#include "Utilities/Constants.hpp"
#include "Utilities/EveryCall.hpp"
#include "Utilities/MetadataUpdater.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/ZelcoraTerminal.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

// The login session the job's requests belong to: its terminal's, while it lasts.
std::optional<std::uint64_t> sessionOf(const std::weak_ptr<ZelcoraTerminal>& weak) {
    auto terminal = weak.lock();
    return terminal ? internal::Access<ZelcoraTerminal>::requestSession(*terminal) : std::nullopt;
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
    using JobEnvelope = AnyRequestResult<Response, typename Result::Error>;
    using CancelEnvelope = AnyRequestResult<JobCancellationResponse, InternalJobCancellationError>;

    State(Job& job, const std::shared_ptr<ZelcoraNetwork>& net, const std::shared_ptr<ZelcoraTerminal>& terminal,
          Payload payload)
        : net(net),
          terminal(terminal),
          message(jobOperation(job.type_), tokensOf(terminal), std::move(payload)),
          cancelMessage(OperationType::cancel, tokensOf(terminal), JobCancellationPayload(job.id_),
                        message.header->id) {}

    JobStateMachine machine;
    std::weak_ptr<ZelcoraNetwork> net;
    std::weak_ptr<ZelcoraTerminal> terminal;
    // The job request and its cancel share one message id. Each accepted
    // start or cancel leaves its handler with the connection, in the reply
    // handler of its own request: the job request's waits for the job's own
    // outcome whatever becomes of a cancel, and each cancel for its own.
    NetworkMessage<Payload> message;
    NetworkMessage<JobCancellationPayload> cancelMessage;

    const Payload& payload() const { return *message.payload; }
    const std::string& messageId() const { return *message.header->id; }

    // Tells the application a status the job stored; the last thing a step
    // does before it answers, so the callback finds the step done.
    static void report(Job& job, JobStatus status) { callBack(job.onStatusChange, status); }

    static void recordFailure(Job& job, const GeneralJobError& error) {
        Logging::logJobFailure(job.type_, job.state_->payload(), error.description(), sourceFile,
                               handleJobResultFunction, __LINE__);
    }

    // The outcome of the job request: a reply under its id that does not name
    // `cancel`, whatever operation it names, or the failure that ended its
    // wait. The status first; a failure to send or to read the reply is
    // recorded before the start's handler hears of it, the device's own
    // failure and the success after.
    // The outcome is owed whatever the status callback does: every answer is
    // given even when a callback before it throws (EveryCall).
    static void onJobReply(Job& job, ReplyResult result, const StartHandler& handler) {
        State& s = *job.state_;
        auto reading = readReply<JobEnvelope, GeneralJobError>(std::move(result), jobOperation(job.type_));
        EveryCall calls;
        if (reading.succeeded()) {
            // A cancel still waiting can no longer stop the job.
            std::vector<ReplyHandler> preempted = s.takeWaitingCancels();
            calls([&] { report(job, s.machine.jobCompleted()); });
            calls([&] { callBack(handler, StartResult(*reading.outcome)); });
            Logging::logJobSuccess(job.type_, *reading.outcome, sourceFile, handleJobResultFunction, __LINE__);
            calls([&] { answerFinishedFirst(preempted); });
            calls.rethrow();
            return;
        }
        // A failure ends the job, but a cancel sent before it still waits
        // for the device's own answer.
        const GeneralJobError& error = reading.outcome.error();
        calls([&] { report(job, s.machine.jobFailed()); });
        if (reading.stage != ReplyStage::rule) recordFailure(job, error);
        calls([&] { callBack(handler, StartResult(Failure{error})); });
        if (reading.stage == ReplyStage::rule) recordFailure(job, error);
        calls.rethrow();
    }

    // A reply under the job's id that does not name `cancel` and came when no
    // start waited for it any more (after its time-out, its failure by the
    // connection, or an acknowledged cancel), heard because a cancel waits.
    // Its start was answered already and the job's status stands; it only
    // settles the cancels' question when it says the job went through.
    static void onLateJobReply(Job& job, ReplyResult result) {
        auto reading = readReply<JobEnvelope, GeneralJobError>(std::move(result), jobOperation(job.type_));
        if (reading.succeeded()) answerFinishedFirst(job.state_->takeWaitingCancels());
    }

    // The outcome of a cancel: the device's answer, or the failure that ended
    // its wait. Only an acknowledgement changes the status, before the
    // handler hears of it, and only it is recorded, after.
    static void onCancelReply(Job& job, ReplyResult result, const CancelHandler& handler) {
        State& s = *job.state_;
        auto reading = readReply<CancelEnvelope, GeneralCancellationError>(std::move(result), OperationType::cancel);
        if (!reading.succeeded()) {
            callBack(handler, CancelResult(Failure{reading.outcome.error()}));
            return;
        }
        // The device stopped the job: it will not answer the job request, and
        // this answer stands in for it.
        if (auto net = s.net.lock()) net->removeHandler(s.messageId(), jobOperation(job.type_));
        EveryCall calls;
        calls([&] { report(job, s.machine.cancelAcknowledged()); });
        calls([&] { callBack(handler, CancelResult(*reading.outcome)); });
        Logging::logJobCancellationAkcnowledged(job.type_, s.payload(), sourceFile, handleCancellationResultFunction,
                                                __LINE__);
        calls.rethrow();
    }

    // A progress event under the job's message id: a reading error, or the
    // word the device sent, which is recorded as it came. Once a cancel went
    // out, the card reading is no longer the application's concern.
    static void onProgress(Job& job, const ReplyResult& result, const EventCallback& callback) {
        if (job.state_->machine.wasCancelSent()) return;
        if (!result) {
            callBack(callback, ReadingProgress(Failure{ReadingError::transport(result.error())}));
            return;
        }
        const std::string word = asString(result->payload);
        callBack(callback, readingProgress(word));
        Logging::logJobOnEvent(job.type_, job.state_->payload(), word, sourceFile, startFunction, __LINE__);
    }

    // Tells cancels whose wait ended that the job finished before them.
    static void answerFinishedFirst(const std::vector<ReplyHandler>& cancels) {
        const auto finishedFirst =
            MessageTransportError::failedToBeReceived(std::string(constants::jobFinishedBeforeCancellation));
        EveryCall calls;
        for (const ReplyHandler& cancel : cancels) calls([&] { cancel(Failure{finishedFirst}); });
        calls.rethrow();
    }

    // Ends every cancel that waits under the job's id, unanswered, and hands
    // back their reply handlers.
    std::vector<ReplyHandler> takeWaitingCancels() {
        std::vector<ReplyHandler> cancels;
        auto connection = net.lock();
        if (!connection) return cancels;
        while (auto cancel = connection->removeHandler(messageId(), OperationType::cancel)) {
            cancels.push_back(std::move(cancel));
        }
        return cancels;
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
        if (decision.stored) State::report(*this, *decision.stored);
        callBack(handler, typename State::StartResult(Failure{error}));
        Logging::logJobFailure(type_, s.payload(), error.description(), sourceFile, startFunction, __LINE__);
        return;
    }

    MessageHeader& header = *s.message.header;
    if (decision.isResend) header.metadata = MetadataUpdater::shared().metadata();
    header.retries = decision.retries;
    header.authInfo = tokensOf(s.terminal);

    // On the wire before anything is told: a call from inside the status
    // callback then finds this frame sent and its retry count spent.
    auto net = s.net.lock();
    const auto refusal =
        net ? net->submit(s.message, timeout_,
                          heldReply(this->weak_from_this(),
                                    [handler](ZelcoraJob& job, ReplyResult result) {
                                        State::onJobReply(job, std::move(result), handler);
                                    }),
                          Waiting::job, sessionOf(s.terminal))
            : std::optional(notSent(constants::invalidObject));
    if (refusal) {
        // Nothing went out: the retry count is not spent, and a request that
        // an earlier start sent still waits for its reply.
        const auto error = GeneralJobError::transport(*refusal);
        State::report(*this, s.machine.startRefused());
        // Without a connection object nothing was asked, so nothing is recorded.
        if (net) State::recordFailure(*this, error);
        callBack(handler, typename State::StartResult(Failure{error}));
        return;
    }
    const JobStatus status = s.machine.startSent(decision.retries);
    if (this->onEvent) {
        auto progress = [callback = this->onEvent](ZelcoraJob& job, ReplyResult result) {
            State::onProgress(job, result, callback);
        };
        net->registerEvent(s.messageId(), jobOperation(type_), heldReply(this->weak_from_this(), std::move(progress)));
    }
    State::report(*this, status);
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

    // Under the job's message id, beside the job request, which keeps
    // waiting for the job's own outcome; a second cancel waits beside the
    // first, each for its own answer.
    auto net = s.net.lock();
    const auto refusal =
        net ? net->submit(s.cancelMessage, timeout_,
                          heldReply(this->weak_from_this(),
                                    [handler](ZelcoraJob& job, ReplyResult result) {
                                        State::onCancelReply(job, std::move(result), handler);
                                    }),
                          Waiting::cancel, sessionOf(s.terminal))
            : std::optional(notSent(constants::invalidObject));
    if (refusal) {
        // Nothing went out and nothing changed.
        callBack(handler, typename State::CancelResult(Failure{GeneralCancellationError::transport(*refusal)}));
        return;
    }
    // While it waits, the job's own outcome may come when no start waits for
    // it any more; an approval then tells this cancel the job finished first.
    net->registerWatch(s.messageId(), OperationType::cancel,
                       heldReply(this->weak_from_this(), [](ZelcoraJob& job, ReplyResult result) {
                           State::onLateJobReply(job, std::move(result));
                       }));
    const JobStatus status = s.machine.cancelSent();
    Logging::logJobCancellation(type_, s.payload(), sourceFile, cancelFunction, __LINE__);
    State::report(*this, status);
}

template class ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>;
template class ZelcoraJob<RefundPayload, AnyJobResult<RefundResponse>>;
template class ZelcoraJob<ReversalPayload, AnyJobResult<ReversalResponse>>;
template class ZelcoraJob<ReconciliationPayload, AnyJobResult<ReconciliationResponse>>;

}  // namespace zelcora
