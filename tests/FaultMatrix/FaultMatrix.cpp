/*
 * Builds and judges a fault matrix: each cell pairs an operation with a fault and the step of the
 * exchange at which that fault strikes. operations() builds a table of Operation records once:
 * connect, logins, one-time password, user calls, job steps and queries. The record's flags
 * (guards, holder, caller, readsStatus, inFlight and the rest) drive both skipReason, which drops
 * pairings that cannot occur, and expectationFor, which derives what each handler, the device's
 * callbacks, the job's events and its status must end in. A Cell then sets up a session, strikes
 * the fault, calls the operation and settles until answered. It then compares its Record with that
 * Expectation through judge and checks that every object the application let go of died.
 */
#include "FaultMatrix/FaultMatrix.hpp"

#include "Support/RunQueue.hpp"

#include "simulator/Accounts.hpp"

#include <algorithm>
#include <stdexcept>

namespace zelcora::faultmatrix {

// ---- names --------------------------------------------------------------------

std::string_view nameOf(Step step) {
    // The phrase for a step, used by cellName. Each enumerator has a case, so the empty string
    // after the switch is reached only by a value outside the enum.
    switch (step) {
        case Step::beforeWrite: return "before the request is written";
        case Step::afterWrite: return "after the request is written";
        case Step::progress: return "while progress events arrive";
        case Step::afterReply: return "after the reply is read";
    }
    return "";
}

// The phrase for a fault in a cell name. The three status faults read as their status word, the
// same text statusOf returns for them. The trailing empty string is reached only by a value
// outside the enum.
std::string_view nameOf(Fault fault) {
    switch (fault) {
        case Fault::noReply: return "no reply";
        case Fault::lateReply: return "a reply after the time-out";
        case Fault::malformedFrame: return "a malformed frame";
        case Fault::wrongShape: return "a reply of the wrong shape";
        case Fault::duplicateReply: return "a duplicate reply";
        case Fault::closeNormally: return "close with 1000";
        case Fault::tcpReset: return "TCP reset";
        case Fault::pause: return "pause";
        case Fault::resume: return "resume";
        case Fault::deviceLogout: return "logout by the device";
        case Fault::busy: return "busy";
        case Fault::unauthorized: return "unauthorized";
        case Fault::terminalDisconnected: return "terminalDisconnected";
        case Fault::foreignId: return "a reply under another request's id";
        case Fault::releaseDevice: return "the application releasing the device";
        case Fault::releaseTerminal: return "the application releasing the terminal";
        case Fault::releaseJob: return "the application releasing the job";
        case Fault::callAgain: return "the application calling again from inside its handler";
    }
    return "";
}

// ---- outcomes ---------------------------------------------------------------------

namespace {

// The texts the application is promised, written out here rather than taken
// from the SDK, so that a wrong text there shows.
constexpr std::string_view notConnectedText = "Web socket is not connected.";
constexpr std::string_view invalidObjectText = "The associated ZelcoraDevice object is no longer in memory.";
constexpr std::string_view invalidRequestText = "Invalid request.";
constexpr std::string_view loggedOutUserText = "User is logged out.";
constexpr std::string_view terminalNotConnectedText = "Terminal is not connected.";
constexpr std::string_view pausedText = "Terminal is paused.";
constexpr std::string_view unauthorizedText = "The device did not authorize the request.";

// Texts for requests that a session fault fails while they are in flight; for example
// disconnected("Peer closed.") gives "Web socket has disconnected. Case: Peer closed.", which
// inFlightReason returns for a TCP reset.
std::string disconnected(std::string_view reason) { return "Web socket has disconnected. Case: " + std::string(reason); }
std::string loggedOut(std::string_view reason) { return "User has logged out. Case: " + std::string(reason); }

// Names the transport error kind for operator<< below. An Outcome without a transport kind prints
// as "domain" instead and never reaches here.
const char* transportName(MessageTransportError::Kind kind) {
    switch (kind) {
        case MessageTransportError::Kind::failedToBeSent: return "failedToBeSent";
        case MessageTransportError::Kind::failedToBeReceived: return "failedToBeReceived";
        case MessageTransportError::Kind::failedToBeParsed: return "failedToBeParsed";
        case MessageTransportError::Kind::timedOut: return "timedOut";
    }
    return "";
}

}  // namespace

// Prints an outcome for GoogleTest failure messages: "success", or failure(kind: "text"), with
// "..." closing the text when only its start is expected; parseFailure() prints as
// failure(failedToBeParsed: "Failed to parse the response. Reason: ...").
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    if (outcome.succeeded()) return out << "success";
    out << "failure(";
    out << (outcome.transport ? transportName(*outcome.transport) : "domain");
    out << ": \"" << outcome.text << (outcome.textIsPrefix ? "...\")" : "\")");
    return out;
}

// Kinds must agree first; an expected success then needs nothing more. For a failure the transport
// kind must also agree, and a domain failure expects none. The text must then be equal, or, when
// the expectation holds only a prefix, merely start with it.
bool matches(const Outcome& actual, const Outcome& expected) {
    if (actual.kind != expected.kind) return false;
    if (expected.succeeded()) return true;
    if (actual.transport != expected.transport) return false;
    return expected.textIsPrefix ? actual.text.starts_with(expected.text) : actual.text == expected.text;
}

// The failure builders fill Outcome in the order kind, transport kind, text, prefix flag,
// appending the caller's reason to a fixed lead so that refusal and statusVerdict texts land after
// "Reason: ".
Outcome sentFailure(std::string reason) {
    return {Outcome::Kind::failure, MessageTransportError::Kind::failedToBeSent,
            "Failed to send the request. Reason: " + reason, false};
}
Outcome receivedFailure(std::string reason) {
    return {Outcome::Kind::failure, MessageTransportError::Kind::failedToBeReceived,
            "Failed to receive a response. Reason: " + reason, false};
}
// A time-out's text is fixed, so it is matched whole.
Outcome timedOutFailure() {
    return {Outcome::Kind::failure, MessageTransportError::Kind::timedOut,
            "Request timed out. Reason: Processing time exceeded set timeout.", false};
}
// Only the lead of a parse failure is fixed: the prefix flag makes matches accept any reason after
// it.
Outcome parseFailure() {
    return {Outcome::Kind::failure, MessageTransportError::Kind::failedToBeParsed,
            "Failed to parse the response. Reason: ", true};
}
// A failure with no transport kind; matches then needs the actual outcome to carry none either.
Outcome domainFailure(std::string text) { return {Outcome::Kind::failure, std::nullopt, std::move(text), false}; }
// Maps the bool that connect and ping report into the Outcome model: true is success and false a
// domain failure reading "false", so boolean operations are judged by the same matches as the
// rest.
Outcome booleanOutcome(bool value) {
    return value ? success() : Outcome{Outcome::Kind::failure, std::nullopt, "false", false};
}

// ---- the application's side --------------------------------------------------------

Credentials sampleCredentials() {
    // Built once, on the first call, from the simulator's sample accounts: its first user and the
    // first terminal of its first merchant, plus the book's one-time password. Fields not set
    // here, such as the job IDs the job and query operations read, keep Credentials' defaults.
    static const Credentials sample = [] {
        const simulator::Accounts book = simulator::Accounts::sample();
        const simulator::Accounts::User& user = book.users.front();
        const simulator::Accounts::Terminal& terminal = book.merchants.front().terminals.front();
        Credentials c;
        c.mobile = user.mobile.value();
        c.email = user.email.value();
        c.jwt = user.jwt.value();
        c.otp = book.otp;
        c.terminalID = terminal.tid;
        c.userToken = user.token;
        c.terminalToken = terminal.token;
        return c;
    }();
    return sample;
}

// ---- callbacks ----------------------------------------------------------------------

Callbacks& Callbacks::operator+=(const Callbacks& other) {
    // Adds the counts field by field, so an expectation can gather what several causes make the
    // callbacks hear; {logout 1} += {logout 1, terminalDisconnect 1} gives logout 2 and
    // terminalDisconnect 1.
    logout += other.logout;
    terminalDisconnect += other.terminalDisconnect;
    pause += other.pause;
    resume += other.resume;
    disconnect += other.disconnect;
    return *this;
}

// Printed by EXPECT_EQ in judge when the recorded and expected callback counts differ.
std::ostream& operator<<(std::ostream& out, const Callbacks& c) {
    return out << "{onLogout " << c.logout << ", onTerminalDisconnect " << c.terminalDisconnect << ", onPause "
               << c.pause << ", onResume " << c.resume << ", onDisconnect " << c.disconnect << "}";
}

// Replaces all five device callbacks with counters. Each lambda holds its own reference to the
// Record, so the counts can still change after the Cell drops its references, for as long as the
// device keeps the handlers.
void countCallbacks(ZelcoraDevice& device, const std::shared_ptr<Record>& record) {
    device.onLogout = [record](const auto&, const auto&, LogoutReason) { ++record->device.logout; };
    device.onTerminalDisconnect = [record](const auto&) { ++record->device.terminalDisconnect; };
    device.onPause = [record] { ++record->device.pause; };
    device.onResume = [record] { ++record->device.resume; };
    device.onDisconnect = [record](const DisconnectionReason&) { ++record->device.disconnect; };
}

// ---- job kinds ----------------------------------------------------------------------

namespace {

// Recovers the job from the type-erased pointer; the pointer must point to exactly this Job type,
// which holds because jobKind pairs each table of lambdas with the type that make creates.
template <class Job>
Job& as(void* job) {
    return *static_cast<Job*>(job);
}

// Erases a job type into a JobKind: make creates the job behind a shared_ptr<void>, and the
// capture-free lambdas cast it back to Job to start it, cancel it, read its status and hook its
// events. Each completion passes through outcomeOf, so start and cancel results of every kind
// reach the Sink as an Outcome.
template <class Job>
JobKind jobKind(std::string name, std::string wire, std::shared_ptr<void> (*make)(ZelcoraTerminal&, const App&)) {
    return JobKind{
        std::move(name),
        std::move(wire),
        make,
        [](void* job, Sink sink) {
            as<Job>(job).start([sink](typename Job::StartResult result) { sink(outcomeOf(result)); });
        },
        [](void* job, Sink sink) {
            as<Job>(job).cancel([sink](typename Job::CancelResult result) { sink(outcomeOf(result)); });
        },
        [](const void* job) { return static_cast<const Job*>(job)->status(); },
        [](void* job, const std::shared_ptr<Record>& record) {
            // Each progress event adds one to the record; judge compares the total with
            // Expectation::events when that is set.
            as<Job>(job).onEvent = [record](ReadingProgress) { ++record->events; };
        },
    };
}

using Purchase = ZelcoraJob<PurchasePayload, AnyJobResult<PurchaseResponse>>;
using Refund = ZelcoraJob<RefundPayload, AnyJobResult<RefundResponse>>;
using Reversal = ZelcoraJob<ReversalPayload, AnyJobResult<ReversalResponse>>;
using Reconciliation = ZelcoraJob<ReconciliationPayload, AnyJobResult<ReconciliationResponse>>;

}  // namespace

// The four kinds are built once; jobOperation keeps pointers and references into this vector,
// which stay valid because it is static and const. Only the job ID and the time-out come from App;
// every other argument is a literal shared by all cells.
const std::vector<JobKind>& jobKinds() {
    static const std::vector<JobKind> kinds{
        jobKind<Purchase>("Purchase", "purchase",
                          [](ZelcoraTerminal& terminal, const App& app) -> std::shared_ptr<void> {
                              return terminal.purchase(app.credentials.jobID, "INV-1", 12.5, true, false, true, 60,
                                                       app.timeout);
                          }),
        jobKind<Refund>("Refund", "refund",
                        [](ZelcoraTerminal& terminal, const App& app) -> std::shared_ptr<void> {
                            return terminal.refund(app.credentials.jobID, "JOB-0", 12.5, "INV-1", "1234", false,
                                                   true, false, true, 60, app.timeout);
                        }),
        jobKind<Reversal>("Reversal", "reverse",
                          [](ZelcoraTerminal& terminal, const App& app) -> std::shared_ptr<void> {
                              return terminal.reverse(app.credentials.jobID, "JOB-0", true, true, 60, app.timeout);
                          }),
        jobKind<Reconciliation>("Reconciliation", "reconcile",
                                [](ZelcoraTerminal& terminal, const App& app) -> std::shared_ptr<void> {
                                    return terminal.reconcile(app.credentials.jobID, "1234", true, true, 60,
                                                              app.timeout);
                                }),
    };
    return kinds;
}

// ---- the operations -------------------------------------------------------------------

namespace {

// These adapters turn each typed completion into a Sink call through outcomeOf or booleanOutcome,
// so every operation answers with one Outcome type whatever its result type.
template <class T>
std::function<void(AuthResult<T>)> authSink(Sink sink) {
    return [sink = std::move(sink)](AuthResult<T> result) { sink(outcomeOf(result)); };
}
template <class T>
std::function<void(QueryResult<T>)> querySink(Sink sink) {
    return [sink = std::move(sink)](QueryResult<T> result) { sink(outcomeOf(result)); };
}
std::function<void(bool)> booleanSink(Sink sink) {
    return [sink = std::move(sink)](bool value) { sink(booleanOutcome(value)); };
}

constexpr std::int64_t uiTimeout = 30;

// The day the list queries ask about.
std::chrono::system_clock::time_point listStart() { return std::chrono::system_clock::now() - std::chrono::hours(24); }

// The three logins differ only in the LoginMethod built from Credentials. Each goes out as
// "authenticate" and is held by the device's session, so a device released mid-request never
// answers it (see firstAnswer). opensSession exempts it from the in-flight failure a device logout
// causes.
Operation login(std::string name, LoginMethod (*method)(const Credentials&)) {
    Operation op;
    op.name = std::move(name);
    op.wire = "authenticate";
    op.holder = Holder::deviceSession;
    op.opensSession = true;
    op.call = [method](App& app, Sink sink) {
        app.device->login(method(app.credentials), true, uiTimeout, app.timeout,
                          authSink<AuthenticationObjects>(std::move(sink)));
    };
    return op;
}

// A user call: refusal checks loggedIn before net, so a released device, which clears both, gives
// "User is logged out." onSuccess holds the callbacks a success makes the device fire, as
// {terminalDisconnect 1} for UserDisconnection.
template <class Call>
Operation userOperation(std::string name, std::string wire, Callbacks onSuccess, Call call) {
    Operation op;
    op.name = std::move(name);
    op.wire = std::move(wire);
    op.caller = Caller::user;
    op.holder = Holder::user;
    op.guards = {Guard::loggedIn, Guard::net};
    op.onSuccess = onSuccess;
    op.call = call;
    return op;
}

// A terminal query: the terminal guard comes before net, so with the terminal released before the
// write, refusal answers "Terminal is not connected."
template <class Call>
Operation query(std::string name, std::string wire, Call call) {
    Operation op;
    op.name = std::move(name);
    op.wire = std::move(wire);
    op.caller = Caller::terminal;
    op.holder = Holder::terminal;
    op.guards = {Guard::terminal, Guard::net};
    op.call = call;
    return op;
}

// The suffix of a job operation's name, as "Purchase" + "Resend" = "PurchaseResend"; JobStep::none
// adds nothing.
std::string_view actionName(JobStep step) {
    switch (step) {
        case JobStep::start: return "Start";
        case JobStep::resend: return "Resend";
        case JobStep::cancel: return "Cancel";
        case JobStep::none: break;
    }
    return "";
}

// One operation per job kind and step. Cancel goes out as "cancel" for every kind, while start and
// resend use the kind's own wire name. The lambdas capture kind by reference, valid because it
// lives in jobKinds' static vector. againAfterSuccess is what callAgain expects from a second call
// made inside a successful handler.
Operation jobOperation(const JobKind& kind, JobStep step) {
    Operation op;
    op.name = kind.name + std::string(actionName(step));
    op.wire = step == JobStep::cancel ? "cancel" : kind.wire;
    op.caller = Caller::job;
    op.holder = Holder::job;
    op.guards = {Guard::terminal, Guard::net};
    op.jobStep = step;
    op.job = &kind;
    if (step == JobStep::cancel) {
        op.againAfterSuccess = sentFailure("Job cannot be cancelled while in status: Cancel Acknowledged.");
        // A cancel that timed out leaves the job failed by its own time-out,
        // which came first: a cancel from inside its handler is sent again.
        op.call = [&kind](App& app, Sink sink) { kind.cancel(app.job.get(), std::move(sink)); };
    } else {
        // A finished job is never sent again; a failed one is resent.
        op.againAfterSuccess = sentFailure("Job cannot be started while in status: Completed.");
        // Start and resend call the same start; they differ only in jobStep, which makes
        // setUpSession start the job once before the call under test.
        op.call = [&kind](App& app, Sink sink) { kind.start(app.job.get(), std::move(sink)); };
    }
    return op;
}

// The order here is the order operationNames reports; names must differ, since operationNamed
// returns the first match.
std::vector<Operation> makeOperations() {
    std::vector<Operation> ops;

    Operation connect;
    connect.name = "Connect";
    connect.isConnect = true;
    connect.answersBoolean = true;
    // Connect sets no wire name, holder or guards, and waits on connectTimeout rather than
    // timeout; answersBoolean makes answer() reduce whatever it expects to true or false.
    connect.call = [](App& app, Sink sink) { app.device->connect(app.connectTimeout, booleanSink(std::move(sink))); };
    ops.push_back(connect);

    ops.push_back(login("LoginByMobile", [](const Credentials& c) { return LoginMethod::mobile(c.mobile); }));
    ops.push_back(login("LoginByEmail", [](const Credentials& c) { return LoginMethod::email(c.email); }));
    ops.push_back(login("LoginByJwt", [](const Credentials& c) { return LoginMethod::jwt(c.jwt); }));

    // The login session is the caller and holder, which makes setUpSession create app.auth for it;
    // refusal checks net and then authData.
    Operation otp;
    otp.name = "OneTimePassword";
    otp.wire = "authenticate";
    otp.caller = Caller::session;
    otp.holder = Holder::session;
    otp.guards = {Guard::net, Guard::authData};
    otp.opensSession = true;
    otp.call = [](App& app, Sink sink) {
        app.auth->sendOTP(true, uiTimeout, app.timeout, authSink<bool>(std::move(sink)));
    };
    ops.push_back(otp);

    // Verify copies the one-time password's caller, holder, guards and opensSession, changing its
    // name, wire name, call and the answer a second call gets after a success.
    Operation verify = otp;
    verify.name = "Verify";
    verify.wire = "verify";
    // A verified login keeps no login data to verify again.
    verify.againAfterSuccess = sentFailure(std::string(invalidRequestText));
    verify.call = [](App& app, Sink sink) {
        app.auth->verify(app.credentials.otp, true, uiTimeout, app.timeout,
                         authSink<std::shared_ptr<ZelcoraUser>>(std::move(sink)));
    };
    ops.push_back(verify);

    // No guards: before the write, refusal judges this call only by whether the socket stands.
    Operation connectToTerminal;
    connectToTerminal.name = "TerminalConnection";
    connectToTerminal.wire = "connectToTerminal";
    connectToTerminal.holder = Holder::deviceSession;
    connectToTerminal.call = [](App& app, Sink sink) {
        app.device->connectToTerminal(app.credentials.terminalID, app.credentials.userToken, true, uiTimeout,
                                      app.timeout, authSink<std::shared_ptr<ZelcoraTerminal>>(std::move(sink)));
    };
    ops.push_back(connectToTerminal);

    ops.push_back(userOperation("UserInfo", "userInfo", {}, [](App& app, Sink sink) {
        app.user->getInfo(true, uiTimeout, app.timeout, authSink<UserInfo>(std::move(sink)));
    }));
    ops.push_back(userOperation("TerminalList", "terminalList", {}, [](App& app, Sink sink) {
        app.user->getTerminalList(true, uiTimeout, app.timeout, authSink<std::vector<UserMerchant>>(std::move(sink)));
    }));
    ops.push_back(userOperation("UserDisconnection", "disconnectFromTerminal", Callbacks{.terminalDisconnect = 1},
                                [](App& app, Sink sink) {
                                    app.user->disconnectFromCurrentTerminal(true, uiTimeout, app.timeout,
                                                                            authSink<bool>(std::move(sink)));
                                }));

    // The user guard makes a device logout struck before the write answer with the domain failure
    // "Not logged in." rather than a transport error.
    Operation logout;
    logout.name = "Logout";
    logout.wire = "forget";
    logout.holder = Holder::deviceSession;
    logout.guards = {Guard::user};
    logout.onSuccess = Callbacks{.logout = 1, .terminalDisconnect = 1};
    // A second logout from inside its handler is sent for the same session:
    // the device answers it, and the session, ended by the first, ends once.
    logout.endsOnce = true;
    logout.call = [](App& app, Sink sink) {
        app.device->logout(true, uiTimeout, app.timeout, authSink<bool>(std::move(sink)));
    };
    ops.push_back(logout);

    // Not being in flight keeps a ping out of the failures that pause and device logout deal to
    // pending requests, and not reading status means status and shape faults on its reply leave it
    // successful (see firstAnswer).
    Operation ping;
    ping.name = "Ping";
    ping.wire = "ping";
    ping.answersBoolean = true;
    ping.inFlight = false;
    ping.readsStatus = false;
    ping.call = [](App& app, Sink sink) { app.device->ping(app.timeout, booleanSink(std::move(sink))); };
    ops.push_back(ping);

    // Twelve job operations: the four kinds, each with start, resend and cancel, in that order.
    for (const JobKind& kind : jobKinds()) {
        for (JobStep step : {JobStep::start, JobStep::resend, JobStep::cancel}) ops.push_back(jobOperation(kind, step));
    }

    ops.push_back(query("GetTransaction", "getTransaction", [](App& app, Sink sink) {
        app.terminal->getTransaction(app.credentials.queriedJobID, true, uiTimeout, app.timeout,
                                     querySink<TransactionQueryResponse>(std::move(sink)));
    }));
    ops.push_back(query("GetReconciliation", "getReconciliation", [](App& app, Sink sink) {
        app.terminal->getReconciliation(app.credentials.queriedJobID, true, uiTimeout, app.timeout,
                                        querySink<ReconciliationQueryResponse>(std::move(sink)));
    }));
    // Both list queries ask for the window from listStart() to now, each computed when the call is
    // made.
    ops.push_back(query("TransactionList", "transactionList", [](App& app, Sink sink) {
        app.terminal->getTransactionList(listStart(), std::chrono::system_clock::now(), 1, 20, app.timeout,
                                         querySink<TransactionListResponse>(std::move(sink)));
    }));
    ops.push_back(query("ReconciliationList", "reconciliationList", [](App& app, Sink sink) {
        app.terminal->getReconciliationList(listStart(), std::chrono::system_clock::now(), 1, 20, app.timeout,
                                            querySink<ReconciliationListResponse>(std::move(sink)));
    }));

    // Built as a query but with its guards cut to net, so a terminal released before the write is
    // not refused: the socket stands and the cell expects success plus one terminal-disconnect
    // callback.
    Operation terminalDisconnection = query("TerminalDisconnection", "disconnectFromTerminal", [](App& app, Sink sink) {
        app.terminal->disconnect(true, uiTimeout, app.timeout, authSink<bool>(std::move(sink)));
    });
    terminalDisconnection.guards = {Guard::net};
    terminalDisconnection.onSuccess = Callbacks{.terminalDisconnect = 1};
    ops.push_back(terminalDisconnection);

    return ops;
}

}  // namespace

// Built once on first use; references returned by operationNamed and the job pointers inside stay
// valid for the whole run.
const std::vector<Operation>& operations() {
    static const std::vector<Operation> ops = makeOperations();
    return ops;
}

// Linear search by name; an unknown name throws std::invalid_argument rather than returning an
// empty operation.
const Operation& operationNamed(std::string_view name) {
    for (const Operation& op : operations()) {
        if (op.name == name) return op;
    }
    throw std::invalid_argument("no operation " + std::string(name));
}

std::vector<std::string> operationNames() {
    std::vector<std::string> names;
    for (const Operation& op : operations()) names.push_back(op.name);
    return names;
}

// For example "Ping: no reply, after the request is written".
std::string cellName(const Operation& op, Fault fault, Step step) {
    return op.name + ": " + std::string(nameOf(fault)) + ", " + std::string(nameOf(step));
}

// ---- which cells run -------------------------------------------------------------------

bool strikesAFrame(Fault fault) {
    // True for the faults that withhold, delay, break or replace a frame answering the request;
    // skipReason limits them to after the write and to progress, and eventsDelivered counts all
    // events delivered when they strike after the write.
    switch (fault) {
        case Fault::noReply:
        case Fault::lateReply:
        case Fault::malformedFrame:
        case Fault::wrongShape:
        case Fault::busy:
        case Fault::unauthorized:
        case Fault::terminalDisconnected:
        case Fault::foreignId: return true;
        default: return false;
    }
}

// The status word a reply carries for the three status faults; any other fault carries none.
std::optional<std::string> statusOf(Fault fault) {
    switch (fault) {
        case Fault::busy: return "busy";
        case Fault::unauthorized: return "unauthorized";
        case Fault::terminalDisconnected: return "terminalDisconnected";
        default: return std::nullopt;
    }
}

namespace {

// The device's own messages and the end of the session.
bool isSessionFault(Fault fault) {
    // Faults that come from the device or end the connection: skipReason lets them run at every
    // step still left after its earlier checks.
    switch (fault) {
        case Fault::closeNormally:
        case Fault::tcpReset:
        case Fault::pause:
        case Fault::resume:
        case Fault::deviceLogout: return true;
        default: return false;
    }
}

}  // namespace

// Returns why a cell cannot occur, or nullopt when it runs; the checks run in order and the first
// reason wins. For example, Ping with busy after the reply is not a connect, not a malformed
// frame, but strikes a frame at the wrong step, so it is skipped.
std::optional<std::string_view> skipReason(const Operation& op, Fault fault, Step step) {
    if (step == Step::progress && !op.hasProgress()) return "only a job's start and resend have progress events";
    if (step == Step::beforeWrite && op.isConnect) return "a connection attempt has nothing before its request";

    if (op.isConnect) {
        // Its reply is the connected event: it can fail to come, or come late,
        // but carries no frame to break.
        if (fault == Fault::noReply || fault == Fault::lateReply) {
            if (step != Step::afterWrite) return "a missing or late reply strikes the reply";
            return std::nullopt;
        }
        // This rejects every frame fault and duplicates for a connection attempt; a missing or
        // late reply was already let through above.
        if (strikesAFrame(fault) || fault == Fault::duplicateReply || fault == Fault::malformedFrame) {
            return "a connection attempt's reply is no frame";
        }
        if ((fault == Fault::pause || fault == Fault::resume || fault == Fault::deviceLogout) &&
            step != Step::afterReply) {
            return "the device sends its own messages only once the connection stands";
        }
    }

    // Checked before strikesAFrame, which also covers it, so a malformed frame runs at afterReply
    // too, unlike the other frame faults.
    if (fault == Fault::malformedFrame) {
        if (step == Step::beforeWrite) return "a frame of the exchange comes only after its request";
        return std::nullopt;
    }
    if (strikesAFrame(fault)) {
        if (step != Step::afterWrite && step != Step::progress) return "it strikes a frame that answers the request";
        return std::nullopt;
    }
    if (fault == Fault::duplicateReply) {
        if (step != Step::afterReply) return "a reply is duplicated once it has come";
        return std::nullopt;
    }
    if (isSessionFault(fault)) return std::nullopt;

    // A release struck before the write is skipped only where the released object itself makes the
    // call; otherwise the call proceeds without it.
    switch (fault) {
        case Fault::releaseDevice:
            if (step == Step::beforeWrite && op.caller == Caller::device) {
                return "a device the application let go of cannot be called";
            }
            return std::nullopt;
        case Fault::releaseTerminal:
            if (!op.usesTerminal()) return "the operation has no terminal";
            if (step == Step::beforeWrite && op.caller == Caller::terminal) {
                return "a terminal the application let go of cannot be called";
            }
            return std::nullopt;
        case Fault::releaseJob:
            if (op.caller != Caller::job) return "the operation has no job";
            if (step == Step::beforeWrite) return "a job the application let go of cannot be called";
            return std::nullopt;
        // The second call is made from the handler, which runs on the time-out after the write or
        // on the reply, so only those two steps run.
        case Fault::callAgain:
            if (step != Step::afterWrite && step != Step::afterReply) {
                return "a handler runs on the time-out, or on the reply";
            }
            return std::nullopt;
        default: return std::nullopt;
    }
}

// ---- what a cell must end in --------------------------------------------------------------

namespace {

// What an operation finds when it is called after a fault.
struct State {
    // All true by default: a fault with no case in stateAfter leaves the session whole, so refusal
    // refuses nothing for it.
    bool socket = true;
    bool net = true;
    bool hasUser = true;
    bool userLoggedIn = true;
    bool authData = true;
    bool terminal = true;
};

// Used for faults struck before the write. A closed socket clears only socket; pause, resume and
// releaseJob change nothing here. A device logout leaves the terminal flag set.
State stateAfter(Fault fault) {
    State state;
    switch (fault) {
        case Fault::closeNormally:
        case Fault::tcpReset: state.socket = false; break;
        case Fault::deviceLogout:
            // The session ends here; the terminal of a JWT session stays connected.
            state.hasUser = false;
            state.userLoggedIn = false;
            state.authData = false;
            break;
        case Fault::releaseDevice:
            // The device marks its user logged out as it goes.
            state.net = false;
            state.userLoggedIn = false;
            break;
        case Fault::releaseTerminal: state.terminal = false; break;
        default: break;
    }
    return state;
}

// Guards are checked in the operation's order and the first that fails answers; the socket is
// checked only after every guard passes. UserInfo after closeNormally passes loggedIn and net,
// then gets "Web socket is not connected."
std::optional<Outcome> refusal(const Operation& op, const State& state) {
    for (Guard guard : op.guards) {
        switch (guard) {
            case Guard::net:
                if (!state.net) return sentFailure(std::string(invalidObjectText));
                break;
            case Guard::authData:
                if (!state.authData) return sentFailure(std::string(invalidRequestText));
                break;
            case Guard::user:
                if (!state.hasUser) return domainFailure("Not logged in.");
                break;
            case Guard::loggedIn:
                if (!state.userLoggedIn) return sentFailure(std::string(loggedOutUserText));
                break;
            case Guard::terminal:
                if (!state.terminal) return sentFailure(std::string(terminalNotConnectedText));
                break;
        }
    }
    if (!state.socket) return sentFailure(std::string(notConnectedText));
    return std::nullopt;
}

// Why a session fault fails the requests in flight; none for resume.
std::optional<std::string> inFlightReason(Fault fault) {
    switch (fault) {
        case Fault::closeNormally: return disconnected("Peer disconnected.");
        case Fault::tcpReset: return disconnected("Peer closed.");
        case Fault::pause: return std::string(pausedText);
        case Fault::deviceLogout: return loggedOut("Terminal requested.");
        case Fault::releaseDevice: return disconnected("Manual.");
        default: return std::nullopt;
    }
}

// What a session fault tells the device's callbacks.
Callbacks sessionCallbacks(const Operation& op, Fault fault, Step step) {
    switch (fault) {
        case Fault::closeNormally: return Callbacks{.disconnect = 1};
        // A connection attempt that the peer ends is answered, not disconnected.
        case Fault::tcpReset: return Callbacks{.disconnect = op.isConnect && step == Step::afterWrite ? 0 : 1};
        case Fault::pause: return Callbacks{.pause = 1};
        case Fault::resume: return Callbacks{.resume = 1};
        case Fault::deviceLogout: return Callbacks{.logout = 1, .terminalDisconnect = 1};
        default: return {};
    }
}

// What a reply's authorization status does: the request's failure and what
// the device's callbacks hear.
struct StatusVerdict {
    std::string reason;
    Callbacks callbacks;
};
// Busy is taken as a logout: the request fails with "User has logged out. Case: Busy." and the
// device hears logout and terminal disconnect. Unauthorized fails the request and adds no
// callbacks.
std::optional<StatusVerdict> statusVerdict(Fault fault) {
    switch (fault) {
        case Fault::busy: return StatusVerdict{loggedOut("Busy."), Callbacks{.logout = 1, .terminalDisconnect = 1}};
        case Fault::unauthorized: return StatusVerdict{std::string(unauthorizedText), {}};
        case Fault::terminalDisconnected:
            return StatusVerdict{std::string(terminalNotConnectedText), Callbacks{.terminalDisconnect = 1}};
        default: return std::nullopt;
    }
}

// A boolean operation expects only true or false, so a timed-out connect is expected as the domain
// failure "false".
Expected answer(const Operation& op, Outcome outcome) {
    return Expected{nullptr, op.answersBoolean ? booleanOutcome(outcome.succeeded()) : std::move(outcome)};
}
// An Expected pointing at a NeverCase means no answer may come; judge prints its reason if one
// does, and the outcome is ignored.
Expected never(const NeverCase& why) { return Expected{&why, {}}; }

// The number of progress events a job exchange delivers when nothing cuts it short.
constexpr int jobEvents = 2;

// The exchange is answered in full: the success and what follows it.
void succeed(Expectation& e, const Operation& op) {
    // Success also means the device fires what the operation promises on success, added to
    // whatever the fault already put there.
    e.first = answer(op, success());
    e.device += op.onSuccess;
}

// The first call went through and timed out, or succeeded: what the second,
// made from inside its handler, gets.
void callAgain(Expectation& e, const Operation& op, bool afterSuccess) {
    // An operation's special answer for the second call wins when set, as Verify's "Invalid
    // request." after a successful verify. Otherwise the second call succeeds and fires onSuccess
    // again, except for the second Logout after a success, whose session ends once.
    const std::optional<Outcome>& special = afterSuccess ? op.againAfterSuccess : op.againAfterTimeOut;
    if (special) {
        e.again = answer(op, *special);
        return;
    }
    e.again = answer(op, success());
    if (!(op.endsOnce && afterSuccess)) e.device += op.onSuccess;
    // A connection asked for on a standing one ends that one first.
    if (op.isConnect && afterSuccess) e.device.disconnect += 1;
}

// Cases are decided in order: a login session outliving its device, faults struck before the
// write, faults after the reply, status faults, frame and release faults, and last the session
// faults with the request in flight.
void firstAnswer(Expectation& e, const Operation& op, Fault fault, Step step) {
    const bool sessionOwned = op.holder == Holder::deviceSession;

    // A login session keeps its connection for as long as it lives: one that
    // the application holds carries on when the device goes.
    if (fault == Fault::releaseDevice && op.holder == Holder::session) {
        succeed(e, op);
        return;
    }

    // Before the write the fault has already changed the session: its callbacks fire, and the call
    // is refused by the first failing guard or, with none, succeeds.
    if (step == Step::beforeWrite) {
        const State state = stateAfter(fault);
        e.device += sessionCallbacks(op, fault, step);
        if (auto refused = refusal(op, state)) {
            e.first = answer(op, *refused);
        } else {
            succeed(e, op);
        }
        return;
    }

    // After the reply the answer already came; a released device drops the success callbacks,
    // since it went inside the handler, and a second call is judged as after a success.
    if (step == Step::afterReply) {
        succeed(e, op);
        if (fault == Fault::releaseDevice) e.device = {};  // it went inside the handler, before anything followed
        e.device += sessionCallbacks(op, fault, step);
        if (fault == Fault::callAgain) callAgain(e, op, true);
        return;
    }

    // The request is on its way.
    if (auto verdict = statusVerdict(fault)) {
        // On a progress event the status fails only that event.
        if (step == Step::progress || !op.readsStatus) {
            // UserInfo with busy after the write fails with "User has logged out. Case: Busy." and
            // fires logout and terminal disconnect; a ping, not reading status, succeeds and fires
            // nothing.
            succeed(e, op);
        } else {
            e.first = answer(op, receivedFailure(verdict->reason));
        }
        if (op.readsStatus) e.device += verdict->callbacks;
        return;
    }
    switch (fault) {
        case Fault::noReply:
        // A reply that never comes, or comes too late, leaves the request to its time-out.
        case Fault::lateReply: e.first = answer(op, timedOutFailure()); return;
        case Fault::malformedFrame:
        case Fault::foreignId:
            // A broken or misaddressed event is dropped; a reply so, and the request times out.
            if (step == Step::progress) succeed(e, op);
            else e.first = answer(op, timedOutFailure());
            return;
        case Fault::wrongShape:
            // A ping's reply is not read.
            if (step == Step::progress || !op.readsStatus) succeed(e, op);
            else e.first = answer(op, parseFailure());
            return;
        case Fault::callAgain:
            // The handler of the timed-out first call makes the second; its expectation follows
            // callAgain's after-time-out rule.
            e.first = answer(op, timedOutFailure());
            callAgain(e, op, false);
            return;
        case Fault::releaseDevice:
            // Holders of the device's session (logins, terminal connection, logout) go with the
            // device and are never answered; others fail with "Web socket has disconnected. Case:
            // Manual."
            if (sessionOwned) e.first = never(sessionGone);
            else e.first = answer(op, receivedFailure(*inFlightReason(fault)));
            return;
        case Fault::releaseTerminal:
            // Terminal queries die with the terminal unanswered; calls held elsewhere, such as
            // jobs, still finish.
            if (op.holder == Holder::terminal) e.first = never(terminalGone);
            else succeed(e, op);
            return;
        case Fault::releaseJob: e.first = never(jobGone); return;
        default: break;
    }
    // The device's own messages and the end of the session.
    e.device += sessionCallbacks(op, fault, step);
    // Ping with pause in flight: the reason exists, it is no connect and not in flight, and pause
    // closes no socket, so it succeeds; with a TCP reset it waits out its time-out.
    const auto reason = inFlightReason(fault);
    if (!reason) {
        succeed(e, op);
    } else if (op.isConnect) {
        e.first = answer(op, timedOutFailure());
    } else if (op.inFlight && !(fault == Fault::deviceLogout && op.opensSession)) {
        // The device's logout ends the session it found, and fails that
        // session's requests; a login's is the session it opens.
        e.first = answer(op, receivedFailure(*reason));
    } else if (fault == Fault::closeNormally || fault == Fault::tcpReset) {
        e.first = answer(op, timedOutFailure());  // a ping waits out its time on a session that ended
    } else {
        succeed(e, op);  // a ping is not in flight: its reply still comes
    }
}

// How many of the job's two progress events reach onEvent.
int eventsDelivered(const Operation& op, Fault fault, Step step, const Expected& first) {
    // Before the write a job that went ahead gets both events and one refused or never answered
    // gets none; after the reply both already came.
    if (step == Step::beforeWrite) return first.outcome.succeeded() && !first.never ? jobEvents : 0;
    if (step == Step::afterReply) return jobEvents;
    // At the progress step the first event came before the fault; after the write none did yet.
    const int before = step == Step::progress ? 1 : 0;
    if (step == Step::afterWrite && (strikesAFrame(fault) || fault == Fault::callAgain)) {
        return jobEvents;  // the reply is struck; the events came before it
    }
    switch (fault) {
        case Fault::noReply:
        case Fault::lateReply:
        case Fault::malformedFrame:
        case Fault::foreignId: return before;  // the second event is lost
        case Fault::wrongShape:
        case Fault::busy:
        case Fault::unauthorized:
        case Fault::terminalDisconnected: return jobEvents;  // the second event arrives as a failure
        case Fault::resume: return jobEvents;
        // A job keeps its terminal reference, so releasing the application's terminal cuts off no
        // events for a job step.
        case Fault::releaseTerminal: return op.holder == Holder::job ? jobEvents : before;
        default: return before;
    }
}

}  // namespace

// firstAnswer fills the handler and callback expectations, then the job-specific parts follow: the
// earlier start's answer, the event count and the job's status.
Expectation expectationFor(const Operation& op, Fault fault, Step step) {
    Expectation e;
    e.deviceReleased = fault == Fault::releaseDevice;
    firstAnswer(e, op, fault, step);
    // Cleared after firstAnswer so that no path there can leave counts on a released device.
    if (e.deviceReleased) e.device = {};  // nothing reaches a device that is gone
    // The other request is a ping: whatever reply reaches it first is its answer.
    if (fault == Fault::foreignId) e.other = Expected{nullptr, booleanOutcome(true)};

    if (op.jobStep == JobStep::none) return e;

    // The earlier start of a resend: failed by a fault that fails what is in
    // flight, or timed out when the resend was refused; else the resend took
    // its place. The earlier start of a cancel waits for the job's own
    // outcome, which only the device's acknowledgement of the cancel replaces.
    const bool succeeded = !e.first.never && e.first.outcome.succeeded();
    const bool againSucceeded = e.again && !e.again->never && e.again->outcome.succeeded();
    if (op.jobStep == JobStep::resend) {
        if (step == Step::beforeWrite && inFlightReason(fault)) {
            e.prior = answer(op, receivedFailure(*inFlightReason(fault)));
        } else if (step == Step::beforeWrite && fault == Fault::releaseTerminal) {
            e.prior = answer(op, timedOutFailure());
        } else {
            e.prior = never(replacedStart);
        }
    } else if (op.jobStep == JobStep::cancel) {
        if (fault == Fault::releaseJob) {
            e.prior = never(jobGone);
        } else if (step == Step::beforeWrite && inFlightReason(fault)) {
            e.prior = answer(op, receivedFailure(*inFlightReason(fault)));
        } else if (succeeded) {
            e.prior = never(replacedStart);
        } else if (inFlightReason(fault) && step != Step::afterReply) {
            e.prior = answer(op, receivedFailure(*inFlightReason(fault)));
        } else {
            e.prior = answer(op, timedOutFailure());
        }
    }

    // A released job has no status or events to read, so those stay unset and judge skips them.
    if (fault == Fault::releaseJob) return e;
    if (op.hasProgress()) e.events = eventsDelivered(op, fault, step, e.first);

    // A timed-out start whose handler starts again succeeds on the second try, so the job still
    // ends completed.
    const bool retried = fault == Fault::callAgain && step == Step::afterWrite;
    if (op.jobStep == JobStep::cancel) {
        // Unless the device acknowledged a cancel, the job ended with its own
        // request's failure.
        e.jobStatus = succeeded || againSucceeded ? JobStatus::cancelAcknowledged : JobStatus::failed;
    } else {
        e.jobStatus = succeeded || retried ? JobStatus::completed : JobStatus::failed;
    }
    return e;
}

::testing::AssertionResult answeredAsExpected(const std::vector<Outcome>& answers, const Expected& expected) {
    // A never-expectation passes only with no answers; otherwise exactly one answer must match,
    // and extra answers are listed one per line in the failure.
    if (expected.never) {
        if (answers.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "answered " << answers.size() << " time(s), first with "
                                             << answers.front() << "; expected never: " << expected.never->reason;
    }
    if (answers.size() != 1) {
        auto failure = ::testing::AssertionFailure() << "answered " << answers.size() << " time(s), expected once with "
                                                     << expected.outcome;
        for (const Outcome& outcome : answers) failure << "\n  got " << outcome;
        return failure;
    }
    if (!matches(answers.front(), expected.outcome)) {
        return ::testing::AssertionFailure() << "answered with " << answers.front() << ", expected "
                                             << expected.outcome;
    }
    return ::testing::AssertionSuccess();
}

// A missing second-call expectation means any second answer is an error; prior, other and events
// are checked only when expected, and the job's status only while the application still holds the
// job.
void judge(const Record& record, const Expectation& expected, const App& app, const Operation& op) {
    EXPECT_TRUE(answeredAsExpected(record.first, expected.first)) << "the operation's handler";
    if (expected.again) {
        EXPECT_TRUE(answeredAsExpected(record.again, *expected.again)) << "the handler of the call made inside it";
    } else {
        EXPECT_TRUE(record.again.empty()) << "a second call nobody made was answered";
    }
    if (expected.prior) {
        EXPECT_TRUE(answeredAsExpected(record.prior, *expected.prior)) << "the earlier start's handler";
    }
    if (expected.other) {
        EXPECT_TRUE(answeredAsExpected(record.other, *expected.other)) << "the other request's handler";
    }
    EXPECT_EQ(record.device, expected.device) << "the device's callbacks";
    if (expected.events) {
        EXPECT_EQ(record.events, *expected.events) << "the job's onEvent calls";
    }
    if (expected.jobStatus && app.job) {
        const JobStatus status = op.job->status(app.job.get());
        EXPECT_EQ(rawValue(status), rawValue(*expected.jobStatus)) << "the job's status";
    }
}

// ---- what the application let go of -----------------------------------------------------

Held heldBy(const App& app) {
    // Weak references taken right after setup, so that later checks can see whether each object
    // died once the application let go.
    return Held{app.device, app.auth, app.user, app.terminal, app.job};
}

// Device, terminal and job must each be still held by the application or already destroyed; a
// released one kept alive by anything else fails here. Login session and user are left to
// expectAllReleased.
void expectReleased(const Held& held, const App& app) {
    EXPECT_TRUE(app.device || held.device.expired()) << "the device the application let go of lives on";
    EXPECT_TRUE(app.terminal || held.terminal.expired()) << "the terminal the application let go of lives on";
    EXPECT_TRUE(app.job || held.job.expired()) << "the job the application let go of lives on";
}

// After every reference is dropped and queued work has run, none of the five objects may survive.
void expectAllReleased(const Held& held) {
    EXPECT_TRUE(held.device.expired()) << "the device outlives the application's references";
    EXPECT_TRUE(held.auth.expired()) << "the login session outlives the application's references";
    EXPECT_TRUE(held.user.expired()) << "the user outlives the application's references";
    EXPECT_TRUE(held.terminal.expired()) << "the terminal outlives the application's references";
    EXPECT_TRUE(held.job.expired()) << "the job outlives the application's references";
}

// ---- one cell ----------------------------------------------------------------------------

Cell::Cell(const Operation& op, Fault fault, Step step, Expectation expected)
    : op_(op), fault_(fault), step_(step), expected_(std::move(expected)) {}

// Marks the shared flag false so any sink still running during teardown finds nobody.
Cell::~Cell() { *alive_ = false; }

// The fault is struck here only before the write; later steps strike inside the played exchange or
// the handler. held is taken before anything is released.
void Cell::run() {
    setUpSession();
    const Held held = heldBy(app_);
    if (step_ == Step::beforeWrite) strike();
    script();
    callOperation();
    playExchange();
    settle([this] { return answered(); });
    readWhatCame();

    judge(*record_, expected_, app_, op_);
    expectReleased(held, app_);
    // Only a device that still exists is restored and must connect and answer a ping afterwards.
    if (!expected_.deviceReleased) {
        restoreDevice();
        expectNewConnectionWorks();
    }

    app_.device.reset();
    app_.auth.reset();
    app_.user.reset();
    app_.terminal.reset();
    app_.job.reset();
    // Settles once with a predicate that is always true, letting queued work finish before the
    // objects are checked for release.
    settle([] { return true; });
    expectAllReleased(held);
    *alive_ = false;  // whatever still calls back finds nobody
}

void Cell::setUpSession() {
    // Drained before making the device, so nothing left from an earlier cell runs during this
    // one's setup.
    testsupport::drain();
    app_.device = makeDevice();
    countCallbacks(*app_.device, record_);
    testsupport::drain();  // the device's subscriptions take effect
    // A connect cell starts unconnected, since connecting is the call under test.
    if (!op_.isConnect) connectDevice();
    // A session restored from kept tokens, as after a JWT login.
    const Credentials& c = app_.credentials;
    app_.terminal = app_.device->terminal(c.terminalToken, c.userToken, true);
    app_.user = app_.device->user(c.userToken);
    // Only a login-session caller gets app.auth; otherwise it stays empty and expectAllReleased
    // finds its weak reference already expired.
    if (op_.caller == Caller::session) app_.auth = app_.device->authentication(LoginMethod::mobile(c.mobile));
    if (op_.job) {
        app_.job = op_.job->make(*app_.terminal, app_);
        op_.job->countEvents(app_.job.get(), record_);
    }
    testsupport::drain();  // the user's and the terminal's subscriptions take effect
    // Resend and cancel need an earlier start in flight; its answers land in record.prior, judged
    // against the expected prior.
    if (op_.jobStep == JobStep::resend || op_.jobStep == JobStep::cancel) {
        op_.job->start(app_.job.get(), guarded([](Cell& cell, Outcome o) { cell.record_->prior.push_back(std::move(o)); }));
    }
    // A ping in flight beside the call: the foreign-id fault addresses its reply under otherId_,
    // and its own handler records into other.
    if (fault_ == Fault::foreignId) {
        const Sink other = guarded([](Cell& cell, Outcome o) { cell.record_->other.push_back(std::move(o)); });
        app_.device->ping(app_.timeout, [other](bool ok) { other(booleanOutcome(ok)); });
        otherId_ = requestId("ping");
    }
}

void Cell::callOperation() {
    // Every answer is recorded in first, so a second answer shows in judge as answering twice;
    // onFirstAnswer decides whether this one triggers a release or a call again.
    op_.call(app_, guarded([](Cell& cell, Outcome o) {
        cell.record_->first.push_back(o);
        cell.onFirstAnswer(o);
    }));
}

// The application lets go, or calls again, from inside the handler.
void Cell::onFirstAnswer(const Outcome& outcome) {
    // hooked_ limits the hook to one answer. A release happens on a successful reply after it; a
    // second call happens on a successful reply or on a failed answer, the time-out, after the
    // write.
    if (hooked_) return;
    const bool releases =
        fault_ == Fault::releaseDevice || fault_ == Fault::releaseTerminal || fault_ == Fault::releaseJob;
    const bool onReply = step_ == Step::afterReply && outcome.succeeded() && (releases || fault_ == Fault::callAgain);
    const bool onTimeOut = step_ == Step::afterWrite && fault_ == Fault::callAgain && !outcome.succeeded();
    if (!onReply && !onTimeOut) return;
    hooked_ = true;
    if (fault_ == Fault::callAgain) {
        op_.call(app_, guarded([](Cell& cell, Outcome o) { cell.record_->again.push_back(std::move(o)); }));
    } else {
        release();
    }
}

// With the device still held, its terminal is cleared before the application drops its own
// reference; otherwise the device's hold would keep it alive for expectReleased.
void Cell::release() {
    switch (fault_) {
        case Fault::releaseDevice: app_.device.reset(); break;
        case Fault::releaseTerminal:
            if (app_.device) app_.device->clearTerminal();
            app_.terminal.reset();
            break;
        case Fault::releaseJob: app_.job.reset(); break;
        default: break;
    }
}

// Session faults go through strikeSession; release faults let go now and drain, so the queued
// unsubscriptions run before the call is made.
void Cell::strike() {
    switch (fault_) {
        case Fault::closeNormally:
        case Fault::tcpReset:
        case Fault::pause:
        case Fault::resume:
        case Fault::deviceLogout: strikeSession(); break;
        case Fault::releaseDevice:
        case Fault::releaseTerminal:
        case Fault::releaseJob:
            // After the reply the handler lets go. Here the application lets
            // go and its main queue turns: the connection's queued
            // unsubscriptions keep it until then.
            if (step_ != Step::afterReply) {
                release();
                testsupport::drain();
            }
            break;
        default: break;
    }
}

// Settle's stop test: each expected answer has come, answers expected never are owed nothing, and
// the device's callback counts already equal the expected ones.
bool Cell::answered() const {
    auto owed = [](const std::vector<Outcome>& answers, const std::optional<Expected>& expected) {
        return !expected || expected->never || !answers.empty();
    };
    const Record& r = *record_;
    return owed(r.first, expected_.first) && owed(r.again, expected_.again) && owed(r.prior, expected_.prior) &&
           owed(r.other, expected_.other) && r.device == expected_.device;
}

void Cell::expectNewConnectionWorks() {
    // Results go into shared optionals so the handlers hold them even if they run late; a handler
    // that never ran leaves nullopt, which differs from optional(true) and fails the check.
    auto connected = std::make_shared<std::optional<bool>>();
    app_.device->connect(app_.connectTimeout, [connected](bool ok) { *connected = ok; });
    settle([connected] { return connected->has_value(); });
    EXPECT_EQ(*connected, std::optional(true)) << "a new connection afterwards";
    auto pinged = std::make_shared<std::optional<bool>>();
    app_.device->ping(app_.timeout, [pinged](bool ok) { *pinged = ok; });
    settle([pinged] { return pinged->has_value(); });
    EXPECT_EQ(*pinged, std::optional(true)) << "a request on the new connection";
}

// The sink captures this raw, but runs body only while the flag still exists and is true; answers
// arriving after run or after destruction are dropped.
Sink Cell::guarded(std::function<void(Cell&, Outcome)> body) {
    return [this, alive = std::weak_ptr<bool>(alive_), body = std::move(body)](Outcome o) {
        if (auto flag = alive.lock(); flag && *flag) body(*this, std::move(o));
    };
}

}  // namespace zelcora::faultmatrix
