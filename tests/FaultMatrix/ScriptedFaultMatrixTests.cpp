// The whole fault matrix on the scripted WebSocket client and a clock moved by
// hand: every cell in exact order, without sockets or waiting. One test per
// operation, so the suite runs them side by side.

#include "FaultMatrix/FaultMatrix.hpp"

#include "Connectivity/DeviceAccess.hpp"
#include "Networking/ScriptedTransport.hpp"
#include "Support/ManualClock.hpp"
#include "Support/RecordFixtures.hpp"
#include "Support/RunQueue.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zelcora::faultmatrix {
namespace {

using namespace std::chrono_literals;
using testsupport::drain;
using testsupport::fixtureText;
using testsupport::ManualClock;
using testsupport::ScriptedClients;
using Kind = WebSocketEvent::Kind;
namespace bj = boost::json;

// The device's own answer to a request, by what the request asks.
std::string replyEnvelope(const std::string& operation, const bj::object& payload) {
    // Built once, on the first call, so the fixture files are read a single time. Any operation
    // missing from this table, such as "logout", gets the bare {"status":"success"} with no
    // response.
    static const std::map<std::string, std::string> envelopes{
        {"verify", R"({"status":"success","response":{"userToken":"user-token-sara","userInfo":{"name":"Sara Ali"}}})"},
        {"connectToTerminal",
         R"({"status":"success","response":{"userToken":"user-token-sara","terminalToken":"terminal-token-T1001"}})"},
        {"userInfo", R"({"status":"success","response":{"userInfo":{"name":"Sara Ali"}}})"},
        {"terminalList", R"({"status":"success","response":{"merchants":[]}})"},
        {"cancel", R"({"status":"success","response":{"jobID":"JOB-1"}})"},
        {"purchase", fixtureText("purchase-reply.json")},
        {"refund", fixtureText("refund-reply.json")},
        {"reverse", fixtureText("reversal-reply.json")},
        {"reconcile", fixtureText("reconciliation-reply.json")},
        {"getTransaction", fixtureText("transaction-query-reply.json")},
        {"getReconciliation", fixtureText("reconciliation-query-reply.json")},
        {"transactionList", fixtureText("transaction-list-reply.json")},
        {"reconciliationList", fixtureText("reconciliation-list-reply.json")},
    };
    // Only an authenticate whose payload sets authMethod to "jwt" gets a reply carrying both a
    // user token and a terminal token. Any other authenticate has no entry in the table, so it
    // gets the bare success envelope.
    if (operation == "authenticate") {
        const auto* method = payload.if_contains("authMethod");
        if (method && *method == "jwt") {
            return R"({"status":"success","response":{"userToken":"user-token-omar",)"
                   R"("terminalToken":"terminal-token-T1001","userInfo":{"name":"Omar Hassan"}}})";
        }
    }
    auto found = envelopes.find(operation);
    return found == envelopes.end() ? R"({"status":"success"})" : found->second;
}

// One frame the device sends for an exchange.
struct DeviceFrame {
    std::string id;
    std::string operation;
    std::string type = "request";
    std::optional<std::string> payload{};
    std::optional<std::string> status{};  // the header's authorization status

    // The payload goes in as a JSON string, not a nested object, so an envelope appears quoted
    // inside the frame. authInfo and payload are written only when set, so a frame with both unset
    // has just its header.
    std::string text() const {
        bj::object header{{"id", id}, {"type", type}, {"operation", operation}};
        if (status) header["authInfo"] = bj::object{{"status", *status}};
        bj::object frame{{"header", std::move(header)}};
        if (payload) frame["payload"] = *payload;
        return bj::serialize(frame);
    }
};

// A request the SDK wrote: on which client, which frame.
struct Written {
    std::size_t client = 0;
    std::size_t frame = 0;
    friend auto operator<=>(const Written&, const Written&) = default;
};

// Plays one cell on scripted clients and a manual clock. Its expectation is computed from the same
// operation, fault and step it is built with.
class ScriptedCell final : public Cell {
public:
    ScriptedCell(const Operation& op, Fault fault, Step step)
        : Cell(op, fault, step, expectationFor(op, fault, step)) {}

private:
    // The device gets the scripted client factory and the manual clock, so no socket is opened and
    // time moves only when the cell advances it.
    std::shared_ptr<ZelcoraDevice> makeDevice() override {
        return internal::Access<ZelcoraDevice>::create("10.0.0.5", 8080, std::nullopt, clients_.factory(), clock_);
    }

    // The newest client is marked connected before `connected` is emitted on it. Without that
    // mark, answerTheRest would emit `connected` a second time on the same client.
    void connectDevice() override {
        app_.device->connect(app_.connectTimeout, [](bool) {});
        connectedClients_.insert(clients_.count() - 1);
        emitOn(clients_.count() - 1, Kind::connected);
    }

    // Walks the newest client's written frames from last to first, so the most recent frame with
    // that operation wins. Returns an empty id when none matches.
    std::string requestId(std::string_view operation) override {
        const std::size_t client = clients_.count() - 1;
        for (std::size_t n = clients_.at(client).written.size(); n-- > 0;) {
            const Written written{client, n};
            if (writtenFrame(written).at("header").at("operation").as_string() == operation) return idOf(written);
        }
        return {};
    }

    // Notes what was written before the call, to tell the exchange's request.
    void script() override {
        // Both snapshots are taken before the call. playExchange compares against them to tell
        // whether the call opened a client or wrote a frame.
        clientsBefore_ = clients_.count();
        writtenBefore_ = lastWritten();
    }

    void playExchange() override {
        if (op_.isConnect) {
            // The client count is unchanged, so the connect call opened no client and there is
            // nothing to play.
            if (clients_.count() == clientsBefore_) return;
            const std::size_t client = clients_.count() - 1;
            connectedClients_.insert(client);  // the cell decides when it connects
            playConnection(client);
            return;
        }
        const std::optional<Written> written = lastWritten();
        // No frame has been written since the snapshot, so the call was refused locally.
        if (!written || written == writtenBefore_) return;  // refused before anything was sent
        // The exchange's request is the first frame after the snapshot. For example, if frame 3
        // was the last before the call, the request is frame 4, even if the call wrote more
        // frames. With no earlier frame it is frame 0.
        exchange_ = Written{written->client, writtenBefore_ ? writtenBefore_->frame + 1 : 0};
        playRequest(*exchange_);
    }

    // Strikes the newest client. closeNormally is a disconnect with close code 1000, and tcpReset
    // is a peer close. Every other fault that reaches this switch becomes a device-initiated
    // request: logout, pause, or, for any remaining fault, resume.
    void strikeSession() override {
        const std::size_t client = clients_.count() - 1;
        switch (fault_) {
            case Fault::closeNormally: {
                WebSocketEvent event;
                event.kind = Kind::disconnected;
                event.closeCode = 1000;
                emitOn(client, event);
                break;
            }
            case Fault::tcpReset: emitOn(client, Kind::peerClosed); break;
            default: {
                const std::string operation = fault_ == Fault::deviceLogout ? "logout"
                                              : fault_ == Fault::pause      ? "pause"
                                                                            : "resume";
                send(client, DeviceFrame{"DEVICE-1", operation}.text());
                break;
            }
        }
    }

    // Answers what nobody scripted (a call made from a handler, a new
    // connection) and runs out every timer and whatever the main queue holds,
    // a second at a time, so that a request made on a time-out is answered
    // before its own time runs out. Everything settles, whatever `done` says.
    void settle(const std::function<bool()>&) override {
        // Whole seconds past the longer of the two timeouts. For example, a 30 s timeout and a 10
        // s connect timeout give 31. The loop runs at most 8 × 31 = 248 seconds.
        const int longest = static_cast<int>(std::max(app_.timeout, app_.connectTimeout)) + 1;
        for (int second = 0; second < 8 * longest; ++second) {
            // Frames are answered before the clock moves, so pending replies land before timers
            // fire. They are answered again after the drain, so requests made by handlers run
            // during the drain also get a reply.
            bool acted = answerTheRest();
            clock_.advance(1s);
            drain();
            acted = answerTheRest() || acted;
            // The loop stops early only after `longest` seconds have passed, so every timer has
            // had its chance to fire.
            if (!acted && second >= longest) break;
        }
    }

    // ---- the exchange ----

    void playConnection(std::size_t client) {
        // At afterReply the connection succeeds first, and only then does the fault strike.
        if (step_ == Step::afterReply) {
            emitOn(client, Kind::connected);
            strike();
            return;
        }
        switch (fault_) {
            case Fault::noReply:
            // The client is already in connectedClients_, so answerTheRest never connects it
            // either. Only the connect timer ends the call.
            case Fault::callAgain: break;  // its timer answers
            case Fault::lateReply:
                // Time moves past the connect timeout first, so `connected` arrives after the call
                // has already timed out.
                elapse(app_.connectTimeout + 1);
                emitOn(client, Kind::connected);
                break;
            default: strike(); break;
        }
    }

    // The job's progress events, then the reply; the fault strikes where the
    // step says.
    void playRequest(const Written& request) {
        // Operations with progress send two event frames, then the reply. The frame indices are
        // therefore 0 = "reading", 1 = "pin", 2 = reply. Without progress there is only the reply,
        // at index 0.
        std::vector<DeviceFrame> frames;
        if (op_.hasProgress()) {
            for (const char* word : {"reading", "pin"}) {
                frames.push_back(DeviceFrame{idOf(request), op_.wire, "event", std::string(word)});
            }
        }
        frames.push_back(replyTo(request));

        // Frame faults alter one frame. Any other fault strikes the whole session instead.
        const bool frameFault = strikesAFrame(fault_);
        const std::size_t last = frames.size() - 1;
        std::optional<std::size_t> struck;
        // At afterWrite a frame fault alters the reply. At the progress step it alters index 1,
        // which only exists when there are progress events.
        if (frameFault && step_ == Step::afterWrite) struck = last;
        if (frameFault && step_ == Step::progress) struck = 1;
        // A session fault at afterWrite strikes before any frame is sent.
        if (!frameFault && step_ == Step::afterWrite) strike();

        for (std::size_t i = 0; i < frames.size(); ++i) {
            // A session fault at the progress step strikes between the first event and the rest.
            if (!frameFault && step_ == Step::progress && i == 1) strike();
            DeviceFrame frame = frames[i];
            // For callAgain at afterWrite, the events go out but the reply is withheld.
            // answerTheRest skips exchange_, so the request can only time out.
            if (fault_ == Fault::callAgain && step_ == Step::afterWrite && i == last) return;  // withheld: it times out
            // A struck index that is nullopt never equals `i`, so with nothing struck every frame
            // is sent unchanged.
            if (struck != i) {
                send(request.client, frame.text());
                continue;
            }
            switch (fault_) {
                // The struck frame and every frame after it are never sent.
                case Fault::noReply: return;
                case Fault::lateReply:
                    // The request's own time runs out before the frame arrives. The remaining
                    // frames still follow.
                    elapse(app_.timeout + 1);
                    send(request.client, frame.text());
                    break;
                // Sends the first half of the frame's text, which is not complete JSON.
                case Fault::malformedFrame: send(request.client, cut(frame.text())); break;
                case Fault::wrongShape:
                    // An event loses its payload. The reply gets a payload with no status field.
                    if (frame.type == "event") frame.payload.reset();
                    else frame.payload = R"({"state":"done"})";
                    send(request.client, frame.text());
                    break;
                case Fault::foreignId:
                    frame.id = otherId_;
                    send(request.client, frame.text());
                    break;
                default:
                    // The remaining frame faults send the frame intact but put statusOf's value in
                    // the header's authorization status.
                    frame.status = statusOf(fault_);
                    send(request.client, frame.text());
                    break;
            }
        }
        // At afterReply nothing was struck during the loop, so the whole exchange went out
        // normally. Then a second reply or a truncated copy follows where the fault calls for it,
        // and strike() runs for every fault at this step.
        if (step_ != Step::afterReply) return;
        if (fault_ == Fault::duplicateReply) send(request.client, replyTo(request).text());
        if (fault_ == Fault::malformedFrame) send(request.client, cut(replyTo(request).text()));
        strike();
    }

    // Connects every client whose connect was called but which is not yet marked. It also answers
    // each frame written since the last pass exactly once. Returns whether it emitted anything,
    // which tells settle that the run is still moving.
    bool answerTheRest() {
        bool acted = false;
        for (std::size_t client = 0; client < clients_.count(); ++client) {
            if (clients_.at(client).connectCalled && connectedClients_.insert(client).second) {
                emitOn(client, Kind::connected);
                acted = true;
            }
            auto& answered = answeredFrames_[client];
            // `n = ++answered` advances the stored count along with `n`, so no frame is answered
            // twice across passes. The written size is re-read on each loop, so frames that
            // handlers write during a send are picked up in the same pass.
            for (std::size_t n = answered; n < clients_.at(client).written.size(); n = ++answered) {
                const Written written{client, n};
                // The exchange's request is the cell's to answer; the start
                // a resend or cancel follows is never answered.
                if (written == exchange_ || isPriorStart(written)) continue;
                const auto frame = bj::parse(clients_.at(client).written.at(n)).as_object();
                // A pong is the SDK answering the device, so nothing replies to it.
                if (frame.at("header").at("operation") == "pong") continue;
                send(client, replyTo(written).text());
                acted = true;
            }
        }
        return acted;
    }

    // ---- frames ----

    // The earlier start of a resend or cancel: the session's first request.
    bool isPriorStart(const Written& w) const {
        // Only frame 0 of client 0 counts, and only for resend and cancel job steps.
        return (op_.jobStep == JobStep::resend || op_.jobStep == JobStep::cancel) && w == Written{0, 0};
    }

    // Re-parses the stored text on every call. The throwing parse and as_object mean a frame that
    // is not a JSON object throws here.
    bj::object writtenFrame(const Written& w) { return bj::parse(clients_.at(w.client).written.at(w.frame)).as_object(); }
    std::string idOf(const Written& w) { return std::string(writtenFrame(w).at("header").at("id").as_string()); }

    // The device's own reply to a written request.
    DeviceFrame replyTo(const Written& w) {
        const bj::object frame = writtenFrame(w);
        const std::string operation(frame.at("header").at("operation").as_string());
        const bj::value* payload = frame.if_contains("payload");
        const bj::object empty;
        DeviceFrame reply{idOf(w), operation == "ping" ? "pong" : operation};
        reply.payload = replyEnvelope(operation, payload && payload->is_object() ? payload->as_object() : empty);
        return reply;
    }

    // Keeps the first half by length. For example, 40 characters keep 20.
    static std::string cut(const std::string& text) { return text.substr(0, text.size() / 2); }

    // Looks only at the newest client. Returns nullopt when there is no client yet or that client
    // has written nothing.
    std::optional<Written> lastWritten() {
        if (clients_.count() == 0) return std::nullopt;
        const std::size_t client = clients_.count() - 1;
        const auto& written = clients_.at(client).written;
        if (written.empty()) return std::nullopt;
        return Written{client, written.size() - 1};
    }

    // Fractional seconds are converted to clock ticks. For example, a 2.5 s timeout plus 1
    // advances 3.5 s.
    void elapse(double seconds) {
        clock_.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
    }
    void send(std::size_t client, std::string bytes) {
        WebSocketEvent event;
        event.kind = Kind::binary;
        event.data = std::move(bytes);
        emitOn(client, event);
    }
    void emitOn(std::size_t client, Kind kind) {
        WebSocketEvent event;
        event.kind = kind;
        emitOn(client, event);
    }
    void emitOn(std::size_t client, const WebSocketEvent& event) {
        // The callback is copied before the call, so the function stays alive even if the handler
        // replaces it. When no callback is set, the event is dropped.
        auto callback = clients_.at(client).callback;
        if (callback) callback(event);
    }

    ManualClock clock_;
    ScriptedClients clients_;

    std::size_t clientsBefore_ = 0;
    std::optional<Written> writtenBefore_;
    std::optional<Written> exchange_;
    // Holds clients whose `connected` was already emitted, or which the cell keeps to connect
    // itself.
    std::set<std::size_t> connectedClients_;
    // Maps each client to how many of its written frames answerTheRest has handled. A missing
    // client starts at 0.
    std::map<std::size_t, std::size_t> answeredFrames_;
};

class ScriptedFaultMatrix : public ::testing::TestWithParam<std::string> {};

// Each cell gets a fresh ScriptedCell, so no clients, clock or counters carry over between cells.
// The recorded count excludes the cells skipReason leaves out.
TEST_P(ScriptedFaultMatrix, EveryCallerIsAnsweredOnceOrNeverForItsListedReason) {
    const QuietConsole quiet;
    const Operation& op = operationNamed(GetParam());
    const int cells = forEachCell(op, skipReason, [&](Fault fault, Step step) {
        SCOPED_TRACE(cellName(op, fault, step));
        ScriptedCell(op, fault, step).run();
    });
    RecordProperty("cells", cells);
}

// The matrix's "never" cells are exactly those of the listed cases: each case
// is reached, and no other cell goes unanswered (the runs above check that).
TEST(FaultMatrixCells, EveryListedNeverCaseNamesCells) {
    // Counts how many cells expect each named "never" case.
    std::map<std::string_view, int> reached;
    int cells = 0;
    for (const Operation& op : operations()) {
        cells += forEachCell(op, skipReason, [&](Fault fault, Step step) {
            const Expectation e = expectationFor(op, fault, step);
            // Checks the first call and, where present, the repeated call and the prior one. An
            // absent expectation becomes nullptr and is skipped.
            for (const auto* expected : {&e.first, e.again ? &*e.again : nullptr, e.prior ? &*e.prior : nullptr}) {
                if (expected && expected->never) ++reached[expected->never->name];
            }
        });
    }
    // The full cross product of operations, faults and steps. The skipped count is this total
    // minus the cells actually visited.
    const auto all = operations().size() * std::size(allFaults) * std::size(allSteps);
    for (const NeverCase& never : neverCases) {
        EXPECT_GT(reached[never.name], 0) << never.name;
        RecordProperty("never: " + std::string(never.name), reached[never.name]);
    }
    RecordProperty("cells", cells);
    RecordProperty("skipped", static_cast<int>(all) - cells);
}

// Each instantiated test is named after its operation, so each operation's cells run and report as
// their own test.
INSTANTIATE_TEST_SUITE_P(EveryOperation, ScriptedFaultMatrix, ::testing::ValuesIn(operationNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace zelcora::faultmatrix
