/*
 * Runs a loopback WebSocket device on its own io_context thread and answers the phone from
 * scripts, the account desk, the job desk and the query layer. Impl is the Server's event sink.
 * Its callbacks run on the device thread, record connections and frames under one mutex, decide
 * each reply, and notify `changed`. Public setters and getters take that mutex directly. Sends and
 * closes are posted to the device thread through onDevice and waited for up to deviceCallLimit.
 * The wait functions re-check a predicate under the mutex each time `changed` fires or a pump
 * runs.
 */
#include "simulator/DeviceSimulator.hpp"

#include "simulator/Jobs.hpp"
#include "simulator/Queries.hpp"
#include "simulator/Server.hpp"
#include "simulator/Wire.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace zelcora::simulator {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded sanitizer build, short enough that a stuck device
// fails a test instead of hanging it.
constexpr auto deviceCallLimit = std::chrono::seconds(5);

// The metadata every reply carries until setMetadata replaces it whole; the send calls merge their
// overrides onto whatever is current at that moment.
json::object defaultMetadata() {
    return {{"platform", "android"},        {"device_id", "SIM-DEVICE-0001"}, {"device_user", "simulator"},
            {"os_version", "14"},           {"appStatus", "active"},          {"ip_address", "127.0.0.1"},
            {"battery_level", "80"},        {"battery_status", "charging"}};
}

// Requests with these operations are still recorded in `received`; answer() just gives them a
// default Plan.
bool answersNothing(const std::string& operation) {
    // A pong answers the device's own ping; the other three only the device sends.
    return operation == "pong" || operation == "pause" || operation == "resume" || operation == "logout";
}

}  // namespace

// Holds all shared state plus the Server and its thread; the Server calls the ServerEvents
// overrides on the device thread while test threads read the same members through `mutex`.
struct DeviceSimulator::Impl final : ServerEvents {
    // The work guard keeps context.run() from returning while idle. The server is built and its
    // port read before the thread starts, so port needs no lock afterwards.
    explicit Impl(Options o) : options(std::move(o)), work(asio::make_work_guard(context)) {
        server.emplace(context, options.address, options.port, *this);
        port = server->port();
        thread = std::thread([this] { context.run(); });
    }

    // stop() makes run() return despite the work guard; joining before the server is reset means
    // no handler can still be running against it.
    ~Impl() override {
        context.stop();
        thread.join();
        // The device thread has ended, so the sockets can be closed from here.
        server.reset();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // ServerEvents, on the device thread.

    std::size_t onAccepted() override {
        // A record's index is its position in connectionRecords, which the at(connection) lookups
        // in the other callbacks depend on.
        std::lock_guard lock(mutex);
        ConnectionRecord record;
        record.index = connectionRecords.size();
        connectionRecords.push_back(record);
        return record.index;
    }

    HandshakeMode onUpgrade(std::size_t connection, std::optional<std::string> deviceInfo,
                            std::string target) override {
        std::lock_guard lock(mutex);
        auto& record = connectionRecords.at(connection);
        // Device info that does not parse as JSON leaves deviceInfoJson unset, but its raw text is
        // still kept below.
        if (deviceInfo) {
            boost::system::error_code ec;
            auto parsed = json::parse(*deviceInfo, ec);
            if (!ec) {
                record.deviceInfoJson = std::move(parsed);
            }
        }
        record.deviceInfo = std::move(deviceInfo);
        record.target = std::move(target);
        // The mode is read at upgrade time, so setHandshake affects only connections that upgrade
        // later.
        record.handshake = handshake;
        // Open from here: frames sent now go out right after the 101 answer,
        // so a test may send as soon as its client has connected.
        record.open = handshake == HandshakeMode::accept;
        // Every upgraded connection is listed whatever the handshake mode, so waitForConnection
        // also returns refused or stalled ones.
        upgraded.push_back(connection);
        changed.notify_all();
        return handshake;
    }

    Plan onFrame(std::size_t connection, std::string text, bool binary) override {
        std::lock_guard lock(mutex);
        auto frame = wire::inspect(std::move(text), binary, connection);
        // The checks run in order and the first non-empty problem wins: wire shape, then accounts,
        // jobs and queries.
        if (frame.problem.empty()) {
            frame.problem = AccountDesk::requestProblem(frame);
        }
        if (frame.problem.empty()) {
            frame.problem = jobs.requestProblem(frame);
        }
        if (frame.problem.empty()) {
            frame.problem = queries::requestProblem(frame);
        }
        // The frame is answered, which may fill in the frame, and then recorded under the same
        // lock, so a waiter that sees it knows its reply is already planned.
        auto plan = answer(frame);
        received.push_back(std::move(frame));
        changed.notify_all();
        return plan;
    }

    void onEnded(std::size_t connection, std::optional<std::uint16_t> closeCode) override {
        std::lock_guard lock(mutex);
        auto& record = connectionRecords.at(connection);
        // Clearing `open` takes this connection out of currentConnection's choice.
        record.open = false;
        record.ended = true;
        record.closeCode = closeCode;
        changed.notify_all();
    }

    // The device's side of one request; the caller holds the mutex.
    Plan answer(ReceivedFrame& frame) {
        // Text frames, frames without an id, unknown operations and the four silent ones get a
        // default Plan.
        if (!frame.binary || frame.id.empty() || !wire::isOperation(frame.operation) ||
            answersNothing(frame.operation)) {
            return {};
        }
        // The script is taken before the job branch, so a queued one-off is used up by job
        // operations too.
        auto script = takeScript(frame.operation);
        if (JobDesk::serves(frame.operation)) {
            return jobs.answer(frame, script, deviceMetadata, history);
        }
        // The ternary calls defaultEnvelope only when the script has no envelope of its own, so a
        // scripted envelope never reaches the desk and leaves its login state unchanged.
        return scriptedPlan(frame, script, script.envelope ? *script.envelope : defaultEnvelope(frame),
                            deviceMetadata);
    }

    std::string defaultEnvelope(const ReceivedFrame& frame) {
        // The account desk is asked first and the queries second; each returns nothing for
        // operations it does not serve.
        if (auto envelope = desk.answer(frame)) {
            return json::serialize(*envelope);
        }
        if (auto envelope = queries::answer(frame, desk.accounts(), history)) {
            return json::serialize(*envelope);
        }
        // Not reached while every operation a phone sends has its desk above.
        return R"({"status":"failure"})";
    }

    // Example: after scriptNext("ping", A), scriptNext("ping", B) and script("ping", C), pings are
    // answered with A, B, then C from then on.
    Script takeScript(const std::string& operation) {
        if (auto queued = nextScripts.find(operation); queued != nextScripts.end() && !queued->second.empty()) {
            auto script = std::move(queued->second.front());
            queued->second.pop_front();
            return script;
        }
        if (auto it = scripts.find(operation); it != scripts.end()) {
            return it->second;
        }
        return {};
    }

    // The newest open connection; the caller holds the mutex.
    std::optional<std::size_t> currentConnection() const {
        // Scans from the newest record. With 0 open, 1 ended and 2 open it picks 2, and once 2
        // ends it picks 0.
        for (auto it = connectionRecords.rbegin(); it != connectionRecords.rend(); ++it) {
            if (it->open) {
                return it->index;
            }
        }
        return std::nullopt;
    }

    // Runs `work` on the device thread and waits for its completion.
    bool onDevice(std::function<void(Server::Done)> work) {
        // The promise is shared so the completion can still fire safely after a timeout; the work
        // may then finish with nobody waiting. If the handler is destroyed without calling done,
        // the broken promise surfaces as a future_error.
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        asio::post(context, [work = std::move(work), promise] {
            work([promise](bool ok) { promise->set_value(ok); });
        });
        if (future.wait_for(deviceCallLimit) != std::future_status::ready) {
            return false;
        }
        try {
            return future.get();
        } catch (const std::future_error&) {
            return false;  // the device stopped before it answered
        }
    }

    // The same against the current connection.
    bool onCurrentConnection(std::function<void(std::size_t, Server::Done)> work) {
        // The connection is chosen on the device thread when the work runs, not when the caller
        // asked.
        return onDevice([this, work = std::move(work)](Server::Done done) {
            std::optional<std::size_t> connection;
            {
                std::lock_guard lock(mutex);
                connection = currentConnection();
            }
            if (!connection) {
                done(false);
                return;
            }
            work(*connection, std::move(done));
        });
    }

    bool sendToCurrent(wire::OutgoingFrame frame) {
        return onCurrentConnection([this, frame = std::move(frame)](std::size_t connection, Server::Done done) {
            // The send's completion reports through `done` whether the frame went out.
            server->send(connection, frame, std::move(done));
        });
    }

    // `found` always runs under the lock. After the deadline it is still checked once more, so a
    // result that arrives during the last wait is returned.
    template <class Found>
    auto waitFor(Found found, Timeout timeout, const Pump& pump) const -> decltype(found()) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(mutex);
        for (;;) {
            if (auto result = found()) {
                return result;
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            // With a pump, the lock is released so the caller's io_context can run, then a 1 ms
            // wait keeps polling. Without one, the loop sleeps until notified or the deadline.
            if (pump) {
                lock.unlock();
                pump();
                lock.lock();
                changed.wait_for(lock, std::chrono::milliseconds(1));
            } else {
                changed.wait_until(lock, deadline);
            }
        }
    }

    Options options;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ConnectionRecord> connectionRecords;
    std::vector<std::size_t> upgraded;
    std::vector<ReceivedFrame> received;
    std::map<std::string, Script, std::less<>> scripts;
    std::map<std::string, std::deque<Script>, std::less<>> nextScripts;
    json::object deviceMetadata = defaultMetadata();
    HandshakeMode handshake = HandshakeMode::accept;
    AccountDesk desk;
    // The seeded days are placed relative to the moment the simulator was built.
    History history = History::seeded(millisecondsNow());
    JobDesk jobs;

    // One thread runs this context, matching the concurrency hint of 1.
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    // Kept optional so the destructor can reset the server after the thread has joined.
    std::optional<Server> server;
    std::thread thread;
};

DeviceSimulator::DeviceSimulator() : DeviceSimulator(Options{}) {}

DeviceSimulator::DeviceSimulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DeviceSimulator::~DeviceSimulator() = default;

const std::string& DeviceSimulator::address() const {
    return impl_->options.address;
}

std::uint16_t DeviceSimulator::port() const {
    return impl_->port;
}

void DeviceSimulator::script(std::string_view operation, Script s) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.insert_or_assign(std::string(operation), std::move(s));
}

void DeviceSimulator::scriptNext(std::string_view operation, Script s) {
    std::lock_guard lock(impl_->mutex);
    impl_->nextScripts[std::string(operation)].push_back(std::move(s));
}

void DeviceSimulator::clearScripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
    impl_->nextScripts.clear();
}

void DeviceSimulator::setMetadata(json::object metadata) {
    std::lock_guard lock(impl_->mutex);
    impl_->deviceMetadata = std::move(metadata);
}

json::object DeviceSimulator::metadata() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->deviceMetadata;
}

void DeviceSimulator::setAccounts(Accounts accounts) {
    std::lock_guard lock(impl_->mutex);
    impl_->desk.reset(std::move(accounts));
}

Accounts DeviceSimulator::accounts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->desk.accounts();
}

void DeviceSimulator::setHistory(History history) {
    std::lock_guard lock(impl_->mutex);
    impl_->history = std::move(history);
}

History DeviceSimulator::history() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->history;
}

void DeviceSimulator::setHandshake(HandshakeMode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->handshake = mode;
}

bool DeviceSimulator::sendUnsolicited(std::string_view operation, const json::object& metadataOverrides) {
    wire::OutgoingFrame frame;
    {
        std::lock_guard lock(impl_->mutex);
        // The frame is built under the lock but sent outside it. The device-thread work in
        // onCurrentConnection takes the same mutex, so holding it here would stall until
        // deviceCallLimit.
        frame = wire::unsolicitedFrame(std::string(operation),
                                       wire::mergedMetadata(impl_->deviceMetadata, metadataOverrides));
    }
    return impl_->sendToCurrent(std::move(frame));
}

bool DeviceSimulator::sendReply(const std::string& id, std::string_view operation, const std::string& envelopeText) {
    wire::OutgoingFrame frame;
    {
        std::lock_guard lock(impl_->mutex);
        // A default Script means the reply goes out without any scripted alterations.
        frame = wire::replyFrame(id, std::string(operation), envelopeText, Script{}, impl_->deviceMetadata);
    }
    return impl_->sendToCurrent(std::move(frame));
}

bool DeviceSimulator::sendMetadataUpdate(const json::object& metadataOverrides) {
    wire::OutgoingFrame frame;
    {
        std::lock_guard lock(impl_->mutex);
        frame = wire::metadataUpdateFrame(wire::mergedMetadata(impl_->deviceMetadata, metadataOverrides));
    }
    return impl_->sendToCurrent(std::move(frame));
}

bool DeviceSimulator::sendRaw(std::string bytes, bool binary) {
    return impl_->sendToCurrent({std::move(bytes), binary});
}

bool DeviceSimulator::closeNormally() {
    return impl_->onCurrentConnection([this](std::size_t connection, Server::Done done) {
        // The close completes through `done`; per the header, it does not wait for the phone's
        // answering close frame.
        impl_->server->close(connection, std::move(done));
    });
}

bool DeviceSimulator::dropConnection() {
    return impl_->onCurrentConnection(
        [this](std::size_t connection, Server::Done done) { done(impl_->server->drop(connection)); });
}

bool DeviceSimulator::releaseHeld() {
    // Uses onDevice rather than the current connection, so it acts on every connection and
    // succeeds even when none is open.
    return impl_->onDevice([this](Server::Done done) {
        impl_->server->releaseHeld();
        done(true);
    });
}

std::vector<ReceivedFrame> DeviceSimulator::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t DeviceSimulator::frameCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

std::vector<ConnectionRecord> DeviceSimulator::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connectionRecords;
}

std::optional<ReceivedFrame> DeviceSimulator::waitForFrame(std::size_t index, Timeout timeout,
                                                           const Pump& pump) const {
    return impl_->waitFor(
        [&]() -> std::optional<ReceivedFrame> {
            // Indexes count frames across all connections in arrival order.
            if (index < impl_->received.size()) {
                return impl_->received[index];
            }
            return std::nullopt;
        },
        timeout, pump);
}

std::optional<ReceivedFrame> DeviceSimulator::waitForOperation(std::string_view operation, Timeout timeout,
                                                               const Pump& pump, std::size_t occurrence) const {
    return impl_->waitFor(
        [&]() -> std::optional<ReceivedFrame> {
            std::size_t seen = 0;
            for (const auto& frame : impl_->received) {
                // `seen` only counts matching frames because of the &&. With ping, userInfo, ping
                // and occurrence 1, the second ping is returned.
                if (frame.operation == operation && seen++ == occurrence) {
                    return frame;
                }
            }
            return std::nullopt;
        },
        timeout, pump);
}

std::optional<ConnectionRecord> DeviceSimulator::waitForConnection(std::size_t index, Timeout timeout,
                                                                   const Pump& pump) const {
    return impl_->waitFor(
        [&]() -> std::optional<ConnectionRecord> {
            const auto& up = impl_->upgraded;
            // Checks the upgraded list rather than the record count, so an accepted connection
            // whose upgrade has not been read yet is not returned.
            if (std::find(up.begin(), up.end(), index) != up.end()) {
                return impl_->connectionRecords.at(index);
            }
            return std::nullopt;
        },
        timeout, pump);
}

std::optional<ConnectionRecord> DeviceSimulator::waitForEnd(std::size_t index, Timeout timeout,
                                                            const Pump& pump) const {
    return impl_->waitFor(
        [&]() -> std::optional<ConnectionRecord> {
            // `ended` is set only by onEnded, after the Server reports the connection finished.
            if (index < impl_->connectionRecords.size() && impl_->connectionRecords[index].ended) {
                return impl_->connectionRecords[index];
            }
            return std::nullopt;
        },
        timeout, pump);
}

}  // namespace zelcora::simulator
