#pragma once

// The one set of JSON rules that every record of the SDK is written with.
//
// Decoding is strict: a field of the wrong JSON kind fails (1 is not true, "1"
// is not 1, 1.5 is not an integer), enumeration texts match exactly, a missing
// or null optional field is absent, unknown keys are ignored and no default is
// ever filled in. A failure names the key path and what was expected; it never
// quotes the input, because tokens travel in it.
//
// Encoding writes keys in declaration order, leaves absent optionals out and
// refuses non-finite numbers and texts that are not UTF-8 (Boost.JSON would
// write them as they are, and no reader would take them back).
//
// A record describes its fields once, for both directions:
//
//   template <> struct Fields<Metadata> {
//       template <class Io, class Self>
//       static void visit(Io& io, Self& m) {
//           io.required("platform", m.platform);
//           io.optional("appStatus", m.appStatus);
//       }
//   };

#include <zelcora/CodingAccess.hpp>
#include "Utilities/DecodingMemory.hpp"

#include <zelcora/EnumText.hpp>
#include <zelcora/Result.hpp>

#include <boost/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstring>
#include <functional>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zelcora::coding {

namespace bj = boost::json;

// Why a JSON text did not decode as the wanted record, and the key path of
// the value that failed ("transactionReceipts[1].pan", "the top level"; empty
// when the text as a whole failed). A record's own words stay as the record
// gives them; the place travels beside them.
struct DecodingError {
    std::string reason;
    std::string place = {};
    const std::string& description() const { return reason; }
};

// Why a value could not be written as JSON.
struct EncodingError {
    std::string reason;
    const std::string& description() const { return reason; }
};

// Where in the document a value sits; lives on the stack of the decoder and is
// only turned into text when something fails.
class Path {
public:
    Path() = default;
    Path(const Path& parent, std::string_view key) : parent_(&parent), key_(key) {}
    Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}

    std::string text() const;

private:
    const Path* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

// Holds the first decoding failure; later failures are ignored, so a record
// can read all its fields without checking after each one. Counts what the
// records take against the decoding's allowance, when there is one.
class DecodeContext {
public:
    explicit DecodeContext(DecodingMemory* memory = nullptr) : memory_(memory) {}

    bool failed() const { return error_.has_value(); }
    void missing(const Path& path);
    void wrongKind(const Path& path, std::string_view expected);
    void fail(const Path& path, std::string reason);
    // A value of the right JSON kind whose shape is wrong, in the record's own
    // words exactly; the path is the error's place.
    void mismatch(const Path& path, std::string_view description);
    // Counts `count` objects of `size` bytes that the value at `path` needs;
    // false, and failed, when they would pass the allowance.
    bool take(const Path& path, std::size_t count, std::size_t size) {
        if (memory_ == nullptr || memory_->take(count, size)) return true;
        exhausted(path);
        return false;
    }
    // Counts a text of `size` bytes copied out of the tree; a short one lives
    // inside its string and takes nothing more.
    bool takeText(const Path& path, std::size_t size) { return size <= shortText || take(path, size + 1, 1); }
    DecodingError takeError() { return std::move(*error_); }

private:
    void exhausted(const Path& path);

    static inline const std::size_t shortText = std::string().capacity();
    DecodingMemory* memory_;
    std::optional<DecodingError> error_;
};

class EncodeContext {
public:
    bool failed() const { return error_.has_value(); }
    void fail(std::string reason) {
        if (!error_) error_ = EncodingError{std::move(reason)};
    }
    EncodingError takeError() { return std::move(*error_); }

private:
    std::optional<EncodingError> error_;
};

// The field list of a record; specialised next to each record.
template <class T>
struct Fields;

// The empty value that decoding fills in. Records with required fields
// befriend this instead of offering a public default constructor.
struct Access {
    template <class T>
    static T blank() {
        return T();
    }
};

// Converts to a blank T: handed to emplace, it makes the T in place, not one
// that is then moved there.
template <class T>
struct Blank {
    operator T() const { return Access::blank<T>(); }
};

template <class T>
concept Record = requires { sizeof(Fields<T>); };

// How one type reads from and writes to a JSON value. Specialised for the
// scalar kinds, containers, text enumerations and records; a record with an
// unusual shape may specialise it directly.
template <class T, class Enable = void>
struct Codec;

template <class T>
bool decodeValue(const bj::value& v, T& out, DecodeContext& ctx, const Path& path) {
    return Codec<T>::decode(v, out, ctx, path);
}

template <class T>
bj::value encodeValue(const T& v, EncodeContext& ctx) {
    return Codec<T>::encode(v, ctx);
}

// Why a value could not be written: JSON has no form for a number that is not
// finite, and its text is UTF-8, a reader refusing any other bytes.
inline constexpr const char* nonFiniteNumberReason = "A number that is not finite cannot be written as JSON.";
inline constexpr const char* invalidTextReason = "A text that is not valid UTF-8 cannot be written as JSON.";

// Whether `text` is UTF-8 that a JSON reader takes: no stray or missing
// continuation byte, no overlong form, no surrogate, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text);

// Where JSON text is written: a std::string, or JsonSize, which counts what
// would be written without writing it, so that a text's size is known
// before any of it is copied.
class JsonSize {
public:
    JsonSize& operator+=(char) { return ++size_, *this; }
    JsonSize& operator+=(std::string_view text) { return size_ += text.size(), *this; }
    void append(std::string_view text) { size_ += text.size(); }
    void append(const char*, std::size_t count) { size_ += count; }
    void append(const char* first, const char* last) { size_ += static_cast<std::size_t>(last - first); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// Hands JSON text on in pieces as it is written, to `take`, holding no more
// than a piece at a time: a long text need not be held whole to be looked at.
class JsonPieces {
public:
    static constexpr std::size_t pieceSize = 4096;

    explicit JsonPieces(std::function<void(std::string_view)> take) : take_(std::move(take)) {}
    JsonPieces& operator+=(char c) {
        piece_ += c;
        if (piece_.size() >= pieceSize) handOn();
        return *this;
    }
    JsonPieces& operator+=(std::string_view text) { return append(text), *this; }
    void append(const char* data, std::size_t count) { append(std::string_view(data, count)); }
    void append(const char* first, const char* last) { append(std::string_view(first, static_cast<std::size_t>(last - first))); }
    void append(std::string_view text) {
        while (!text.empty()) {
            const std::size_t room = pieceSize - piece_.size();
            piece_.append(text.substr(0, room));
            text.remove_prefix(std::min(room, text.size()));
            if (piece_.size() >= pieceSize) handOn();
        }
    }
    // Hands on what is left.
    void finish() {
        if (!piece_.empty()) handOn();
    }

private:
    void handOn() {
        take_(piece_);
        piece_.clear();
    }

    std::function<void(std::string_view)> take_;
    std::string piece_;
};

// The bytes that a JSON string holds as they are: ASCII but the control
// characters, the quote and the backslash.
inline constexpr std::array<bool, 256> plainJsonBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

// Writes JSON text into room made for it beforehand, as many bytes as
// JsonSize counted: no capacity to check, nothing to grow. It writes nothing
// past its room, and tells whether it filled the room exactly.
class JsonTextAt {
public:
    JsonTextAt(char* at, char* end) : at_(at), end_(end) {}
    JsonTextAt& operator+=(char c) {
        if (at_ == end_) return overflowed_ = true, *this;
        *at_++ = c;
        return *this;
    }
    JsonTextAt& operator+=(std::string_view text) { return append(text.data(), text.size()), *this; }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
    void append(const char* data, std::size_t count) {
        if (count > static_cast<std::size_t>(end_ - at_)) {
            overflowed_ = true;
            count = static_cast<std::size_t>(end_ - at_);
        }
        std::memcpy(at_, data, count);
        at_ += count;
    }
    bool filledExactly() const { return at_ == end_ && !overflowed_; }
    // Where the next byte goes; whether room ran out.
    const char* position() const { return at_; }
    bool overflowed() const { return overflowed_; }

private:
    char* at_;
    char* end_;
    bool overflowed_ = false;
};

// The first byte from `next` on that a JSON string does not hold as it is (a
// control character, the quote, the backslash), or that starts a sequence of
// more than one byte, which must be checked; `end` when there is none. Sixteen
// bytes are looked at a time, so a short text takes one step.
inline const char* endOfPlainText(const char* next, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // As signed bytes, those of 0x80 and above are below the space too.
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - next >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next));
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                           _mm_cmplt_epi8(bytes, space));
        if (const int mask = _mm_movemask_epi8(stops)) return next + __builtin_ctz(static_cast<unsigned>(mask));
        next += 16;
    }
#endif
    while (next != end && plainJsonBytes[static_cast<unsigned char>(*next)]) ++next;
    return next;
}

// Appends a JSON string literal, escaped exactly as bj::serialize escapes it;
// a text that is not UTF-8 fails `ctx` instead.
void writeJsonString(std::string& out, std::string_view text, EncodeContext& ctx);
void writeJsonString(JsonSize& out, std::string_view text, EncodeContext& ctx);
void writeJsonString(JsonTextAt& out, std::string_view text, EncodeContext& ctx);
void writeJsonString(JsonPieces& out, std::string_view text, EncodeContext& ctx);

// Appends a finite number as a person writes it: the shortest text that reads
// back as the same double, in plain decimal for ordinary magnitudes (12.5,
// 99.99, 10, 0.1) and with an exponent only for very large or small ones
// (1e+16, 1e-05). Boost.JSON would write 1.25E1 and 1E1.
void writeNumber(std::string& out, double value);
void writeNumber(JsonSize& out, double value);
void writeNumber(JsonTextAt& out, double value);
void writeNumber(JsonPieces& out, double value);

// Appends a JSON value as compact text: the text that bj::serialize gives,
// but for numbers that are not integers, which writeNumber writes; a number
// that is not finite or a text that is not UTF-8 fails `ctx` instead.
void writeJson(std::string& out, const bj::value& value, EncodeContext& ctx);
void writeJson(JsonSize& out, const bj::value& value, EncodeContext& ctx);
void writeJson(JsonTextAt& out, const bj::value& value, EncodeContext& ctx);
void writeJson(JsonPieces& out, const bj::value& value, EncodeContext& ctx);

// Appends `v` as compact JSON text, as writeJson writes encodeValue(v). The
// common kinds write themselves without building a JSON value first (an
// outgoing frame would otherwise cost dozens of allocations); a codec without
// a `write` of its own is encoded and then written.
template <class Out, class T>
void writeValue(Out& out, const T& v, EncodeContext& ctx) {
    if constexpr (requires { Codec<T>::write(out, v, ctx); }) {
        Codec<T>::write(out, v, ctx);
    } else {
        writeJson(out, Codec<T>::encode(v, ctx), ctx);
    }
}

// ---- scalars ---------------------------------------------------------------

template <>
struct Codec<bool> {
    static bool decode(const bj::value& v, bool& out, DecodeContext& ctx, const Path& path) {
        if (!v.is_bool()) return ctx.wrongKind(path, "a Boolean"), false;
        out = v.get_bool();
        return true;
    }
    static bj::value encode(bool v, EncodeContext&) { return bj::value(v); }
    template <class Out>
    static void write(Out& out, bool v, EncodeContext&) {
        out += v ? std::string_view("true") : std::string_view("false");
    }
};

template <>
struct Codec<std::string> {
    static bool decode(const bj::value& v, std::string& out, DecodeContext& ctx, const Path& path) {
        if (!v.is_string()) return ctx.wrongKind(path, "a string"), false;
        const bj::string& s = v.get_string();
        if (!ctx.takeText(path, s.size())) return false;
        out.assign(s.data(), s.size());
        return true;
    }
    static bj::value encode(const std::string& v, EncodeContext& ctx) {
        if (!isValidUtf8(v)) {
            ctx.fail(invalidTextReason);
            return nullptr;
        }
        return bj::value(bj::string_view(v));
    }
    template <class Out>
    static void write(Out& out, const std::string& v, EncodeContext& ctx) {
        writeJsonString(out, v, ctx);
    }
};

// Integers: a JSON integer, or a JSON number with no fractional part, that fits
// the field's range. 1.5 is not an integer; "1" is not a number.
template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
    static bool decode(const bj::value& v, T& out, DecodeContext& ctx, const Path& path) {
        using L = std::numeric_limits<T>;
        if (v.is_int64()) {
            const std::int64_t i = v.get_int64();
            if (std::in_range<T>(i)) return out = static_cast<T>(i), true;
        } else if (v.is_uint64()) {
            const std::uint64_t u = v.get_uint64();
            if (std::in_range<T>(u)) return out = static_cast<T>(u), true;
        } else if (v.is_double()) {
            const double d = v.get_double();
            // The bounds are powers of two (or zero), so they are exact doubles.
            const double lo = static_cast<double>(L::min());
            const double hiExclusive = 2.0 * (static_cast<double>(L::max() / 2 + 1));
            if (std::isfinite(d) && std::trunc(d) == d && d >= lo && d < hiExclusive) {
                return out = static_cast<T>(d), true;
            }
            if (std::isfinite(d) && std::trunc(d) != d) return ctx.wrongKind(path, "an integer"), false;
        } else {
            return ctx.wrongKind(path, "an integer"), false;
        }
        ctx.fail(path, "an integer out of range");
        return false;
    }
    static bj::value encode(T v, EncodeContext&) {
        if constexpr (std::is_signed_v<T>) return bj::value(static_cast<std::int64_t>(v));
        else return bj::value(static_cast<std::uint64_t>(v));
    }
    template <class Out>
    static void write(Out& out, T v, EncodeContext&) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        out.append(digits, end);
    }
};

template <class T>
    requires std::floating_point<T>
struct Codec<T> {
    static bool decode(const bj::value& v, T& out, DecodeContext& ctx, const Path& path) {
        if (v.is_double()) out = static_cast<T>(v.get_double());
        else if (v.is_int64()) out = static_cast<T>(v.get_int64());
        else if (v.is_uint64()) out = static_cast<T>(v.get_uint64());
        else return ctx.wrongKind(path, "a number"), false;
        return true;
    }
    static bj::value encode(T v, EncodeContext& ctx) {
        if (!std::isfinite(v)) {
            ctx.fail(nonFiniteNumberReason);
            return nullptr;
        }
        return bj::value(static_cast<double>(v));
    }
    template <class Out>
    static void write(Out& out, T v, EncodeContext& ctx) {
        if (!std::isfinite(v)) return ctx.fail(nonFiniteNumberReason);
        writeNumber(out, static_cast<double>(v));
    }
};

// ---- enumerations ----------------------------------------------------------

std::string expectedOneOf(const std::string_view* texts, std::size_t count);

// Whether every wire text of E goes into JSON as it is, with nothing to
// escape: then it is written without being looked at.
template <TextEnum E>
constexpr bool hasPlainTexts() {
    for (std::string_view text : EnumText<E>::texts) {
        for (char c : text) {
            if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
        }
    }
    return true;
}

template <TextEnum E>
struct Codec<E> {
    static bool decode(const bj::value& v, E& out, DecodeContext& ctx, const Path& path) {
        if (!v.is_string()) return ctx.wrongKind(path, "a string"), false;
        const bj::string& s = v.get_string();
        if (auto e = fromRawValue<E>(std::string_view(s.data(), s.size()))) return out = *e, true;
        const auto& texts = EnumText<E>::texts;
        ctx.fail(path, expectedOneOf(texts.data(), texts.size()));
        return false;
    }
    static bj::value encode(E v, EncodeContext&) {
        const std::string_view text = rawValue(v);
        return bj::value(bj::string_view(text.data(), text.size()));
    }
    template <class Out>
    static void write(Out& out, E v, EncodeContext& ctx) {
        if constexpr (hasPlainTexts<E>()) {
            out += '"';
            out.append(rawValue(v));
            out += '"';
        } else {
            writeJsonString(out, rawValue(v), ctx);
        }
    }
};

// ---- containers ------------------------------------------------------------

template <class T>
struct Codec<std::vector<T>> {
    static bool decode(const bj::value& v, std::vector<T>& out, DecodeContext& ctx, const Path& path) {
        if (!v.is_array()) return ctx.wrongKind(path, "an array"), false;
        const bj::array& a = v.get_array();
        out.clear();
        // Sized once, against the allowance: a list of a million zeros fails
        // here, before a record is made for it, and a long page is not moved
        // record by record each time it would outgrow its storage.
        if (!ctx.take(path, a.size(), sizeof(T))) return false;
        out.reserve(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            out.emplace_back(Blank<T>{});
            if (!decodeValue(a[i], out.back(), ctx, Path(path, i))) return false;
        }
        return true;
    }
    static bj::value encode(const std::vector<T>& v, EncodeContext& ctx) {
        bj::array a;
        a.reserve(v.size());
        for (const T& item : v) a.push_back(encodeValue(item, ctx));
        return a;
    }
    template <class Out>
    static void write(Out& out, const std::vector<T>& v, EncodeContext& ctx) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ',';
            writeValue(out, v[i], ctx);
        }
        out += ']';
    }
};

// A JSON object used as a map. Its keys come from the input, so a failure
// names the map, never the key.
template <class T>
struct Codec<std::map<std::string, T>> {
    static bool decode(const bj::value& v, std::map<std::string, T>& out, DecodeContext& ctx, const Path& path) {
        if (!v.is_object()) return ctx.wrongKind(path, "an object"), false;
        out.clear();
        // A tree node holds each entry, its key and its value.
        if (!ctx.take(path, v.get_object().size(), sizeof(typename std::map<std::string, T>::value_type) + 32)) {
            return false;
        }
        const Path entries(path, "*");
        for (const auto& kv : v.get_object()) {
            if (!ctx.takeText(entries, kv.key().size())) return false;
            T item = Access::blank<T>();
            if (!decodeValue(kv.value(), item, ctx, entries)) return false;
            out.emplace(std::string(kv.key()), std::move(item));
        }
        return true;
    }
    static bj::value encode(const std::map<std::string, T>& v, EncodeContext& ctx) {
        bj::object o;
        o.reserve(v.size());
        for (const auto& [key, item] : v) {
            if (!isValidUtf8(key)) ctx.fail(invalidTextReason);
            o.emplace(key, encodeValue(item, ctx));
        }
        return o;
    }
    template <class Out>
    static void write(Out& out, const std::map<std::string, T>& v, EncodeContext& ctx) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v) {
            if (!first) out += ',';
            first = false;
            writeJsonString(out, key, ctx);
            out += ':';
            writeValue(out, item, ctx);
        }
        out += '}';
    }
};

// ---- records ---------------------------------------------------------------

// Reads the fields of one JSON object into a record.
class ObjectReader {
public:
    ObjectReader(const bj::object& object, DecodeContext& ctx, const Path& path)
        : object_(object), ctx_(ctx), path_(path) {}

    // A key that must be present and not null.
    template <class T>
    void required(std::string_view key, T& out) {
        if (ctx_.failed()) return;
        const bj::value* v = find(key);
        if (v == nullptr || v->is_null()) return ctx_.missing(Path(path_, key));
        decodeValue(*v, out, ctx_, Path(path_, key));
    }

    // A key that may be missing or null, either of which leaves the field absent.
    template <class T>
    void optional(std::string_view key, std::optional<T>& out) {
        if (ctx_.failed()) return;
        const bj::value* v = find(key);
        if (v == nullptr || v->is_null()) return out.reset();
        out.emplace(Blank<T>{});
        if (!decodeValue(*v, *out, ctx_, Path(path_, key))) out.reset();
    }

private:
    // Senders write members in the order records declare them, so the member
    // after the last one found is nearly always the next one asked for: try
    // it before searching the object.
    const bj::value* find(std::string_view key) {
        const bj::string_view wanted(key.data(), key.size());
        const bj::key_value_pair* members = object_.begin();
        if (next_ < object_.size() && members[next_].key() == wanted) return &members[next_++].value();
        const auto found = object_.find(wanted);
        if (found == object_.end()) return nullptr;
        next_ = static_cast<std::size_t>(found - members) + 1;
        return &found->value();
    }

    const bj::object& object_;
    DecodeContext& ctx_;
    const Path& path_;
    std::size_t next_ = 0;
};

// Writes the fields of a record into a JSON object, in the order they are visited.
class ObjectWriter {
public:
    ObjectWriter(bj::object& object, EncodeContext& ctx) : object_(object), ctx_(ctx) {}

    template <class T>
    void required(std::string_view key, const T& value) {
        object_.emplace(bj::string_view(key.data(), key.size()), encodeValue(value, ctx_));
    }

    template <class T>
    void optional(std::string_view key, const std::optional<T>& value) {
        if (value) required(key, *value);
    }

private:
    bj::object& object_;
    EncodeContext& ctx_;
};

// Writes the fields of a record as JSON text, in the order they are visited.
// The caller writes the braces.
template <class Out>
class ObjectTextWriter {
public:
    ObjectTextWriter(Out& out, EncodeContext& ctx) : out_(out), ctx_(ctx) {}

    // `key` is a field's name in its record, a word of plain ASCII that needs
    // no escape, so it is written as it is.
    template <class T>
    void required(std::string_view key, const T& value) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_.append(key);
        out_.append("\":", 2);
        writeValue(out_, value, ctx_);
    }

    template <class T>
    void optional(std::string_view key, const std::optional<T>& value) {
        if (value) required(key, *value);
    }

private:
    Out& out_;
    EncodeContext& ctx_;
    bool first_ = true;
};

// A record read and written field by field, as Fields<T> lists them.
template <class T>
struct RecordCodec {
    static bool decode(const bj::value& v, T& out, DecodeContext& ctx, const Path& path) {
        if (!v.is_object()) return ctx.wrongKind(path, "an object"), false;
        ObjectReader reader(v.get_object(), ctx, path);
        Fields<T>::visit(reader, out);
        return !ctx.failed();
    }
    static bj::value encode(const T& v, EncodeContext& ctx) {
        bj::object o;
        ObjectWriter writer(o, ctx);
        Fields<T>::visit(writer, v);
        return o;
    }
    template <class Out>
    static void write(Out& out, const T& v, EncodeContext& ctx) {
        out += '{';
        ObjectTextWriter<Out> writer(out, ctx);
        Fields<T>::visit(writer, v);
        out += '}';
    }
};

template <Record T>
struct Codec<T> : RecordCodec<T> {};

// ---- entry points ----------------------------------------------------------

// Decodes an already parsed JSON value as T, the records counted against
// `memory` when there is one.
template <class T>
Result<T, DecodingError> decodeJson(const bj::value& v, DecodingMemory* memory = nullptr) {
    DecodeContext ctx(memory);
    // Decoded where it is returned from: a message is not moved whole.
    Result<T, DecodingError> out(Access::blank<T>());
    if (!decodeValue(v, *out, ctx, Path())) out = Failure{ctx.takeError()};
    return out;
}

// Parses JSON text into `storage`, the parser working in `temporary`; the
// reason of a failure says what is wrong, never where the input's own text is.
// A resource that refuses memory with std::bad_alloc fails the parse.
Result<bj::value, DecodingError> parseJson(std::string_view text, bj::storage_ptr storage = {},
                                           bj::storage_ptr temporary = {});

// `Data.decoded()`: JSON text (UTF-8 bytes) to a value of T, tree and
// records within the one allowance of DecodingMemory.
template <class T>
Result<T, DecodingError> decoded(std::string_view bytes) {
    DecodingMemory memory;
    auto parsed = parseJson(bytes, memory.values(), memory.temporary());
    if (!parsed) return Failure{std::move(parsed.error())};
    return decodeJson<T>(*parsed, &memory);
}

// Encodes T as a JSON value.
template <class T>
Result<bj::value, EncodingError> encodeJson(const T& value) {
    EncodeContext ctx;
    bj::value v = encodeValue(value, ctx);
    if (ctx.failed()) return Failure{ctx.takeError()};
    return v;
}

// `Encodable.encoded()`: a value of T to compact JSON text, as writeValue
// writes it.
template <class T>
Result<std::string, EncodingError> encoded(const T& value) {
    EncodeContext ctx;
    std::string text;
    text.reserve(512);  // a typical frame in one allocation
    writeValue(text, value, ctx);
    if (ctx.failed()) return Failure{ctx.takeError()};
    return text;
}

// The size of the text that `encoded` gives, or why there is none, without
// writing any of it.
template <class T>
Result<std::size_t, EncodingError> encodedSize(const T& value) {
    EncodeContext ctx;
    JsonSize size;
    writeValue(size, value, ctx);
    if (ctx.failed()) return Failure{ctx.takeError()};
    return size.size();
}

// Hands on the text that `encoded` gives in pieces, or says why there is
// none; what went before a failure was handed on all the same.
template <class T>
std::optional<EncodingError> encodeInPieces(const T& value, const std::function<void(std::string_view)>& take) {
    EncodeContext ctx;
    JsonPieces pieces(take);
    writeValue(pieces, value, ctx);
    pieces.finish();
    if (ctx.failed()) return ctx.takeError();
    return std::nullopt;
}

// Appends the text that `encoded` gives, of a value whose encodedSize was
// `size`, in room made for it first.
template <class T>
void appendEncoded(std::string& out, const T& value, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + size);
    JsonTextAt text(out.data() + start, out.data() + out.size());
    EncodeContext ctx;
    writeValue(text, value, ctx);
    assert(text.filledExactly() && "a value writes the size it was measured at");
}

}  // namespace zelcora::coding
