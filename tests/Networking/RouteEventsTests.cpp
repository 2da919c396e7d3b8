// The kernel's routing messages, built byte by byte as the kernel lays them
// out, and the route question the monitor sends.

#include "Networking/RouteEvents.hpp"
#include "Support/RouteMessages.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zelcora {
namespace {

namespace ip = boost::asio::ip;

// The netlink port that parseRouteEvents is given as the monitor's own; a message sent to this
// port is read as an answer to our question, and one sent to any other port is read as a
// notification.
constexpr std::uint32_t ourPort = 4242;

using namespace testsupport;

// Copies the value's bytes in host order, which is the order netlink attributes use for integers,
// so u32(5) is the four-byte payload of RTA_OIF.
std::vector<std::uint8_t> u32(std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Seven messages are packed into one buffer; the test expects one event for each, in the order
// they were appended.
TEST(RouteEvents, OneDatagramCarriesEveryKindOfChange) {
    std::vector<std::uint8_t> datagram;
    ifinfomsg up{};
    up.ifi_index = 3;
    up.ifi_flags = IFF_UP | IFF_RUNNING;
    appendRouteMessage(datagram, RTM_NEWLINK, up, {{IFLA_IFNAME, nameBytes("wlan0")}});
    // The same link with IFF_RUNNING cleared is expected to be not usable, so IFF_UP alone is not
    // enough.
    ifinfomsg noCarrier = up;
    noCarrier.ifi_flags = IFF_UP;
    appendRouteMessage(datagram, RTM_NEWLINK, noCarrier, {});
    // A deletion reuses the up-and-running flags and is still expected to come out as removed.
    appendRouteMessage(datagram, RTM_DELLINK, up, {});
    // A point-to-point address: IFA_LOCAL is ours, IFA_ADDRESS the peer's.
    appendRouteMessage(datagram, RTM_DELADDR, addressInfo(AF_INET, 3),
                  {{IFA_ADDRESS, addressBytes("10.0.0.9")}, {IFA_LOCAL, addressBytes("10.0.0.2")}});
    // This message carries only IFA_ADDRESS, and its address is expected to be the one reported.
    appendRouteMessage(datagram, RTM_NEWADDR, addressInfo(AF_INET6, 4), {{IFA_ADDRESS, addressBytes("fe80::1")}});
    rtmsg route{};
    route.rtm_family = AF_INET;
    // Port 777 is not ourPort, so this RTM_NEWROUTE must become a RouteChange rather than a
    // RouteAnswer.
    appendRouteMessage(datagram, RTM_NEWROUTE, route, {}, 777, 12);  // someone else's change
    appendRouteMessage(datagram, RTM_DELROUTE, route, {});

    const auto events = parseRouteEvents(datagram, ourPort);
    ASSERT_EQ(events.size(), 7u);
    const auto& link = std::get<LinkChange>(events[0]);
    EXPECT_EQ(link.interfaceIndex, 3);
    EXPECT_TRUE(link.usable);
    EXPECT_EQ(link.flags, static_cast<unsigned>(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(link.name, "wlan0");
    EXPECT_FALSE(std::get<LinkChange>(events[1]).usable);
    EXPECT_TRUE(std::get<LinkChange>(events[2]).removed);
    const auto& removed = std::get<AddressChange>(events[3]);
    EXPECT_TRUE(removed.removed);
    EXPECT_EQ(removed.address, ip::make_address("10.0.0.2"));
    const auto& added = std::get<AddressChange>(events[4]);
    EXPECT_FALSE(added.removed);
    EXPECT_EQ(added.interfaceIndex, 4);
    EXPECT_EQ(added.address, ip::make_address("fe80::1"));
    EXPECT_TRUE(std::holds_alternative<RouteChange>(events[5]));
    EXPECT_TRUE(std::holds_alternative<RouteChange>(events[6]));
}

// Both messages go to ourPort, and their sequence numbers 7 and 8 are what tie each answer to its
// question.
TEST(RouteEvents, AnswersToOurQuestionAreToldApartFromNotifications) {
    std::vector<std::uint8_t> datagram;
    rtmsg route{};
    route.rtm_family = AF_INET;
    // RTA_OIF gives the interface (5) and RTA_PREFSRC the source address, and together they make
    // the expected RouteChoice.
    appendRouteMessage(datagram, RTM_NEWROUTE, route, {{RTA_OIF, u32(5)}, {RTA_PREFSRC, addressBytes("192.168.1.20")}},
                  ourPort, 7);
    // Netlink reports a failure as a negative errno; it must come out as an answer with no choice,
    // not be dropped.
    nlmsgerr refusal{};
    refusal.error = -ENETUNREACH;
    appendRouteMessage(datagram, NLMSG_ERROR, refusal, {}, ourPort, 8);

    const auto events = parseRouteEvents(datagram, ourPort);
    ASSERT_EQ(events.size(), 2u);
    const auto& answer = std::get<RouteAnswer>(events[0]);
    EXPECT_EQ(answer.sequence, 7u);
    ASSERT_TRUE(answer.choice);
    EXPECT_EQ(*answer.choice, (RouteChoice{5, ip::make_address("192.168.1.20")}));
    const auto& noRoute = std::get<RouteAnswer>(events[1]);
    EXPECT_EQ(noRoute.sequence, 8u);
    EXPECT_FALSE(noRoute.choice);
}

// Four messages are appended and only the last, well-formed link message should yield an event, so
// the first three are skipped without ending the datagram.
TEST(RouteEvents, MalformedMessagesAreSkippedOrEndTheDatagram) {
    std::vector<std::uint8_t> datagram;
    // An address message whose attribute claims more bytes than there are.
    appendRouteMessage(datagram, RTM_NEWADDR, addressInfo(AF_INET, 2), {{IFA_LOCAL, addressBytes("10.0.0.2")}});
    // This offset is just past the message header and the aligned ifaddrmsg, where the first
    // attribute's rta_len begins; writing 0xff there inflates the attribute's length.
    datagram[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg))] = 0xff;
    // An address of the wrong size for its family.
    appendRouteMessage(datagram, RTM_NEWADDR, addressInfo(AF_INET, 2), {{IFA_LOCAL, addressBytes("fe80::1")}});
    // A link message too short for its fixed part.
    appendRouteMessage(datagram, RTM_NEWLINK, std::uint16_t{1}, {});
    ifinfomsg up{};
    up.ifi_index = 9;
    appendRouteMessage(datagram, RTM_NEWLINK, up, {});
    EXPECT_EQ(parseRouteEvents(datagram, ourPort).size(), 1u);

    // A message whose length runs past the datagram ends it.
    std::vector<std::uint8_t> cut;
    appendRouteMessage(cut, RTM_NEWLINK, up, {});
    appendRouteMessage(cut, RTM_NEWLINK, up, {});
    // Dropping the last 4 bytes leaves the second header's nlmsg_len larger than what remains, so
    // parsing stops after the first message.
    cut.resize(cut.size() - 4);
    EXPECT_EQ(parseRouteEvents(cut, ourPort).size(), 1u);
    // An empty datagram gives no events.
    EXPECT_TRUE(parseRouteEvents({}, ourPort).empty());
}

TEST(RouteEvents, TheQuestionAsksForTheRouteToOneAddress) {
    // One IPv4 and one IPv6 destination check that the family, the prefix length and the address
    // size all follow the address.
    for (const char* destination : {"10.77.1.1", "2001:db8::7"}) {
        SCOPED_TRACE(destination);
        const std::string question = routeQuestion(ip::make_address(destination), 31);
        // Guards the memcpy calls below, which read the header and the whole rtmsg.
        ASSERT_GE(question.size(), NLMSG_SPACE(sizeof(rtmsg)));
        nlmsghdr header;
        std::memcpy(&header, question.data(), sizeof header);
        // nlmsg_len must cover the whole string, with no trailing bytes.
        EXPECT_EQ(header.nlmsg_len, question.size());
        EXPECT_EQ(header.nlmsg_type, RTM_GETROUTE);
        // Only NLM_F_REQUEST is set, with no dump flag, so the kernel returns a single route
        // lookup.
        EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);
        EXPECT_EQ(header.nlmsg_seq, 31u);
        rtmsg route;
        std::memcpy(&route, question.data() + NLMSG_HDRLEN, sizeof route);
        const auto expected = addressBytes(destination);
        // A full-length prefix: 4 bytes give 32 for IPv4, and 16 bytes give 128 for IPv6.
        EXPECT_EQ(route.rtm_dst_len, expected.size() * 8);
        rtattr attribute;
        // The first attribute starts after the header and the rtmsg padded to alignment.
        const std::size_t at = NLMSG_SPACE(sizeof(rtmsg));
        std::memcpy(&attribute, question.data() + at, sizeof attribute);
        EXPECT_EQ(attribute.rta_type, RTA_DST);
        // The payload runs from the end of the aligned attribute header (RTA_LENGTH(0)) to rta_len
        // and must equal the raw destination bytes.
        EXPECT_EQ(std::vector<std::uint8_t>(question.begin() + static_cast<std::ptrdiff_t>(at + RTA_LENGTH(0)),
                                            question.begin() + static_cast<std::ptrdiff_t>(at + attribute.rta_len)),
                  expected);
    }
}

}  // namespace
}  // namespace zelcora
