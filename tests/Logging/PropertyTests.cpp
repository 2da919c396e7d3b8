/*
 * Tests Property, the logging value that holds null, a boolean, an integer, a double, text, a list
 * or nested Properties, and toJson, which turns these values into Boost.JSON values. The first two
 * tests read each kind back through as<T>(). as<T>() gives a pointer that is null when the stored
 * kind differs. The other tests compare toJson output with parsed JSON, including values JSON
 * cannot hold.
 */
#include "Logging/Property.hpp"
#include "Logging/PropertyJson.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zelcora {
namespace {

TEST(Property, KeepsEachKindAsGiven) {
    const std::string owned = "owned";
    const std::string_view view = "view";
    const std::uint16_t port = 8080;

    EXPECT_TRUE(Property().isNull());
    EXPECT_TRUE(Property(nullptr).isNull());
    EXPECT_EQ(*Property(true).as<bool>(), true);
    // A uint16_t reads back as int64_t, so narrower and unsigned integers are stored as the one
    // signed 64-bit kind.
    EXPECT_EQ(*Property(port).as<std::int64_t>(), 8080);
    EXPECT_EQ(*Property(std::int64_t{-7}).as<std::int64_t>(), -7);
    EXPECT_EQ(*Property(12.5).as<double>(), 12.5);
    EXPECT_EQ(*Property(owned).as<std::string>(), "owned");
    EXPECT_EQ(*Property(view).as<std::string>(), "view");
}

TEST(Property, TextLiteralStaysTextAndNeverBecomesBoolean) {
    // A string literal must become text, not a boolean, although plain C++ would prefer the
    // pointer-to-bool conversion over a conversion to std::string. as<bool>() being null proves
    // the text constructor was chosen.
    const Property literal = "false";
    ASSERT_NE(literal.as<std::string>(), nullptr);
    EXPECT_EQ(*literal.as<std::string>(), "false");
    EXPECT_EQ(literal.as<bool>(), nullptr);

    // The same holds inside a brace-initialized Properties list, where the literal "true" stays
    // text.
    const Properties dictionary{{"Token", "true"}};
    EXPECT_NE(dictionary.at("Token").as<std::string>(), nullptr);
}

TEST(Property, WritesEveryKindAsItsJsonTwin) {
    const Properties properties{
        {"null", nullptr},
        {"flag", false},
        {"line", std::int64_t{42}},
        {"amount", 10.25},
        {"text", "true"},
        {"list", PropertyList{"a", Properties{{"b", 1}}}},
        {"nested", Properties{{"inner", "x"}}},
    };
    const boost::json::value expected = boost::json::parse(
        R"({"null":null,"flag":false,"line":42,"amount":10.25,"text":"true",)"
        R"("list":["a",{"b":1}],"nested":{"inner":"x"}})");
    // Both sides are Boost.JSON values, so the comparison ignores member order and formatting.
    EXPECT_EQ(boost::json::value(toJson(properties)), expected);
}

TEST(Property, NonFiniteNumberIsWrittenAsNull) {
    // Neither NaN nor infinity has a JSON number form.
    EXPECT_TRUE(toJson(Property(std::numeric_limits<double>::quiet_NaN())).is_null());
    EXPECT_TRUE(toJson(Property(std::numeric_limits<double>::infinity())).is_null());
}

// Bytes that are not UTF-8 have no JSON form either: the event goes without them.
TEST(Property, TextThatIsNotUtf8IsWrittenAsNullAndSuchAKeyLeftOut) {
    const Properties properties{{"Reference", "INV-\xC3"}, {"ok\xFF", "x"}, {"Name", "caf\xC3\xA9"}};
    // The value that is not UTF-8 keeps its key but becomes null, the key that is not UTF-8
    // removes its whole entry, and well-formed multi-byte text passes through unchanged.
    EXPECT_EQ(boost::json::value(toJson(properties)), boost::json::parse("{\"Reference\":null,\"Name\":\"caf\xC3\xA9\"}"));
}

}  // namespace
}  // namespace zelcora
