#include "Utilities/ProcessFork.hpp"

#include "Support/ForkedChild.hpp"
#include "Support/RunQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace zelcora
