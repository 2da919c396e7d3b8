#pragma once

#include <zelcora/EnumText.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace zelcora {

// How a user is identified when logging in; travels as "authMethod".
enum class AuthenticationMethod { mobile, email, jwt };

template <>
struct EnumText<AuthenticationMethod> {
    static constexpr std::array<std::string_view, 3> texts{"mobile", "email", "jwt"};
};

// How the application logs a user in: a mobile number or an e-mail address
// (each followed by a one-time password), or a JSON Web Token.
class LoginMethod {
public:
    static LoginMethod mobile(std::string number) { return LoginMethod(AuthenticationMethod::mobile, std::move(number)); }
    static LoginMethod email(std::string address) { return LoginMethod(AuthenticationMethod::email, std::move(address)); }
    static LoginMethod jwt(std::string token) { return LoginMethod(AuthenticationMethod::jwt, std::move(token)); }

    AuthenticationMethod method() const noexcept { return method_; }
    // The mobile number, e-mail address or token, as given.
    const std::string& text() const noexcept { return text_; }

private:
    LoginMethod(AuthenticationMethod method, std::string text) : method_(method), text_(std::move(text)) {}

    AuthenticationMethod method_;
    std::string text_;
};

}  // namespace zelcora
