#pragma once

#include <concepts>
#include <string>

namespace zelcora {

// An error value that can say what went wrong in one readable text: the text
// that the application shows and the analytics record as the failure reason.
template <class E>
concept DescriptiveError = requires(const E& error) {
    { error.description() } -> std::convertible_to<std::string>;
};

}  // namespace zelcora
