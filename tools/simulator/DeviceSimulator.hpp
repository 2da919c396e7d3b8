#pragma once

// The device simulator: a real WebSocket server on loopback that plays the
// payment-terminal device's side of the protocol, for tests and the example.
// It shares no code with the SDK, so an encoding slip on either side shows.
//
//   zelcora::simulator::DeviceSimulator device;     // 127.0.0.1, a free port
//   auto dev = sdk.device(device.address(), device.port());
//
// Threads. The device runs on a thread and io_context of its own. Every
// member may be called from any thread but the device's own. Calls that send
// or close return true once the frame is on its way (closeNormally does not
// wait for the phone's answering close frame), and false when no connection
// is open or the device did not act within five seconds.
//
// What it answers. A binary frame with an id and an operation that a phone
// sends is answered with
//   {"header": {"id": <the request's id>, "type": "request", "operation": <op>,
//               "metadata": {...device metadata...},
//               "authInfo": {"status": "authorized"}},
//    "payload": "<the reply envelope as a JSON string>"}
// A ping is answered under the operation "pong" with {"status":"success"}; a
// pong (the phone's answer to the device's ping) is recorded, never answered.
// The account operations are answered from the account book (Accounts.hpp,
// Accounts::sample() unless setAccounts replaces it):
//   authenticate  mobile/e-mail: success without a response (a one-time
//                 password is "sent"); unknown user: invalidStatus.
//                 jwt: userToken, userInfo and, when the user's JWT comes
//                 with a terminal, terminalToken; unknown JWT: sessionExpired.
//   verify        the right password: userToken and userInfo; a wrong one,
//                 or none sent for that login: invalidStatus.
//   connectToTerminal, userInfo, terminalList, forget, disconnectFromTerminal
//                 need a user token of the book (else sessionExpired);
//                 connecting to an unknown terminal: invalidStatus; to a
//                 busy one: busy. forget and disconnectFromTerminal succeed
//                 without a response. The terminal's own disconnection also
//                 carries a terminal token, which must be the book's too
//                 (else sessionExpired).
// A request whose payload or tokens are not what a phone sends for its
// operation gets unsupportedRequest. The other error types (serverError,
// requestCancelled, ...) come from scripts: Script::failure(type, message).
// The payment jobs (purchase, refund, reverse, reconcile) and their cancel
// are played by the job desk (Jobs.hpp): approved replies with full receipts
// unless a script's outcome says otherwise; invalidRequest, with a reason
// that names the job, for an amount the device does not take (not above
// zero, not a whole number of hundredths, or more than it can count), for a
// refund above what remains of its purchase, for a refund or reversal of a
// job that made no such payment, for a second reversal or one after refunds,
// and for a job id that holds another request (the same request answers
// what that job answered, with the transaction as it stands now, as no new
// transaction); checked retry counts and cancel headers; a cancel that
// withdraws a running job's reply. What a job the device decided itself
// makes goes into the history under its job id: each transaction once, as
// it stands now (a reversal marks its payment reversed), and a
// reconciliation settles the payments and reversals since the previous one.
// The queries are answered from the device's history (History.hpp, a few
// seeded days before the simulator started unless setHistory replaces it)
// and need a user token and a terminal token of the book (else
// authenticationFailed):
//   getTransaction, getReconciliation
//                 the receipts of that job id; an unknown one: invalidStatus.
//   transactionList, reconciliationList
//                 one page, newest first, of the records within the dates
//                 (inclusive, milliseconds since 1970); pages count from 1,
//                 and a page or page size below 1 gets invalidStatus.
// A query whose payload or tokens are not a phone's gets invalidStatus; its
// other error types come from scripts (queryErrorTypes).
//
// Scripts (Script.hpp). script(op, s) sets how every later request of that
// operation is answered; scriptNext(op, s) queues a one-off that goes first.
// A script with its own envelope, or a silent one, leaves the account state
// untouched.
//   device.scriptNext("userInfo", Script::failure("sessionExpired", "Log in again."));
//   device.script("purchase", Script{}.withProgress(3).after(50ms));
//   device.scriptNext("purchase", Script{}.withOutcome("declined"));
//   device.scriptNext("refund", Script{}.after(5s).crossingCancel());
//   device.scriptNext("reconcile", Script{}.withDuplicates(1));
//   device.scriptNext("ping", Script::never());
//   device.scriptNext("terminalList", Script::malformed(Malformation::noType));
//   device.script("verify", Script{}.withAuthorization("busy"));
//   device.script("userInfo", Script{}.withMetadata({{"appRequirement", "update"}}));
//   device.scriptNext("purchase", Script{}.withEvents({"reading", "pin"}).strikingEvent(1)
//                                     .withAuthorization("busy"));   // the second event says busy
//   device.scriptNext("ping", Script{}.underId(otherRequestId));      // a misaddressed reply
//   device.scriptNext("refund", Script{}.withProgress(2).eventsAsOperation("cancel")
//                                   .asOperation("purchase"));       // events and reply tagged otherwise
//   device.scriptNext("purchase", Script{}.withProgress(2).heldAfter(1));
//   ... the test acts after the first event ...; device.releaseHeld();
//
// On its own. sendUnsolicited("ping" | "pause" | "resume" | "logout"),
// sendReply(id, op, envelope) (a reply nobody asked for, or asked for once
// already), sendMetadataUpdate() (a header with metadata and no operation),
// sendRaw(bytes), closeNormally() (close code 1000), dropConnection() (TCP
// reset, no close frame). These act on the current connection: the newest
// one that is open. setHandshake(refuse | stall | reset) changes how later
// clients are met: 403 Forbidden, no answer at all, or a TCP reset.
//
// Inspection. frames() and connections() copy what was received; each frame
// keeps its raw text, whether it was binary, its JSON where it parses, its
// header's id and operation, and `problem`: what a phone should not have sent
// (empty when the frame is as expected). ConnectionRecord::deviceInfo is the
// "x-device-info" header of the upgrade request, closeCode the code of the
// phone's close frame. The wait functions block up to `timeout`; give a pump
// (for example [&] { zelcora::mainQueue().run_for(5ms); }) when the SDK's
// io_context has to run on this thread meanwhile.

#include "simulator/Accounts.hpp"
#include "simulator/History.hpp"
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
    // Replacing the book also forgets a one-time password that was sent.
    void setAccounts(Accounts accounts);
    Accounts accounts() const;
    void setHistory(History history);
    History history() const;
    void setHandshake(HandshakeMode mode);

    // Messages and closings of the device's own, on the current connection.
    bool sendUnsolicited(std::string_view operation, const boost::json::object& metadataOverrides = {});
    bool sendReply(const std::string& id, std::string_view operation, const std::string& envelopeText);
    bool sendMetadataUpdate(const boost::json::object& metadataOverrides = {});
    bool sendRaw(std::string bytes, bool binary = true);
    bool closeNormally();
    bool dropConnection();
    // Sends, on every connection, what held scripts kept back.
    bool releaseHeld();

    // What arrived.
    std::vector<ReceivedFrame> frames() const;
    std::size_t frameCount() const;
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
