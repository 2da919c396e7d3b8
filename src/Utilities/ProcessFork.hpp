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

}  // namespace zelcora
