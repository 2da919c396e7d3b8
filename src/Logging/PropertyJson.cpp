/*
 * Converts property trees to Boost.JSON by visiting the variant. ToJson handles each alternative
 * and recurses through lists and, through the dictionary overload, through nested dictionaries. A
 * value with no JSON form becomes null rather than failing the whole conversion.
 */
#include "Logging/PropertyJson.hpp"

#include "Utilities/JsonCoding.hpp"

#include <cmath>

namespace zelcora {

namespace json = boost::json;

namespace {

struct ToJson {
    json::value operator()(std::nullptr_t) const { return nullptr; }
    json::value operator()(bool flag) const { return flag; }
    json::value operator()(std::int64_t number) const { return number; }
    json::value operator()(double number) const {
        // NaN and the infinities become null, so a property holding 0.0/0.0 is written as null.
        if (!std::isfinite(number)) return nullptr;
        return number;
    }
    json::value operator()(const std::string& text) const {
        if (!coding::isValidUtf8(text)) return nullptr;
        return json::string(text);
    }
    json::value operator()(const PropertyList& list) const {
        json::array array;
        array.reserve(list.size());
        for (const Property& item : list) array.push_back(toJson(item));
        return array;
    }
    json::value operator()(const Properties& dictionary) const { return toJson(dictionary); }
};

}  // namespace

json::value toJson(const Property& property) { return std::visit(ToJson{}, property.value()); }

json::object toJson(const Properties& properties) {
    json::object object;
    object.reserve(properties.size());
    for (const auto& [key, value] : properties) {
        // A key that fails the UTF-8 check drops its whole entry, since an object key cannot be
        // null.
        if (coding::isValidUtf8(key)) object.emplace(key, toJson(value));
    }
    return object;
}

}  // namespace zelcora
