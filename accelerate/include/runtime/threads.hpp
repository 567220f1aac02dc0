// Threads of the kernels: the hardware count read when a module is loaded, the rule that picks a
// kernel's team, and the one helper through which every parallel loop splits its work.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "runtime/forked_child.hpp"

// Hardware threads reported when the module was loaded; read by `kernel_thread_count` only.
inline int32_t hardware_threads = 0;

inline void init_hardware_threads() {
    hardware_threads = static_cast<int32_t>(std::thread::hardware_concurrency());
}

// One thread below 15 qubits (or on a machine with a single hardware thread), else all of them.
// A forked child runs everything on its calling thread: the parent's thread pool is not there.
inline int kernel_thread_count(int32_t num_qubits) {
    if (num_qubits < 15 || hardware_threads < 2 || in_forked_child()) return 1;
    return hardware_threads;
}

// Runs body(begin, end) over an even split of [0, count) on `threads` threads (the calling thread
// alone when threads == 1, without entering a parallel region). Each thread runs its own copy of
// the body: a copy that never leaves the thread cannot be reached by the stores to the amplitude
// arrays, so the compiler keeps the captured constants and pointers in registers.
// A call may have chosen its team before a signal handler forked the process (between two gates),
// so the forked-child rule is applied here, where every region starts, and not only by
// `kernel_thread_count`.
template <class Body>
inline void parallel_ranges(uint64_t count, int threads, const Body& shared_body) {
    if (threads <= 1 || count < 2 || in_forked_child()) {
        const Body body = shared_body;
        body(uint64_t{0}, count);
        return;
    }
#pragma omp parallel num_threads(threads)
    {
        const Body body = shared_body;
        const auto team = static_cast<uint64_t>(omp_get_num_threads());
        const auto id = static_cast<uint64_t>(omp_get_thread_num());
        const uint64_t share = count / team, extra = count % team;
        const uint64_t begin = id * share + std::min(id, extra);
        const uint64_t end = begin + share + (id < extra ? 1 : 0);
        if (begin < end) body(begin, end);
    }
}

// Runs body(i) for every i of [0, count) on the default team, handing out `chunk` indices at a time
// to whichever thread asks next (the dynamic schedule), for items whose cost varies. A forked child
// runs them in index order on the calling thread, outside any parallel region.
template <class Body>
inline void parallel_dynamic(uint64_t count, int chunk, const Body& body) {
    if (in_forked_child()) {
        for (uint64_t i = 0; i < count; ++i) body(i);
        return;
    }
#pragma omp parallel for schedule(nonmonotonic : dynamic, chunk)
    for (uint64_t i = 0; i < count; ++i) body(i);
}
