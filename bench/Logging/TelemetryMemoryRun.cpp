// The application's peak resident memory while the analytics endpoint is
// down and the device answers large transaction-list pages: by default 300
// pages of 900 transactions with 4,000-character ids (some 3.7 MB a page).
// Every page's ids go into one analytics event, which then waits for an
// endpoint that refuses every connection (a loopback port nobody listens on).
//
// The device simulator runs in a child process, so the figure printed is the
// application's own (getrusage of this process). The analytics client is the
// production one with its default policy; only its address is the loopback
// port, since the build setting is empty in the test builds.
//
//   zelcora_telemetry_memory_run [--pages N] [--transactions N] [--id-length N]

#include "Logging/HttpAnalyticsClient.hpp"
#include "Logging/Logger.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/ZelcoraLinkCore.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using zelcora::mainQueue;
using zelcora::simulator::DeviceSimulator;
using zelcora::simulator::Script;

struct RunOptions {
    int pages = 300;
    int transactions = 900;
    std::size_t idLength = 4000;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "memory run: %s\n", what);
    std::exit(1);
}

json::object transactionPage(const RunOptions& options) {
    json::array transactions;
    transactions.reserve(static_cast<std::size_t>(options.transactions));
    for (int i = 0; i < options.transactions; ++i) {
        std::string id = std::to_string(i);
        id.insert(0, options.idLength > id.size() ? options.idLength - id.size() : 0, 'a');
        transactions.push_back(json::object{
            {"uuid", std::move(id)},
            {"scheme", "MADA"},
            {"pan", "446404******1234"},
            {"amount_authorized", "12.50"},
            {"currency", json::object{{"arabic", "ريال"}, {"english", "SAR"}}},
            {"transaction_type", "00"},
            {"is_approved", true},
            {"is_reversed", false},
            {"start_date", "2026-01-02"},
            {"start_time", "10:11:12"},
        });
    }
    return json::object{
        {"transactionList", json::object{{"count", options.transactions}, {"transactions", std::move(transactions)}}},
        {"message", "Page 1 of 1."}};
}

// The device, in a child process that serves until this process closes the pipe.
struct DeviceProcess {
    pid_t pid = -1;
    std::uint16_t port = 0;
    int keepAlive = -1;
};

DeviceProcess startDevice(const RunOptions& options) {
    int portPipe[2];
    int lifePipe[2];
    if (pipe(portPipe) != 0 || pipe(lifePipe) != 0) fail("pipe");
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        close(portPipe[0]);
        close(lifePipe[1]);
        DeviceSimulator simulator;
        simulator.script("transactionList", Script::success(transactionPage(options)));
        const std::uint16_t port = simulator.port();
        if (write(portPipe[1], &port, sizeof port) != sizeof port) std::_Exit(1);
        char byte;
        while (read(lifePipe[0], &byte, 1) > 0) {
        }
        std::_Exit(0);
    }
    close(portPipe[1]);
    close(lifePipe[0]);
    DeviceProcess device{pid, 0, lifePipe[1]};
    if (read(portPipe[0], &device.port, sizeof device.port) != sizeof device.port) fail("the device did not start");
    close(portPipe[0]);
    return device;
}

template <class Predicate>
void runUntil(Predicate done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) fail("the device did not answer in time");
        mainQueue().restart();
        mainQueue().run_one_for(10ms);
    }
}

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int parse(int& i, int argc, char** argv) {
    if (i + 1 >= argc) fail("an option lacks its value");
    return std::atoi(argv[++i]);
}

}  // namespace

int main(int argc, char** argv) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--pages") options.pages = parse(i, argc, argv);
        else if (arg == "--transactions") options.transactions = parse(i, argc, argv);
        else if (arg == "--id-length") options.idLength = static_cast<std::size_t>(parse(i, argc, argv));
        else fail("usage: zelcora_telemetry_memory_run [--pages N] [--transactions N] [--id-length N]");
    }

    // Before any thread starts: the child is a plain copy.
    DeviceProcess device = startDevice(options);

    // A loopback port that is bound but not listening: every connection is refused.
    boost::asio::io_context holderIo;
    boost::asio::ip::tcp::socket holder(holderIo, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto analytics = std::make_shared<zelcora::HttpAnalyticsClient>();
    analytics->setup({"run_key", "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port())});
    zelcora::Logger::shared().resetForTesting(analytics);
    zelcora::setDebugSink(zelcora::discardDebugLine);

    const long startKiB = peakKiB();
    zelcora::Zelcora sdk;
    auto connection = sdk.device("127.0.0.1", device.port);
    bool connected = false;
    connection->connect(5.0, [&](bool ok) { connected = ok; });
    runUntil([&] { return connected; }, 10s);
    std::shared_ptr<zelcora::ZelcoraTerminal> terminal;
    bool loggedIn = false;
    connection->login(zelcora::LoginMethod::jwt("jwt-omar"), false, 60, 5.0, [&](auto result) {
        loggedIn = true;
        if (result) terminal = result->terminal();
    });
    runUntil([&] { return loggedIn; }, 10s);
    if (!terminal) fail("the login connected no terminal");

    int decoded = 0;
    const auto start = std::chrono::system_clock::now() - 24h;
    for (int page = 1; page <= options.pages; ++page) {
        bool answered = false;
        terminal->getTransactionList(start, start + 24h, page, options.transactions, 30.0, [&](auto result) {
            answered = true;
            if (result) ++decoded;
        });
        runUntil([&] { return answered; }, 60s);
    }
    const zelcora::UploadStats stats = analytics->stats();
    const long peak = peakKiB();

    std::printf("pages %d of %d transactions, ids of %zu characters: %d decoded\n", options.pages,
                options.transactions, options.idLength, decoded);
    std::printf("events accepted %llu, dropped as overflow %llu, undelivered %llu\n",
                static_cast<unsigned long long>(stats.accepted), static_cast<unsigned long long>(stats.droppedOverflow),
                static_cast<unsigned long long>(stats.droppedUndelivered));
    std::printf("peak RSS before the SDK started %ld KiB, at the end %ld KiB (%.1f MiB)\n", startKiB, peak,
                static_cast<double>(peak) / 1024.0);

    connection->disconnect();
    mainQueue().restart();
    mainQueue().poll();
    close(device.keepAlive);
    waitpid(device.pid, nullptr, 0);
    return decoded == options.pages ? 0 : 1;
}
