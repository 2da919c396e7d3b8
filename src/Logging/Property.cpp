/*
 * Keeps property trees within bounds. boundTexts and footprint both recurse through lists and
 * nested dictionaries: the first cuts texts in place, and the second adds up an estimate. For a
 * dictionary, footprint hands off to the free overload, which counts entry by entry and calls back
 * into each value's footprint.
 */
#include "Logging/Property.hpp"

#include "Utilities/Utils.hpp"

namespace zelcora {

Property::Property(const Property& other) = default;
Property::Property(Property&& other) noexcept = default;
Property& Property::operator=(const Property& other) = default;
Property& Property::operator=(Property&& other) noexcept = default;
Property::~Property() = default;

void Property::boundTexts(std::size_t limit) {
    if (auto* text = std::get_if<std::string>(&value_)) {
        // A new text, so that the long one's memory goes with it.
        if (text->size() > limit) *text = boundedText(*text, limit);
    } else if (auto* list = std::get_if<PropertyList>(&value_)) {
        for (Property& item : *list) item.boundTexts(limit);
    } else if (auto* dictionary = std::get_if<Properties>(&value_)) {
        for (auto& entry : *dictionary) entry.second.boundTexts(limit);
    }
}

std::size_t Property::footprint() const {
    // Every node counts its own object. A null, Boolean or number costs only sizeof(Property), and
    // a text adds its length, not its capacity.
    std::size_t bytes = sizeof(Property);
    if (const auto* text = std::get_if<std::string>(&value_)) {
        bytes += text->size();
    } else if (const auto* list = std::get_if<PropertyList>(&value_)) {
        for (const Property& item : *list) bytes += item.footprint();
    } else if (const auto* dictionary = std::get_if<Properties>(&value_)) {
        bytes += zelcora::footprint(*dictionary);
    }
    return bytes;
}

std::size_t footprint(const Properties& dictionary) {
    // A tree node per entry: its links and colour, the key, the value.
    constexpr std::size_t nodeLinks = 4 * sizeof(void*);
    std::size_t bytes = 0;
    for (const auto& [key, value] : dictionary) bytes += nodeLinks + sizeof(std::string) + key.size() + value.footprint();
    return bytes;
}

}  // namespace zelcora
