// One request->reply round trip through the SDK's connection object against
// the device simulator over loopback, and the same exchange (the same frame
// bytes) made by a minimal synchronous Beast client against the same
// simulator: the ratio of the two is the SDK's overhead. Also: 1,000 requests
// in flight on one connection, through the SDK and pipelined by a bare
// asynchronous Beast client on one connection. The simulator's thread bounds
// the wall time of those two, so each also reports the CPU time its own
// (client) thread spent per request, "cpu_us_per_request".
//
// The console is silenced for the SDK, since the bare client prints nothing.

#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/MainQueue.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zelcora::mainQueue;
using zelcora::NetworkMessage;
using zelcora::OperationType;
using zelcora::ZelcoraNetwork;
using zelcora::simulator::DeviceSimulator;
using zelcora::simulator::Script;

constexpr const char* replyEnvelope = R"({"status":"success","response":{"name":"Sam","mobile":"+966500000000"}})";

NetworkMessage<zelcora::EmptyPayload> userInfoMessage() {
    return NetworkMessage<zelcora::EmptyPayload>(OperationType::userInfo,
                                                 zelcora::AuthInfo{"user-token", "terminal-token", std::nullopt});
}

constexpr std::size_t requestsInFlight = 1000;

// CPU time of the calling thread, the client's; the simulator runs on another.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void reportThousandInFlight(benchmark::State& state, double cpuSeconds) {
    const auto requests = static_cast<double>(state.iterations()) * requestsInFlight;
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
    state.counters["cpu_us_per_request"] = cpuSeconds * 1e6 / requests;
}

template <class Predicate>
void runUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no reply within 10 s");
        mainQueue().restart();
        mainQueue().run_one_for(10ms);
    }
}

struct SdkSession {
    DeviceSimulator device;
    std::shared_ptr<ZelcoraNetwork> network;

    SdkSession() {
        zelcora::setDebugSink(zelcora::discardDebugLine);
        device.script("userInfo", Script::reply(replyEnvelope));
        network = ZelcoraNetwork::create(device.address(), device.port());
        bool connected = false;
        network->connect(5.0, [&](bool ok) { connected = ok; });
        runUntil([&] { return connected; });
    }
    ~SdkSession() {
        network->disconnect();
        network.reset();
        mainQueue().restart();
        mainQueue().poll();
        zelcora::setDebugSink({});
    }
};

void SdkRoundTrip(benchmark::State& state) {
    SdkSession session;
    // One message, sent again and again: its entry is gone once answered, so
    // reusing its id is fine, and both clients send the same bytes.
    const auto message = userInfoMessage();
    for (auto _ : state) {
        bool answered = false;
        session.network->request(message, 5.0, [&](ZelcoraNetwork::ReplyResult r) {
            answered = true;
            benchmark::DoNotOptimize(r);
        });
        runUntil([&] { return answered; });
    }
}
BENCHMARK(SdkRoundTrip)->UseRealTime();

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A bare Beast client connected to its own simulator, with the SDK's frame.
struct BareSession {
    DeviceSimulator device;
    std::string frame = zelcora::coding::encoded(userInfoMessage()).value();
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;

    BareSession() {
        device.script("userInfo", Script::reply(replyEnvelope));
        tcp::resolver resolver(io);
        boost::asio::connect(ws.next_layer(), resolver.resolve(device.address(), std::to_string(device.port())));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake(device.address() + ":" + std::to_string(device.port()), "/");
        ws.binary(true);
    }
    ~BareSession() { ws.close(websocket::close_code::normal); }
};

void BareBeastRoundTrip(benchmark::State& state) {
    BareSession session;
    for (auto _ : state) {
        session.ws.write(boost::asio::buffer(session.frame));
        session.ws.read(session.buffer);
        benchmark::DoNotOptimize(session.buffer.data());
        session.buffer.consume(session.buffer.size());
    }
}
BENCHMARK(BareBeastRoundTrip)->UseRealTime();

// The same exchange made asynchronously on an io_context, as the SDK must make
// it: the floor of an asynchronous client, with Asio's speculative reads and
// its reactor wait, but nothing of the SDK.
void BareBeastAsyncRoundTrip(benchmark::State& state) {
    BareSession session;
    for (auto _ : state) {
        bool written = false;
        bool read = false;
        session.ws.async_write(boost::asio::buffer(session.frame), [&](beast::error_code error, std::size_t) {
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
}
BENCHMARK(BareBeastAsyncRoundTrip)->UseRealTime();

std::vector<NetworkMessage<zelcora::EmptyPayload>> thousandMessages() {
    std::vector<NetworkMessage<zelcora::EmptyPayload>> messages;
    for (std::size_t i = 0; i < requestsInFlight; ++i) messages.push_back(userInfoMessage());
    return messages;
}

void SdkThousandInFlight(benchmark::State& state) {
    SdkSession session;
    const auto messages = thousandMessages();
    double cpu = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        std::size_t answered = 0;
        for (const auto& message : messages) {
            session.network->request(message, 30.0, [&](ZelcoraNetwork::ReplyResult) { ++answered; });
        }
        runUntil([&] { return answered == messages.size(); });
        cpu += threadCpuSeconds() - start;
    }
    reportThousandInFlight(state, cpu);
}
BENCHMARK(SdkThousandInFlight)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of the figure above: the same 1,000 frames, encoded beforehand,
// written back to back on one connection while the replies are read, by
// Beast alone on an io_context of its own.
void BareBeastThousandPipelined(benchmark::State& state) {
    BareSession session;
    std::vector<std::string> frames;
    for (const auto& message : thousandMessages()) frames.push_back(zelcora::coding::encoded(message).value());
    double cpu = 0;
    for (auto _ : state) {
        const double start = threadCpuSeconds();
        std::size_t written = 0;
        std::size_t read = 0;
        std::function<void()> writeNext = [&] {
            session.ws.async_write(boost::asio::buffer(frames[written]), [&](beast::error_code error, std::size_t) {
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
        cpu += threadCpuSeconds() - start;
    }
    reportThousandInFlight(state, cpu);
}
BENCHMARK(BareBeastThousandPipelined)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
