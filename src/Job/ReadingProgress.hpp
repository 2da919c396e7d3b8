#pragma once

#include <zelcora/JobEvents.hpp>

#include <string_view>

namespace zelcora {

// The progress report for one word of the device, matched exactly: "error" is
// a reading error, a word outside the list is `unknown`.
ReadingProgress readingProgress(std::string_view word);

}  // namespace zelcora
