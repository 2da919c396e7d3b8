#include "Utilities/ProcessFork.hpp"

#include "Support/ForkedChild.hpp"
#include "Support/RunQueue.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zelcora {
namespace {

TEST(ForkCount, IsOneMoreInAChildAndTheSameInTheParent) {
    const std::uint64_t before = forkCount();
    const auto child =
        testsupport::runInForkedChild([] { return std::vector<std::string>{std::to_string(forkCount())}; });
    ASSERT_TRUE(child);
    EXPECT_EQ(*child, std::vector<std::string>{std::to_string(before + 1)});
    EXPECT_EQ(forkCount(), before);
}

// A child holds only the thread that forked. A mutex that another thread
// held at the fork would be held in the child for ever: the fork waits until
// it is let go, and both sides have it free.
TEST(ForkSafeMutex, AForkWhileAnotherThreadHoldsItLeavesItFreeOnBothSides) {
    ForkSafeMutex mutex;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard lock(mutex);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    const auto until = std::chrono::steady_clock::now() + testsupport::bound;
    while (!held && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(held);
    const auto child = testsupport::runInForkedChild([&mutex] {
        if (!mutex.try_lock()) return std::vector<std::string>{"held"};
        mutex.unlock();
        return std::vector<std::string>{"free"};
    });
    holder.join();
    EXPECT_EQ(child, std::vector<std::string>{"free"});
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// Two ends of a loopback connection, or a datagram socket bound on loopback,
// each with a few bytes waiting to be read.
struct SocketUnderTest {
    int socket = -1;  // the one a ParentOnlySocket names
    int peer = -1;    // its connection's other end; -1 for the datagram socket

    ~SocketUnderTest() {
        if (socket >= 0) ::close(socket);
        if (peer >= 0) ::close(peer);
    }
};

sockaddr_in loopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void connectedPair(SocketUnderTest& pair) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback();
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    pair.socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(pair.socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    pair.peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(pair.peer, 0);
    ASSERT_EQ(::send(pair.peer, "parent's", 8, 0), 8);
}

void boundDatagram(SocketUnderTest& datagram) {
    datagram.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback();
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(datagram.socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(datagram.socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ASSERT_EQ(::sendto(datagram.socket, "parent's", 8, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 8);
}

int option(int socket, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(socket, SOL_SOCKET, name, &value, &size) == 0 ? value : -1;
}

// One more than the highest descriptor open.
rlim_t descriptorsInUse() {
    int highest = 0;
    if (DIR* list = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(list)) highest = std::max(highest, std::atoi(entry->d_name));
        ::closedir(list);
    }
    return static_cast<rlim_t>(highest) + 1;
}

// In a child, the socket a ParentOnlySocket names is one of the same kind
// connected to nothing, under the same number: the child reads nothing of the
// parent's and its writes, shutdown and close reach nothing; the parent's
// socket carries on. Without a descriptor to spare in the child, the number
// goes to a spare socket made beforehand, a new one for each child.
TEST(ParentOnlySocket, AForkedChildsCopyIsConnectedToNothingAndTheParentsCarriesOn) {
    struct Row {
        const char* name;
        void (*make)(SocketUnderTest&);
        bool noDescriptorToSpare;
        std::vector<std::string> child;
    };
    const Row rows[] = {
        {"a connection", connectedPair, false,
         {"same kind: yes", "read: Transport endpoint is not connected", "write: failed"}},
        {"a bound datagram socket", boundDatagram, false,
         {"same kind: yes", "read: Resource temporarily unavailable", "write: failed"}},
        // The spare is a stream socket.
        {"a bound datagram socket, with no descriptor to spare", boundDatagram, true,
         {"same kind: no", "read: Transport endpoint is not connected", "write: failed"}},
        // The last child shut its spare down; this one has a new one.
        {"the same once more", boundDatagram, true,
         {"same kind: no", "read: Transport endpoint is not connected", "write: failed"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketUnderTest underTest;
        ASSERT_NO_FATAL_FAILURE(row.make(underTest));
        const int socket = underTest.socket;
        const int type = option(socket, SO_TYPE);
        ParentOnlySocket parentOnly([socket] { return socket; });

        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlimit before = limit;
        std::vector<int> fillers;
        if (row.noDescriptorToSpare) {
            limit.rlim_cur = descriptorsInUse() + 8;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
            // Room for the test's pipe to the child, and nothing more.
            for (int i = 0; i < 2 && !fillers.empty(); ++i) {
                ::close(fillers.back());
                fillers.pop_back();
            }
        }
        const auto child = testsupport::runInForkedChild([socket, type] {
            std::vector<std::string> lines;
            const bool sameKind = option(socket, SO_DOMAIN) == AF_INET && option(socket, SO_TYPE) == type;
            lines.push_back(std::string("same kind: ") + (sameKind ? "yes" : "no"));
            char buffer[16];
            const ssize_t read = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
            lines.push_back("read: " + (read < 0 ? std::string(std::strerror(errno)) : std::string(buffer, read)));
            const ssize_t written = ::send(socket, "child's", 7, MSG_DONTWAIT | MSG_NOSIGNAL);
            lines.push_back(written < 0 ? "write: failed" : "write: " + std::to_string(written) + " bytes");
            ::shutdown(socket, SHUT_RDWR);
            ::close(socket);
            return lines;
        });
        for (int fd : fillers) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        EXPECT_EQ(child, row.child);

        // What waited is still there, and the connection still carries both ways.
        char buffer[16];
        EXPECT_EQ(::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT), 8);
        EXPECT_EQ(std::string(buffer, 8), "parent's");
        if (underTest.peer < 0) continue;
        EXPECT_EQ(::send(socket, "onwards", 7, MSG_NOSIGNAL), 7);
        EXPECT_EQ(::recv(underTest.peer, buffer, sizeof buffer, 0), 7);
        EXPECT_EQ(std::string(buffer, 7), "onwards");
        EXPECT_EQ(::recv(underTest.peer, buffer, sizeof buffer, MSG_DONTWAIT), -1) << "no end of the connection";
    }
}

}  // namespace
}  // namespace zelcora
