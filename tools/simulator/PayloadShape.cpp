/*
 * Checks a request payload against a table of permitted keys and their JSON kinds, and returns the
 * first problem found as a message, or an empty string when the payload fits.
 */
#include "simulator/PayloadShape.hpp"

#include <algorithm>

namespace zelcora::simulator {
namespace {

// An integer field takes signed or unsigned JSON integers but no doubles, while a number field
// also takes doubles; the final false covers a value outside the enumeration.
bool hasKind(const boost::json::value& v, FieldKind kind) {
    switch (kind) {
        case FieldKind::text:
            return v.is_string();
        case FieldKind::flag:
            return v.is_bool();
        case FieldKind::integer:
            return v.is_int64() || v.is_uint64();
        case FieldKind::number:
            return v.is_number();
    }
    return false;
}

}  // namespace

std::string payloadShapeProblem(const boost::json::object* payload, std::span<const PayloadField> fields) {
    if (payload == nullptr) {
        return "request has no payload object";
    }
    for (const auto& field : fields) {
        const auto* v = payload->if_contains(field.key);
        // An absent optional key passes, but a present one must still have its kind.
        if (v == nullptr ? !field.optional : !hasKind(*v, field.kind)) {
            return "payload \"" + std::string(field.key) + "\" is missing or of the wrong kind";
        }
    }
    // This runs only once every listed key has passed, so a missing key is reported ahead of an
    // unexpected one.
    for (const auto& entry : *payload) {
        auto known = std::any_of(fields.begin(), fields.end(),
                                 [&](const PayloadField& f) { return f.key == entry.key(); });
        if (!known) {
            return "payload has an unexpected key \"" + std::string(entry.key()) + "\"";
        }
    }
    return {};
}

}  // namespace zelcora::simulator
