// A whole session with a payment-terminal device, the way an application
// runs one: connect, log in, verify the one-time password, list the
// terminals, read the user's profile, connect to a terminal, take payments,
// look up past payments, disconnect the terminal, log out and disconnect. Each
// step is printed with its outcome, and the last line is the verdict; the
// program exits with 1 when a step fails and 2 on a usage error. The SDK's own
// developer lines are shown only with --sdk-lines.
//
// Without arguments it starts the device simulator on loopback, logs in with
// the simulator's sample account, runs every kind of payment job (a purchase,
// a refund of it and a reversal of the refund, a reconciliation, and a
// purchase cancelled while the card is read), looks that purchase up, lists
// the first page of the last day's transactions, recovers a purchase whose
// reply is lost (the simulator holds it back past the job's time-out: a
// look-up by its job id finds the approved receipt), and disconnects the
// terminal. Against a real device the job and query options choose the steps.
//
//   zelcora_example [--connect HOST:PORT | --discover]
//                   [--mobile NUMBER | --email ADDRESS] [--otp CODE]
//                   [--jwt TOKEN] [--terminal ID]
//                   [--purchase AMOUNT] [--refund AMOUNT --original JOBID]
//                   [--reverse JOBID] [--reconcile] [--admin-pin PIN]
//                   [--cancel-after SECONDS] [--job-timeout SECONDS]
//                   [--get-transaction JOBID] [--get-reconciliation JOBID]
//                   [--list-transactions] [--list-reconciliations]
//                   [--page N] [--page-size N] [--disconnect-terminal]
//                   [--sdk-lines]

#include <zelcora/ZelcoraLinkCore.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zelcora::AuthResult;

// The simulator's sample account.
constexpr std::string_view sampleMobile = "+966500000001";
// The code used to verify a mobile or email login when --otp is not given; a JWT login never uses
// it.
constexpr std::string_view sampleOtp = "123456";

// Seconds given to device.connect; connect() waits one second longer (6 s) so the SDK's own
// time-out can answer first.
constexpr double connectTimeout = 5.0;
// Seconds each request may take; await() runs the queue for this plus one second (11 s) before
// giving up with no answer.
constexpr double requestTimeout = 10.0;
// Passed as the terminal time-out argument to every request and payment job.
constexpr std::int64_t terminalTimeout = 60;
// How long discover() runs the queue waiting for a first device before it reports that none was
// found.
constexpr auto discoveryLimit = 15s;
// The purchase whose reply the simulator holds back: the job gives up after
// two seconds, long before the reply would come.
constexpr double lostReplyTimeout = 2.0;
// Far beyond the lost purchase's whole wait: awaitJob gives it 2 × 2 + 1 = 5 seconds, so the job
// fails by time-out well before the reply would come.
constexpr auto lostReplyDelay = 30s;

// What the session asks of the connected terminal.
struct TerminalSteps {
    // A job id to look up, from --get-transaction; in the simulator's own run, the first purchase
    // this session completed.
    std::optional<std::string> transactionJob;
    std::optional<std::string> reconciliationJob;
    bool listTransactions = false;
    bool listReconciliations = false;
    // Page and size both come from count(), so each is at least 1; both lists use the same pair.
    std::int64_t page = 1;
    std::int64_t pageSize = 20;
    bool disconnect = false;

    // Page and page size are left out, so --page or --page-size alone still lets the simulator run
    // its own queries.
    bool any() const {
        return transactionJob || reconciliationJob || listTransactions || listReconciliations || disconnect;
    }
};

// ---- payment jobs ------------------------------------------------------------

struct JobOptions {
    // Amounts parsed by parseNumber, so each is finite; a sign or a zero is not rejected here.
    std::optional<double> purchase;
    std::optional<double> refund;
    // The job that --refund refunds; without it, asked() falls back to the purchase completed
    // earlier in the session.
    std::optional<std::string> original;
    std::optional<std::string> reverse;
    bool reconcile = false;
    std::optional<std::string> adminPin;
    // Seconds after its start at which awaitJob cancels each asked job still processing; it
    // applies to every job, not just one.
    std::optional<double> cancelAfter;
    // Each job's time-out in seconds; it also sets awaitJob's wait, 2 × timeout + 1, so the
    // default 120 gives 241 s.
    double timeout = 120;

    // Only options that start a job count; --original, --admin-pin, --cancel-after or
    // --job-timeout alone leave the simulator's full round in place.
    bool any() const { return purchase || refund || reverse || reconcile; }
};

// Whole text must be a finite number: "12.5" gives 12.5, while "12x" stops strtod early and "inf"
// parses but fails isfinite, both giving nullopt. The empty check avoids relying on strtod for "".
std::optional<double> parseNumber(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Reads one job option and its value; false when `arg` is no job option or
// its value is not what it takes.
bool parseJobOption(std::string_view arg, const std::string& value, JobOptions& jobs) {
    // Stores the parse into the target and reports success; a bad value also resets that option to
    // nullopt, but parse() then rejects the whole command line anyway.
    auto number = [&](std::optional<double>& into) { return (into = parseNumber(value)).has_value(); };
    if (arg == "--purchase") return number(jobs.purchase);
    if (arg == "--refund") return number(jobs.refund);
    if (arg == "--cancel-after") return number(jobs.cancelAfter);
    // Parsed into a temporary so a bad or non-positive value leaves the default in place; e.g. "0"
    // or "-5" is refused.
    if (arg == "--job-timeout") {
        std::optional<double> seconds;
        if (!number(seconds) || *seconds <= 0) return false;
        jobs.timeout = *seconds;
        return true;
    }
    // These take their text as given, with no check; an empty id or PIN is passed on as it is.
    if (arg == "--original") jobs.original = value;
    else if (arg == "--reverse") jobs.reverse = value;
    else if (arg == "--admin-pin") jobs.adminPin = value;
    else return false;
    // Reached only after one of the three string options matched; any other name returned false
    // just above.
    return true;
}

// Default stream formatting keeps six significant digits: 25.75 gives "25.75" and 5 gives "5",
// used in step names.
std::string amountText(double amount) {
    std::ostringstream text;
    text << amount;
    return text.str();
}

// A card number as a receipt may show it: every digit but the last four masked.
std::string maskedCard(const std::string& pan) {
    // Counts the digits first, then masks a digit while more than four remain, itself included.
    // "1234-5678-9012-3456" has 16 digits: the first twelve become '*' (16 > 4 down to 5 > 4), the
    // last four do not, and separators stay: "****-****-****-3456". Four digits or fewer are left
    // unmasked.
    std::string masked = pan;
    std::size_t digitsLeft = 0;
    for (char c : pan) digitsLeft += std::isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
    for (char& c : masked) {
        if (!std::isdigit(static_cast<unsigned char>(c))) continue;
        if (digitsLeft-- > 4) c = '*';
    }
    return masked;
}

// The steps printed so far, and the first that failed.
struct PrintedSteps {
    // Counts every step printed as ok, for main's final "PASSED" line.
    int passed = 0;
    // Only the first failure is kept; later failed steps do not overwrite it, so the verdict names
    // where the session broke.
    std::optional<std::string> failed;
};
// Global so the free printStep overloads and main share it without passing it around.
PrintedSteps printed;

// Returns ok unchanged so callers can end with `return printStep(...)` and pass the outcome up.
bool printStep(const std::string& name, bool ok, const std::string& detail = "") {
    std::cout << (ok ? "[ ok ] " : "[fail] ") << name << (detail.empty() ? "" : ": " + detail) << std::endl;
    if (ok) ++printed.passed;
    else if (!printed.failed) printed.failed = name;
    return ok;
}

// Seven spaces line notes up under the step names after "[ ok ] " or "[fail] ".
void printNote(const std::string& text) { std::cout << "       " << text << std::endl; }

// Runs the SDK's main queue until `done` holds or `limit` passes. The queue
// stops whenever it runs out of work, so each turn restarts it first.
template <class Predicate>
bool runUntil(Predicate done, std::chrono::steady_clock::duration limit) {
    // The deadline is fixed once; a predicate that already holds returns true without running the
    // queue at all.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto& queue = zelcora::mainQueue();
    while (!done()) {
        // Checked before each turn, so the limit is overshot by at most one 10 ms turn.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (queue.stopped()) queue.restart();
        // Short turns let the predicate, including awaitJob's timed cancel, be checked about every
        // 10 ms.
        queue.run_for(10ms);
    }
    return true;
}

// Starts a request and runs the main queue until it answers.
template <class T, class R = AuthResult<T>, class Start>
std::optional<R> await(Start start) {
    // T names the answer type and R defaults to AuthResult<T>; the query calls pass QueryResult<T>
    // as R explicitly.
    std::optional<R> result;
    start([&result](R answer) { result.emplace(std::move(answer)); });
    // Waits requestTimeout + 1 = 11 seconds; if the handler has not fired by then, the empty
    // optional is returned and printed as "no answer".
    runUntil([&] { return result.has_value(); }, std::chrono::seconds(static_cast<int>(requestTimeout) + 1));
    return result;
}

// One line for a request's answer: its error's text when it failed.
template <class R>
bool printStep(const std::string& name, const std::optional<R>& result) {
    // Three outcomes: no answer at all, an answer carrying an error (its description is printed),
    // or a success.
    if (!result) return printStep(name, false, "no answer");
    if (!*result) return printStep(name, false, result->error().description());
    return printStep(name, true);
}

// The receipts of a transaction reply, one summary each.
std::string receiptsSummary(const zelcora::TransactionResponse& reply) {
    // Empty when the reply has no receipts; otherwise each receipt adds "; receipt <id>, <amount>,
    // card <masked>", with amount and card only when present.
    std::string text;
    for (const auto& receipt : reply.transactionReceipts().value_or(std::vector<zelcora::TransactionReceipt>{})) {
        text += "; receipt " + receipt.transaction_uuid().value_or("(no id)");
        const auto& amount = receipt.amount_authorized();
        if (amount && amount->value()) text += ", " + *amount->value();
        if (const auto& pan = receipt.pan()) text += ", card " + maskedCard(*pan);
    }
    return text;
}

// The payment jobs of one session on a connected terminal.
class PaymentSteps {
public:
    // `simulator` is null against a real device; run() and recoverLostPurchase depend on that.
    PaymentSteps(JobOptions options, zelcora::simulator::DeviceSimulator* simulator)
        : options_(std::move(options)), simulator_(simulator) {}

    // The jobs the options ask for; on the embedded simulator without any,
    // one of every kind and a cancelled purchase.
    bool run(zelcora::ZelcoraTerminal& terminal) {
        // Any asked job wins, even on the simulator; with none, a real device runs no jobs and
        // still passes.
        if (options_.any()) return asked(terminal);
        if (!simulator_) return true;
        return round(terminal);
    }

    // The job id of the first purchase this session completed.
    const std::optional<std::string>& purchased() const { return purchased_; }

    // A purchase whose reply never arrives may still have taken the money;
    // a look-up by its job id tells. The simulator holds this purchase's
    // reply back past the job's time-out.
    bool recoverLostPurchase(zelcora::ZelcoraTerminal& terminal) {
        // Only the simulator's run calls this, so simulator_ is set here. The script holds back
        // only the next purchase's reply, which is the one started below.
        simulator_->scriptNext("purchase", zelcora::simulator::Script{}.after(lostReplyDelay));
        const double amount = 40;
        const std::string name = "purchase " + amountText(amount);
        auto job = newPurchase(terminal, amount, lostReplyTimeout);
        // No cancel is armed: the job is left to end by its own 2-second time-out.
        const auto outcome = awaitJob(*job, {});
        if (!outcome.result) return printStep(name, false, "no answer");
        // A successful start means the reply came in time, so the scenario itself did not happen.
        if (*outcome.result) return printStep(name, false, "its reply was not held back");
        const auto& error = outcome.result->error();
        // Only a transport failure past sending counts as "outcome unknown"; any other error fails
        // the step as a plain failure.
        if (!outcomeUnknown(error)) return printStep(name, false, error.description());
        printNote(name + ": " + error.description());
        printNote("looking up job " + job->id());

        auto found = await<zelcora::TransactionQueryResponse, zelcora::QueryResult<zelcora::TransactionQueryResponse>>(
            [&](auto handler) {
                terminal.getTransaction(job->id(), false, terminalTimeout, requestTimeout, std::move(handler));
            });
        // An absent or failed look-up is printed through the optional overload, giving "no answer"
        // or the error text.
        if (!found || !*found) return printStep("look up job " + job->id(), found);
        const auto& receipts = found->value().transactionReceipts();
        // Approved only when there is a first receipt whose is_approved is true; a missing flag
        // counts as not approved.
        const bool approved = receipts && !receipts->empty() && receipts->front().is_approved().value_or(false);
        return printStep(name + " recovered by its job id", approved,
                         (approved ? "approved" : "not approved") + receiptsSummary(found->value()) + ", job " +
                             job->id());
    }

private:
    // When a running job is cancelled: after some seconds, or once the card is read.
    struct CancelWhen {
        // Seconds since start after which the job is cancelled; empty for no timed cancel.
        std::optional<double> after;
        // Cancel as soon as the card reader reports the reading event.
        bool reading = false;
    };

    // How a started job ended: its start's answer, or its cancel's.
    template <class Job>
    struct JobOutcome {
        // The start's answer; empty if it never came within awaitJob's limit.
        std::optional<typename Job::StartResult> result;
        // The cancel's answer, set only when a cancel was sent and answered.
        std::optional<typename Job::CancelResult> cancelled;
        // Set once a cancel goes out, so it is sent at most once and runJob can tell "cancel not
        // acknowledged" from "no answer".
        bool cancelSent = false;
    };

    // Runs in a fixed order, purchase, refund, reverse and then reconcile, stopping at the first
    // that fails. Only the timed cancel applies here; `reading` stays false.
    bool asked(zelcora::ZelcoraTerminal& terminal) {
        const CancelWhen cancel{options_.cancelAfter};
        if (options_.purchase && !purchase(terminal, *options_.purchase, cancel)) return false;
        if (options_.refund) {
            // With --purchase 10 --refund 5 and no --original, the refund targets the purchase
            // just completed.
            const auto original = options_.original ? options_.original : purchased_;
            if (!original) return printStep("refund", false, "--refund needs --original JOBID");
            if (!refund(terminal, *options_.refund, *original, cancel)) return false;
        }
        if (options_.reverse && !reverse(terminal, *options_.reverse, cancel)) return false;
        // True when no reconciliation was asked for; otherwise the reconciliation's own outcome.
        return !options_.reconcile || reconcile(terminal, cancel);
    }

    // Each step depends on the one before it: the refund uses purchased_ set by the purchase, and
    // the reversal uses refunded_ set by the refund.
    bool round(zelcora::ZelcoraTerminal& terminal) {
        // The simulated card reading reports its progress.
        simulator_->scriptNext("purchase", zelcora::simulator::Script{}.withProgress(4));
        // The sample purchase, with no cancel.
        if (!purchase(terminal, 25.75, {})) return false;
        // Refunds 5 of the 25.75 purchase.
        if (!refund(terminal, 5, *purchased_, {})) return false;
        // The refund is reversed: a device reverses no purchase that a refund
        // has already paid a part of back.
        if (!reverse(terminal, *refunded_, {})) return false;
        // Runs after the refund's reversal, before the cancelled purchase.
        if (!reconcile(terminal, {})) return false;
        // A card reading slow enough to be cancelled.
        simulator_->scriptNext("purchase", zelcora::simulator::Script{}.withProgress(2).after(30s));
        // `{std::nullopt, true}` arms only the reading cancel. The 30-second delay keeps the job
        // processing, so the cancel is sent and, if acknowledged, printed as "purchase 12.5
        // cancelled".
        return purchase(terminal, 12.5, {std::nullopt, true});
    }

    // Uses the session-wide job time-out, unlike the lost-purchase path.
    bool purchase(zelcora::ZelcoraTerminal& terminal, double amount, CancelWhen cancel) {
        auto job = newPurchase(terminal, amount, options_.timeout);
        const bool ok = runJob("purchase " + amountText(amount), *job, cancel, [](const auto& reply) {
            return std::string(zelcora::rawValue(reply.status())) + receiptsSummary(reply);
        });
        // Keeps only the first completed purchase; an ok step that ended as a cancel does not
        // count.
        if (ok && job->status() == zelcora::JobStatus::completed && !purchased_) purchased_ = job->id();
        return ok;
    }

    // The job id is made in its own statement, before reference() runs, so the reference carries
    // that job's counter. Inside one argument list the order of the two calls is unspecified.
    std::shared_ptr<zelcora::ZelcoraJob<zelcora::PurchasePayload, zelcora::AnyJobResult<zelcora::PurchaseResponse>>>
    newPurchase(zelcora::ZelcoraTerminal& terminal, double amount, double timeout) {
        std::string jobID = newJobID();
        return terminal.purchase(std::move(jobID), reference(), amount, true, false, true, terminalTimeout, timeout);
    }

    // The admin PIN is passed through unchanged; it may be empty.
    bool refund(zelcora::ZelcoraTerminal& terminal, double amount, const std::string& original, CancelWhen cancel) {
        std::string jobID = newJobID();
        auto job = terminal.refund(std::move(jobID), original, amount, reference(), options_.adminPin, false, true,
                                   false, true, terminalTimeout, options_.timeout);
        // The step name carries both amount and original job, e.g. "refund 5 of EX-…-1".
        const bool ok = runJob("refund " + amountText(amount) + " of " + original, *job, cancel, [](const auto& reply) {
            return std::string(zelcora::rawValue(reply.status())) + receiptsSummary(reply);
        });
        // Overwritten by each completed refund; round() reverses the latest one.
        if (ok && job->status() == zelcora::JobStatus::completed) refunded_ = job->id();
        return ok;
    }

    // No reference() is used, so the job id can be made inline.
    bool reverse(zelcora::ZelcoraTerminal& terminal, const std::string& original, CancelWhen cancel) {
        auto job = terminal.reverse(newJobID(), original, true, true, terminalTimeout, options_.timeout);
        return runJob("reverse " + original, *job, cancel, [](const auto& reply) {
            return std::string(zelcora::rawValue(reply.status())) + receiptsSummary(reply);
        });
    }

    // The same admin PIN serves both refund and reconciliation.
    bool reconcile(zelcora::ZelcoraTerminal& terminal, CancelWhen cancel) {
        auto job = terminal.reconcile(newJobID(), options_.adminPin, true, true, terminalTimeout, options_.timeout);
        return runJob("reconcile", *job, cancel, [](const zelcora::ReconciliationResponse& reply) {
            // The summary starts with the reply's status text, then adds settlement and total when
            // the reply has a receipt.
            std::string text(zelcora::rawValue(reply.status()));
            if (const auto& receipt = reply.reconcileReceipt()) {
                const auto& details = receipt->details();
                // A missing details block is treated like a missing total.
                const auto& total = details ? details->total() : std::nullopt;
                text += ", settlement " + receipt->id();
                if (total && total->total()) text += ", total " + *total->total();
            }
            return text;
        });
    }

    // Starts `job`, shows its status changes and card-reading progress,
    // cancels it when asked, and prints one line for it.
    template <class Job, class Summary>
    bool runJob(const std::string& name, Job& job, CancelWhen when, Summary summary) {
        // An acknowledged cancel passes the step whatever the start later answered; a refused one
        // is only noted, and the start's own answer decides.
        const auto outcome = awaitJob(job, when);
        if (outcome.cancelled) {
            if (*outcome.cancelled) return printStep(name + " cancelled", true, "cancel acknowledged, job " + job.id());
            printNote("cancel: " + outcome.cancelled->error().description());
        }
        // Without a start answer, a sent cancel explains the wait ("cancel not acknowledged");
        // otherwise the start simply never answered.
        if (!outcome.result) {
            return printStep(name, false, outcome.cancelSent ? "cancel not acknowledged" : "no answer");
        }
        // A failed start prints its error's description.
        if (!*outcome.result) return printStep(name, false, outcome.result->error().description());
        // `**outcome.result` reaches the successful reply inside the optional result.
        return printStep(name, true, summary(**outcome.result) + ", job " + job.id());
    }

    // Starts `job` and runs the main queue until it, or its cancel, answers.
    template <class Job>
    JobOutcome<Job> awaitJob(Job& job, CancelWhen when) {
        // Everything the handlers touch lives on this frame, and the loop below returns only once
        // the needed answers are in.
        JobOutcome<Job> outcome;
        // Sends at most one cancel, and none once the job has stopped processing.
        auto cancel = [&] {
            if (outcome.cancelSent || !job.isProcessing()) return;
            outcome.cancelSent = true;
            job.cancel([&](typename Job::CancelResult answer) { outcome.cancelled.emplace(std::move(answer)); });
        };
        // Handlers are set before start() so the first status change and card event are seen.
        job.onStatusChange = [](zelcora::JobStatus status) {
            printNote("status: " + std::string(zelcora::rawValue(status)));
        };
        // An empty progress stands for a reading error and never triggers the reading cancel.
        job.onEvent = [&](zelcora::ReadingProgress progress) {
            printNote("card: " + (progress ? std::string(zelcora::rawValue(*progress)) : std::string("reading error")));
            if (when.reading && progress && *progress == zelcora::ReadingEvent::reading) cancel();
        };
        // The start's answer is stored, not printed; runJob or recoverLostPurchase decides what it
        // means.
        job.start([&](typename Job::StartResult answer) { outcome.result.emplace(std::move(answer)); });

        // The timed cancel is measured from here, just after start().
        const auto startedAt = std::chrono::steady_clock::now();
        // The start and a cancel sent later each wait up to the job's time-out.
        const auto limit = std::chrono::duration<double>(2 * job.timeout() + 1);
        runUntil(
            [&] {
                const auto running = std::chrono::steady_clock::now() - startedAt;
                // Checked on every turn of the queue, so a timed cancel goes out within about 10
                // ms of its moment.
                if (when.after && running >= std::chrono::duration<double>(*when.after)) cancel();
                // An acknowledged cancel answers for the job; a refused one
                // leaves the start waiting for the job's own outcome.
                const bool acknowledged = outcome.cancelled && *outcome.cancelled;
                // Done on an acknowledged cancel, or on a start answer once any cancel sent has
                // also answered either way. So a result arriving before a pending cancel's answer
                // waits for that answer.
                return acknowledged || (outcome.result && (!outcome.cancelSent || outcome.cancelled));
            },
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
        // May hold neither answer if the limit passed first.
        return outcome;
    }

    // A job whose request left but whose reply was never read may have been
    // carried out; any other failure is known not to have been.
    static bool outcomeUnknown(const zelcora::GeneralJobError& error) {
        // Errors that carry no transport error are treated as known outcomes.
        const auto* transport = error.transportError();
        return transport && transport->kind() != zelcora::MessageTransportError::Kind::failedToBeSent;
    }

    // Milliseconds since the epoch plus the counter, as "EX-<ms>-<n>"; the counter keeps two ids
    // made in the same millisecond apart.
    std::string newJobID() {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return "EX-" + std::to_string(now.count()) + "-" + std::to_string(++counter_);
    }

    // The application's own reference of the newest job.
    std::string reference() const { return "EXAMPLE-" + std::to_string(counter_); }

    // The session's own copy; run() and asked() read it, nothing changes it.
    JobOptions options_;
    // Not owned: Session::run holds the simulator and outlives these steps.
    zelcora::simulator::DeviceSimulator* simulator_;
    // Counts job ids made so far; reference() reads it without incrementing, so it names the
    // newest job.
    int counter_ = 0;
    // The first completed purchase, used by refund fallback, round() and the simulator's
    // transaction look-up.
    std::optional<std::string> purchased_;
    // The latest completed refund, reversed by round().
    std::optional<std::string> refunded_;
};

// ---- the session ---------------------------------------------------------------

struct Options {
    // Set by --connect or by run() from the simulator; discovery leaves it empty.
    std::optional<std::string> host;
    // 0 until an address is known; parseAddress never stores 0.
    std::uint16_t port = 0;
    bool discover = false;
    bool sdkLines = false;
    // Empty means the simulator's sample mobile login.
    std::optional<zelcora::LoginMethod> login;
    std::optional<std::string> otp;
    std::optional<std::string> terminal;
    JobOptions jobs;
    TerminalSteps terminalSteps;
};

// Returns `code` so main can print and exit in one statement: 0 for --help, 2 for a bad command
// line.
int usage(std::ostream& out, int code) {
    out << "usage: zelcora_example [--connect HOST:PORT | --discover]\n"
           "                       [--mobile NUMBER | --email ADDRESS] [--otp CODE] [--jwt TOKEN]\n"
           "                       [--terminal ID]\n"
           "                       [--purchase AMOUNT] [--refund AMOUNT --original JOBID]\n"
           "                       [--reverse JOBID] [--reconcile] [--admin-pin PIN]\n"
           "                       [--cancel-after SECONDS] [--job-timeout SECONDS]\n"
           "                       [--get-transaction JOBID] [--get-reconciliation JOBID]\n"
           "                       [--list-transactions] [--list-reconciliations]\n"
           "                       [--page N] [--page-size N] [--disconnect-terminal] [--sdk-lines]\n"
           "Without --connect or --discover the device simulator runs on loopback; without a\n"
           "login option the simulator's sample account logs in by mobile number. Without a\n"
           "job option the simulator takes one payment job of every kind; a real device\n"
           "takes only the jobs asked for (--cancel-after cancels each one still running).\n"
           "The lists cover the last 24 hours, page 1 of 20 unless --page and --page-size say\n"
           "otherwise. Without a query option the simulator's run looks up its purchase,\n"
           "lists the transactions, recovers a purchase whose reply is lost and disconnects\n"
           "the terminal. --sdk-lines shows the SDK's own developer lines among the steps.\n";
    return code;
}

// Splits at the last colon so an IPv6 host works: "[::1]:8080" gives host "::1" and port 8080. A
// leading colon (empty host) is refused.
bool parseAddress(std::string_view text, Options& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = text.substr(0, colon);
    // Brackets are stripped only around a non-empty host; "[]" is kept as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be all digits, from 1 to 65535; "80x", "0" and "70000" are all refused.
    if (error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) return false;
    // Options are changed only after the whole address has parsed.
    options.host = std::string(host);
    options.port = static_cast<std::uint16_t>(value);
    return true;
}

// A page number or size: a whole number from 1.
std::optional<std::int64_t> count(std::string_view text) {
    // from_chars must use the whole text; "0", "-1", "2a" and "" are all refused.
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

// Flags take no value; every other option takes the next argument. A repeated option keeps its
// last value, and any bad or unknown option makes the whole command line invalid.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    TerminalSteps& steps = options.terminalSteps;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Maps each valueless flag to the field it sets; nullptr means the option takes a value.
        bool* const flag = arg == "--discover"                ? &options.discover
                           : arg == "--sdk-lines"             ? &options.sdkLines
                           : arg == "--list-transactions"     ? &steps.listTransactions
                           : arg == "--list-reconciliations"  ? &steps.listReconciliations
                           : arg == "--disconnect-terminal"   ? &steps.disconnect
                           : arg == "--reconcile"             ? &options.jobs.reconcile
                                                              : nullptr;
        if (flag) {
            *flag = true;
            continue;
        }
        // An option that needs a value but comes last is a usage error.
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (arg == "--connect") {
            if (!parseAddress(value, options)) return std::nullopt;
        } else if (arg == "--mobile") {
            // --mobile, --email and --jwt overwrite one another; the last one wins.
            options.login = zelcora::LoginMethod::mobile(value);
        } else if (arg == "--email") {
            options.login = zelcora::LoginMethod::email(value);
        } else if (arg == "--jwt") {
            options.login = zelcora::LoginMethod::jwt(value);
        } else if (arg == "--otp") {
            options.otp = value;
        } else if (arg == "--terminal") {
            options.terminal = value;
        } else if (arg == "--get-transaction") {
            steps.transactionJob = value;
        } else if (arg == "--get-reconciliation") {
            steps.reconciliationJob = value;
        } else if (arg == "--page" || arg == "--page-size") {
            const auto number = count(value);
            if (!number) return std::nullopt;
            (arg == "--page" ? steps.page : steps.pageSize) = *number;
        } else if (!parseJobOption(arg, value, options.jobs)) {
            return std::nullopt;
        }
    }
    // A fixed address and discovery exclude each other; the check runs after all arguments are
    // read.
    if (options.discover && options.host) return std::nullopt;
    return options;
}

// One run of the whole session: it picks or starts the device, runs the steps in order, and always
// disconnects before returning.
class Session {
public:
    explicit Session(Options options) : options_(std::move(options)) {}

    // The simulator lives in this local unique_ptr, so it runs for the whole session and stops
    // only when run() returns; simulator_ just borrows it.
    int run() {
        std::unique_ptr<zelcora::simulator::DeviceSimulator> simulator;
        // Only with neither --connect nor --discover does the example simulate its own device.
        if (!options_.host && !options_.discover) {
            simulator = std::make_unique<zelcora::simulator::DeviceSimulator>();
            simulator_ = simulator.get();
            options_.host = simulator->address();
            options_.port = simulator->port();
            printStep("start the device simulator", true, *options_.host + ":" + std::to_string(options_.port));
        }

        zelcora::Zelcora sdk;
        // Discovery may give nullptr, already printed as a failed step, and run() then ends with 1
        // without a disconnect.
        auto device = options_.discover ? discover(sdk) : sdk.device(*options_.host, options_.port);
        if (!device) return 1;
        // Handlers are in place before connect, so no early event is missed.
        watch(*device);

        const bool ok = session(*device);
        // Runs whether the session passed or failed.
        device->disconnect();
        printStep("disconnect", true);
        // Let the close frame go out before the simulator stops.
        runUntil([] { return false; }, 100ms);
        return ok ? 0 : 1;
    }

private:
    // Each step ends the session on failure, skipping logout; run() still disconnects the device.
    bool session(zelcora::ZelcoraDevice& device) {
        if (!connect(device)) return false;

        std::shared_ptr<zelcora::ZelcoraUser> user;
        std::shared_ptr<zelcora::ZelcoraTerminal> terminal;
        // A JWT login may fill `terminal`, but connectToTerminal replaces it below.
        if (!login(device, user, terminal)) return false;

        std::vector<zelcora::UserMerchant> merchants;
        if (!terminalList(*user, merchants)) return false;
        if (!userInfo(*user)) return false;

        // --terminal wins; otherwise the first terminal of the first merchant that lists one.
        const std::optional<std::string> terminalID = options_.terminal ? options_.terminal : firstTerminal(merchants);
        if (!terminalID) return printStep("connect to a terminal", false, "no terminal is listed for this user");
        if (!connectToTerminal(device, *user, *terminalID, terminal)) return false;
        // Gets its own copy of the job options; simulator_ is null on a real device.
        PaymentSteps payments(options_.jobs, simulator_);
        if (!payments.run(*terminal)) return false;
        // Runs after the payments so a look-up can find the purchase just made.
        if (!terminalSteps(*terminal, payments)) return false;

        return logout(device);
    }

    // The callback may fire several times; only the first device of the first non-empty list is
    // kept. Discovery is stopped whether or not one was found.
    std::shared_ptr<zelcora::ZelcoraDevice> discover(zelcora::Zelcora& sdk) {
        std::shared_ptr<zelcora::ZelcoraDevice> found;
        sdk.startDeviceDiscovery([&found](const auto& devices) {
            if (!found && !devices.empty()) found = devices.front();
        });
        runUntil([&] { return found != nullptr; }, discoveryLimit);
        sdk.stopDeviceDiscovery();
        if (!found) {
            printStep("discover a device", false, "none found on the local network");
            return nullptr;
        }
        const auto& info = found->info();
        printStep("discover a device", true,
                  info.name.value_or("unnamed") + " at " + info.ip + ":" + std::to_string(info.port));
        return found;
    }

    // Every handler only prints a note; none changes the session's flow.
    void watch(zelcora::ZelcoraDevice& device) {
        device.onPause = [] { printNote("the device paused"); };
        device.onResume = [] { printNote("the device resumed"); };
        // The note says which tokens the SDK handed back with the logout.
        device.onLogout = [](const auto& user, const auto& terminal, zelcora::LogoutReason reason) {
            printNote(std::string("logged out (") + reason.description() + ")" +
                      (user ? " user token handed back" : "") + (terminal ? ", terminal token handed back" : ""));
        };
        device.onTerminalDisconnect = [](const auto& terminal) {
            printNote(terminal ? "the terminal was disconnected" : "no terminal to disconnect");
        };
        device.onDisconnect = [](const zelcora::DisconnectionReason& reason) {
            printNote("disconnected (" + reason.description() + ")");
        };
        device.onReconnectSuggestion = [] { printNote("reconnecting is suggested"); };
        // Each part is printed only when the status carries it.
        device.onStatusChange = [](const zelcora::DeviceStatus& status) {
            std::string text = "device status:";
            if (status.appStatus) text += " app in " + std::string(zelcora::rawValue(*status.appStatus));
            if (status.deviceRequirement) text += ", " + status.deviceRequirement->description();
            if (status.batteryInfo && status.batteryInfo->level) text += ", battery " + *status.batteryInfo->level;
            printNote(text);
        };
    }

    // If no answer comes within 6 s, `connected` stays empty and value_or makes the step fail. The
    // address is printed either way.
    bool connect(zelcora::ZelcoraDevice& device) {
        std::optional<bool> connected;
        device.connect(connectTimeout, [&](bool ok) { connected = ok; });
        runUntil([&] { return connected.has_value(); }, std::chrono::seconds(static_cast<int>(connectTimeout) + 1));
        const auto& info = device.info();
        return printStep("connect", connected.value_or(false), info.ip + ":" + std::to_string(info.port));
    }

    // A JWT login returns its objects directly; any other method sends a one-time password and
    // needs verify().
    bool login(zelcora::ZelcoraDevice& device, std::shared_ptr<zelcora::ZelcoraUser>& user,
               std::shared_ptr<zelcora::ZelcoraTerminal>& terminal) {
        // The sample mobile number is used when no login option was given.
        const auto method = options_.login.value_or(zelcora::LoginMethod::mobile(std::string(sampleMobile)));
        const std::string how(zelcora::rawValue(method.method()));
        auto objects = await<zelcora::AuthenticationObjects>([&](auto handler) {
            device.login(method, false, terminalTimeout, requestTimeout, std::move(handler));
        });
        // The overload prints the error or "no answer" and stops before objects is dereferenced.
        if (!printStep("log in by " + how, objects)) return false;

        if (method.method() == zelcora::AuthenticationMethod::jwt) {
            user = objects->value().user();
            terminal = objects->value().terminal();
            // The step needs a user; a terminal is optional and only noted.
            return printStep("the JWT login gave a user", user != nullptr, terminal ? "and a terminal" : "");
        }

        const auto& authentication = objects->value().authentication();
        // --otp, or the simulator's sample code.
        const std::string otp = options_.otp.value_or(std::string(sampleOtp));
        auto verified = await<std::shared_ptr<zelcora::ZelcoraUser>>([&](auto handler) {
            authentication->verify(otp, false, terminalTimeout, requestTimeout, std::move(handler));
        });
        if (!printStep("verify the one-time password", verified)) return false;
        // Reached only after a successful verify, so value() holds the user.
        user = verified->value();
        return true;
    }

    // Fills `merchants` for firstTerminal and prints one note per merchant with its terminal ids.
    bool terminalList(zelcora::ZelcoraUser& user, std::vector<zelcora::UserMerchant>& merchants) {
        auto listed = await<std::vector<zelcora::UserMerchant>>([&](auto handler) {
            user.getTerminalList(false, terminalTimeout, requestTimeout, std::move(handler));
        });
        if (!printStep("list the terminals", listed)) return false;
        merchants = listed->value();
        for (const auto& merchant : merchants) {
            std::string line = "merchant " + merchant.name().english().value_or("(no English name)") + ":";
            for (const auto& terminal : merchant.terminals()) line += " " + terminal.tid();
            printNote(line);
        }
        return true;
    }

    // Prints the user's name as a note after a successful read.
    bool userInfo(zelcora::ZelcoraUser& user) {
        auto info = await<zelcora::UserInfo>([&](auto handler) {
            user.getInfo(false, terminalTimeout, requestTimeout, std::move(handler));
        });
        if (!printStep("read the user's profile", info)) return false;
        printNote("user " + info->value().name());
        return true;
    }

    // The terminal is reached with the user's token; `terminal` is set only on success.
    bool connectToTerminal(zelcora::ZelcoraDevice& device, zelcora::ZelcoraUser& user, const std::string& terminalID,
                           std::shared_ptr<zelcora::ZelcoraTerminal>& terminal) {
        auto connected = await<std::shared_ptr<zelcora::ZelcoraTerminal>>([&](auto handler) {
            device.connectToTerminal(terminalID, user.token(), false, terminalTimeout, requestTimeout,
                                     std::move(handler));
        });
        if (!printStep("connect to terminal " + terminalID, connected)) return false;
        terminal = connected->value();
        return true;
    }

    // The step's outcome is the session's final result.
    bool logout(zelcora::ZelcoraDevice& device) {
        auto loggedOut = await<bool>([&](auto handler) {
            device.logout(false, terminalTimeout, requestTimeout, std::move(handler));
        });
        return printStep("log out", loggedOut);
    }

    // The queries the options ask for. On the embedded simulator without
    // any: a look-up of the purchase this session made, the last day's first
    // page, the recovery of a purchase whose reply is lost, and the
    // terminal's own disconnection.
    bool terminalSteps(zelcora::ZelcoraTerminal& terminal, PaymentSteps& payments) {
        // A copy, so the defaults added for the simulator leave options_ unchanged; the list calls
        // still read page and size from options_.
        TerminalSteps steps = options_.terminalSteps;
        // The simulator's own queries run only when no query option was given.
        const bool simulatorRound = simulator_ && !steps.any();
        if (simulatorRound) {
            // Empty if no purchase completed, in which case no look-up runs.
            steps.transactionJob = payments.purchased();
            steps.listTransactions = true;
            steps.disconnect = true;
        }
        // Fixed order: look-ups, lists, the lost-purchase recovery, then the terminal disconnect
        // last.
        if (steps.transactionJob && !lookUpTransaction(terminal, *steps.transactionJob)) return false;
        if (steps.reconciliationJob && !lookUpReconciliation(terminal, *steps.reconciliationJob)) return false;
        if (steps.listTransactions && !listTransactions(terminal)) return false;
        if (steps.listReconciliations && !listReconciliations(terminal)) return false;
        if (simulatorRound && !payments.recoverLostPurchase(terminal)) return false;
        return !steps.disconnect || disconnectTerminal(terminal);
    }

    // Prints one note per receipt, with placeholders for a missing id, amount or English status.
    bool lookUpTransaction(zelcora::ZelcoraTerminal& terminal, const std::string& jobID) {
        auto found = await<zelcora::TransactionQueryResponse, zelcora::QueryResult<zelcora::TransactionQueryResponse>>(
            [&](auto handler) {
                terminal.getTransaction(jobID, false, terminalTimeout, requestTimeout, std::move(handler));
            });
        if (!printStep("look up transaction " + jobID, found)) return false;
        const auto& receipts = found->value().transactionReceipts();
        // A reply without receipts gives an empty loop, not an error.
        for (const auto& receipt : receipts ? *receipts : std::vector<zelcora::TransactionReceipt>{}) {
            const auto& amount = receipt.amount_authorized();
            const auto& status = receipt.status_message();
            printNote("transaction " + receipt.transaction_uuid().value_or("(no id)") + ": " +
                 (amount && amount->value() ? *amount->value() : std::string("(no amount)")) + ", " +
                 (status && status->english() ? *status->english() : std::string("(no status)")));
        }
        return true;
    }

    // Prints the receipt's id and date when the reply has one; no receipt still passes.
    bool lookUpReconciliation(zelcora::ZelcoraTerminal& terminal, const std::string& jobID) {
        auto found =
            await<zelcora::ReconciliationQueryResponse, zelcora::QueryResult<zelcora::ReconciliationQueryResponse>>(
                [&](auto handler) {
                    terminal.getReconciliation(jobID, false, terminalTimeout, requestTimeout, std::move(handler));
                });
        if (!printStep("look up reconciliation " + jobID, found)) return false;
        if (const auto& receipt = found->value().receipt()) {
            printNote("reconciliation " + receipt->id() + " of " + receipt->date().value_or("(no date)"));
        }
        return true;
    }

    // The window is the 24 hours up to now, with page and size from the command line or the
    // defaults 1 and 20.
    bool listTransactions(zelcora::ZelcoraTerminal& terminal) {
        const TerminalSteps& steps = options_.terminalSteps;
        const auto now = std::chrono::system_clock::now();
        auto listed = await<zelcora::TransactionListResponse, zelcora::QueryResult<zelcora::TransactionListResponse>>(
            [&](auto handler) {
                terminal.getTransactionList(now - 24h, now, steps.page, steps.pageSize, requestTimeout,
                                            std::move(handler));
            });
        if (!printStep("list the last day's transactions, page " + std::to_string(steps.page), listed)) return false;
        if (const auto& page = listed->value().transactionList()) {
            // Shown as "<on this page> of <count in the window>", e.g. "20 of 57".
            printNote(std::to_string(page->transactions().size()) + " of " + std::to_string(page->count()));
            for (const auto& t : page->transactions()) {
                printNote(t.start_date() + " " + t.start_time() + " " + t.uuid() + " " + t.amount_authorized());
            }
        }
        return true;
    }

    // Same window and paging as listTransactions, over reconciliations.
    bool listReconciliations(zelcora::ZelcoraTerminal& terminal) {
        const TerminalSteps& steps = options_.terminalSteps;
        const auto now = std::chrono::system_clock::now();
        auto listed =
            await<zelcora::ReconciliationListResponse, zelcora::QueryResult<zelcora::ReconciliationListResponse>>(
                [&](auto handler) {
                    terminal.getReconciliationList(now - 24h, now, steps.page, steps.pageSize, requestTimeout,
                                                   std::move(handler));
                });
        if (!printStep("list the last day's reconciliations, page " + std::to_string(steps.page), listed)) return false;
        if (const auto& page = listed->value().reconciliationList()) {
            // Shown as "<on this page> of <total>".
            printNote(std::to_string(page->reconciliations().size()) + " of " + std::to_string(page->total()));
            for (const auto& r : page->reconciliations()) {
                printNote(r.date() + " " + r.time() + " " + r.id() + " " + r.total());
            }
        }
        return true;
    }

    // Disconnects only the terminal; the device stays connected for logout.
    bool disconnectTerminal(zelcora::ZelcoraTerminal& terminal) {
        auto disconnected = await<bool>([&](auto handler) {
            terminal.disconnect(false, terminalTimeout, requestTimeout, std::move(handler));
        });
        return printStep("disconnect the terminal", disconnected);
    }

    // Merchants are searched in listed order and those without terminals are skipped; nullopt when
    // none has one.
    static std::optional<std::string> firstTerminal(const std::vector<zelcora::UserMerchant>& merchants) {
        for (const auto& merchant : merchants) {
            if (!merchant.terminals().empty()) return merchant.terminals().front().tid();
        }
        return std::nullopt;
    }

    // Changed only by run(), which fills host and port from the simulator.
    Options options_;
    // Null unless run() started the simulator.
    zelcora::simulator::DeviceSimulator* simulator_ = nullptr;
};

}  // namespace

// --help is looked for before parsing, so it shows the usage wherever it appears, even after an
// otherwise bad option.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") return usage(std::cout, 0);
    }
    auto options = parse(argc, argv);
    // Any usage error goes to stderr with exit status 2.
    if (!options) return usage(std::cerr, 2);
    // The SDK's developer lines are dropped unless --sdk-lines was given.
    if (!options->sdkLines) zelcora::setDebugSink(zelcora::discardDebugLine);
    const int status = Session(std::move(*options)).run();
    // The verdict reads the global step record that printStep filled during the run.
    if (status == 0) {
        std::cout << "==> PASSED: " << printed.passed << " steps\n";
    } else {
        // value_or covers a failing status with no step recorded as failed.
        std::cout << "==> FAILED at step: " << printed.failed.value_or("(none failed)") << "\n";
    }
    return status;
}
