// What one request costs through the SDK, built as an application builds it,
// beside a bare asynchronous Beast client that sends the same bytes to the
// same device: the ratio of the two is the SDK's overhead.
//
//   SdkPing                  ZelcoraDevice::ping in a loop driven by
//                            run_one_for, as an application calls it: a fresh
//                            message (id, metadata snapshot) every time.
//   SdkRequest               a fresh userInfo message with tokens and payload
//                            through the connection object's request().
//   BareBeastAsyncRoundTrip  the SDK's ping frame, written and its reply read
//                            by Beast alone on an io_context of its own.
//   BareBeastRoundTrip       the same, synchronous: the floor of any client.
//   SdkThousandInFlight      1,000 fresh requests in flight on one connection,
//   BareBeastThousandPipelined  and the same frames pipelined by Beast alone.
//
// The device is FastDevice below: it answers each frame at once with a
// reply under the frame's id, so what is measured is the client. Every
// benchmark reports the CPU time its own (client) thread spent per request,
// "cpu_us_per_request"; the device's thread is left out.
//
// Run pinned: with two or more CPUs allowed (taskset -c 2,3 ...), the client
// runs on the first of them and the device on the last. At the end the
// program prints, per repetition, the SDK's wall and CPU time per request over
// the bare asynchronous client's.
//
// The console is silenced for the SDK, since the bare client prints nothing.

#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/GeneralPayload.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/MainQueue.hpp>
#include <zelcora/ZelcoraDevice.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zelcora::mainQueue;
using zelcora::NetworkMessage;
using zelcora::OperationType;
using zelcora::ZelcoraNetwork;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::size_t requestsInFlight = 1000;

// ---- pinning ---------------------------------------------------------------

// The CPUs this process may run on, in order.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

const std::vector<int>& processCpus() {
    static const std::vector<int> cpus = allowedCpus();
    return cpus;
}

enum class Role { client, device };

// With at least two CPUs allowed, the client takes the first and the device
// the last; with fewer, the scheduler decides.
void pinCurrentThread(Role role) {
    const auto& cpus = processCpus();
    if (cpus.size() < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(role == Role::client ? cpus.front() : cpus.back(), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// CPU time of the calling thread, the client's.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// ---- the device --------------------------------------------------------------

// A device that answers at once: each binary frame gets one reply under its
// id (under "pong" for a ping), with the device metadata and authorisation a
// device sends, and a success envelope. One connection at a time, on a thread
// of its own.
class FastDevice {
public:
    FastDevice() : acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FastDevice() {
        // Wakes the blocked accept; the connection, if any, has been closed.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
    }
    FastDevice(const FastDevice&) = delete;
    FastDevice& operator=(const FastDevice&) = delete;

    std::string address() const { return "127.0.0.1"; }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void serve() {
        pinCurrentThread(Role::device);
        // Its own name, so that a profile tells it from the client.
        pthread_setname_np(pthread_self(), "fast-device");
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            socket.set_option(tcp::no_delay(true), ec);
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept(ec);
            if (ec) continue;
            ws.binary(true);
            beast::flat_buffer buffer;
            std::string reply;
            while (!ec) {
                ws.read(buffer, ec);
                if (ec) break;
                replyTo(beast::buffers_to_string(buffer.data()), reply);
                buffer.consume(buffer.size());
                ws.write(net::buffer(reply), ec);
            }
        }
    }

    // The text of the string field `key` in a compact JSON frame.
    static std::string_view field(std::string_view frame, std::string_view key) {
        const std::string pattern = "\"" + std::string(key) + "\":\"";
        const auto start = frame.find(pattern);
        if (start == std::string_view::npos) return {};
        const auto from = start + pattern.size();
        return frame.substr(from, frame.find('"', from) - from);
    }

    static void replyTo(std::string_view frame, std::string& reply) {
        const std::string_view operation = field(frame, "operation");
        reply.assign(R"({"header":{"id":")").append(field(frame, "id"));
        reply.append(R"(","type":"request","operation":")").append(operation == "ping" ? "pong" : operation);
        reply.append(R"(","metadata":{"platform":"android","device_id":"SIM-DEVICE-0001","device_user":"simulator",)"
                     R"("os_version":"14","appStatus":"active","ip_address":"127.0.0.1","battery_level":"80",)"
                     R"("battery_status":"charging"},"authInfo":{"status":"authorized"}},)"
                     R"("payload":"{\"status\":\"success\"}"})");
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// ---- the SDK's side -----------------------------------------------------------

template <class Predicate>
void runUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no reply within 10 s");
        mainQueue().restart();
        mainQueue().run_one_for(10ms);
    }
}

// Lets the closing handshake run to its end, so that the device sees the
// connection end and takes the next; the queue stops early once idle.
void finishClosing() {
    mainQueue().restart();
    mainQueue().run_for(1s);
}

// The SDK's client, a device object or a bare connection object, connected
// to a device of its own. The connection object stands for the user and
// terminal objects, whose requests go through it as they are built here.
template <class Client>
struct SdkSession {
    FastDevice device;
    std::shared_ptr<Client> client;

    SdkSession() {
        pinCurrentThread(Role::client);
        zelcora::setDebugSink(zelcora::discardDebugLine);
        if constexpr (std::is_same_v<Client, zelcora::ZelcoraDevice>) {
            client = Client::create(device.address(), device.port(), std::nullopt);
        } else {
            client = Client::create(device.address(), device.port());
        }
        bool connected = false;
        client->connect(5.0, [&](bool ok) { connected = ok; });
        runUntil([&] { return connected; });
    }
    ~SdkSession() {
        client->disconnect();
        client.reset();
        finishClosing();
        zelcora::setDebugSink({});
    }
};

NetworkMessage<zelcora::GeneralPayload> userInfoMessage() {
    return NetworkMessage<zelcora::GeneralPayload>(
        OperationType::userInfo, zelcora::AuthInfo{"user-token", "terminal-token"}, zelcora::GeneralPayload{true, 30});
}

// Wall and client CPU time of a benchmark's loop, per request.
class PerRequest {
public:
    explicit PerRequest(benchmark::State& state, std::size_t requestsPerIteration = 1)
        : state_(state), requestsPerIteration_(requestsPerIteration) {}

    // Called once the benchmark's loop has ended.
    void report() {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart_).count();
        const double cpu = threadCpuSeconds() - cpuStart_;
        const auto requests = static_cast<double>(state_.iterations() * requestsPerIteration_);
        state_.SetItemsProcessed(static_cast<std::int64_t>(requests));
        state_.counters["wall_us_per_request"] = wall * 1e6 / requests;
        state_.counters["cpu_us_per_request"] = cpu * 1e6 / requests;
    }

private:
    benchmark::State& state_;
    std::size_t requestsPerIteration_;
    std::chrono::steady_clock::time_point wallStart_ = std::chrono::steady_clock::now();
    double cpuStart_ = threadCpuSeconds();
};

void SdkPing(benchmark::State& state) {
    SdkSession<zelcora::ZelcoraDevice> session;
    PerRequest measured(state);
    for (auto _ : state) {
        bool answered = false;
        session.client->ping(5.0, [&](bool ok) {
            if (!ok) throw std::runtime_error("ping failed");
            answered = true;
        });
        runUntil([&] { return answered; });
    }
    measured.report();
}
BENCHMARK(SdkPing)->UseRealTime();

void SdkRequest(benchmark::State& state) {
    SdkSession<ZelcoraNetwork> session;
    PerRequest measured(state);
    for (auto _ : state) {
        bool answered = false;
        session.client->request(userInfoMessage(), 5.0, [&](ZelcoraNetwork::ReplyResult r) {
            answered = true;
            benchmark::DoNotOptimize(r);
        });
        runUntil([&] { return answered; });
    }
    measured.report();
}
BENCHMARK(SdkRequest)->UseRealTime();

// A bare Beast client connected to its own device.
struct BareSession {
    FastDevice device;
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;

    BareSession() {
        pinCurrentThread(Role::client);
        tcp::resolver resolver(io);
        net::connect(ws.next_layer(), resolver.resolve(device.address(), std::to_string(device.port())));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake(device.address() + ":" + std::to_string(device.port()), "/");
        ws.binary(true);
    }
    ~BareSession() { ws.close(websocket::close_code::normal); }
};

// The bytes of a ping as the SDK sends it.
std::string pingFrame() {
    return zelcora::coding::encoded(NetworkMessage<zelcora::EmptyPayload>(OperationType::ping, zelcora::AuthInfo{}))
        .value();
}

void BareBeastRoundTrip(benchmark::State& state) {
    BareSession session;
    const std::string frame = pingFrame();
    PerRequest measured(state);
    for (auto _ : state) {
        session.ws.write(net::buffer(frame));
        session.ws.read(session.buffer);
        benchmark::DoNotOptimize(session.buffer.data());
        session.buffer.consume(session.buffer.size());
    }
    measured.report();
}
BENCHMARK(BareBeastRoundTrip)->UseRealTime();

// The same exchange made asynchronously on an io_context, as the SDK must make
// it: the floor of an asynchronous client, with Asio's speculative reads and
// its reactor wait, but nothing of the SDK.
void BareBeastAsyncRoundTrip(benchmark::State& state) {
    BareSession session;
    const std::string frame = pingFrame();
    PerRequest measured(state);
    for (auto _ : state) {
        bool written = false;
        bool read = false;
        session.ws.async_write(net::buffer(frame), [&](beast::error_code error, std::size_t) {
            if (error) throw std::runtime_error(error.message());
            written = true;
        });
        session.ws.async_read(session.buffer, [&](beast::error_code error, std::size_t) {
            if (error) throw std::runtime_error(error.message());
            read = true;
        });
        // Out of work after each exchange, the context stops until restarted.
        session.io.restart();
        while (!(written && read)) session.io.run_one();
        benchmark::DoNotOptimize(session.buffer.data());
        session.buffer.consume(session.buffer.size());
    }
    measured.report();
}
BENCHMARK(BareBeastAsyncRoundTrip)->UseRealTime();

void SdkThousandInFlight(benchmark::State& state) {
    SdkSession<ZelcoraNetwork> session;
    PerRequest measured(state, requestsInFlight);
    for (auto _ : state) {
        std::size_t answered = 0;
        for (std::size_t i = 0; i < requestsInFlight; ++i) {
            session.client->request(userInfoMessage(), 30.0, [&](ZelcoraNetwork::ReplyResult) { ++answered; });
        }
        runUntil([&] { return answered == requestsInFlight; });
    }
    measured.report();
}
BENCHMARK(SdkThousandInFlight)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of the figure above: 1,000 frames as the SDK writes them, encoded
// beforehand, written back to back on one connection while the replies are
// read, by Beast alone on an io_context of its own.
void BareBeastThousandPipelined(benchmark::State& state) {
    BareSession session;
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < requestsInFlight; ++i) frames.push_back(zelcora::coding::encoded(userInfoMessage()).value());
    PerRequest measured(state, requestsInFlight);
    for (auto _ : state) {
        std::size_t written = 0;
        std::size_t read = 0;
        std::function<void()> writeNext = [&] {
            session.ws.async_write(net::buffer(frames[written]), [&](beast::error_code error, std::size_t) {
                if (error) throw std::runtime_error(error.message());
                if (++written < frames.size()) writeNext();
            });
        };
        std::function<void()> readNext = [&] {
            session.ws.async_read(session.buffer, [&](beast::error_code error, std::size_t) {
                if (error) throw std::runtime_error(error.message());
                benchmark::DoNotOptimize(session.buffer.data());
                session.buffer.consume(session.buffer.size());
                if (++read < frames.size()) readNext();
            });
        };
        writeNext();
        readNext();
        session.io.restart();
        session.io.run();
    }
    measured.report();
}
BENCHMARK(BareBeastThousandPipelined)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the ratios ----------------------------------------------------------------

// The console's report, and then each SDK figure over its bare counterpart's,
// per repetition: wall time per request and client CPU per request.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto wall = run.counters.find("wall_us_per_request");
            const auto cpu = run.counters.find("cpu_us_per_request");
            if (wall == run.counters.end() || cpu == run.counters.end()) continue;
            figures_[run.run_name.function_name].push_back({wall->second.value, cpu->second.value});
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printRatios("SdkPing", "BareBeastAsyncRoundTrip");
        printRatios("SdkRequest", "BareBeastAsyncRoundTrip");
        printRatios("SdkThousandInFlight", "BareBeastThousandPipelined");
    }

private:
    struct Figures {
        double wallUs;
        double cpuUs;
    };

    void printRatios(const std::string& sdk, const std::string& bare) const {
        const auto s = figures_.find(sdk);
        const auto b = figures_.find(bare);
        if (s == figures_.end() || b == figures_.end()) return;
        std::printf("\n%s / %s, per request:\n", sdk.c_str(), bare.c_str());
        for (std::size_t i = 0; i < s->second.size() && i < b->second.size(); ++i) {
            const Figures& x = s->second[i];
            const Figures& y = b->second[i];
            std::printf("  wall %7.2f us / %7.2f us = %.2fx    cpu %7.2f us / %7.2f us = %.2fx\n", x.wallUs, y.wallUs,
                        x.wallUs / y.wallUs, x.cpuUs, y.cpuUs, x.cpuUs / y.cpuUs);
        }
        std::fflush(stdout);
    }

    std::map<std::string, std::vector<Figures>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
