#pragma once

// The fault matrix: every public operation, under every fault that the device
// or the application can cause, at every step of its exchange. The tables of
// operations, faults and steps are combined by code; a cell that makes no
// sense (a step the operation does not have, a fault that cannot strike at
// that step) is skipped by rule. What each cell must end in is derived from
// rules too: every handler answered exactly once with the error the SDK
// promises for that fault, or never where the cell matches one of the listed
// cases below, each with its reason; the device's callbacks each called as
// often as the fault and the operation's success call for them.
//
// The scripted driver (ScriptedFaultMatrixTests.cpp) runs every cell; the
// loopback driver (LoopbackFaultMatrixTests.cpp) runs a slice against the
// device simulator over real sockets. Both call the operations and judge
// the cells through what is here.

#include <zelcora/DebugConsole.hpp>
#include <zelcora/ZelcoraDevice.hpp>
#include <zelcora/ZelcoraJob.hpp>
#include <zelcora/ZelcoraTerminal.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zelcora::faultmatrix {

// ---- the three dimensions ---------------------------------------------------

enum class Step {
    beforeWrite,  // the fault strikes before the operation is called
    afterWrite,   // after its request is written, before anything comes back
    progress,     // after the first of a job's two progress events
    afterReply,   // after its reply was read (inside its handler, for the application's own faults)
};

enum class Fault {
    noReply,               // the device never answers
    lateReply,             // it answers after the time-out
    malformedFrame,        // a frame cut in half, which does not decode
    wrongShape,            // a reply whose envelope is not the operation's; an event without its word
    duplicateReply,        // the reply comes twice
    closeNormally,         // the device closes the WebSocket with 1000
    tcpReset,              // the TCP connection ends without a close frame
    pause,                 // the device pauses
    resume,                // the device resumes
    deviceLogout,          // the device logs the user out
    busy,                  // the reply (or event) says the user was logged out as busy
    unauthorized,          // ... that the request was not authorized
    terminalDisconnected,  // ... that the terminal is no longer connected
    foreignId,             // the reply (or event) comes under the id of another request that waits
    releaseDevice,         // the application lets go of the device
    releaseTerminal,       // ... of the terminal
    releaseJob,            // ... of the job
    callAgain,             // the application calls the operation again from inside its handler
};

inline constexpr Step allSteps[] = {Step::beforeWrite, Step::afterWrite, Step::progress, Step::afterReply};
inline constexpr Fault allFaults[] = {
    Fault::noReply,      Fault::lateReply,  Fault::malformedFrame, Fault::wrongShape,          Fault::duplicateReply,
    Fault::closeNormally, Fault::tcpReset,  Fault::pause,          Fault::resume,              Fault::deviceLogout,
    Fault::busy,         Fault::unauthorized, Fault::terminalDisconnected, Fault::foreignId,  Fault::releaseDevice,
    Fault::releaseTerminal, Fault::releaseJob, Fault::callAgain};

std::string_view nameOf(Step step);
std::string_view nameOf(Fault fault);

// ---- what an answer was, whatever its type ------------------------------------

struct Outcome {
    enum class Kind { success, failure };
    Kind kind = Kind::success;
    // The transport half of a failure; none for the domain half (and for the
    // false of connect and ping).
    std::optional<MessageTransportError::Kind> transport;
    std::string text;
    // The text is the decoder's, which only its lead-in fixes.
    bool textIsPrefix = false;

    bool succeeded() const { return kind == Kind::success; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome);
bool matches(const Outcome& actual, const Outcome& expected);

inline Outcome success() { return {}; }
Outcome sentFailure(std::string reason);
Outcome receivedFailure(std::string reason);
Outcome timedOutFailure();
Outcome parseFailure();
Outcome domainFailure(std::string text);
// What connect and ping hand back: true or false, nothing more.
Outcome booleanOutcome(bool value);

template <class T, class E>
Outcome outcomeOf(const Result<T, E>& result) {
    if (result) return success();
    const E& error = result.error();
    Outcome outcome{Outcome::Kind::failure, std::nullopt, error.description(), false};
    if (const MessageTransportError* transport = error.transportError()) outcome.transport = transport->kind();
    return outcome;
}

using Sink = std::function<void(Outcome)>;

// ---- the application's side ---------------------------------------------------

// The tokens and names the operations send: those of the simulator's sample
// book (sampleCredentials), so that the loopback driver's device knows them.
struct Credentials {
    std::string mobile;
    std::string email;
    std::string jwt;
    std::string otp;
    std::string terminalID;
    std::string userToken;
    std::string terminalToken;
    std::string jobID = "JOB-1";
    std::string queriedJobID = "JOB-0";
};

// The sample book's first user and her first terminal.
Credentials sampleCredentials();

// What the application holds: what it let go of is null.
struct App {
    std::shared_ptr<ZelcoraDevice> device;
    std::shared_ptr<ZelcoraAuthentication> auth;  // held only to verify or resend a one-time password
    std::shared_ptr<ZelcoraUser> user;
    std::shared_ptr<ZelcoraTerminal> terminal;
    std::shared_ptr<void> job;
    Credentials credentials = sampleCredentials();
    double timeout = 5.0;
    double connectTimeout = 2.0;
};

// The weak references of what the application held at the start.
struct Held {
    std::weak_ptr<ZelcoraDevice> device;
    std::weak_ptr<ZelcoraAuthentication> auth;
    std::weak_ptr<ZelcoraUser> user;
    std::weak_ptr<ZelcoraTerminal> terminal;
    std::weak_ptr<void> job;
};

// How often each of the device's callbacks ran.
struct Callbacks {
    int logout = 0;
    int terminalDisconnect = 0;
    int pause = 0;
    int resume = 0;
    int disconnect = 0;

    Callbacks& operator+=(const Callbacks& other);
    friend bool operator==(const Callbacks&, const Callbacks&) = default;
};
std::ostream& operator<<(std::ostream& out, const Callbacks& callbacks);

// Everything that answered during one cell.
struct Record {
    std::vector<Outcome> first;   // the operation's handler
    std::vector<Outcome> again;   // the handler of the call made from inside it
    std::vector<Outcome> prior;   // the earlier start that a resend or cancel follows
    std::vector<Outcome> other;   // the other request, whose id a misaddressed frame carries
    Callbacks device;
    int events = 0;               // the job's onEvent calls
};

// Sets the device's callbacks to count into `record`.
void countCallbacks(ZelcoraDevice& device, const std::shared_ptr<Record>& record);

// The type-erased half of a job kind: the factory and the two calls.
struct JobKind {
    std::string name;  // "Purchase"
    std::string wire;  // "purchase"
    std::shared_ptr<void> (*make)(ZelcoraTerminal& terminal, const App& app);
    void (*start)(void* job, Sink sink);
    void (*cancel)(void* job, Sink sink);
    JobStatus (*status)(const void* job);
    void (*countEvents)(void* job, const std::shared_ptr<Record>& record);
};
const std::vector<JobKind>& jobKinds();

// ---- the operations -------------------------------------------------------------

// The object the application calls.
enum class Caller { device, session, user, terminal, job };
// The object whose reply it is: a reply that finds it gone is dropped.
enum class Holder {
    nobody,         // connect and ping answer whatever goes
    deviceSession,  // the login session, which only the device holds
    session,        // the login session, which the application holds too
    user,
    terminal,
    job,
};
// The refusals an operation checks before anything is sent, in its order
// (the WebSocket's own refusal comes after all of them).
enum class Guard {
    net,         // "The associated ZelcoraDevice object is no longer in memory."
    authData,    // "Invalid request." without kept login data
    user,        // not logged in, without a session user
    loggedIn,    // "User is logged out."
    terminal,    // "Terminal is not connected."
};
enum class JobStep { none, start, resend, cancel };

struct Operation {
    std::string name;
    std::string wire;  // the operation its request names
    Caller caller = Caller::device;
    Holder holder = Holder::nobody;
    bool isConnect = false;
    bool answersBoolean = false;  // connect and ping
    bool inFlight = true;         // failed with the requests in flight (all but ping)
    bool opensSession = false;    // a login: it belongs to the session it opens, which no end before it ends
    bool readsStatus = true;      // its reply's authorization status counts (all but ping, answered as pong)
    std::vector<Guard> guards;
    JobStep jobStep = JobStep::none;
    const JobKind* job = nullptr;
    // What its success tells the device's callbacks, after its handler.
    Callbacks onSuccess;
    // Its success ends something that ends once: the same call again from
    // inside the handler succeeds and tells the callbacks nothing more.
    bool endsOnce = false;
    // What a second call from inside the handler gets, when not what the
    // first got on success.
    std::optional<Outcome> againAfterSuccess;
    std::optional<Outcome> againAfterTimeOut;
    std::function<void(App&, Sink)> call;

    bool hasProgress() const { return jobStep == JobStep::start || jobStep == JobStep::resend; }
    bool usesTerminal() const { return caller == Caller::terminal || caller == Caller::job; }
};

const std::vector<Operation>& operations();
const Operation& operationNamed(std::string_view name);
std::vector<std::string> operationNames();

// What a failing cell is called: "PurchaseStart: pause, while progress events arrive".
std::string cellName(const Operation& op, Fault fault, Step step);

// ---- which cells run ---------------------------------------------------------

// Why a cell is skipped; none when it runs.
std::optional<std::string_view> skipReason(const Operation& op, Fault fault, Step step);

// The cells a driver skips: skipReason's, and perhaps more of its own.
using SkipRule = std::optional<std::string_view> (*)(const Operation&, Fault, Step);

// Calls `body(fault, step)` for each cell of `op` that `skip` lets run, and
// returns how many that is.
template <class Body>
int forEachCell(const Operation& op, SkipRule skip, Body body) {
    int cells = 0;
    for (Fault fault : allFaults) {
        for (Step step : allSteps) {
            if (skip(op, fault, step)) continue;
            body(fault, step);
            ++cells;
        }
    }
    return cells;
}

// ---- what a cell must end in ---------------------------------------------------

// The cases in which a handler is never called, each with its reason.
struct NeverCase {
    std::string_view name;
    std::string_view reason;
};
inline constexpr NeverCase replacedStart{
    "replaced start",
    "a resend took the pending start's place, or the device acknowledged its cancel, and that answers in its stead"};
inline constexpr NeverCase sessionGone{
    "session gone", "the login session went with the device, and a reply that finds it gone is dropped"};
inline constexpr NeverCase terminalGone{
    "terminal gone", "the application let go of the terminal, and a reply that finds it gone is dropped"};
inline constexpr NeverCase jobGone{
    "job gone", "the application let go of the job, and a reply or event that finds it gone is dropped"};
inline constexpr NeverCase neverCases[] = {replacedStart, sessionGone, terminalGone, jobGone};

struct Expected {
    const NeverCase* never = nullptr;  // set: the handler is never called
    Outcome outcome;
};

struct Expectation {
    Expected first;
    std::optional<Expected> again;
    std::optional<Expected> prior;
    std::optional<Expected> other;
    Callbacks device;
    std::optional<int> events;
    std::optional<JobStatus> jobStatus;
    bool deviceReleased = false;  // no new connection can be asked for
};

Expectation expectationFor(const Operation& op, Fault fault, Step step);

// Checks one handler's answers against what was expected.
::testing::AssertionResult answeredAsExpected(const std::vector<Outcome>& answers, const Expected& expected);

// Checks what the cell left behind: the answers, the callbacks, the job.
void judge(const Record& record, const Expectation& expected, const App& app, const Operation& op);

// ---- one cell, whatever plays the device ----------------------------------------

// Runs one cell and judges it: the session the operation needs, the fault at
// its step, every answer owed, a new connection afterwards where the device
// is still held, and nothing left behind once the application lets go. A
// driver plays the device's side.
class Cell {
public:
    // `expected` is expectationFor(op, fault, step), or what a driver's
    // transport makes of it by its own stated rule.
    Cell(const Operation& op, Fault fault, Step step, Expectation expected);
    virtual ~Cell();
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    void run();

protected:
    // A device whose session the driver plays; not yet connected.
    virtual std::shared_ptr<ZelcoraDevice> makeDevice() = 0;
    // Connects the device and returns once its session stands.
    virtual void connectDevice() = 0;
    // Readies the device's answers to the operation before it is called.
    virtual void script() {}
    // The device's side of the exchange after the call, with the fault
    // where its step says.
    virtual void playExchange() = 0;
    // The device ends the session, or sends pause, resume or logout.
    virtual void strikeSession() = 0;
    // Lets the device and the clock run until `done` holds and nothing more
    // can come.
    virtual void settle(const std::function<bool()>& done) = 0;
    // Before the cell is judged: lets whatever the device has sent reach the
    // SDK, so that an answer too many shows.
    virtual void readWhatCame() {}
    // The id of the newest request for `operation` that the SDK wrote; the
    // device has it once this returns.
    virtual std::string requestId(std::string_view operation) = 0;
    // Makes the device answer as it normally does again, for a new connection.
    virtual void restoreDevice() {}

    // Strikes a fault that is a moment rather than a frame.
    void strike();
    // Whether everything owed an answer has had it.
    bool answered() const;

    const Operation& op_;
    const Fault fault_;
    const Step step_;
    const Expectation expected_;
    App app_;
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    // The id of the request that a misaddressed frame names.
    std::string otherId_;

private:
    void setUpSession();
    void callOperation();
    void onFirstAnswer(const Outcome& outcome);
    void release();
    void expectNewConnectionWorks();
    // A handler that reaches this cell while it lives.
    Sink guarded(std::function<void(Cell&, Outcome)> body);

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool hooked_ = false;
};

// Keeps the console quiet while it lives: it would show every frame of every cell.
class QuietConsole {
public:
    QuietConsole() { setDebugSink(discardDebugLine); }
    ~QuietConsole() { setDebugSink({}); }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;
};

// The weak references of `app`'s objects now.
Held heldBy(const App& app);
// Checks that everything the application let go of during the cell is gone.
void expectReleased(const Held& held, const App& app);
// Checks that nothing of the cell outlives the application's references.
void expectAllReleased(const Held& held);

// A fault that strikes one frame of the exchange: its reply, or while a job's
// progress comes, its second event.
bool strikesAFrame(Fault fault);
// The authorization status a reply carries for the fault, if it is one.
std::optional<std::string> statusOf(Fault fault);

}  // namespace zelcora::faultmatrix
