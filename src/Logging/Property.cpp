#include "Logging/Property.hpp"

namespace zelcora {

Property::Property(const Property& other) = default;
Property::Property(Property&& other) noexcept = default;
Property& Property::operator=(const Property& other) = default;
Property& Property::operator=(Property&& other) noexcept = default;
Property::~Property() = default;

}  // namespace zelcora
