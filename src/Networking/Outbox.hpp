#pragma once

// The frames a WebSocket client has taken and not yet written, oldest first,
// within the bound on what may wait (maxQueuedBytes). A frame's size is
// known before any of it is copied, so a frame that the bound refuses costs
// nothing; one that it takes is written once, straight into the outbox's own
// blocks, and stays where it is until it has been written: the socket reads
// the oldest while newer ones are added. Small frames share a block, and a
// block is used again once its frames are written; a larger frame has a
// block of its own, of its size. No I/O: the client writes the front frame
// and pops it when the write is done.

#include "Networking/WebSocketTransport.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelcora {

class Outbox {
public:
    // Frames up to sharedFrameSize (a request is some hundreds of bytes)
    // share blocks of blockSize.
    static constexpr std::size_t blockSize = 8 * 1024;
    static constexpr std::size_t sharedFrameSize = blockSize / 8;

    // Takes `frame` unless the bound refuses it: alone it is larger than
    // maxQueuedBytes (tooLarge), or with the frames waiting it would pass
    // that (queueFull); a pong is refused too while another pong waits.
    // `written` is handed back when the frame is popped.
    WriteOutcome add(const OutgoingFrame& frame, std::function<void()> written, FrameKind kind);

    bool empty() const { return queued_.empty(); }
    // The oldest frame's bytes; they stay where they are until it is popped.
    std::string_view front() const;
    // The oldest frame has been written: it leaves, and its `written` is
    // handed back.
    std::function<void()> pop();
    // Drops every frame but the first `keep`.
    void dropAllBut(std::size_t keep);

    // The bytes of the frames that wait.
    std::size_t waitingBytes() const { return waiting_; }
    // The bytes its blocks hold: what waits, the written frames that share a
    // block with one that waits, room not yet used, and a block kept for
    // reuse.
    std::size_t heldBytes() const;

private:
    struct Block {
        std::string bytes;
        std::size_t frames = 0;  // taken and not yet popped
    };
    struct Queued {
        Block* block;
        std::size_t offset;
        std::size_t size;
        std::function<void()> written;
        FrameKind kind;
    };

    // The block that a frame of `size` bytes goes to: the newest, when it has
    // room, else a new one.
    Block& room(std::size_t size);
    // `block` holds nothing that waits any more.
    void retire(Block* block);

    std::deque<std::unique_ptr<Block>> blocks_;  // oldest first
    std::deque<Queued> queued_;
    std::unique_ptr<Block> spare_;
    std::size_t waiting_ = 0;
    bool pongWaiting_ = false;
};

}  // namespace zelcora
