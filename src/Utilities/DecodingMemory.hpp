#pragma once

// The memory that decoding one JSON text may take, bounded by the text's
// size: a device decides what the text holds, and a megabyte of [0,0,0,...]
// would otherwise build a tree of more than thirty megabytes.
//
// Measured with Boost.JSON, the tree of a reply takes 2.5 to 3 times its
// text (a 1,000-entry transaction page: 2.8; reconciliation pages: 3.1) and a
// receipt about 4; small texts take more, which the floor covers. Arrays and
// objects of tiny values take 10 to 30 times their text, and fail.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstddef>
#include <limits>
#include <new>
#include <utility>

namespace zelcora::coding {

inline constexpr std::size_t decodingMemoryFactor = 8;
inline constexpr std::size_t decodingMemoryFloor = 64 * 1024;

// Thrown by an allocation that would pass the limit; the parse that asked
// for it fails.
struct DecodingMemoryExhausted : std::bad_alloc {
    const char* what() const noexcept override { return "decoding memory exhausted"; }
};

class DecodingMemory {
    using Storage = boost::json::storage_ptr;

public:
    explicit DecodingMemory(std::size_t textSize)
        : limit_(limitFor(textSize)), left_(limit_), arena_(block_, sizeof block_), values_(*this, &arena_, false),
          temporary_(*this, {}, true) {}

    DecodingMemory(const DecodingMemory&) = delete;
    DecodingMemory& operator=(const DecodingMemory&) = delete;

    static std::size_t limitFor(std::size_t textSize) {
        constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
        if (textSize > (most - decodingMemoryFloor) / decodingMemoryFactor) return most;
        return textSize * decodingMemoryFactor + decodingMemoryFloor;
    }
    std::size_t limit() const { return limit_; }

    // Where the parsed values live: an arena, fast to fill and freed at once.
    Storage values() { return Storage(&values_); }
    // The parser's working stack, which grows and shrinks as it goes.
    Storage temporary() { return Storage(&temporary_); }

private:
    // Draws on `upstream` against the allowance. Memory freed in an arena
    // stays taken, so freeing it there gives nothing back.
    class Metered final : public boost::json::memory_resource {
    public:
        Metered(DecodingMemory& owner, Storage upstream, bool reclaims)
            : owner_(owner), upstream_(std::move(upstream)), reclaims_(reclaims) {}

    private:
        void* do_allocate(std::size_t bytes, std::size_t alignment) override {
            if (bytes > owner_.left_) throw DecodingMemoryExhausted();
            void* memory = upstream_->allocate(bytes, alignment);
            owner_.left_ -= bytes;
            return memory;
        }
        void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) override {
            upstream_->deallocate(memory, bytes, alignment);
            if (reclaims_) owner_.left_ += bytes;
        }
        bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

        DecodingMemory& owner_;
        Storage upstream_;
        bool reclaims_;
    };

    std::size_t limit_;
    std::size_t left_;
    // A reply frame usually fits this block; larger ones spill to the heap.
    unsigned char block_[4096];
    boost::json::monotonic_resource arena_;
    Metered values_;
    Metered temporary_;
};

}  // namespace zelcora::coding
