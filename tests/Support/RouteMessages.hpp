/*
 * Builds rtnetlink datagrams byte for byte for tests. addressBytes and nameBytes turn text into
 * attribute values, addressInfo and linkInfo fill the fixed part that follows each header, and
 * appendRouteMessage lays header, fixed part and attributes end to end onto a growing buffer.
 * Calling it several times on one vector gives a multipart datagram, and each message starts at an
 * aligned offset. Port and sequence go into the header as given, and both default to zero.
 */
#pragma once

// The kernel's routing messages (rtnetlink), built byte by byte as the kernel
// lays them out, for tests that feed a parser or a socket.

#include <boost/asio/ip/address.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zelcora::testsupport {

// One attribute before encoding: its rta_type and its raw value bytes. appendRouteMessage adds the
// length and the padding.
struct RouteAttribute {
    unsigned short type;
    std::vector<std::uint8_t> value;
};

// The network-order bytes of an IPv4 or IPv6 literal, 4 or 16 of them. make_address throws on text
// it cannot parse.
inline std::vector<std::uint8_t> addressBytes(const char* text) {
    const auto address = boost::asio::ip::make_address(text);
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    const auto b = address.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

// A name as the kernel sends it, with its zero byte.
inline std::vector<std::uint8_t> nameBytes(const std::string& name) {
    std::vector<std::uint8_t> bytes(name.begin(), name.end());
    bytes.push_back(0);
    return bytes;
}

// Appends one netlink message: header, fixed part, attributes, each aligned.
template <class Fixed>
void appendRouteMessage(std::vector<std::uint8_t>& datagram, unsigned short type, const Fixed& fixed,
                        const std::vector<RouteAttribute>& attributes, std::uint32_t port = 0,
                        std::uint32_t sequence = 0) {
    std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof(Fixed)), 0);
    std::memcpy(body.data(), &fixed, sizeof(Fixed));
    for (const auto& a : attributes) {
        const rtattr header{static_cast<unsigned short>(RTA_LENGTH(a.value.size())), a.type};
        const std::size_t at = body.size();
        // Each attribute takes RTA_SPACE bytes but states RTA_LENGTH. For "eth0" with its zero
        // byte (5 bytes), the length is 9 and 3 zero bytes pad it to 12.
        body.resize(at + RTA_SPACE(a.value.size()), 0);
        std::memcpy(body.data() + at, &header, sizeof header);
        std::memcpy(body.data() + at + RTA_LENGTH(0), a.value.data(), a.value.size());
    }
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = type;
    header.nlmsg_pid = port;
    header.nlmsg_seq = sequence;
    const std::size_t at = datagram.size();
    datagram.resize(at + NLMSG_ALIGN(header.nlmsg_len), 0);
    std::memcpy(datagram.data() + at, &header, sizeof header);
    std::memcpy(datagram.data() + at + NLMSG_HDRLEN, body.data(), body.size());
}

inline ifaddrmsg addressInfo(unsigned char family, int index) {
    ifaddrmsg info{};
    info.ifa_family = family;
    info.ifa_index = static_cast<unsigned>(index);
    return info;
}

inline ifinfomsg linkInfo(int index, unsigned flags) {
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    return info;
}

}  // namespace zelcora::testsupport
