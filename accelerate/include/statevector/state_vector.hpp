// The state vector and the one index skeleton all kernels share.
//
// A kernel updates independent pairs (one target) or quadruples (two targets) of amplitudes; each
// update reads and writes only its own amplitudes, so the result does not depend on the order in
// which the groups are visited or on how they are split among threads. The skeleton below uses
// that freedom: it enumerates exactly the base indices a kernel needs (every fixed bit already in
// place, no per-index mask tests), runs contiguous stretches with a vectorisable inner loop, and
// gives every thread an equal share whatever the qubit positions, so a gate on the highest qubit
// keeps all threads busy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "runtime/memory_admission.hpp"
#include "runtime/threads.hpp"

// Sorted bit positions that are fixed in every base index of a kernel (at most 64).
struct FixedBits {
    int positions[64];
    int count = 0;

    void add(int q) {
        int i = count++;
        while (i > 0 && positions[i - 1] > q) {
            positions[i] = positions[i - 1];
            --i;
        }
        positions[i] = q;
    }

    // Index of the k-th base index: k with a zero bit inserted at every fixed position.
    uint64_t expand(uint64_t k) const {
        for (int i = 0; i < count; ++i) {
            const uint64_t low = (uint64_t{1} << positions[i]) - 1;
            k = ((k & ~low) << 1) | (k & low);
        }
        return k;
    }
};

// Adds the qubits whose bits must be set (controls) to the fixed bits and returns their mask.
inline uint64_t add_controls(FixedBits& fixed, const int* qubits, int count) {
    uint64_t mask = 0;
    for (int i = 0; i < count; ++i) {
        fixed.add(qubits[i]);
        mask |= uint64_t{1} << qubits[i];
    }
    return mask;
}

namespace detail {

// Base indices begin .. end-1 stepped one after the other with the carry trick.
template <class Body>
inline void step_base_indices(const FixedBits& fixed, uint64_t fixed_mask, uint64_t set_mask,
                              uint64_t begin, uint64_t end, const Body& body) {
    uint64_t j = fixed.expand(begin);
    for (uint64_t k = begin; k < end; ++k) {
        body(j | set_mask);
        j = ((j | fixed_mask) + 1) & ~fixed_mask;
    }
}

}  // namespace detail

// Calls body(j) for every index j < dim whose fixed bits are zero, with `set_mask` or-ed in.
// Consecutive base indices form stretches of 2^(lowest fixed position); a long stretch runs an
// inner loop with independent iterations, which is vectorised. When the lowest fixed bit p0 is
// among the lowest three and the next one lies higher, the stretches are short: with p0 = 0 the
// base indices between two higher fixed bits are walked as one vectorised loop of stride 2, with
// p0 = 1 or 2 as runs of 2 or 4 consecutive indices (a strided walk there would gather). Only when
// two fixed bits are that low does the walk step index by index. Kernels with a target inside one
// vector mostly use for_each_block below instead.
template <class Body>
inline void for_each_base_index(uint64_t dim, const FixedBits& fixed, uint64_t set_mask,
                                int threads, const Body& body) {
    const uint64_t count = dim >> fixed.count;
    if (count == 0) return;
    uint64_t fixed_mask = 0;
    for (int i = 0; i < fixed.count; ++i) fixed_mask |= uint64_t{1} << fixed.positions[i];
    const int p0 = fixed.count ? fixed.positions[0] : 64;

    if (p0 >= 3) {
        const uint64_t run = fixed.count ? (uint64_t{1} << p0) : count;
        parallel_ranges(count, threads, [=](uint64_t begin, uint64_t end) {
            uint64_t k = begin;
            while (k < end) {
                const uint64_t offset = k & (run - 1);
                const uint64_t len = std::min(run - offset, end - k);
                const uint64_t start = (fixed.expand(k - offset) + offset) | set_mask;
#pragma omp simd
                for (uint64_t t = 0; t < len; ++t) body(start + t);
                k += len;
            }
        });
        return;
    }

    // Stretch of base indices up to the next fixed bit p1 (the whole space when there is none).
    const int p1 = fixed.count > 1 ? fixed.positions[1] : 64;
    if (p1 < 4) {
        parallel_ranges(count, threads, [=](uint64_t begin, uint64_t end) {
            detail::step_base_indices(fixed, fixed_mask, set_mask, begin, end, body);
        });
        return;
    }
    const uint64_t run = p1 == 64 ? count : (uint64_t{1} << (p1 - 1));
    const uint64_t lanes = uint64_t{1} << p0, stride = lanes << 1;
    parallel_ranges(count, threads, [=](uint64_t begin, uint64_t end) {
        uint64_t k = begin;
        while (k < end) {
            const uint64_t offset = k & (run - 1);
            const uint64_t len = std::min(run - offset, end - k);
            if (offset != 0 || len != run) {  // a stretch split between threads
                detail::step_base_indices(fixed, fixed_mask, set_mask, k, k + len, body);
            } else {
                const uint64_t start = fixed.expand(k) | set_mask;
                const uint64_t steps = run / lanes;
                if (p0 == 0) {
#pragma omp simd
                    for (uint64_t m = 0; m < steps; ++m) body(start + m * stride);
                } else if (p0 == 1) {
                    for (uint64_t m = 0; m < steps; ++m) {
#pragma omp simd
                        for (uint64_t r = 0; r < 2; ++r) body(start + m * stride + r);
                    }
                } else {
                    for (uint64_t m = 0; m < steps; ++m) {
#pragma omp simd
                        for (uint64_t r = 0; r < 4; ++r) body(start + m * stride + r);
                    }
                }
            }
            k += len;
        }
    });
}

// Calls block(J, A) for every J, a multiple of 2^bits, whose fixed bits at or above `bits` are
// zero, with the bits of `set_mask` at or above `bits` or-ed in: the walk of kernels that update a
// whole vector of 2^bits consecutive amplitudes at once and handle the fixed bits below `bits`
// inside it. A is the J of the block `lookahead_blocks` further on in the walk's order, for the
// block to prefetch: when the walk skips a stretch of lines (a fixed bit above the vector), the
// prefetch skips it too instead of fetching lines nobody touches.
// A block is a few dozen vector instructions: its body is to be declared always_inline, so that it
// stays inside the walk's loop (with its coefficients in registers) instead of behind a call.
inline constexpr uint64_t lookahead_blocks = 16;

template <class Body>
inline void for_each_block(uint64_t dim, const FixedBits& fixed, uint64_t set_mask, int bits, int threads,
                           const Body& block) {
    FixedBits high;
    uint64_t high_mask = 0;
    for (int i = 0; i < fixed.count; ++i) {
        if (fixed.positions[i] < bits) continue;
        high.add(fixed.positions[i] - bits);
        high_mask |= uint64_t{1} << (fixed.positions[i] - bits);
    }
    const uint64_t set_high = set_mask >> bits;
    // Adding the expanded step with every fixed bit set carries straight across the fixed bits:
    // the result is the base index lookahead_blocks further on.
    const uint64_t step = high.expand(lookahead_blocks);
    for_each_base_index(dim >> bits, high, set_high, threads, [=](uint64_t k) __attribute__((always_inline)) {
        const uint64_t ahead = (((k | high_mask) + step) & ~high_mask) | set_high;
        block(k << bits, ahead << bits);
    });
}

template <class T>
struct StateVector {
    uint32_t num_qubits;
    uint64_t dim;
    T* real;
    T* imag;
    bool owns_data;

    explicit StateVector(uint32_t n) : num_qubits(n), dim(0), real(nullptr), imag(nullptr), owns_data(true) {
        check_supported(n);
        dim = uint64_t{1} << n;
        MemoryAdmission().reserve("state vector", allocation_bytes(n), allocation_failure);
        const uint64_t bytes = array_bytes(n);
        real = static_cast<T*>(std::aligned_alloc(64, bytes));
        imag = static_cast<T*>(std::aligned_alloc(64, bytes));
        if (!real || !imag) {
            std::free(real);
            std::free(imag);
            allocation_failure();
        }
        // First touch in parallel, so the pages land where the gate loops will run.
        parallel_ranges(dim, kernel_thread_count(static_cast<int32_t>(n)), [&](uint64_t b, uint64_t e) {
            std::memset(real + b, 0, (e - b) * sizeof(T));
            std::memset(imag + b, 0, (e - b) * sizeof(T));
        });
        real[0] = T(1);
    }

    // A view of 2^n amplitudes owned elsewhere: one block of a larger state, which a single thread
    // of a blocked walk runs its kernels on.
    StateVector(uint32_t n, T* re, T* im)
        : num_qubits(n), dim(uint64_t{1} << n), real(re), imag(im), owns_data(false) {}

    StateVector(const StateVector&) = delete;
    StateVector& operator=(const StateVector&) = delete;

    ~StateVector() {
        if (owns_data) {
            std::free(real);
            std::free(imag);
        }
    }

    // A negative count from a record arrives here as a large unsigned value.
    // sizeof(T) * 2^n bytes must fit in 64 bits.
    static void check_supported(uint32_t n) {
        constexpr uint32_t log2_size = sizeof(T) == 4 ? 2 : 3;
        if (n >= 63 || n + log2_size >= 64)
            throw std::runtime_error("StateVector: num_qubits out of supported range");
    }

    // Both arrays of an n-qubit vector (n in the supported range), each rounded up to 64 bytes.
    static uint64_t array_bytes(uint32_t n) { return (sizeof(T) * (uint64_t{1} << n) + 63) / 64 * 64; }
    static uint64_t allocation_bytes(uint32_t n) { return bytes_times(2, array_bytes(n)); }

    [[noreturn]] static void allocation_failure() {
        throw std::runtime_error("Failed to allocate memory for StateVector");
    }

    // A view runs on the thread that holds it.
    int threads() const { return owns_data ? kernel_thread_count(static_cast<int32_t>(num_qubits)) : 1; }
};
