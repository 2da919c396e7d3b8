#pragma once

// The memory that decoding one JSON text may take: the parsed tree, the
// parser's stack, and the records built from the tree. A device decides what
// the text holds, and what it costs is not a steady multiple of the text:
// ordinary replies take 3 to 5 times their text in tree, but a megabyte of
// [0,0,0,...] builds a tree of thirty, and each `{}` in a list of receipts
// (three bytes) makes a receipt of more than two kilobytes. So the allowance
// is one fixed sum, whatever the text's size: a reply that fits it decodes,
// however small its records, and a hostile one fails once it has taken it.
//
// Measured: 4 MiB of full receipts (the most the message limit lets in)
// takes about 22 MiB. Empty receipts cost the most per byte: 12,473 of them
// fit and 12,474 (37,479 bytes of reply) do not, so some 12,400 receipts fit
// however small they are, and any reply up to 36 KiB fits whatever it holds.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstddef>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

namespace zelcora::coding {

inline constexpr std::size_t decodingMemoryLimit = 32 * 1024 * 1024;

// Why a text failed when decoding it would pass the allowance.
inline constexpr std::string_view decodingMemoryExhaustedText =
    "The data takes more than 32 MiB of memory to decode.";

// Thrown by an allocation of the parse that would pass the allowance; the
// parse fails.
struct DecodingMemoryExhausted : std::bad_alloc {
    const char* what() const noexcept override { return "decoding memory exhausted"; }
};

class DecodingMemory {
    using Storage = boost::json::storage_ptr;

public:
    explicit DecodingMemory(std::size_t limit = decodingMemoryLimit)
        : left_(limit), values_(*this, {}, false), arena_(block_, sizeof block_, Storage(&values_)),
          temporary_(*this, {}, true) {}

    DecodingMemory(const DecodingMemory&) = delete;
    DecodingMemory& operator=(const DecodingMemory&) = delete;

    // Where the parsed values live: an arena, fast to fill and freed at once.
    // Only its blocks are counted, a few large ones, so that each value costs
    // no more than a bare parse into an arena does.
    Storage values() { return Storage(&arena_); }
    // The parser's working stack, which grows and shrinks as it goes.
    Storage temporary() { return Storage(&temporary_); }

    // Counts `count` objects of `size` bytes that decoding builds beside the
    // tree; false, counting nothing, when they would pass the allowance.
    bool take(std::size_t count, std::size_t size) {
        if (size != 0 && count > left_ / size) return false;
        left_ -= count * size;
        return true;
    }

private:
    // Draws on `upstream` against the allowance. Memory freed in an arena
    // stays taken, so freeing it there gives nothing back.
    class Metered final : public boost::json::memory_resource {
    public:
        Metered(DecodingMemory& owner, Storage upstream, bool reclaims)
            : owner_(owner), upstream_(std::move(upstream)), reclaims_(reclaims) {}

    private:
        void* do_allocate(std::size_t bytes, std::size_t alignment) override {
            if (!owner_.take(1, bytes)) throw DecodingMemoryExhausted();
            return upstream_->allocate(bytes, alignment);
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

    std::size_t left_;
    Metered values_;
    // A reply frame usually fits this block; larger ones spill to the heap.
    unsigned char block_[4096];
    boost::json::monotonic_resource arena_;
    Metered temporary_;
};

}  // namespace zelcora::coding
