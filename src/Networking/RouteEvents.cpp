/*
 * Turns rtnetlink datagrams into RouteEvent values and builds the bytes of the route question.
 * parseRouteEvents walks a datagram one message at a time, checking each message's length against
 * what remains. It hands each body to linkEvent, addressEvent or routeAnswer, which copy out the
 * fixed kernel structure and then visit its attributes through forEachAttribute. A message
 * carrying the socket's own port id and a nonzero sequence is taken as the answer to a question
 * built by routeQuestion; every other message is a notification.
 */
#include "Networking/RouteEvents.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace zelcora {

namespace ip = boost::asio::ip;

namespace {

// Reads a kernel structure from the datagram by copy, so that nothing
// depends on the buffer's alignment.
template <class T>
std::optional<T> readAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The bound is a subtraction taken after checking offset, so offset plus sizeof(T) can never
    // overflow. An offset at or past the end gives none, and that ends the callers' loops.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Only the exact size for the family is accepted: a 4-byte payload under AF_INET6 gives none,
// which leaves the caller's optional empty.
std::optional<ip::address> addressOf(unsigned char family, std::span<const std::uint8_t> bytes) {
    if (family == AF_INET && bytes.size() == 4) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), bytes.data(), b.size());
        return ip::address_v4(b);
    }
    if (family == AF_INET6 && bytes.size() == 16) {
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), bytes.data(), b.size());
        return ip::address_v6(b);
    }
    return std::nullopt;
}

// Calls `visit(type, payload)` for each attribute after a message's fixed part.
template <class Visit>
void forEachAttribute(std::span<const std::uint8_t> body, std::size_t fixedSize, Visit visit) {
    // Attributes start at the fixed part's size rounded up to the netlink alignment.
    std::size_t offset = NLMSG_ALIGN(fixedSize);
    while (auto attribute = readAt<rtattr>(body, offset)) {
        // An attribute shorter than its own header, or one running past the body, stops the walk.
        // Without the first test, a zero length would revisit the same offset forever.
        if (attribute->rta_len < sizeof(rtattr) || attribute->rta_len > body.size() - offset) return;
        visit(attribute->rta_type, body.subspan(offset + RTA_LENGTH(0), attribute->rta_len - RTA_LENGTH(0)));
        // The payload leaves out the attribute header. The next attribute starts at the length
        // rounded up to 4: after a 6-byte attribute, the next one is read 8 bytes on.
        offset += RTA_ALIGN(attribute->rta_len);
    }
}

std::optional<RouteEvent> linkEvent(const nlmsghdr& header, std::span<const std::uint8_t> body) {
    const auto info = readAt<ifinfomsg>(body, 0);
    if (!info) return std::nullopt;
    // An interface that is up but lacks IFF_RUNNING, for example one without a carrier, is
    // reported as not usable.
    const bool usable = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
    LinkChange change{info->ifi_index, usable, header.nlmsg_type == RTM_DELLINK, info->ifi_flags, {}};
    forEachAttribute(body, sizeof(ifinfomsg), [&change](unsigned short type, std::span<const std::uint8_t> value) {
        // The name ends with a zero byte, which is not part of it.
        if (type != IFLA_IFNAME) return;
        // Without a zero byte the whole payload is taken as the name.
        const auto end = std::find(value.begin(), value.end(), std::uint8_t{0});
        change.name.assign(value.begin(), end);
    });
    return change;
}

std::optional<RouteEvent> addressEvent(const nlmsghdr& header, std::span<const std::uint8_t> body) {
    const auto info = readAt<ifaddrmsg>(body, 0);
    if (!info) return std::nullopt;
    // IFA_LOCAL is the interface's own address where it differs from
    // IFA_ADDRESS (the peer of a point-to-point link).
    std::optional<ip::address> address;
    std::optional<ip::address> local;
    forEachAttribute(body, sizeof(ifaddrmsg), [&](unsigned short type, std::span<const std::uint8_t> value) {
        if (type == IFA_ADDRESS) address = addressOf(info->ifa_family, value);
        if (type == IFA_LOCAL) local = addressOf(info->ifa_family, value);
    });
    if (local) address = local;
    // A message with neither attribute, or only ones of the wrong size for the family, yields no
    // event.
    if (!address) return std::nullopt;
    return AddressChange{static_cast<int>(info->ifa_index), *address, header.nlmsg_type == RTM_DELADDR};
}

RouteAnswer routeAnswer(const nlmsghdr& header, std::span<const std::uint8_t> body) {
    // The sequence comes from the header, so a body too short for rtmsg still answers its
    // question, with no choice, instead of leaving it waiting.
    RouteAnswer answer{header.nlmsg_seq, std::nullopt};
    const auto route = readAt<rtmsg>(body, 0);
    if (!route) return answer;
    RouteChoice choice;
    forEachAttribute(body, sizeof(rtmsg), [&](unsigned short type, std::span<const std::uint8_t> value) {
        // RTA_OIF is read only when it is exactly four bytes; otherwise interfaceIndex stays 0.
        if (type == RTA_OIF && value.size() == sizeof(std::uint32_t)) {
            std::uint32_t index = 0;
            std::memcpy(&index, value.data(), sizeof index);
            choice.interfaceIndex = static_cast<int>(index);
        }
        if (type == RTA_PREFSRC) choice.source = addressOf(route->rtm_family, value);
    });
    // A route with neither attribute still gives a choice, index 0 and no source, which differs
    // from a refusal, which gives no choice at all.
    answer.choice = choice;
    return answer;
}

}  // namespace

std::vector<RouteEvent> parseRouteEvents(std::span<const std::uint8_t> datagram, std::uint32_t portId) {
    std::vector<RouteEvent> events;
    std::size_t offset = 0;
    while (auto header = readAt<nlmsghdr>(datagram, offset)) {
        // A length below a header, or one beyond the datagram, ends the parse; events already
        // gathered are still returned.
        if (header->nlmsg_len < NLMSG_HDRLEN || header->nlmsg_len > datagram.size() - offset) break;
        const auto body = datagram.subspan(offset + NLMSG_HDRLEN, header->nlmsg_len - NLMSG_HDRLEN);
        // A question numbered 0 would have its answer treated as a notification, so only nonzero
        // sequences count as answers.
        const bool isAnswer = header->nlmsg_pid == portId && header->nlmsg_seq != 0;
        std::optional<RouteEvent> event;
        switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK: event = linkEvent(*header, body); break;
            case RTM_NEWADDR:
            case RTM_DELADDR: event = addressEvent(*header, body); break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                // An answer that reports a deleted route is dropped. A notification of either kind
                // becomes an empty RouteChange, which says only that something moved.
                if (isAnswer && header->nlmsg_type == RTM_NEWROUTE) event = routeAnswer(*header, body);
                else if (!isAnswer) event = RouteChange{};
                break;
            case NLMSG_ERROR:
                // The kernel's refusal of a question: no route to there.
                if (isAnswer) event = RouteAnswer{header->nlmsg_seq, std::nullopt};
                break;
            default: break;
        }
        if (event) events.push_back(std::move(*event));
        // The next message starts at the length rounded up to 4. Rounding may pass the datagram's
        // end, which readAt then rejects.
        offset += NLMSG_ALIGN(header->nlmsg_len);
    }
    return events;
}

std::string routeQuestion(const ip::address& destination, std::uint32_t sequence) {
    const bool v4 = destination.is_v4();
    const std::size_t addressSize = v4 ? 4 : 16;
    const bool scoped = !v4 && destination.to_v6().scope_id() != 0;

    nlmsghdr header{};
    header.nlmsg_type = RTM_GETROUTE;
    header.nlmsg_flags = NLM_F_REQUEST;
    header.nlmsg_seq = sequence;
    rtmsg route{};
    route.rtm_family = v4 ? AF_INET : AF_INET6;
    // The destination prefix is the full address, 32 or 128 bits, so the kernel answers for this
    // one host.
    route.rtm_dst_len = static_cast<unsigned char>(addressSize * 8);

    // The buffer starts zero-filled with room for the header and rtmsg. Both are copied in last,
    // once the total length is known.
    std::string request(NLMSG_SPACE(sizeof(rtmsg)), '\0');
    const auto appendAttribute = [&request](unsigned short type, const void* data, std::size_t size) {
        // rta_len counts the header and the data but not the padding, while the buffer grows by
        // the padded size.
        const rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(size)), type};
        const std::size_t at = request.size();
        request.resize(at + RTA_SPACE(size), '\0');
        std::memcpy(request.data() + at, &attribute, sizeof attribute);
        std::memcpy(request.data() + at + RTA_LENGTH(0), data, size);
    };
    if (v4) {
        const auto bytes = destination.to_v4().to_bytes();
        appendAttribute(RTA_DST, bytes.data(), bytes.size());
    } else {
        const auto bytes = destination.to_v6().to_bytes();
        appendAttribute(RTA_DST, bytes.data(), bytes.size());
    }
    // A link-local address means something only on its own interface.
    if (scoped) {
        const std::uint32_t index = static_cast<std::uint32_t>(destination.to_v6().scope_id());
        appendAttribute(RTA_OIF, &index, sizeof index);
    }
    // The length is set only after every attribute has been appended, so it covers them.
    header.nlmsg_len = static_cast<std::uint32_t>(request.size());
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &route, sizeof route);
    return request;
}

// Rebuilding from the bytes drops the scope id, so the address compares equal to the ones parsed
// from notifications.
ip::address withoutScope(const ip::address& address) {
    if (address.is_v6()) return ip::address_v6(address.to_v6().to_bytes());
    return address;
}

}  // namespace zelcora
