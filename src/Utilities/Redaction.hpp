#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zelcora {

// How much of a JSON text the console shows before it cuts it off. Quoted
// by debugPrint, the head at most doubles, which keeps its line well within
// maxDebugLineLength.
inline constexpr std::size_t consoleHeadLength = 1500;

// The console form of a JSON text (a frame, a payload): compact, and at most
// `limit` bytes of it; a longer text shows as its head and its size, a text
// that is not JSON as what parsed of it and its size.
//
// Secrets are found by what the JSON means, not by how it is spelled: keys
// and strings are read with their escapes decoded, and a string that holds
// JSON (a reply payload) is read as JSON in turn. Hidden are the values of
// tokens, login strings (mobile number, e-mail, JWT), one-time passwords and
// admin PINs, whatever their kind; of a card number (`pan`) only the last
// four characters show. What does not parse as JSON is not shown at all.
//
// The text is read as a stream: the cost is the head's, plus at most a pass
// over the rest while a secret or a long run without output is skipped.
std::string redactSecrets(std::string_view json, std::size_t limit = consoleHeadLength);

// The same console form of a JSON text that is handed over in parts as it
// is written, so that a long text need not be held whole to be shown: each
// part is read while anything of it can still show, and only counted after.
class RedactedHead {
public:
    explicit RedactedHead(std::size_t limit = consoleHeadLength);
    ~RedactedHead();
    RedactedHead(const RedactedHead&) = delete;
    RedactedHead& operator=(const RedactedHead&) = delete;

    void append(std::string_view part);
    // What redactSecrets gives of all the parts together; once.
    std::string take();

private:
    struct Reading;
    std::unique_ptr<Reading> reading_;
    std::size_t size_ = 0;
    bool showing_ = true;
};

// A card number with every digit but its last four masked:
// "440647******0012" gives "************0012". Other characters stay.
std::string maskedCardNumber(std::string_view pan);

}  // namespace zelcora
