/*
 * Tests the coding layer that maps records to JSON text and back through one Fields<T>::visit
 * specialisation per record, which names each member as required or optional in the order it is
 * written. Local types Colour, Inner, Sample and Bulky get EnumText or Fields specialisations and
 * are then encoded and decoded to check member order, absent and null optionals, error reasons and
 * places, integer ranges, number spelling and UTF-8 refusal. The direct writer must match
 * Boost.JSON's serialisation, and encodedSize, appendEncoded and encodeInPieces must agree with
 * encoded. The last tests measure peak heap with HeapPeak to hold decoding within
 * decodingMemoryLimit.
 */
#include "Utilities/JsonCoding.hpp"

#include "Support/HeapCounter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace zelcora {
namespace {

enum class Colour { red, darkBlue };

}  // namespace

template <>
struct EnumText<Colour> {
    // Texts follow enumerator order, index 0 for red and 1 for darkBlue; the colour decoding error
    // lists them in this order and matching is case-sensitive, so "Red" fails.
    static constexpr std::array<std::string_view, 2> texts{"red", "darkBlue"};
};

namespace {

// Nested record with a required count and an optional note, used singly, in a list and in error
// paths such as inner.count and items[1].count.
struct Inner {
    std::int64_t count = 0;
    std::optional<std::string> note;
};

// Covers each kind the coder handles: string, bool, enum, nested record, list, string-keyed map
// and double; only name and flag are required.
struct Sample {
    std::string name;
    bool flag = false;
    std::optional<Colour> colour;
    std::optional<Inner> inner;
    std::optional<std::vector<Inner>> items;
    std::optional<std::map<std::string, std::int64_t>> stats;
    std::optional<double> amount;
};

}  // namespace

template <>
struct coding::Fields<Inner> {
    // One visit serves both directions: Io is the reader or the writer and Self is const or not,
    // so the order of calls here is the order members are written.
    template <class Io, class Self>
    static void visit(Io& io, Self& v) {
        // A missing or null required member fails decoding with the member's path.
        io.required("count", v.count);
        io.optional("note", v.note);
    }
};

template <>
struct coding::Fields<Sample> {
    template <class Io, class Self>
    static void visit(Io& io, Self& v) {
        io.required("name", v.name);
        io.required("flag", v.flag);
        io.optional("colour", v.colour);
        io.optional("inner", v.inner);
        io.optional("items", v.items);
        io.optional("stats", v.stats);
        io.optional("amount", v.amount);
    }
};

namespace {

using coding::decoded;
using coding::encoded;

TEST(JsonCoding, EncodesInDeclarationOrderAndLeavesAbsentOptionalsOut) {
    Sample s;
    s.name = "n";
    s.flag = true;
    s.colour = Colour::darkBlue;
    // A present but empty map is written as {}, unlike absent optionals, which are left out.
    s.stats = std::map<std::string, std::int64_t>{};
    auto text = encoded(s);
    ASSERT_TRUE(text);
    // inner, items and amount are unset, so they do not appear at all.
    EXPECT_EQ(*text, R"({"name":"n","flag":true,"colour":"darkBlue","stats":{}})");
}

TEST(JsonCoding, DecodesMissingAndNullOptionalsAsAbsentAndIgnoresUnknownKeys) {
    // zzz is unknown and skipped, colour is null and read as absent, and name follows flag out of
    // declared order.
    auto s = decoded<Sample>(R"({"zzz":[1,2],"flag":false,"name":"x","colour":null,"inner":{"count":3}})");
    ASSERT_TRUE(s) << s.error().reason;
    EXPECT_EQ(s->name, "x");
    EXPECT_FALSE(s->colour.has_value());
    ASSERT_TRUE(s->inner.has_value());
    EXPECT_EQ(s->inner->count, 3);
    // note is missing inside the nested object, so it stays absent rather than empty.
    EXPECT_FALSE(s->inner->note.has_value());
    EXPECT_FALSE(s->items.has_value());
}

TEST(JsonCoding, FindsMembersInAnyOrder) {
    // Declaration order, reversed, and shuffled among unknown keys: the reader
    // looks at the next member first but must not depend on it.
    const char* texts[] = {
        R"({"name":"n","flag":true,"colour":"red","inner":{"count":1,"note":"x"},"amount":2.5})",
        R"({"amount":2.5,"inner":{"note":"x","count":1},"colour":"red","flag":true,"name":"n"})",
        R"({"a":0,"flag":true,"b":1,"amount":2.5,"name":"n","inner":{"count":1,"z":2,"note":"x"},"colour":"red"})",
    };
    // All three texts must decode to one record, so each re-encodes to the same text in visit
    // order.
    for (const char* text : texts) {
        auto s = decoded<Sample>(text);
        ASSERT_TRUE(s) << text << ": " << s.error().reason;
        EXPECT_EQ(*encoded(*s), R"({"name":"n","flag":true,"colour":"red","inner":{"count":1,"note":"x"},"amount":2.5})")
            << text;
    }
}

TEST(JsonCoding, RoundTripsNestedRecords) {
    Sample s;
    // The embedded quote must be escaped on the way out and restored on the way back.
    s.name = "a\"b";
    // The second entry has no note, so an absent optional inside a list must survive the round
    // trip too.
    s.items = std::vector<Inner>{{1, "x"}, {2, std::nullopt}};
    s.stats = std::map<std::string, std::int64_t>{{"k", -5}};
    s.amount = 12.5;
    auto text = encoded(s);
    ASSERT_TRUE(text);
    auto back = decoded<Sample>(*text);
    ASSERT_TRUE(back) << back.error().reason;
    EXPECT_EQ(back->name, s.name);
    ASSERT_EQ(back->items->size(), 2u);
    EXPECT_EQ((*back->items)[0].note, "x");
    EXPECT_EQ(back->stats->at("k"), -5);
    EXPECT_EQ(back->amount, 12.5);
}

// One expected decoding failure; a null reason means only the place is checked, as for text that
// is not JSON.
struct Failing {
    const char* json;
    const char* reason;
    const char* place;  // the error's place: empty when the text is not JSON
};

TEST(JsonCoding, FailsStrictlyWithAReasonThatNamesThePathNotTheInput) {
    // Paths join members with dots, list entries with [index] and any map key with *, so the key
    // secret in the stats case never reaches the reason.
    const Failing cases[] = {
        {R"({"flag":true})", R"(Expected a value, but the key is missing or null at "name".)", "name"},
        {R"({"name":null,"flag":true})", R"(Expected a value, but the key is missing or null at "name".)", "name"},
        {R"({"name":"secret","flag":1})", R"(Expected a Boolean at "flag".)", "flag"},
        {R"({"name":1,"flag":true})", R"(Expected a string at "name".)", "name"},
        {R"({"name":"secret","flag":true,"colour":"Red"})", R"(Expected one of "red", "darkBlue" at "colour".)", "colour"},
        {R"({"name":"secret","flag":true,"inner":{"count":"1"}})", R"(Expected an integer at "inner.count".)", "inner.count"},
        {R"({"name":"secret","flag":true,"inner":{"count":1.5}})", R"(Expected an integer at "inner.count".)", "inner.count"},
        {R"({"name":"secret","flag":true,"items":[{"count":1},{"count":true}]})", R"(Expected an integer at "items[1].count".)", "items[1].count"},
        {R"({"name":"secret","flag":true,"stats":{"secret":"x"}})", R"(Expected an integer at "stats.*".)", "stats.*"},
        {R"({"name":"secret","flag":true,"amount":"1"})", R"(Expected a number at "amount".)", "amount"},
        {R"({"name":"secret","flag":true,"inner":{"count":1e30}})", R"(Expected an integer out of range at "inner.count".)", "inner.count"},
        {R"([])", R"(Expected an object at "the top level".)", "the top level"},
        {R"({"name":"secret",)", nullptr, ""},
    };
    for (const auto& c : cases) {
        auto s = decoded<Sample>(c.json);
        ASSERT_FALSE(s) << c.json;
        if (c.reason != nullptr) {
            EXPECT_EQ(s.error().reason, c.reason) << c.json;
        }
        EXPECT_EQ(s.error().place, c.place) << c.json;
        // Several cases put secret in the value or key near the failure; no reason may echo it.
        EXPECT_EQ(s.error().reason.find("secret"), std::string::npos) << c.json;
    }
}

TEST(JsonCoding, IntegersAcceptWholeNumbersInRangeOnly) {
    EXPECT_EQ(decoded<std::int64_t>("42").value(), 42);
    // 2.0 is a whole number and is accepted; 1.5 is refused, as in the failing cases above.
    EXPECT_EQ(decoded<std::int64_t>("2.0").value(), 2);
    // The lowest int64 is accepted, while 9223372036854775808 is one past the largest and fails.
    EXPECT_EQ(decoded<std::int64_t>("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(decoded<std::int64_t>("9223372036854775808"));
    EXPECT_FALSE(decoded<std::int32_t>("2147483648"));
    // Unsigned targets refuse negatives, and integers and Booleans do not convert into each other.
    EXPECT_FALSE(decoded<std::uint16_t>("-1"));
    EXPECT_FALSE(decoded<std::int64_t>("true"));
    EXPECT_FALSE(decoded<bool>("1"));
}

// The text is written directly, not through a JSON value: it must be the very
// text that Boost.JSON writes for the encoded value, numbers with a fraction
// apart (they have a test of their own below).
TEST(JsonCoding, EncodedTextIsTheSerialisedValueForEveryKind) {
    // Every ASCII byte, and characters of two, three and four bytes.
    std::string everyByte;
    // All 128 ASCII bytes, controls included, so every escape the writer makes is compared.
    for (int c = 0; c < 128; ++c) everyByte += static_cast<char>(c);
    everyByte += "\xC3\xA9 \xD8\xB1\xD9\x8A\xD8\xA7\xD9\x84 \xE2\x82\xAC \xF0\x9F\x92\xB3 \xF4\x8F\xBF\xBF";
    using Limits = std::numeric_limits<std::int64_t>;

    std::vector<Sample> samples(4);
    samples[0].name = everyByte;
    // Keys are escaped the same way as values; the empty key and both int64 extremes are included.
    samples[0].stats = std::map<std::string, std::int64_t>{{everyByte, Limits::min()}, {"", Limits::max()}, {"b", -7}};
    samples[1].name = "\"quoted\" \\ back/slash \xC3\xA9 \xF0\x9F\x92\xB3 \x7F";
    samples[1].colour = Colour::red;
    samples[1].items = std::vector<Inner>{};
    samples[2].flag = true;
    samples[2].inner = Inner{0, std::string("\b\f\n\r\t\x01\x1f")};
    samples[2].items = std::vector<Inner>{Inner{1, std::nullopt}, Inner{-2, std::string()}};
    samples[2].stats = std::map<std::string, std::int64_t>{};
    for (const Sample& sample : samples) {
        // encodeJson builds a Boost.JSON value whose serialisation is the reference text the
        // direct writer must equal byte for byte.
        auto value = coding::encodeJson(sample);
        ASSERT_TRUE(value);
        EXPECT_EQ(encoded(sample).value(), boost::json::serialize(*value));
        // Told before any of it is written, the size is the size written,
        // into room made for it after what was there.
        const std::size_t size = coding::encodedSize(sample).value();
        EXPECT_EQ(size, encoded(sample)->size());
        std::string appended = "head";
        // appendEncoded is handed the size from encodedSize and writes after the existing head,
        // which must stay intact.
        coding::appendEncoded(appended, sample, size);
        EXPECT_EQ(appended, "head" + encoded(sample).value());
        // Handed on in pieces, it is the same text.
        std::string pieces;
        // encodeInPieces gives back an error only on failure, hence EXPECT_FALSE on success.
        EXPECT_FALSE(coding::encodeInPieces(sample, [&pieces](std::string_view piece) { pieces.append(piece); }));
        EXPECT_EQ(pieces, encoded(sample).value());
    }
    // A text longer than a piece is handed on over several.
    Sample longer;
    longer.name = std::string(5000, 'x') + "\"\\" + std::string(5000, 'y');
    std::string pieces;
    std::size_t count = 0;
    EXPECT_FALSE(coding::encodeInPieces(longer, [&](std::string_view piece) { pieces.append(piece), ++count; }));
    EXPECT_EQ(pieces, encoded(longer).value());
    // Three pieces for about 10 KB of text ties this test to the writer's piece size.
    EXPECT_EQ(count, 3u);
    // Unsigned values above the int64 range are written in full.
    EXPECT_EQ(encoded(std::numeric_limits<std::uint64_t>::max()).value(), "18446744073709551615");
    EXPECT_EQ(encoded(std::vector<std::uint16_t>{0, 65535}).value(), "[0,65535]");
}

// Amounts go out as a person writes them, in the shortest text that reads back
// as the very same double.
TEST(JsonCoding, WritesNumbersInTheShortestTextThatReadsBack) {
    struct Case {
        double value;
        const char* text;
    };
    // 0.1 + 0.2 is not exactly 0.3 as a double, so seventeen digits are needed to read back the
    // same value; 9007199254740991 is still written plainly, while from 9007199254740992 on, and
    // below 0.0001, the writer takes an exponent.
    const Case cases[] = {
        {12.5, "12.5"},
        {99.99, "99.99"},
        {10.0, "10"},
        {0.1, "0.1"},
        {-7.25, "-7.25"},
        {0.0, "0"},
        {1234567.89, "1234567.89"},
        // Sums and products that round badly keep every digit they need.
        {0.1 + 0.2, "0.30000000000000004"},
        {1.005, "1.005"},
        {2.675, "2.675"},
        {1.0 / 3.0, "0.3333333333333333"},
        {19.99 * 3, "59.97"},
        {0.07 * 100, "7.000000000000001"},
        {1e15, "1000000000000000"},
        {9007199254740991.0, "9007199254740991"},
        {0.0001, "0.0001"},
        // Only the very large and very small take an exponent.
        {9007199254740992.0, "9.007199254740992e+15"},
        {1e16, "1e+16"},
        {0.00001, "1e-05"},
        {-1.5e-7, "-1.5e-07"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        Sample sample;
        sample.amount = c.value;
        auto text = encoded(sample);
        ASSERT_TRUE(text) << c.text;
        // name and flag are required and so always written, here at their defaults.
        EXPECT_EQ(*text, std::string(R"({"name":"","flag":false,"amount":)") + c.text + "}");
        // The size must agree even for exponent forms.
        EXPECT_EQ(coding::encodedSize(sample).value(), text->size()) << c.text;
        auto back = decoded<Sample>(*text);
        ASSERT_TRUE(back) << c.text;
        // Exact equality: the shortest text must still read back as the very same double.
        EXPECT_EQ(back->amount, c.value) << c.text;
    }
}

// Text goes out as UTF-8 or not at all: what a reader refuses, the writer
// refuses too, so whatever is written reads back.
TEST(JsonCoding, RefusesToEncodeTextThatIsNotUtf8) {
    // valid is the expected verdict, checked first against Boost.JSON's parser so the writer's
    // rule matches the reader's.
    const struct {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"lone continuation byte", "a\x80z", false},
        {"continuation bytes only", "\xBF\xBF", false},
        {"two-byte sequence cut at the end", "ab\xC3", false},
        {"two-byte sequence cut by ASCII", "\xC3" "A", false},
        {"three-byte sequence cut", "\xE2\x82", false},
        {"four-byte sequence cut", "\xF0\x9F\x92", false},
        {"overlong slash in two bytes", "\xC0\xAF", false},
        {"overlong in three bytes", "\xE0\x80\xAF", false},
        {"overlong in four bytes", "\xF0\x80\x80\xAF", false},
        {"first surrogate", "\xED\xA0\x80", false},
        {"last surrogate", "\xED\xBF\xBF", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"a byte never in UTF-8", "\xFF", false},
        {"invalid far into a long text", std::string(40, 'a') + "\xE9t\xE9" + std::string(40, 'b'), false},
        {"two bytes", "caf\xC3\xA9", true},
        {"Arabic", "\xD8\xB1\xD9\x8A\xD8\xA7\xD9\x84", true},
        {"three bytes, either side of the surrogates", "\xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", true},
        {"four bytes, up to U+10FFFF", "\xF0\x9F\x92\xB3 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader's own verdict on the bytes, for the same answer.
        boost::system::error_code ec;
        // Wrapped in quotes, the bytes form a JSON string the parser accepts only if they are
        // valid UTF-8.
        boost::json::parse("\"" + c.text + "\"", ec);
        EXPECT_EQ(!ec, c.valid);

        Sample sample;
        sample.name = c.text;
        sample.stats = std::map<std::string, std::int64_t>{{"k", 1}};
        Sample keyed;
        // keyed puts the same bytes in a map key, so keys get the same check as values.
        keyed.stats = std::map<std::string, std::int64_t>{{c.text, 1}};
        for (const Sample& s : {sample, keyed}) {
            const auto text = encoded(s);
            const auto value = coding::encodeJson(s);
            const auto size = coding::encodedSize(s);
            if (c.valid) {
                ASSERT_TRUE(text);
                ASSERT_TRUE(value);
                EXPECT_EQ(*text, boost::json::serialize(*value));
                EXPECT_EQ(size.value(), text->size());
                auto back = decoded<Sample>(*text);
                ASSERT_TRUE(back) << back.error().reason;
                EXPECT_EQ(back->name, s.name);
                EXPECT_EQ(back->stats, s.stats);
            } else {
                ASSERT_FALSE(text);
                EXPECT_EQ(text.error().reason, "A text that is not valid UTF-8 cannot be written as JSON.");
                EXPECT_FALSE(value);
                // encoded, encodedSize and encodeInPieces refuse with the same reason, while
                // encodeJson only reports failure.
                ASSERT_FALSE(size);
                EXPECT_EQ(size.error().reason, text.error().reason);
                const auto inPieces = coding::encodeInPieces(s, [](std::string_view) {});
                // Here a non-empty result from encodeInPieces is the error itself.
                ASSERT_TRUE(inPieces);
                EXPECT_EQ(inPieces->reason, text.error().reason);
            }
        }
    }
}

TEST(JsonCoding, RefusesToEncodeNonFiniteNumbers) {
    // NaN and both infinities are each refused.
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        Sample s;
        s.amount = d;
        auto text = encoded(s);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().reason, "A number that is not finite cannot be written as JSON.");
        EXPECT_FALSE(coding::encodeJson(s));
        ASSERT_FALSE(coding::encodedSize(s));
        EXPECT_EQ(coding::encodedSize(s).error().reason, text.error().reason);
    }
}

}  // namespace
}  // namespace zelcora

namespace zelcora {
namespace {

// `item` repeated between `head` and `tail` to about `size` bytes.
std::string repeatedText(const std::string& head, const std::string& item, const std::string& tail, std::size_t size) {
    // Adds item until the text reaches at least size, so it can overshoot by up to item.size() -
    // 1; the reserve covers that overshoot plus the tail, and a size no larger than head gives
    // head + tail alone.
    std::string text = head;
    text.reserve(size + item.size() + tail.size());
    while (text.size() < size) text += item;
    return text + tail;
}

TEST(JsonCoding, DecodingStaysWithinItsAllowanceWhateverTheTextHolds) {
    // Tiny values, whose trees take 15 to 30 times their text, under an
    // unknown key and under keys that the record reads. Half a megabyte of
    // them fits; at the message limit they fail, within the allowance.
    const std::string name = R"({"name":"n","flag":true,)";
    struct Shape {
        std::string head, item, tail;
    };
    const Shape shapes[] = {
        {name + R"("unknown":[)", "0,", "0]}"},
        {name + R"("unknown":[)", "[],", "[]]}"},
        {name + R"("unknown":[)", R"("",)", R"(""]})"},
        {name + R"("items":[)", "{},", "{}]}"},
        {name + R"("stats":{"a":0)", R"(,"b":0)", "}}"},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.head + shape.item);
        // 512 << 10 is 512 KiB; such a text may fail for other reasons, as the items shape does,
        // but never for memory.
        auto fits = decoded<Sample>(repeatedText(shape.head, shape.item, shape.tail, 512 << 10));
        if (!fits) {
            EXPECT_NE(fits.error().description(), coding::decodingMemoryExhaustedText);
        }

        // 4 << 20 is 4 MiB of text, which must fail with the memory text.
        const std::string text = repeatedText(shape.head, shape.item, shape.tail, 4 << 20);
        // Created just before decoding, so its peak is taken over the decode.
        testsupport::HeapPeak peak;
        auto result = decoded<Sample>(text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description(), coding::decodingMemoryExhaustedText);
        EXPECT_LE(peak.bytes(), coding::decodingMemoryLimit);
    }
}

// A record far larger than its text: `{}` makes 4 KiB.
struct Bulky {
    // 4096 bytes per record, though each decodes from {} because its Fields names no members.
    std::array<char, 4096> bytes{};
};

}  // namespace

template <>
struct coding::Fields<Bulky> {
    // An empty visit, so every object decodes to a default Bulky and any keys in it are skipped.
    template <class Io, class Self>
    static void visit(Io&, Self&) {}
};

namespace {

TEST(JsonCoding, TheRecordsMadeCountAgainstTheAllowanceBeforeTheyAreMade) {
    struct Case {
        std::size_t entries;
        bool fits;
    };
    // 20 MiB of records from 15 KiB of text fit; 40 MiB do not.
    for (const Case c : {Case{5000, true}, Case{10000, false}}) {
        // Each entry adds the three characters ,{} so 3 * entries - 1 yields exactly entries
        // objects: for 5000, "{}" plus 4999 ",{}" is 14999 characters.
        const std::string text = "[" + repeatedText("{}", ",{}", "", 3 * c.entries - 1) + "]";
        testsupport::HeapPeak peak;
        auto list = decoded<std::vector<Bulky>>(text);
        if (c.fits) {
            ASSERT_TRUE(list) << list.error().reason;
            EXPECT_EQ(list->size(), c.entries);
        } else {
            ASSERT_FALSE(list);
            EXPECT_EQ(list.error().description(), coding::decodingMemoryExhaustedText);
            // The refusal is placed at the top level, on the list itself, rather than at any
            // entry.
            EXPECT_EQ(list.error().place, "the top level");
            EXPECT_LE(peak.bytes(), coding::decodingMemoryLimit);
        }
    }
}

TEST(JsonCoding, AnArrayOfTheWrongEntriesFailsAtItsFirst) {
    // 100,000 short strings where records belong: the first entry fails, in
    // memory within the allowance.
    const std::string text = repeatedText(R"({"name":"n","flag":true,"items":[)", R"("abcdef",)", R"("x"]})", 1 << 20);
    testsupport::HeapPeak peak;
    auto result = decoded<Sample>(text);
    ASSERT_FALSE(result);
    // Only items[0] is named, so decoding stopped at the first entry.
    EXPECT_EQ(result.error().description(), R"(Expected an object at "items[0]".)");
    EXPECT_LE(peak.bytes(), coding::decodingMemoryLimit);
}

}  // namespace
}  // namespace zelcora
