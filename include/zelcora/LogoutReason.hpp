#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelcora {

// Why the user was logged out; handed to the device's onLogout callback.
class LogoutReason {
public:
    enum Value { busy, terminalRequested, manual, forced };

    constexpr LogoutReason(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The wire text: the case name.
    std::string_view rawValue() const;
    static std::optional<LogoutReason> fromRawValue(std::string_view text);

    // The case name in plain words with a full stop: "Terminal requested.".
    std::string description() const;

private:
    Value value_;
};

}  // namespace zelcora

template <>
struct std::hash<zelcora::LogoutReason> {
    std::size_t operator()(zelcora::LogoutReason reason) const noexcept {
        return std::hash<int>{}(static_cast<zelcora::LogoutReason::Value>(reason));
    }
};
