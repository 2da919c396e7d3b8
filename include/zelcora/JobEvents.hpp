#pragma once

// What a running payment job reports while the card is read: a progress
// event, or a reading error.

#include <zelcora/EnumText.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/Result.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace zelcora {

// The card-reading progress. `unknown` also stands for any word the device
// sends that is not one of these.
enum class ReadingEvent { initializing, reading, processing, online, approved, pin, unknown };

template <>
struct EnumText<ReadingEvent> {
    static constexpr std::array<std::string_view, 7> texts{"initializing", "reading", "processing", "online",
                                                           "approved",     "pin",     "unknown"};
};

namespace constants {
// The progress word with which the device reports a reading error.
inline constexpr std::string_view error = "error";
}  // namespace constants

// A progress report that went wrong: the event reached the phone as a failure
// (transport), or the device sent the word "error" (general).
class ReadingError {
public:
    enum class Kind { transport, general };

    static ReadingError transport(MessageTransportError error) { return ReadingError(std::move(error)); }
    static ReadingError general() { return ReadingError(std::nullopt); }

    Kind kind() const noexcept { return transport_ ? Kind::transport : Kind::general; }
    // The transport failure; null unless kind() is transport.
    const MessageTransportError* transportError() const noexcept { return transport_ ? &*transport_ : nullptr; }

private:
    explicit ReadingError(std::optional<MessageTransportError> transport) : transport_(std::move(transport)) {}

    std::optional<MessageTransportError> transport_;
};

// One progress report of a running job, as its progress callback receives it.
using ReadingProgress = Result<ReadingEvent, ReadingError>;

}  // namespace zelcora
