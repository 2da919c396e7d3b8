#pragma once

// The request that disconnects a payment terminal, whoever asks: the user
// for its current terminal, or the terminal for itself. They differ only in
// the tokens they send and in what they record.

#include "Networking/NetworkMessage.hpp"

#include <zelcora/AuthAction.hpp>
#include <zelcora/AuthenticationErrors.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelcora {

class ZelcoraNetwork;

struct TerminalDisconnection {
    // The asking object: a reply that finds it gone is dropped unanswered.
    std::weak_ptr<const void> owner;
    std::weak_ptr<ZelcoraNetwork> net;
    AuthInfo authInfo;
    // The login session the request belongs to; the current one when none.
    std::optional<std::uint64_t> session;
    // What a failure is recorded as, and the position the records name.
    AuthAction action = AuthAction::disconnectFromTerminal;
    std::string file;
    std::string function;
    std::int64_t line = 0;
    // Recorded when the device has disconnected the terminal; none when empty.
    std::string_view successEvent;

    // Sends the request. The caller hears first; then a success is recorded
    // and told to every subscriber of terminalDisconnected, whatever the
    // caller throws, or a failure is recorded. Without a connection the
    // caller hears failedToBeSent at once.
    void send(bool dismissible, std::int64_t terminalTimeout, double timeout, AuthHandler<bool> handler) const;
};

// Tells every subscriber of terminalDisconnected on `net` (the device and its
// terminals), synchronously, when `net` is still there.
void publishTerminalDisconnected(const std::weak_ptr<ZelcoraNetwork>& net);

}  // namespace zelcora
