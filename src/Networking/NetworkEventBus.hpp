#pragma once

// The events that the session tells the objects using it about, unasked:
// the device's unsolicited messages, its metadata, the end of the session,
// logouts and terminal disconnections. Subscribers are keyed by an id of
// their own and the event; publishing calls the subscribers at once.

#include "Networking/Metadata.hpp"

#include <zelcora/DisconnectionReason.hpp>
#include <zelcora/EnumText.hpp>
#include <zelcora/LogoutReason.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelcora {

enum class NetworkEvent {
    ping,
    pause,
    resume,
    forget,
    logout,
    disconnect,
    terminalDisconnected,
    reconnectSuggestion,
    metadataUpdate,
};

template <>
struct EnumText<NetworkEvent> {
    static constexpr std::array<std::string_view, 9> texts{
        "ping", "pause", "resume", "forget", "logout", "disconnect", "terminalDisconnected", "reconnectSuggestion",
        "metadataUpdate"};
};

using NetworkEventHandler = std::function<void(const std::optional<DisconnectionReason>&,
                                               const std::optional<LogoutReason>&, const std::optional<Metadata>&)>;

struct NetworkEventKey {
    std::string id;
    NetworkEvent event;
    bool operator==(const NetworkEventKey&) const = default;
};

class NetworkEventBus {
public:
    // Stores `handler` under (id, event) for each event, replacing what was there.
    void store(const std::vector<NetworkEvent>& events, const std::string& id, const NetworkEventHandler& handler);
    // Removes every subscription of `id`.
    void remove(const std::string& id);
    // Calls every subscriber of `event` with the values unchanged. The table
    // is read first: a subscriber may change it while the others run (its
    // handler is shared, so reading it copies no handler). Each is called
    // whatever one before it throws; the first exception then goes on.
    void publish(NetworkEvent event, const std::optional<DisconnectionReason>& disconnectionReason,
                 const std::optional<LogoutReason>& logoutReason, const std::optional<Metadata>& metadata) const;

private:
    struct KeyHash {
        std::size_t operator()(const NetworkEventKey& key) const;
    };

    std::unordered_map<NetworkEventKey, std::shared_ptr<const NetworkEventHandler>, KeyHash> table_;
};

}  // namespace zelcora
