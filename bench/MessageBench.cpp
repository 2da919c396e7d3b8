// What every outgoing message costs before it reaches the socket: a fresh
// metadata snapshot (the address as the kernel's events keep it: one
// non-blocking receive, unless an interface changed) and encoding; and what
// every incoming frame costs to decode.

#include "Networking/NetworkMessage.hpp"
#include "Utilities/MetadataUpdater.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace zelcora;

struct Payload {
    bool enableUiDismiss = true;
    std::int64_t finishTimeOut = 30;
};

}  // namespace

template <>
struct zelcora::coding::Fields<Payload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& p) {
        io.required("enableUiDismiss", p.enableUiDismiss);
        io.required("finishTimeOut", p.finishTimeOut);
    }
};

namespace {

void MetadataSnapshot(benchmark::State& state) {
    MetadataUpdater::shared().setBatteryMonitoringEnabled(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(MetadataUpdater::shared().metadata());
    MetadataUpdater::shared().setBatteryMonitoringEnabled(false);
}
BENCHMARK(MetadataSnapshot)->Arg(0)->Arg(1)->ArgName("battery");

void BuildAndEncodeRequest(benchmark::State& state) {
    for (auto _ : state) {
        const NetworkMessage<Payload> message(OperationType::userInfo, AuthInfo("user-token"), Payload{});
        benchmark::DoNotOptimize(coding::encoded(message));
    }
}
BENCHMARK(BuildAndEncodeRequest);

void DecodeReplyFrame(benchmark::State& state) {
    const std::string frame =
        R"({"header":{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","type":"request","operation":"userInfo",)"
        R"("authInfo":{"status":"authorized"},"metadata":{"platform":"Android 14","device_id":"D1",)"
        R"("device_user":"terminal-7","os_version":"14","appStatus":"active","battery_level":"80.0",)"
        R"("battery_status":"Charging","stats":{}}},)"
        R"("payload":"{\"status\":\"success\",\"response\":{\"name\":\"A\",\"mobile\":\"0500000000\"}}"})";
    for (auto _ : state) benchmark::DoNotOptimize(coding::decoded<NetworkMessage<std::string>>(frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(DecodeReplyFrame);

}  // namespace
