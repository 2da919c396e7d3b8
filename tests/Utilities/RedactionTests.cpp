#include "Utilities/Redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelcora {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

TEST(Redaction, ShowsJsonCompactlyWithSecretValuesHidden) {
    const std::vector<Case> cases = {
        {R"({"authInfo":{"userToken":"u-123","terminalToken":"t-9"}})",
         R"({"authInfo":{"userToken":"<redacted>","terminalToken":"<redacted>"}})"},
        {R"({"authString":"+966500000000","otp":"1234","adminPin":1234,"jwt":true})",
         R"({"authString":"<redacted>","otp":"<redacted>","adminPin":"<redacted>","jwt":"<redacted>"})"},
        // A reply envelope carried as a JSON string is read as JSON in turn.
        {R"({"payload":"{\"status\":\"success\",\"response\":{\"userToken\":\"abc\",\"name\":\"Sam\"}}"})",
         R"({"payload":"{\"status\":\"success\",\"response\":{\"userToken\":\"<redacted>\",\"name\":\"Sam\"}}"})"},
        // Blanks go; escapes are written the one way JSON needs them.
        {"{ \"a\" : [ 1 , -2.5e3 , true , null ] ,\n \"b\":\"\\u0041\\u0001\\n\\\"\\\\\\/\" }",
         R"({"a":[1,-2.5e3,true,null],"b":"A\u0001\n\"\\/"})"},
        // A secret with parts hides whole; null says no secret came.
        {R"({"userToken":{"a":[1,{"b":"c"}]},"terminalToken":null,"next":[{}]})",
         R"({"userToken":"<redacted>","terminalToken":null,"next":[{}]})"},
        // Texts that merely name a secret key are no secret.
        {R"({"name":"userToken","otp-hint":"otp"})", R"({"name":"userToken","otp-hint":"otp"})"},
        {R"({"pan":"4406471234560012","x":{"pan":4406471234560012},"short":{"pan":"12"}})",
         R"({"pan":"************0012","x":{"pan":"************0012"},"short":{"pan":"12"}})"},
        {R"({"payload":"  [1, \"a\"] ","word":"  reading","blank":"   "})",
         R"({"payload":"[1,\"a\"]","word":"  reading","blank":"   "})"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.input), c.expected) << c.input;
}

TEST(Redaction, ShowsWhatParsedOfTextThatIsNotJson) {
    const std::vector<Case> cases = {
        {"not json at all", "… (15 bytes, not valid JSON)"},
        {"", "… (0 bytes, not valid JSON)"},
        {R"({"userToken":"cut off mid-secret)", R"({"userToken":"<redacted>"… (32 bytes, not valid JSON))"},
        {R"({"a":1} {"userToken":"x"})", R"({"a":1}… (25 bytes, not valid JSON))"},
        // JSON in a string that breaks off shows up to the break only.
        {R"({"payload":"{\"userToken\":\"abc\",\"x\" oops \"mobile\":\"+9665\"}","next":1})",
         R"({"payload":"{\"userToken\":\"<redacted>\",\"x\":…","next":1})"},
        // Invalid UTF-8 is not JSON.
        {"{\"a\":\"\xff\"}", R"({"a":… (9 bytes, not valid JSON))"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.input), c.expected) << c.input;
}

TEST(Redaction, NoSpellingOfAKeyOrAQuoteShowsASecret) {
    // Each key spelled plainly, with escapes, in other letter case; the
    // document plain, as a payload string, with its quotes spelled \u0022,
    // and as a payload inside a payload.
    const std::vector<std::string> keys = {
        "userToken",    R"(user\u0054oken)", R"(\u0075\u0073\u0065\u0072\u0054\u006f\u006b\u0065\u006e)",
        "USERTOKEN",    "terminalToken",     R"(terminal\u0054oken)",
        "authString",   "mobile",            R"(mob\u0069le)",
        "email",        "jwt",               "otp",
        R"(\u006ftp)",  "adminPin",          R"(admin\u0050in)",
        "accessToken",
    };
    const std::string secret = "S3CR3T-VALUE";
    const std::string spelledSecret = R"(S3CR3T\u002dVALUE)";
    for (const std::string& key : keys) {
        const std::string inner = R"({"status":"success","response":{")" + key + R"(":")" + spelledSecret + R"("}})";
        auto asString = [](const std::string& json) {
            std::string out;
            for (char c : json) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return out;
        };
        std::string unicodeQuotes;
        for (char c : inner) {
            if (c == '"') unicodeQuotes += R"(\u0022)";
            else if (c == '\\') unicodeQuotes += R"(\\)";
            else unicodeQuotes += c;
        }
        const std::vector<std::string> documents = {
            inner,
            R"({"header":{"authInfo":{")" + key + R"(":")" + spelledSecret + R"("}}})",
            R"({"header":{"id":"A"},"payload":")" + asString(inner) + R"("})",
            R"({"header":{"id":"A"},"payload":")" + unicodeQuotes + R"("})",
            R"({"payload":")" + asString(R"({"payload":")" + asString(inner) + R"("})") + R"("})",
            R"({")" + key + R"(":[")" + secret + R"(",{"x":")" + secret + R"("}]})",
        };
        for (const std::string& document : documents) {
            const std::string shown = redactSecrets(document);
            EXPECT_EQ(shown.find("CR3T"), std::string::npos) << document << "\n" << shown;
            EXPECT_NE(shown.find("<redacted>"), std::string::npos) << document << "\n" << shown;
        }
    }
}

TEST(Redaction, ACardNumberShowsOnlyItsLastFour) {
    for (const std::string& pan : {std::string(R"(\"4406471234560012\")"), std::string("4406471234560012"),
                                   std::string(R"(\"44064712345\\u0036\\u0030012\")")}) {
        const std::string shown = redactSecrets(R"({"payload":"{\"pan\":)" + pan + R"(}"})");
        EXPECT_EQ(shown.find("440647"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("3456"), std::string::npos) << shown;
        EXPECT_NE(shown.find("0012"), std::string::npos) << shown;
    }
    // Characters that cannot be shown as they are hide the whole number.
    EXPECT_EQ(redactSecrets(R"({"pan":"4406\u00e912"})"), R"({"pan":"<redacted>"})");
}

TEST(Redaction, ALongTextShowsItsHeadAndItsSize) {
    std::string reply = R"({"header":{"id":"A"},"payload":"[)";
    for (int i = 0; i < 2000; ++i) reply += R"({\"userToken\":\"abc\",\"name\":\"Ø\"},)";
    reply += R"({}]"})";
    const std::string shown = redactSecrets(reply, 200);
    const std::string suffix = "… (" + std::to_string(reply.size()) + " bytes)";
    ASSERT_TRUE(shown.ends_with(suffix)) << shown;
    const std::string head = shown.substr(0, shown.size() - suffix.size());
    EXPECT_LE(head.size(), 200u);
    EXPECT_GE(head.size(), 198u);  // cut at most inside a two-byte character
    EXPECT_TRUE(head.starts_with(R"({"header":{"id":"A"},"payload":"[{\"userToken\":\"<redacted>\")")) << head;
    EXPECT_EQ(shown.find("abc"), std::string::npos);
}

TEST(Redaction, AHugeSecretOrJsonNestedTooDeepIsReadWithoutShowingIt) {
    const std::string huge(1 << 20, 'a');
    EXPECT_EQ(redactSecrets(R"({"userToken":")" + huge + R"(","next":1})"), R"({"userToken":"<redacted>","next":1})");

    // JSON in a string in a string in a string is past what is read.
    const std::string deep = R"({"a":"{\"b\":\"{\\\"c\\\":\\\"{\\\\\\\"userToken\\\\\\\":1}\\\"}\"}"})";
    const std::string shown = redactSecrets(deep);
    EXPECT_EQ(shown, R"({"a":"{\"b\":\"{\\\"c\\\":\\\"…\\\"}\"}"})");

    // Deeper nesting than the parser allows is not JSON.
    EXPECT_TRUE(redactSecrets(std::string(100, '[') + std::string(100, ']')).ends_with("(200 bytes, not valid JSON)"));
}

// Handed over in parts as it is written, a text shows as it does whole,
// whichever way it is cut.
TEST(Redaction, InPartsATextShowsAsItDoesWhole) {
    std::string longText = R"({"payload":"[)";
    for (int i = 0; i < 500; ++i) longText += R"({"userToken":"abc","name":"Ø"},)";
    longText += R"({}]"})";
    const std::string inputs[] = {
        R"({"authInfo":{"userToken":"u-123","terminalToken":"t-9"},"a":[1,-2.5e3,true,null]})",
        R"({"payload":"{"status":"success","response":{"userToken":"abc"}}"})",
        "not json at all",
        "",
        R"({"userToken":"cut off mid-secret)",
        R"({"a":1} {"userToken":"x"})",
        R"({"a":12)",
        R"({"userToken":")" + std::string(100000, 'a') + R"(","next":1})",
        longText,
    };
    for (const std::string& input : inputs) {
        for (const std::size_t part : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            RedactedHead head;
            for (std::size_t at = 0; at < input.size(); at += part) head.append(std::string_view(input).substr(at, part));
            EXPECT_EQ(head.take(), redactSecrets(input)) << input.substr(0, 80) << " in parts of " << part;
        }
    }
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
