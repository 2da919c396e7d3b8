/*
 * Tests the shared helpers for text, time, socket addresses, debug lines and ids. Most tests keep
 * a table of inputs and expected outputs and loop over it, streaming or tracing the input so that
 * a failing case names itself. The DebugPrint fixture replaces the process-wide debug sink with a
 * collector and puts back the null sink after each test. The id tests draw from a second thread
 * and from a child made by testsupport::runInForkedChild, to check that generators never repeat
 * each other.
 */
#include "Utilities/Constants.hpp"
#include "Utilities/Utils.hpp"

#include "Support/ForkedChild.hpp"

#include <zelcora/MessageTransportError.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelcora {
namespace {

// This enum exists only so that debugPrint can be given an enum value. The EnumText specialisation
// below gives it its text, which is printed without quotes.
enum class Step { connectToTerminal };

}  // namespace

template <>
struct EnumText<Step> {
    static constexpr std::array<std::string_view, 1> texts{"connectToTerminal"};
};

namespace {

// A blank goes in only between a lower-case ASCII letter and the upper-case letter after it, and
// every letter but the first is then lowered. So "ABC" stays one word, "Abc", and in "user2Name"
// the digit blocks the split, giving "User2name".
TEST(CamelCaseToPlain, SplitsAtLowerUpperPairsAndCapitalisesOnlyTheFirstLetter) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"a", "A"},
        {"ABC", "Abc"},
        {"user2Name", "User2name"},
        {"terminalRequested", "Terminal requested"},
        {"connectToTerminal", "Connect to terminal"},
        {"getReconciliation", "Get reconciliation"},
        {"peerClosed.", "Peer closed."},
        {"needsToUpdatePaymentPlugIn", "Needs to update payment plug in"},
        {"already Plain", "Already plain"},
        // Only ASCII letters take part: no blank before or after a non-ASCII letter.
        {"caf\xC3\xA9" "Bar", "Caf\xC3\xA9" "bar"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(camelCaseToPlain(c.input), c.expected) << c.input;
    }
}

TEST(Inserting, FillsPlaceholdersInOrderByPlainSubstitution) {
    EXPECT_EQ(inserting(constants::logoutReason, "Manual."), "User has logged out. Case: Manual.");
    EXPECT_EQ(inserting(constants::missingUserToken, "verification"), "User token is missing for verification success.");
    EXPECT_EQ(inserting(constants::jobRestrictionReason, "started", "inProgress"),
              "Job cannot be started while in status: inProgress.");
    EXPECT_EQ(inserting(constants::websocketDisconnectionReason, std::string("Peer closed.")),
              "Web socket has disconnected. Case: Peer closed.");
}

// Only "%@" is a placeholder. Arguments are inserted as they are and are never scanned again, so
// "%@%s%n" fills the first slot unchanged, and in "100% %d" neither the bare percent nor the "%d"
// is touched.
TEST(Inserting, NeverReadsArgumentsOrOtherPercentSignsAsFormats) {
    // An argument that holds a placeholder or a printf conversion stays as it is.
    EXPECT_EQ(inserting("%@ and %@", "%@%s%n", "b"), "%@%s%n and b");
    EXPECT_EQ(inserting("100% %d %@", "x"), "100% %d x");
    // Missing arguments leave their placeholders; extra ones are ignored.
    EXPECT_EQ(inserting("%@ then %@", "a"), "a then %@");
    EXPECT_EQ(inserting("no placeholder", "a", "b"), "no placeholder");
    EXPECT_EQ(inserting("%@"), "%@");
}

// asString gives the empty text rather than a partial one when any byte is invalid, as in
// "ok\xC3(". A string of length 3 keeps its embedded NUL.
TEST(AsString, GivesTheEmptyTextForInvalidUtf8) {
    EXPECT_EQ(asString("plain"), "plain");
    EXPECT_EQ(asString("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(asString(std::string("a\0b", 3)), std::string("a\0b", 3));
    const char* invalid[] = {
        "\x80",              // lone continuation byte
        "\xC3",              // truncated sequence
        "\xE2\x82",          // truncated sequence
        "\xC0\xAF",          // overlong form
        "\xE0\x80\xAF",      // overlong form
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",
        "ok\xC3(",
    };
    for (const char* bytes : invalid) {
        EXPECT_EQ(asString(bytes), "") << ::testing::PrintToString(std::string(bytes));
    }
    // asData keeps the bytes unchanged.
    EXPECT_EQ(asData("caf\xC3\xA9"), Data("caf\xC3\xA9"));
}

// Counting the replacement marks: \xC0 can never start a sequence and \xAF is a lone continuation
// byte, so the overlong form gives two marks. A surrogate gives three and a sequence past U+10FFFF
// gives four, but a valid start cut off by "(" gives just one.
TEST(ValidUtf8, ReplacesEachBadSequenceWithOneReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"desk\xFF\xFE", "desk" + r + r},        // two stray bytes, two marks
        {"\x80\x80", r + r},                      // lone continuation bytes
        {"ok\xE2\x82(", "ok" + r + "("},          // a cut sequence is one mark
        {"\xF0\x9F\x98", r},                     // cut at the end
        {"\xC0\xAF", r + r},                      // overlong: neither byte can start or continue
        {"\xED\xA0\x80", r + r + r},              // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},     // past U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(validUtf8(c.bytes), c.text);
        // The repaired text must itself pass asString unchanged.
        EXPECT_EQ(asString(c.text), c.text) << "valid UTF-8";
    }
}

// With a bound of 20 and a 14-byte marker (a 3-byte ellipsis plus " (21 bytes)"), 6 bytes remain
// for text. So 21 a's keep 6. With Ø, "a" plus two Ø is 5 bytes and a third would make 7. With €,
// "a€" is 4 and "a€€" would make 7. A single 😀 is 4 bytes. The marker is 14 bytes only while the
// count has two digits.
TEST(BoundedText, KeepsWhatFitsAndCutsTheRestOnACharacterBoundaryWithItsSize) {
    // Within 20 bytes; a cut text's marker, "… (NN bytes)", takes 14 of them.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"reading card", "reading card"},
        {std::string(20, 'a'), std::string(20, 'a')},
        {std::string(21, 'a'), "aaaaaa… (21 bytes)"},
        {"aØØØØØØØØØØØ", "aØØ… (23 bytes)"},  // Ø is 2 bytes
        {"a€€€€€€€", "a€… (22 bytes)"},      // € is 3
        {"😀😀😀😀😀😀", "😀… (24 bytes)"},    // 😀 is 4
    };
    for (const auto& c : cases) {
        const std::string bounded = boundedText(c.text, 20);
        EXPECT_EQ(bounded, c.expected) << c.text;
        EXPECT_LE(bounded.size(), 20u);
        EXPECT_EQ(asString(bounded), bounded) << "valid UTF-8";
    }
}

// A trailing slash is dropped before the last component is taken, so "/a/b/" gives "b". The root
// "/" and the empty path come back unchanged.
TEST(FileName, TakesTheLastPathComponent) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/home/dev/project/src/Connectivity/ZelcoraDevice.cpp", "ZelcoraDevice.cpp"},
        {"ZelcoraDevice.cpp", "ZelcoraDevice.cpp"},
        {"src/archive.tar.gz", "archive.tar.gz"},
        {"/a/b/", "b"},
        {"/", "/"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileName(c.path), c.expected) << c.path;
    }
}

TEST(SocketAddress, ReadsIPv4AndIPv6AddressesAndTheirPorts) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // The port is stored in network byte order and must read back as 8080.
    v4.sin_port = htons(8080);
    ASSERT_EQ(inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr), 1);
    EXPECT_EQ(socketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4), (IpAndPort{"192.168.1.20", 8080}));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    v6.sin6_scope_id = 3;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1:2", &v6.sin6_addr), 1);
    // The scope is not part of the text.
    EXPECT_EQ(socketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6), (IpAndPort{"fe80::1:2", 443}));

    // Data shorter than the structure reads as if zero-filled.
    EXPECT_EQ(socketAddress(reinterpret_cast<const sockaddr*>(&v4), 4), (IpAndPort{"0.0.0.0", 8080}));
}

// A link-layer family, a length of zero and a null pointer each give no address.
TEST(SocketAddress, GivesNothingForOtherFamiliesOrNoAddress) {
    sockaddr_storage linkLayer{};
    linkLayer.ss_family = AF_PACKET;
    EXPECT_FALSE(socketAddress(reinterpret_cast<const sockaddr*>(&linkLayer), sizeof linkLayer));
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    EXPECT_FALSE(socketAddress(reinterpret_cast<const sockaddr*>(&v4), 0));
    EXPECT_FALSE(socketAddress(nullptr, sizeof v4));
}

TEST(Milliseconds, TruncatesTowardZeroAndSaturatesOutsideTheRange) {
    using Limits = std::numeric_limits<std::int64_t>;
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        std::int64_t expected;
    } cases[] = {
        {1.9999, 1999},
        {-0.5, -500},
        {0.0009, 0},
        {-0.0009, 0},
        {1700000000.5, 1700000000500},
        {std::nan(""), 0},
        {infinity, Limits::max()},
        {-infinity, Limits::min()},
        {1e300, Limits::max()},
        {-1e300, Limits::min()},
        // 2^63 milliseconds is one past the largest value; -2^63 is the smallest.
        {9223372036854775.808, Limits::max()},
        {-9223372036854775.808, Limits::min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(milliseconds(c.seconds), c.expected) << c.seconds;
    }
}

// Here the clock's integer ticks are converted directly, so -1500 microseconds truncates toward
// zero to -1. 1001 ms stays exactly 1001.
TEST(MillisecondsSince1970, TruncatesTowardZeroExactlyOverTheClocksWholeRange) {
    using namespace std::chrono;
    using Clock = system_clock;
    const struct {
        Clock::time_point date;
        std::int64_t expected;
    } cases[] = {
        {Clock::time_point{}, 0},
        {Clock::time_point{1500ms}, 1500},
        {Clock::time_point{-1500us}, -1},
        {Clock::time_point{-999us}, 0},
        {Clock::time_point{999us}, 0},
        // Through a double of seconds this would come out as 1000.
        {Clock::time_point{1001ms}, 1001},
        {Clock::time_point{1709650800123ms}, 1709650800123},
        // The clock's own ends lie well inside the 64-bit range of milliseconds.
        {Clock::time_point::max(), duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count()},
        {Clock::time_point::min(), duration_cast<std::chrono::milliseconds>(Clock::duration::min()).count()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(millisecondsSince1970(c.date), c.expected) << c.date.time_since_epoch().count();
    }
    // The clock's minimum is one tick further from zero than its maximum. Truncating toward zero
    // to whole milliseconds removes that tick, so the two results are exact negatives.
    EXPECT_EQ(millisecondsSince1970(Clock::time_point::min()), -(millisecondsSince1970(Clock::time_point::max())));
}

TEST(MillisecondsSince1970, SaturatesWhereTheDateLiesBeyondTheRange) {
    using namespace std::chrono;
    using Limits = std::numeric_limits<std::int64_t>;
    using Days = time_point<system_clock, duration<std::int64_t, std::ratio<86400>>>;
    using Seconds = time_point<system_clock, duration<double>>;
    // One day is 86,400,000 ms. With 64-bit day counts, the end values must clamp rather than
    // overflow in the multiplication.
    EXPECT_EQ(millisecondsSince1970(Days{Days::duration{1}}), 86'400'000);
    EXPECT_EQ(millisecondsSince1970(Days{Days::duration{-1}}), -86'400'000);
    EXPECT_EQ(millisecondsSince1970(Days::max()), Limits::max());
    EXPECT_EQ(millisecondsSince1970(Days::min()), Limits::min());
    // One day too many for the range, as 2^63 ms lies 106751991167 days and a bit after 1970.
    EXPECT_EQ(millisecondsSince1970(Days{Days::duration{106'751'991'167}}), 106'751'991'167 * 86'400'000);
    EXPECT_EQ(millisecondsSince1970(Days{Days::duration{106'751'991'168}}), Limits::max());

    // A double duration of -0.0015 s is -1.5 ms, which truncates to -1.
    EXPECT_EQ(millisecondsSince1970(Seconds{Seconds::duration{-0.0015}}), -1);
    EXPECT_EQ(millisecondsSince1970(Seconds{Seconds::duration{1e300}}), Limits::max());
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_EQ(millisecondsSince1970(Seconds{Seconds::duration{-infinity}}), Limits::min());
    EXPECT_EQ(millisecondsSince1970(Seconds{Seconds::duration{std::nan("")}}), 0);
}

// Whole values still get ".0", and very large ones switch to exponent form. A float is written
// with its own shortest digits, 15.000001, not with the longer digits of its double widening.
TEST(DecimalText, WritesTheShortestTextWithAFractionalPart) {
    EXPECT_EQ(decimalText(2.0), "2.0");
    EXPECT_EQ(decimalText(-0.5), "-0.5");
    EXPECT_EQ(decimalText(0.1), "0.1");
    EXPECT_EQ(decimalText(0.15f * 100.0f), "15.000001");
    EXPECT_EQ(decimalText(1e20), "1e+20");
    EXPECT_EQ(decimalText(std::nan("")), "nan");
    EXPECT_EQ(decimalText(-std::numeric_limits<float>::infinity()), "-inf");
}

class DebugPrint : public ::testing::Test {
protected:
    void SetUp() override {
        // The collector captures this fixture, so the sink must not outlive it.
        setDebugSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // Restoring the null sink here keeps later tests from calling a lambda whose fixture has been
    // destroyed.
    void TearDown() override { setDebugSink(nullptr); }

    std::vector<std::string> lines;
};

// Texts are quoted, numbers and booleans are bare, an enum prints its EnumText text and an error
// prints its description. A call with no arguments still writes "[]".
TEST_F(DebugPrint, WritesTheArgumentsAsOneBracketedLine) {
    debugPrint("Connected to", std::string("10.0.0.2"), 8080, true, 1.5, Step::connectToTerminal);
    debugPrint();
    debugPrint(MessageTransportError::timedOut());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"(["Connected to", "10.0.0.2", 8080, true, 1.5, connectToTerminal])");
    EXPECT_EQ(lines[1], "[]");
    EXPECT_EQ(lines[2], R"(["Request timed out. Reason: Processing time exceeded set timeout."])");
}

TEST_F(DebugPrint, EscapesTextsSoThatALineStaysOneLine) {
    debugPrint(std::string("say \"hi\"\\\n\t\r\x01", 13), 2.0f);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"(["say \"hi\"\\\n\t\r\u{1}", 2.0])");
}

// Each input is far past the bound. Each line must end with the ellipsis and lie within 8 bytes of
// maxDebugLineLength. That slack covers an escape or multibyte character that is dropped whole at
// the cut.
TEST_F(DebugPrint, ALineEndsAtItsBoundWhateverItIsGiven) {
    const std::string ellipsis = "…";
    std::string twoByteLetters;
    for (int i = 0; i < 5000; ++i) twoByteLetters += "Ø";
    debugPrint("plain", std::string(1 << 20, 'a'));
    debugPrint(std::string(1 << 20, '\x01'));
    debugPrint(std::string(1 << 20, '"'), 1);
    debugPrint("x" + twoByteLetters);
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), maxDebugLineLength);
        EXPECT_GE(line.size(), maxDebugLineLength - 8);
        ASSERT_TRUE(line.ends_with(ellipsis)) << line.substr(line.size() - 20);
    }
    // Escapes are never cut in two, nor are UTF-8 sequences.
    const auto beforeEllipsis = [&](const std::string& line) { return line.substr(0, line.size() - ellipsis.size()); };
    EXPECT_TRUE(beforeEllipsis(lines[1]).ends_with("\\u{1}"));
    EXPECT_TRUE(beforeEllipsis(lines[2]).ends_with("\\\""));
    EXPECT_TRUE(beforeEllipsis(lines[3]).ends_with("Ø"));
}

// Only discardDebugLine makes isDebugOutputWanted false. Any other sink, and the null sink that
// restores the default, makes it true.
TEST(DebugSink, OnlyTheDiscardingSinkSilencesTheConsole) {
    setDebugSink(discardDebugLine);
    EXPECT_FALSE(isDebugOutputWanted());
    debugPrint("dropped");

    // Any other sink is called with every line, even one that ignores them.
    std::vector<std::string> lines;
    setDebugSink([&lines](std::string_view line) { lines.emplace_back(line); });
    EXPECT_TRUE(isDebugOutputWanted());
    debugPrint("kept");
    EXPECT_EQ(lines, std::vector<std::string>{R"(["kept"])"});

    setDebugSink(discardDebugLine);
    // Setting null after the discarding sink restores the default and leaves the null sink for
    // later tests.
    setDebugSink(nullptr);
    EXPECT_TRUE(isDebugOutputWanted());
}

// The layout is 8-4-4-4-12 hex digits, with hyphens at 8, 13, 18 and 23 and only upper-case hex
// letters.
TEST(NewUUIDString, IsUpperCaseAndNewEveryTime) {
    const std::string first = newUUIDString();
    const std::string second = newUUIDString();
    EXPECT_NE(first, second);
    for (const std::string& id : {first, second}) {
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(id[i], '-') << id;
            } else {
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'A' && id[i] <= 'F')) << id;
            }
        }
    }
}

// Each thread draws from a generator of its own: seeded from the system's
// randomness, two threads never repeat each other's ids.
TEST(NewUUIDString, IsARandomVersion4UuidInEveryThread) {
    constexpr std::size_t perThread = 2000;
    std::vector<std::string> ids[2];
    std::thread other([&ids] {
        for (std::size_t i = 0; i < perThread; ++i) ids[1].push_back(newUUIDString());
    });
    for (std::size_t i = 0; i < perThread; ++i) ids[0].push_back(newUUIDString());
    other.join();
    std::set<std::string> distinct;
    for (const auto& list : ids) {
        for (const std::string& id : list) {
            distinct.insert(id);
            ASSERT_EQ(id.size(), 36u);
            EXPECT_EQ(id[14], '4') << id;
            EXPECT_NE(std::string_view("89AB").find(id[19]), std::string_view::npos) << id;
        }
    }
    EXPECT_EQ(distinct.size(), 2 * perThread);
}

// A forked child starts with a copy of the forking thread's generator: drawn
// from as it is, it would give the parent's next ids.
TEST(NewUUIDString, AForkedChildDrawsIdsOfItsOwn) {
    constexpr std::size_t each = 1000;
    // Drawing once here seeds this thread's generator, so the child inherits seeded state. The
    // test then requires the child's 1000 ids and the parent's next 1000 to be all distinct.
    newUUIDString();  // this thread's generator is seeded before the fork
    const auto child = testsupport::runInForkedChild([] {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < each; ++i) ids.push_back(newUUIDString());
        return ids;
    });
    // The child's result comes back holding the vector its lambda returned.
    ASSERT_TRUE(child);
    ASSERT_EQ(child->size(), each);
    std::set<std::string> distinct(child->begin(), child->end());
    for (std::size_t i = 0; i < each; ++i) distinct.insert(newUUIDString());
    EXPECT_EQ(distinct.size(), 2 * each);
}

}  // namespace
}  // namespace zelcora
