/*
 * Checks how NetworkMessage and its MessageHeader are written to JSON and read back. Outgoing
 * messages built by the constructors are encoded, parsed again with Boost.JSON and inspected key
 * by key, which fixes key order, the generated id, the phone metadata taken from ScopedPhoneFacts
 * and the nested payload object. Incoming messages use a std::string payload and must decode
 * without filling in defaults. They keep a reply envelope as raw text and fail as a whole on any
 * value outside their rules. The last test fixes OperationType's twenty-one wire texts against the
 * enum's order.
 */
#include "Networking/NetworkMessage.hpp"

#include "Utilities/ScopedPhoneFacts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zelcora {
namespace {

namespace bj = boost::json;
using coding::decoded;
using coding::encoded;

// A sample payload with two fields, registered with coding through the Fields specialization
// below; both are required.
struct SamplePayload {
    bool enableUiDismiss = false;
    std::int64_t finishTimeOut = 0;
};

}  // namespace

template <>
struct coding::Fields<SamplePayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& p) {
        // The names given here are the payload's JSON keys, as the nested object checked below
        // shows.
        io.required("enableUiDismiss", p.enableUiDismiss);
        io.required("finishTimeOut", p.finishTimeOut);
    }
};

namespace {

using Incoming = NetworkMessage<std::string>;

// Encodes the message and parses the text again, so tests can inspect keys and values instead of
// comparing whole strings.
bj::object encodedObject(const auto& message) {
    auto text = encoded(message);
    EXPECT_TRUE(text) << text.error().reason;
    return bj::parse(*text).as_object();
}

// Boost.JSON objects keep keys in insertion order, so this list shows the order the encoder wrote
// them in.
std::vector<std::string> keysOf(const bj::object& object) {
    std::vector<std::string> keys;
    for (const auto& kv : object) keys.emplace_back(kv.key());
    return keys;
}

TEST(NetworkMessage, AnOutgoingMessageCarriesOnlyWhatItWasGiven) {
    // Fixes the address that the metadata of messages built in this scope picks up.
    const ScopedPhoneFacts facts("10.0.0.5");
    const NetworkMessage<EmptyPayload> ping(OperationType::ping);
    const bj::object json = encodedObject(ping);
    // With no payload given, only the header is written, and the header carries no authInfo or
    // retries.
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"header"}));
    const bj::object& header = json.at("header").as_object();
    EXPECT_EQ(keysOf(header), (std::vector<std::string>{"id", "type", "operation", "metadata"}));
    EXPECT_EQ(header.at("type"), "request");
    EXPECT_EQ(header.at("operation"), "ping");
    EXPECT_EQ(header.at("metadata").at("ip_address"), "10.0.0.5");

    const NetworkMessage<SamplePayload> userInfo(OperationType::userInfo, AuthInfo("U"),
                                                 SamplePayload{true, 30});
    const bj::object withPayload = encodedObject(userInfo);
    EXPECT_EQ(keysOf(withPayload), (std::vector<std::string>{"header", "payload"}));
    // The request record is a nested object, not a string holding JSON.
    EXPECT_EQ(withPayload.at("payload"), (bj::object{{"enableUiDismiss", true}, {"finishTimeOut", 30}}));
    const bj::object& auth = withPayload.at("header").at("authInfo").as_object();
    // With only a user token, authInfo holds just userToken; terminalToken is left out, not
    // written as null.
    EXPECT_EQ(keysOf(auth), (std::vector<std::string>{"userToken"}));
}

TEST(NetworkMessage, ATerminalRequestCarriesBothTokensAndAGivenIdAndRetriesWhenSet) {
    // The last argument becomes the header id in place of a generated one.
    NetworkMessage<SamplePayload> job(OperationType::purchase, AuthInfo("U", "T"),
                                      SamplePayload{}, "JOB-1");
    // retries is written once it is set, even when it is zero.
    job.header->retries = 0;
    const bj::object json = encodedObject(job);
    const bj::object& header = json.at("header").as_object();
    EXPECT_EQ(header.at("id"), "JOB-1");
    EXPECT_EQ(header.at("authInfo"), (bj::object{{"userToken", "U"}, {"terminalToken", "T"}}));
    EXPECT_EQ(header.at("retries"), 0);
}

TEST(NetworkMessage, EachMessageGetsANewUpperCaseId) {
    const NetworkMessage<EmptyPayload> a(OperationType::ping);
    const NetworkMessage<EmptyPayload> b(OperationType::ping);
    ASSERT_TRUE(a.header->id && b.header->id);
    EXPECT_NE(*a.header->id, *b.header->id);
    const std::string& id = *a.header->id;
    // 36 characters with dashes at positions 8, 13, 18 and 23 is the 8-4-4-4-12 text form of a
    // UUID, here in upper-case hex only.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
}

TEST(NetworkMessage, TakesThePhoneMetadataWhenBuiltNotWhenWritten) {
    ScopedPhoneFacts facts("10.0.0.5");
    const NetworkMessage<EmptyPayload> message(OperationType::userInfo);
    // Changing the address after construction does not reach the message, because the metadata was
    // copied into the header when it was built.
    facts.setAddress("10.0.0.6");
    EXPECT_EQ(encodedObject(message).at("header").at("metadata").at("ip_address"), "10.0.0.5");
    // A header built afterwards sees the new address, so the metadata is read when a MessageHeader
    // is constructed.
    EXPECT_EQ(MessageHeader(OperationType::pong).metadata->ip_address, "10.0.0.6");
}

TEST(NetworkMessage, DecodesIncomingMessagesWithoutApplyingDefaults) {
    // An empty object decodes to a message with neither a header nor a payload.
    auto empty = decoded<Incoming>("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->header);
    EXPECT_FALSE(empty->payload);

    // A decoded header gets no generated id, type or metadata, unlike one built by a constructor.
    auto bare = decoded<Incoming>(R"({"header":{"operation":"resume"}})");
    ASSERT_TRUE(bare) << bare.error().reason;
    EXPECT_FALSE(bare->header->id);
    EXPECT_FALSE(bare->header->type);
    EXPECT_FALSE(bare->header->metadata);
    EXPECT_EQ(bare->header->operation, OperationType::resume);

    // operation may be absent, and a null payload reads as absent.
    auto noOperation = decoded<Incoming>(R"({"header":{"id":"A","type":"event"},"payload":null})");
    ASSERT_TRUE(noOperation);
    EXPECT_FALSE(noOperation->header->operation);
    EXPECT_EQ(noOperation->header->type, MessageType::event);
    EXPECT_FALSE(noOperation->payload);
}

TEST(NetworkMessage, KeepsAReplyEnvelopeInAStringPayloadUnparsed) {
    const std::string frame =
        R"({"future":1,"header":{"id":"A","type":"request","operation":"connectToTerminal","retries":2,"x":{},)"
        R"("authInfo":{"status":"busy","y":0},)"
        R"("metadata":{"platform":"p","device_id":"d","device_user":"u","os_version":"o","appStatus":"paused"}},)"
        R"("payload":"{\"status\":\"success\",\"response\":{\"token\":\"T\"}}"})";
    // Unknown keys at any level are skipped, and authInfo may hold a status with no tokens.
    auto message = decoded<Incoming>(frame);
    ASSERT_TRUE(message) << message.error().reason;
    EXPECT_EQ(message->header->operation, OperationType::connectToTerminal);
    EXPECT_EQ(message->header->retries, 2);
    ASSERT_TRUE(message->header->authInfo);
    EXPECT_FALSE(message->header->authInfo->userToken);
    EXPECT_FALSE(message->header->authInfo->terminalToken);
    EXPECT_EQ(message->header->authInfo->status, AuthorizationStatus::busy);
    EXPECT_EQ(message->header->metadata->appStatus, InternalAppStatus::paused);
    // The payload string is unescaped once and kept as text, not parsed into the reply envelope.
    EXPECT_EQ(message->payload, R"({"status":"success","response":{"token":"T"}})");

    auto event = decoded<Incoming>(R"({"header":{"id":"A","type":"event","operation":"purchase"},"payload":"cardRead"})");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, "cardRead");
}

TEST(NetworkMessage, FailsAsAWholeOnAnyValueOutsideItsRules) {
    // Each frame breaks one rule: an enum text in the wrong case or unknown, a number where a
    // string is required or the reverse, metadata missing required texts, a header that is not an
    // object, a payload that is not a string, a top level that is not an object, or truncated
    // JSON.
    const char* failing[] = {
        R"({"header":{"type":"Request"}})",
        R"({"header":{"type":"reply"}})",
        R"({"header":{"operation":"ConnectToTerminal"}})",
        R"({"header":{"operation":"shutdown"}})",
        R"({"header":{"authInfo":{"status":"Busy"}}})",
        R"({"header":{"id":7}})",
        R"({"header":{"retries":"1"}})",
        R"({"header":{"metadata":{"platform":"p"}}})",
        R"({"header":"text"})",
        R"({"payload":{"status":"success"}})",
        R"({"payload":1})",
        R"([])",
        R"({"header":)",
    };
    for (const char* frame : failing) {
        EXPECT_FALSE(decoded<Incoming>(frame)) << frame;
    }
}

TEST(OperationType, MatchesItsTwentyOneWireTextsExactly) {
    const auto& texts = EnumText<OperationType>::texts;
    ASSERT_EQ(texts.size(), 21u);
    EXPECT_EQ(rawValue(OperationType::ping), "ping");
    EXPECT_EQ(rawValue(OperationType::forget), "forget");
    EXPECT_EQ(rawValue(OperationType::cancel), "cancel");
    // The texts are listed in enum order, so the text at index i must map back to the enumerator
    // whose value is i.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(fromRawValue<OperationType>(texts[i]), static_cast<OperationType>(i));
    }
    EXPECT_EQ(fromRawValue<OperationType>("getReconciliation"), OperationType::getReconciliation);
    EXPECT_FALSE(fromRawValue<OperationType>("Ping"));
    EXPECT_FALSE(fromRawValue<MessageType>("Event"));
    EXPECT_EQ(fromRawValue<AuthorizationStatus>("terminalDisconnected"), AuthorizationStatus::terminalDisconnected);
}

}  // namespace
}  // namespace zelcora
