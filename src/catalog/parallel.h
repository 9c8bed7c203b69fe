#pragma once
// Work spread over the cores for the catalog's large passes (scan, inventory). The threads are
// started once and kept: starting and ending threads for every pass costs more than short passes
// take (each thread's end gives its stack back, which stops every other thread of the process).
#include "base/cores.h"

#include <cstddef>
#include <type_traits>

namespace morvo {

namespace detail {
void runParallel(size_t count, unsigned threads, void (*call)(void*, size_t), void* work);
}

// Runs work(i) for every i below count on at most `threads` threads, the caller's included, and
// returns when all are done. Calls may nest (work may itself call parallel).
template <class F> void parallel(size_t count, unsigned threads, F&& work) {
    if (threads <= 1 || count <= 1) {
        for (size_t i = 0; i < count; ++i)
            work(i);
        return;
    }
    detail::runParallel(
        count, threads, [](void* w, size_t i) { (*static_cast<std::remove_reference_t<F>*>(w))(i); },
        const_cast<void*>(static_cast<const void*>(&work)));
}

} // namespace morvo
