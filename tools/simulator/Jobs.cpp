#include "simulator/Jobs.hpp"

#include "simulator/Accounts.hpp"
#include "simulator/Envelopes.hpp"
#include "simulator/PayloadShape.hpp"
#include "simulator/Receipts.hpp"
#include "simulator/Wire.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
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

// An amount as the device keeps it: a count of hundredths, or why the device
// does not take it.
struct Hundredths {
    std::int64_t count = 0;
    std::string refusal;  // empty when the device takes the amount
};

// The shape check let only numbers through. An amount is a whole number of
// hundredths when some decimal of at most two places reads as the double that
// came; the shortest fixed-point text that reads back as that double has the
// fewest places that do, so its places decide, exactly. Scaling by 100 in
// binary would not: 4.35 * 100 is 434.99999999999994, 1.005 * 100 is
// 100.49999999999999.
Hundredths hundredthsOf(const json::value& amount) {
    const double value = amount.to_number<double>();
    std::array<char, 32> text{};
    const auto sent = std::string(text.data(), std::to_chars(text.data(), text.data() + text.size(), value).ptr);
    if (!(value > 0)) {
        return {0, "amount " + sent + " is not greater than zero"};
    }
    const auto doesNotFit = Hundredths{0, "amount " + sent + " does not fit a count of hundredths"};
    if (!(value < 0x1p63)) {
        return doesNotFit;
    }
    // The longest fixed-point text of a double below 2^63 is the smallest
    // double's, 326 characters.
    std::array<char, 400> fixed{};
    const auto written = std::to_chars(fixed.data(), fixed.data() + fixed.size(), value, std::chars_format::fixed);
    const std::string_view digits(fixed.data(), static_cast<std::size_t>(written.ptr - fixed.data()));
    const auto point = digits.find('.');
    const auto places = point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
    if (written.ec != std::errc{} || places.size() > 2) {
        return {0, "amount " + sent + " is not a whole number of hundredths"};
    }
    const auto hundredths = std::string(digits.substr(0, point)) + std::string(places) +
                            std::string(2 - places.size(), '0');
    std::int64_t count = 0;
    const auto read = std::from_chars(hundredths.data(), hundredths.data() + hundredths.size(), count);
    if (read.ec != std::errc{}) {
        return doesNotFit;
    }
    return {count, {}};
}

// The reply of a job the device refuses before it reads a card.
std::string refusedJob(const std::string& reason) {
    return json::serialize(envelope::failure("invalidRequest", reason));
}

// Receipts print their identifiers in lower case.
std::string receiptUuid() {
    auto text = wire::newMessageId();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A job's reply once more: a purchase says it took no new payment, and the
// receipts, when the history holds the job's transaction, show it as it
// stands now (reversed since, say).
std::string answeredAgain(const std::string& envelopeText, const History::StoredTransaction* now) {
    boost::system::error_code ec;
    auto again = json::parse(envelopeText, ec);
    auto* response = !ec && again.is_object() ? again.as_object().if_contains("response") : nullptr;
    if (response == nullptr || !response->is_object()) {
        return envelopeText;
    }
    auto& fields = response->as_object();
    if (fields.contains("isNewTransaction")) {
        fields["isNewTransaction"] = false;
    }
    if (now != nullptr && fields.contains("transactionReceipts")) {
        fields["transactionReceipts"] = now->receipts;
    }
    return json::serialize(again);
}

// Whether two requests of a job ask for the same thing: the same kind,
// amount and references. What the device's screen shows, and the PIN, do
// not count.
bool sameRequest(std::string_view operation, const json::object& payload, std::string_view otherOperation,
                 const json::object& other) {
    if (operation != otherOperation) {
        return false;
    }
    for (std::string_view key : {"amount", "customerReferenceNumber", "originalJobID"}) {
        const auto* mine = payload.if_contains(key);
        const auto* theirs = other.if_contains(key);
        if (mine == nullptr || theirs == nullptr) {
            if (mine != theirs) return false;
        } else if (mine->is_number() && theirs->is_number()) {
            if (mine->to_number<double>() != theirs->to_number<double>()) return false;
        } else if (*mine != *theirs) {
            return false;
        }
    }
    return true;
}

// What a job asked for, as a refusal names it: "a purchase of 12.50".
std::string requestText(std::string_view operation, const json::object& payload) {
    auto amount = [&] { return amountText(hundredthsOf(payload.at("amount")).count); };
    auto original = [&] { return "job \"" + std::string(payload.at("originalJobID").as_string()) + "\""; };
    if (operation == "purchase") return "a purchase of " + amount();
    if (operation == "refund") return "a refund of " + amount() + " on " + original();
    if (operation == "reverse") return "a reversal of " + original();
    return "a reconciliation";
}

// Whether a reply envelope says failure.
bool refuses(const std::string& envelopeText) {
    boost::system::error_code ec;
    const auto parsed = json::parse(envelopeText, ec);
    const auto* status = !ec && parsed.is_object() ? parsed.as_object().if_contains("status") : nullptr;
    return status != nullptr && *status == "failure";
}

// Why the device does not pay `amount` hundredths back on the payment that
// `originalJobId` made; empty when it does. Only an approved purchase is
// refunded, and never beyond what its refunds so far left of it.
std::string refundRefusal(const std::string& originalJobId, std::int64_t amount, const History& history) {
    const auto named = "job \"" + originalJobId + "\"";
    const auto* original = history.transactionMadeBy(originalJobId);
    if (original == nullptr || !original->payment) {
        return named + " holds no payment to refund";
    }
    const auto& paid = *original->payment;
    if (paid.typeCode != "00") {
        return named + " is no purchase to refund";
    }
    if (!paid.approved) {
        return named + " was declined: nothing was paid";
    }
    if (paid.reversed) {
        return named + " was reversed: nothing of it remains to refund";
    }
    const auto remains = paid.amount - history.refunded(originalJobId);
    if (amount > remains) {
        return "refund of " + amountText(amount) + " is above the " + amountText(remains) + " that remains of " +
               named;
    }
    return {};
}

// Why the device does not reverse the payment that `originalJobId` made;
// empty when it does. A reversal moves the whole payment back, so it takes
// an approved payment that nothing moved back yet.
std::string reversalRefusal(const std::string& originalJobId, const History& history) {
    const auto named = "job \"" + originalJobId + "\"";
    const auto* original = history.transactionMadeBy(originalJobId);
    if (original == nullptr || !original->payment) {
        return named + " holds no payment to reverse";
    }
    if (!original->payment->approved) {
        return named + " was declined: nothing was paid";
    }
    if (original->payment->reversed) {
        return named + " is already reversed" +
               (original->reversedBy ? " by job \"" + *original->reversedBy + "\"" : std::string());
    }
    if (history.refunded(originalJobId) > 0) {
        return named + " has refunds and can no longer be reversed";
    }
    return {};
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

Plan JobDesk::answer(const ReceivedFrame& frame, const Script& script, const json::object& deviceMetadata,
                     History& history) {
    if (!frame.problem.empty()) {
        const auto refusal = envelope::failure(frame.operation == "cancel" ? "serverError" : "invalidRequest",
                                               frame.problem);
        return scriptedPlan(frame, script, script.envelope.value_or(json::serialize(refusal)), deviceMetadata);
    }
    return frame.operation == "cancel" ? answerCancel(frame, script, deviceMetadata, history)
                                       : answerJob(frame, script, deviceMetadata, history);
}

Plan JobDesk::answerJob(const ReceivedFrame& frame, const Script& script, const json::object& deviceMetadata,
                        History& history) {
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
        job.envelope = answeredAgain(job.envelope, job.recorded ? history.transaction(jobIdOf(job.payload)) : nullptr);
    } else if (auto held = heldAnswer(job, history)) {
        job.envelope = std::move(*held);
    } else {
        if (job.recorded) {
            // A resend of a running job plays it again, in place of what it
            // made the first time.
            history.forget(jobIdOf(job.payload));
            job.recorded = false;
        }
        job.envelope = decide(job, script, history);
        if (job.recorded) {
            recordedBy_[jobIdOf(job.payload)] = frame.id;
        }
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

Plan JobDesk::answerCancel(const ReceivedFrame& frame, const Script& script, const json::object& deviceMetadata,
                           History& history) {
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
    } else if (script.envelope && refuses(*script.envelope)) {
        // A device that refuses the cancel goes on with the job: its reply
        // still comes as scripted.
    } else {
        if (job.pending) {
            job.pending->withdrawn = true;
        }
        job.cancelled = true;
        if (job.recorded) {
            history.forget(jobIdOf(job.payload));
            job.recorded = false;
        }
        answer = envelope::success(json::object{{"jobID", jobIdOf(job.payload)}});
    }
    Plan plan = scriptedPlan(frame, script, script.envelope.value_or(json::serialize(answer)), deviceMetadata);
    plan.now.insert(plan.now.begin(), crossing.begin(), crossing.end());
    return plan;
}

std::optional<std::string> JobDesk::heldAnswer(const Job& job, const History& history) const {
    const auto jobId = jobIdOf(job.payload);
    const bool holdsReconciliation = history.reconciliation(jobId) != nullptr;
    // A resend of a running job finds the record it made itself.
    if (job.recorded || (history.transaction(jobId) == nullptr && !holdsReconciliation)) {
        return std::nullopt;
    }
    const auto by = recordedBy_.find(jobId);
    const auto earlier = by != recordedBy_.end() ? jobs_.find(by->second) : jobs_.end();
    if (earlier != jobs_.end() && earlier->second.recorded) {
        const Job& made = earlier->second;
        // Its outcome is not told while its card is read: a cancel may still
        // take the record back.
        if (made.pending && !made.pending->sent) {
            return refusedJob("job \"" + jobId + "\" is still running");
        }
        if (!sameRequest(job.operation, job.payload, made.operation, made.payload)) {
            return refusedJob("job \"" + jobId + "\" already holds " + requestText(made.operation, made.payload) +
                              "; only the same request is answered again");
        }
        return answeredAgain(made.envelope, history.transaction(jobId));
    }
    return refusedJob("job \"" + jobId + "\" already holds " +
                      (holdsReconciliation ? "a reconciliation" : "a transaction"));
}

std::string JobDesk::decide(Job& job, const Script& script, History& history) {
    const auto& payload = job.payload;
    auto jobId = jobIdOf(payload);
    json::object response;
    if (job.operation == "purchase" || job.operation == "refund") {
        const auto amount = hundredthsOf(payload.at("amount"));
        if (!amount.refusal.empty()) {
            return refusedJob(amount.refusal);
        }
        std::optional<std::string> originalJobId;
        if (job.operation == "refund") {
            originalJobId = std::string(payload.at("originalJobID").as_string());
            if (auto refusal = refundRefusal(*originalJobId, amount.count, history); !refusal.empty()) {
                return refusedJob(refusal);
            }
        }
        const auto status = script.outcome.value_or("approved");
        CardPayment payment;
        payment.transactionUuid = receiptUuid();
        payment.typeCode = job.operation == "refund" ? "20" : "00";
        payment.amount = amount.count;
        payment.approved = status == "approved";
        payment.time = millisecondsNow();
        payment.sequence = static_cast<std::int64_t>(job.serial);
        response = {{"status", status}};
        if (job.operation == "purchase") {
            response["isNewTransaction"] = true;
        }
        response["transactionReceipts"] = json::array{transactionReceipt(payment)};
        history.addPayment(std::move(jobId), payment, std::string(payload.at("customerReferenceNumber").as_string()),
                           std::move(originalJobId));
    } else if (job.operation == "reverse") {
        const std::string originalJobId(payload.at("originalJobID").as_string());
        if (auto refusal = reversalRefusal(originalJobId, history); !refusal.empty()) {
            return refusedJob(refusal);
        }
        const auto status = script.outcome.value_or("finished");
        history.addReversal(jobId, originalJobId, status == "finished");
        // The receipt is the original transaction's, as the reversal leaves it.
        response = {{"status", status}, {"transactionReceipts", history.transaction(jobId)->receipts}};
    } else {
        const auto status = script.outcome.value_or("balanced");
        Settlement settlement;
        settlement.id = receiptUuid();
        settlement.time = millisecondsNow();
        settlement.sequence = static_cast<std::int64_t>(job.serial);
        settlement.balanced = status == "balanced";
        response = {{"status", status}, {"reconcileReceipt", history.settle(std::move(jobId), std::move(settlement))}};
    }
    job.recorded = true;
    return json::serialize(envelope::success(std::move(response)));
}

}  // namespace zelcora::simulator
