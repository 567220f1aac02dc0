// Blocked runs of gates. On a state larger than the caches every gate is one pass over memory;
// consecutive gates whose qubits all lie in one set of b qubits never mix amplitudes that differ
// outside it, so the state splits into 2^(n-b) blocks of 2^b amplitudes that take the whole run
// one after the other while they sit in a core's cache. Each amplitude gets the same arithmetic
// in the same order as gate by gate.
//
// A block whose qubits are the lowest b is a contiguous stretch and runs in place. Otherwise it is
// gathered into a buffer (an exact permutation of values, no arithmetic) with its qubits relabelled
// by rank, which keeps their order: a 4x4 kernel sums in the order of its targets' positions, and
// so do the relabelled ones. The kernels run on a block as a view, on one thread; blocks run in
// parallel. RESET, MEASURE, a qubit out of range and a gate that would not fit end a run, and a
// run never holds more than `max_run_gates`: Ctrl-C is checked between runs, so at 26 qubits a run
// must stay well below a fifth of a second.
#pragma once

#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"
#include "statevector/circuit_walk.hpp"
#include "statevector/gate_application.hpp"
#include "statevector/state_vector.hpp"

// Blocks of 2^block_bits amplitudes whose lowest 2^chunk_bits are always one contiguous stretch,
// `threads` of them in parallel; block_bits 0 walks gate by gate.
struct BlockShape {
    int block_bits = 0;
    int chunk_bits = 0;
    int threads = 1;
};

// The lowest qubits of a run, so a gathered block copies whole cache lines and pages.
inline constexpr int block_chunk_bits = 9;
inline constexpr size_t max_run_gates = 16;

// 2^15 double or 2^16 float amplitudes: both arrays of a block take 512 KiB, half a core's L2.
template <class T>
inline constexpr int cache_block_bits = sizeof(T) == 8 ? 15 : 16;

// One state on all threads blocks from 20 qubits: each gate there is a pass through the shared L3
// (or memory) and a fork and join of all threads, where a run takes one of each and its blocks sit
// in L2; blocks of 2^(n-6) at most keep at least 64 of them to share out. States walked one per
// thread (the batched walk) all compete for L3, and block from 18 qubits.
template <class T>
BlockShape block_shape(uint32_t num_qubits, int threads, bool batched) {
    const auto n = static_cast<int>(num_qubits);
    if (n < (batched ? 18 : 20)) return {};
    if (batched) return {cache_block_bits<T>, block_chunk_bits, 1};
    return {std::min(cache_block_bits<T>, n - 6), block_chunk_bits, threads};
}

// The shape of one state walked on all threads of its gates.
template <class T>
BlockShape state_block_shape(uint32_t num_qubits) {
    return block_shape<T>(num_qubits, kernel_thread_count(static_cast<int32_t>(num_qubits)), false);
}

// The block buffers a walk of this shape may allocate, for the call's memory admission.
template <class T>
uint64_t block_buffer_bytes(const BlockShape& shape) {
    if (shape.block_bits <= 0) return 0;
    return bytes_times(2 * static_cast<uint64_t>(shape.threads), sizeof(T) << shape.block_bits);
}

namespace detail {

inline uint64_t low_bits(int count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// The instruction's qubits as a mask; false when one lies outside the register (the gate-by-gate
// walk then reports it).
inline bool instruction_mask(const CircuitInstruction& ins, int num_qubits, uint64_t& mask) {
    mask = 0;
    for (const auto* list : {&ins.targets, &ins.ctrls})
        for (int q : *list) {
            if (q < 0 || q >= num_qubits) return false;
            mask |= uint64_t{1} << q;
        }
    return true;
}

// Consecutive gates from `first` whose qubits, with the lowest chunk_bits, number at most
// block_bits; returns where the run stops. The block's qubits are completed with the lowest free
// ones, so its contiguous stretches are as long as they can be.
inline InstructionIterator plan_run(InstructionIterator first, InstructionIterator last, GateMatrixCache& cache,
                                    int32_t b, int num_qubits, const BlockShape& shape,
                                    std::vector<PreparedGate>& gates, uint64_t& block_qubits) {
    uint64_t used = low_bits(shape.chunk_bits);
    for (; first != last && gates.size() < max_run_gates; ++first) {
        const CircuitInstruction& ins = *first;
        if (is_reset(ins.name) || is_measure(ins.name)) break;
        if (is_ignored_instruction(ins.name)) continue;
        uint64_t mask = 0;
        if (!instruction_mask(ins, num_qubits, mask)) break;
        if (__builtin_popcountll(used | mask) > shape.block_bits) break;
        gates.push_back(prepare_gate(ins, cache, b, num_qubits));
        used |= mask;
    }
    for (int q = 0; __builtin_popcountll(used) < shape.block_bits; ++q) used |= uint64_t{1} << q;
    block_qubits = used;
    return first;
}

// Each qubit becomes its rank among the block's qubits.
inline void relabel(std::vector<PreparedGate>& gates, uint64_t block_qubits) {
    const auto rank = [block_qubits](int& q) {
        q = __builtin_popcountll(block_qubits & ((uint64_t{1} << q) - 1));
    };
    for (auto& g : gates)
        for (auto* list : {&g.args, &g.targets, &g.ctrls, &g.zeros})
            for (int& q : *list) rank(q);
}

// One buffer of a block per thread, allocated at the first gathered run of a walker.
template <class T>
struct BlockBuffers {
    std::vector<T*> arrays;
    int block_bits = 0;

    BlockBuffers() = default;
    BlockBuffers(const BlockBuffers&) = delete;
    BlockBuffers& operator=(const BlockBuffers&) = delete;

    void reserve(int threads, int bits) {
        if (!arrays.empty()) return;
        block_bits = bits;
        // aligned_alloc takes only whole multiples of the alignment (small test blocks are not).
        const size_t bytes = ((sizeof(T) << bits) + 63) / 64 * 64;
        for (int i = 0; i < 2 * threads; ++i) {
            arrays.push_back(static_cast<T*>(std::aligned_alloc(64, bytes)));
            if (!arrays.back()) throw std::bad_alloc();
        }
    }
    ~BlockBuffers() {
        for (T* p : arrays) std::free(p);
    }
};

template <class T>
void apply_run(StateVector<T>& block, const std::vector<PreparedGate>& gates) {
    for (const auto& g : gates) apply_prepared_gate(block, g);
}

// Copies between the block at `base` (its qubits' bits clear) and the contiguous buffer: stretches
// of 2^chunk_bits amplitudes, at the offsets spanned by the block's higher qubits.
template <class T>
void move_block(T* state, T* buffer, uint64_t base, uint64_t spread, uint64_t chunk, bool gather) {
    uint64_t offset = 0, at = 0;
    do {
        if (gather) std::memcpy(buffer + at, state + base + offset, chunk * sizeof(T));
        else std::memcpy(state + base + offset, buffer + at, chunk * sizeof(T));
        at += chunk;
        offset = ((offset | ~spread) + 1) & spread;
    } while (offset != 0);
}

// Writes the block's amplitudes, interleaved (real part first), to the places move_block takes them
// from: the last run of a walk that ends in a result array stores there instead of in the state.
template <class T>
void store_block(std::complex<T>* out, const T* re, const T* im, uint64_t base, uint64_t spread, uint64_t chunk) {
    uint64_t offset = 0, at = 0;
    do {
        std::complex<T>* to = out + base + offset;
        for (uint64_t i = 0; i < chunk; ++i) to[i] = std::complex<T>(re[at + i], im[at + i]);
        at += chunk;
        offset = ((offset | ~spread) + 1) & spread;
    } while (offset != 0);
}

// With `out`, every block ends there instead of in the state.
template <class T>
void run_blocks(StateVector<T>& sv, std::vector<PreparedGate>& gates, uint64_t block_qubits,
                const BlockShape& shape, BlockBuffers<T>& buffers, std::complex<T>* out) {
    const int bits = shape.block_bits;
    relabel(gates, block_qubits);
    const uint64_t blocks = sv.dim >> bits;
    if (block_qubits == low_bits(bits)) {
        parallel_ranges(blocks, shape.threads, [&](uint64_t begin, uint64_t end) {
            for (uint64_t k = begin; k < end; ++k) {
                StateVector<T> block(static_cast<uint32_t>(bits), sv.real + (k << bits), sv.imag + (k << bits));
                apply_run(block, gates);
                if (out) store_block(out, block.real, block.imag, k << bits, 0, block.dim);
            }
        });
        return;
    }
    FixedBits fixed;
    for (int q = 0; q < 64; ++q)
        if ((block_qubits >> q) & 1) fixed.add(q);
    const uint64_t chunk = uint64_t{1} << __builtin_ctzll(~block_qubits);
    const uint64_t spread = block_qubits & ~(chunk - 1);
    buffers.reserve(shape.threads, bits);
    parallel_ranges(blocks, shape.threads, [&](uint64_t begin, uint64_t end) {
        const int slot = shape.threads > 1 ? omp_get_thread_num() : 0;
        StateVector<T> block(static_cast<uint32_t>(bits), buffers.arrays[2 * slot], buffers.arrays[2 * slot + 1]);
        for (uint64_t k = begin; k < end; ++k) {
            const uint64_t base = fixed.expand(k);
            move_block(sv.real, block.real, base, spread, chunk, true);
            move_block(sv.imag, block.imag, base, spread, chunk, true);
            apply_run(block, gates);
            if (out) {
                store_block(out, block.real, block.imag, base, spread, chunk);
            } else {
                move_block(sv.real, block.real, base, spread, chunk, false);
                move_block(sv.imag, block.imag, base, spread, chunk, false);
            }
        }
    });
}

// Where the instructions that change no state (gate application skips them, and they are no RESET
// with a target) begin that run up to `last`.
inline InstructionIterator no_op_tail(InstructionIterator first, InstructionIterator last) {
    while (last != first) {
        const CircuitInstruction& ins = *(last - 1);
        if (!is_ignored_instruction(ins.name) || (is_reset(ins.name) && !ins.targets.empty())) break;
        --last;
    }
    return last;
}

}  // namespace detail

// The one walk of every state-vector entry: blocked runs of its shape, gate by gate where the shape
// has no blocks (small states). A run of one gate, and every instruction that ends a run, is
// applied to the whole state as in circuit_walk.hpp. The block buffers are allocated at the first
// gathered run and serve every later walk of the walker, so the per-shot path's many short walks
// between draws allocate nothing.
template <class T>
class StateWalker {
public:
    explicit StateWalker(const BlockShape& shape) : shape_(shape) {}

    const BlockShape& shape() const { return shape_; }

    // With `out` (2^n values), the walk's last run, when it is one of blocks, writes the final
    // state there interleaved instead of back into `sv`, which saves a pass over both; `sv` is
    // then stale. Returns whether it did.
    template <class Generator>
    bool walk(StateVector<T>& sv, InstructionIterator first, InstructionIterator last, GateMatrixCache& cache,
              int32_t b, const Generator& generator, const UniformDistribution& dist,
              std::complex<T>* out = nullptr) {
        const auto n = static_cast<int>(sv.num_qubits);
        if (shape_.block_bits <= 0 || shape_.block_bits >= n) {
            walk_instructions(sv, first, last, cache, b, generator, dist);
            return false;
        }
        const InstructionIterator tail = out ? detail::no_op_tail(first, last) : last;
        InterruptPacer pacer(amplitudes_between_interrupt_checks);
        while (first != last) {
            std::vector<PreparedGate> gates;
            uint64_t block_qubits = 0;
            const InstructionIterator stop = detail::plan_run(first, last, cache, b, n, shape_, gates, block_qubits);
            pacer.step(bytes_times(sv.dim, std::max<uint64_t>(gates.size(), 1)));
            if (gates.size() > 1) {
                const bool final = out && stop >= tail;
                detail::run_blocks(sv, gates, block_qubits, shape_, buffers_, final ? out : nullptr);
                if (final) return true;
            } else if (gates.size() == 1) {
                apply_prepared_gate(sv, gates[0]);
            } else if (stop == first) {
                walk_instruction(sv, *first, cache, b, generator, dist);
                ++first;
                continue;
            }
            first = stop;
        }
        return false;
    }

private:
    BlockShape shape_;
    detail::BlockBuffers<T> buffers_;
};

