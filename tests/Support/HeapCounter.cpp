/*
 * Replaces every global operator new and delete, so each allocation in the test binary goes
 * through countedAllocate and each release goes through countedRelease. A running total adds and
 * subtracts each block's usable size, and a shared peak rises with it. HeapPeak resets that peak
 * to the current total when constructed and reports how far it rose since. The peak is global:
 * constructing a new HeapPeak resets the peak for any HeapPeak already in use.
 */
#include "Support/HeapCounter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Totals are in usable bytes, so a release subtracts exactly what its allocation added.
std::atomic<std::size_t> heapBytesInUse{0};
std::atomic<std::size_t> heapBytesPeak{0};

void* countedAllocate(std::size_t size, std::size_t alignment = 0) {
    // Zero becomes one, so new(0) still returns a distinct, non-null block rather than something
    // malloc(0) might return.
    if (size == 0) size = 1;
    void* memory = nullptr;
    // Alignment 0 (the default) or anything up to max_align_t is met by malloc; larger alignments
    // need posix_memalign.
    if (alignment <= alignof(std::max_align_t)) {
        memory = std::malloc(size);
    } else if (posix_memalign(&memory, alignment, size) != 0) {
        memory = nullptr;
    }
    if (memory == nullptr) return nullptr;
    const std::size_t held = malloc_usable_size(memory);
    // fetch_add returns the old total, so adding held gives the total after this allocation.
    const std::size_t now = heapBytesInUse.fetch_add(held, std::memory_order_relaxed) + held;
    std::size_t seen = heapBytesPeak.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads seen on failure; the loop ends when this total is stored or
    // another thread has stored a higher peak.
    while (now > seen && !heapBytesPeak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return memory;
}

// The plain forms throw on failure; the nothrow forms call countedAllocate and return null.
void* countedAllocateOrThrow(std::size_t size, std::size_t alignment = 0) {
    if (void* memory = countedAllocate(size, alignment)) return memory;
    throw std::bad_alloc();
}

void countedRelease(void* memory) noexcept {
    if (memory == nullptr) return;
    // The same usable-size query as in countedAllocate, so the total returns to its earlier value.
    // Blocks from malloc and from posix_memalign are both released with free.
    heapBytesInUse.fetch_sub(malloc_usable_size(memory), std::memory_order_relaxed);
    std::free(memory);
}

}  // namespace

namespace zelcora::testsupport {

std::size_t heapInUse() {
    return heapBytesInUse.load(std::memory_order_relaxed);
}

// The peak starts at the current total, so bytes() measures only growth from here.
HeapPeak::HeapPeak() : base_(heapInUse()) {
    heapBytesPeak.store(base_, std::memory_order_relaxed);
}

std::size_t HeapPeak::bytes() const {
    const std::size_t most = heapBytesPeak.load(std::memory_order_relaxed);
    // Gives 0 instead of wrapping around when a later HeapPeak has reset the peak below this base.
    return most > base_ ? most - base_ : 0;
}

}  // namespace zelcora::testsupport

// The replaceable allocation functions, all of them, so that every
// allocation and its release pass through the count.
void* operator new(std::size_t size) { return countedAllocateOrThrow(size); }
void* operator new[](std::size_t size) { return countedAllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return countedAllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return countedAllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedAllocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedAllocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept { countedRelease(memory); }
void operator delete[](void* memory) noexcept { countedRelease(memory); }
// The size the caller passes to a sized delete is ignored; the block's usable size is read
// instead.
void operator delete(void* memory, std::size_t) noexcept { countedRelease(memory); }
void operator delete[](void* memory, std::size_t) noexcept { countedRelease(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { countedRelease(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { countedRelease(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { countedRelease(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { countedRelease(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { countedRelease(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { countedRelease(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { countedRelease(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { countedRelease(memory); }
