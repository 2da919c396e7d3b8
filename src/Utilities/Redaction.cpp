#include "Utilities/Redaction.hpp"

#include <array>
#include <cctype>
#include <optional>

namespace zelcora {

namespace {

// A user profile's mobile number and e-mail address are the login strings of
// a mobile or e-mail login, so they are hidden wherever a reply carries them.
constexpr std::array<std::string_view, 8> secretKeys{"userToken", "terminalToken", "authString", "otp",
                                                     "adminPin",  "jwt",           "mobile",     "email"};
constexpr std::string_view marker = "<redacted>";

// Backslashes directly before position `pos`.
std::size_t backslashesBefore(std::string_view text, std::size_t pos) {
    std::size_t count = 0;
    while (pos > count && text[pos - count - 1] == '\\') ++count;
    return count;
}

// At `pos` a key has just ended (after its closing quote). If a value follows,
// returns where it starts and ends (the quotes excluded for strings).
struct ValueSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::size_t skipBlanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}

bool findValue(std::string_view text, std::size_t pos, bool escaped, ValueSpan& span) {
    pos = skipBlanks(text, pos);
    if (pos >= text.size() || text[pos] != ':') return false;
    pos = skipBlanks(text, pos + 1);
    if (pos >= text.size()) return false;

    const std::string_view quote = escaped ? "\\\"" : "\"";
    if (text.substr(pos, quote.size()) == quote) {
        const std::size_t begin = pos + quote.size();
        for (std::size_t i = begin; i < text.size(); ++i) {
            if (text[i] != '"') continue;
            const std::size_t slashes = backslashesBefore(text, i);
            // Plain JSON: a quote closes the string after an even run of
            // backslashes. Inside an outer string the closing quote reads \"
            // and the run, less that one, encodes an even run: 1 modulo 4.
            const bool closes = escaped ? slashes % 4 == 1 : slashes % 2 == 0;
            if (closes) {
                span = {begin, escaped ? i - 1 : i};
                return true;
            }
        }
        // Cut off mid-secret: hide the rest.
        span = {begin, text.size()};
        return true;
    }
    // A bare value (number, literal): up to the next delimiter.
    std::size_t end = pos;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' && text[end] != '\\' &&
           !std::isspace(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    if (end == pos || text.substr(pos, end - pos) == "null") return false;
    span = {pos, end};
    return true;
}

constexpr bool startsSomeKey(char c) {
    for (const std::string_view key : secretKeys) {
        if (key.front() == c) return true;
    }
    return false;
}

// The secret key that starts right after the quote at `quote`, in plain or
// escaped form, or none. Returns where the key's closing quote ends.
std::optional<std::size_t> secretKeyEnd(std::string_view text, std::size_t quote, bool escaped) {
    const std::string_view rest = text.substr(quote + 1);
    // Most quotes open no key at all: the first letter rules them out.
    if (rest.empty() || !startsSomeKey(rest.front())) return std::nullopt;
    const std::string_view closing = escaped ? "\\\"" : "\"";
    for (const std::string_view key : secretKeys) {
        if (rest.size() >= key.size() + closing.size() && rest.substr(0, key.size()) == key &&
            rest.substr(key.size(), closing.size()) == closing) {
            return quote + 1 + key.size() + closing.size();
        }
    }
    return std::nullopt;
}

}  // namespace

std::string redactSecrets(std::string_view text) {
    // One pass over the quotes; most of them open no secret key.
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = text.find('"', pos)) != std::string_view::npos) {
        const bool escaped = pos > 0 && text[pos - 1] == '\\';
        const std::optional<std::size_t> keyEnd = secretKeyEnd(text, pos, escaped);
        ValueSpan span;
        if (!keyEnd || !findValue(text, *keyEnd, escaped, span)) {
            ++pos;
            continue;
        }
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(copied, span.begin - copied));
        out.append(marker);
        copied = span.end;
        pos = span.end + 1;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string maskedCardNumber(std::string_view pan) {
    std::string masked(pan);
    std::size_t kept = 0;
    for (auto it = masked.rbegin(); it != masked.rend(); ++it) {
        if (!std::isdigit(static_cast<unsigned char>(*it))) continue;
        if (kept < 4) ++kept;
        else *it = '*';
    }
    return masked;
}

}  // namespace zelcora
