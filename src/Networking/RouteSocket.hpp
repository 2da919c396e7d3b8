#pragma once

// The socket end of the kernel's routing notifications (rtnetlink): opening a
// socket that hears some groups of them, and reading what waits on it without
// blocking. RouteEvents parses what is read.

#include <cstdint>
#include <vector>

namespace zelcora {

// A routing socket, non-blocking and closed on exec, and the port id the
// kernel gave it; or, when it could not be had, no socket and the errno that
// stopped it.
struct OpenedRouteSocket {
    int fd = -1;
    std::uint32_t portId = 0;
    int error = 0;
};

// Opens a routing socket that hears the notification groups `groups`
// (RTMGRP_* bits), in the calling thread's network namespace. The caller owns
// the socket and closes it.
OpenedRouteSocket openRouteSocket(unsigned groups);

enum class RouteRead {
    datagram,  // one datagram read whole
    empty,     // nothing waits
    overflow,  // the kernel dropped notifications: what they said is lost
    failed,    // the socket cannot be read; errno says why
};

// Reads the next datagram that waits on `fd` into `datagram`, sized to fit,
// without blocking.
RouteRead readRouteDatagram(int fd, std::vector<std::uint8_t>& datagram);

}  // namespace zelcora
