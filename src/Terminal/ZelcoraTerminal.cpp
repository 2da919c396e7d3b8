#include <zelcora/ZelcoraTerminal.hpp>

#include "Networking/ZelcoraNetwork.hpp"
#include "Utilities/Utils.hpp"

namespace zelcora {

std::shared_ptr<ZelcoraTerminal> ZelcoraTerminal::create(std::string token, std::string userToken,
                                                         const std::shared_ptr<ZelcoraNetwork>& net) {
    std::shared_ptr<ZelcoraTerminal> terminal(new ZelcoraTerminal(std::move(token), std::move(userToken), net));
    if (net) terminal->subscribeToDisconnection();
    return terminal;
}

ZelcoraTerminal::ZelcoraTerminal(std::string token, std::string userToken, const std::shared_ptr<ZelcoraNetwork>& net)
    : token_(std::move(token)), userToken_(std::move(userToken)), net_(net), networkEventID_(newUUIDString()) {}

void ZelcoraTerminal::subscribeToDisconnection() {
    net_.lock()->subscribeToNetworkEvents({ZelcoraNetwork::NetworkEvent::terminalDisconnected}, networkEventID_,
                                          [weak = weak_from_this()](const auto&, const auto&, const auto&) {
                                              if (auto self = weak.lock()) self->isConnected_ = false;
                                          });
}

ZelcoraTerminal::~ZelcoraTerminal() {
    debugPrint("Terminal deinit");
    if (auto net = net_.lock()) net->unsubscribeToNetworkEvents(networkEventID_);
}

}  // namespace zelcora
