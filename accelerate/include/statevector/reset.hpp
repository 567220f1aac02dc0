// RESET by random projection: measure one qubit with a random outcome, project, renormalise and
// move the surviving amplitudes to the half where the qubit is 0.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "circuit/random.hpp"
#include "statevector/state_vector.hpp"

inline void reset_probability_combine(double& into, double partial) { into += partial; }

// p0 is summed in partial sums over chunks of whole 2^(q+1) blocks, `reset_sum_chunk` amplitudes
// each (a larger block is a chunk of its own), which are then added in chunk order: the result
// does not depend on how many threads take part, nor on the order in which they finish. A state of
// at most one chunk (below 15 qubits) is summed exactly as in one pass on one thread.
inline constexpr uint64_t reset_sum_chunk = uint64_t{1} << 14;

// The three loops run over blocks of 2^(q+1) amplitudes on the gate kernels' thread count, so a
// small state stays on the calling thread.
template <class T>
double reset_probability_kernel(const StateVector<T>& sv, uint32_t q) {
    const uint64_t half = uint64_t{1} << q, block = half << 1;
    const uint64_t blocks = (sv.dim + block - 1) / block;
    const uint64_t blocks_per_chunk = block < reset_sum_chunk ? reset_sum_chunk / block : 1;
    const uint64_t chunks = (blocks + blocks_per_chunk - 1) / blocks_per_chunk;
    const T* re = sv.real;
    const T* im = sv.imag;
    std::vector<double> chunk_sums(chunks);
    double* sums = chunk_sums.data();
    parallel_ranges(chunks, sv.threads(), [=](uint64_t begin, uint64_t end) {
        for (uint64_t c = begin; c < end; ++c) {
            double chunk_sum = 0.0;
            const uint64_t last = std::min(blocks, (c + 1) * blocks_per_chunk);
            for (uint64_t k = c * blocks_per_chunk; k < last; ++k) {
                double partial = 0.0;
                const uint64_t base = k * block;
                for (uint64_t i = 0; i < half; ++i) {
                    const double r = re[base + i], m = im[base + i];
                    partial += r * r + m * m;
                }
                reset_probability_combine(chunk_sum, partial);
            }
            sums[c] = chunk_sum;
        }
    });
    double p0 = 0.0;
    for (const double s : chunk_sums) reset_probability_combine(p0, s);
    return p0;
}

template <class T>
void reset_zero_state_kernel(StateVector<T>& sv) {
    T* re = sv.real;
    T* im = sv.imag;
    parallel_ranges(sv.dim, sv.threads(), [=](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) {
            re[i] = T(0);
            im[i] = T(0);
        }
    });
}

template <class T>
void reset_collapse_kernel(StateVector<T>& sv, uint32_t q, int outcome, double scale) {
    const uint64_t half = uint64_t{1} << q, block = half << 1;
    const uint64_t blocks = (sv.dim + block - 1) / block;
    T* re = sv.real;
    T* im = sv.imag;
    parallel_ranges(blocks, sv.threads(), [=](uint64_t begin, uint64_t end) {
        for (uint64_t k = begin; k < end; ++k) {
            const uint64_t base = k * block;
            for (uint64_t i = 0; i < half; ++i) {
                const uint64_t j = base + i, h = j + half;
                const uint64_t from = outcome ? h : j;
                re[j] = static_cast<T>(scale * static_cast<double>(re[from]));
                im[j] = static_cast<T>(scale * static_cast<double>(im[from]));
                re[h] = T(0);
                im[h] = T(0);
            }
        }
    });
}

// Projects qubit q on `outcome` of a draw against p0 (the probability of 0 before it) and returns
// the qubit to |0>.
template <class T>
void reset_to_outcome(StateVector<T>& sv, uint32_t q, int outcome, double p0) {
    const double p = outcome ? 1.0 - p0 : p0;
    if (!statevector_reset_scales(p)) {  // a NaN takes this branch too
        reset_zero_state_kernel(sv);
        return;
    }
    reset_collapse_kernel(sv, q, outcome, 1.0 / std::sqrt(p));
}

// Draws exactly one value (two 32-bit outputs) from `gen`, whatever the outcome.
template <class T>
void reset_qubit(StateVector<T>& sv, uint32_t q, std::mt19937& gen, const UniformDistribution& dist) {
    const double p0 = reset_probability_kernel(sv, q);
    reset_to_outcome(sv, q, reset_outcome(dist(gen), p0), p0);
}
