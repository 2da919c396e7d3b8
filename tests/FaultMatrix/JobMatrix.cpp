#include "FaultMatrix/JobMatrix.hpp"

#include "Connectivity/DeviceAccess.hpp"
#include "Networking/ScriptedTransport.hpp"
#include "Support/ManualClock.hpp"
#include "Support/RecordFixtures.hpp"
#include "Support/RunQueue.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

namespace zelcora::jobmatrix {

namespace {

namespace bj = boost::json;
using faultmatrix::domainFailure;
using faultmatrix::parseFailure;
using faultmatrix::receivedFailure;
using faultmatrix::sentFailure;
using faultmatrix::success;
using faultmatrix::timedOutFailure;
using testsupport::drain;
using PurchaseJob = ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>;

constexpr double jobTimeout = 5.0;

// The device's answers, written out here rather than taken from the SDK.
constexpr const char* acknowledgedCancel = R"({"status":"success","response":{"jobID":"JOB-1"}})";
constexpr const char* refusedCancel = R"({"status":"failure","error":{"type":"serverError","message":"Too late"}})";
constexpr const char* cancelWithoutResponse = R"({"status":"success"})";
constexpr const char* garbledCancel = "nope";
constexpr const char* purchaseCancelledByDevice = R"({"status":"failure","error":{"type":"requestCancelled"}})";

// What the application hears for each.
Outcome finishedFirst() { return receivedFailure("Job finished before it could be cancelled."); }
Outcome cancelRefusedOutcome() { return domainFailure("Server error. Reason: Too late."); }
Outcome cancelWithoutResponseOutcome() {
    return receivedFailure("Cancel result status is success but the response is missing.");
}
Outcome purchaseCancelledOutcome() { return domainFailure("Request cancelled."); }
// The scripted client refuses as a full outbox does; the request's own size
// follows, which the phone's metadata in its header makes vary.
Outcome outboxFull() {
    Outcome outcome = sentFailure("Too much is waiting to be sent: 2097152 bytes wait to be written, and the request's ");
    outcome.textIsPrefix = true;
    return outcome;
}

std::optional<Hook> hookOf(JobStatus status) {
    switch (status) {
        case JobStatus::processing: return Hook::processing;
        case JobStatus::failed: return Hook::failed;
        case JobStatus::completed: return Hook::completed;
        case JobStatus::cancelled: return Hook::cancelled;
        case JobStatus::cancelAcknowledged: return Hook::cancelAcknowledged;
        default: return std::nullopt;
    }
}

// ---- the crossing's moments ----------------------------------------------------------

// The start goes out at 0, the cancel at 1 and the device answers the cancel
// at 2; a cancel that is not answered times out at 1 + the job's time-out.
// Replies nobody asked for come at 0.5. A late device answers the cancel
// after the start's time-out, and the job after that time-out too.
constexpr double straysAt = 0.5;
constexpr double cancelAt = 1.0;
constexpr double cancelReplyAt = 2.0;
constexpr double lateCancelReplyAt = jobTimeout + 0.5;

struct Moments {
    std::optional<double> cancelReply;  // when the device answers the cancel
    double cancelAnswer = 0;            // when the cancel's handler hears, whatever from
    std::optional<double> job;          // when the device answers the purchase
};

Moments momentsOf(const CrossCell& cell) {
    const bool late = cell.quirk == Quirk::late;
    Moments at;
    switch (cell.cancel) {
        case CancelOutcome::timedOut: at.cancelAnswer = cancelAt + jobTimeout; break;
        case CancelOutcome::refusedByConnection: at.cancelAnswer = cancelAt; break;
        default:
            at.cancelReply = late ? lateCancelReplyAt : cancelReplyAt;
            at.cancelAnswer = *at.cancelReply;
            break;
    }
    if (cell.job != JobOutcome::never) {
        const double gap = late ? 0.25 : 0.5;
        at.job = at.cancelAnswer + (cell.order == Order::before ? -gap : gap);
        // A cancel the connection refused has no answer to come after.
        if (late && *at.job <= jobTimeout) at.job = lateCancelReplyAt;
    }
    return at;
}

Move cancelMove(CancelOutcome outcome) {
    switch (outcome) {
        case CancelOutcome::acknowledged: return Move::acknowledge;
        case CancelOutcome::refused: return Move::refuseCancel;
        case CancelOutcome::answeredWithoutReply: return Move::cancelWithoutReply;
        case CancelOutcome::undecodable: return Move::garbleCancel;
        default: return Move::nothing;
    }
}

// ---- the stage -------------------------------------------------------------------------

// Why a handler may go without its one answer.
enum class Excuse {
    none,
    replaced,  // a resend whose frame went out took its place
    stoodIn,   // an acknowledged cancel answered in its stead
    released,  // the application let go of the job while it waited
};

// One start or cancel the application made, and what became of it.
struct TrackedCall {
    bool isStart = true;
    std::string origin;
    std::vector<Outcome> answers;
    bool frameOut = false;
    bool returned = false;
    bool answeredBeforeReturn = false;
    Excuse excuse = Excuse::none;
    // When its wait ends by its time-out, once its frame went out.
    TimePoint deadline{};
    // Set when the device's reply to it is under way: its wait has ended,
    // though its handler has not heard yet (the status is told first).
    bool replied = false;

    // Whether it waits for the device at `now`: its frame is out, and
    // neither an answer nor its time-out ended the wait.
    bool waits(TimePoint now) const {
        return frameOut && answers.empty() && excuse == Excuse::none && !replied && now < deadline;
    }
    std::string name() const { return (isStart ? "the start " : "the cancel ") + origin; }
};

std::string describe(const std::vector<Outcome>& answers) {
    std::ostringstream text;
    text << answers.size() << " answer(s)";
    for (const Outcome& outcome : answers) text << "\n  " << outcome;
    return text.str();
}

// The scripted client, with every frame it takes passed to the stage.
class WatchedTransport final : public WebSocketTransport {
public:
    WatchedTransport(std::unique_ptr<WebSocketTransport> inner, std::function<void(const std::string&)> onWrite)
        : inner_(std::move(inner)), onWrite_(std::move(onWrite)) {}

    void setEventCallback(EventCallback callback) override { inner_->setEventCallback(std::move(callback)); }
    void connect() override { inner_->connect(); }
    WriteOutcome write(const OutgoingFrame& frame, std::function<void()> written, FrameKind kind) override {
        const WriteOutcome outcome = inner_->write(frame, std::move(written), kind);
        if (outcome.kind == WriteOutcome::Kind::queued && kind == FrameKind::message) {
            std::string bytes;
            frame.appendTo(bytes);
            onWrite_(bytes);
        }
        return outcome;
    }
    void close(std::uint16_t code) override { inner_->close(code); }

private:
    std::unique_ptr<WebSocketTransport> inner_;
    std::function<void(const std::string&)> onWrite_;
};

// A connected device with a session, its terminal's purchase, the device's
// side of the wire, and the application's side: each start and cancel it
// makes is tracked, and at most one call is made from inside a callback.
class Stage {
    // A callback into this stage that does nothing once it is going.
    template <class Body>
    auto guarded(Body body) {
        return [this, alive = std::weak_ptr<bool>(alive_), body](const auto&... args) {
            if (auto flag = alive.lock(); flag && *flag) body(*this, args...);
        };
    }

public:
    Stage() {
        drain();
        device_ = internal::Access<ZelcoraDevice>::create("10.0.0.5", 8080, std::nullopt, factory(), clock_);
        device_->onDisconnect = guarded([](Stage& s, const auto&...) { s.fire(Hook::disconnect); });
        device_->onLogout = guarded([](Stage& s, const auto&...) { s.fire(Hook::logout); });
        device_->onPause = guarded([](Stage& s) { s.fire(Hook::pause); });
        device_->onTerminalDisconnect = guarded([](Stage& s, const auto&...) { s.fire(Hook::terminalDisconnect); });
        drain();  // the device's subscriptions take effect
        device_->connect(2.0, [](bool) {});
        emit(WebSocketEvent::Kind::connected);
        terminal_ = device_->terminal("terminal-token", "user-token", true);
        user_ = device_->user("user-token");
        job_ = terminal_->purchase("JOB-1", "INV-1", 12.5, true, false, true, 60, jobTimeout);
        job_->onStatusChange = guarded([](Stage& s, JobStatus status) { s.onStatus(status); });
        job_->onEvent = guarded([](Stage& s, const ReadingProgress&) { s.onEvent(); });
        drain();  // the session's subscriptions take effect
    }

    ~Stage() {
        *alive_ = false;
        job_.reset();
        user_.reset();
        terminal_.reset();
        device_.reset();
        drain();
    }

    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // The first time `hook`'s callback runs, `call` is made from inside it.
    void arm(Hook hook, Call call) { armed_ = std::pair(hook, call); }
    bool fired() const { return fired_; }

    void play(Move move) {
        switch (move) {
            case Move::start: start("of the application"); break;
            case Move::cancel: cancel("of the application"); break;
            case Move::approve: approve(); break;
            case Move::failJob: answerJob(purchaseCancelledByDevice); break;
            case Move::acknowledge: answerCancel(acknowledgedCancel); break;
            case Move::refuseCancel: answerCancel(refusedCancel); break;
            case Move::cancelWithoutReply: answerCancel(cancelWithoutResponse); break;
            case Move::garbleCancel: answerCancel(garbledCancel); break;
            case Move::progress: progress(std::nullopt); break;
            case Move::dropTerminal: progress("terminalDisconnected"); break;
            case Move::timeOut: elapse(jobTimeout); break;
            case Move::disconnect: emit(WebSocketEvent::Kind::disconnected); break;
            case Move::logout: deliver(frame("DEVICE-1", "logout")); break;
            case Move::pause: deliver(frame("DEVICE-1", "pause")); break;
            case Move::nothing: break;
        }
        drain();
    }

    void elapse(double seconds) {
        clock_.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        drain();
    }

    // Runs the clock past every time-out, a second at a time.
    void runOut() {
        for (int second = 0; second < 3 * static_cast<int>(jobTimeout); ++second) elapse(1.0);
    }

    // While set, the WebSocket client refuses every frame.
    void refuseWrites(bool refuse) { clients_.last().refusesWrites = refuse; }

    // From now on the device sends each final reply twice, and a progress
    // event after the job's.
    void repeatReplies() { repeats_ = true; }
    // The operations the device names on the job's progress events and on
    // its final reply to the job.
    void tag(std::string eventOperation, std::string replyOperation) {
        eventOperation_ = std::move(eventOperation);
        replyOperation_ = std::move(replyOperation);
    }
    // How many progress events reached onEvent.
    int eventsHeard() const { return events_; }
    // Replies nobody asked for: a cancel refusal under the job's id, and an
    // approval under an id no request of the job used.
    void sendStrays() {
        deliver(frame(messageId_, "cancel", "request", refusedCancel));
        deliver(frame("STRAY-ID", "purchase", "request", testsupport::fixtureText("purchase-reply.json")));
        drain();
    }

    std::optional<JobStatus> status() const { return job_ ? std::optional(job_->status()) : std::nullopt; }
    // The job's status right after the device's approval reached the SDK.
    std::optional<JobStatus> statusAfterApproval() const { return statusAfterApproval_; }

    // The answers of the first start or cancel the application made.
    std::vector<Outcome> answersOfFirst(bool isStart) const {
        for (const TrackedCall& call : calls_) {
            if (call.isStart == isStart) return call.answers;
        }
        ADD_FAILURE() << "no " << (isStart ? "start" : "cancel") << " was made";
        return {};
    }

    // The rules every run ends by.
    void judge() const {
        for (const TrackedCall& call : calls_) {
            SCOPED_TRACE(call.name());
            switch (call.excuse) {
                case Excuse::none:
                    EXPECT_EQ(call.answers.size(), 1u) << describe(call.answers) << ", expected exactly one";
                    break;
                case Excuse::replaced:
                    EXPECT_TRUE(call.answers.empty())
                        << describe(call.answers) << ", expected none: a resend whose frame went out took its place";
                    break;
                case Excuse::stoodIn:
                    EXPECT_TRUE(call.answers.empty())
                        << describe(call.answers) << ", expected none: the acknowledged cancel answered in its stead";
                    break;
                case Excuse::released:
                    EXPECT_LE(call.answers.size(), 1u) << describe(call.answers) << ", expected one at most";
                    break;
            }
            if (call.frameOut) {
                EXPECT_FALSE(call.answeredBeforeReturn) << "answered before the call returned, though its frame went out";
            } else {
                EXPECT_TRUE(call.answeredBeforeReturn) << "sent nothing, and was not answered before the call returned";
                if (!call.answers.empty()) {
                    EXPECT_EQ(call.answers.front().transport, MessageTransportError::Kind::failedToBeSent)
                        << "sent nothing, and was answered " << call.answers.front();
                }
            }
        }
    }

private:
    WebSocketFactory factory() {
        return [this, alive = std::weak_ptr<bool>(alive_), scripted = clients_.factory()](WebSocketRequest request) {
            return std::make_unique<WatchedTransport>(scripted(std::move(request)),
                                                      [this, alive](const std::string& frame) {
                                                          if (auto flag = alive.lock(); flag && *flag) onWrite(frame);
                                                      });
        };
    }

    // ---- the application's side ----

    void start(const std::string& origin) {
        if (!job_) return;
        const std::size_t index = track(true, origin);
        active_.push_back(index);
        job_->start(guarded([index](Stage& s, const PurchaseJob::StartResult& result) {
            s.answered(index, faultmatrix::outcomeOf(result));
        }));
        active_.pop_back();
        calls_[index].returned = true;
    }

    void cancel(const std::string& origin) {
        if (!job_) return;
        const std::size_t index = track(false, origin);
        active_.push_back(index);
        job_->cancel(guarded([index](Stage& s, const PurchaseJob::CancelResult& result) {
            s.answered(index, faultmatrix::outcomeOf(result));
        }));
        active_.pop_back();
        calls_[index].returned = true;
    }

    void release() {
        excuseWaiting(Excuse::released, false, std::nullopt);
        job_.reset();
    }

    std::size_t track(bool isStart, const std::string& origin) {
        TrackedCall call;
        call.isStart = isStart;
        call.origin = origin;
        calls_.push_back(std::move(call));
        return calls_.size() - 1;
    }

    void answered(std::size_t index, Outcome outcome) {
        TrackedCall& call = calls_[index];
        call.answers.push_back(outcome);
        if (!call.returned) call.answeredBeforeReturn = true;
        const bool isStart = call.isStart;
        if (!isStart && outcome.succeeded()) excuseWaiting(Excuse::stoodIn, true, std::nullopt);
        fire(isStart ? Hook::startHandler : Hook::cancelHandler);
    }

    // Excuses every call (or every start) that waits now, but `except`.
    void excuseWaiting(Excuse excuse, bool startsOnly, std::optional<std::size_t> except) {
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            TrackedCall& call = calls_[i];
            if (i == except || !call.waits(clock_.now()) || (startsOnly && !call.isStart)) continue;
            call.excuse = excuse;
        }
    }

    void fire(Hook hook) {
        if (!armed_ || armed_->first != hook || fired_) return;
        fired_ = true;
        const std::string origin = "from inside " + std::string(hookRow(hook).name);
        switch (armed_->second) {
            case Call::start: start(origin); break;
            case Call::startRefused:
                refuseWrites(true);
                start(origin);
                refuseWrites(false);
                break;
            case Call::cancel: cancel(origin); break;
            case Call::cancelRefused:
                refuseWrites(true);
                cancel(origin);
                refuseWrites(false);
                break;
            case Call::release: release(); break;
        }
    }

    void onStatus(JobStatus status) {
        if (status == JobStatus::processing) expectOwnFrameOut(true, status);
        if (status == JobStatus::cancelled) expectOwnFrameOut(false, status);
        if (auto hook = hookOf(status)) fire(*hook);
    }

    // A status is told only once the frame of the call that caused it is out.
    void expectOwnFrameOut(bool isStart, JobStatus status) const {
        const TrackedCall* call = active_.empty() ? nullptr : &calls_[active_.back()];
        EXPECT_TRUE(call && call->isStart == isStart && call->frameOut)
            << "told " << rawValue(status) << " before the frame of " << (call ? call->name() : "no call")
            << " was on the wire";
    }

    void onEvent() {
        EXPECT_FALSE(cancelOut_) << "progress reached onEvent after a cancel went out";
        ++events_;
        fire(Hook::event);
    }

    // A frame the SDK wrote: the job's frames are judged as they go out.
    void onWrite(const std::string& text) {
        const bj::object message = bj::parse(text).as_object();
        const bj::object& header = message.at("header").as_object();
        const std::string operation(header.at("operation").as_string());
        const bool isRequest = operation == "purchase";
        if (!isRequest && operation != "cancel") return;

        const std::string id(header.at("id").as_string());
        if (messageId_.empty()) messageId_ = id;
        EXPECT_EQ(id, messageId_) << "a " << operation << " frame under another id than the job's first";
        if (active_.empty()) {
            ADD_FAILURE() << "a " << operation << " frame went out outside any call";
            return;
        }
        const std::size_t index = active_.back();
        TrackedCall& call = calls_[index];
        EXPECT_EQ(call.isStart, isRequest) << call.name() << " wrote a " << operation << " frame";
        EXPECT_FALSE(call.frameOut) << call.name() << " wrote a second frame";
        call.frameOut = true;
        call.deadline = clock_.now() + toDuration(jobTimeout);

        const bj::value* retries = header.if_contains("retries");
        if (isRequest) {
            const std::string carried = retries ? bj::serialize(*retries) : "(absent)";
            EXPECT_EQ(carried, std::to_string(requestsOut_))
                << "the retries of job request frame number " << requestsOut_ << " on the wire";
            ++requestsOut_;
            purchaseUnanswered_ = true;
            excuseWaiting(Excuse::replaced, true, index);
        } else {
            EXPECT_EQ(retries, nullptr) << "a cancel frame carries retries";
            EXPECT_GT(requestsOut_, 0) << "a cancel went out before the job request it cancels";
            ++cancelsUnanswered_;
            cancelOut_ = true;
        }
    }

    // ---- the device's side: it answers only what it was sent ----

    std::optional<std::size_t> waitingStart() const {
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            if (calls_[i].isStart && calls_[i].waits(clock_.now())) return i;
        }
        return std::nullopt;
    }

    void approve() {
        if (!purchaseUnanswered_) return;
        const std::optional<std::size_t> owed = waitingStart();
        answerJob(testsupport::fixtureText("purchase-reply.json"));
        statusAfterApproval_ = status();
        if (owed) {
            const TrackedCall& call = calls_[*owed];
            EXPECT_TRUE(call.answers.size() == 1 && call.answers.front().succeeded())
                << "the device's approval was lost while " << call.name() << " waited for it: "
                << describe(call.answers);
        }
    }

    void answerJob(const std::string& payload) {
        if (!purchaseUnanswered_) return;
        purchaseUnanswered_ = false;
        // The reply goes to the start that waits, if one does.
        if (auto waiting = waitingStart()) calls_[*waiting].replied = true;
        deliverFinal(frame(messageId_, replyOperation_, "request", payload));
        if (repeats_) {
            const int before = events_;
            deliver(frame(messageId_, eventOperation_, "event", "reading"));
            EXPECT_EQ(events_, before) << "a progress event after the job's final reply reached onEvent";
        }
    }

    void answerCancel(const std::string& payload) {
        if (cancelsUnanswered_ == 0) return;
        --cancelsUnanswered_;
        deliverFinal(frame(messageId_, "cancel", "request", payload));
    }

    // A final reply, twice over when the device repeats itself.
    void deliverFinal(const bj::object& message) {
        deliver(message);
        if (repeats_) deliver(message);
    }

    // A progress event of the purchase, with the authorization status given.
    void progress(std::optional<std::string> status) {
        if (!purchaseUnanswered_) return;
        deliver(frame(messageId_, eventOperation_, "event", "reading", std::move(status)));
    }

    static bj::object frame(const std::string& id, std::string_view operation, std::string_view type = "request",
                            std::optional<std::string> payload = std::nullopt,
                            std::optional<std::string> status = std::nullopt) {
        bj::object header{{"id", id}, {"type", type}, {"operation", operation}};
        if (status) header["authInfo"] = bj::object{{"status", *status}};
        bj::object message{{"header", std::move(header)}};
        if (payload) message["payload"] = *payload;
        return message;
    }

    void deliver(const bj::object& message) {
        WebSocketEvent event;
        event.kind = WebSocketEvent::Kind::binary;
        event.data = bj::serialize(message);
        emit(event);
    }
    void emit(WebSocketEvent::Kind kind) {
        WebSocketEvent event;
        event.kind = kind;
        emit(event);
    }
    // Nothing arrives once the SDK let go of the client.
    void emit(const WebSocketEvent& event) {
        auto callback = clients_.last().callback;
        if (callback) callback(event);
    }

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    testsupport::ManualClock clock_;
    testsupport::ScriptedClients clients_;
    std::shared_ptr<ZelcoraDevice> device_;
    std::shared_ptr<ZelcoraTerminal> terminal_;
    std::shared_ptr<ZelcoraUser> user_;
    std::shared_ptr<PurchaseJob> job_;

    std::optional<std::pair<Hook, Call>> armed_;
    bool fired_ = false;
    std::vector<TrackedCall> calls_;
    std::vector<std::size_t> active_;  // the calls under way, innermost last

    std::string messageId_;
    int requestsOut_ = 0;
    int cancelsUnanswered_ = 0;
    bool purchaseUnanswered_ = false;
    bool cancelOut_ = false;
    bool repeats_ = false;
    std::string eventOperation_ = "purchase";
    std::string replyOperation_ = "purchase";
    int events_ = 0;
    std::optional<JobStatus> statusAfterApproval_;
};

// ---- names -------------------------------------------------------------------------------

std::string_view nameOf(Move move) {
    switch (move) {
        case Move::start: return "the application starts the job";
        case Move::cancel: return "the application cancels the job";
        case Move::approve: return "the device approves the purchase";
        case Move::failJob: return "the device fails the purchase";
        case Move::acknowledge: return "the device acknowledges the cancel";
        case Move::refuseCancel: return "the device refuses the cancel";
        case Move::cancelWithoutReply: return "the device answers the cancel without a response";
        case Move::garbleCancel: return "the device's answer to the cancel does not decode";
        case Move::progress: return "a progress event";
        case Move::dropTerminal: return "a progress event says the terminal is disconnected";
        case Move::timeOut: return "the job times out";
        case Move::disconnect: return "the device disconnects";
        case Move::logout: return "the device logs the user out";
        case Move::pause: return "the device pauses";
        case Move::nothing: return "the device answers nothing";
    }
    return "";
}

std::string_view nameOf(Call call) {
    switch (call) {
        case Call::start: return "start";
        case Call::startRefused: return "a start the connection refuses";
        case Call::cancel: return "cancel";
        case Call::cancelRefused: return "a cancel the connection refuses";
        case Call::release: return "letting the job go";
    }
    return "";
}

std::string_view nameOf(CancelOutcome outcome) {
    switch (outcome) {
        case CancelOutcome::acknowledged: return "the cancel acknowledged";
        case CancelOutcome::refused: return "the cancel refused by the device";
        case CancelOutcome::answeredWithoutReply: return "the cancel answered without a response";
        case CancelOutcome::undecodable: return "the cancel's answer undecodable";
        case CancelOutcome::timedOut: return "the cancel timed out";
        case CancelOutcome::refusedByConnection: return "the cancel refused by the connection";
    }
    return "";
}

std::string_view nameOf(Quirk quirk) {
    switch (quirk) {
        case Quirk::none: return "";
        case Quirk::repeats: return ", each final reply sent twice";
        case Quirk::strays: return ", after replies nobody asked for";
        case Quirk::late: return ", every answer after the start timed out";
    }
    return "";
}

struct TagRow {
    Tag tag;
    std::string_view key;
    std::string_view event;
    std::string_view reply;
};
constexpr TagRow tagRows[] = {
    {Tag::own, "Own", "purchase", "purchase"},
    {Tag::otherJob, "OtherJob", "refund", "refund"},
    {Tag::cancel, "Cancel", "cancel", "purchase"},
    {Tag::query, "Query", "userInfo", "userInfo"},
};
const TagRow& tagRow(Tag tag) {
    return *std::find_if(std::begin(tagRows), std::end(tagRows), [tag](const TagRow& row) { return row.tag == tag; });
}

std::string_view nameOf(JobOutcome outcome) {
    switch (outcome) {
        case JobOutcome::approved: return "the purchase approved";
        case JobOutcome::failed: return "the purchase failed by the device";
        case JobOutcome::never: return "the purchase never answered";
    }
    return "";
}

}  // namespace

// ---- a public call from inside each callback ---------------------------------------------

const std::vector<HookRow>& hookRows() {
    static const std::vector<HookRow> rows{
        {Hook::processing, "StatusProcessing", "onStatusChange(processing)", {Move::start}},
        {Hook::failed, "StatusFailed", "onStatusChange(failed)", {Move::start, Move::failJob}},
        {Hook::completed, "StatusCompleted", "onStatusChange(completed)", {Move::start, Move::approve}},
        {Hook::cancelled, "StatusCancelled", "onStatusChange(cancelled)", {Move::start, Move::cancel}},
        {Hook::cancelAcknowledged,
         "StatusCancelAcknowledged",
         "onStatusChange(cancelAcknowledged)",
         {Move::start, Move::cancel, Move::acknowledge}},
        {Hook::event, "Event", "onEvent", {Move::start, Move::progress}},
        {Hook::startHandler, "StartHandler", "the start's handler", {Move::start, Move::timeOut}},
        {Hook::cancelHandler, "CancelHandler", "the cancel's handler", {Move::start, Move::cancel, Move::refuseCancel}},
        {Hook::disconnect, "Disconnect", "onDisconnect", {Move::start, Move::disconnect}},
        {Hook::logout, "Logout", "onLogout", {Move::start, Move::logout}},
        {Hook::pause, "Pause", "onPause", {Move::start, Move::pause}},
        {Hook::terminalDisconnect, "TerminalDisconnect", "onTerminalDisconnect", {Move::start, Move::dropTerminal}},
    };
    return rows;
}

const HookRow& hookRow(Hook hook) {
    const auto& rows = hookRows();
    return *std::find_if(rows.begin(), rows.end(), [hook](const HookRow& row) { return row.hook == hook; });
}

std::string cellName(const CallbackCell& cell) {
    return std::string(nameOf(cell.call)) + " from inside " + std::string(cell.hook->name) + ", then " +
           std::string(nameOf(cell.answer));
}

std::optional<std::string_view> skipReason(const CallbackCell& cell) {
    const auto count = [&](Move move) { return std::count(cell.hook->leadUp.begin(), cell.hook->leadUp.end(), move); };
    if (cell.answer != Move::nothing && count(Move::disconnect) > 0) {
        return "the session ended: nothing the device sends arrives";
    }
    if (cell.answer == Move::acknowledge || cell.answer == Move::refuseCancel) {
        const auto cancels = count(Move::cancel) + (cell.call == Call::cancel ? 1 : 0);
        if (cancels == count(Move::acknowledge) + count(Move::refuseCancel)) return "the device has no cancel to answer";
    }
    if (cell.answer == Move::approve && count(Move::approve) + count(Move::failJob) > 0 && cell.call != Call::start) {
        return "the device answered the purchase already, and nothing sent it again";
    }
    return std::nullopt;
}

void run(const CallbackCell& cell) {
    Stage stage;
    stage.arm(cell.hook->hook, cell.call);
    for (Move move : cell.hook->leadUp) stage.play(move);
    EXPECT_TRUE(stage.fired()) << cell.hook->name << " never ran";
    stage.play(cell.answer);
    stage.runOut();
    stage.judge();
}

// ---- the cancel's outcome crossed with the job's -------------------------------------------

std::string_view key(Tag tag) { return tagRow(tag).key; }

std::string cellName(const CrossCell& cell) {
    std::string name = std::string(nameOf(cell.cancel)) + ", " + std::string(nameOf(cell.job));
    if (cell.job != JobOutcome::never) name += cell.order == Order::before ? " before that" : " after that";
    name += nameOf(cell.quirk);
    if (cell.tag != Tag::own) {
        const TagRow& row = tagRow(cell.tag);
        name += ", events naming " + std::string(row.event) + " and the purchase's reply naming " +
                std::string(row.reply);
    }
    return name;
}

std::optional<std::string_view> skipReason(const CrossCell& cell) {
    if (cell.job == JobOutcome::never && cell.order == Order::after) {
        return "an outcome that never comes has no order: the cell before runs it";
    }
    if (cell.cancel == CancelOutcome::refusedByConnection && cell.job != JobOutcome::never &&
        cell.order == Order::before) {
        return "the connection refuses the cancel as it is made: an outcome before that is one the cancel never met";
    }
    if (cell.quirk == Quirk::late && cell.job == JobOutcome::never &&
        (cell.cancel == CancelOutcome::timedOut || cell.cancel == CancelOutcome::refusedByConnection)) {
        return "the device sends nothing that could come late: the plain cell runs it";
    }
    return std::nullopt;
}

// Plays the cell's moments by the job's promises: what waits under the
// job's message id, and who hears each answer.
Prediction predict(const CrossCell& cell) {
    const Moments at = momentsOf(cell);
    Prediction p;
    p.status = JobStatus::processing;  // the start's frame went out at 0
    bool startWaits = true;
    bool cancelWaits = false;
    bool stoodIn = false;
    std::optional<Outcome> start;
    std::optional<Outcome> cancel;

    const auto cancelCall = [&] {
        if (cell.cancel == CancelOutcome::refusedByConnection) {
            cancel = outboxFull();  // nothing else changes
            return;
        }
        cancelWaits = true;
        p.status = JobStatus::cancelled;
    };
    // The job's own reply: the start's while it waits. An approval tells a
    // waiting cancel that the job finished first; a failure leaves it
    // waiting for its own answer. When no start waits, the reply changes
    // nothing else.
    const auto jobReply = [&] {
        const bool approved = cell.job == JobOutcome::approved;
        if (startWaits) {
            startWaits = false;
            start = approved ? success() : purchaseCancelledOutcome();
            p.approvalReachesJob = approved;
            p.status = approved ? JobStatus::completed : JobStatus::failed;
        }
        if (approved && cancelWaits) {
            cancelWaits = false;
            cancel = finishedFirst();
        }
    };
    // The cancel's reply answers only a waiting cancel, never the start.
    const auto cancelReply = [&] {
        if (!cancelWaits) return;
        cancelWaits = false;
        switch (cell.cancel) {
            case CancelOutcome::acknowledged:
                // The device will not answer the job request: this answer stands in for it.
                stoodIn = startWaits;
                startWaits = false;
                p.status = JobStatus::cancelAcknowledged;
                cancel = success();
                break;
            case CancelOutcome::refused: cancel = cancelRefusedOutcome(); break;
            case CancelOutcome::answeredWithoutReply: cancel = cancelWithoutResponseOutcome(); break;
            case CancelOutcome::undecodable: cancel = parseFailure(); break;
            default: break;
        }
    };
    const auto startTimeOut = [&] {
        if (!startWaits) return;
        startWaits = false;
        start = timedOutFailure();
        p.status = JobStatus::failed;
    };
    const auto cancelTimeOut = [&] {
        if (!cancelWaits) return;
        cancelWaits = false;
        cancel = timedOutFailure();
    };

    std::vector<std::pair<double, std::function<void()>>> moments{
        {cancelAt, cancelCall}, {jobTimeout, startTimeOut}, {cancelAt + jobTimeout, cancelTimeOut}};
    // A repeated reply is played again at once: the model's rules must make
    // it change nothing. Replies nobody asked for have no moment: nothing
    // waits for them.
    const int copies = cell.quirk == Quirk::repeats ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy) {
        if (at.cancelReply) moments.emplace_back(*at.cancelReply, cancelReply);
        if (at.job) moments.emplace_back(*at.job, jobReply);
    }
    std::stable_sort(moments.begin(), moments.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& moment : moments) moment.second();

    if (stoodIn) {
        p.start = Expected{&faultmatrix::replacedStart, {}};
    } else {
        EXPECT_TRUE(start.has_value()) << "the model leaves the start unanswered";
        p.start = Expected{nullptr, start.value_or(success())};
    }
    EXPECT_TRUE(cancel.has_value()) << "the model leaves the cancel unanswered";
    p.cancel = Expected{nullptr, cancel.value_or(success())};
    return p;
}

void run(const CrossCell& cell) {
    const Moments at = momentsOf(cell);
    Stage stage;
    if (cell.quirk == Quirk::repeats) stage.repeatReplies();
    stage.tag(std::string(tagRow(cell.tag).event), std::string(tagRow(cell.tag).reply));
    stage.play(Move::start);
    stage.play(Move::progress);
    EXPECT_EQ(stage.eventsHeard(), 1) << "a progress event while the start waited did not reach onEvent";
    if (cell.quirk == Quirk::strays) {
        stage.elapse(straysAt);
        stage.sendStrays();
        stage.elapse(cancelAt - straysAt);
    } else {
        stage.elapse(cancelAt);
    }
    stage.refuseWrites(cell.cancel == CancelOutcome::refusedByConnection);
    stage.play(Move::cancel);
    stage.refuseWrites(false);
    // Dropped once the cancel went out (onEvent judges it); heard otherwise.
    stage.play(Move::progress);

    std::vector<std::pair<double, Move>> moves;
    if (at.cancelReply) moves.emplace_back(*at.cancelReply, cancelMove(cell.cancel));
    if (at.job) moves.emplace_back(*at.job, cell.job == JobOutcome::approved ? Move::approve : Move::failJob);
    std::sort(moves.begin(), moves.end());
    double now = cancelAt;
    for (const auto& [time, move] : moves) {
        stage.elapse(time - now);
        now = time;
        stage.play(move);
    }
    stage.runOut();
    stage.judge();

    const Prediction expected = predict(cell);
    EXPECT_TRUE(faultmatrix::answeredAsExpected(stage.answersOfFirst(true), expected.start)) << "the start's handler";
    EXPECT_TRUE(faultmatrix::answeredAsExpected(stage.answersOfFirst(false), expected.cancel)) << "the cancel's handler";
    ASSERT_TRUE(stage.status());
    EXPECT_EQ(rawValue(*stage.status()), rawValue(expected.status)) << "the job's final status";
    if (cell.job == JobOutcome::approved) {
        const bool reached = stage.statusAfterApproval() == JobStatus::completed;
        EXPECT_EQ(reached, expected.approvalReachesJob)
            << (expected.approvalReachesJob ? "the approval was dropped, though a request waited for it"
                                            : "the approval reached a job that no request of it waited for");
    }
}

}  // namespace zelcora::jobmatrix
