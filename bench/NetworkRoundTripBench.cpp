// One request->reply round trip through the SDK's connection object against
// the device simulator over loopback, and the same exchange (the same frame
// bytes) made by a minimal synchronous Beast client against the same
// simulator: the ratio of the two is the SDK's overhead. Also: 1,000 requests
// in flight on one connection.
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

#include <chrono>
#include <stdexcept>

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

void SdkThousandInFlight(benchmark::State& state) {
    SdkSession session;
    std::vector<NetworkMessage<zelcora::EmptyPayload>> messages;
    for (int i = 0; i < 1000; ++i) messages.push_back(userInfoMessage());
    for (auto _ : state) {
        std::size_t answered = 0;
        for (const auto& message : messages) {
            session.network->request(message, 30.0, [&](ZelcoraNetwork::ReplyResult) { ++answered; });
        }
        runUntil([&] { return answered == messages.size(); });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}
BENCHMARK(SdkThousandInFlight)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
