/*
 * Tests the Avahi poll interface that AsioAvahiPoll exposes on the main queue, covering descriptor
 * watches and absolute-time time-outs. Socket pairs become readable when a byte is written to
 * their other end, and time-outs are given wall-clock times from gettimeofday. The record structs
 * pass through userdata and collect what each callback saw; they can also make the callback free
 * or re-arm its own handle, or free another handle, so those cases are exercised from inside a
 * callback. Each test runs the queue for a bounded time with runFor or runUntil, then frees any
 * handle still alive.
 */
#include "Connectivity/AsioAvahiPoll.hpp"

#include "Support/RunQueue.hpp"

#include <zelcora/MainQueue.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using testsupport::runFor;
using testsupport::runUntil;

// A connected pair of sockets: one end for the watch, the other to make it ready.
struct SocketPair {
    // Non-blocking, so a read in a callback with nothing left to read returns an error instead of
    // stalling the queue.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds.data()), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Writing to the second end makes the first end, the one being watched, readable.
    void sendByte() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
    int watched() const { return fds[0]; }
    std::array<int, 2> fds{-1, -1};
};

struct WatchRecord {
    explicit WatchRecord(const AvahiPoll* poll) : api(poll) {}
    const AvahiPoll* api;
    int calls = 0;
    int lastFd = -1;
    AvahiWatchEvent lastEvents{};
    // Holds what watch_get_events returned during the callback, so it can be compared with the
    // value read outside the callback, which the tests expect to be 0.
    AvahiWatchEvent eventsSeenInside{};
    bool freeItself = false;
    bool consume = true;  // read what arrived, as Avahi does
    // Points at a test's own watch variable; the callback sets it to null after freeing, so the
    // test knows not to free that watch again.
    AvahiWatch** other = nullptr;  // a watch this one frees when called
};

void recordWatch(AvahiWatch* watch, int fd, AvahiWatchEvent events, void* userdata) {
    auto* record = static_cast<WatchRecord*>(userdata);
    ++record->calls;
    record->lastFd = fd;
    record->lastEvents = events;
    record->eventsSeenInside = record->api->watch_get_events(watch);
    // Draining the byte keeps a still-readable descriptor from firing the watch again; it is
    // skipped when the test wants the data left in place.
    if (record->consume && (events & AVAHI_WATCH_IN)) {
        std::array<char, 16> buffer{};
        EXPECT_GT(::read(fd, buffer.data(), buffer.size()), 0);
    }
    // After this the watch handle is not touched again; only the record, which the test owns, is
    // used below.
    if (record->freeItself) record->api->watch_free(watch);
    if (record->other && *record->other) {
        record->api->watch_free(*record->other);
        *record->other = nullptr;
    }
}

class AsioAvahiPollTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so the queue is bound before the poll is built and
    // the poll exists before api() is called.
    boost::asio::io_context& queue = mainQueue();
    AsioAvahiPoll poll{queue};
    const AvahiPoll* api = poll.api();
};

TEST_F(AsioAvahiPollTest, WatchReportsReadinessWithAvahisDescriptor) {
    SocketPair pair;
    WatchRecord record{api};
    AvahiWatch* watch = api->watch_new(api, pair.watched(), AVAHI_WATCH_IN, recordWatch, &record);
    ASSERT_NE(watch, nullptr);

    // With no data written, the watch should stay silent for the whole 30 ms.
    runFor(queue, 30ms);
    EXPECT_EQ(record.calls, 0) << "nothing to read yet";

    pair.sendByte();
    ASSERT_TRUE(runUntil(queue, [&] { return record.calls > 0; }, 2s));
    EXPECT_EQ(record.lastFd, pair.watched());
    EXPECT_EQ(record.lastEvents, AVAHI_WATCH_IN);
    EXPECT_EQ(record.eventsSeenInside, AVAHI_WATCH_IN);
    EXPECT_EQ(api->watch_get_events(watch), 0) << "events are only known inside the callback";
    api->watch_free(watch);
}

TEST_F(AsioAvahiPollTest, WatchOnAnAlreadyReadyDescriptorFires) {
    SocketPair pair;
    pair.sendByte();
    WatchRecord record{api};
    AvahiWatch* watch = api->watch_new(api, pair.watched(), AVAHI_WATCH_IN, recordWatch, &record);
    EXPECT_TRUE(runUntil(queue, [&] { return record.calls > 0; }, 2s));
    api->watch_free(watch);
}

// libdbus watches one socket twice, once to read and once to write.
TEST_F(AsioAvahiPollTest, TwoWatchesOnOneDescriptorEachSeeTheirOwnEvents) {
    SocketPair pair;
    WatchRecord reader{api};
    WatchRecord writer{api};
    writer.freeItself = true;  // a socket is always writable; once is enough
    AvahiWatch* readWatch = api->watch_new(api, pair.watched(), AVAHI_WATCH_IN, recordWatch, &reader);
    AvahiWatch* writeWatch = api->watch_new(api, pair.watched(), AVAHI_WATCH_OUT, recordWatch, &writer);
    ASSERT_NE(readWatch, nullptr);
    ASSERT_NE(writeWatch, nullptr);

    ASSERT_TRUE(runUntil(queue, [&] { return writer.calls > 0; }, 2s));
    EXPECT_EQ(writer.lastEvents, AVAHI_WATCH_OUT);
    EXPECT_EQ(reader.calls, 0);

    pair.sendByte();
    ASSERT_TRUE(runUntil(queue, [&] { return reader.calls > 0; }, 2s));
    EXPECT_EQ(reader.lastEvents, AVAHI_WATCH_IN);
    // Still 1 because the writer freed itself on its first call, even though the socket stays
    // writable.
    EXPECT_EQ(writer.calls, 1);
    api->watch_free(readWatch);
}

TEST_F(AsioAvahiPollTest, UpdatedEventsTakeEffect) {
    SocketPair pair;
    pair.sendByte();
    WatchRecord record{api};
    // An empty event mask: the byte is already waiting, yet the watch must not fire.
    AvahiWatch* watch = api->watch_new(api, pair.watched(), static_cast<AvahiWatchEvent>(0), recordWatch, &record);
    runFor(queue, 30ms);
    EXPECT_EQ(record.calls, 0) << "a watch that wants nothing is never called";

    api->watch_update(watch, AVAHI_WATCH_IN);
    EXPECT_TRUE(runUntil(queue, [&] { return record.calls > 0; }, 2s));

    // Clearing the mask again stops further calls; the count is taken afterwards so any call
    // already made is not counted against it.
    api->watch_update(watch, static_cast<AvahiWatchEvent>(0));
    const int calls = record.calls;
    runFor(queue, 30ms);
    EXPECT_EQ(record.calls, calls);
    api->watch_free(watch);
}

TEST_F(AsioAvahiPollTest, FreedWatchIsNeverCalledAgain) {
    SocketPair pair;

    // Freed by its own callback while the data stays unread.
    WatchRecord self{api};
    self.freeItself = true;
    self.consume = false;
    // The handle is not kept because the callback frees it.
    api->watch_new(api, pair.watched(), AVAHI_WATCH_IN, recordWatch, &self);
    pair.sendByte();
    runFor(queue, 50ms);
    EXPECT_EQ(self.calls, 1);

    // Freed while ready, before its wait completes.
    WatchRecord early{api};
    // The byte the previous watch left unread is still there, so this watch is ready at once and
    // is freed before the queue can run its completion.
    AvahiWatch* watch = api->watch_new(api, pair.watched(), AVAHI_WATCH_IN, recordWatch, &early);
    api->watch_free(watch);
    runFor(queue, 50ms);
    EXPECT_EQ(early.calls, 0);
}

// Two ready watches complete in the same pass; whichever runs first frees the
// other, whose completion is then already queued and must stay silent.
TEST_F(AsioAvahiPollTest, CompletionQueuedBeforeFreeStaysSilent) {
    SocketPair first;
    SocketPair second;
    first.sendByte();
    second.sendByte();
    WatchRecord a{api};
    WatchRecord b{api};
    AvahiWatch* watchA = nullptr;
    AvahiWatch* watchB = nullptr;
    a.consume = b.consume = false;
    a.other = &watchB;
    b.other = &watchA;
    watchA = api->watch_new(api, first.watched(), AVAHI_WATCH_IN, recordWatch, &a);
    watchB = api->watch_new(api, second.watched(), AVAHI_WATCH_IN, recordWatch, &b);
    // Both completions reach the queue before either runs.
    runUntil(queue, [&] { return a.calls + b.calls > 0; }, 2s);
    runFor(queue, 30ms);
    // The sum equals the larger count only when one count is 0; for example a=1, b=1 gives 2
    // against 1 and fails.
    EXPECT_EQ(a.calls + b.calls, std::max(a.calls, b.calls)) << "only one of the two may have run";
    // Only the watch whose callback ran is still non-null, since it cleared its partner's pointer
    // after freeing it.
    if (watchA) api->watch_free(watchA);
    if (watchB) api->watch_free(watchB);
}

struct TimeoutRecord {
    explicit TimeoutRecord(const AvahiPoll* poll) : api(poll) {}
    const AvahiPoll* api;
    std::vector<std::chrono::steady_clock::time_point> firedAt;
    int rearmTimes = 0;  // the callback re-arms itself this many times
    bool freeItself = false;
};

// Builds an absolute wall-clock time `delay` from now, carrying microseconds into seconds. For
// example, tv_usec 900000 plus 200 ms gives micros 1100000, so seconds go up by 1 and tv_usec
// becomes 100000. A negative delay works too: tv_usec 100000 and -500 ms give micros -400000,
// which truncates to 0 seconds and a remainder of -400000, then is normalised to tv_usec 600000
// with one second taken off.
timeval wallClockIn(std::chrono::milliseconds delay) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const auto micros = static_cast<long long>(now.tv_usec) + delay.count() * 1000;
    now.tv_sec += static_cast<time_t>(micros / 1'000'000);
    now.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    if (now.tv_usec < 0) {
        now.tv_usec += 1'000'000;
        now.tv_sec -= 1;
    }
    return now;
}

// Logs each firing on the steady clock. While rearmTimes is positive, it re-arms itself 10 ms
// later; once rearmTimes runs out, it frees itself if asked.
void recordTimeout(AvahiTimeout* timeout, void* userdata) {
    auto* record = static_cast<TimeoutRecord*>(userdata);
    record->firedAt.push_back(std::chrono::steady_clock::now());
    if (record->rearmTimes > 0) {
        --record->rearmTimes;
        const timeval next = wallClockIn(10ms);
        record->api->timeout_update(timeout, &next);
    } else if (record->freeItself) {
        record->api->timeout_free(timeout);
    }
}

TEST_F(AsioAvahiPollTest, TimeoutFiresOnceAtItsAbsoluteTime) {
    TimeoutRecord record{api};
    const auto start = std::chrono::steady_clock::now();
    const timeval when = wallClockIn(40ms);
    AvahiTimeout* timeout = api->timeout_new(api, &when, recordTimeout, &record);

    ASSERT_TRUE(runUntil(queue, [&] { return !record.firedAt.empty(); }, 2s));
    // Measured on the steady clock, while the deadline was set on the wall clock; the bound is 5
    // ms under the requested 40 ms.
    EXPECT_GE(record.firedAt.front() - start, 35ms);
    runFor(queue, 60ms);
    EXPECT_EQ(record.firedAt.size(), 1u) << "a fired time-out stays disabled until updated";

    // A deadline half a second in the past, which should re-enable the fired time-out and fire it
    // without waiting.
    const timeval past = wallClockIn(-500ms);
    api->timeout_update(timeout, &past);
    EXPECT_TRUE(runUntil(queue, [&] { return record.firedAt.size() == 2; }, 1s)) << "a past time fires at once";
    api->timeout_free(timeout);
}

TEST_F(AsioAvahiPollTest, DisabledMovedAndFreedTimeouts) {
    // Created disabled, then enabled.
    TimeoutRecord disabled{api};
    // A null time creates the time-out disabled.
    AvahiTimeout* later = api->timeout_new(api, nullptr, recordTimeout, &disabled);
    runFor(queue, 30ms);
    EXPECT_TRUE(disabled.firedAt.empty());
    const timeval soon = wallClockIn(5ms);
    api->timeout_update(later, &soon);
    EXPECT_TRUE(runUntil(queue, [&] { return !disabled.firedAt.empty(); }, 1s));
    api->timeout_free(later);

    // Disabled before it was due.
    TimeoutRecord cancelled{api};
    const timeval due = wallClockIn(10ms);
    AvahiTimeout* timeout = api->timeout_new(api, &due, recordTimeout, &cancelled);
    // Passing null disables the time-out before its 10 ms deadline, and the following 40 ms show
    // that it stays disabled.
    api->timeout_update(timeout, nullptr);
    runFor(queue, 40ms);
    EXPECT_TRUE(cancelled.firedAt.empty());
    api->timeout_free(timeout);

    // Freed before it was due.
    TimeoutRecord freed{api};
    // Created and freed at once, with no turn of the queue in between.
    api->timeout_free(api->timeout_new(api, &due, recordTimeout, &freed));
    runFor(queue, 40ms);
    EXPECT_TRUE(freed.firedAt.empty());

    // Moved to a later time: only the new time counts.
    TimeoutRecord moved{api};
    const timeval first = wallClockIn(10ms);
    const timeval second = wallClockIn(80ms);
    AvahiTimeout* movedTimeout = api->timeout_new(api, &first, recordTimeout, &moved);
    api->timeout_update(movedTimeout, &second);
    // After 50 ms the first time (10 ms) has passed but the second (80 ms) has not.
    runFor(queue, 50ms);
    EXPECT_TRUE(moved.firedAt.empty());
    EXPECT_TRUE(runUntil(queue, [&] { return !moved.firedAt.empty(); }, 1s));
    api->timeout_free(movedTimeout);
}

TEST_F(AsioAvahiPollTest, TimeoutCallbackMayRearmOrFreeItself) {
    TimeoutRecord record{api};
    record.rearmTimes = 2;
    record.freeItself = true;
    const timeval when = wallClockIn(5ms);
    api->timeout_new(api, &when, recordTimeout, &record);
    runFor(queue, 150ms);
    // One initial firing plus two re-arms gives 3; the third call frees the time-out, so nothing
    // follows.
    EXPECT_EQ(record.firedAt.size(), 3u);
}

}  // namespace
}  // namespace zelcora
