#pragma once

#include <string>
#include <string_view>

namespace zelcora {

// Console text with the values of secret keys (tokens, login strings, JWTs,
// one-time passwords, admin PINs) replaced by a marker. Finds them both in
// plain JSON and inside a JSON string that carries JSON (a reply payload),
// where the keys stand escaped: \"userToken\":\"...\".
std::string redactSecrets(std::string_view text);

// A card number with every digit but its last four masked:
// "440647******0012" gives "************0012". Other characters stay.
std::string maskedCardNumber(std::string_view pan);

}  // namespace zelcora
