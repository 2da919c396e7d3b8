#pragma once

// Small stateless helpers that the whole SDK shares.

#include <zelcora/DebugConsole.hpp>
#include <zelcora/EnumText.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

namespace zelcora {

// Bytes as the SDK passes them around (frames, payloads, JSON text).
using Data = std::string;

// ---- console output --------------------------------------------------------

// The sink functions (setDebugSink, discardDebugLine) are public: the
// application may route or drop the console. Every console line of the SDK
// passes through debugPrint, so the sink is the one place to filter them.

namespace detail {

extern std::atomic<bool> debugOutputSilenced;
void writeDebugLine(std::string_view line);

// A console line under construction. It takes text until it reaches
// maxDebugLineLength and then ends with "…", so a line costs no more than
// its bound whatever it is given.
class DebugLine {
public:
    DebugLine() { text_.reserve(64); }
    void append(std::string_view text) { appendPiece(text, true); }
    // In double quotes, with quotes, backslashes and control characters
    // escaped, so that a line stays one line.
    void appendQuoted(std::string_view text);
    const std::string& text() const { return text_; }

private:
    // An escape sequence is not divisible: it goes whole or not at all.
    void appendPiece(std::string_view piece, bool divisible);

    std::string text_;
    bool cut_ = false;
};

}  // namespace detail

// Whether a line printed now goes anywhere. Code that builds a costly text only
// for the console asks first; debugPrint asks by itself.
inline bool isDebugOutputWanted() {
    return !detail::debugOutputSilenced.load(std::memory_order_relaxed);
}

// The shortest text that reads back as the same value, always with a
// fractional part or an exponent: 2.0, 15.000001, 1e+20, nan, -inf.
std::string decimalText(double value);
std::string decimalText(float value);

// One value in the bracketed debugging form: texts quoted and escaped, numbers
// and Booleans plain, text enumerations by their wire text, errors by their
// description.
template <class T>
void appendDebugText(detail::DebugLine& line, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        line.appendQuoted(value);
    } else if constexpr (std::same_as<T, bool>) {
        line.append(value ? "true" : "false");
    } else if constexpr (std::integral<T>) {
        line.append(std::to_string(value));
    } else if constexpr (std::floating_point<T>) {
        line.append(decimalText(value));
    } else if constexpr (TextEnum<T>) {
        line.append(rawValue(value));
    } else {
        static_assert(requires { value.description(); }, "debugPrint takes texts, numbers, Booleans, text enumerations and errors");
        line.appendQuoted(value.description());
    }
}

// The SDK's one console print: the arguments as one list, ["a", 1, true].
template <class... Args>
void debugPrint(const Args&... args) {
    if (!isDebugOutputWanted()) return;
    detail::DebugLine line;
    line.append("[");
    [[maybe_unused]] bool first = true;
    ((first ? void() : line.append(", "), first = false, appendDebugText(line, args)), ...);
    line.append("]");
    detail::writeDebugLine(line.text());
}

// ---- text and bytes --------------------------------------------------------

// The bytes read as UTF-8; bytes that are not valid UTF-8 give the empty text.
std::string asString(std::string_view bytes);

// One step through UTF-8 text at byte `at`: a whole sequence, or the bytes
// that one bad sequence takes (its lead and those that could still have
// followed it). Strict: no overlong forms, no surrogates, nothing above
// U+10FFFF.
struct Utf8Step {
    std::size_t length;
    bool valid;
};
Utf8Step utf8StepAt(std::string_view bytes, std::size_t at);

// The bytes as UTF-8 text: each sequence that is not UTF-8 (a stray or cut
// one, an overlong form, a surrogate) becomes one U+FFFD.
std::string validUtf8(std::string_view bytes);

// The UTF-8 bytes of a text.
Data asData(std::string_view text);

// The longest head of `text` of at most `limit` bytes that does not end
// inside a UTF-8 sequence.
std::string_view utf8Head(std::string_view text, std::size_t limit);

// `text` whole when it is at most `limit` bytes; else, as the console shows a
// long text, its head, "…" and its size ("abc… (5000 bytes)"), all of it
// within `limit` bytes when the limit has room for the marker.
std::string boundedText(std::string_view text, std::size_t limit);

// A case name made readable: a blank between each lower-case ASCII letter and
// an upper-case one right after it, then the first letter upper-cased and all
// others lower-cased ("connectToTerminal" gives "Connect to terminal").
std::string camelCaseToPlain(std::string_view text);

namespace detail {
std::string insertingAll(std::string_view format, const std::string_view* arguments, std::size_t count);
}  // namespace detail

// Fills the "%@" placeholders of a fixed text with the arguments, in order.
// Plain substitution: an argument's own text is never read as a format, a
// placeholder without an argument stays as it is, and extra arguments are
// ignored.
template <class... Args>
    requires(std::is_convertible_v<const Args&, std::string_view> && ...)
std::string inserting(std::string_view format, const Args&... arguments) {
    const std::string_view texts[] = {std::string_view(arguments)..., std::string_view()};
    return detail::insertingAll(format, texts, sizeof...(Args));
}

// The last component of a file path ("/a/b/Device.cpp" gives "Device.cpp");
// trailing slashes are not a component.
std::string fileName(std::string_view path);

// ---- numbers and addresses -------------------------------------------------

// The address text and port held in a socket address.
struct IpAndPort {
    std::string ip;
    std::uint16_t port = 0;

    friend bool operator==(const IpAndPort&, const IpAndPort&) = default;
};

// Reads an IPv4 or IPv6 socket address of `length` bytes; a shorter one is
// read as if zero-filled. Any other family, or no address, gives none. An IPv6
// address's scope is left out of the text.
std::optional<IpAndPort> socketAddress(const sockaddr* address, socklen_t length);

// Seconds to whole milliseconds, truncated toward zero. A product outside the
// 64-bit range saturates at the nearest end (infinities included) and NaN
// gives 0, since a plain cast would be undefined there.
std::int64_t milliseconds(double seconds);

namespace detail {
// count * num / den, truncated toward zero and saturated like milliseconds().
std::int64_t scaledSaturating(std::int64_t count, std::intmax_t num, std::intmax_t den);
}  // namespace detail

// A date as whole milliseconds since 1970-01-01 00:00:00 UTC, truncated toward
// zero: 1.5 s after 1970 is 1500, 1.5 ms before it is -1. An integer clock is
// converted from its own count, exactly, so no floating-point rounding creeps
// in; a date beyond the 64-bit range saturates as milliseconds() does.
template <class Duration>
std::int64_t millisecondsSince1970(std::chrono::time_point<std::chrono::system_clock, Duration> date) {
    using Rep = typename Duration::rep;
    const Duration sinceEpoch = date.time_since_epoch();
    if constexpr (std::is_floating_point_v<Rep>) {
        return milliseconds(std::chrono::duration<double>(sinceEpoch).count());
    } else {
        static_assert(std::is_signed_v<Rep> && sizeof(Rep) <= sizeof(std::int64_t), "a signed 64-bit clock count");
        using Scale = std::ratio_divide<typename Duration::period, std::milli>;
        return detail::scaledSaturating(sinceEpoch.count(), Scale::num, Scale::den);
    }
}

// A new random UUID in its upper-case text form.
std::string newUUIDString();

}  // namespace zelcora
