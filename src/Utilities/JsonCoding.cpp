/*
 * Compiles the out-of-line parts of the JSON coding: key paths turned to text, keeping only the
 * first decoding failure, UTF-8 checking, and the writers for strings, numbers and parsed values.
 * Each writer is one template instantiated for all four sinks (std::string, JsonSize, JsonTextAt,
 * JsonPieces). Measuring, writing into room made beforehand, piecewise writing and plain appending
 * therefore see the same appends. Writers report bad text through the EncodeContext and do not
 * stop the caller. parseJson turns parser errors and std::bad_alloc into a DecodingError.
 */
#include "Utilities/JsonCoding.hpp"

#include "Utilities/Utils.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace zelcora::coding {

// Walks up the parents to the root, the Path with no parent, which adds nothing. It then writes
// from the root down: keys are joined by dots and indexes go in brackets with no dot. For example,
// keys "transactionReceipts", index 1, key "pan" give "transactionReceipts[1].pan".
std::string Path::text() const {
    std::vector<const Path*> chain;
    for (const Path* p = this; p != nullptr && p->parent_ != nullptr; p = p->parent_) chain.push_back(p);
    if (chain.empty()) return "the top level";
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Path& p = **it;
        if (p.isIndex_) {
            out += '[';
            out += std::to_string(p.index_);
            out += ']';
        } else {
            // Only a leading key goes without a dot; a key after an index still gets one, as in
            // "[0].x".
            if (!out.empty()) out += '.';
            out += p.key_;
        }
    }
    return out;
}

void DecodeContext::missing(const Path& path) {
    fail(path, "a value, but the key is missing or null");
}

void DecodeContext::wrongKind(const Path& path, std::string_view expected) {
    fail(path, std::string(expected));
}

// Only the first failure is kept, so a record may go on reading fields after one fails. For
// example, expected "a string" at key name under the root gives: Expected a string at "name".
void DecodeContext::fail(const Path& path, std::string expected) {
    if (error_) return;
    std::string place = path.text();
    error_ = DecodingError{"Expected " + expected + " at \"" + place + "\".", std::move(place)};
}

// Unlike fail, the reason is kept word for word with no "Expected" frame around it; the place
// still travels separately.
void DecodeContext::mismatch(const Path& path, std::string_view description) {
    if (error_) return;
    error_ = DecodingError{std::string(description), path.text()};
}

void DecodeContext::exhausted(const Path& path) {
    if (error_) return;
    error_ = DecodingError{std::string(decodingMemoryExhaustedText), path.text()};
}

// Texts a and b give: one of "a", "b". A count of zero gives just "one of".
std::string expectedOneOf(const std::string_view* texts, std::size_t count) {
    std::string out = "one of";
    for (std::size_t i = 0; i < count; ++i) {
        out += i == 0 ? " \"" : ", \"";
        out += texts[i];
        out += '"';
    }
    return out;
}

namespace {

// The length of the UTF-8 sequence that starts at `at` with a byte of 0x80
// or above, or 0 when it is none that JSON may hold: a stray continuation
// byte, a cut sequence, an overlong form, a surrogate, or past U+10FFFF.
std::size_t sequenceLength(const char* at, const char* end) {
    const Utf8Step step = utf8StepAt(std::string_view(at, static_cast<std::size_t>(end - at)), 0);
    return step.valid ? step.length : 0;
}

}  // namespace

// An ASCII byte advances one place. A byte of 0x80 or above must start a whole valid sequence,
// which is then skipped in one step. An empty text is valid.
bool isValidUtf8(std::string_view text) {
    const char* next = text.data();
    const char* const end = next + text.size();
    while (next != end) {
        if (static_cast<unsigned char>(*next) < 0x80) {
            ++next;
        } else if (const std::size_t length = sequenceLength(next, end)) {
            next += length;
        } else {
            return false;
        }
    }
    return true;
}

namespace {

template <class Out>
void writeString(Out& out, std::string_view text, EncodeContext& ctx) {
    // Boost.JSON's escapes: the quote, the backslash, and control characters
    // by their short form where JSON has one, else as \u00xx. Other bytes go
    // as they are, once checked to be UTF-8: a reader refuses anything else.
    static constexpr char hex[] = "0123456789abcdef";
    const char* next = text.data();
    const char* const end = next + text.size();
    out += '"';
    for (;;) {
        const char* const run = next;
        // Copies the longest run that needs no escape in a single append, so ordinary text costs
        // one call, not one per byte.
        next = endOfPlainText(next, end);
        out.append(run, static_cast<std::size_t>(next - run));
        if (next == end) break;
        const auto c = static_cast<unsigned char>(*next);
        if (c >= 0x80) {
            const std::size_t length = sequenceLength(next, end);
            // The text is left without its closing quote; callers learn of the failure only
            // through ctx.
            if (length == 0) return ctx.fail(invalidTextReason);
            out.append(next, length);
            next += length;
            continue;
        }
        ++next;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out += '"';
}

template <class Out>
void writeNumberText(Out& out, double value) {
    // Plain decimal while every whole number is exact, as the platform's own
    // encoder does it; to_chars gives the shortest text that reads back.
    const double magnitude = std::fabs(value);
    // Zero and magnitudes in [1e-4, 2^53) use fixed notation, where every whole number is an exact
    // double. For example, 12.5 gives "12.5", 1e16 gives "1e+16" and 0.00001 gives "1e-05".
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 0x1p53);
    char text[32];
    const auto end =
        std::to_chars(text, text + sizeof text, value, plain ? std::chars_format::fixed : std::chars_format::scientific)
            .ptr;
    out.append(text, end);
}

template <class Out>
void writeValueText(Out& out, const bj::value& value, EncodeContext& ctx) {
    switch (value.kind()) {
        case bj::kind::null: out += "null"; break;
        case bj::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
        // Numbers go back through writeValue, so a double here meets the same finiteness check and
        // notation as a record's field.
        case bj::kind::int64: writeValue(out, value.get_int64(), ctx); break;
        case bj::kind::uint64: writeValue(out, value.get_uint64(), ctx); break;
        case bj::kind::double_: writeValue(out, value.get_double(), ctx); break;
        case bj::kind::string: {
            const bj::string& text = value.get_string();
            writeString(out, std::string_view(text.data(), text.size()), ctx);
            break;
        }
        case bj::kind::array: {
            out += '[';
            bool first = true;
            for (const bj::value& item : value.get_array()) {
                if (!std::exchange(first, false)) out += ',';
                writeValueText(out, item, ctx);
            }
            out += ']';
            break;
        }
        case bj::kind::object: {
            out += '{';
            bool first = true;
            for (const bj::key_value_pair& member : value.get_object()) {
                if (!std::exchange(first, false)) out += ',';
                // Object keys here are escaped and checked for UTF-8 like any other text.
                // ObjectTextWriter, by contrast, writes record keys as they are.
                writeString(out, std::string_view(member.key().data(), member.key().size()), ctx);
                out += ':';
                writeValueText(out, member.value(), ctx);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

void writeJsonString(std::string& out, std::string_view text, EncodeContext& ctx) {
    writeString(out, text, ctx);
}

void writeJsonString(JsonSize& out, std::string_view text, EncodeContext& ctx) {
    writeString(out, text, ctx);
}

void writeJsonString(JsonTextAt& out, std::string_view text, EncodeContext& ctx) {
    writeString(out, text, ctx);
}

void writeJsonString(JsonPieces& out, std::string_view text, EncodeContext& ctx) {
    writeString(out, text, ctx);
}

void writeNumber(std::string& out, double value) {
    writeNumberText(out, value);
}

void writeNumber(JsonSize& out, double value) {
    writeNumberText(out, value);
}

void writeNumber(JsonTextAt& out, double value) {
    writeNumberText(out, value);
}

void writeNumber(JsonPieces& out, double value) {
    writeNumberText(out, value);
}

void writeJson(std::string& out, const bj::value& value, EncodeContext& ctx) {
    writeValueText(out, value, ctx);
}

void writeJson(JsonSize& out, const bj::value& value, EncodeContext& ctx) {
    writeValueText(out, value, ctx);
}

void writeJson(JsonTextAt& out, const bj::value& value, EncodeContext& ctx) {
    writeValueText(out, value, ctx);
}

void writeJson(JsonPieces& out, const bj::value& value, EncodeContext& ctx) {
    writeValueText(out, value, ctx);
}

Result<bj::value, DecodingError> parseJson(std::string_view text, bj::storage_ptr storage, bj::storage_ptr temporary) {
    boost::system::error_code ec;
    // The parser's first working memory is this stack buffer; it asks `temporary` for more only
    // beyond it.
    unsigned char stack[BOOST_JSON_STACK_BUFFER_SIZE];
    bj::parser parser(std::move(temporary), {}, stack, sizeof stack);
    try {
        // reset makes the finished tree come from `storage`, apart from the parser's own working
        // memory.
        parser.reset(std::move(storage));
        parser.write(text.data(), text.size(), ec);
        // Boost.JSON's messages describe the fault ("syntax error", "incomplete
        // JSON") without echoing the input.
        if (ec) return Failure{DecodingError{"The data is not valid JSON: " + ec.message() + "."}};
        // write with an error code reports syntax faults without throwing, so bad_alloc is the
        // only exception caught here. release hands over the finished value.
        return parser.release();
    } catch (const std::bad_alloc&) {
        return Failure{DecodingError{std::string(decodingMemoryExhaustedText)}};
    }
}

}  // namespace zelcora::coding
