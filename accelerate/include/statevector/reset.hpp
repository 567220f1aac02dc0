// RESET by random projection: measure one qubit with a random outcome, project, renormalise and
// move the surviving amplitudes to the half where the qubit is 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>

#include "circuit/random.hpp"
#include "statevector/state_vector.hpp"

// Below this outcome probability the state becomes all zero instead of being scaled up.
inline constexpr double reset_probability_floor = 1e-15;

inline void reset_probability_combine(double& into, double partial) { into += partial; }

// The three loops run over blocks of 2^(q+1) amplitudes on the gate kernels' thread count, so a
// small state stays on the calling thread (and a forked child never enters a parallel region).
template <class T>
double reset_probability_kernel(const StateVector<T>& sv, uint32_t q) {
    const uint64_t half = uint64_t{1} << q, block = half << 1;
    const uint64_t blocks = (sv.dim + block - 1) / block;
    const T* re = sv.real;
    const T* im = sv.imag;
    double p0 = 0.0;
    std::mutex p0_lock;
    parallel_ranges(blocks, sv.threads(), [&](uint64_t begin, uint64_t end) {
        double range_sum = 0.0;
        for (uint64_t k = begin; k < end; ++k) {
            double partial = 0.0;
            const uint64_t base = k * block;
            for (uint64_t i = 0; i < half; ++i) {
                const double r = re[base + i], m = im[base + i];
                partial += r * r + m * m;
            }
            reset_probability_combine(range_sum, partial);
        }
        const std::lock_guard<std::mutex> guard(p0_lock);
        reset_probability_combine(p0, range_sum);
    });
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
    if (!(p >= reset_probability_floor)) {  // a NaN takes this branch too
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
