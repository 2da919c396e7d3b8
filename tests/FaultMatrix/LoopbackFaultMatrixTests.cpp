// A slice of the fault matrix against the device simulator over real loopback
// sockets and the real clock: one operation of each channel, under every
// fault the device can play or the application can cause, at every step the
// matrix has for it. The cells are judged by the same expectations as on the
// scripted transport; where real sockets end a cell otherwise, onRealSockets
// says so by rule. One test per operation, so the suite runs them side by side.

#include "FaultMatrix/FaultMatrix.hpp"

#include "Connectivity/DeviceAccess.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Support/RunQueue.hpp"

#include "simulator/DeviceSimulator.hpp"

#include <zelcora/MainQueue.hpp>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora::faultmatrix {
namespace {

using namespace std::chrono_literals;
using simulator::DeviceSimulator;
using simulator::HandshakeMode;
using simulator::Malformation;
using simulator::Script;
using testsupport::runUntil;

// Short, so that the cells that wait out a time-out stay cheap; long enough
// for a loaded sanitizer build to answer over loopback in time.
constexpr double requestTimeout = 0.3;
constexpr double connectTimeout = 0.5;

// One operation of each channel, a job's three calls among them.
const std::vector<std::string> sliceOperations{"Connect",        "LoginByMobile",  "UserInfo",
                                               "Logout",         "Ping",           "PurchaseStart",
                                               "PurchaseResend", "PurchaseCancel", "GetTransaction",
                                               "TerminalDisconnection"};

// The matrix's cells but those real sockets cannot play.
std::optional<std::string_view> sliceSkipReason(const Operation& op, Fault fault, Step step) {
    if (auto reason = skipReason(op, fault, step)) return reason;
    if (op.isConnect && fault == Fault::closeNormally && step == Step::afterWrite) {
        return "a close frame needs a WebSocket that stands";
    }
    if (op.isConnect && fault == Fault::lateReply) {
        return "the client's own handshake deadline is the connect time-out: it never sees a late acceptance";
    }
    return std::nullopt;
}

// Where real sockets end a cell otherwise than the scripted transport does.
Expectation onRealSockets(Expectation e, const Operation& op, Fault fault, Step) {
    // A stalled handshake also runs out the client's own handshake deadline,
    // which ends the attempt with an error: that publishes a disconnection,
    // although no session stood.
    if (op.isConnect && fault == Fault::noReply) e.device.disconnect += 1;
    return e;
}

void pump() {
    mainQueue().restart();
    mainQueue().run_for(1ms);
}

// One cell on a device that the cells of a test share: starting it anew costs
// more than a cell does. Each cell finds it answering as it does by default,
// with nothing of an earlier cell still on its way to it, and counts its
// frames and connections from where the cell began.
class LoopbackCell final : public Cell {
public:
    LoopbackCell(DeviceSimulator& sim, const std::string& knownJobId, const Operation& op, Fault fault, Step step)
        : Cell(op, fault, step, onRealSockets(expectationFor(op, fault, step), op, fault, step)), sim_(sim) {
        app_.timeout = requestTimeout;
        app_.connectTimeout = connectTimeout;
        app_.credentials.queriedJobID = knownJobId;
        awaitEarlierConnectionsEnded();
        restoreDevice();
        framesBefore_ = sim_.frameCount();
        connectionsBefore_ = sim_.connections().size();
    }

    // The SDK sent nothing a phone should not, whatever the fault.
    void expectWellFormedRequests() const {
        for (std::size_t n = framesBefore_; n < sim_.frameCount(); ++n) {
            const auto frame = sim_.waitForFrame(n, 0ms);
            EXPECT_EQ(frame->problem, "") << frame->operation;
        }
    }

private:
    std::shared_ptr<ZelcoraDevice> makeDevice() override {
        // Scripted before the session is set up: the start that a resend or
        // cancel follows is never answered, and the request whose id a
        // misaddressed frame takes waits until the exchange has played.
        if (op_.jobStep == JobStep::resend || op_.jobStep == JobStep::cancel) {
            sim_.scriptNext(op_.job->wire, Script::never());
        }
        if (fault_ == Fault::foreignId) sim_.scriptNext("ping", Script{}.heldAfter(0));
        return ZelcoraDevice::create(sim_.address(), sim_.port(), std::nullopt);
    }

    void connectDevice() override {
        auto connected = std::make_shared<std::optional<bool>>();
        app_.device->connect(app_.connectTimeout, [connected](bool ok) { *connected = ok; });
        runUntil([&] { return connected->has_value(); });
        EXPECT_EQ(*connected, std::optional(true)) << "the session the cell needs";
    }

    std::string requestId(std::string_view operation) override {
        // The cell's first such request, once the device has it: the cells
        // ask only while setting up, when there is one.
        const auto frames = sim_.frames();
        std::size_t earlier = 0;
        for (std::size_t n = 0; n < framesBefore_; ++n) earlier += frames[n].operation == operation ? 1 : 0;
        if (!sim_.waitForOperation(operation, testsupport::bound, pump, earlier)) return {};
        std::string id;
        for (const auto& frame : sim_.frames()) {
            if (frame.operation == operation) id = frame.id;
        }
        return id;
    }

    void script() override {
        if (!op_.isConnect) {
            sim_.scriptNext(op_.wire, exchangeScript());
            return;
        }
        if (step_ != Step::afterWrite) return;
        if (fault_ == Fault::noReply || fault_ == Fault::callAgain) sim_.setHandshake(HandshakeMode::stall);
        if (fault_ == Fault::tcpReset) sim_.setHandshake(HandshakeMode::reset);
    }

    // How the device answers the exchange's request: a job's two progress
    // events, then the reply. A fault that is a frame strikes the reply, or
    // while progress comes, the second event; for any other, what follows
    // the step is held back until the cell has struck.
    Script exchangeScript() const {
        Script s;
        if (op_.hasProgress()) s = s.withEvents({"reading", "pin"});
        if (step_ == Step::beforeWrite) return s;
        if (step_ == Step::afterReply) return fault_ == Fault::duplicateReply ? s.withDuplicates(1) : s;

        const bool onEvent = step_ == Step::progress;
        const std::size_t before = onEvent ? 1 : s.events.size();
        if (fault_ == Fault::callAgain) return Script::never().withEvents(s.events);  // it times out
        if (!strikesAFrame(fault_)) return s.heldAfter(onEvent ? 1 : 0);
        switch (fault_) {
            case Fault::noReply:
                s.events.resize(before);
                s.silent = true;
                return s;
            case Fault::lateReply: return s.heldAfter(before);  // released once the request has timed out
            default: break;
        }
        if (onEvent) s = s.strikingEvent(1);
        switch (fault_) {
            case Fault::malformedFrame: s.malformation = Malformation::badJson; break;
            case Fault::wrongShape:
                // An event without its word; a reply whose envelope is no operation's.
                if (onEvent) s.malformation = Malformation::noPayload;
                else s.envelope = R"({"state":"done"})";
                break;
            case Fault::foreignId: s = s.underId(otherId_); break;
            default: s = s.withAuthorization(*statusOf(fault_)); break;
        }
        return s;
    }

    void playExchange() override {
        if (op_.isConnect) return playConnection();
        switch (step_) {
            case Step::beforeWrite: return;
            case Step::afterReply:
                awaitFirstAnswer();
                if (fault_ == Fault::malformedFrame) {
                    sim_.sendRaw(cutReply());
                } else {
                    strike();
                }
                return;
            case Step::afterWrite:
            case Step::progress: break;
        }
        if (fault_ == Fault::lateReply || fault_ == Fault::foreignId) {
            // The late frames go once the request has timed out; the request
            // whose id was taken is answered once the exchange has played.
            awaitFirstAnswer();
        } else if (!strikesAFrame(fault_) && fault_ != Fault::callAgain) {
            awaitTheMoment();
            strike();
        }
        sim_.releaseHeld();
    }

    void playConnection() {
        if (step_ == Step::afterReply) {
            awaitFirstAnswer();
            strike();
        } else if (fault_ == Fault::callAgain) {
            // The first attempt stalls; the one its handler makes is met.
            sim_.waitForConnection(connectionsBefore_, testsupport::bound, pump);
            sim_.setHandshake(HandshakeMode::accept);
        } else if (fault_ == Fault::releaseDevice) {
            strike();
        }
    }

    // Strikes and waits until the SDK has seen it, as it has at once on the
    // scripted transport.
    void strikeSession() override {
        const Callbacks before = record_->device;
        std::function<bool()> seen;
        bool struck = false;
        switch (fault_) {
            case Fault::closeNormally:
            case Fault::tcpReset:
                struck = fault_ == Fault::closeNormally ? sim_.closeNormally() : sim_.dropConnection();
                seen = [this, before] { return record_->device.disconnect > before.disconnect; };
                break;
            case Fault::pause:
                struck = sim_.sendUnsolicited("pause");
                seen = [this, before] { return record_->device.pause > before.pause; };
                break;
            case Fault::resume:
                struck = sim_.sendUnsolicited("resume");
                seen = [this, before] { return record_->device.resume > before.resume; };
                break;
            default:
                struck = sim_.sendUnsolicited("logout");
                seen = [this, before] { return record_->device.logout > before.logout; };
                break;
        }
        EXPECT_TRUE(struck) << "the device has no connection to strike on";
        if (struck) runUntil(seen, 2s);
    }

    // Everything owed comes within a time-out or two: a call made from a
    // handler on a time-out has its own.
    void settle(const std::function<bool()>& done) override {
        const auto owed = std::chrono::duration<double>(3 * requestTimeout + connectTimeout);
        runUntil(done, std::chrono::duration_cast<std::chrono::milliseconds>(owed) + 2s);
    }

    // The device's own ping is answered only once everything before it was read.
    void readWhatCame() override {
        if (!app_.device || !internal::Access<ZelcoraDevice>::net(*app_.device)->isConnected()) return;
        std::size_t next = sim_.frameCount();
        if (!sim_.sendUnsolicited("ping")) return;
        while (auto frame = sim_.waitForFrame(next++, testsupport::bound, pump)) {
            if (frame->operation == "pong") return;
        }
    }

    void restoreDevice() override {
        sim_.clearScripts();
        sim_.setHandshake(HandshakeMode::accept);
        sim_.releaseHeld();
    }

    // The device reads a connection's frames in order, and its end after
    // them. A request that an earlier cell wrote just before letting go of
    // its device can still be unread when this cell begins: read then, it
    // would take the script meant for this cell's request of that operation
    // and count among this cell's frames.
    void awaitEarlierConnectionsEnded() {
        const std::size_t earlier = sim_.connections().size();
        for (std::size_t n = 0; n < earlier; ++n) {
            EXPECT_TRUE(sim_.waitForEnd(n, testsupport::bound, pump).has_value())
                << "connection " << n << " of an earlier cell is still open";
        }
    }

    void awaitFirstAnswer() {
        runUntil([this] { return !record_->first.empty(); }, 3s);
    }

    // After the request is written: the device has it. While progress comes:
    // the first event has been read.
    void awaitTheMoment() {
        if (step_ == Step::progress) {
            runUntil([this] { return record_->events > 0; });
        } else {
            sim_.waitForFrame(framesBefore_ + setUpRequests(), testsupport::bound, pump);
        }
    }

    // How many requests the session's set-up sent before the exchange's.
    std::size_t setUpRequests() const {
        const bool priorStart = op_.jobStep == JobStep::resend || op_.jobStep == JobStep::cancel;
        return (priorStart ? 1 : 0) + (fault_ == Fault::foreignId ? 1 : 0);
    }

    // The first half of a reply to the exchange's request.
    std::string cutReply() const {
        const auto request = sim_.waitForFrame(framesBefore_ + setUpRequests(), 0ms);
        boost::json::object header{{"id", request->id}, {"type", "request"}, {"operation", request->operation}};
        std::string text = boost::json::serialize(
            boost::json::object{{"header", std::move(header)}, {"payload", R"({"status":"success"})"}});
        text.resize(text.size() / 2);
        return text;
    }

    DeviceSimulator& sim_;
    std::size_t framesBefore_ = 0;
    std::size_t connectionsBefore_ = 0;
};

class LoopbackFaultMatrix : public ::testing::TestWithParam<std::string> {
public:
    static void SetUpTestSuite() {
        int cells = 0;
        for (const std::string& name : sliceOperations) {
            cells += forEachCell(operationNamed(name), sliceSkipReason, [](Fault, Step) {});
        }
        RecordProperty("cells", cells);
    }

protected:
    DeviceSimulator device;
    // A transaction the device's history holds, for a look-up to find.
    const std::string knownJobId = device.history().transactions().front().jobId;
};

TEST_P(LoopbackFaultMatrix, EveryCallerIsAnsweredOnceOrNeverForItsListedReason) {
    const QuietConsole quiet;
    const Operation& op = operationNamed(GetParam());
    const int cells = forEachCell(op, sliceSkipReason, [&](Fault fault, Step step) {
        SCOPED_TRACE(cellName(op, fault, step));
        LoopbackCell cell(device, knownJobId, op, fault, step);
        cell.run();
        cell.expectWellFormedRequests();
    });
    RecordProperty("cells", cells);
}

INSTANTIATE_TEST_SUITE_P(OneOfEachChannel, LoopbackFaultMatrix, ::testing::ValuesIn(sliceOperations),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace zelcora::faultmatrix
