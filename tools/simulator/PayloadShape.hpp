#pragma once

#include <boost/json/object.hpp>

#include <span>
#include <string>
#include <string_view>

namespace zelcora::simulator {

// The JSON kinds a phone's payload fields take.
enum class FieldKind { text, flag, integer, number };

// One key a request payload may carry.
struct PayloadField {
    std::string_view key;
    FieldKind kind;
    bool optional = false;  // may be left out; when present it has its kind
};

// What is wrong with a payload for these fields: a required key missing, a
// key of the wrong kind, or a key the operation does not know. Empty when
// nothing is.
std::string payloadShapeProblem(const boost::json::object* payload, std::span<const PayloadField> fields);

}  // namespace zelcora::simulator
