#pragma once

#include <boost/json/object.hpp>

#include <span>
#include <string>
#include <string_view>

namespace zelcora::simulator {

// The JSON kinds a request payload's fields come in.
enum class FieldKind { text, flag, integer, number };

struct PayloadField {
    std::string_view key;
    FieldKind kind;
    bool optional = false;  // may be left out
};

// What is wrong with a payload that must hold exactly these keys, each of its
// kind; empty when nothing is.
std::string payloadShapeProblem(const boost::json::object* payload, std::span<const PayloadField> fields);

}  // namespace zelcora::simulator
