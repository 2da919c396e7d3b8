#pragma once

// Analytics properties written as JSON: each kind as its JSON twin.

#include "Logging/Property.hpp"

#include <boost/json/value.hpp>

namespace zelcora {

// A number that is not finite, or a text that is not UTF-8, has no JSON form
// and becomes null; an entry whose key is not UTF-8 is left out.
boost::json::value toJson(const Property& property);
boost::json::object toJson(const Properties& properties);

}  // namespace zelcora
