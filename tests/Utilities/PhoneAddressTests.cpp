// The phone's address: the one rule that chooses it from an interface list,
// and the address kept current from the kernel's link and address events:
// which events make it read the interface list again, events injected on a
// datagram socket as the kernel would send them, the fallback to reading the
// list every time, and, in a network namespace of its own (needs root), a
// real address change reaching the next request.

#include "Utilities/PhoneAddress.hpp"

#include "Support/ForkedChild.hpp"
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
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
        address.emplace(
            [this] {
                ++opened;
                return openEvents();
            },
            [this] {
                ++reads;
                if (holdFirstRead.exchange(false)) {
                    reading = true;
                    // Long enough for the test to act while this read holds the address.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                return unlisted ? InterfaceListRead{} : InterfaceListRead{.listed = true, .address = listed};
            });
    }
    void TearDown() override {
        address.reset();
        if (writer >= 0) ::close(writer);
    }

    // Each socket opened is one end of a new pair of datagram sockets; the
    // test writes to the other end.
    virtual OpenedRouteSocket openEvents() {
        std::array<int, 2> ends{-1, -1};
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()) != 0) {
            return {.fd = -1, .portId = 0, .error = errno};
        }
        if (writer >= 0) ::close(writer);
        writer = ends[1];
        return {.fd = ends[0], .portId = 4242, .error = 0};
    }
    virtual void send(const std::vector<std::uint8_t>& datagram) {
        ASSERT_EQ(::send(writer, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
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

    int writer = -1;  // the other end of the newest pair
    std::optional<std::string> listed = "10.0.0.2";
    bool unlisted = false;  // the list cannot be had
    int reads = 0;
    int opened = 0;
    std::atomic<bool> holdFirstRead{false};
    std::atomic<bool> reading{false};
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

TEST_F(InjectedEvents, AForkedChildHearsOnASocketOfItsOwnAndLeavesItsParentTheEventsThatWait) {
    EXPECT_EQ(address->current(), "10.0.0.2");
    // A change whose event waits on the socket when the process forks.
    listed = "10.0.0.3";
    ASSERT_NO_FATAL_FAILURE(sendAddress(RTM_NEWADDR, "10.0.0.3"));

    const auto child = testsupport::runInForkedChild([this] {
        std::vector<std::string> found{address->current().value_or("none")};
        // Its own socket carries its own news.
        listed = "10.0.0.4";
        sendAddress(RTM_NEWADDR, "10.0.0.4");
        found.push_back(address->current().value_or("none"));
        found.push_back(std::to_string(opened) + " sockets");
        return found;
    });
    ASSERT_TRUE(child);
    EXPECT_EQ(*child, (std::vector<std::string>{"10.0.0.3", "10.0.0.4", "2 sockets"}));

    // The event that waited is still there for the parent.
    EXPECT_EQ(address->current(), "10.0.0.3");
    EXPECT_EQ(address->current(), "10.0.0.3");
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(opened, 1);
}

TEST_F(InjectedEvents, AChildForkedWhileAnotherThreadReadsTheAddressCanReadItToo) {
    // The child holds only the thread that forked: had the other thread's
    // hold on the address gone with it into the child, no read there would
    // ever end.
    holdFirstRead = true;
    std::thread other([this] { address->current(); });
    const auto until = std::chrono::steady_clock::now() + testsupport::bound;
    while (!reading && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(reading);
    const auto child = testsupport::runInForkedChild(
        [this] { return std::vector<std::string>{address->current().value_or("none")}; }, testsupport::bound);
    other.join();
    ASSERT_TRUE(child) << "the child's read did not end";
    EXPECT_EQ(*child, std::vector<std::string>{"10.0.0.2"});
}

// The same table on routing sockets, which the kernel itself can overfill.
// Writing to one from another process's socket needs root.
class InjectedEventsOnRoutingSockets : public InjectedEvents {
protected:
    void SetUp() override {
        if (!testsupport::runsAsRoot()) {
            return testsupport::privilegedTestUnavailable("writing to a routing socket needs root");
        }
        sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        ASSERT_GE(sender, 0) << std::strerror(errno);
        InjectedEvents::SetUp();
    }
    void TearDown() override {
        InjectedEvents::TearDown();
        if (sender >= 0) ::close(sender);
    }

    // A routing socket that hears no group of the kernel's news, only what
    // the test sends it, and holds as little as the kernel allows.
    OpenedRouteSocket openEvents() override {
        const OpenedRouteSocket opened = openRouteSocket(0);
        if (opened.fd < 0) return opened;
        const int smallest = 0;
        ::setsockopt(opened.fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        receiver = opened.fd;
        receiverPort = opened.portId;
        return opened;
    }
    void send(const std::vector<std::uint8_t>& datagram) override {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = receiverPort;
        const auto* target = reinterpret_cast<const sockaddr*>(&to);
        ASSERT_EQ(::sendto(sender, datagram.data(), datagram.size(), MSG_DONTWAIT, target, sizeof to),
                  static_cast<ssize_t>(datagram.size()))
            << std::strerror(errno);
    }

    // More than the socket holds, as on a busy host: the kernel's answers to
    // questions asked from it, until the kernel drops some.
    void overflow() {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        for (std::uint32_t question = 1; question <= 64; ++question) {
            const std::string bytes = routeQuestion(ip::make_address("127.0.0.1"), question);
            ASSERT_GE(::sendto(receiver, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                               sizeof kernel),
                      0)
                << std::strerror(errno);
        }
        pollfd dropped{receiver, 0, 0};
        ASSERT_EQ(::poll(&dropped, 1, 0), 1);
        ASSERT_TRUE(dropped.revents & POLLERR) << "the kernel dropped nothing";
    }

    int sender = -1;
    int receiver = -1;  // the newest socket opened, owned by the PhoneAddress
    std::uint32_t receiverPort = 0;
};

TEST_F(InjectedEventsOnRoutingSockets, AfterAnOverflowALinkThatWentDownAndCameUpIsReadAgain) {
    ASSERT_NO_FATAL_FAILURE(sendLink(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(address->current(), "10.0.0.2");

    // The link goes down among more changes than the socket holds, and its
    // event is lost with them.
    listed.reset();
    ASSERT_NO_FATAL_FAILURE(overflow());
    EXPECT_EQ(address->current(), std::nullopt);
    EXPECT_EQ(address->current(), std::nullopt);

    // It comes up again: news of a link as it was known before the overflow.
    listed = "10.0.0.2";
    ASSERT_NO_FATAL_FAILURE(sendLink(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(address->current(), "10.0.0.2");
    EXPECT_EQ(address->current(), "10.0.0.2");

    // Later news is judged from the fresh reading: the same news reads nothing.
    const int readsSoFar = reads;
    ASSERT_NO_FATAL_FAILURE(sendLink(IFF_UP | IFF_RUNNING));
    EXPECT_EQ(address->current(), "10.0.0.2");
    EXPECT_EQ(reads, readsSoFar);
    EXPECT_TRUE(address->hearsEvents());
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
    PhoneAddress none([] { return OpenedRouteSocket{}; }, list);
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
    PhoneAddress broken([&pipe] { return OpenedRouteSocket{.fd = pipe[0], .portId = 0, .error = 0}; }, list);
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
constexpr const char* undetectedAddress = "2001:db8:78::2";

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

    // More address changes at once than a routing socket holds: the kernel
    // drops what does not fit. They go to zm1, the peer, which stays down, so
    // that none of them is the phone's address.
    void burstOfChanges() {
        std::size_t held = 212992;
        std::ifstream("/proc/sys/net/core/rmem_default") >> held;
        // Each notification takes far more than 256 bytes of the socket's room.
        const std::size_t changes = held / 256;
        const std::string batch = std::filesystem::temp_directory_path() / ("zelcora-burst-" + space->name());
        {
            std::ofstream out(batch);
            for (std::size_t i = 0; i < changes; ++i) {
                out << "addr add 10.79." << i / 250 << '.' << i % 250 + 1 << "/32 dev zm1\n";
            }
        }
        const auto failure = space->ip("-batch " + batch);
        std::filesystem::remove(batch);
        ASSERT_FALSE(failure) << *failure;
    }

    // Adds `address` to zm0 as `how` says and waits until the kernel has
    // announced it, on a routing socket of the test's own.
    void addIPv6AndAwaitItsAnnouncement(const char* address, const std::string& how) {
        const OpenedRouteSocket news = openRouteSocket(RTMGRP_IPV6_IFADDR);
        ASSERT_GE(news.fd, 0) << std::strerror(news.error);
        ASSERT_NO_FATAL_FAILURE(ip("-6 addr add " + std::string(address) + "/64 dev zm0 " + how));
        bool announced = false;
        std::vector<std::uint8_t> datagram;
        const auto until = std::chrono::steady_clock::now() + testsupport::bound;
        while (!announced && std::chrono::steady_clock::now() < until) {
            pollfd readable{news.fd, POLLIN, 0};
            if (::poll(&readable, 1, 50) != 1 || readRouteDatagram(news.fd, datagram) != RouteRead::datagram) continue;
            for (const RouteEvent& event : parseRouteEvents(datagram, news.portId)) {
                const auto* change = std::get_if<AddressChange>(&event);
                if (change && !change->removed && change->address == ip::make_address(address)) announced = true;
            }
        }
        ::close(news.fd);
        ASSERT_TRUE(announced) << address << " was never announced";
    }

    // A device of its own: connected, pinged twice, disconnected. What went
    // wrong, if anything.
    std::string connectAndPingANewDevice() {
        const auto device = ZelcoraDevice::create(simulator->address(), simulator->port(), std::nullopt);
        if (!testsupport::connectAndWait(*device)) return "no connection";
        for (int i = 0; i < 2; ++i) {
            std::optional<bool> answered;
            device->ping(2.0, [&answered](bool ok) { answered = ok; });
            if (!testsupport::runUntil([&] { return answered.has_value(); }) || !*answered) return "a ping unanswered";
        }
        device->disconnect();
        return "done";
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

    // More changes than the routing socket holds, and the link's going down
    // lost among them; then it comes up again.
    ASSERT_NO_FATAL_FAILURE(burstOfChanges());
    ASSERT_NO_FATAL_FAILURE(ip("link set zm0 down"));
    EXPECT_EQ(addressOfNextPing(*device), ":::0");
    ASSERT_NO_FATAL_FAILURE(ip("link set zm0 up"));
    EXPECT_EQ(addressOfNextPing(*device), secondAddress);
    EXPECT_EQ(addressOfNextPing(*device), secondAddress);

    // An IPv6 address added without duplicate-address detection is listed
    // before the kernel announces it; once announced, the next request
    // carries it (IPv6 entries are listed after IPv4 ones).
    ASSERT_NO_FATAL_FAILURE(addIPv6AndAwaitItsAnnouncement(undetectedAddress, "nodad"));
    EXPECT_EQ(addressOfNextPing(*device), undetectedAddress);
    device->disconnect();
}

TEST_F(PhoneAddressNamespaceTest, AForkedProcessHasItsOwnAddressEventsIdsAndDeviceId) {
    testsupport::ScopedRecordingTelemetry telemetry;
    const auto device = ZelcoraDevice::create(simulator->address(), simulator->port(), std::nullopt);
    ASSERT_TRUE(testsupport::connectAndWait(*device));
    EXPECT_EQ(addressOfNextPing(*device), firstAddress);

    // A change whose events wait on the routing socket when the process forks.
    ASSERT_NO_FATAL_FAILURE(ip("addr del " + std::string(firstAddress) + "/24 dev zm0"));
    ASSERT_NO_FATAL_FAILURE(ip("addr add " + std::string(secondAddress) + "/24 dev zm0"));

    // The child goes on with the SDK on a connection of its own. Its loop is
    // told of the fork, as Asio asks of a process that goes on using it.
    using boost::asio::execution_context;
    mainQueue().notify_fork(execution_context::fork_prepare);
    const auto child = testsupport::runInForkedChild([this] {
        mainQueue().notify_fork(execution_context::fork_child);
        return std::vector<std::string>{connectAndPingANewDevice()};
    });
    mainQueue().notify_fork(execution_context::fork_parent);
    ASSERT_EQ(child, std::vector<std::string>{"done"});
    // The parent does the same after it, and asks once more on its first
    // connection.
    EXPECT_EQ(connectAndPingANewDevice(), "done");
    EXPECT_EQ(addressOfNextPing(*device), secondAddress);
    device->disconnect();

    const auto connections = simulator->connections();
    ASSERT_EQ(connections.size(), 3u);
    constexpr std::size_t childs = 1;
    std::vector<std::optional<std::string>> deviceIds;
    for (const auto& connection : connections) {
        ASSERT_TRUE(connection.deviceInfoJson);
        const auto* id = connection.deviceInfoJson->as_object().if_contains("device_id");
        deviceIds.push_back(id && id->is_string() ? std::optional<std::string>(id->get_string()) : std::nullopt);
        if (connection.index != 0) {
            EXPECT_EQ(addressIn(&*connection.deviceInfoJson), secondAddress) << connection.index;
        }
    }
    EXPECT_EQ(deviceIds[2], deviceIds[0]);
    EXPECT_NE(deviceIds[childs], deviceIds[0]);

    // No message id is the child's and the parent's.
    std::set<std::string> parentIds;
    std::vector<std::string> childIds;
    for (const auto& frame : simulator->frames()) {
        if (frame.connection != childs) {
            parentIds.insert(frame.id);
            continue;
        }
        childIds.push_back(frame.id);
        const auto* metadata = frame.json ? frame.json->at("header").as_object().if_contains("metadata") : nullptr;
        EXPECT_EQ(addressIn(metadata), secondAddress) << frame.text;
    }
    EXPECT_EQ(childIds.size(), 2u);
    for (const std::string& id : childIds) EXPECT_FALSE(parentIds.contains(id)) << id;
}

}  // namespace
}  // namespace zelcora
