#include "Utilities/ProcessFork.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace zelcora {

namespace {

std::atomic<std::uint64_t> forks{0};

// A socket connected to nothing, for a child to point a descriptor at when no
// new socket can be had there (the child may be at its limit of descriptors).
// Made by the first ParentOnlySocket, and made anew after each fork: the child
// shares it with this process, and what the child does to it (a shutdown
// marks the socket, not the descriptor) must not meet the next child.
int spareSocket = -1;

void renewSpareSocket() {
    if (spareSocket >= 0) ::close(spareSocket);
    spareSocket = -1;
    for (int domain : {AF_INET, AF_UNIX}) {
        spareSocket = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (spareSocket >= 0) return;
    }
}

// Points `fd` at a new socket of the kind it names, connected to nothing. It
// runs in the child inside fork(): system calls only.
void replaceInChild(int fd) {
    int domain = 0;
    int type = 0;
    int protocol = 0;
    socklen_t size = sizeof domain;
    // Not an open socket: nothing of the parent's behind it.
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return;
    size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) type = SOCK_STREAM;
    size = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) protocol = 0;
    const int fresh = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    const int replacement = fresh >= 0 ? fresh : spareSocket;
    if (replacement >= 0) ::dup3(replacement, fd, O_CLOEXEC);
    if (fresh >= 0) ::close(fresh);
}

// What leaveToParent keeps: a list that only grows, so that no lock is needed.
struct Kept {
    std::shared_ptr<void> object;
    Kept* next = nullptr;
};
std::atomic<Kept*> kept{nullptr};

}  // namespace

// The live ForkSafeMutexes and ParentOnlySockets, and fork()'s handlers that
// take and release the mutexes and give the child its own sockets.
// Everything here is constant-initialised, so it stands before any object is
// made, whatever the order of static initialisation.
struct ForkLocks {
    static inline std::mutex listMutex;
    static inline ForkSafeMutex* first = nullptr;
    static inline ParentOnlySocket* firstSocket = nullptr;

    static void prepare() {
        listMutex.lock();
        for (ForkSafeMutex* mutex = first; mutex != nullptr; mutex = mutex->next_) mutex->mutex_.lock();
    }

    static void release() {
        for (ForkSafeMutex* mutex = first; mutex != nullptr; mutex = mutex->next_) mutex->mutex_.unlock();
        listMutex.unlock();
    }

    static void parent() {
        if (firstSocket != nullptr) renewSpareSocket();
        release();
    }

    static void child() {
        // The one thread of the child runs this: nothing here can race.
        forks.fetch_add(1, std::memory_order_relaxed);
        for (ParentOnlySocket* socket = firstSocket; socket != nullptr; socket = socket->next_) {
            if (const int fd = socket->descriptor_(); fd >= 0) replaceInChild(fd);
        }
        release();
    }

    static void add(ForkSafeMutex& mutex) {
        std::lock_guard lock(listMutex);
        link(mutex, first);
    }

    static void remove(ForkSafeMutex& mutex) {
        std::lock_guard lock(listMutex);
        unlink(mutex, first);
    }

    static void add(ParentOnlySocket& socket) {
        std::lock_guard lock(listMutex);
        if (spareSocket < 0) renewSpareSocket();
        link(socket, firstSocket);
    }

    static void remove(ParentOnlySocket& socket) {
        std::lock_guard lock(listMutex);
        unlink(socket, firstSocket);
    }

    // With listMutex held.
    template <class Node>
    static void link(Node& node, Node*& head) {
        node.next_ = head;
        if (head != nullptr) head->previous_ = &node;
        head = &node;
    }

    template <class Node>
    static void unlink(Node& node, Node*& head) {
        if (node.previous_ != nullptr) node.previous_->next_ = node.next_;
        else head = node.next_;
        if (node.next_ != nullptr) node.next_->previous_ = node.previous_;
    }
};

namespace {

// Registered while the library is loaded, before the application can fork:
// forkCount() is read on the request path, and a check there must cost no
// more than the load.
[[maybe_unused]] const bool handlersRegistered =
    ::pthread_atfork(ForkLocks::prepare, ForkLocks::parent, ForkLocks::child) == 0;

}  // namespace

std::uint64_t forkCount() noexcept {
    return forks.load(std::memory_order_relaxed);
}

ForkSafeMutex::ForkSafeMutex() {
    ForkLocks::add(*this);
}

ForkSafeMutex::~ForkSafeMutex() {
    ForkLocks::remove(*this);
}

ParentOnlySocket::ParentOnlySocket(std::function<int()> descriptor) : descriptor_(std::move(descriptor)) {
    ForkLocks::add(*this);
}

ParentOnlySocket::~ParentOnlySocket() {
    ForkLocks::remove(*this);
}

void leaveToParent(std::shared_ptr<void> inherited) {
    if (!inherited) return;
    auto* node = new Kept{std::move(inherited), kept.load(std::memory_order_relaxed)};
    while (!kept.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

}  // namespace zelcora
