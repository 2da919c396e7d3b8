// The phone's address: the one rule that chooses it from an interface list,
// and the address kept current from the kernel's link and address events:
// which events make it read the interface list again, events injected on a
// datagram socket as the kernel would send them, the fallback to reading the
// list every time, and, in a network namespace of its own (needs root), a
// real address change reaching the next request.

#include "Utilities/PhoneAddress.hpp"

#include "Support/NetworkNamespace.hpp"
#include "Support/Privileged.hpp"
#include "Support/RecordingTelemetry.hpp"
#include "Support/RouteMessages.hpp"
#include "Support/RunQueue.hpp"
#include "Utilities/MetadataUpdater.hpp"
#include "Utilities/Utils.hpp"

#include <zelcora/MainQueue.hpp>
#include <zelcora/ZelcoraDevice.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zelcora {
namespace {

namespace ip = boost::asio::ip;

// A hand-made interface list, linked like the one getifaddrs hands out. A
// family of 0 stands for an entry without any address.
class InterfaceList {
public:
    InterfaceList& add(const char* name, unsigned flags, int family, const char* address = nullptr) {
        Entry& entry = entries_.emplace_back();
        entry.name = name;
        entry.flags = flags;
        entry.address.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET) inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in&>(entry.address).sin_addr);
        if (family == AF_INET6) inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6&>(entry.address).sin6_addr);
        return *this;
    }

    // Links the entries where they live now, so the list may be copied first.
    const ifaddrs* first() {
        nodes_.assign(entries_.size(), ifaddrs{});
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            nodes_[i].ifa_name = entry.name.data();
            nodes_[i].ifa_flags = entry.flags;
            nodes_[i].ifa_addr = entry.address.ss_family == 0 ? nullptr : reinterpret_cast<sockaddr*>(&entry.address);
            nodes_[i].ifa_next = i + 1 < entries_.size() ? &nodes_[i + 1] : nullptr;
        }
        return nodes_.empty() ? nullptr : nodes_.data();
    }

private:
    struct Entry {
        std::string name;
        unsigned flags = 0;
        sockaddr_storage address{};
    };
    std::vector<Entry> entries_;
    std::vector<ifaddrs> nodes_;
};

constexpr unsigned up = IFF_UP;

TEST(IpAddress, TakesTheLastUsableAddressInListOrder) {
    struct {
        const char* what;
        InterfaceList list;
        std::optional<std::string> expected;
    } cases[] = {
        {"empty list", InterfaceList(), std::nullopt},
        {"loopback only",
         InterfaceList().add("lo", up | IFF_LOOPBACK, AF_INET, "127.0.0.1").add("lo", up | IFF_LOOPBACK, AF_INET6, "::1"),
         std::nullopt},
        {"wired before wireless",
         InterfaceList().add("eth0", up, AF_INET, "192.168.1.5").add("wlan0", up, AF_INET, "10.0.0.8"), "10.0.0.8"},
        {"IPv4 then IPv6 on one interface",
         InterfaceList().add("wlan0", up, AF_INET, "10.0.0.8").add("wlan0", up, AF_INET6, "2001:db8::8"), "2001:db8::8"},
        {"later loopback, link-layer and down entries are skipped",
         InterfaceList()
             .add("eth0", up, AF_INET, "192.168.1.5")
             .add("eth0", up, AF_PACKET)
             .add("lo", up | IFF_LOOPBACK, AF_INET, "127.0.0.1")
             .add("wlan0", 0, AF_INET, "10.0.0.8"),
         "192.168.1.5"},
        {"an entry without an address is skipped",
         InterfaceList().add("wg0", up, AF_INET, "10.9.0.1").add("tun0", up, 0), "10.9.0.1"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ipAddress(c.list.first()), c.expected) << c.what;
    }
}

TEST(IpAddress, ReadsTheSystemListWithoutLoopback) {
    const InterfaceListRead read = readInterfaceList();
    EXPECT_TRUE(read.listed);
    if (const auto& address = read.address) {
        EXPECT_NE(*address, "127.0.0.1");
        EXPECT_NE(*address, "::1");
    }
}

LinkChange link(int index, unsigned flags, std::string name) {
    return LinkChange{index, false, false, flags, std::move(name)};
}

LinkChange removedLink(int index) {
    return LinkChange{index, false, true, 0, {}};
}

AddressChange address(int index, const char* text, bool removed) {
    return AddressChange{index, ip::make_address(text), removed};
}

TEST(InterfaceChanges, AnAddressOrWhatChoosesOneMayChangeThePhonesAddress) {
    const struct {
        const char* what;
        RouteEvent event;
        bool mayChange;
    } steps[] = {
        {"an interface first heard of", link(3, IFF_UP | IFF_RUNNING, "eth0"), true},
        {"its carrier goes", link(3, IFF_UP, "eth0"), false},
        {"the same news again", link(3, IFF_UP, "eth0"), false},
        {"it goes down", link(3, 0, "eth0"), true},
        {"still down", link(3, 0, "eth0"), false},
        {"it comes up", link(3, IFF_UP | IFF_RUNNING, "eth0"), true},
        {"it is renamed, which a link-local address shows", link(3, IFF_UP | IFF_RUNNING, "lan0"), true},
        {"another interface", link(4, IFF_UP | IFF_LOOPBACK, "lo"), true},
        {"an address added", address(3, "10.0.0.2", false), true},
        {"an address removed", address(3, "fe80::1", true), true},
        {"a route changed", RouteChange{}, false},
        {"the interface removed", removedLink(3), true},
        {"an interface of that index heard of anew", link(3, IFF_UP | IFF_RUNNING, "lan0"), true},
        {"the other one unchanged", link(4, IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "lo"), false},
    };
    InterfaceChanges changes;
    for (const auto& step : steps) {
        EXPECT_EQ(changes.mayChangeAddress(step.event), step.mayChange) << step.what;
    }
}

// A PhoneAddress that hears datagrams which the test writes, as the kernel
// would, and a list that says what the test sets and counts its reads.
class InjectedEvents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()), 0);
        address.emplace(ends[0], 4242, [this] {
            ++reads;
            return unlisted ? InterfaceListRead{} : InterfaceListRead{.listed = true, .address = listed};
        });
    }
    void TearDown() override {
        address.reset();
        ::close(ends[1]);
    }

    void send(const std::vector<std::uint8_t>& datagram) {
        ASSERT_EQ(::send(ends[1], datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    }
    void sendAddress(unsigned short type, const char* text) {
        std::vector<std::uint8_t> datagram;
        testsupport::appendRouteMessage(datagram, type, testsupport::addressInfo(AF_INET, 3),
                                        {{IFA_LOCAL, testsupport::addressBytes(text)}});
        send(datagram);
    }
    void sendLink(unsigned flags) {
        std::vector<std::uint8_t> datagram;
        testsupport::appendRouteMessage(datagram, RTM_NEWLINK, testsupport::linkInfo(3, flags),
                                        {{IFLA_IFNAME, testsupport::nameBytes("eth0")}});
        send(datagram);
    }

    std::array<int, 2> ends{-1, -1};
    std::optional<std::string> listed = "10.0.0.2";
    bool unlisted = false;  // the list cannot be had
    int reads = 0;
    std::optional<PhoneAddress> address;
};

TEST_F(InjectedEvents, AnAddressEventChangesTheNextSnapshotsAddress) {
    MetadataUpdater updater(systemMachineFacts());
    updater.setAddressSource([this] { return address->current(); });
    EXPECT_EQ(updater.metadata().ip_address, "10.0.0.2");
    EXPECT_EQ(reads, 1);

    // Without an event the list is not read again.
    listed = "10.0.0.3";
    EXPECT_EQ(updater.metadata().ip_address, "10.0.0.2");
    EXPECT_EQ(reads, 1);

    ASSERT_NO_FATAL_FAILURE(sendAddress(RTM_DELADDR, "10.0.0.2"));
    ASSERT_NO_FATAL_FAILURE(sendAddress(RTM_NEWADDR, "10.0.0.3"));
    EXPECT_EQ(updater.metadata().ip_address, "10.0.0.3");
    EXPECT_EQ(updater.metadata().ip_address, "10.0.0.3");
    // Both events were taken by one read of the list.
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(address->hearsEvents());
}

TEST_F(InjectedEvents, AnInterfaceGoingDownAndUpIsReadEachTime) {
    ASSERT_NO_FATAL_FAILURE(sendLink(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(address->current(), "10.0.0.2");

    listed.reset();
    ASSERT_NO_FATAL_FAILURE(sendLink(0));
    EXPECT_EQ(address->current(), std::nullopt);

    listed = "10.0.0.2";
    ASSERT_NO_FATAL_FAILURE(sendLink(IFF_UP));
    EXPECT_EQ(address->current(), "10.0.0.2");
    EXPECT_EQ(reads, 3);

    // News that does not touch the address (the carrier back) reads nothing.
    ASSERT_NO_FATAL_FAILURE(sendLink(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(address->current(), "10.0.0.2");
    EXPECT_EQ(reads, 3);
}

TEST_F(InjectedEvents, AListThatCouldNotBeHadIsReadAgainNextTime) {
    unlisted = true;
    EXPECT_EQ(address->current(), std::nullopt);
    unlisted = false;
    EXPECT_EQ(address->current(), "10.0.0.2");
    EXPECT_EQ(address->current(), "10.0.0.2");
    EXPECT_EQ(reads, 2);
}

// The lowest file descriptor number free now: the next one opened.
int nextDescriptor() {
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (next >= 0) ::close(next);
    return next;
}

TEST(PhoneAddress, ReadsTheListEveryTimeWithoutEvents) {
    // The console's sink is the application's and may build a request, which
    // reads the address again: it is told outside the address's lock.
    PhoneAddress* told = nullptr;
    std::vector<std::string> console;
    std::vector<std::optional<std::string>> readFromTheSink;
    setDebugSink([&](std::string_view line) {
        console.emplace_back(line);
        if (told != nullptr) readFromTheSink.push_back(told->current());
    });
    int reads = 0;
    const PhoneAddress::ListRead list = [&reads] {
        ++reads;
        return InterfaceListRead{.listed = true, .address = "10.0.0." + std::to_string(reads)};
    };

    // No event socket at all: nothing to tell.
    PhoneAddress none(-1, 0, list);
    EXPECT_FALSE(none.hearsEvents());
    EXPECT_EQ(none.current(), "10.0.0.1");
    EXPECT_EQ(none.current(), "10.0.0.2");
    EXPECT_TRUE(console.empty());

    // A routing socket that cannot be opened (no descriptor left).
    rlimit limits{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
    const int next = nextDescriptor();
    ASSERT_GE(next, 0);
    const rlimit noneLeft{static_cast<rlim_t>(next), limits.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &noneLeft), 0);
    std::optional<PhoneAddress> unopened;
    unopened.emplace(list);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
    EXPECT_FALSE(unopened->hearsEvents());
    told = &*unopened;
    EXPECT_EQ(unopened->current(), "10.0.0.3");
    EXPECT_EQ(unopened->current(), "10.0.0.5");

    // A socket that cannot be read (a pipe is no socket): from its first
    // failure on, the list is read every time.
    std::array<int, 2> pipe{};
    ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC | O_NONBLOCK), 0);
    PhoneAddress broken(pipe[0], 0, list);
    EXPECT_TRUE(broken.hearsEvents());
    told = &broken;
    EXPECT_EQ(broken.current(), "10.0.0.6");
    EXPECT_FALSE(broken.hearsEvents());
    EXPECT_EQ(broken.current(), "10.0.0.8");
    ::close(pipe[1]);
    setDebugSink({});

    // Each told once, when it was first read, and read again from the sink.
    ASSERT_EQ(console.size(), 2u);
    for (const std::string& line : console) {
        EXPECT_NE(line.find("Address events unavailable"), std::string::npos) << line;
    }
    EXPECT_EQ(readFromTheSink, (std::vector<std::optional<std::string>>{"10.0.0.4", "10.0.0.7"}));
}

TEST(PhoneAddress, HearsTheKernelsEventsWhereItCanOpenARoutingSocket) {
    int reads = 0;
    PhoneAddress address([&reads] {
        ++reads;
        return readInterfaceList();
    });
    ASSERT_TRUE(address.hearsEvents());
    EXPECT_EQ(address.current(), readInterfaceList().address);
    EXPECT_EQ(reads, 1);
}

// ---- a real change, in a network namespace of its own ----------------------------

constexpr const char* firstAddress = "10.78.1.2";
constexpr const char* secondAddress = "10.78.1.3";

class PhoneAddressNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::runsAsRoot()) return testsupport::privilegedTestUnavailable("needs root for network namespaces");
        space.emplace("address");
        if (space->failure()) return testsupport::privilegedTestUnavailable(*space->failure());
        // An interface (one end of a veth pair) with one IPv4 address and no
        // IPv6 address of its own, so that the address the metadata shows is
        // known.
        for (const std::string& arguments : {std::string("link add zm0 type veth peer name zm1"),
                                             std::string("link set zm0 addrgenmode none"),
                                             std::string("link set zm1 addrgenmode none"),
                                             "addr add " + std::string(firstAddress) + "/24 dev zm0",
                                             std::string("link set zm0 up")}) {
            if (auto failure = space->ip(arguments)) return testsupport::privilegedTestUnavailable(*failure);
        }
        entered.emplace(*space);
        if (!*entered) return testsupport::privilegedTestUnavailable("cannot enter " + space->name());
        // The simulator's socket and thread, and the phone's address events,
        // belong to the namespace.
        simulator.emplace();
        MetadataUpdater::shared().setAddressSource(nullptr);
        mainQueue().restart();
        mainQueue().poll();
    }

    void TearDown() override {
        mainQueue().restart();
        mainQueue().poll();
        simulator.reset();
        entered.reset();
        // The system's address again, as the machine's own namespace has it.
        MetadataUpdater::shared().setAddressSource(nullptr);
    }

    void ip(const std::string& arguments) {
        const auto failure = space->ip(arguments);
        ASSERT_FALSE(failure) << *failure;
    }

    // The address in the metadata of the next ping that the device receives.
    std::optional<std::string> addressOfNextPing(ZelcoraDevice& device) {
        std::optional<bool> answered;
        device.ping(2.0, [&answered](bool ok) { answered = ok; });
        EXPECT_TRUE(testsupport::runUntil([&] { return answered.has_value(); }));
        EXPECT_EQ(answered, true);
        const auto frames = simulator->frames();
        if (frames.empty() || !frames.back().json) return std::nullopt;
        return addressIn(frames.back().json->at("header").as_object().if_contains("metadata"));
    }

    static std::optional<std::string> addressIn(const boost::json::value* metadata) {
        const auto* ip = metadata && metadata->is_object() ? metadata->as_object().if_contains("ip_address") : nullptr;
        if (ip == nullptr || !ip->is_string()) return std::nullopt;
        return std::string(ip->get_string());
    }

    std::optional<testsupport::NetworkNamespace> space;
    std::optional<testsupport::NetworkNamespace::Entered> entered;
    std::optional<simulator::DeviceSimulator> simulator;
};

TEST_F(PhoneAddressNamespaceTest, TheNextRequestCarriesTheAddressAsItIsNow) {
    testsupport::ScopedRecordingTelemetry telemetry;
    const auto device = ZelcoraDevice::create(simulator->address(), simulator->port(), std::nullopt);
    ASSERT_TRUE(testsupport::connectAndWait(*device));
    const auto connections = simulator->connections();
    ASSERT_EQ(connections.size(), 1u);
    ASSERT_TRUE(connections[0].deviceInfoJson);
    EXPECT_EQ(addressIn(&*connections[0].deviceInfoJson), firstAddress);
    EXPECT_EQ(addressOfNextPing(*device), firstAddress);

    ASSERT_NO_FATAL_FAILURE(ip("addr del " + std::string(firstAddress) + "/24 dev zm0"));
    ASSERT_NO_FATAL_FAILURE(ip("addr add " + std::string(secondAddress) + "/24 dev zm0"));
    EXPECT_EQ(addressOfNextPing(*device), secondAddress);

    // Down, the interface's address is not the phone's; up, it is again.
    ASSERT_NO_FATAL_FAILURE(ip("link set zm0 down"));
    EXPECT_EQ(addressOfNextPing(*device), ":::0");
    ASSERT_NO_FATAL_FAILURE(ip("link set zm0 up"));
    EXPECT_EQ(addressOfNextPing(*device), secondAddress);
    device->disconnect();
}

}  // namespace
}  // namespace zelcora
