// The real WebSocket client's writes to a raw device on loopback: frames go
// out in the order handed over, and a write is told on a later turn of the
// queue, never inside the call that handed it over, however fast the socket
// takes it.

#include "Networking/RawDevice.hpp"
#include "Networking/WebSocketTransport.hpp"
#include "Support/RunQueue.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

// Names of their own: test files are compiled in batches.
namespace zelcora::websocketwrites {
namespace {

using testsupport::RawDevice;
using testsupport::runUntil;

struct WritesCase {
    std::string name;
    int frames;  // handed over in one turn
};

TEST(WebSocketWrites, AreToldOnALaterTurnOnceEachAndGoOutInOrder) {
    const std::vector<WritesCase> cases = {
        {"one frame", 1},
        {"two frames", 2},
        // Each one taken by the socket at once while the one before is told:
        // told one after another, not one inside another.
        {"twenty thousand frames", 20'000},
    };
    for (const WritesCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawDevice device;
        auto client = testsupport::connectedClient(device);
        ASSERT_TRUE(client);

        std::vector<int> told;
        for (int n = 0; n < c.frames; ++n) {
            const WriteOutcome outcome =
                client->write(TextFrame(std::to_string(n)), [&told, n] { told.push_back(n); }, FrameKind::message);
            ASSERT_EQ(outcome.kind, WriteOutcome::Kind::queued);
        }
        EXPECT_TRUE(told.empty()) << told.size() << " told inside the calls that handed them over";

        ASSERT_TRUE(runUntil([&] { return told.size() == static_cast<std::size_t>(c.frames); }))
            << told.size() << " told";
        ASSERT_TRUE(runUntil([&] { return device.received().size() == static_cast<std::size_t>(c.frames); }))
            << device.received().size() << " received";
        for (int n = 0; n < c.frames; ++n) {
            ASSERT_EQ(told[static_cast<std::size_t>(n)], n);
            ASSERT_EQ(device.received()[static_cast<std::size_t>(n)].payload, std::to_string(n));
        }
    }
}

// Runs `work` on a thread of its own with a stack of `bytes`.
void onSmallStack(std::size_t bytes, std::function<void()> work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    const auto run = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
}

TEST(WebSocketWrites, AQueueOfFramesThatTheSocketTakesAtOnceDrainsOnASmallStack) {
    RawDevice device;
    auto client = testsupport::connectedClient(device);
    ASSERT_TRUE(client);

    // Frames wait in the queue while the device reads nothing; once it
    // reads again, the socket takes many of them at once, one after another.
    device.stopReading();
    const std::string frame(500, 'x');
    std::size_t frames = 0;
    std::size_t told = 0;
    // Until the queue is full: some thousands wait.
    WriteOutcome last;
    while (last.kind == WriteOutcome::Kind::queued) {
        last = client->write(TextFrame(frame), [&told] { ++told; }, FrameKind::message);
        if (last.kind == WriteOutcome::Kind::queued) ++frames;
    }
    ASSERT_EQ(last.kind, WriteOutcome::Kind::queueFull);
    device.resumeReading();
    bool drained = false;
    onSmallStack(256 * 1024, [&] { drained = runUntil([&] { return told == frames; }); });
    EXPECT_TRUE(drained) << told << " of " << frames << " told";
}

}  // namespace
}  // namespace zelcora::websocketwrites
