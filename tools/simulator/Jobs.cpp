#include "simulator/Jobs.hpp"

#include "simulator/Envelopes.hpp"
#include "simulator/PayloadShape.hpp"
#include "simulator/Receipts.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <span>

namespace zelcora::simulator {
namespace {

namespace json = boost::json;

constexpr PayloadField purchaseFields[]{{"jobID", FieldKind::text},
                                        {"customerReferenceNumber", FieldKind::text},
                                        {"amount", FieldKind::number},
                                        {"enableReceiptUi", FieldKind::flag},
                                        {"enableUiDismiss", FieldKind::flag, true},
                                        {"enableReversal", FieldKind::flag},
                                        {"finishTimeOut", FieldKind::integer}};
constexpr PayloadField refundFields[]{{"jobID", FieldKind::text},
                                      {"originalJobID", FieldKind::text},
                                      {"customerReferenceNumber", FieldKind::text},
                                      {"amount", FieldKind::number},
                                      {"enableEditableRefundAmountUi", FieldKind::flag},
                                      {"enableReceiptUi", FieldKind::flag},
                                      {"enableUiDismiss", FieldKind::flag, true},
                                      {"enableReversal", FieldKind::flag},
                                      {"finishTimeOut", FieldKind::integer},
                                      {"adminPin", FieldKind::text}};
constexpr PayloadField reversalFields[]{{"jobID", FieldKind::text},
                                        {"originalJobID", FieldKind::text},
                                        {"enableReceiptUi", FieldKind::flag},
                                        {"enableUiDismiss", FieldKind::flag, true},
                                        {"finishTimeOut", FieldKind::integer}};
constexpr PayloadField reconciliationFields[]{{"jobID", FieldKind::text},
                                              {"enableReceiptUi", FieldKind::flag},
                                              {"enableUiDismiss", FieldKind::flag, true},
                                              {"finishTimeOut", FieldKind::integer},
                                              {"adminPin", FieldKind::text}};
constexpr PayloadField cancellationFields[]{{"jobID", FieldKind::text}};

std::span<const PayloadField> fieldsOf(std::string_view operation) {
    if (operation == "purchase") return purchaseFields;
    if (operation == "refund") return refundFields;
    if (operation == "reverse") return reversalFields;
    if (operation == "reconcile") return reconciliationFields;
    return cancellationFields;
}

// A job and its cancel carry the session's two tokens.
std::string terminalTokensProblem(const ReceivedFrame& frame) {
    const auto* authInfo = frame.authInfo();
    for (std::string_view key : {"userToken", "terminalToken"}) {
        if (authInfo == nullptr || !authInfo->contains(key)) {
            return "authInfo has no " + std::string(key);
        }
    }
    return {};
}

std::optional<std::int64_t> retriesOf(const ReceivedFrame& frame) {
    const auto* retries = frame.header()->if_contains("retries");
    if (retries == nullptr) {
        return std::nullopt;
    }
    return retries->is_int64() ? retries->get_int64() : static_cast<std::int64_t>(retries->get_uint64());
}

std::string jobIdOf(const json::object& payload) {
    return std::string(payload.at("jobID").as_string());
}

}  // namespace

bool JobDesk::serves(std::string_view operation) {
    static constexpr std::array<std::string_view, 5> served{"purchase", "refund", "reverse", "reconcile", "cancel"};
    return std::find(served.begin(), served.end(), operation) != served.end();
}

std::string JobDesk::requestProblem(const ReceivedFrame& frame) const {
    const auto& op = frame.operation;
    if (!serves(op)) {
        return {};
    }
    if (auto shape = payloadShapeProblem(frame.payload(), fieldsOf(op)); !shape.empty()) {
        return shape;
    }
    if (auto tokens = terminalTokensProblem(frame); !tokens.empty()) {
        return tokens;
    }
    const auto found = jobs_.find(frame.id);
    if (op == "cancel") {
        if (found == jobs_.end()) {
            return "cancel names no job sent under its id";
        }
        const auto named = jobIdOf(*frame.payload());
        const auto sent = jobIdOf(found->second.payload);
        return named == sent ? "" : "cancel names job \"" + named + "\", the job under its id is \"" + sent + "\"";
    }
    const auto retries = retriesOf(frame);
    if (!retries) {
        return "header has no \"retries\"";
    }
    if (found == jobs_.end()) {
        return *retries == 0 ? "" : "retries is " + std::to_string(*retries) + " on the job's first request";
    }
    const Job& job = found->second;
    if (job.operation != op || job.payload != *frame.payload()) {
        return "a resend under the job's id asks for another job";
    }
    const auto expected = job.retries + 1;
    return *retries == expected ? ""
                                : "retries is " + std::to_string(*retries) + ", expected " + std::to_string(expected);
}

Plan JobDesk::answer(const ReceivedFrame& frame, const Script& script, const json::object& deviceMetadata) {
    if (!frame.problem.empty()) {
        const auto refusal = envelope::failure(frame.operation == "cancel" ? "serverError" : "invalidRequest",
                                               frame.problem);
        return scriptedPlan(frame, script, script.envelope.value_or(json::serialize(refusal)), deviceMetadata);
    }
    return frame.operation == "cancel" ? answerCancel(frame, script, deviceMetadata)
                                       : answerJob(frame, script, deviceMetadata);
}

Plan JobDesk::answerJob(const ReceivedFrame& frame, const Script& script, const json::object& deviceMetadata) {
    auto [it, isNew] = jobs_.try_emplace(frame.id);
    Job& job = it->second;
    if (isNew) {
        job.operation = frame.operation;
        job.payload = *frame.payload();
        job.serial = ++serial_;
    }
    job.retries = retriesOf(frame).value_or(0);
    const bool replay = job.finished();
    if (job.pending && !job.pending->sent) {
        // The phone has replaced its request: the old reply would reach nobody.
        job.pending->withdrawn = true;
    }
    if (script.envelope) {
        job.envelope = *script.envelope;
    } else if (job.cancelled) {
        job.envelope = json::serialize(envelope::failure("cancelled"));
    } else if (replay) {
        // The same outcome again; a purchase says it took no new payment.
        boost::system::error_code ec;
        auto again = json::parse(job.envelope, ec);
        if (auto* response = !ec && again.is_object() ? again.as_object().if_contains("response") : nullptr;
            response != nullptr && response->is_object() && response->as_object().contains("isNewTransaction")) {
            response->as_object()["isNewTransaction"] = false;
            job.envelope = json::serialize(again);
        }
    } else {
        job.envelope = replyEnvelope(job, script);
    }
    Plan plan = scriptedPlan(frame, script, job.envelope, deviceMetadata);
    if (!plan.later.empty()) {
        plan.deferred = std::make_shared<Deferred>();
    }
    job.pending = plan.deferred;
    job.finalFrames = plan.later;
    job.crossesCancel = script.crossesCancel;
    return plan;
}

Plan JobDesk::answerCancel(const ReceivedFrame& frame, const Script& script, const json::object& deviceMetadata) {
    Job& job = jobs_.at(frame.id);
    std::vector<wire::OutgoingFrame> crossing;
    if (job.crossesCancel && job.pending && !job.pending->sent && !job.pending->withdrawn) {
        // The final reply was already on its way when the cancel came.
        job.pending->withdrawn = true;
        job.pending = std::make_shared<Deferred>(Deferred{false, true});
        crossing = job.finalFrames;
    }
    json::object answer;
    if (job.finished()) {
        answer = envelope::failure("serverError", "The job has already finished");
    } else {
        if (job.pending) {
            job.pending->withdrawn = true;
        }
        job.cancelled = true;
        answer = envelope::success(json::object{{"jobID", jobIdOf(job.payload)}});
    }
    Plan plan = scriptedPlan(frame, script, script.envelope.value_or(json::serialize(answer)), deviceMetadata);
    plan.now.insert(plan.now.begin(), crossing.begin(), crossing.end());
    return plan;
}

std::string JobDesk::replyEnvelope(const Job& job, const Script& script) const {
    const auto& payload = job.payload;
    const auto amountOf = [](const json::object& p) {
        const auto* amount = p.if_contains("amount");
        return amount != nullptr ? amount->to_number<double>() : 0.0;
    };
    json::object response;
    if (job.operation == "purchase" || job.operation == "refund") {
        const auto status = script.outcome.value_or("approved");
        receipts::Transaction facts{job.operation, amountOf(payload), status == "approved", false, job.serial};
        response = {{"status", status}};
        if (job.operation == "purchase") {
            response["isNewTransaction"] = true;
        }
        response["transactionReceipts"] = json::array{receipts::transaction(facts)};
    } else if (job.operation == "reverse") {
        const auto status = script.outcome.value_or("finished");
        // The receipt is the original transaction's, marked reversed.
        const Job* original = byJobID(payload.at("originalJobID").as_string());
        receipts::Transaction facts{original != nullptr ? original->operation : "purchase",
                                    original != nullptr ? amountOf(original->payload) : 0.0, true,
                                    status == "finished", job.serial};
        response = {{"status", status}, {"transactionReceipts", json::array{receipts::transaction(facts)}}};
    } else {
        const auto status = script.outcome.value_or("balanced");
        receipts::Reconciliation facts;
        facts.balanced = status == "balanced";
        facts.serial = job.serial;
        response = {{"status", status}, {"reconcileReceipt", receipts::reconciliation(facts)}};
    }
    return json::serialize(envelope::success(std::move(response)));
}

const JobDesk::Job* JobDesk::byJobID(std::string_view jobID) const {
    for (const auto& [id, job] : jobs_) {
        if (jobIdOf(job.payload) == jobID) {
            return &job;
        }
    }
    return nullptr;
}

}  // namespace zelcora::simulator
