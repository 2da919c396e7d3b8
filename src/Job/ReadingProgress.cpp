/*
 * Turns a device word into reading progress: the error constant fails, other unknown words become
 * unknown.
 */
#include "Job/ReadingProgress.hpp"

namespace zelcora {

ReadingProgress readingProgress(std::string_view word) {
    if (word == constants::error) return Failure{ReadingError::general()};
    return fromRawValue<ReadingEvent>(word).value_or(ReadingEvent::unknown);
}

}  // namespace zelcora
