// What the SDK holds in memory: the bytes of one device that is connected,
// logged in (a JWT login that also connects a terminal) and idle, and the
// bytes each request in flight adds. A counting operator new keeps the live
// bytes allocated on the main thread, where the SDK runs; the simulator's
// own thread is left out. The figures are the counters of one run; the time
// columns mean nothing here.

#include "Utilities/Utils.hpp"

#include <zelcora/ZelcoraLinkCore.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace {

// Live bytes allocated by the counted thread. Each block carries its size and
// whether it was counted in a header, so a block freed on another thread
// still comes off the count.
std::atomic<std::int64_t> liveBytes{0};
thread_local bool countsAllocations = false;

struct alignas(std::max_align_t) BlockHeader {
    std::size_t size;
    bool counted;
};

void* allocate(std::size_t size) {
    void* raw = std::malloc(sizeof(BlockHeader) + size);
    if (raw == nullptr) throw std::bad_alloc();
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    header->counted = countsAllocations;
    if (header->counted) liveBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    return header + 1;
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    auto* header = static_cast<BlockHeader*>(block) - 1;
    if (header->counted) liveBytes.fetch_sub(static_cast<std::int64_t>(header->size), std::memory_order_relaxed);
    std::free(header);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

using namespace std::chrono_literals;
using zelcora::mainQueue;
using zelcora::simulator::DeviceSimulator;
using zelcora::simulator::Script;

constexpr int requestsInFlight = 1000;

template <class Predicate>
void runUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the device did not answer in 10 s");
        mainQueue().restart();
        mainQueue().run_one_for(10ms);
    }
}

void drainQueue() {
    mainQueue().restart();
    mainQueue().poll();
}

void SdkMemory(benchmark::State& state) {
    zelcora::setDebugSink(zelcora::discardDebugLine);
    for (auto _ : state) {
        DeviceSimulator simulator;
        zelcora::Zelcora sdk;  // process-wide telemetry starts here, not per device
        drainQueue();

        countsAllocations = true;
        const std::int64_t before = liveBytes.load();

        auto device = sdk.device(simulator.address(), simulator.port());
        bool connected = false;
        device->connect(5.0, [&](bool ok) { connected = ok; });
        runUntil([&] { return connected; });
        std::shared_ptr<zelcora::ZelcoraUser> user;
        std::shared_ptr<zelcora::ZelcoraTerminal> terminal;
        device->login(zelcora::LoginMethod::jwt("jwt-omar"), false, 60, 5.0, [&](auto result) {
            if (!result) throw std::runtime_error("login failed");
            user = result->user();
            terminal = result->terminal();
        });
        runUntil([&] { return user != nullptr; });
        if (!terminal) throw std::runtime_error("the login connected no terminal");
        drainQueue();
        const std::int64_t idle = liveBytes.load() - before;

        // Requests that the device never answers stay in flight.
        simulator.script("userInfo", Script::never());
        const std::int64_t beforeRequests = liveBytes.load();
        int answered = 0;
        for (int i = 0; i < requestsInFlight; ++i) {
            user->getInfo(false, 60, 60.0, [&](auto) { ++answered; });
        }
        const auto pump = [] { mainQueue().run_for(5ms); };
        if (!simulator.waitForOperation("userInfo", 10s, pump, requestsInFlight - 1)) {
            throw std::runtime_error("the requests did not all reach the device");
        }
        drainQueue();
        const std::int64_t perRequest = (liveBytes.load() - beforeRequests) / requestsInFlight;

        countsAllocations = false;
        device->disconnect();
        drainQueue();
        if (answered != requestsInFlight) throw std::runtime_error("a request in flight was not answered");

        state.counters["idle_device_bytes"] = static_cast<double>(idle);
        state.counters["bytes_per_request_in_flight"] = static_cast<double>(perRequest);
    }
    zelcora::setDebugSink({});
}
BENCHMARK(SdkMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
