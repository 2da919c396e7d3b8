/*
 * Implements the device's side of the wire format with boost::json. inspect parses a phone's
 * frame, copies its id and operation, and runs checkEnvelope to name the first thing out of
 * protocol. The frame builders assemble a header with deviceHeader and pass the whole message
 * through broken, which applies the script's malformation before serialising. Each check returns
 * an empty string when it finds nothing and the first problem's text otherwise, so the order of
 * the checks decides which problem is reported.
 */
#include "simulator/Wire.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace zelcora::simulator::wire {
namespace {

namespace json = boost::json;

// isOperation accepts a name only on an exact, case-sensitive match with an entry here.
constexpr std::array<std::string_view, 21> operations{
    "ping",           "pong",           "pause",           "resume",
    "authenticate",   "connectToTerminal",                 "disconnectFromTerminal",
    "verify",         "userInfo",       "terminalList",    "forget",
    "logout",         "purchase",       "refund",          "reverse",
    "reconcile",      "transactionList",                   "reconciliationList",
    "getTransaction", "getReconciliation",                 "cancel"};

// What only the device sends; a phone sending one is out of protocol.
constexpr std::array<std::string_view, 3> deviceOnlyOperations{"pause", "resume", "logout"};

// Only these operations may carry "retries" in a phone's header.
constexpr std::array<std::string_view, 4> jobOperations{"purchase", "refund", "reverse", "reconcile"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Null both when the key is absent and when its value is not a string, so callers treat the two
// alike.
const json::string* stringAt(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr ? v->if_string() : nullptr;
}

// Checks run in this order: required text keys, optional text keys, forbidden keys, then stats.
// For example, {"platform":"x"} answers "metadata has no text \"device_id\"".
std::string checkPhoneMetadata(const json::value* metadata) {
    if (metadata == nullptr) {
        return "header has no metadata";
    }
    const auto* m = metadata->if_object();
    if (m == nullptr) {
        return "metadata is not an object";
    }
    for (std::string_view key : {"platform", "device_id", "device_user", "os_version"}) {
        if (stringAt(*m, key) == nullptr) {
            return "metadata has no text \"" + std::string(key) + "\"";
        }
    }
    // These keys may be absent, but if present they must be strings; a JSON null fails.
    for (std::string_view key : {"ip_address", "profile_data", "battery_level", "battery_status", "extra"}) {
        const auto* v = m->if_contains(key);
        if (v != nullptr && !v->is_string()) {
            return "metadata \"" + std::string(key) + "\" is not text";
        }
    }
    // The phone describes itself; the application's state is the device's to report.
    for (std::string_view key : {"appStatus", "appRequirement"}) {
        if (m->contains(key)) {
            return "phone metadata carries \"" + std::string(key) + "\"";
        }
    }
    // An empty stats object passes; a value such as 1.5 or 2.0 is stored as a double and fails.
    if (const auto* stats = m->if_contains("stats")) {
        const auto* o = stats->if_object();
        if (o == nullptr) {
            return "metadata \"stats\" is not an object";
        }
        for (const auto& entry : *o) {
            if (!entry.value().is_int64() && !entry.value().is_uint64()) {
                return "metadata \"stats\" holds a value that is not an integer";
            }
        }
    }
    return {};
}

std::string checkAuthInfo(const json::value* authInfo) {
    // A missing authInfo is allowed; when present, only the device may set its status.
    if (authInfo == nullptr) {
        return {};
    }
    const auto* a = authInfo->if_object();
    if (a == nullptr) {
        return "authInfo is not an object";
    }
    for (std::string_view key : {"userToken", "terminalToken"}) {
        const auto* v = a->if_contains(key);
        if (v != nullptr && !v->is_string()) {
            return "authInfo \"" + std::string(key) + "\" is not text";
        }
    }
    if (a->contains("status")) {
        return "authInfo carries a status";
    }
    return {};
}

// The operation comes from inspect rather than the header, so a missing or non-string operation
// arrives as an empty string and fails isOperation.
std::string checkEnvelope(const json::value& root, const std::string& operation) {
    const auto* o = root.if_object();
    if (o == nullptr) {
        return "not a JSON object";
    }
    const auto* h = o->if_contains("header");
    if (h == nullptr || !h->is_object()) {
        return "no header object";
    }
    const auto& header = h->as_object();
    const auto* id = stringAt(header, "id");
    if (id == nullptr || id->empty()) {
        return "header has no id";
    }
    const auto* type = stringAt(header, "type");
    if (type == nullptr || *type != "request") {
        return "header type is not \"request\"";
    }
    if (!isOperation(operation)) {
        return "header has no known operation";
    }
    if (contains(deviceOnlyOperations, operation)) {
        return "a phone never sends \"" + operation + "\"";
    }
    if (auto problem = checkPhoneMetadata(header.if_contains("metadata")); !problem.empty()) {
        return problem;
    }
    if (auto problem = checkAuthInfo(header.if_contains("authInfo")); !problem.empty()) {
        return problem;
    }
    // For example, "retries": 1 on a "ping" passes the integer check and then fails as outside a
    // payment job.
    if (const auto* retries = header.if_contains("retries")) {
        if (!retries->is_int64() && !retries->is_uint64()) {
            return "header \"retries\" is not an integer";
        }
        if (!contains(jobOperations, operation)) {
            return "header carries \"retries\" outside a payment job";
        }
    }
    // The payload may be absent, but when present it must be an object.
    if (const auto* payload = o->if_contains("payload"); payload != nullptr && !payload->is_object()) {
        return "payload is not an object";
    }
    return {};
}

json::object deviceHeader(const std::string& id, std::string_view type, const std::string& operation,
                          const Script& script, const json::object& deviceMetadata) {
    json::object header{{"id", id}, {"type", type}, {"operation", operation}};
    // Script metadata is laid over the device's unless the script asks for none; authInfo then
    // carries only the script's status.
    if (!script.withoutMetadata) {
        header["metadata"] = mergedMetadata(deviceMetadata, script.metadata);
    }
    if (script.authorization) {
        header["authInfo"] = json::object{{"status", *script.authorization}};
    }
    return header;
}

OutgoingFrame framed(json::object message) {
    // Every intact frame goes out binary.
    return {json::serialize(message), true};
}

// `message` as the script breaks it; `payloadText` is what its payload string holds.
OutgoingFrame broken(json::object message, const Script& script, const std::string& payloadText) {
    // Without a malformation the message is sent unchanged.
    if (!script.malformation) {
        return framed(std::move(message));
    }
    switch (*script.malformation) {
        case Malformation::noHeader:
            message.erase("header");
            break;
        case Malformation::noType:
            message["header"].as_object().erase("type");
            break;
        case Malformation::noId:
            message["header"].as_object().erase("id");
            break;
        case Malformation::noOperation:
            message["header"].as_object().erase("operation");
            break;
        case Malformation::noPayload:
            message.erase("payload");
            break;
        // Replaces the string payload with the value it parses to; text that is not JSON becomes
        // an empty object.
        case Malformation::objectPayload: {
            boost::system::error_code ec;
            auto nested = json::parse(payloadText, ec);
            message["payload"] = ec ? json::value(json::object{}) : std::move(nested);
            break;
        }
        case Malformation::badJson: {
            // A truncated frame: the id is there for a reader that scans, but
            // no parser accepts it.
            auto text = json::serialize(message);
            // Keeps the first half of the serialised text: 40 bytes become the first 20.
            text.resize(text.size() / 2);
            return {std::move(text), true};
        }
        // Intact JSON, sent as a text frame instead of binary.
        case Malformation::textFrame:
            return {json::serialize(message), false};
    }
    // The removal cases break to here and are serialised whole as binary.
    return framed(std::move(message));
}

}  // namespace

bool isOperation(std::string_view text) {
    return contains(operations, text);
}

std::string newMessageId() {
    // thread_local gives each thread its own generator; the UUID's hex text is then uppercased.
    thread_local boost::uuids::random_generator generate;
    auto text = boost::uuids::to_string(generate());
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Text, binary flag and connection are always recorded; if parsing fails, json, id and operation
// stay empty. The problem is chosen with this precedence: a text frame, then not JSON, then the
// envelope check. For example, a valid request sent as text is reported only as "text frame".
ReceivedFrame inspect(std::string text, bool binary, std::size_t connection) {
    ReceivedFrame frame;
    frame.connection = connection;
    frame.binary = binary;
    frame.text = std::move(text);
    boost::system::error_code ec;
    auto parsed = json::parse(frame.text, ec);
    if (!ec) {
        frame.json = std::move(parsed);
        if (const auto* header = frame.header()) {
            // id and operation are copied only when they are strings.
            if (const auto* id = stringAt(*header, "id")) {
                frame.id = std::string(*id);
            }
            if (const auto* operation = stringAt(*header, "operation")) {
                frame.operation = std::string(*operation);
            }
        }
    }
    if (!binary) {
        frame.problem = "text frame";
    } else if (!frame.json) {
        frame.problem = "not JSON";
    } else {
        frame.problem = checkEnvelope(*frame.json, frame.operation);
    }
    return frame;
}

// The override keys replace the device's values one key at a time, and keys only the device has
// are kept. For example, device {platform:a, os:b} with overrides {os:c} gives {platform:a, os:c}.
// Nested objects are replaced whole.
json::object mergedMetadata(const json::object& device, const json::object& overrides) {
    json::object merged = device;
    for (const auto& entry : overrides) {
        merged[entry.key()] = entry.value();
    }
    return merged;
}

OutgoingFrame replyFrame(const std::string& id, const std::string& operation, const std::string& envelopeText,
                         const Script& script, const json::object& deviceMetadata) {
    json::object header = deviceHeader(id, "request", operation, script, deviceMetadata);
    // The envelope goes into the payload as a JSON string, not as a nested object; the header's
    // type is "request", like the phone's own.
    return broken({{"header", std::move(header)}, {"payload", envelopeText}}, script, envelopeText);
}

OutgoingFrame eventFrame(const std::string& id, const std::string& operation, const std::string& word,
                         const Script& script, const json::object& deviceMetadata) {
    json::object header = deviceHeader(id, "event", operation, script, deviceMetadata);
    // Same shape as a reply, typed "event", with the bare word as the payload string.
    return broken({{"header", std::move(header)}, {"payload", word}}, script, word);
}

OutgoingFrame unsolicitedFrame(const std::string& operation, const json::object& metadata) {
    // A fresh id and no payload; the script's malformations never apply.
    return framed({{"header", {{"id", newMessageId()}, {"type", "request"}, {"operation", operation},
                               {"metadata", metadata}}}});
}

OutgoingFrame metadataUpdateFrame(const json::object& metadata) {
    // Neither an operation nor a payload, only a fresh id, the type and the metadata.
    return framed({{"header", {{"id", newMessageId()}, {"type", "event"}, {"metadata", metadata}}}});
}

}  // namespace zelcora::simulator::wire
