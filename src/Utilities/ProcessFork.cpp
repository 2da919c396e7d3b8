#include "Utilities/ProcessFork.hpp"

#include <pthread.h>

#include <atomic>

namespace zelcora {

namespace {

std::atomic<std::uint64_t> forks{0};

}  // namespace

// The live ForkSafeMutexes, and fork()'s handlers that take and release them.
// Everything here is constant-initialised, so it stands before any object is
// made, whatever the order of static initialisation.
struct ForkLocks {
    static inline std::mutex listMutex;
    static inline ForkSafeMutex* first = nullptr;

    static void prepare() {
        listMutex.lock();
        for (ForkSafeMutex* mutex = first; mutex != nullptr; mutex = mutex->next_) mutex->mutex_.lock();
    }

    static void release() {
        for (ForkSafeMutex* mutex = first; mutex != nullptr; mutex = mutex->next_) mutex->mutex_.unlock();
        listMutex.unlock();
    }

    static void child() {
        // The one thread of the child runs this: nothing here can race.
        forks.fetch_add(1, std::memory_order_relaxed);
        release();
    }

    static void add(ForkSafeMutex& mutex) {
        std::lock_guard lock(listMutex);
        mutex.next_ = first;
        if (first != nullptr) first->previous_ = &mutex;
        first = &mutex;
    }

    static void remove(ForkSafeMutex& mutex) {
        std::lock_guard lock(listMutex);
        if (mutex.previous_ != nullptr) mutex.previous_->next_ = mutex.next_;
        else first = mutex.next_;
        if (mutex.next_ != nullptr) mutex.next_->previous_ = mutex.previous_;
    }
};

namespace {

// Registered while the library is loaded, before the application can fork:
// forkCount() is read on the request path, and a check there must cost no
// more than the load.
[[maybe_unused]] const bool handlersRegistered =
    ::pthread_atfork(ForkLocks::prepare, ForkLocks::release, ForkLocks::child) == 0;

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

}  // namespace zelcora
