#pragma once

// What the analytics logger reads of the device, its connection and its
// session. The connection and authentication objects implement the two small
// interfaces; the logger holds them weakly, so describing a device never keeps
// it alive, and it only ever sees whether a token is present, never a token.

#include <cstdint>
#include <optional>
#include <string>

namespace zelcora {

// The address of one device, as its device object knows it.
struct DeviceSnapshot {
    std::string ip;
    std::uint16_t port = 0;
    std::optional<std::string> name;  // the service name; absent for a device made from an address
};

// The signed-in user as the analytics events describe it.
struct UserSnapshot {
    struct Profile {
        std::string name;
        std::optional<std::string> mobile;
        std::optional<std::string> email;
    };
    std::optional<Profile> info;
    bool hasToken = false;
    bool isLoggedIn = false;
};

// The selected payment terminal as the analytics events describe it.
struct TerminalSnapshot {
    bool hasToken = false;
    bool isConnected = false;
};

// Implemented by the connection object.
class LoggedConnection {
public:
    virtual ~LoggedConnection() = default;
    virtual bool isConnected() const = 0;
};

// Implemented by the authentication object: its current user and terminal,
// each absent when there is none.
class LoggedSession {
public:
    virtual ~LoggedSession() = default;
    virtual std::optional<UserSnapshot> loggedUser() const = 0;
    virtual std::optional<TerminalSnapshot> loggedTerminal() const = 0;
};

}  // namespace zelcora
