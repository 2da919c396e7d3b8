#pragma once

// The device's error object in a failed authentication or user reply, and how
// it and the shared request error become the public authentication errors.

#include "Utilities/JsonCoding.hpp"

#include <zelcora/AuthenticationErrors.hpp>
#include <zelcora/EnumText.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelcora {

enum class AuthErrorType { busy, sessionExpired, serverError, invalidStatus, unsupportedRequest, requestCancelled };

template <>
struct EnumText<AuthErrorType> {
    static constexpr std::array<std::string_view, 6> texts{"busy",          "sessionExpired",     "serverError",
                                                           "invalidStatus", "unsupportedRequest", "requestCancelled"};
};

struct InternalAuthError {
    using PublicError = AuthenticationError;

    InternalAuthError(AuthErrorType type, std::optional<std::string> message)
        : type(type), message(std::move(message)) {}

    AuthErrorType type;
    std::optional<std::string> message;

    // Only the three errors with a reason may carry a message; a busy,
    // unsupported-request or cancelled error that comes with one has no
    // public form.
    std::optional<AuthenticationError> transformed() const;

private:
    friend struct coding::Access;
    // For the decoder, which requires the type.
    InternalAuthError() : type(AuthErrorType::serverError) {}
};

template <>
struct coding::Fields<InternalAuthError> {
    template <class Io, class Self>
    static void visit(Io& io, Self& e) {
        io.required("type", e.type);
        io.optional("message", e.message);
    }
};

}  // namespace zelcora
