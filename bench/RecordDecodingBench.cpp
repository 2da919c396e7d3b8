// How fast a reply frame becomes records, from the bytes as they arrive:
// frame JSON, then the reply envelope in its string payload, then the records.
// Beside each, the floor (a bare Boost.JSON parse of the frame and of the inner
// text, building no records) and a bare nlohmann::json parse of the same.

#include "Job/JobErrorsCoding.hpp"
#include "Job/JobResponsesCoding.hpp"
#include "Networking/NetworkMessage.hpp"
#include "Terminal/TerminalErrorsCoding.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/RequestResultCoding.hpp"

#include <zelcora/JobResult.hpp>
#include <zelcora/Result.hpp>
#include <zelcora/TerminalResult.hpp>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace bj = boost::json;
using namespace zelcora;

bj::value fixture(const std::string& name) {
    std::ifstream in(std::string(ZELCORA_FIXTURES_DIR) + "/records/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return bj::parse(text.str());
}

// A reply frame as the device writes it: compact JSON, the envelope as text.
std::string frameOf(const bj::value& envelope, std::string_view operation) {
    bj::object header{{"id", "0D6F5A4C-7C1B-4E3A-A1F0-5C2E9B8D7A61"},
                      {"type", "request"},
                      {"operation", operation},
                      {"metadata", bj::parse(R"({"platform":"Android 14","device_id":"D1","device_user":"terminal-7",
                                                 "os_version":"14","appStatus":"active","battery_level":"80.0",
                                                 "battery_status":"Charging","stats":{}})")},
                      {"authInfo", bj::object{{"status", "authorized"}}}};
    return bj::serialize(bj::object{{"header", std::move(header)}, {"payload", bj::serialize(envelope)}});
}

std::string transactionPageFrame(std::size_t entries) {
    bj::value envelope = fixture("transaction-list-reply.json");
    bj::value& page = envelope.at_pointer("/response/transactionList");
    const bj::value entry = page.at_pointer("/transactions/0");
    bj::array list;
    for (std::size_t i = 0; i < entries; ++i) {
        bj::value copy = entry;
        copy.at("uuid") = "0b8e2f6c-1d3a-4c5e-9f70-" + std::to_string(100000000000 + i);
        list.push_back(std::move(copy));
    }
    page.at("transactions") = std::move(list);
    page.at("count") = entries;
    return frameOf(envelope, "transactionList");
}

// A whole reply frame to records, as the connection and the job or query do
// it in turn: the message with its string payload, then the reply envelope in
// that payload with the reply record.
template <class Envelope>
Result<Envelope, coding::DecodingError> decodeReplyFrame(std::string_view frameBytes) {
    auto message = coding::decoded<NetworkMessage<std::string>>(frameBytes);
    if (!message) return Failure{std::move(message.error())};
    if (!message->payload) return Failure{coding::DecodingError{"The frame has no payload."}};
    return coding::decoded<Envelope>(*message->payload);
}

template <class Envelope>
void decode(benchmark::State& state, const std::string& frame) {
    for (auto _ : state) {
        auto reply = decodeReplyFrame<Envelope>(frame);
        if (!reply || !reply->response()) state.SkipWithError("the frame did not decode");
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// The floor: both parses, into the same kind of arena the decoder uses.
void boostJsonParse(benchmark::State& state, const std::string& frame) {
    for (auto _ : state) {
        bj::monotonic_resource frameArena;
        const bj::value outer = bj::parse(frame, &frameArena);
        const bj::string& payload = outer.at("payload").as_string();
        bj::monotonic_resource payloadArena;
        bj::value inner = bj::parse(bj::string_view(payload.data(), payload.size()), &payloadArena);
        benchmark::DoNotOptimize(inner);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void nlohmannParse(benchmark::State& state, const std::string& frame) {
    for (auto _ : state) {
        const nlohmann::json outer = nlohmann::json::parse(frame);
        nlohmann::json inner = nlohmann::json::parse(outer.at("payload").get_ref<const std::string&>());
        benchmark::DoNotOptimize(inner);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// Decode, floor and comparison of one frame, side by side.
template <class Envelope>
void registerCase(const std::string& name, const std::string& frame) {
    benchmark::RegisterBenchmark(("Records/Decode/" + name).c_str(), decode<Envelope>, frame);
    benchmark::RegisterBenchmark(("Records/BoostJsonParse/" + name).c_str(), boostJsonParse, frame);
    benchmark::RegisterBenchmark(("Records/NlohmannParse/" + name).c_str(), nlohmannParse, frame);
}

[[maybe_unused]] const bool registered = [] {
    // glibc hands blocks above its thresholds back to the kernel on free, so
    // every iteration over a large page would page-fault its buffers afresh
    // and the figures would measure that (and vary with what ran before).
    // Keep them for the whole run: the same for every contender.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);

    registerCase<AnyJobResult<PurchaseResponse>>("PurchaseReply", frameOf(fixture("purchase-reply.json"), "purchase"));
    registerCase<AnyJobResult<ReconciliationResponse>>("ReconciliationReply10Schemes",
                                                       frameOf(fixture("reconciliation-reply.json"), "reconcile"));
    registerCase<AnyQueryResult<TransactionListResponse>>("TransactionList100", transactionPageFrame(100));
    registerCase<AnyQueryResult<TransactionListResponse>>("TransactionList1000", transactionPageFrame(1000));
    return true;
}();

}  // namespace
