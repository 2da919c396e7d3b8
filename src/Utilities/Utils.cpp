/*
 * Implements the SDK's shared helpers. On the console path, debugPrint builds a bounded DebugLine
 * and writeDebugLine hands it to the application's sink, or to stdout when none is set. The sink
 * and the silenced flag are set together by setDebugSink under one mutex. Strict UTF-8 stepping
 * underlies validation, repair and cutting text without splitting a character. The file also holds
 * placeholder, name and path text helpers, saturating time conversions, socket address reading,
 * and random UUIDs drawn from a per-thread engine that is reseeded after a fork.
 */
#include "Utilities/Utils.hpp"

#include "Utilities/ProcessFork.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

namespace zelcora {

// ---- console output --------------------------------------------------------

namespace {

// What marks a text cut short, on the console and elsewhere.
constexpr std::string_view ellipsis = "…";

// Function-local statics are built on first use, so a print made during another file's static
// initialization still finds the mutex and sink ready.
std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

DebugSink& currentSink() {
    static DebugSink sink;
    return sink;
}

}  // namespace

// Does nothing by itself; setDebugSink recognises this exact function pointer and then sets the
// silenced flag, so debugPrint skips building lines at all.
void discardDebugLine(std::string_view) {}

// Only a plain function pointer equal to discardDebugLine counts as silencing; a lambda or other
// callable that drops lines still leaves debugPrint formatting them.
void setDebugSink(DebugSink sink) {
    using Function = void (*)(std::string_view);
    const Function* function = sink.target<Function>();
    const bool silenced = function != nullptr && *function == &discardDebugLine;
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
    // Stored while the lock is held, so the sink and the flag change together; readers load it
    // relaxed, without the lock.
    detail::debugOutputSilenced.store(silenced, std::memory_order_relaxed);
}

namespace detail {

// Starts false: with no sink set, lines go to stdout.
std::atomic<bool> debugOutputSilenced{false};

// The mutex keeps lines from different threads whole and in order. The default path writes the
// line and its newline in one fwrite and flushes at once.
void writeDebugLine(std::string_view line) {
    std::lock_guard lock(sinkMutex());
    if (currentSink()) return currentSink()(line);
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// Keeps the line within maxDebugLineLength by reserving room for the ellipsis. For example, if the
// bound were 10 and the ellipsis took 3 bytes, room would be 7. With 5 bytes held, a divisible
// 4-byte piece gets its 2-byte UTF-8-safe head, then the ellipsis. An escape gets only the
// ellipsis. After the cut, every later piece is dropped.
void DebugLine::appendPiece(std::string_view piece, bool divisible) {
    if (cut_) return;
    constexpr std::size_t room = maxDebugLineLength - ellipsis.size();
    if (text_.size() + piece.size() <= room) {
        text_.append(piece);
        return;
    }
    if (divisible && text_.size() < room) text_.append(utf8Head(piece, room - text_.size()));
    text_.append(ellipsis);
    cut_ = true;
}

void DebugLine::appendQuoted(std::string_view text) {
    // Every byte shows as one or more: what lies past the bound never shows,
    // and the line is cut before it is reached.
    text = text.substr(0, maxDebugLineLength);
    append("\"");
    std::size_t run = 0;  // start of the characters not yet appended
    // Runs of plain bytes, including UTF-8 bytes at or above 0x80, are appended in one piece. Only
    // quotes, backslashes, controls and DEL break a run.
    for (std::size_t i = 0; i < text.size() && !cut_; ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (c != '"' && c != '\\' && u >= 0x20 && u != 0x7f) continue;
        append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': appendPiece("\\\"", false); break;
            case '\\': appendPiece("\\\\", false); break;
            case '\n': appendPiece("\\n", false); break;
            case '\r': appendPiece("\\r", false); break;
            case '\t': appendPiece("\\t", false); break;
            case '\0': appendPiece("\\0", false); break;
            default: {
                char escaped[8];
                const int length = std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(u));
                appendPiece(std::string_view(escaped, static_cast<std::size_t>(length)), false);
            }
        }
    }
    if (run < text.size()) append(text.substr(run));
    append("\"");
}

}  // namespace detail

namespace {

// to_chars without a format gives the shortest text that reads back to the same value. The buffer
// of 64 holds any float or double in that form.
template <class Float>
std::string shortestText(Float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // A whole number still reads as a floating-point one: 2.0, not 2.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string decimalText(double value) {
    return shortestText(value);
}

std::string decimalText(float value) {
    return shortestText(value);
}

// ---- text and bytes --------------------------------------------------------

Utf8Step utf8StepAt(std::string_view bytes, std::size_t at) {
    // Requires at < bytes.size(). Continuation bytes, C0, C1 and F5–FF as leads give one invalid
    // byte.
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    // The second byte's range is narrower after some leads: that is what
    // rules out overlong forms, surrogates and code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t taken = 1;
    // Stops at the first byte outside the allowed range or at the end of input. A bad sequence
    // takes the lead plus the continuations that matched. E2 82 followed by 'a' gives {2, false};
    // E0 80 gives {1, false}, and the 80 is then stepped on its own.
    for (; taken < length && at + taken < bytes.size(); ++taken) {
        const auto next = static_cast<unsigned char>(bytes[at + taken]);
        if (next < low || next > high) break;
        low = 0x80;
        high = 0xBF;
    }
    return {taken, taken == length};
}

namespace {

// Empty input is valid.
bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = utf8StepAt(bytes, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

bool isLowerAscii(char c) { return c >= 'a' && c <= 'z'; }
bool isUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }
char toUpperAscii(char c) { return isLowerAscii(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char toLowerAscii(char c) { return isUpperAscii(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string asString(std::string_view bytes) {
    return isValidUtf8(bytes) ? std::string(bytes) : std::string();
}

Data asData(std::string_view text) {
    return Data(text);
}

std::string validUtf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = utf8StepAt(bytes, i);
        // Each invalid step becomes one replacement however many bytes it took, so E2 82 'a'
        // becomes U+FFFD then 'a'.
        if (step.valid) text.append(bytes.substr(i, step.length));
        else text.append(replacement);
        i += step.length;
    }
    return text;
}

std::string_view utf8Head(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t fits = limit;
    while (fits > 0 && (static_cast<unsigned char>(text[fits]) & 0xC0) == 0x80) --fits;
    return text.substr(0, fits);
}

std::string boundedText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::string marker(ellipsis);
    // For a 5000-byte text the marker is the ellipsis plus " (5000 bytes)", 13 bytes. With limit
    // 100 the head gets 100 minus the marker's size. When the limit cannot hold the marker, the
    // head is empty and only the marker is returned.
    marker += " (" + std::to_string(text.size()) + " bytes)";
    const std::string_view head = utf8Head(text, limit > marker.size() ? limit - marker.size() : 0);
    std::string bounded;
    bounded.reserve(head.size() + marker.size());  // no growth past the bound
    bounded.append(head).append(marker);
    return bounded;
}

std::string camelCaseToPlain(std::string_view text) {
    std::string spaced;
    // A blank goes only between a lower-case letter and the upper-case one after it, so at most
    // one per two bytes.
    spaced.reserve(text.size() + text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        spaced += text[i];
        // Upper-case runs are not split: "getHTTPInfo" becomes "get HTTPInfo", then "Get
        // httpinfo".
        if (i + 1 < text.size() && isLowerAscii(text[i]) && isUpperAscii(text[i + 1])) spaced += ' ';
    }
    for (std::size_t i = 0; i < spaced.size(); ++i) {
        spaced[i] = i == 0 ? toUpperAscii(spaced[i]) : toLowerAscii(spaced[i]);
    }
    return spaced;
}

namespace detail {

std::string insertingAll(std::string_view format, const std::string_view* arguments, std::size_t count) {
    static constexpr std::string_view placeholder = "%@";
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0;
    std::size_t used = 0;
    // Searching always resumes in the format after the last placeholder and never in the output,
    // so an argument holding "%@" stays literal. Once arguments run out, the rest of the format,
    // placeholders included, is copied by the tail append: "%@ to %@" with one argument "a" gives
    // "a to %@".
    for (std::size_t at = format.find(placeholder); at != std::string_view::npos && used < count;
         at = format.find(placeholder, next)) {
        out += format.substr(next, at - next);
        out += arguments[used++];
        next = at + placeholder.size();
    }
    out += format.substr(next);
    return out;
}

}  // namespace detail

std::string fileName(std::string_view path) {
    // "/a/b/" trims to "/a/b" and gives "b". A path with no slash comes back whole. An all-slash
    // path gives "/", and an empty one gives empty.
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? std::string() : std::string("/");
    const std::string_view trimmed = path.substr(0, end + 1);
    const std::size_t slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// ---- numbers and addresses -------------------------------------------------

std::optional<IpAndPort> socketAddress(const sockaddr* address, socklen_t length) {
    if (address == nullptr) return std::nullopt;
    sockaddr_storage storage{};
    // The zeroed storage and the clipped copy make a short address read as zero-filled and an
    // overlong one harmless. Copying into the typed structs avoids reading through a cast pointer.
    std::memcpy(&storage, address, std::min<std::size_t>(length, sizeof storage));

    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
        return IpAndPort{text, ntohs(in.sin_port)};
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &storage, sizeof in6);
        if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
        return IpAndPort{text, ntohs(in6.sin6_port)};
    }
    return std::nullopt;
}

std::int64_t milliseconds(double seconds) {
    using Limits = std::numeric_limits<std::int64_t>;
    // 1.5 s gives 1500; -0.0015 s gives -1.5, truncated to -1; -inf or 1e300 saturate. A product
    // that overflows to infinity is caught by the same comparisons.
    const double product = seconds * 1000.0;
    if (std::isnan(product)) return 0;
    // 2^63 is exact as a double; every double below it (and at or above -2^63)
    // truncates into range.
    constexpr double twoTo63 = 9223372036854775808.0;
    if (product >= twoTo63) return Limits::max();
    if (product < -twoTo63) return Limits::min();
    return static_cast<std::int64_t>(product);
}

namespace detail {

std::int64_t scaledSaturating(std::int64_t count, std::intmax_t num, std::intmax_t den) {
    // 128 bits hold any 64-bit count times any 64-bit factor, so the product
    // is exact and only the final value needs a range check.
    __extension__ using Wide = __int128;
    // The ratio comes from std::ratio_divide, so den is positive. A microsecond clock has num 1
    // and den 1000: a count of -1500 gives -1, truncated toward zero. A seconds clock multiplies
    // by 1000, which the range checks then saturate.
    const Wide scaled = static_cast<Wide>(count) * num / den;
    using Limits = std::numeric_limits<std::int64_t>;
    if (scaled > Limits::max()) return Limits::max();
    if (scaled < Limits::min()) return Limits::min();
    return static_cast<std::int64_t>(scaled);
}

}  // namespace detail

namespace {

// An engine seeded from the system's randomness, its whole state's worth, in
// one system call.
std::mt19937_64 seededEngine() {
    // Two 32-bit seed words per 64-bit state word fill the engine's whole state.
    std::array<std::uint32_t, std::mt19937_64::state_size * 2> words{};
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    std::size_t filled = 0;
    while (filled < sizeof words) {
        // getrandom may return fewer bytes than asked, so the loop continues from where it
        // stopped. EINTR is retried, and any other error ends the loop.
        const ssize_t got = ::getrandom(bytes + filled, sizeof words - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled < sizeof words) {
        // No getrandom (a kernel before 3.17): the library's own source.
        std::random_device device;
        // The fallback overwrites every word, including any bytes getrandom did fill.
        for (auto& word : words) word = device();
    }
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937_64(seed);
}

}  // namespace

std::string newUUIDString() {
    // An engine per thread, seeded once: an id then costs no system call,
    // where Boost's default generator asks the system for every one. A forked
    // child holds a copy of the forking thread's engine, which would give it
    // its parent's next ids: it seeds its own.
    struct Engine {
        std::uint64_t forks;
        std::mt19937_64 engine;
    };
    thread_local Engine local{forkCount(), seededEngine()};
    // Each call compares the fork count recorded at seeding with the current one, so only the
    // first call after a fork pays for reseeding.
    if (const std::uint64_t forks = forkCount(); local.forks != forks) local = Engine{forks, seededEngine()};
    std::mt19937_64& engine = local.engine;
    std::array<std::uint8_t, 16> uuid{};
    const std::uint64_t halves[2] = {engine(), engine()};
    // The two draws fill all 16 bytes in the host's byte order, before the version and variant
    // bits overwrite their nibbles.
    std::memcpy(uuid.data(), halves, uuid.size());
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4: random
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    // Each byte's two digits, looked up at once.
    static constexpr std::array<char, 512> digitPairs = [] {
        constexpr std::string_view digits = "0123456789ABCDEF";
        std::array<char, 512> pairs{};
        for (std::size_t byte = 0; byte < 256; ++byte) {
            pairs[2 * byte] = digits[byte >> 4];
            pairs[2 * byte + 1] = digits[byte & 0x0F];
        }
        return pairs;
    }();
    // Where each byte's two digits go, between the groups' hyphens.
    static constexpr std::array<std::uint8_t, 16> places{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    char text[36];
    text[8] = text[13] = text[18] = text[23] = '-';
    for (std::size_t i = 0; i < uuid.size(); ++i) std::memcpy(text + places[i], &digitPairs[2 * uuid[i]], 2);
    // The 36 characters have no terminator; the explicit size builds the string.
    return std::string(text, sizeof text);
}

}  // namespace zelcora
