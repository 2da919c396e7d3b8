// The frames a client holds until they are written, on their own: the bound
// on what waits, frames whose bytes stay put while newer ones are added, and
// what the outbox keeps once they are written.

#include "Networking/Outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelcora {
namespace {

// A frame that counts how often its bytes were asked for.
class CountedFrame final : public OutgoingFrame {
public:
    CountedFrame(std::string bytes, int& copies) : bytes_(std::move(bytes)), copies_(copies) {}
    std::size_t size() const override { return bytes_.size(); }
    void appendTo(std::string& out) const override {
        ++copies_;
        out.append(bytes_);
    }

private:
    std::string bytes_;
    int& copies_;
};

std::string frameOf(std::size_t size, char fill) {
    return std::string(size, fill);
}

TEST(Outbox, TheBoundRefusesAFrameBeforeAnyOfItIsCopied) {
    using Kind = WriteOutcome::Kind;
    struct Case {
        const char* name;
        std::vector<std::size_t> before;  // frames taken first
        std::size_t size;
        FrameKind kind;
        Kind expected;
        std::size_t waiting;  // told with a refusal
    };
    const std::size_t half = maxQueuedBytes / 2;
    const Case cases[] = {
        {"as large as the bound", {}, maxQueuedBytes, FrameKind::message, Kind::queued, 0},
        {"one byte larger than the bound", {}, maxQueuedBytes + 1, FrameKind::message, Kind::tooLarge, 0},
        {"too large even behind others", {100}, maxQueuedBytes + 1, FrameKind::message, Kind::tooLarge, 0},
        {"filling the bound exactly", {half, 100}, half - 100, FrameKind::message, Kind::queued, 0},
        {"one byte past what is left", {half, 100}, half - 99, FrameKind::message, Kind::queueFull, half + 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outbox outbox;
        int copies = 0;
        for (std::size_t size : c.before) {
            ASSERT_EQ(outbox.add(CountedFrame(frameOf(size, 'a'), copies), nullptr, FrameKind::message).kind, Kind::queued);
        }
        copies = 0;
        const WriteOutcome outcome = outbox.add(CountedFrame(frameOf(c.size, 'b'), copies), nullptr, c.kind);
        EXPECT_EQ(outcome.kind, c.expected);
        EXPECT_EQ(outcome.waiting, c.waiting);
        EXPECT_EQ(copies, c.expected == Kind::queued ? 1 : 0);
    }

    // A pong waits for no other pong; once that one is written, the next goes.
    Outbox outbox;
    int copies = 0;
    EXPECT_EQ(outbox.add(CountedFrame("pong-1", copies), nullptr, FrameKind::pong).kind, Kind::queued);
    EXPECT_EQ(outbox.add(CountedFrame("pong-2", copies), nullptr, FrameKind::pong).kind, Kind::queueFull);
    EXPECT_EQ(outbox.add(CountedFrame("message", copies), nullptr, FrameKind::message).kind, Kind::queued);
    outbox.pop();
    EXPECT_EQ(outbox.add(CountedFrame("pong-3", copies), nullptr, FrameKind::pong).kind, Kind::queued);
}

// Frames of every size, small ones sharing blocks and large ones with blocks
// of their own, come out whole and in order, and the oldest frame's bytes do
// not move while newer ones are added: the socket reads them meanwhile.
TEST(Outbox, FramesComeOutWholeInOrderAndStayPutWhileNewerOnesAreAdded) {
    Outbox outbox;
    std::vector<std::string> frames;
    std::vector<int> notes;
    int copies = 0;
    const std::size_t sizes[] = {300, 5000, 3000, Outbox::blockSize, 1, 70000, 300, 300, 2 * Outbox::blockSize + 1};
    for (int round = 0; round < 3; ++round) {
        for (std::size_t size : sizes) {
            const int number = static_cast<int>(frames.size());
            frames.push_back(frameOf(size, static_cast<char>('a' + number % 26)));
            ASSERT_EQ(outbox.add(CountedFrame(frames.back(), copies), [&notes, number] { notes.push_back(number); },
                                 FrameKind::message)
                          .kind,
                      WriteOutcome::Kind::queued);
        }
    }
    std::size_t waiting = 0;
    for (const std::string& frame : frames) waiting += frame.size();
    EXPECT_EQ(outbox.waitingBytes(), waiting);

    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string_view oldest = outbox.front();
        EXPECT_EQ(oldest, frames[i]);
        // Frames added while the oldest is being written leave it where it is.
        outbox.add(CountedFrame(frameOf(777, '+'), copies), nullptr, FrameKind::message);
        EXPECT_EQ(outbox.front().data(), oldest.data());
        EXPECT_EQ(outbox.front(), frames[i]);
        outbox.dropAllBut(frames.size() - i);
        EXPECT_EQ(outbox.front(), frames[i]) << "dropping the newest leaves the oldest whole";
        if (auto note = outbox.pop()) note();
    }
    EXPECT_TRUE(outbox.empty());
    EXPECT_EQ(outbox.waitingBytes(), 0u);
    std::vector<int> inOrder(frames.size());
    for (std::size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = static_cast<int>(i);
    EXPECT_EQ(notes, inOrder);
}

// What the outbox holds is what waits, the room its shared blocks could not
// use (less than a shared frame each), a block's worth of written frames and
// of room, and one block kept for reuse: a burst, or a large frame, leaves
// no more behind than that.
TEST(Outbox, OnceWrittenFramesLeaveNoMoreThanABlockBehind) {
    Outbox outbox;
    int copies = 0;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(outbox.add(CountedFrame(frameOf(330, 'p'), copies), nullptr, FrameKind::message).kind,
                  WriteOutcome::Kind::queued);
    }
    const auto bound = [&] { return outbox.waitingBytes() * 9 / 8 + 3 * Outbox::blockSize; };
    EXPECT_LE(outbox.heldBytes(), bound());
    while (!outbox.empty()) {
        outbox.pop();
        EXPECT_LE(outbox.heldBytes(), bound());
    }
    EXPECT_LE(outbox.heldBytes(), Outbox::blockSize);

    ASSERT_EQ(outbox.add(CountedFrame(frameOf(maxQueuedBytes, 'L'), copies), nullptr, FrameKind::message).kind,
              WriteOutcome::Kind::queued);
    EXPECT_LE(outbox.heldBytes(), maxQueuedBytes + Outbox::blockSize) << "a large frame is held once, at its size";
    outbox.pop();
    EXPECT_LE(outbox.heldBytes(), Outbox::blockSize);

    // Dropped, frames leave nothing but the block kept for reuse.
    for (int i = 0; i < 100; ++i) outbox.add(CountedFrame(frameOf(1000, 'd'), copies), nullptr, FrameKind::message);
    outbox.dropAllBut(0);
    EXPECT_TRUE(outbox.empty());
    EXPECT_EQ(outbox.waitingBytes(), 0u);
    EXPECT_LE(outbox.heldBytes(), Outbox::blockSize);
}

}  // namespace
}  // namespace zelcora
