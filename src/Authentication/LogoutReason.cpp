/*
 * Maps each logout reason to and from its raw text through one table indexed by the enum's value;
 * text not in the table gives none.
 */
#include <zelcora/LogoutReason.hpp>

#include "Utilities/Utils.hpp"

#include <array>

namespace zelcora {

namespace {
// The order must match Value's, since rawValue indexes this table by it.
constexpr std::array<std::string_view, 4> texts{"busy", "terminalRequested", "manual", "forced"};
}  // namespace

std::string_view LogoutReason::rawValue() const {
    return texts[static_cast<std::size_t>(value_)];
}

std::optional<LogoutReason> LogoutReason::fromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return LogoutReason(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string LogoutReason::description() const {
    return camelCaseToPlain(std::string(rawValue()) + ".");
}

}  // namespace zelcora
