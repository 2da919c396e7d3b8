// Reading a frame in one pass must read it exactly as the strict decoding
// through a tree does: the same message, or the same failure word for word.
// Each row is read both ways; the rows that the one pass must take show that
// it is not simply always handing over to the tree.

#include "Networking/FrameReading.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelcora {
namespace {

// The message as JSON text: equal texts, equal messages (absent fields and
// empty ones are written apart).
std::string textOf(const NetworkMessage<std::string>& message) {
    return coding::encoded(message).value();
}

void expectSameReading(const std::string& bytes) {
    SCOPED_TRACE(bytes);
    const auto fast = decodeFrame(bytes);
    const auto tree = coding::decoded<NetworkMessage<std::string>>(bytes);
    ASSERT_EQ(fast.has_value(), tree.has_value());
    if (tree) {
        EXPECT_EQ(textOf(*fast), textOf(*tree));
    } else {
        EXPECT_EQ(fast.error().description(), tree.error().description());
        EXPECT_EQ(fast.error().place, tree.error().place);
    }
}

const std::string metadata =
    R"("metadata":{"platform":"Android 14","device_id":"D1","device_user":"terminal-7","os_version":"14",)"
    R"("appStatus":"active","ip_address":"10.0.0.9","battery_level":"80.0","battery_status":"Charging",)"
    R"("stats":{"uptime":12,"frames":-3}})";

std::string frameWith(const std::string& headerMembers, const std::string& rest = R"(,"payload":"{\"status\":\"success\"}")") {
    return R"({"header":{)" + headerMembers + "}" + rest + "}";
}

TEST(FrameReading, TakesOrdinaryFramesInOnePassAsTheTreeReadsThem) {
    const std::string id = R"("id":"6F9619FF-8B86-D011-B42D-00C04FC964FF")";
    const std::string rows[] = {
        frameWith(id + R"(,"type":"request","operation":"pong",)" + metadata + R"(,"authInfo":{"status":"authorized"})"),
        frameWith(id + R"(,"type":"event","operation":"purchase","retries":2)", R"(,"payload":"reading")"),
        // Keys in any order, unknown ones of every kind passed over, nulls
        // leaving fields absent, and texts with escapes.
        R"({"extra":[1,{"a":[true,null]},"x"],"payload":"{\"a\":\"\\u00e9\\n\"}","header":{"authInfo":{"userToken":null,)"
        R"("terminalToken":"t\"1","more":{}},"operation":"userInfo","type":null,"id":"M\u0031","z":-1.5e3}})",
        R"({"header":{"metadata":{"os_version":"1","device_user":"u","device_id":"d","platform":"p","stats":null,)"
        R"("appRequirement":"update","appStatus":"paused","extra":"e","profile_data":null}},"payload":null})",
        // A key written with escapes is the key it spells.
        R"({"he\u0061der":{"\u0069d":"A"},"payload":""})",
        // Duplicate keys inside stats: the last counts.
        frameWith(R"("metadata":{"platform":"p","device_id":"d","device_user":"u","os_version":"1","stats":{"a":1,"a":2}})"),
        // A long payload with escapes arrives in pieces.
        frameWith(id, R"(,"payload":")" + std::string(20000, 'x') + R"(\"\\)" + std::string(9000, 'y') + R"(")"),
        R"({"header":{}})",
        R"(  {"header":{"id":"A"}}  )",
        // Metadata without stats has none; with its four texts alone, nothing else.
        frameWith(R"("metadata":{"platform":"p","device_id":"d","device_user":"u","os_version":"1"})"),
        // Escapes of every kind, and UTF-8 as it is.
        R"({"header":{"id":"\u00e9\u20ac\/\b\f\r\t\"\\","operation":"purchase"},"payload":"شكراً لتسوقكم"})",
        // The same metadata again, then metadata alike up to a field more,
        // or a last field's value: each frame reads its own.
        frameWith(id + R"(,"type":"request","operation":"userInfo",)" + metadata),
        frameWith(id + R"(,"type":"request","operation":"userInfo",)" + metadata.substr(0, metadata.size() - 1) +
                  R"(,"extra":"more"})"),
        frameWith(id + R"(,"type":"request","operation":"userInfo",)" +
                  std::string(metadata).replace(metadata.find("Charging"), 8, "Full")),
        frameWith(id + R"(,)" + metadata),
        // Headers alike after their ids, then one that differs at its very
        // end, one with nothing after its id, and one whose id is not first.
        frameWith(R"("id":"A1","type":"request","operation":"pong",)" + metadata + R"(,"authInfo":{"status":"authorized"})"),
        frameWith(R"("id":"A2","type":"request","operation":"pong",)" + metadata + R"(,"authInfo":{"status":"authorized"})"),
        frameWith(R"("id":"A3","type":"request","operation":"pong",)" + metadata + R"(,"authInfo":{"status":"busy"})"),
        frameWith(R"("id":"A4")"),
        frameWith(R"("type":"request","id":"A5","operation":"pong",)" + metadata),
        // Numbers of every form passed over; a negative integer read.
        R"({"n":[0,-0,1.25,-3e+7,2E-2,123456789012345678901234567890],"header":{"retries":-17}})",
    };
    for (const std::string& bytes : rows) {
        EXPECT_TRUE(decodeFrameInOnePass(bytes).has_value()) << bytes;
        expectSameReading(bytes);
    }
}

TEST(FrameReading, FramesTheOnePassDoesNotTakeReadAsTheTreeReadsThem) {
    const std::string rows[] = {
        // Not JSON, or not all of it.
        "{not json",
        "",
        R"({"header":{}} x)",
        R"({"header":{},})",
        // Values of the wrong kind, at every level.
        "null",
        "[]",
        R"("text")",
        "12",
        R"({"header":[]})",
        R"({"header":"h"})",
        R"({"header":{},"payload":{"a":1}})",
        R"({"header":{"id":5}})",
        R"({"header":{"id":true}})",
        R"({"header":{"authInfo":[]}})",
        R"({"header":{"metadata":"m"}})",
        // Enumeration texts outside their lists, compared exactly.
        R"({"header":{"type":"Request"}})",
        R"({"header":{"operation":"UserInfo"}})",
        R"({"header":{"authInfo":{"status":"busy "}}})",
        R"({"header":{"metadata":{"platform":"p","device_id":"d","device_user":"u","os_version":"1","appStatus":"Paused"}}})",
        // A required text missing or null.
        R"({"header":{"metadata":{"platform":"p","device_id":"d","device_user":"u"}}})",
        R"({"header":{"metadata":{"platform":null,"device_id":"d","device_user":"u","os_version":"1"}}})",
        // Numbers that are not the integer asked for.
        R"({"header":{"retries":1.5}})",
        R"({"header":{"retries":"1"}})",
        R"({"header":{"retries":18446744073709551615}})",
        R"({"header":{"retries":1e300}})",
        R"({"header":{"metadata":{"platform":"p","device_id":"d","device_user":"u","os_version":"1","stats":{"a":"1"}}}})",
        // A key of the records given twice: the tree keeps the last, whole.
        R"({"header":{"id":"A"},"header":{"type":"request"}})",
        R"({"header":{"id":"A","id":null}})",
        R"({"header":{"id":"A","id":7}})",
        R"({"payload":"a","payload":"b","header":{}})",
        R"({"header":{"metadata":{"platform":"p","device_id":"d","device_user":"u","os_version":"1","platform":"q"}}})",
        // Escaped surrogates, paired or not; raw control characters; bytes
        // that are not UTF-8.
        R"({"header":{"id":"\ud83d\ude00"}})",
        R"({"header":{"id":"\ud83d"}})",
        R"({"header":{"id":"\ude00x"}})",
        "{\"header\":{\"id\":\"a\x01\"}}",
        "{\"header\":{\"id\":\"\xC3\x28\"}}",
        "{\"x\":\"\xED\xA0\x80\",\"header\":{}}",
        R"({"header":{"id":"\x"}})",
        // Integers that are not plain (the tree takes a whole number with a
        // fraction or an exponent), or numbers that are not JSON.
        R"({"header":{"retries":2.0}})",
        R"({"header":{"retries":1e2}})",
        R"({"header":{"retries":-0}})",
        R"({"header":{"retries":01}})",
        R"({"header":{"retries":1234567890123456789}})",
        R"({"header":{"retries":-9223372036854775808}})",
        R"({"x":1e999999999999,"header":{}})",
        R"({"x":1.,"header":{}})",
        R"({"x":-,"header":{}})",
        R"({"x":tru,"header":{}})",
        R"({"header":{"id":"a"})",
        // Deeper than the one pass goes, within the parser's bound.
        R"({"x":)" + std::string(20, '[') + std::string(20, ']') + R"(,"header":{"id":"A"}})",
        // Deeper than the parser goes.
        R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}",
        // A frame too large for the one pass, however plain.
        frameWith(R"("id":"A")", R"(,"payload":")" + std::string(70000, 'p') + R"(")"),
    };
    for (const std::string& bytes : rows) expectSameReading(bytes);
}

}  // namespace
}  // namespace zelcora
