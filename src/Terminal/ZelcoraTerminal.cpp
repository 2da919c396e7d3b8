#include <zelcora/ZelcoraTerminal.hpp>

#include "Networking/NetworkSubscription.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

std::shared_ptr<ZelcoraTerminal> ZelcoraTerminal::create(std::string token, std::string userToken,
                                                         const std::shared_ptr<ZelcoraNetwork>& net) {
    std::shared_ptr<ZelcoraTerminal> terminal(new ZelcoraTerminal(std::move(token), std::move(userToken)));
    terminal->net_ = net;
    if (net) {
        terminal->subscription_->subscribe(net, {NetworkEvent::terminalDisconnected},
                                           std::weak_ptr<ZelcoraTerminal>(terminal),
                                           [](ZelcoraTerminal& self, const auto&, const auto&, const auto&) {
                                               self.isConnected_ = false;
                                           });
    }
    return terminal;
}

ZelcoraTerminal::ZelcoraTerminal(std::string token, std::string userToken)
    : token_(std::move(token)), userToken_(std::move(userToken)), subscription_(std::make_unique<NetworkSubscription>()) {}

ZelcoraTerminal::~ZelcoraTerminal() { debugPrint("Terminal deinit"); }

}  // namespace zelcora
