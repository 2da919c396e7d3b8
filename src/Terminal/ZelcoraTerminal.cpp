/*
 * Makes a terminal tied to a shared network and keeps its connected flag in step with that
 * network. When given a network, create notes the frame in hand. It then subscribes to
 * terminal-disconnected events through a weak reference. The handler clears isConnected_, which
 * each query checks before sending.
 */
#include <zelcora/ZelcoraTerminal.hpp>

#include "Networking/NetworkSubscription.hpp"
#include "Networking/ZelcoraNetwork.hpp"
#include "Terminal/TerminalAccess.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

std::shared_ptr<ZelcoraTerminal> ZelcoraTerminal::create(std::string token, std::string userToken,
                                                         const std::shared_ptr<ZelcoraNetwork>& net) {
    // The shared pointer must exist before subscribing, since the subscription is handed a weak
    // reference to it.
    std::shared_ptr<ZelcoraTerminal> terminal(new ZelcoraTerminal(std::move(token), std::move(userToken), net));
    if (net) {
        terminal->madeInFrame_ = net->frameInHand();
        terminal->subscription_->subscribe(net, {NetworkEvent::terminalDisconnected},
                                           std::weak_ptr<ZelcoraTerminal>(terminal),
                                           [](ZelcoraTerminal& self, const auto&, const auto&, const auto&) {
                                               // Made once the frame that decided this end
                                               // had come: not that end's to hear.
                                               const auto connection = self.net_.lock();
                                               // For example, a terminal made while frame 7 was in
                                               // hand ignores a disconnection seen in frame 7,
                                               // unless the network is telling the asked terminal's
                                               // end. A disconnection seen in frame 8 clears the
                                               // flag.
                                               if (connection && self.madeInFrame_ &&
                                                   !connection->isTellingAskedTerminalEnd() &&
                                                   connection->frameInHand() == self.madeInFrame_) {
                                                   return;
                                               }
                                               self.isConnected_ = false;
                                           });
    }
    return terminal;
}

ZelcoraTerminal::ZelcoraTerminal(std::string token, std::string userToken, const std::shared_ptr<ZelcoraNetwork>& net)
    : token_(std::move(token)),
      userToken_(std::move(userToken)),
      net_(net),
      subscription_(std::make_unique<NetworkSubscription>()) {}

ZelcoraTerminal::~ZelcoraTerminal() { debugPrint("Terminal deinit"); }

}  // namespace zelcora
