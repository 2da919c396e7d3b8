// What one request costs through the SDK, built as an application builds it,
// beside a bare asynchronous Beast client that sends the same bytes to the
// same kind of device: the ratio of the two is the SDK's overhead.
//
//   PingBesideBare              ZelcoraDevice::ping, as an application calls
//                               it: a fresh message (id, metadata snapshot)
//                               every time, one at a time, each sent when
//                               the one before is answered.
//   RequestBesideBare           a fresh userInfo message with tokens and
//                               payload through the connection object, as the
//                               user and terminal objects send theirs.
//   ThousandInFlightBesideBare  1,000 such requests in flight on one
//                               connection; the bare client pipelines them.
//   PingsInFlightBesideBare/N   N application pings (ZelcoraDevice::ping) in
//                               flight on one connection, 1,000 and 10,000:
//                               the busy pipeline, beside the bare client
//                               pipelining N ping frames. The cost per
//                               request at 10,000 is that at 1,000 when no
//                               step grows with what is in flight.
//   BareBeastRoundTrip          the ping's bytes by a synchronous Beast client:
//                               the floor of any client.
//
// The SDK and the bare client take turns within each benchmark, so that both
// meet the same machine; each iteration is one round of a turn of each. Each
// reports the median over the rounds of its wall time and of the CPU time of
// its own thread per request ("sdk_wall_us", "bare_cpu_us", ...), and the
// median over the rounds of the SDK's over the bare client's ("wall_ratio",
// "cpu_ratio"). The device is FastDevice below: it answers each frame at
// once, so what is measured is the client.
//
// Both clients run their queue as an application does (run() until the last
// answer stops it), so that the loop's own bookkeeping is the same for both,
// and both have a turn before the rounds, untimed.
//
// Run pinned: with two or more CPUs allowed (taskset -c 2,3 ...), the clients
// run on the first of them and the devices on the last. More rounds:
// --benchmark_min_time=10; repetitions: --benchmark_repetitions=3.
//
// The CPU time of a request is mostly the kernel's (a system call costs
// about a microsecond on a virtual machine), so the instructions each client
// runs for a request tell its own cost more steadily than the clock does,
// whatever else the machine runs. Callgrind counts them in the rounds alone:
//   ZELCORA_BENCH_CLIENT=sdk valgrind --tool=callgrind
//       --toggle-collect='*Spent::measure*' zelcora_network_bench
//       --benchmark_filter='PingsInFlightBesideBare/in_flight:1000/'
//       --benchmark_min_time=0.01
// and the total over the requests measured is the figure per request
// (ZELCORA_BENCH_CLIENT=bare for the bare client's). Count the requests from
// the calls callgrind shows (of ZelcoraDevice::ping, say), not from the
// counter "rounds": under valgrind the benchmark runs its function twice.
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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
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
// of its own. Made to answer in bursts, it reads `burst` frames before it
// answers them all, so that that many wait for their replies at once.
class FastDevice {
public:
    explicit FastDevice(std::size_t burst = 1)
        : burst_(std::max<std::size_t>(burst, 1)), acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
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
            std::vector<std::string> replies(burst_);
            std::size_t read = 0;
            while (!ec) {
                ws.read(buffer, ec);
                if (ec) break;
                replyTo(beast::buffers_to_string(buffer.data()), replies[read]);
                buffer.consume(buffer.size());
                if (++read < burst_) continue;
                for (std::size_t i = 0; i < read && !ec; ++i) ws.write(net::buffer(replies[i]), ec);
                read = 0;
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

    std::size_t burst_;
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

    explicit SdkSession(std::size_t burst = 1) : device(burst) {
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

// The time one client spends on its requests, round by round: wall, and CPU
// of its own thread (the device's thread is left out), per request.
class Spent {
public:
    struct Round {
        double wallUs;
        double cpuUs;
    };

    // Not inlined, so that a profile can collect the turns alone
    // (valgrind --tool=callgrind --toggle-collect='*Spent::measure*').
    template <class Work>
    [[gnu::noinline]] void measure(std::size_t requests, Work work) {
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        work();
        const double cpu = threadCpuSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double perRequest = 1e6 / static_cast<double>(requests);
        rounds_.push_back({wall * perRequest, cpu * perRequest});
    }
    const std::vector<Round>& rounds() const { return rounds_; }

private:
    std::vector<Round> rounds_;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 != 0) return *middle;
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

// The median over the rounds of what `of` reads from each.
template <class Of>
double medianOf(const std::vector<Spent::Round>& rounds, Of of) {
    std::vector<double> values;
    for (const auto& round : rounds) values.push_back(of(round));
    return median(std::move(values));
}

// The median over the rounds of the SDK's figure over the bare client's in
// the same round.
template <class Of>
double medianRatio(const Spent& sdk, const Spent& bare, Of of) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < sdk.rounds().size() && i < bare.rounds().size(); ++i) {
        ratios.push_back(of(sdk.rounds()[i]) / of(bare.rounds()[i]));
    }
    return median(std::move(ratios));
}

// The SDK and the bare client take turns of `turn` requests each, so that both
// meet the same machine (other load, frequency) and their ratio means
// something on a busy one. Each iteration is one round: a turn of each.
template <class SdkTurn, class BareTurn>
void compare(benchmark::State& state, std::size_t turn, SdkTurn sdkTurn, BareTurn bareTurn) {
    Spent sdk;
    Spent bare;
    // ZELCORA_BENCH_CLIENT=sdk or =bare runs one side alone, for a profile.
    const char* only = std::getenv("ZELCORA_BENCH_CLIENT");
    const bool runSdk = only == nullptr || std::string_view(only) == "sdk";
    const bool runBare = only == nullptr || std::string_view(only) == "bare";
    // One turn of each first, untimed: what a client makes once (its
    // buffers, the table's store) is made before the rounds.
    if (runSdk) sdkTurn();
    if (runBare) bareTurn();
    for (auto _ : state) {
        if (runSdk) sdk.measure(turn, sdkTurn);
        if (runBare) bare.measure(turn, bareTurn);
    }
    constexpr auto wall = [](const Spent::Round& round) { return round.wallUs; };
    constexpr auto cpu = [](const Spent::Round& round) { return round.cpuUs; };
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * turn));
    state.counters["rounds"] = static_cast<double>(state.iterations());
    state.counters["sdk_wall_us"] = medianOf(sdk.rounds(), wall);
    state.counters["bare_wall_us"] = medianOf(bare.rounds(), wall);
    state.counters["sdk_cpu_us"] = medianOf(sdk.rounds(), cpu);
    state.counters["bare_cpu_us"] = medianOf(bare.rounds(), cpu);
    if (runSdk && runBare) {
        state.counters["wall_ratio"] = medianRatio(sdk, bare, wall);
        state.counters["cpu_ratio"] = medianRatio(sdk, bare, cpu);
    }
}

constexpr std::size_t turn = 200;

// Runs the main queue as an application does, until the answer that `done`
// waits for stops it. Every request is answered, by its time-out at the
// latest, so the wait ends.
template <class Predicate>
void runUntilStopped(Predicate done) {
    while (!done()) {
        mainQueue().restart();
        mainQueue().run();
    }
}

// A bare Beast client connected to its own device.
struct BareSession {
    FastDevice device;
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;

    explicit BareSession(std::size_t burst = 1) : device(burst) {
        pinCurrentThread(Role::client);
        tcp::resolver resolver(io);
        net::connect(ws.next_layer(), resolver.resolve(device.address(), std::to_string(device.port())));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake(device.address() + ":" + std::to_string(device.port()), "/");
        ws.binary(true);
    }
    ~BareSession() { ws.close(websocket::close_code::normal); }

    // `count` round trips, one at a time: each reply read asynchronously on
    // an io_context writes the next frame, as the SDK's client must do it:
    // the floor of an asynchronous client, with Asio's speculative reads and
    // its reactor wait, but nothing of the SDK. Like the SDK's, and any
    // client that must hear its device between requests, it is reading
    // already when it writes (Asio then looks at the socket once more before
    // it waits). Unlike the SDK's, its write is answered on a later turn even
    // when the socket takes it at once, which costs the loop one more look at
    // its sockets: Asio used plainly.
    void exchanges(const std::string& frame, std::size_t count) {
        std::size_t read = 0;
        std::function<void()> exchange = [&] {
            ws.async_read(buffer, [&](beast::error_code error, std::size_t) {
                if (error) throw std::runtime_error(error.message());
                benchmark::DoNotOptimize(buffer.data());
                buffer.consume(buffer.size());
                if (++read < count) exchange();
            });
            ws.async_write(net::buffer(frame), [](beast::error_code error, std::size_t) {
                if (error) throw std::runtime_error(error.message());
            });
        };
        exchange();
        // Out of work after the last exchange, the context stops until restarted.
        io.restart();
        io.run();
    }

    // The frames written back to back on the connection while the replies
    // are read.
    void pipeline(const std::vector<std::string>& frames) {
        std::size_t written = 0;
        std::size_t read = 0;
        std::function<void()> writeNext = [&] {
            ws.async_write(net::buffer(frames[written]), [&](beast::error_code error, std::size_t) {
                if (error) throw std::runtime_error(error.message());
                if (++written < frames.size()) writeNext();
            });
        };
        std::function<void()> readNext = [&] {
            ws.async_read(buffer, [&](beast::error_code error, std::size_t) {
                if (error) throw std::runtime_error(error.message());
                benchmark::DoNotOptimize(buffer.data());
                buffer.consume(buffer.size());
                if (++read < frames.size()) readNext();
            });
        };
        writeNext();
        readNext();
        io.restart();
        io.run();
    }
};

// The bytes of a ping as the SDK sends it.
std::string pingFrame() {
    return zelcora::coding::encoded(NetworkMessage<zelcora::EmptyPayload>(OperationType::ping, zelcora::AuthInfo{}))
        .value();
}

// Round trips one at a time, each request sent when the one before is
// answered, from inside the running loop, as an application that asks again
// once it hears: `send(answered)` sends one through the SDK and calls
// `answered` when its answer comes; the bare client exchanges `frame`, the
// same bytes, in the same way.
template <class Send>
void roundTripsBesideBare(benchmark::State& state, BareSession& bare, const std::string& frame, Send send) {
    compare(
        state, turn,
        [&] {
            // Each answer sends the next request, the last one's stops the loop.
            std::size_t sent = 0;
            bool done = false;
            std::function<void()> next = [&] {
                if (sent == turn) return done = true, mainQueue().stop();
                ++sent;
                send(next);
            };
            next();
            runUntilStopped([&] { return done; });
        },
        [&] { bare.exchanges(frame, turn); });
}

// The application's ping, ZelcoraDevice::ping.
void PingBesideBare(benchmark::State& state) {
    SdkSession<zelcora::ZelcoraDevice> sdk;
    BareSession bare;
    roundTripsBesideBare(state, bare, pingFrame(), [&](const std::function<void()>& answered) {
        sdk.client->ping(5.0, [answered = &answered](bool ok) {
            if (!ok) throw std::runtime_error("ping failed");
            (*answered)();
        });
    });
}
BENCHMARK(PingBesideBare)->UseRealTime()->Unit(benchmark::kMillisecond);

// A fresh userInfo request, tokens and payload, through the connection object.
void RequestBesideBare(benchmark::State& state) {
    SdkSession<ZelcoraNetwork> sdk;
    BareSession bare;
    roundTripsBesideBare(state, bare, zelcora::coding::encoded(userInfoMessage()).value(),
                         [&](const std::function<void()>& answered) {
                             sdk.client->request(userInfoMessage(), 5.0,
                                                 [answered = &answered](ZelcoraNetwork::ReplyResult r) {
                                                     if (!r) throw std::runtime_error(r.error().description());
                                                     (*answered)();
                                                 });
                         });
}
BENCHMARK(RequestBesideBare)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 fresh requests in flight on one connection, beside the bare client
// pipelining 1,000 frames of the same bytes, encoded beforehand.
void ThousandInFlightBesideBare(benchmark::State& state) {
    constexpr std::size_t inFlight = 1000;
    SdkSession<ZelcoraNetwork> sdk;
    BareSession bare;
    const std::vector<std::string> frames(inFlight, zelcora::coding::encoded(userInfoMessage()).value());
    compare(
        state, inFlight,
        [&] {
            std::size_t answered = 0;
            for (std::size_t i = 0; i < inFlight; ++i) {
                sdk.client->request(userInfoMessage(), 30.0, [&](ZelcoraNetwork::ReplyResult) {
                    if (++answered == inFlight) mainQueue().stop();
                });
            }
            runUntilStopped([&] { return answered == inFlight; });
        },
        [&] { bare.pipeline(frames); });
}
BENCHMARK(ThousandInFlightBesideBare)->UseRealTime()->Unit(benchmark::kMillisecond);

// `state.range(0)` application pings in flight on one connection, beside the
// bare client pipelining as many ping frames, encoded beforehand. The device
// answers once it has all of them, so that they all wait at once. The SDK
// keeps at most 2 MiB unwritten (some 6,000 pings), so the application hands
// them over a thousand at a time and lets the queue write each thousand.
void PingsInFlightBesideBare(benchmark::State& state) {
    constexpr std::size_t handedOverAtOnce = 1000;
    const auto inFlight = static_cast<std::size_t>(state.range(0));
    SdkSession<zelcora::ZelcoraDevice> sdk(inFlight);
    BareSession bare(inFlight);
    const std::vector<std::string> frames(inFlight, pingFrame());
    compare(
        state, inFlight,
        [&] {
            std::size_t answered = 0;
            for (std::size_t sent = 0; sent < inFlight;) {
                if (sent != 0) {
                    mainQueue().restart();
                    while (mainQueue().poll() != 0) {
                    }
                }
                for (const std::size_t end = std::min(inFlight, sent + handedOverAtOnce); sent < end; ++sent) {
                    sdk.client->ping(30.0, [&](bool ok) {
                        if (!ok) throw std::runtime_error("ping failed");
                        if (++answered == inFlight) mainQueue().stop();
                    });
                }
            }
            runUntilStopped([&] { return answered == inFlight; });
        },
        [&] { bare.pipeline(frames); });
}
BENCHMARK(PingsInFlightBesideBare)->Arg(1000)->Arg(10000)->ArgName("in_flight")->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The floor of any client: the ping's bytes written and the reply read by a
// synchronous Beast client.
void BareBeastRoundTrip(benchmark::State& state) {
    BareSession session;
    const std::string frame = pingFrame();
    Spent spent;
    for (auto _ : state) {
        spent.measure(1, [&] {
            session.ws.write(net::buffer(frame));
            session.ws.read(session.buffer);
            benchmark::DoNotOptimize(session.buffer.data());
            session.buffer.consume(session.buffer.size());
        });
    }
    state.counters["cpu_us"] = medianOf(spent.rounds(), [](const Spent::Round& round) { return round.cpuUs; });
}
BENCHMARK(BareBeastRoundTrip)->UseRealTime();

}  // namespace
