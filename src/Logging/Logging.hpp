#pragma once

// The helpers through which the SDK's objects record analytics events. They
// read nothing of the object that calls them; each takes the caller's source
// file name, function and line last.

#include "Logging/Logger.hpp"
#include "Logging/Property.hpp"

#include <zelcora/AuthAction.hpp>
#include <zelcora/AuthenticationErrors.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelcora {

struct Logging {
    static Logger& logger();

    // The properties of a plain event: `Logger::info()` now, wrapped with the
    // caller's position.
    static Properties loggerDict(std::string_view file, std::string_view function, std::int64_t line);

    // Records the failure event of `action` with the base properties and its
    // "Failure Reason": the error's description, "Unknown" when there is none.
    static void logAuthFailure(std::optional<std::string_view> failureReason, AuthAction action,
                               std::string_view file, std::string_view function, std::int64_t line);
    // The same with the reason an authentication or user request failed.
    static void logAuthFailure(const GeneralAuthenticationError& error, AuthAction action, std::string_view file,
                               std::string_view function, std::int64_t line);
};

}  // namespace zelcora
