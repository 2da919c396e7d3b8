#pragma once

// The response record of login, verification and terminal-connection replies
// (logout and terminal disconnections are decoded over it too), and the
// user's profile that it carries.

#include "Utilities/JsonCoding.hpp"

#include <zelcora/UserInfo.hpp>

#include <optional>
#include <string>

namespace zelcora {

struct AuthenticationResponse {
    std::optional<std::string> userToken;
    std::optional<UserInfo> userInfo;
    std::optional<std::string> terminalToken;
};

template <>
struct coding::Fields<UserInfo> {
    template <class Io, class Self>
    static void visit(Io& io, Self& u) {
        io.required("name", u.name_);
        io.optional("mobile", u.mobile_);
        io.optional("email", u.email_);
    }
};

template <>
struct coding::Fields<AuthenticationResponse> {
    template <class Io, class Self>
    static void visit(Io& io, Self& r) {
        io.optional("userToken", r.userToken);
        io.optional("userInfo", r.userInfo);
        io.optional("terminalToken", r.terminalToken);
    }
};

}  // namespace zelcora
