#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelcora {

// Wire texts of an enumeration, one per case in declaration order. Each
// enumeration that travels as text specialises this with
//   static constexpr std::array<std::string_view, N> texts{...};
template <class E>
struct EnumText;

template <class E>
concept TextEnum = requires { EnumText<E>::texts; };

// The wire text of a case (`rawValue`).
template <TextEnum E>
constexpr std::string_view rawValue(E value) {
    return EnumText<E>::texts[static_cast<std::size_t>(value)];
}

// The case whose wire text equals `text` exactly, letter case included; no
// value for any other text, the empty one included.
template <TextEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    const auto& texts = EnumText<E>::texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace zelcora
