// What the SDK holds in memory: the bytes of one device that is connected,
// logged in (a JWT login that also connects a terminal) and idle, and the
// bytes each request in flight adds; the allocations each ping costs, one at
// a time and a thousand in flight; and the most that a large request holds
// at once beyond the application's own data, against its payload, refused
// (32 MiB, past the 2 MiB a request may take) or accepted (1.9 MiB), and
// what stays once it is answered. A counting operator new keeps the live
// bytes, their peak and the allocations made on the main thread, where the
// SDK runs; the simulator's own thread is left out. The figures are the
// counters of one run; the time columns mean nothing here.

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

// Live bytes allocated by the counted thread, their peak and the number of
// allocations. Each block carries its size and whether it was counted in a
// header, so a block freed on another thread still comes off the count.
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};
std::atomic<std::int64_t> allocations{0};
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
    if (header->counted) {
        const std::int64_t live =
            liveBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) + static_cast<std::int64_t>(size);
        if (live > peakBytes.load(std::memory_order_relaxed)) peakBytes.store(live, std::memory_order_relaxed);
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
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

// A device connected to `simulator` and logged in by JWT, with the user and
// the terminal that the login connected.
struct LoggedIn {
    std::shared_ptr<zelcora::ZelcoraDevice> device;
    std::shared_ptr<zelcora::ZelcoraUser> user;
    std::shared_ptr<zelcora::ZelcoraTerminal> terminal;

    LoggedIn(zelcora::Zelcora& sdk, const DeviceSimulator& simulator)
        : device(sdk.device(simulator.address(), simulator.port())) {
        bool connected = false;
        device->connect(5.0, [&](bool ok) { connected = ok; });
        runUntil([&] { return connected; });
        device->login(zelcora::LoginMethod::jwt("jwt-omar"), false, 60, 5.0, [&](auto result) {
            if (!result) throw std::runtime_error("login failed");
            user = result->user();
            terminal = result->terminal();
        });
        runUntil([&] { return user != nullptr; });
        if (!terminal) throw std::runtime_error("the login connected no terminal");
        drainQueue();
    }
};

void SdkMemory(benchmark::State& state) {
    zelcora::setDebugSink(zelcora::discardDebugLine);
    for (auto _ : state) {
        DeviceSimulator simulator;
        zelcora::Zelcora sdk;  // process-wide telemetry starts here, not per device
        drainQueue();

        countsAllocations = true;
        const std::int64_t before = liveBytes.load();

        LoggedIn session(sdk, simulator);
        const std::int64_t idle = liveBytes.load() - before;

        // Requests that the device never answers stay in flight.
        simulator.script("userInfo", Script::never());
        const std::int64_t beforeRequests = liveBytes.load();
        int answered = 0;
        for (int i = 0; i < requestsInFlight; ++i) {
            session.user->getInfo(false, 60, 60.0, [&](auto) { ++answered; });
        }
        const auto pump = [] { mainQueue().run_for(5ms); };
        if (!simulator.waitForOperation("userInfo", 10s, pump, requestsInFlight - 1)) {
            throw std::runtime_error("the requests did not all reach the device");
        }
        drainQueue();
        const std::int64_t perRequest = (liveBytes.load() - beforeRequests) / requestsInFlight;

        countsAllocations = false;
        session.device->disconnect();
        drainQueue();
        if (answered != requestsInFlight) throw std::runtime_error("a request in flight was not answered");

        state.counters["idle_device_bytes"] = static_cast<double>(idle);
        state.counters["bytes_per_request_in_flight"] = static_cast<double>(perRequest);
    }
    zelcora::setDebugSink({});
}
BENCHMARK(SdkMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The allocations of the application's ping, ZelcoraDevice::ping, from the
// call to its answer: one at a time, and a thousand in flight at once.
void PingAllocations(benchmark::State& state) {
    constexpr int pings = 1000;
    zelcora::setDebugSink(zelcora::discardDebugLine);
    for (auto _ : state) {
        DeviceSimulator simulator;
        zelcora::Zelcora sdk;
        LoggedIn session(sdk, simulator);
        int answered = 0;
        const auto ping = [&] {
            session.device->ping(30.0, [&](bool ok) {
                if (!ok) throw std::runtime_error("ping failed");
                ++answered;
            });
        };
        // Once each first, so that what is made once per connection is made.
        ping();
        runUntil([&] { return answered == 1; });
        drainQueue();

        countsAllocations = true;
        std::int64_t before = allocations.load();
        for (int i = 0; i < pings; ++i) {
            const int expected = answered + 1;
            ping();
            runUntil([&] { return answered == expected; });
        }
        drainQueue();
        const std::int64_t oneAtATime = allocations.load() - before;

        before = allocations.load();
        const int expected = answered + pings;
        for (int i = 0; i < pings; ++i) ping();
        runUntil([&] { return answered == expected; });
        drainQueue();
        const std::int64_t inFlight = allocations.load() - before;
        countsAllocations = false;

        session.device->disconnect();
        drainQueue();
        state.counters["allocations_per_ping"] = static_cast<double>(oneAtATime) / pings;
        state.counters["allocations_per_ping_in_flight"] = static_cast<double>(inFlight) / pings;
    }
    zelcora::setDebugSink({});
}
BENCHMARK(PingAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

// What one large request holds beyond the application's own data, from the
// call until it is answered: its peak against `payloadBytes`, and the bytes
// that stay once it is answered (the analytics events it recorded among
// them, each text cut to 4 KiB). `send(answered)` makes the request and
// sets `answered` when its handler hears.
template <class Send>
void measureLargeRequest(benchmark::State& state, const std::string& name, std::size_t payloadBytes, Send send) {
    drainQueue();
    countsAllocations = true;
    const std::int64_t before = liveBytes.load();
    peakBytes.store(before);
    bool answered = false;
    send(answered);
    runUntil([&] { return answered; });
    drainQueue();
    const std::int64_t peak = peakBytes.load() - before;
    const std::int64_t kept = liveBytes.load() - before;
    countsAllocations = false;
    state.counters[name + "_peak_x"] = static_cast<double>(peak) / static_cast<double>(payloadBytes);
    state.counters[name + "_kept_bytes"] = static_cast<double>(kept);
}

// Requests whose payload holds one long text of the application's: refused,
// 32 MiB (past the 2 MiB a request may take), or accepted, 1.9 MiB. The
// text is the application's own and made before the measure starts.
void LargeRequestMemory(benchmark::State& state) {
    constexpr std::size_t refusedBytes = 32 * 1024 * 1024;
    constexpr std::size_t acceptedBytes = 19 * 1024 * 1024 / 10;
    zelcora::setDebugSink(zelcora::discardDebugLine);
    for (auto _ : state) {
        DeviceSimulator simulator;
        zelcora::Zelcora sdk;
        LoggedIn session(sdk, simulator);
        for (const std::size_t bytes : {refusedBytes, acceptedBytes}) {
            const std::string kind = bytes == refusedBytes ? "refused" : "accepted";
            {
                const std::string jobID(bytes, 'a');
                measureLargeRequest(state, kind + "_get_transaction", bytes, [&](bool& answered) {
                    session.terminal->getTransaction(jobID, false, 60, 5.0, [&answered](auto) { answered = true; });
                });
                // With the console on: the request's line shows the head of
                // its payload, not a copy of all of it.
                zelcora::setDebugSink([](std::string_view) {});
                measureLargeRequest(state, kind + "_get_transaction_console", bytes, [&](bool& answered) {
                    session.terminal->getTransaction(jobID, false, 60, 5.0, [&answered](auto) { answered = true; });
                });
                zelcora::setDebugSink(zelcora::discardDebugLine);
            }
            {
                auto job = session.terminal->purchase("job-1", std::string(bytes, 'r'), 12.5, false, false, false, 60, 5.0);
                measureLargeRequest(state, kind + "_purchase", bytes, [&](bool& answered) {
                    job->start([&answered](auto) { answered = true; });
                });
            }
        }
        // Logins last: the device may end the session it had. What an
        // accepted one keeps is its login data, which the session keeps until
        // the login is verified or ends.
        for (const std::size_t bytes : {refusedBytes, acceptedBytes}) {
            const std::string kind = bytes == refusedBytes ? "refused" : "accepted";
            const auto login = zelcora::LoginMethod::jwt(std::string(bytes, 'j'));
            measureLargeRequest(state, kind + "_login", bytes, [&](bool& answered) {
                session.device->login(login, false, 60, 5.0, [&answered](auto) { answered = true; });
            });
        }
        session.device->disconnect();
        drainQueue();
    }
    zelcora::setDebugSink({});
}
BENCHMARK(LargeRequestMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
