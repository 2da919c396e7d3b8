#include "Job/JobStateMachine.hpp"

#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

#include <utility>

namespace zelcora {

namespace {

bool isFinished(JobStatus status) {
    return status == JobStatus::completed || status == JobStatus::cancelled ||
           status == JobStatus::cancelAcknowledged;
}

}  // namespace

OperationType jobOperation(JobType type) {
    // The four job texts are operation texts too.
    return *fromRawValue<OperationType>(rawValue(type));
}

JobStateMachine::JobStateMachine(JobType type, StatusSink sink) : type_(type), sink_(std::move(sink)) {}

JobStateMachine::StartDecision JobStateMachine::start(bool terminalConnected) {
    if (isFinished(status_)) {
        isStartAllowed_ = false;
        StartDecision refused{restriction("started")};
        // A cancelled job fails as any refused start does; a completed or
        // acknowledged one keeps the outcome the device gave it.
        if (status_ == JobStatus::cancelled) assign(JobStatus::failed);
        return refused;
    }
    if (!terminalConnected) {
        assign(JobStatus::failed);
        return {std::string(constants::terminalDisconnnection)};
    }
    if (!isStartAllowed_) {
        StartDecision refused{restriction("started")};
        assign(JobStatus::failed);
        return refused;
    }
    StartDecision accepted;
    accepted.isResend = retries_.has_value();
    accepted.retries = retries_ ? *retries_ + 1 : 0;
    retries_ = accepted.retries;
    startAwaiting_ = true;
    assign(JobStatus::processing);
    return accepted;
}

std::optional<std::string> JobStateMachine::cancel(bool terminalConnected) {
    if (!terminalConnected) return std::string(constants::terminalDisconnnection);
    if (!isInFlight()) return restriction("cancelled");
    cancelAwaiting_ = true;
    assign(JobStatus::cancelled);
    return std::nullopt;
}

JobStateMachine::ReplyTarget JobStateMachine::target(std::optional<OperationType> operation) const {
    if (cancelAwaiting_) return operation == jobOperation(type_) ? ReplyTarget::job : ReplyTarget::cancel;
    return startAwaiting_ ? ReplyTarget::job : ReplyTarget::nobody;
}

JobStateMachine::JobEnding JobStateMachine::jobCompleted() { return endJob(JobStatus::completed); }

JobStateMachine::JobEnding JobStateMachine::jobFailed() { return endJob(JobStatus::failed); }

JobStateMachine::JobEnding JobStateMachine::endJob(JobStatus status) {
    const JobEnding ending{std::exchange(startAwaiting_, false), std::exchange(cancelAwaiting_, false)};
    assign(status);
    return ending;
}

void JobStateMachine::cancelAcknowledged() {
    cancelFailed();
    assign(JobStatus::cancelAcknowledged);
}

void JobStateMachine::cancelFailed() {
    cancelAwaiting_ = false;
    startAwaiting_ = false;
}

void JobStateMachine::assign(JobStatus status) {
    status_ = status;
    if (sink_) sink_(status);
}

std::string JobStateMachine::restriction(std::string_view action) const {
    return inserting(constants::jobRestrictionReason, action, rawValue(status_));
}

}  // namespace zelcora
