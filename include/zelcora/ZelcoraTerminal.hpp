#pragma once

#include <zelcora/InternalAccess.hpp>

#include <memory>
#include <string>

namespace zelcora {

class ZelcoraNetwork;
class NetworkSubscription;

// The payment terminal that the signed-in user is connected to. Made by the
// authentication object after a terminal connection, a JWT login that
// brought a terminal token, or a session restored from kept tokens; each of
// these makes a new object.
class ZelcoraTerminal : public std::enable_shared_from_this<ZelcoraTerminal> {
public:
    // `net` may be null; the terminal then never hears that it was disconnected.
    static std::shared_ptr<ZelcoraTerminal> create(std::string token, std::string userToken,
                                                   const std::shared_ptr<ZelcoraNetwork>& net);
    ~ZelcoraTerminal();

    ZelcoraTerminal(const ZelcoraTerminal&) = delete;
    ZelcoraTerminal& operator=(const ZelcoraTerminal&) = delete;

    // The terminal token, sent with every request of this terminal.
    const std::string& token() const { return token_; }
    // The user token, sent beside the terminal token.
    const std::string& userToken() const { return userToken_; }
    // True from creation; false once the terminal is known to be disconnected.
    bool isConnected() const { return isConnected_; }

private:
    friend struct internal::Access<ZelcoraTerminal>;

    ZelcoraTerminal(std::string token, std::string userToken);

    std::string token_;
    std::string userToken_;
    bool isConnected_ = true;
    std::unique_ptr<NetworkSubscription> subscription_;
};

}  // namespace zelcora
