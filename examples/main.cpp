// A whole session with a payment-terminal device, the way an application
// runs one: connect, log in, verify the one-time password, list the
// terminals, read the user's profile, connect to a terminal, look up past
// payments, disconnect the terminal, log out and disconnect. Each step is
// printed with its outcome; the program exits with 1 when a step fails and 2
// on a usage error.
//
// Without arguments it starts the device simulator on loopback, logs in with
// the simulator's sample account, looks up a transaction of the simulator's
// history and the first page of the last day's transactions, and disconnects
// the terminal. Against a real device the query options choose the steps.
//
//   zelcora_example [--connect HOST:PORT | --discover]
//                   [--mobile NUMBER | --email ADDRESS] [--otp CODE]
//                   [--jwt TOKEN] [--terminal ID]
//                   [--get-transaction JOBID] [--get-reconciliation JOBID]
//                   [--list-transactions] [--list-reconciliations]
//                   [--page N] [--page-size N] [--disconnect-terminal]

#include <zelcora/ZelcoraLinkCore.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zelcora::AuthResult;

// The simulator's sample account.
constexpr std::string_view sampleMobile = "+966500000001";
constexpr std::string_view sampleOtp = "123456";

constexpr double connectTimeout = 5.0;
constexpr double requestTimeout = 10.0;
constexpr std::int64_t terminalTimeout = 60;
constexpr auto discoveryLimit = 15s;

// What the session asks of the connected terminal.
struct TerminalSteps {
    std::optional<std::string> transactionJob;
    std::optional<std::string> reconciliationJob;
    bool listTransactions = false;
    bool listReconciliations = false;
    std::int64_t page = 1;
    std::int64_t pageSize = 20;
    bool disconnect = false;

    bool any() const {
        return transactionJob || reconciliationJob || listTransactions || listReconciliations || disconnect;
    }
};

struct Options {
    std::optional<std::string> host;
    std::uint16_t port = 0;
    bool discover = false;
    std::optional<zelcora::LoginMethod> login;
    std::optional<std::string> otp;
    std::optional<std::string> terminal;
    TerminalSteps terminalSteps;
};

int usage(std::ostream& out, int code) {
    out << "usage: zelcora_example [--connect HOST:PORT | --discover]\n"
           "                       [--mobile NUMBER | --email ADDRESS] [--otp CODE] [--jwt TOKEN]\n"
           "                       [--terminal ID]\n"
           "                       [--get-transaction JOBID] [--get-reconciliation JOBID]\n"
           "                       [--list-transactions] [--list-reconciliations]\n"
           "                       [--page N] [--page-size N] [--disconnect-terminal]\n"
           "Without --connect or --discover the device simulator runs on loopback; without a\n"
           "login option the simulator's sample account logs in by mobile number. The lists\n"
           "cover the last 24 hours, page 1 of 20 unless --page and --page-size say otherwise.\n"
           "Without a query option the simulator's run looks up a transaction, lists the\n"
           "transactions and disconnects the terminal.\n";
    return code;
}

bool parseAddress(std::string_view text, Options& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) return false;
    options.host = std::string(host);
    options.port = static_cast<std::uint16_t>(value);
    return true;
}

// A page number or size: a whole number from 1.
std::optional<std::int64_t> count(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    TerminalSteps& steps = options.terminalSteps;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool* const flag = arg == "--discover"                ? &options.discover
                           : arg == "--list-transactions"     ? &steps.listTransactions
                           : arg == "--list-reconciliations"  ? &steps.listReconciliations
                           : arg == "--disconnect-terminal"   ? &steps.disconnect
                                                              : nullptr;
        if (flag) {
            *flag = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (arg == "--connect") {
            if (!parseAddress(value, options)) return std::nullopt;
        } else if (arg == "--mobile") {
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
        } else {
            return std::nullopt;
        }
    }
    if (options.discover && options.host) return std::nullopt;
    return options;
}

// Runs the SDK's main queue until `done` holds or `limit` passes.
template <class Predicate>
bool runUntil(Predicate done, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        zelcora::mainQueue().restart();
        zelcora::mainQueue().run_for(10ms);
    }
    return true;
}

class Session {
public:
    explicit Session(Options options) : options_(std::move(options)) {}

    int run() {
        std::unique_ptr<zelcora::simulator::DeviceSimulator> simulator;
        if (!options_.host && !options_.discover) {
            simulator = std::make_unique<zelcora::simulator::DeviceSimulator>();
            options_.host = simulator->address();
            options_.port = simulator->port();
            step("start the device simulator", true, *options_.host + ":" + std::to_string(options_.port));
            if (!options_.terminalSteps.any()) options_.terminalSteps = simulatorSteps(*simulator);
        }

        zelcora::Zelcora sdk;
        auto device = options_.discover ? discover(sdk) : sdk.device(*options_.host, options_.port);
        if (!device) return 1;
        watch(*device);

        const bool ok = session(*device);
        device->disconnect();
        step("disconnect", true);
        // Let the close frame go out before the simulator stops.
        runUntil([] { return false; }, 100ms);
        return ok ? 0 : 1;
    }

private:
    bool session(zelcora::ZelcoraDevice& device) {
        if (!connect(device)) return false;

        std::shared_ptr<zelcora::ZelcoraUser> user;
        std::shared_ptr<zelcora::ZelcoraTerminal> terminal;
        if (!login(device, user, terminal)) return false;

        std::vector<zelcora::UserMerchant> merchants;
        if (!terminalList(*user, merchants)) return false;
        if (!userInfo(*user)) return false;

        const std::optional<std::string> terminalID = options_.terminal ? options_.terminal : firstTerminal(merchants);
        if (!terminalID) return step("connect to a terminal", false, "no terminal is listed for this user");
        if (!connectToTerminal(device, *user, *terminalID, terminal)) return false;
        if (!terminalSteps(*terminal)) return false;

        return logout(device);
    }

    std::shared_ptr<zelcora::ZelcoraDevice> discover(zelcora::Zelcora& sdk) {
        std::shared_ptr<zelcora::ZelcoraDevice> found;
        sdk.startDeviceDiscovery([&found](const auto& devices) {
            if (!found && !devices.empty()) found = devices.front();
        });
        runUntil([&] { return found != nullptr; }, discoveryLimit);
        sdk.stopDeviceDiscovery();
        if (!found) {
            step("discover a device", false, "none found on the local network");
            return nullptr;
        }
        const auto& info = found->info();
        step("discover a device", true, info.name.value_or("unnamed") + " at " + info.ip + ":" + std::to_string(info.port));
        return found;
    }

    void watch(zelcora::ZelcoraDevice& device) {
        device.onPause = [] { note("the device paused"); };
        device.onResume = [] { note("the device resumed"); };
        device.onLogout = [](const auto& user, const auto& terminal, zelcora::LogoutReason reason) {
            note(std::string("logged out (") + reason.description() + ")" + (user ? " user token handed back" : "") +
                 (terminal ? ", terminal token handed back" : ""));
        };
        device.onTerminalDisconnect = [](const auto& terminal) {
            note(terminal ? "the terminal was disconnected" : "no terminal to disconnect");
        };
        device.onDisconnect = [](const zelcora::DisconnectionReason& reason) {
            note("disconnected (" + reason.description() + ")");
        };
        device.onReconnectSuggestion = [] { note("reconnecting is suggested"); };
        device.onStatusChange = [](const zelcora::DeviceStatus& status) {
            std::string text = "device status:";
            if (status.appStatus) text += " app in " + std::string(zelcora::rawValue(*status.appStatus));
            if (status.deviceRequirement) text += ", " + status.deviceRequirement->description();
            if (status.batteryInfo && status.batteryInfo->level) text += ", battery " + *status.batteryInfo->level;
            note(text);
        };
    }

    bool connect(zelcora::ZelcoraDevice& device) {
        std::optional<bool> connected;
        device.connect(connectTimeout, [&](bool ok) { connected = ok; });
        runUntil([&] { return connected.has_value(); }, std::chrono::seconds(static_cast<int>(connectTimeout) + 1));
        const auto& info = device.info();
        return step("connect", connected.value_or(false), info.ip + ":" + std::to_string(info.port));
    }

    bool login(zelcora::ZelcoraDevice& device, std::shared_ptr<zelcora::ZelcoraUser>& user,
               std::shared_ptr<zelcora::ZelcoraTerminal>& terminal) {
        const auto method = options_.login.value_or(zelcora::LoginMethod::mobile(std::string(sampleMobile)));
        const std::string how(zelcora::rawValue(method.method()));
        auto objects = await<zelcora::AuthenticationObjects>([&](auto handler) {
            device.login(method, false, terminalTimeout, requestTimeout, std::move(handler));
        });
        if (!step("log in by " + how, objects)) return false;

        if (method.method() == zelcora::AuthenticationMethod::jwt) {
            user = objects->value().user();
            terminal = objects->value().terminal();
            return step("the JWT login gave a user", user != nullptr, terminal ? "and a terminal" : "");
        }

        const auto& authentication = objects->value().authentication();
        const std::string otp = options_.otp.value_or(std::string(sampleOtp));
        auto verified = await<std::shared_ptr<zelcora::ZelcoraUser>>([&](auto handler) {
            authentication->verify(otp, false, terminalTimeout, requestTimeout, std::move(handler));
        });
        if (!step("verify the one-time password", verified)) return false;
        user = verified->value();
        return true;
    }

    bool terminalList(zelcora::ZelcoraUser& user, std::vector<zelcora::UserMerchant>& merchants) {
        auto listed = await<std::vector<zelcora::UserMerchant>>([&](auto handler) {
            user.getTerminalList(false, terminalTimeout, requestTimeout, std::move(handler));
        });
        if (!step("list the terminals", listed)) return false;
        merchants = listed->value();
        for (const auto& merchant : merchants) {
            std::string line = "merchant " + merchant.name().english().value_or("(no English name)") + ":";
            for (const auto& terminal : merchant.terminals()) line += " " + terminal.tid();
            note(line);
        }
        return true;
    }

    bool userInfo(zelcora::ZelcoraUser& user) {
        auto info = await<zelcora::UserInfo>([&](auto handler) {
            user.getInfo(false, terminalTimeout, requestTimeout, std::move(handler));
        });
        if (!step("read the user's profile", info)) return false;
        note("user " + info->value().name());
        return true;
    }

    bool connectToTerminal(zelcora::ZelcoraDevice& device, zelcora::ZelcoraUser& user, const std::string& terminalID,
                           std::shared_ptr<zelcora::ZelcoraTerminal>& terminal) {
        auto connected = await<std::shared_ptr<zelcora::ZelcoraTerminal>>([&](auto handler) {
            device.connectToTerminal(terminalID, user.token(), false, terminalTimeout, requestTimeout,
                                     std::move(handler));
        });
        if (!step("connect to terminal " + terminalID, connected)) return false;
        terminal = connected->value();
        return true;
    }

    bool logout(zelcora::ZelcoraDevice& device) {
        auto loggedOut = await<bool>([&](auto handler) {
            device.logout(false, terminalTimeout, requestTimeout, std::move(handler));
        });
        return step("log out", loggedOut);
    }

    // The default run's steps: a transaction the simulator's history knows,
    // the last day's first page and the terminal's own disconnection.
    static TerminalSteps simulatorSteps(const zelcora::simulator::DeviceSimulator& simulator) {
        TerminalSteps steps;
        const auto history = simulator.history();
        if (!history.transactions().empty()) steps.transactionJob = history.transactions().back().jobId;
        steps.listTransactions = true;
        steps.disconnect = true;
        return steps;
    }

    bool terminalSteps(zelcora::ZelcoraTerminal& terminal) {
        const TerminalSteps& steps = options_.terminalSteps;
        if (steps.transactionJob && !lookUpTransaction(terminal, *steps.transactionJob)) return false;
        if (steps.reconciliationJob && !lookUpReconciliation(terminal, *steps.reconciliationJob)) return false;
        if (steps.listTransactions && !listTransactions(terminal)) return false;
        if (steps.listReconciliations && !listReconciliations(terminal)) return false;
        return !steps.disconnect || disconnectTerminal(terminal);
    }

    bool lookUpTransaction(zelcora::ZelcoraTerminal& terminal, const std::string& jobID) {
        auto found = await<zelcora::TransactionQueryResponse, zelcora::QueryResult<zelcora::TransactionQueryResponse>>(
            [&](auto handler) {
                terminal.getTransaction(jobID, false, terminalTimeout, requestTimeout, std::move(handler));
            });
        if (!step("look up transaction " + jobID, found)) return false;
        const auto& receipts = found->value().transactionReceipts();
        for (const auto& receipt : receipts ? *receipts : std::vector<zelcora::TransactionReceipt>{}) {
            const auto& amount = receipt.amount_authorized();
            const auto& status = receipt.status_message();
            note("transaction " + receipt.transaction_uuid().value_or("(no id)") + ": " +
                 (amount && amount->value() ? *amount->value() : std::string("(no amount)")) + ", " +
                 (status && status->english() ? *status->english() : std::string("(no status)")));
        }
        return true;
    }

    bool lookUpReconciliation(zelcora::ZelcoraTerminal& terminal, const std::string& jobID) {
        auto found =
            await<zelcora::ReconciliationQueryResponse, zelcora::QueryResult<zelcora::ReconciliationQueryResponse>>(
                [&](auto handler) {
                    terminal.getReconciliation(jobID, false, terminalTimeout, requestTimeout, std::move(handler));
                });
        if (!step("look up reconciliation " + jobID, found)) return false;
        if (const auto& receipt = found->value().receipt()) {
            note("reconciliation " + receipt->id() + " of " + receipt->date().value_or("(no date)"));
        }
        return true;
    }

    bool listTransactions(zelcora::ZelcoraTerminal& terminal) {
        const TerminalSteps& steps = options_.terminalSteps;
        const auto now = std::chrono::system_clock::now();
        auto listed = await<zelcora::TransactionListResponse, zelcora::QueryResult<zelcora::TransactionListResponse>>(
            [&](auto handler) {
                terminal.getTransactionList(now - 24h, now, steps.page, steps.pageSize, requestTimeout,
                                            std::move(handler));
            });
        if (!step("list the last day's transactions, page " + std::to_string(steps.page), listed)) return false;
        if (const auto& page = listed->value().transactionList()) {
            note(std::to_string(page->transactions().size()) + " of " + std::to_string(page->count()));
            for (const auto& t : page->transactions()) {
                note(t.start_date() + " " + t.start_time() + " " + t.uuid() + " " + t.amount_authorized());
            }
        }
        return true;
    }

    bool listReconciliations(zelcora::ZelcoraTerminal& terminal) {
        const TerminalSteps& steps = options_.terminalSteps;
        const auto now = std::chrono::system_clock::now();
        auto listed =
            await<zelcora::ReconciliationListResponse, zelcora::QueryResult<zelcora::ReconciliationListResponse>>(
                [&](auto handler) {
                    terminal.getReconciliationList(now - 24h, now, steps.page, steps.pageSize, requestTimeout,
                                                   std::move(handler));
                });
        if (!step("list the last day's reconciliations, page " + std::to_string(steps.page), listed)) return false;
        if (const auto& page = listed->value().reconciliationList()) {
            note(std::to_string(page->reconciliations().size()) + " of " + std::to_string(page->total()));
            for (const auto& r : page->reconciliations()) {
                note(r.date() + " " + r.time() + " " + r.id() + " " + r.total());
            }
        }
        return true;
    }

    bool disconnectTerminal(zelcora::ZelcoraTerminal& terminal) {
        auto disconnected = await<bool>([&](auto handler) {
            terminal.disconnect(false, terminalTimeout, requestTimeout, std::move(handler));
        });
        return step("disconnect the terminal", disconnected);
    }

    static std::optional<std::string> firstTerminal(const std::vector<zelcora::UserMerchant>& merchants) {
        for (const auto& merchant : merchants) {
            if (!merchant.terminals().empty()) return merchant.terminals().front().tid();
        }
        return std::nullopt;
    }

    // Starts a request and runs the main queue until it answers.
    template <class T, class R = AuthResult<T>, class Start>
    static std::optional<R> await(Start start) {
        std::optional<R> result;
        start([&result](R answer) { result.emplace(std::move(answer)); });
        runUntil([&] { return result.has_value(); }, std::chrono::seconds(static_cast<int>(requestTimeout) + 1));
        return result;
    }

    template <class R>
    static bool step(const std::string& name, const std::optional<R>& result) {
        if (!result) return step(name, false, "no answer");
        if (!*result) return step(name, false, result->error().description());
        return step(name, true);
    }

    static bool step(const std::string& name, bool ok, const std::string& detail = "") {
        std::cout << (ok ? "[ ok ] " : "[FAIL] ") << name << (detail.empty() ? "" : ": " + detail) << std::endl;
        return ok;
    }

    static void note(const std::string& text) { std::cout << "       " << text << std::endl; }

    Options options_;
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") return usage(std::cout, 0);
    }
    auto options = parse(argc, argv);
    if (!options) return usage(std::cerr, 2);
    return Session(std::move(*options)).run();
}
