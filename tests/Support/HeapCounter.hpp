#pragma once

// How much the process holds on the heap, counted by the test binary's own
// operator new and delete (HeapCounter.cpp): memory bounds are checked by
// what was allocated, not by time or by the system's view of the process.

#include <cstddef>

namespace zelcora::testsupport {

// Bytes held now through operator new, in every thread.
std::size_t heapInUse();

// The most held at once from its construction on, above what was held then.
class HeapPeak {
public:
    HeapPeak();
    std::size_t bytes() const;

private:
    std::size_t base_;
};

}  // namespace zelcora::testsupport
