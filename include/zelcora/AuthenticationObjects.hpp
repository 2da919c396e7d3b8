#pragma once

#include <memory>
#include <utility>

namespace zelcora {

class ZelcoraAuthentication;
class ZelcoraTerminal;
class ZelcoraUser;

// What a login step hands back. After a mobile or e-mail login it holds the
// authentication object alone, to verify the one-time password on; after a
// verification, a terminal connection or a JWT login it holds the session's
// user and terminal (each null when there is none). The references are
// strong: the objects live while the application keeps this value.
class AuthenticationObjects {
public:
    AuthenticationObjects(std::shared_ptr<ZelcoraUser> user, std::shared_ptr<ZelcoraTerminal> terminal,
                          std::shared_ptr<ZelcoraAuthentication> authentication)
        : user_(std::move(user)), terminal_(std::move(terminal)), authentication_(std::move(authentication)) {}

    const std::shared_ptr<ZelcoraUser>& user() const { return user_; }
    const std::shared_ptr<ZelcoraTerminal>& terminal() const { return terminal_; }
    const std::shared_ptr<ZelcoraAuthentication>& authentication() const { return authentication_; }

private:
    std::shared_ptr<ZelcoraUser> user_;
    std::shared_ptr<ZelcoraTerminal> terminal_;
    std::shared_ptr<ZelcoraAuthentication> authentication_;
};

}  // namespace zelcora
