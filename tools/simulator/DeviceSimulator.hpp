#pragma once

// The device simulator: a real WebSocket server on loopback that plays the
// payment-terminal device's side of the protocol, for tests and the example.
// It shares no code with the SDK, so an encoding slip on either side shows.
//
//   zelcora::simulator::DeviceSimulator device;        // 127.0.0.1, a free port
//   sdk.device("127.0.0.1", device.port());
//
// Threads. The device runs on a thread and io_context of its own; every
// member below may be called from any other thread (never from a pump
// callback's inner work on the device's thread). Calls that send or close
// return once the device has done it, or false after a few seconds.
//
// What it answers. Every binary frame a phone sends is recorded. A request
// (type "request", an id and an operation) is answered with
//   {"header": {"id": <the request's id>, "type": "request", "operation": <op>,
//               "metadata": {...device metadata...},
//               "authInfo": {"status": "authorized"}},
//    "payload": "<the reply envelope as a JSON string>"}
// A ping is answered under the operation "pong"; a pong is never answered.
// Operations the device does not serve yet get {"status":"failure"}.
//
// Scripts (Script.hpp). script(op, s) sets how every later request of that
// operation is answered; scriptNext(op, s) queues a one-off that goes first.
//   device.scriptNext("userInfo", Script::failure("sessionExpired", "Log in again."));
//   device.script("purchase", Script{}.withProgress(3).after(50ms));
//   device.scriptNext("ping", Script::never());
//   device.scriptNext("terminalList", Script::malformed(Malformation::noType));
//   device.script("verify", Script{}.withAuthorization("busy"));
//   device.script("userInfo", Script{}.withMetadata({{"appRequirement", "update"}}));
//
// On its own. sendUnsolicited("ping" | "pause" | "resume" | "logout"),
// sendMetadataUpdate(), sendRaw(bytes), closeNormally() (close code 1000),
// dropConnection() (TCP reset, no close frame), and setHandshake(refuse |
// stall) for the next clients. These act on the current connection: the
// newest one that is open.
//
// Inspection. frames() and connections() copy what was received; each frame
// keeps its raw text, whether it was binary, its JSON where it parses, its
// header's id and operation, and `problem`: what a phone should not have sent
// (empty when the frame is as expected). ConnectionRecord::deviceInfo is the
// "x-device-info" header of the upgrade request. The wait functions block up
// to `timeout`; give a pump (for example [&] { queue.run_for(5ms); }) when
// the SDK's io_context has to run on this thread meanwhile.

#include "simulator/Records.hpp"
#include "simulator/Script.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora::simulator {

class DeviceSimulator {
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: a free port, see port()
    };
    using Pump = std::function<void()>;
    using Timeout = std::chrono::milliseconds;

    DeviceSimulator();
    explicit DeviceSimulator(Options options);
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    const std::string& address() const;
    std::uint16_t port() const;

    // Scripts, by operation wire text.
    void script(std::string_view operation, Script s);
    void scriptNext(std::string_view operation, Script s);
    void clearScripts();

    // The device's state.
    void setMetadata(boost::json::object metadata);
    boost::json::object metadata() const;
    void setHandshake(HandshakeMode mode);

    // Messages and closings of the device's own, on the current connection.
    bool sendUnsolicited(std::string_view operation, const boost::json::object& metadataOverrides = {});
    bool sendMetadataUpdate(const boost::json::object& metadataOverrides = {});
    bool sendRaw(std::string bytes, bool binary = true);
    bool closeNormally();
    bool dropConnection();

    // What arrived.
    std::vector<ReceivedFrame> frames() const;
    std::vector<ConnectionRecord> connections() const;
    // The frame at `index` (0 is the first ever received).
    std::optional<ReceivedFrame> waitForFrame(std::size_t index, Timeout timeout, const Pump& pump = {}) const;
    // The `occurrence`-th frame (0 the first) whose header names `operation`.
    std::optional<ReceivedFrame> waitForOperation(std::string_view operation, Timeout timeout,
                                                  const Pump& pump = {}, std::size_t occurrence = 0) const;
    // The connection at `index` once its upgrade request has been read.
    std::optional<ConnectionRecord> waitForConnection(std::size_t index, Timeout timeout,
                                                      const Pump& pump = {}) const;
    // The connection at `index` once it has ended.
    std::optional<ConnectionRecord> waitForEnd(std::size_t index, Timeout timeout, const Pump& pump = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelcora::simulator
