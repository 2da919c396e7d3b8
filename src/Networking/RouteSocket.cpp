/*
 * Opens a non-blocking rtnetlink socket that hears the given groups, and reads its datagrams one
 * at a time. openRouteSocket binds with port id 0, which lets the kernel pick one, then reads the
 * chosen id back with getsockname. On any failure it closes the descriptor and returns errno.
 * readRouteDatagram peeks at each datagram's full size before reading it, and failure maps errno
 * to a RouteRead.
 */
#include "Networking/RouteSocket.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zelcora {

OpenedRouteSocket openRouteSocket(unsigned groups) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return {.fd = -1, .portId = 0, .error = errno};
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        return {.fd = -1, .portId = 0, .error = error};
    }
    return {.fd = fd, .portId = address.nl_pid, .error = 0};
}

namespace {

// Reads errno, so it must run right after the recv that failed.
RouteRead failure() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return RouteRead::empty;
    if (errno == ENOBUFS) return RouteRead::overflow;
    return RouteRead::failed;
}

}  // namespace

RouteRead readRouteDatagram(int fd, std::vector<std::uint8_t>& datagram) {
    for (;;) {
        // Notifications are rare and mostly small: learn each datagram's size
        // first rather than keep a large buffer per socket.
        std::uint8_t probe = 0;
        // With MSG_TRUNC the peek returns the datagram's full length even though only one byte is
        // copied, so the buffer can be sized exactly.
        const ssize_t size = ::recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        // An interrupted call starts over from the peek.
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) return failure();
        datagram.resize(static_cast<std::size_t>(size));
        const ssize_t read = ::recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return failure();
        // Trims the buffer to the bytes actually read.
        datagram.resize(static_cast<std::size_t>(read));
        return RouteRead::datagram;
    }
}

}  // namespace zelcora
