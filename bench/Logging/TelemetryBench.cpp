// What recording an analytics event costs the thread that records it, and
// what turning it into JSON costs the upload worker.

#include "Logging/HttpAnalyticsClient.hpp"
#include "Logging/Logger.hpp"
#include "Logging/Logging.hpp"
#include "Logging/PropertyJson.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <memory>

namespace zelcora {
namespace {

struct Connection : LoggedConnection {
    bool isConnected() const override { return true; }
};

struct Session : LoggedSession {
    std::optional<UserSnapshot> loggedUser() const override {
        return UserSnapshot{UserSnapshot::Profile{"Sara Example", "0500000000", "sara@example.com"}, true, true};
    }
    std::optional<TerminalSnapshot> loggedTerminal() const override { return TerminalSnapshot{true, true}; }
};

// A client that is on but never sends: a batch never fills, the flush never comes.
std::shared_ptr<HttpAnalyticsClient> idleClient() {
    UploadPolicy policy;
    policy.batchSize = 1'000'000;
    policy.queueCapacity = 1000;
    policy.flushInterval = std::chrono::hours(24);
    auto client = std::make_shared<HttpAnalyticsClient>(policy);
    client->setup({"bench_key", "http://127.0.0.1:9"});
    return client;
}

// Logger::info() with device, user and terminal, as after a login.
struct DescribedDevice {
    std::shared_ptr<Connection> net = std::make_shared<Connection>();
    std::shared_ptr<Session> auth = std::make_shared<Session>();

    explicit DescribedDevice(std::shared_ptr<AnalyticsClient> client) {
        Logger::shared().resetForTesting(std::move(client));
        Logger::shared().setLoggingObjects(net, auth, {"192.168.1.20", 8080, "Counter 1"});
    }
    ~DescribedDevice() { Logger::shared().resetForTesting(processAnalyticsClient()); }
};

void PlainEventProperties(benchmark::State& state) {
    DescribedDevice device(idleClient());
    for (auto _ : state) {
        Properties properties = Logging::loggerDict("ZelcoraDevice.cpp", "connect(timeout:handler:)", 120);
        benchmark::DoNotOptimize(properties);
    }
}
BENCHMARK(PlainEventProperties);

// The whole cost on the recording thread: properties, wrapper, enqueue.
void AuthFailureEventRecorded(benchmark::State& state) {
    DescribedDevice device(idleClient());
    for (auto _ : state) {
        Logging::logAuthFailure("Request timed out. Reason: Processing time exceeded set timeout.", AuthAction::login,
                                "ZelcoraAuthentication.cpp", "login(with:)", 42);
    }
}
BENCHMARK(AuthFailureEventRecorded);

// The worker's share: one wrapped event as JSON text.
void EventJsonOnWorker(benchmark::State& state) {
    DescribedDevice device(idleClient());
    const Properties properties = Logging::loggerDict("ZelcoraDevice.cpp", "connect(timeout:handler:)", 120);
    for (auto _ : state) {
        std::string text = boost::json::serialize(toJson(properties));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(EventJsonOnWorker);

}  // namespace
}  // namespace zelcora
