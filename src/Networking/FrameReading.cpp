#include "Networking/FrameReading.hpp"

#include "Utilities/JsonCoding.hpp"
#include "Utilities/Utils.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

namespace zelcora {

namespace {

using Message = NetworkMessage<std::string>;

// Frames up to this size take the one pass. Read through the tree, such a
// frame takes at most a few megabytes, far from the decoding's allowance
// (DecodingMemory), so the allowance fails no frame that the one pass could
// take; a larger one is read through the tree, which counts what it takes.
// A reply with a few receipts is some kilobytes, a ping's reply a few
// hundred bytes.
constexpr std::size_t onePassLimit = 64 * 1024;

// Deeper than this the one pass hands over: the parser's own bound is
// further, and no frame of the device's nests half as deep.
constexpr int onePassDepth = 16;

bool isSpace(char c) {
    return c <= ' ' && (c == ' ' || c == '\n' || c == '\r' || c == '\t');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// A device sends the same metadata in frame after frame: the text of the
// last one read in one pass (when small) is kept, per thread, with what it
// read as, and is not read again. The text is a whole object, so what
// follows it cannot change what it reads as.
struct RecentMetadata {
    std::string text;
    Metadata value;
};

constexpr std::size_t keptMetadataText = 1024;

RecentMetadata& recentMetadata() {
    thread_local RecentMetadata recent;
    return recent;
}

// So do the other members of a header that follow its id: the type, the
// operation, the metadata and the device's verdict. The text of those of the
// last header read (from just after its id to the end of the header) is
// kept too, with what it read as.
struct RecentHeaderTail {
    std::string text;
    MessageHeader value;  // all but the id
};

constexpr std::size_t keptHeaderTail = 2048;

RecentHeaderTail& recentHeaderTails() {
    thread_local RecentHeaderTail recent;
    return recent;
}

// Reads the frame's JSON text straight into the message, checking the text
// as the parser does. It hands over (returns false, and the frame is read
// through the tree) at the first thing that it does not take exactly as the
// strict decoding would: anything that is not JSON, a value of the wrong
// kind, an enumeration text outside its list, a required text missing or
// null, a number that is not a plain integer where one is read, a key of the
// records given twice (the tree keeps the last, whole), an escaped surrogate,
// or nesting deeper than onePassDepth.
class OnePass {
public:
    explicit OnePass(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool read(Message& message) {
        if (!members([&](std::string_view key) { return messageMember(key, message); })) return false;
        skipSpace();
        return at_ == end_;
    }

private:
    // ---- the records -----------------------------------------------------

    bool messageMember(std::string_view key, Message& message) {
        if (key == "header") {
            if (!firstTime(1u << 0)) return false;
            if (takeNull()) return message.header.reset(), true;
            return header(message.header.emplace());
        }
        if (key == "payload") return firstTime(1u << 1) && optionalText(message.payload);
        return skipValue();
    }

    // The header, whose members after its id are often, text for text, those
    // of a header read before: then they read as those did.
    bool header(MessageHeader& header) {
        skipSpace();
        if (at_ == end_ || *at_ != '{' || depth_ >= onePassDepth) return false;
        ++at_;
        seen_[static_cast<std::size_t>(depth_++)] = 0;
        const char* afterId = nullptr;
        if (!takeChar('}')) {
            bool first = true;
            do {
                std::string_view name;
                if (!key(name) || !takeChar(':')) return false;
                const bool isId = first && name == "id";
                if (!headerMember(name, header)) return false;
                if (isId) {
                    afterId = at_;
                    if (recentHeaderTail(header)) return --depth_, true;
                }
                first = false;
            } while (takeChar(','));
            if (!takeChar('}')) return false;
        }
        --depth_;
        if (afterId) keepHeaderTail(std::string_view(afterId, static_cast<std::size_t>(at_ - afterId)), header);
        return true;
    }

    // Whether the header's text from here to its end is the tail kept last;
    // if so, the header has what that tail read as, and the text is passed.
    bool recentHeaderTail(MessageHeader& header) {
        const RecentHeaderTail& recent = recentHeaderTails();
        const auto left = static_cast<std::size_t>(end_ - at_);
        if (recent.text.empty() || left < recent.text.size() ||
            std::memcmp(at_, recent.text.data(), recent.text.size()) != 0) {
            return false;
        }
        at_ += recent.text.size();
        header.type = recent.value.type;
        header.operation = recent.value.operation;
        header.metadata = recent.value.metadata;
        header.authInfo = recent.value.authInfo;
        header.retries = recent.value.retries;
        return true;
    }

    static void keepHeaderTail(std::string_view text, const MessageHeader& header) {
        if (text.size() > keptHeaderTail) return;
        RecentHeaderTail& recent = recentHeaderTails();
        recent.text.assign(text);
        recent.value.type = header.type;
        recent.value.operation = header.operation;
        recent.value.metadata = header.metadata;
        recent.value.authInfo = header.authInfo;
        recent.value.retries = header.retries;
    }

    bool headerMember(std::string_view key, MessageHeader& header) {
        switch (key.size()) {
            case 2:
                if (key == "id") return firstTime(1u << 0) && optionalText(header.id);
                break;
            case 4:
                if (key == "type") return firstTime(1u << 1) && optionalCase(header.type);
                break;
            case 7:
                if (key == "retries") return firstTime(1u << 2) && optionalInteger(header.retries);
                break;
            case 8:
                if (key == "metadata") {
                    if (!firstTime(1u << 3)) return false;
                    if (takeNull()) return header.metadata.reset(), true;
                    return metadata(header.metadata);
                }
                if (key == "authInfo") {
                    if (!firstTime(1u << 4)) return false;
                    if (takeNull()) return header.authInfo.reset(), true;
                    auto& authInfo = header.authInfo.emplace();
                    return members([&](std::string_view name) { return authInfoMember(name, authInfo); });
                }
                break;
            case 9:
                if (key == "operation") return firstTime(1u << 5) && optionalCase(header.operation);
                break;
            default: break;
        }
        return skipValue();
    }

    bool metadata(std::optional<Metadata>& out) {
        // The same text as the last metadata read reads the same.
        RecentMetadata& recent = recentMetadata();
        const auto left = static_cast<std::size_t>(end_ - at_);
        if (!recent.text.empty() && left >= recent.text.size() &&
            std::memcmp(at_, recent.text.data(), recent.text.size()) == 0) {
            at_ += recent.text.size();
            out.emplace(recent.value);
            return true;
        }
        const char* start = at_;
        Metadata& metadata = out.emplace();
        // Read, stats is present only when the key is.
        metadata.stats.reset();
        std::uint32_t required = 0;
        if (!members([&](std::string_view key) { return metadataMember(key, metadata, required); }) ||
            required != 0xF) {
            return false;
        }
        if (const auto size = static_cast<std::size_t>(at_ - start); size <= keptMetadataText) {
            recent.text.assign(start, size);
            recent.value = metadata;
        }
        return true;
    }

    bool metadataMember(std::string_view key, Metadata& m, std::uint32_t& required) {
        const auto requiredText = [&](std::uint32_t bit, std::string& out) {
            required |= bit;
            return firstTime(bit) && text(out);
        };
        switch (key.size()) {
            case 5:
                if (key == "extra") return firstTime(1u << 10) && optionalText(m.extra);
                if (key == "stats") return stats(m.stats);
                break;
            case 8:
                if (key == "platform") return requiredText(1u << 0, m.platform);
                break;
            case 9:
                if (key == "device_id") return requiredText(1u << 1, m.device_id);
                if (key == "appStatus") return firstTime(1u << 4) && optionalCase(m.appStatus);
                break;
            case 10:
                if (key == "os_version") return requiredText(1u << 3, m.os_version);
                if (key == "ip_address") return firstTime(1u << 6) && optionalText(m.ip_address);
                break;
            case 11:
                if (key == "device_user") return requiredText(1u << 2, m.device_user);
                break;
            case 12:
                if (key == "profile_data") return firstTime(1u << 7) && optionalText(m.profile_data);
                break;
            case 13:
                if (key == "battery_level") return firstTime(1u << 8) && optionalText(m.battery_level);
                break;
            case 14:
                if (key == "battery_status") return firstTime(1u << 9) && optionalText(m.battery_status);
                if (key == "appRequirement") {
                    std::optional<AppRequirement::Value> value;
                    if (!firstTime(1u << 5) || !optionalCase(value)) return false;
                    if (value) m.appRequirement = *value;
                    else m.appRequirement.reset();
                    return true;
                }
                break;
            default: break;
        }
        return skipValue();
    }

    bool stats(std::optional<std::map<std::string, std::int64_t>>& out) {
        if (!firstTime(1u << 11)) return false;
        if (takeNull()) return out.reset(), true;
        auto& stats = out.emplace();
        return members([&](std::string_view name) {
            std::int64_t value = 0;
            // Inside the map a key may come twice: the last counts.
            return integer(value) && (stats.insert_or_assign(std::string(name), value), true);
        });
    }

    bool authInfoMember(std::string_view key, AuthInfo& authInfo) {
        if (key == "userToken") return firstTime(1u << 0) && optionalText(authInfo.userToken);
        if (key == "terminalToken") return firstTime(1u << 1) && optionalText(authInfo.terminalToken);
        if (key == "status") return firstTime(1u << 2) && optionalCase(authInfo.status);
        return skipValue();
    }

    // Whether the record being read meets the key of `bit` for the first time.
    bool firstTime(std::uint32_t bit) {
        std::uint32_t& seen = seen_[static_cast<std::size_t>(depth_ - 1)];
        if ((seen & bit) != 0) return false;
        seen |= bit;
        return true;
    }

    // ---- values ----------------------------------------------------------

    bool optionalText(std::optional<std::string>& out) {
        if (takeNull()) return out.reset(), true;
        return text(out.emplace());
    }

    template <class E>
    bool optionalCase(std::optional<E>& out) {
        if (takeNull()) return out.reset(), true;
        std::string_view word;
        if (!key(word)) return false;
        out = fromRawValue<E>(word);
        return out.has_value();
    }

    bool optionalInteger(std::optional<std::int64_t>& out) {
        if (takeNull()) return out.reset(), true;
        return integer(out.emplace());
    }

    // A plain integer of at most 18 digits, without a sign on zero; anything
    // else that may be an integer (1.0, 1e2, -0, a longer one) the tree reads.
    bool integer(std::int64_t& out) {
        skipSpace();
        const char* start = at_;
        const bool negative = at_ != end_ && *at_ == '-';
        if (negative) ++at_;
        const char* digits = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        const auto count = at_ - digits;
        if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative))) return false;
        if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
        std::int64_t value = 0;
        for (const char* digit = digits; digit != at_; ++digit) value = value * 10 + (*digit - '0');
        out = negative ? -value : value;
        return at_ != start;
    }

    // A string, its text in `out`.
    bool text(std::string& out) {
        if (!openString()) return false;
        out.assign(plainRun());
        if (at_ != end_ && *at_ == '"') {
            ++at_;
            return true;
        }
        return restOfString(&out);
    }

    // A string as a view: of the input when it holds no escape, else of its
    // unescaped text in a buffer that the next key reuses.
    bool key(std::string_view& out) {
        if (!openString()) return false;
        const std::string_view run = plainRun();
        if (at_ != end_ && *at_ == '"') {
            ++at_;
            out = run;
            return true;
        }
        keyBuffer_.assign(run);
        if (!restOfString(&keyBuffer_)) return false;
        out = keyBuffer_;
        return true;
    }

    bool openString() {
        skipSpace();
        if (at_ == end_ || *at_ != '"') return false;
        ++at_;
        return true;
    }

    // The bytes from here that a string holds as they are.
    std::string_view plainRun() {
        const char* run = at_;
        at_ = coding::endOfPlainText(at_, end_);
        return std::string_view(run, static_cast<std::size_t>(at_ - run));
    }

    // The rest of a string from a byte that is not plain: its text appended
    // to `out`, when given, up to and past the closing quote.
    bool restOfString(std::string* out) {
        for (;;) {
            const std::string_view run = plainRun();
            if (out) out->append(run);
            if (at_ == end_) return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const Utf8Step step = utf8StepAt(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
                if (!step.valid) return false;
                if (out) out->append(at_, step.length);
                at_ += step.length;
                continue;
            }
            // A backslash.
            if (end_ - at_ < 2) return false;
            const char escaped = at_[1];
            at_ += 2;
            char plain = 0;
            switch (escaped) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    if (end_ - at_ < 4) return false;
                    std::uint32_t point = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int digit = hexValue(at_[i]);
                        if (digit < 0) return false;
                        point = point * 16 + static_cast<std::uint32_t>(digit);
                    }
                    at_ += 4;
                    // Pairs and lone halves are the parser's to judge.
                    if (point >= 0xD800 && point <= 0xDFFF) return false;
                    if (out) appendUtf8(*out, point);
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
    }

    // An object's members, `member(key)` reading each value.
    template <class Member>
    bool members(Member member) {
        skipSpace();
        if (at_ == end_ || *at_ != '{' || depth_ >= onePassDepth) return false;
        ++at_;
        seen_[static_cast<std::size_t>(depth_++)] = 0;
        if (!takeChar('}')) {
            do {
                std::string_view name;
                if (!key(name) || !takeChar(':') || !member(name)) return false;
            } while (takeChar(','));
            if (!takeChar('}')) return false;
        }
        --depth_;
        return true;
    }

    // Any value that no record reads, checked as the parser checks it.
    bool skipValue() {
        skipSpace();
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': return members([&](std::string_view) { return skipValue(); });
            case '[': {
                if (depth_ >= onePassDepth) return false;
                ++at_;
                seen_[static_cast<std::size_t>(depth_++)] = 0;
                if (!takeChar(']')) {
                    do {
                        if (!skipValue()) return false;
                    } while (takeChar(','));
                    if (!takeChar(']')) return false;
                }
                --depth_;
                return true;
            }
            case '"': ++at_; return restOfString(nullptr);
            case 't': return takeWord("true");
            case 'f': return takeWord("false");
            case 'n': return takeWord("null");
            default: return skipNumber();
        }
    }

    bool skipNumber() {
        if (at_ != end_ && *at_ == '-') ++at_;
        const auto digits = [&] {
            const char* start = at_;
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
            return at_ - start;
        };
        if (at_ == end_) return false;
        if (*at_ == '0') {
            ++at_;
        } else if (digits() == 0) {
            return false;
        }
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            if (digits() == 0) return false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            // A longer exponent may pass the parser's bound on it.
            const auto exponent = digits();
            if (exponent == 0 || exponent > 9) return false;
        }
        return true;
    }

    bool takeNull() {
        skipSpace();
        return takeWord("null");
    }

    bool takeWord(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    bool takeChar(char c) {
        skipSpace();
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    void skipSpace() {
        while (at_ != end_ && isSpace(*at_)) ++at_;
    }

    const char* at_;
    const char* const end_;
    int depth_ = 0;
    // The keys of the records met so far at each depth.
    std::array<std::uint32_t, onePassDepth> seen_{};
    std::string keyBuffer_;
};

// Reads `bytes` into `message`, a blank one; false when the frame must be
// read through the tree, `message` then holding what was read so far.
bool readInOnePass(std::string_view bytes, Message& message) {
    return bytes.size() <= onePassLimit && OnePass(bytes).read(message);
}

}  // namespace

std::optional<Message> decodeFrameInOnePass(std::string_view bytes) {
    std::optional<Message> message(std::in_place);
    if (!readInOnePass(bytes, *message)) message.reset();
    return message;
}

Result<Message, coding::DecodingError> decodeFrame(std::string_view bytes) {
    // Read where it is returned from: the message is not moved.
    Result<Message, coding::DecodingError> message(Message{});
    if (!readInOnePass(bytes, *message)) message = coding::decoded<Message>(bytes);
    return message;
}

}  // namespace zelcora
