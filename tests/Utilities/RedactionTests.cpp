#include "Utilities/Redaction.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

struct Case {
    const char* input;
    const char* expected;
};

TEST(Redaction, HidesSecretValuesInPlainAndNestedJson) {
    const Case cases[] = {
        {R"({"authInfo":{"userToken":"u-123","terminalToken":"t-9"}})",
         R"({"authInfo":{"userToken":"<redacted>","terminalToken":"<redacted>"}})"},
        {R"({"authString":"+966500000000","otp":"1234","adminPin":1234})",
         R"({"authString":"<redacted>","otp":"<redacted>","adminPin":<redacted>})"},
        // A reply envelope carried as a JSON string: the keys stand escaped.
        {R"({"payload":"{\"status\":\"success\",\"response\":{\"userToken\":\"abc\",\"name\":\"Sam\"}}"})",
         R"({"payload":"{\"status\":\"success\",\"response\":{\"userToken\":\"<redacted>\",\"name\":\"Sam\"}}"})"},
        // Escaped quotes and backslashes inside the secret stay inside it.
        {R"({"jwt":"a\"b\\","next":"x"})", R"({"jwt":"<redacted>","next":"x"})"},
        {R"({"payload":"{\"jwt\":\"a\\\"b\\\\\",\"next\":\"x\"}"})",
         R"({"payload":"{\"jwt\":\"<redacted>\",\"next\":\"x\"}"})"},
        {R"({"userToken" : "spaced"})", R"({"userToken" : "<redacted>"})"},
        {R"({"userToken":null,"name":"otp"})", R"({"userToken":null,"name":"otp"})"},
        {R"({"name":"userToken"})", R"({"name":"userToken"})"},
        {"not json at all", "not json at all"},
        {R"({"userToken":"unterminated)", R"({"userToken":"<redacted>)"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.input), c.expected) << c.input;
}

TEST(Redaction, ACardNumberKeepsOnlyItsLastFourDigits) {
    const Case cases[] = {
        {"4406471234560012", "************0012"},
        {"440647******0012", "************0012"},
        {"4406 4712 3456 0012", "**** **** **** 0012"},
        {"0012", "0012"},
        {"12", "12"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(maskedCardNumber(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace zelcora
