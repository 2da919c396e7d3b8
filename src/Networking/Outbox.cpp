#include "Networking/Outbox.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace zelcora {

WriteOutcome Outbox::add(const OutgoingFrame& frame, std::function<void()> written, FrameKind kind) {
    using Kind = WriteOutcome::Kind;
    const std::size_t size = frame.size();
    if (size > maxQueuedBytes) return {Kind::tooLarge};
    if (kind == FrameKind::pong && pongWaiting_) return {Kind::queueFull, waiting_};
    if (size > maxQueuedBytes - waiting_) return {Kind::queueFull, waiting_};

    Block& block = room(size);
    const std::size_t offset = block.bytes.size();
    frame.appendTo(block.bytes);
    assert(block.bytes.size() == offset + size && "a frame appends exactly its size");
    ++block.frames;
    queued_.push_back(Queued{&block, offset, size, std::move(written), kind});
    waiting_ += size;
    if (kind == FrameKind::pong) pongWaiting_ = true;
    return {};
}

Outbox::Block& Outbox::room(std::size_t size) {
    // Only small frames share, so that the room a block has left when the
    // next frame does not fit is a small part of it.
    const bool shares = size <= sharedFrameSize;
    // Appending within a block's capacity moves none of its bytes, so the
    // frames already there stay where the socket may be reading them.
    if (shares && !blocks_.empty()) {
        Block& newest = *blocks_.back();
        if (newest.bytes.capacity() - newest.bytes.size() >= size) return newest;
    }
    std::unique_ptr<Block> block;
    if (shares && spare_) {
        block = std::move(spare_);
    } else {
        block = std::make_unique<Block>();
        block->bytes.reserve(shares ? blockSize : size);
    }
    blocks_.push_back(std::move(block));
    return *blocks_.back();
}

std::string_view Outbox::front() const {
    const Queued& oldest = queued_.front();
    return std::string_view(oldest.block->bytes).substr(oldest.offset, oldest.size);
}

std::function<void()> Outbox::pop() {
    Queued oldest = std::move(queued_.front());
    queued_.pop_front();
    waiting_ -= oldest.size;
    if (oldest.kind == FrameKind::pong) pongWaiting_ = false;
    if (--oldest.block->frames == 0) retire(oldest.block);
    return std::move(oldest.written);
}

void Outbox::dropAllBut(std::size_t keep) {
    while (queued_.size() > keep) {
        Queued& newest = queued_.back();
        waiting_ -= newest.size;
        if (newest.kind == FrameKind::pong) pongWaiting_ = false;
        Block* block = newest.block;
        // Its bytes are the last in their block: nothing waits after them.
        block->bytes.resize(newest.offset);
        queued_.pop_back();
        if (--block->frames == 0) retire(block);
    }
}

void Outbox::retire(Block* block) {
    // A block empties from its oldest frame on, when its last frame is
    // popped (the oldest block), or from its newest, when its first is
    // dropped (the newest block).
    std::unique_ptr<Block> done;
    if (blocks_.front().get() == block) {
        done = std::move(blocks_.front());
        blocks_.pop_front();
    } else {
        assert(blocks_.back().get() == block);
        done = std::move(blocks_.back());
        blocks_.pop_back();
    }
    // One shared block is kept for the next frames; one made for a frame of
    // its own goes.
    if (!spare_ && done->bytes.capacity() == blockSize) {
        done->bytes.clear();
        spare_ = std::move(done);
    }
}

std::size_t Outbox::heldBytes() const {
    std::size_t held = spare_ ? spare_->bytes.capacity() : 0;
    for (const auto& block : blocks_) held += block->bytes.capacity();
    return held;
}

}  // namespace zelcora
