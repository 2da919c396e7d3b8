/*
 * Implements the job status rules. Every step that changes the status goes through assign, which
 * stores the new status and returns it. start decides from the stored status, the connection and
 * isStartAllowed_, in that order, and reads retries_ to number the next frame.
 */
#include "Job/JobStateMachine.hpp"

#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

#include <utility>

namespace zelcora {

namespace {

// failed is not finished, so a failed job can be started again while starts are still allowed.
bool isFinished(JobStatus status) {
    return status == JobStatus::completed || status == JobStatus::cancelled ||
           status == JobStatus::cancelAcknowledged;
}

}  // namespace

OperationType jobOperation(JobType type) {
    // The four job texts are operation texts too.
    return *fromRawValue<OperationType>(rawValue(type));
}

JobStateMachine::StartDecision JobStateMachine::start(bool terminalConnected) {
    if (isFinished(status_)) {
        // A cancelled job is moved to failed below, which no longer counts as finished. Clearing
        // the flag makes the isStartAllowed_ check refuse its next start as well.
        isStartAllowed_ = false;
        StartDecision refused;
        refused.refusal = restriction("started");
        // A cancelled job fails as any refused start does; a completed or
        // acknowledged one keeps the outcome the device gave it.
        if (status_ == JobStatus::cancelled) refused.stored = assign(JobStatus::failed);
        return refused;
    }
    // A disconnected terminal fails the start but leaves isStartAllowed_ set, so a start after
    // reconnecting can still be accepted.
    if (!terminalConnected) return {std::string(constants::terminalDisconnnection), assign(JobStatus::failed)};
    if (!isStartAllowed_) {
        StartDecision refused;
        refused.refusal = restriction("started");
        refused.stored = assign(JobStatus::failed);
        return refused;
    }
    StartDecision accepted;
    // Example: the first start sees no retries_, so it gives isResend false and retries 0. After
    // startSent(0), the next start gives isResend true and retries 1.
    accepted.isResend = retries_.has_value();
    accepted.retries = retries_ ? *retries_ + 1 : 0;
    return accepted;
}

JobStatus JobStateMachine::startSent(std::int64_t retries) {
    retries_ = retries;
    return assign(JobStatus::processing);
}

JobStatus JobStateMachine::startRefused() { return assign(JobStatus::failed); }

std::optional<std::string> JobStateMachine::cancel(bool terminalConnected) const {
    if (!terminalConnected) return std::string(constants::terminalDisconnnection);
    // Only processing and failed jobs can be cancelled; created, completed, cancelled and
    // acknowledged ones are refused.
    if (!isInFlight()) return restriction("cancelled");
    return std::nullopt;
}

JobStatus JobStateMachine::cancelSent() {
    cancelSent_ = true;
    isStartAllowed_ = false;
    return assign(JobStatus::cancelled);
}

JobStatus JobStateMachine::jobCompleted() { return assign(JobStatus::completed); }

JobStatus JobStateMachine::jobFailed() { return assign(JobStatus::failed); }

JobStatus JobStateMachine::cancelAcknowledged() { return assign(JobStatus::cancelAcknowledged); }

JobStatus JobStateMachine::assign(JobStatus status) {
    status_ = status;
    return status;
}

std::string JobStateMachine::restriction(std::string_view action) const {
    // Fills constants::jobRestrictionReason with the refused action and the current status's raw
    // text.
    return inserting(constants::jobRestrictionReason, action, rawValue(status_));
}

}  // namespace zelcora
