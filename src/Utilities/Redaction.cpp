// The console's JSON reader: Boost.JSON's event parser drives a writer that
// prints the document compactly as it goes, deciding at each key whether the
// value after it may show. Nothing builds a tree, so a frame costs its head,
// not its size.

#include "Utilities/Redaction.hpp"

#include "Utilities/Utils.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace zelcora {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

constexpr std::string_view hiddenValue = R"("<redacted>")";
constexpr std::string_view notShown = "…";

// JSON in a string in a string ... is read this many levels deep; a string
// deeper than that which holds JSON is not shown.
constexpr int maxNesting = 3;
// Keys longer than this are no secret key.
constexpr std::size_t maxSecretKeyLength = 16;

enum class Secret {
    none,
    hidden,    // nothing of the value shows
    lastFour,  // a card number: only its last four characters show
};

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A user profile's mobile number and e-mail address are the login strings of
// a mobile or e-mail login, so they are hidden wherever they appear. Letter
// case is ignored: a device that spells a key differently still sent it.
Secret secretOf(std::string_view key) {
    static constexpr std::array<std::string_view, 6> hidden{"authstring", "otp", "adminpin", "jwt", "mobile", "email"};
    std::string lower(key);
    for (char& c : lower) c = lowerAscii(c);
    if (lower == "pan") return Secret::lastFour;
    // userToken, terminalToken and whatever else names itself a token.
    if (lower.ends_with("token")) return Secret::hidden;
    for (const std::string_view name : hidden) {
        if (lower == name) return Secret::hidden;
    }
    return Secret::none;
}

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where shown text goes: the head itself, or the inside of a JSON string of
// the enclosing document.
class Output {
public:
    virtual ~Output() = default;
    // False once the output is full: nothing more will be shown.
    virtual bool write(std::string_view text) = 0;
};

// Writes `text` as the inside of a JSON string, escaped.
bool writeEscaped(Output& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        if (!out.write(text.substr(run, i - run))) return false;
        run = i + 1;
        char escaped[6] = {'\\', static_cast<char>(c), 0, 0, 0, 0};
        std::size_t length = 2;
        switch (c) {
            case '"':
            case '\\': break;
            case '\n': escaped[1] = 'n'; break;
            case '\r': escaped[1] = 'r'; break;
            case '\t': escaped[1] = 't'; break;
            default:
                escaped[1] = 'u';
                escaped[2] = '0';
                escaped[3] = '0';
                escaped[4] = hex[c >> 4];
                escaped[5] = hex[c & 15];
                length = 6;
        }
        if (!out.write(std::string_view(escaped, length))) return false;
    }
    return out.write(text.substr(run));
}

class Head final : public Output {
public:
    explicit Head(std::size_t limit) : limit_(limit) {}

    bool write(std::string_view text) override {
        if (full_) return false;
        if (text.size() <= limit_ - text_.size()) {
            text_.append(text);
            return true;
        }
        text_.append(utf8Head(text, limit_ - text_.size()));
        full_ = true;
        return false;
    }

    bool full() const { return full_; }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    std::size_t limit_;
    bool full_ = false;
};

class StringContent final : public Output {
public:
    explicit StringContent(Output& outer) : outer_(outer) {}
    bool write(std::string_view text) override { return writeEscaped(outer_, text); }

private:
    Output& outer_;
};

class Redactor;

// Boost.JSON's event handler: every event goes to the writer.
struct Events {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit Events(Redactor& redactor) : r(redactor) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code& ec);
    bool on_object_end(std::size_t, error_code& ec);
    bool on_array_begin(error_code& ec);
    bool on_array_end(std::size_t, error_code& ec);
    bool on_key_part(bj::string_view s, std::size_t, error_code& ec);
    bool on_key(bj::string_view s, std::size_t, error_code& ec);
    bool on_string_part(bj::string_view s, std::size_t, error_code& ec);
    bool on_string(bj::string_view s, std::size_t, error_code& ec);
    bool on_number_part(bj::string_view s, error_code& ec);
    bool on_int64(std::int64_t, bj::string_view s, error_code& ec);
    bool on_uint64(std::uint64_t, bj::string_view s, error_code& ec);
    bool on_double(double, bj::string_view s, error_code& ec);
    bool on_bool(bool b, error_code& ec);
    bool on_null(error_code& ec);
    // Comments are not JSON; the parser's default options refuse them.
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }

    Redactor& r;
};

// Writes one JSON document, redacted, as its text arrives in parts.
class Redactor {
public:
    Redactor(Output& out, int nesting) : out_(out), nesting_(nesting), parser_(bj::parse_options{}, *this) {}

    Redactor(const Redactor&) = delete;
    Redactor& operator=(const Redactor&) = delete;

    // Feeds the next part of the text; `more` says whether parts follow.
    // False once nothing more will be shown: the output is full, or the
    // text is not JSON.
    bool write(std::string_view part, bool more) {
        if (failed_) return false;
        error_code ec;
        const std::size_t used = parser_.write_some(more, part.data(), part.size(), ec);
        // The parser stops short only where something other than blanks
        // follows a whole document: then the text is not JSON either.
        if (ec || used < part.size()) return fail();
        return true;
    }

    bool complete() const { return !failed_ && parser_.done(); }

private:
    friend struct Events;

    // What the string value being read is becoming.
    enum class StringMode { deciding, plain, nested, hidden, lastFour, notShown };

    struct Level {
        bool isObject = false;
        bool hasMembers = false;
    };

    bool fail() {
        failed_ = true;
        return false;
    }

    bool stop(error_code& ec) {
        ec = boost::system::errc::make_error_code(boost::system::errc::message_size);
        return false;
    }

    bool show(std::string_view text) { return out_.write(text); }

    // The separator before a value, or before a key of an object.
    bool separate() {
        if (depth_ == 0) return true;
        Level& level = levels_[depth_ - 1];
        const bool comma = level.hasMembers;
        level.hasMembers = true;
        return !comma || show(",");
    }

    // The start of any value: the comma in an array (an object's value
    // follows its key). Consumes the secret that the key announced.
    bool beginValue(Secret& secret) {
        secret = std::exchange(pending_, Secret::none);
        if (depth_ > 0 && !levels_[depth_ - 1].isObject) return separate();
        return true;
    }

    bool openContainer(bool isObject, error_code& ec) {
        if (skipDepth_ > 0) return ++skipDepth_, true;
        Secret secret;
        if (!beginValue(secret)) return stop(ec);
        if (secret != Secret::none) {
            // A secret with parts: none of it shows.
            skipDepth_ = 1;
            return show(hiddenValue) || stop(ec);
        }
        // The parser refuses documents deeper than its limit long before this.
        if (depth_ == levels_.size()) return stop(ec);
        levels_[depth_++] = Level{isObject, false};
        return show(isObject ? "{" : "[") || stop(ec);
    }

    bool closeContainer(bool isObject, error_code& ec) {
        if (skipDepth_ > 0) return --skipDepth_, true;
        --depth_;
        return show(isObject ? "}" : "]") || stop(ec);
    }

    bool keyPart(std::string_view s, bool last, error_code& ec) {
        if (skipDepth_ > 0) return true;
        if (!inKey_) {
            inKey_ = true;
            key_.clear();
            if (!separate() || !show("\"")) return stop(ec);
        }
        if (key_.size() <= maxSecretKeyLength) key_.append(s.substr(0, maxSecretKeyLength + 1 - key_.size()));
        if (!writeEscaped(out_, s)) return stop(ec);
        if (!last) return true;
        inKey_ = false;
        pending_ = key_.size() <= maxSecretKeyLength ? secretOf(key_) : Secret::none;
        return show("\":") || stop(ec);
    }

    bool stringPart(std::string_view s, bool last, error_code& ec) {
        if (skipDepth_ > 0) return true;
        if (!inString_ && !beginString()) return stop(ec);
        inString_ = true;
        if (!feedString(s)) return stop(ec);
        if (!last) return true;
        inString_ = false;
        return endString() || stop(ec);
    }

    bool beginString() {
        Secret secret;
        if (!beginValue(secret)) return false;
        blanks_.clear();
        tail_.clear();
        length_ = 0;
        switch (secret) {
            case Secret::hidden: stringMode_ = StringMode::hidden; return show(hiddenValue);
            case Secret::lastFour: stringMode_ = StringMode::lastFour; return true;
            case Secret::none: stringMode_ = StringMode::deciding; return show("\"");
        }
        return true;
    }

    bool feedString(std::string_view s) {
        switch (stringMode_) {
            case StringMode::hidden:
            case StringMode::notShown: return true;
            case StringMode::lastFour: return keepTail(s), true;
            case StringMode::plain: return writeEscaped(out_, s);
            case StringMode::nested: return feedNested(s, true);
            case StringMode::deciding: break;
        }
        // Blanks come before a string's first character tells what it holds.
        std::size_t first = 0;
        while (first < s.size() && isJsonBlank(s[first])) ++first;
        if (blanks_.size() < 8) blanks_.append(s.substr(0, std::min<std::size_t>(first, 8 - blanks_.size())));
        if (first == s.size()) return true;
        s.remove_prefix(first);
        if (s.front() != '{' && s.front() != '[') {
            stringMode_ = StringMode::plain;
            return writeEscaped(out_, blanks_) && writeEscaped(out_, s);
        }
        // JSON in a string: read as JSON in turn, so that its secrets are
        // found whatever escapes spelled them in the outer text.
        if (nesting_ + 1 >= maxNesting) {
            stringMode_ = StringMode::notShown;
            return show(notShown);
        }
        stringMode_ = StringMode::nested;
        content_ = std::make_unique<StringContent>(out_);
        nested_ = std::make_unique<Redactor>(*content_, nesting_ + 1);
        return feedNested(s, true);
    }

    // False only when the output is full; JSON that breaks off mid-string
    // shows up to the break and no further.
    bool feedNested(std::string_view s, bool more) {
        if (nested_->write(s, more)) return true;
        if (nested_->complete()) return true;
        stringMode_ = StringMode::notShown;
        return show(notShown);
    }

    bool endString() {
        switch (stringMode_) {
            case StringMode::hidden: return true;
            case StringMode::lastFour: return showLastFour();
            case StringMode::deciding: return writeEscaped(out_, blanks_) && show("\"");
            case StringMode::nested: return feedNested({}, false) && show("\"");
            case StringMode::plain:
            case StringMode::notShown: return show("\"");
        }
        return true;
    }

    void keepTail(std::string_view s) {
        length_ += s.size();
        tail_.append(s.substr(s.size() > 4 ? s.size() - 4 : 0));
        if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
    }

    // A card number as "************1234". A value that is not plain ASCII
    // (a number text always is) hides whole.
    bool showLastFour() {
        for (const char c : tail_) {
            if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20 || c == '"' ||
                c == '\\') {
                return show(hiddenValue);
            }
        }
        if (!show("\"")) return false;
        for (std::size_t masked = length_ - tail_.size(); masked > 0; --masked) {
            if (!show("*")) return false;
        }
        return show(tail_) && show("\"");
    }

    bool numberPart(std::string_view s, bool last, error_code& ec) {
        if (skipDepth_ > 0) return true;
        if (!inNumber_) {
            inNumber_ = true;
            Secret secret;
            if (!beginValue(secret)) return stop(ec);
            numberSecret_ = secret;
            tail_.clear();
            length_ = 0;
            if (secret == Secret::hidden && !show(hiddenValue)) return stop(ec);
        }
        bool shown = true;
        switch (numberSecret_) {
            case Secret::none: shown = show(s); break;
            case Secret::hidden: break;
            case Secret::lastFour: keepTail(s); break;
        }
        if (!shown) return stop(ec);
        if (!last) return true;
        inNumber_ = false;
        return numberSecret_ != Secret::lastFour || showLastFour() || stop(ec);
    }

    bool literal(std::string_view text, error_code& ec) {
        if (skipDepth_ > 0) return true;
        Secret secret;
        if (!beginValue(secret)) return stop(ec);
        // null says no secret came.
        const bool hide = secret != Secret::none && text != "null";
        return show(hide ? hiddenValue : text) || stop(ec);
    }

    Output& out_;
    int nesting_;
    bj::basic_parser<Events> parser_;
    bool failed_ = false;

    // The default parse options allow 32 levels; the parser refuses more.
    std::array<Level, 64> levels_{};
    std::size_t depth_ = 0;
    std::size_t skipDepth_ = 0;  // inside a hidden object or array: levels to leave
    Secret pending_ = Secret::none;

    bool inKey_ = false;
    std::string key_;

    bool inString_ = false;
    bool inNumber_ = false;
    StringMode stringMode_ = StringMode::deciding;
    Secret numberSecret_ = Secret::none;
    std::string blanks_;  // leading blanks of a string, a few of them
    std::string tail_;    // the last four characters of a card number
    std::size_t length_ = 0;
    std::unique_ptr<StringContent> content_;
    std::unique_ptr<Redactor> nested_;
};

bool Events::on_object_begin(error_code& ec) { return r.openContainer(true, ec); }
bool Events::on_object_end(std::size_t, error_code& ec) { return r.closeContainer(true, ec); }
bool Events::on_array_begin(error_code& ec) { return r.openContainer(false, ec); }
bool Events::on_array_end(std::size_t, error_code& ec) { return r.closeContainer(false, ec); }
bool Events::on_key_part(bj::string_view s, std::size_t, error_code& ec) { return r.keyPart(s, false, ec); }
bool Events::on_key(bj::string_view s, std::size_t, error_code& ec) { return r.keyPart(s, true, ec); }
bool Events::on_string_part(bj::string_view s, std::size_t, error_code& ec) { return r.stringPart(s, false, ec); }
bool Events::on_string(bj::string_view s, std::size_t, error_code& ec) { return r.stringPart(s, true, ec); }
bool Events::on_number_part(bj::string_view s, error_code& ec) { return r.numberPart(s, false, ec); }
bool Events::on_int64(std::int64_t, bj::string_view s, error_code& ec) { return r.numberPart(s, true, ec); }
bool Events::on_uint64(std::uint64_t, bj::string_view s, error_code& ec) { return r.numberPart(s, true, ec); }
bool Events::on_double(double, bj::string_view s, error_code& ec) { return r.numberPart(s, true, ec); }
bool Events::on_bool(bool b, error_code& ec) { return r.literal(b ? "true" : "false", ec); }
bool Events::on_null(error_code& ec) { return r.literal("null", ec); }

}  // namespace

struct RedactedHead::Reading {
    explicit Reading(std::size_t limit) : head(limit), redactor(head, 0) {}
    Head head;
    Redactor redactor;
};

RedactedHead::RedactedHead(std::size_t limit) : reading_(std::make_unique<Reading>(limit)) {}

RedactedHead::~RedactedHead() = default;

void RedactedHead::append(std::string_view part) {
    size_ += part.size();
    if (showing_) showing_ = reading_->redactor.write(part, true);
}

std::string RedactedHead::take() {
    const bool whole = showing_ && reading_->redactor.write({}, false) && reading_->redactor.complete();
    std::string text = reading_->head.take();
    if (whole) return text;
    text += notShown;
    text += " (" + std::to_string(size_) + " bytes";
    text += reading_->head.full() ? ")" : ", not valid JSON)";
    return text;
}

std::string redactSecrets(std::string_view json, std::size_t limit) {
    RedactedHead head(limit);
    head.append(json);
    return head.take();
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
