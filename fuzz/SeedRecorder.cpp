// Records what the device simulator sends in one session that runs every
// operation: as it succeeds, with each error its channel may bring, and with
// the faults a device may commit (a reply without its response, a broken
// frame, an authorisation status); beside them a payment job's progress
// events and the device's own messages. Every frame goes to OUTPUT_DIR as it
// came, and the reply envelope of its payload beside it: the seeds of the
// reply fuzz target, so that fuzzing starts from what a device sends and the
// seeds follow the simulator as it changes.
//
//   zelcora_seed_recorder OUTPUT_DIR
//
// The phone's side is the SDK's own connection object, so the requests are
// the SDK's; a frame is recorded as the WebSocket client hands it over.

#include "Authentication/AuthenticationPayload.hpp"
#include "Job/JobPayloadsCoding.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Terminal/TerminalPayloadsCoding.hpp"
#include "simulator/DeviceSimulator.hpp"

#include <zelcora/DebugConsole.hpp>
#include <zelcora/MainQueue.hpp>

#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zelcora;
using namespace std::chrono_literals;
using simulator::DeviceSimulator;
using simulator::Malformation;
using simulator::Script;
namespace fs = std::filesystem;

// The sample account book's first user, her first terminal and the one-time password.
const simulator::Accounts book = simulator::Accounts::sample();
// Read once, at static initialisation, so the sample book must have at least one user with a
// mobile number and one merchant with a terminal, or front() and value() fail before main runs.
const std::string userToken = book.users.front().token;
const std::string terminalToken = book.merchants.front().terminals.front().token;
const std::string mobile = book.users.front().mobile.value();
const std::string otp = book.otp;

// Hands every frame to `frames` before the connection object reads it.
class RecordingClient final : public WebSocketTransport {
public:
    // Takes ownership of the real client and shares the frame list with the Recorder, so the
    // frames it records are the ones the Recorder counts and writes.
    RecordingClient(std::unique_ptr<WebSocketTransport> client, std::shared_ptr<std::vector<std::string>> frames)
        : client_(std::move(client)), frames_(std::move(frames)) {}

    void setEventCallback(EventCallback callback) override {
        // The wrapper keeps its own copy of the shared pointer, so the frame list stays alive as
        // long as the callback does, whichever object goes first.
        client_->setEventCallback([frames = frames_, callback = std::move(callback)](const WebSocketEvent& event) {
            using Kind = WebSocketEvent::Kind;
            // Only binary and text events are recorded; other event kinds reach the connection
            // object without being recorded.
            if (event.kind == Kind::binary || event.kind == Kind::text) frames->push_back(event.data);
            // The frame is pushed before the callback runs, so by the time a request's answer
            // arrives its reply frame is already counted.
            callback(event);
        });
    }
    // The rest only forwards, so outgoing frames are never recorded; the seeds are only what the
    // device sends.
    void connect() override { client_->connect(); }
    WriteOutcome write(const OutgoingFrame& frame, std::function<void()> written, FrameKind kind) override {
        return client_->write(frame, std::move(written), kind);
    }
    void close(std::uint16_t code) override { client_->close(code); }

private:
    std::unique_ptr<WebSocketTransport> client_;
    std::shared_ptr<std::vector<std::string>> frames_;
};

// Runs the main queue one handler at a time, waiting at most 10 ms for each, until `done` holds or
// 5 seconds pass. Calling restart before each step lets the queue run again after a step left it
// stopped for lack of work.
bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        mainQueue().restart();
        mainQueue().run_one_for(10ms);
    }
    // Checked once more after the loop, so a condition met by the last handler still counts as
    // success even at the deadline.
    return done();
}

class Recorder {
public:
    explicit Recorder(fs::path directory) : directory_(std::move(directory)) {
        // Every WebSocket client the network makes is wrapped in a RecordingClient over the same
        // frame list; device_ and frames_ are declared before network_, so both exist when this
        // runs.
        network_ = ZelcoraNetwork::create(device_.address(), device_.port(), [frames = frames_](WebSocketRequest r) {
            return std::make_unique<RecordingClient>(makeBeastWebSocket(std::move(r)), frames);
        });
    }
    // Disconnects and drops the network, then polls the queue, so handlers posted by the
    // disconnect run while device_ and frames_ still exist.
    ~Recorder() {
        network_->disconnect();
        network_.reset();
        mainQueue().restart();
        mainQueue().poll();
    }

    DeviceSimulator& device() { return device_; }
    bool failed() const { return failed_; }

    bool connect() {
        std::optional<bool> connected;
        // The callback only records the outcome; the wait ends when it has run, and a refusal and
        // a timeout both return false.
        network_->connect(5.0, [&connected](bool ok) { connected = ok; });
        return runUntil([&] { return connected.has_value(); }) && *connected;
    }

    // Sends `message`, answered as `script` says when one is given, and
    // records what the device sends until the request has its answer and at
    // least `frames` frames came. A reply the connection drops leaves the
    // request to its `timeout`.
    template <class Payload>
    void ask(const std::string& name, const NetworkMessage<Payload>& message, std::optional<Script> script = {},
             double timeout = 5.0, std::size_t frames = 1) {
        // The script is handed to the device under the message's operation name, so the message
        // must have a header with an operation.
        if (script) device_.scriptNext(rawValue(*message.header->operation), std::move(*script));
        // Frames are counted from here, so write() takes only what came after this request was
        // sent.
        const std::size_t before = frames_->size();
        bool answered = false;
        // Any result ends the wait, a failure or a timeout included, so a faulty reply still lets
        // recording move on.
        network_->request(message, timeout, [&answered](const ReplyResult&) { answered = true; });
        // With frames = 2, as for the duplicated reply, the wait lasts until the answer has come
        // and two new frames are in the list; if that never happens, nothing is written for this
        // name.
        if (!runUntil([&] { return answered && frames_->size() >= before + frames; })) return fail(name);
        write(name, before);
    }

    // Records what the device sends of its own accord.
    void await(const std::string& name, bool sent) {
        const std::size_t before = frames_->size();
        // A false `sent` counts as a failure at once; otherwise any one new frame ends the wait.
        if (!sent || !runUntil([&] { return frames_->size() > before; })) return fail(name);
        write(name, before);
    }

private:
    void fail(const std::string& name) {
        // Failing only logs and marks the run, so later cases are still recorded and main exits
        // with 1.
        std::cerr << "zelcora_seed_recorder: no answer to " << name << "\n";
        failed_ = true;
    }

    // Each frame since `from`, and the payload it carries when that is text.
    void write(const std::string& name, std::size_t from) {
        for (std::size_t i = from; i < frames_->size(); ++i) {
            const std::string& frame = (*frames_)[i];
            // One frame gives "name.json"; several give "name-0.json", "name-1.json" and so on,
            // numbered from the first new frame.
            const std::string base = name + (frames_->size() - from > 1 ? "-" + std::to_string(i - from) : "");
            // Binary mode writes the frame byte for byte, with no newline translation.
            std::ofstream(directory_ / (base + ".json"), std::ios::binary) << frame;
            boost::system::error_code ec;
            const auto parsed = boost::json::parse(frame, ec);
            // A payload file is written only when the frame parses as a JSON object whose
            // "payload" is a string. A frame that is not JSON, or whose payload is an object, gets
            // just its .json file.
            const auto* payload = !ec && parsed.is_object() ? parsed.as_object().if_contains("payload") : nullptr;
            if (payload != nullptr && payload->is_string()) {
                std::ofstream(directory_ / (base + ".payload.json"), std::ios::binary) << payload->as_string().c_str();
            }
        }
    }

    fs::path directory_;
    DeviceSimulator device_;
    std::shared_ptr<std::vector<std::string>> frames_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<ZelcoraNetwork> network_;
    bool failed_ = false;
};

// ---- the requests, as the SDK's objects build them ---------------------------

AuthInfo forUser(const std::string& token = userToken) {
    // A user's requests carry the user token alone.
    return AuthInfo(token);
}

AuthInfo forTerminal(const std::string& token = terminalToken) {
    // A terminal's requests carry the user token together with the terminal's token.
    return AuthInfo(userToken, token);
}

NetworkMessage<AuthenticationPayload> login(AuthenticationMethod method, const std::string& identity,
                                            std::optional<std::string> password = std::nullopt) {
    // Giving a password turns the request into verify; without one it is authenticate.
    return NetworkMessage<AuthenticationPayload>(
        password ? OperationType::verify : OperationType::authenticate, std::nullopt,
        AuthenticationPayload{method, identity, true, 60, std::move(password)});
}

NetworkMessage<GeneralPayload> general(OperationType operation, AuthInfo auth = forUser()) {
    return NetworkMessage<GeneralPayload>(operation, std::move(auth), GeneralPayload{true, 60});
}

// A job's first request carries the retry count 0.
template <class Payload>
NetworkMessage<Payload> job(OperationType operation, Payload payload) {
    NetworkMessage<Payload> message(operation, forTerminal(), std::move(payload));
    // Set by hand because the constructor leaves retries unset; recordJobs clears it again to
    // record the reply to an unnumbered job.
    message.header->retries = 0;
    return message;
}

NetworkMessage<PurchasePayload> purchase(const std::string& jobID) {
    return job(OperationType::purchase, PurchasePayload(jobID, "INV-7", 12.5, true, true, false, 60));
}

NetworkMessage<QueryPayload> lookUp(OperationType operation, const std::string& jobID, AuthInfo auth = forTerminal()) {
    return NetworkMessage<QueryPayload>(operation, std::move(auth), QueryPayload(jobID, false, 30));
}

NetworkMessage<TransactionListPayload> page(OperationType operation, std::int64_t number) {
    // Milliseconds since the epoch; adding 86,400,000 ms puts the list's upper bound one day after
    // now.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return NetworkMessage<TransactionListPayload>(operation, forTerminal(),
                                                  TransactionListPayload(5, number, 0, now + 86'400'000));
}

void recordAccounts(Recorder& r) {
    using Op = OperationType;
    // The requests run one at a time on one connection, each waiting for its answer before the
    // next is sent.
    r.ask("authenticate-mobile", login(AuthenticationMethod::mobile, mobile));
    r.ask("verify-wrong-password", login(AuthenticationMethod::mobile, mobile, "000000"));
    r.ask("verify", login(AuthenticationMethod::mobile, mobile, otp));
    r.ask("authenticate-email", login(AuthenticationMethod::email, "sara@example.com"));
    r.ask("authenticate-unknown-user", login(AuthenticationMethod::mobile, "+966599999999"));
    r.ask("authenticate-jwt-with-terminal", login(AuthenticationMethod::jwt, "jwt-omar"));
    r.ask("authenticate-unknown-jwt", login(AuthenticationMethod::jwt, "jwt-nobody"));
    // The terminal id is part of the seed name, so each terminal's reply gets its own file.
    for (const std::string& tid : {"T1001", "T1002", "T9999"}) {
        r.ask("connectToTerminal-" + tid, NetworkMessage<TerminalQueryPayload>(Op::connectToTerminal, forUser(),
                                                                               TerminalQueryPayload{tid, true, 60}));
    }
    r.ask("userInfo", general(Op::userInfo));
    r.ask("userInfo-unknown-token", general(Op::userInfo, forUser("user-token-nobody")));
    r.ask("terminalList", general(Op::terminalList));
    r.ask("disconnectFromTerminal", general(Op::disconnectFromTerminal, forTerminal()));
    r.ask("forget", general(Op::forget));
    r.ask("ping", NetworkMessage<GeneralPayload>(Op::ping));
    // One scripted failure for each auth error type the simulator lists, all with the same reason
    // text; the last line records a failure without one.
    for (const auto& type : simulator::authErrorTypes) {
        r.ask("userInfo-" + type, general(Op::userInfo), Script::failure(type, "The device says why."));
    }
    r.ask("terminalList-failure-without-reason", general(Op::terminalList), Script::failure("serverError"));
}

void recordJobs(Recorder& r) {
    using Op = OperationType;
    r.ask("purchase-with-progress", purchase("JOB-P1"), Script{}.withProgress(6));
    r.ask("purchase-declined", purchase("JOB-P2"), Script{}.withOutcome("declined"));
    // Both refunds name JOB-P1, which purchase-with-progress above created, so that purchase must
    // be recorded first.
    r.ask("refund",
          job(Op::refund, RefundPayload("JOB-F1", "JOB-P1", "INV-7", 2.5, false, true, true, false, 60, "0000")));
    r.ask("refund-declined",
          job(Op::refund, RefundPayload("JOB-F2", "JOB-P1", "INV-7", 1.0, false, true, true, false, 60, "0000")),
          Script{}.withOutcome("declined"));
    // The device reverses neither a purchase with refunds nor a declined one:
    // the refund is reversed, and then the purchase, as the device rejects it.
    r.ask("reverse", job(Op::reverse, ReversalPayload("JOB-V1", "JOB-F1", true, true, 60)));
    r.ask("reverse-rejected", job(Op::reverse, ReversalPayload("JOB-V2", "JOB-P1", true, true, 60)),
          Script{}.withOutcome("rejected"));
    r.ask("reconcile", job(Op::reconcile, ReconciliationPayload("JOB-R1", false, false, 60, "")));
    r.ask("reconcile-not-balanced", job(Op::reconcile, ReconciliationPayload("JOB-R2", false, false, 60, "")),
          Script{}.withOutcome("notBalanced"));
    // A copy of a normal purchase with its retry count removed, so the request reaches the device
    // without one.
    auto unnumbered = purchase("JOB-P3");
    unnumbered.header->retries.reset();
    r.ask("purchase-invalid-request", unnumbered);
    for (const auto& type : simulator::jobErrorTypes) {
        r.ask("purchase-" + type, purchase("JOB-E-" + type), Script::failure(type, "The device says why."));
    }
    r.ask("reconcile-failure-without-reason", job(Op::reconcile, ReconciliationPayload("JOB-R3", false, false, 60, "")),
          Script::failure("invalidAdminPin"));

    // A cancel goes under its job's message id.
    const auto running = purchase("JOB-C1");
    // The device is scripted to send one progress event and then hold the job for 30 seconds. The
    // ask's 0.5 s timeout ends the wait once that progress frame is in, so the job is still
    // running when the cancel arrives.
    r.device().scriptNext("purchase", Script{}.withProgress(1).after(30s));
    r.ask("purchase-progress-before-cancel", running, std::nullopt, 0.5);
    // The cancel takes the id from the very message the job was sent with, so it must be given
    // that message, not a new one for the same job.
    const auto cancelOf = [](const auto& jobMessage, const std::string& jobID) {
        return NetworkMessage<JobCancellationPayload>(OperationType::cancel, forTerminal(),
                                                      JobCancellationPayload(jobID), jobMessage.header->id);
    };
    r.ask("cancel", cancelOf(running, "JOB-C1"));
    const auto finished = purchase("JOB-C2");
    // JOB-C2 runs to its end first, so its cancels are aimed at a finished job, and the scripted
    // error replies below reuse it.
    r.ask("purchase-before-cancel", finished);
    r.ask("cancel-finished-job", cancelOf(finished, "JOB-C2"));
    for (const auto& type : simulator::cancelErrorTypes) {
        r.ask("cancel-" + type, cancelOf(finished, "JOB-C2"), Script::failure(type, "The device says why."));
    }
}

void recordQueries(Recorder& r) {
    using Op = OperationType;
    r.ask("getTransaction", lookUp(Op::getTransaction, "JOB-P1"));
    r.ask("getTransaction-unknown-job", lookUp(Op::getTransaction, "JOB-NONE"));
    r.ask("getTransaction-unknown-terminal", lookUp(Op::getTransaction, "JOB-P1", forTerminal("terminal-token-none")));
    r.ask("getReconciliation", lookUp(Op::getReconciliation, "JOB-R1"));
    r.ask("transactionList", page(Op::transactionList, 1));
    r.ask("transactionList-page-0", page(Op::transactionList, 0));
    r.ask("reconciliationList", page(Op::reconciliationList, 1));
    for (const auto& type : simulator::queryErrorTypes) {
        r.ask("getTransaction-" + type, lookUp(Op::getTransaction, "JOB-P1"),
              Script::failure(type, "The device says why."));
    }
}

// Replies that break a rule of the envelope, the header or the frame.
void recordFaults(Recorder& r) {
    using Op = OperationType;
    // These scripts replace the whole reply envelope with bare JSON: a success with no response,
    // and a failure with no error.
    const Script success = Script::reply(R"({"status":"success"})");
    const Script failure = Script::reply(R"({"status":"failure"})");
    r.ask("purchase-success-without-response", purchase("JOB-X1"), success);
    r.ask("purchase-failure-without-error", purchase("JOB-X2"), failure);
    r.ask("transactionList-success-without-response", page(Op::transactionList, 1), success);
    r.ask("userInfo-failure-without-error", general(Op::userInfo), failure);
    for (const std::string& status : {"unauthorized", "terminalDisconnected", "busy"}) {
        r.ask("userInfo-authorization-" + status, general(Op::userInfo), Script{}.withAuthorization(status));
    }
    r.ask("userInfo-without-authorization", general(Op::userInfo), Script{}.withAuthorization(std::nullopt));
    r.ask("userInfo-app-update-required", general(Op::userInfo), Script{}.withMetadata({{"appRequirement", "update"}}));
    r.ask("userInfo-paused-device", general(Op::userInfo), Script{}.withMetadata({{"appStatus", "paused"}}));
    // A duplicated reply brings two frames, so the ask waits for both before writing.
    r.ask("userInfo-duplicated", general(Op::userInfo), Script{}.withDuplicates(1), 5.0, 2);
    const std::pair<const char*, Malformation> broken[] = {
        {"no-header", Malformation::noHeader},   {"no-type", Malformation::noType},
        {"no-id", Malformation::noId},           {"no-operation", Malformation::noOperation},
        {"no-payload", Malformation::noPayload}, {"object-payload", Malformation::objectPayload},
        {"bad-json", Malformation::badJson},     {"text-frame", Malformation::textFrame},
    };
    for (const auto& [name, kind] : broken) {
        // The short timeout is needed because the connection drops a broken reply, and the request
        // then ends only when its timeout runs out.
        r.ask(std::string("userInfo-") + name, general(Op::userInfo), Script::malformed(kind), 0.2);
    }
}

void recordDeviceMessages(Recorder& r) {
    for (const std::string& operation : {"ping", "pause", "resume", "logout"}) {
        // sendUnsolicited reports whether the device sent anything; await treats false as a
        // failure for that name.
        r.await("device-" + operation, r.device().sendUnsolicited(operation));
    }
    r.await("device-metadata-update", r.device().sendMetadataUpdate({{"battery_level", "12.0"}}));
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with 2, apart from the 1 used for a failed recording.
    if (argc != 2) {
        std::cerr << "usage: zelcora_seed_recorder OUTPUT_DIR\n";
        return 2;
    }
    const fs::path directory = argv[1];
    // Clearing the directory first means a case that was renamed or removed leaves no stale seed
    // behind.
    fs::remove_all(directory);
    fs::create_directories(directory);
    // Debug lines are dropped so that only the usage and failure messages reach the terminal.
    setDebugSink(discardDebugLine);

    Recorder recorder(directory);
    if (!recorder.connect()) {
        std::cerr << "zelcora_seed_recorder: the simulator did not accept the connection\n";
        return 1;
    }
    recordAccounts(recorder);
    recordJobs(recorder);
    recordQueries(recorder);
    recordFaults(recorder);
    recordDeviceMessages(recorder);
    // Every group runs even after a failure, and any failed case turns the exit status into 1.
    return recorder.failed() ? 1 : 0;
}
