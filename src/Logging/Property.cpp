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

}  // namespace zelcora
