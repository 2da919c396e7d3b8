#pragma once

// What a fork() means for the state a process keeps. The child is another
// process: what stands for "this process" (its identifier, its id generator,
// a socket it reads from) must be its own, not a copy of its parent's. And
// the child holds only the thread that forked: a lock that another thread
// held at that moment would stay held in the child for ever.
//
// The SDK learns of a fork from handlers registered with pthread_atfork,
// which fork() runs; a process started by posix_spawn, vfork or exec runs
// none of the SDK's code before its exec, and needs none.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zelcora {

// How many forks lie between the process that loaded the SDK and this one:
// 0 there, its parent's count plus one in a child. One relaxed load, so the
// request path can compare it with the count its state was made under.
std::uint64_t forkCount() noexcept;

// A mutex that a fork leaves free on both sides: fork() waits until no other
// thread holds one, and each is released again in the parent and the child.
// Never hold two at once, and never make or destroy one while holding one:
// the fork takes them all, in an order of its own.
class ForkSafeMutex {
public:
    ForkSafeMutex();
    ~ForkSafeMutex();

    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    friend struct ForkLocks;

    std::mutex mutex_;
    // The others alive, so that a fork can take them all.
    ForkSafeMutex* previous_ = nullptr;
    ForkSafeMutex* next_ = nullptr;
};

// A socket that stays with the process that opened it. A forked child holds
// a copy of every descriptor, and a copied socket is still the one
// connection: a read in the child takes bytes the parent waits for, a
// shutdown or a close frame ends the parent's connection, and Asio's
// notify_fork(fork_child) registers the copy again in the child's reactor,
// pending reads included. So while one of these lives, fork() itself points
// the child's descriptor at a new socket of the same kind that is connected
// to nothing, before the child runs anything else: whatever the child then
// does with it (reads, writes, shuts it down, registers it again, closes it)
// reaches nothing of the parent's, and its number stays taken until the child
// closes it. What the child's owner of the socket makes of that is its own
// affair (forkCount() tells it that it is in a child).
//
// As with ForkSafeMutex, never make or destroy one while holding one of those.
class ParentOnlySocket {
public:
    // `descriptor` gives the socket's descriptor as it stands at the fork, or
    // -1 while none is open. It runs in the child, inside fork(): it may only
    // read what it names.
    explicit ParentOnlySocket(std::function<int()> descriptor);
    ~ParentOnlySocket();

    ParentOnlySocket(const ParentOnlySocket&) = delete;
    ParentOnlySocket& operator=(const ParentOnlySocket&) = delete;

private:
    friend struct ForkLocks;

    std::function<int()> descriptor_;
    ParentOnlySocket* previous_ = nullptr;
    ParentOnlySocket* next_ = nullptr;
};

// Keeps `inherited` alive, untouched, for the rest of the process. For what a
// forked child holds of its parent's and must not tear down: its destructor
// would join a thread, take a lock or flush a connection that are the
// parent's. Safe from any thread, and never waits.
void leaveToParent(std::shared_ptr<void> inherited);

}  // namespace zelcora
