// The public JSON of the records: the SDK's own coding, compiled once here for
// every type that JsonTypes.def lists.

#include <zelcora/Json.hpp>

#include "Authentication/AuthenticationResponse.hpp"
#include "Job/JobErrorsCoding.hpp"
#include "Job/JobPayloadsCoding.hpp"
#include "Job/JobResponsesCoding.hpp"
#include "Job/TransactionListsCoding.hpp"
#include "Terminal/TerminalPayloadsCoding.hpp"
#include "Terminal/TerminalResponsesCoding.hpp"
#include "User/UserRecordsCoding.hpp"
#include "Utilities/JsonCoding.hpp"
#include "Utilities/RequestResultCoding.hpp"

namespace zelcora {

// Decodes through coding::decoded, so the parse and the records draw on one DecodingMemory
// allowance. A failure keeps both its reason and its key path.
template <JsonType T>
Result<T, JsonError> fromJson(std::string_view json) {
    auto decoded = coding::decoded<T>(json);
    if (!decoded) return Failure{JsonError{std::move(decoded.error().reason), std::move(decoded.error().place)}};
    return std::move(decoded).value();
}

template <JsonType T>
Result<std::string, JsonError> toJson(const T& value) {
    auto encoded = coding::encoded(value);
    // EncodingError carries no place, so the JsonError is built from its reason alone.
    if (!encoded) return Failure{JsonError{std::string(encoded.error().description())}};
    return std::move(encoded).value();
}

// Each type that JsonTypes.def lists gets both functions instantiated here. Callers therefore need
// no template bodies, only the declarations.
#define ZELCORA_JSON_TYPE(T)                                          \
    template Result<T, JsonError> fromJson<T>(std::string_view json); \
    template Result<std::string, JsonError> toJson<T>(const T& value);
#include <zelcora/JsonTypes.def>
#undef ZELCORA_JSON_TYPE

}  // namespace zelcora
