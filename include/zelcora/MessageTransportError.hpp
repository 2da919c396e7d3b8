#pragma once

#include <string>

namespace zelcora {

// What went wrong between handing a request to the connection and holding a
// usable reply: the transport half of every request's error.
class MessageTransportError {
public:
    enum class Kind {
        failedToBeSent,      // the request never left the phone
        failedToBeReceived,  // no usable reply came
        failedToBeParsed,    // the reply did not decode
        timedOut,            // no reply came in time
    };

    static MessageTransportError failedToBeSent(std::string reason);
    static MessageTransportError failedToBeReceived(std::string reason);
    static MessageTransportError failedToBeParsed(std::string reason);
    static MessageTransportError timedOut();

    Kind kind() const noexcept { return kind_; }
    // The reason given when the error was made; empty for timedOut.
    const std::string& reason() const noexcept { return reason_; }

    // The reason follows its lead-in unchanged: no full stop is added.
    std::string description() const;

private:
    MessageTransportError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::string reason_;
};

}  // namespace zelcora
