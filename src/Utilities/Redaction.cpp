#include "Utilities/Redaction.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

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

}  // namespace

std::string redactSecrets(std::string_view text) {
    std::vector<ValueSpan> spans;
    for (const bool escaped : {false, true}) {
        const std::string_view quote = escaped ? "\\\"" : "\"";
        for (const std::string_view key : secretKeys) {
            const std::string pattern = std::string(quote).append(key).append(quote);
            for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) {
                ValueSpan span;
                if (findValue(text, at + pattern.size(), escaped, span)) spans.push_back(span);
            }
        }
    }
    if (spans.empty()) return std::string(text);

    std::sort(spans.begin(), spans.end(), [](const ValueSpan& a, const ValueSpan& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const ValueSpan& span : spans) {
        if (span.begin < copied) continue;  // inside a value already hidden
        out.append(text.substr(copied, span.begin - copied));
        out.append(marker);
        copied = span.end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace zelcora
