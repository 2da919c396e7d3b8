/*
 * Sets the JSON keys that login, verification and terminal-query requests are written under. Each
 * Fields specialization visits its struct's members in declaration order, and every member is
 * required except the one-time password.
 */
#pragma once

// The request payloads of login, verification and terminal connection.

#include "Utilities/JsonCoding.hpp"

#include <zelcora/LoginMethod.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zelcora {

// Login and one-time-password requests (no otp) and verification (with it).
struct AuthenticationPayload {
    // A payload built by default goes with the mobile method unless another one is set.
    AuthenticationMethod authMethod = AuthenticationMethod::mobile;
    std::string authString;
    bool enableUiDismiss = false;
    std::int64_t finishTimeOut = 0;
    // The only member here visited as optional; every other one is required.
    std::optional<std::string> otp;
};

struct TerminalQueryPayload {
    std::string terminalID;
    bool enableUiDismiss = false;
    std::int64_t finishTimeOut = 0;
};

template <>
struct coding::Fields<AuthenticationPayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& p) {
        io.required("authMethod", p.authMethod);
        io.required("authString", p.authString);
        io.required("enableUiDismiss", p.enableUiDismiss);
        io.required("finishTimeOut", p.finishTimeOut);
        io.optional("otp", p.otp);
    }
};

template <>
struct coding::Fields<TerminalQueryPayload> {
    template <class Io, class Self>
    static void visit(Io& io, Self& p) {
        io.required("terminalID", p.terminalID);
        io.required("enableUiDismiss", p.enableUiDismiss);
        io.required("finishTimeOut", p.finishTimeOut);
    }
};

}  // namespace zelcora
