// Explicit 64-byte vectors of amplitudes, and the two walks built on them that the named and the
// one-target dense kernels share: one vector holds consecutive amplitudes, lanes are paired
// through permutations, and each lane computes exactly the scalar formula of its amplitude, so the
// results do not change.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "statevector/state_vector.hpp"

namespace detail {

// A vector of W lanes of U, its lane-index type, and loads and stores of amplitudes of type T
// converted to and from U.
template <class U, int W>
struct Lanes {
    static constexpr int width = W;
    static constexpr int bits = W == 16 ? 4 : 3;
    typedef U vec __attribute__((vector_size(sizeof(U) * W)));
    typedef std::conditional_t<sizeof(U) == 8, int64_t, int32_t> lane_int;
    typedef lane_int index __attribute__((vector_size(sizeof(U) * W)));

    template <class T>
    static vec load(const T* p) {
        typedef T raw __attribute__((vector_size(sizeof(T) * W)));
        raw v;
        std::memcpy(&v, p, sizeof(v));
        return __builtin_convertvector(v, vec);
    }
    template <class T>
    static void store(T* p, const vec& v) {
        typedef T raw __attribute__((vector_size(sizeof(T) * W)));
        const raw out = __builtin_convertvector(v, raw);
        std::memcpy(p, &out, sizeof(out));
    }
    // Lane l -> value(l).
    template <class F>
    static index lanes_of(F value) {
        index out;
        for (int l = 0; l < W; ++l) out[l] = static_cast<lane_int>(value(l));
        return out;
    }
    template <class F>
    static vec coefficients(F value) {
        vec out;
        for (int l = 0; l < W; ++l) out[l] = value(l);
        return out;
    }
};

// Amplitudes of type T in one 64-byte vector.
template <class T>
using AmplitudeLanes = Lanes<T, 64 / sizeof(T)>;

// All-ones in the lanes whose bits of `mask` below the vector width are all set.
template <class L>
typename L::index lanes_with_bits(uint64_t mask) {
    const auto low = static_cast<int>(mask & ((uint64_t{1} << L::bits) - 1));
    return L::lanes_of([=](int l) { return (l & low) == low ? -1 : 0; });
}

// On one core the hardware prefetcher alone does not keep the loads of a vector block ahead of
// its arithmetic; asking for the line 1 KiB further on every stream a block reads lets them
// overlap. Forced inline: GCC otherwise finds the function free of effects and drops its calls.
template <class T>
__attribute__((always_inline)) inline void prefetch_ahead(const T* re, const T* im, uint64_t j) {
    constexpr uint64_t ahead = 1024 / sizeof(T);  // a prefetch never faults, even past the end
    __builtin_prefetch(re + j + ahead, 1);
    __builtin_prefetch(im + j + ahead, 1);
}

// Rewrites every pair (j, j + 2^q) whose control bits are all set with pair(r0, i0, r1, i1), a
// formula written once for scalars and vectors. Above the vector width a block pairs two whole
// vectors; with q inside one vector, each vector is loaded once and permuted into its lower and
// upper amplitudes, and each lane keeps the half it holds. Controls inside one vector leave the
// lanes they do not select unchanged.
template <class T, class Pair>
inline void update_pairs(StateVector<T>& sv, int q, const int* ctrls, int nctrls, const Pair& pair) {
    using L = AmplitudeLanes<T>;
    using vec = typename L::vec;
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(q);
    const uint64_t control_mask = add_controls(fixed, ctrls, nctrls);
    const uint64_t half = uint64_t{1} << q;
    if (sv.dim < L::width) {
        for_each_base_index(sv.dim, fixed, control_mask, sv.threads(), [=](uint64_t j) {
            T r0 = re[j], i0 = im[j], r1 = re[j + half], i1 = im[j + half];
            pair(r0, i0, r1, i1);
            re[j] = r0;
            im[j] = i0;
            re[j + half] = r1;
            im[j + half] = i1;
        });
        return;
    }
    const auto active = lanes_with_bits<L>(control_mask);
    if (q >= L::bits) {
        for_each_block(sv.dim, fixed, control_mask, L::bits, sv.threads(), [=](uint64_t j) __attribute__((always_inline)) {
            prefetch_ahead(re, im, j);
            prefetch_ahead(re, im, j + half);
            const vec r0 = L::load(re + j), i0 = L::load(im + j);
            const vec r1 = L::load(re + j + half), i1 = L::load(im + j + half);
            vec nr0 = r0, ni0 = i0, nr1 = r1, ni1 = i1;
            pair(nr0, ni0, nr1, ni1);
            L::store(re + j, active ? nr0 : r0);
            L::store(im + j, active ? ni0 : i0);
            L::store(re + j + half, active ? nr1 : r1);
            L::store(im + j + half, active ? ni1 : i1);
        });
        return;
    }
    const int h = static_cast<int>(half);
    const auto lower = L::lanes_of([=](int l) { return l & ~h; });
    const auto upper = L::lanes_of([=](int l) { return l | h; });
    const auto in_upper = L::lanes_of([=](int l) { return (l & h) ? -1 : 0; });
    for_each_block(sv.dim, fixed, control_mask, L::bits, sv.threads(), [=](uint64_t j) __attribute__((always_inline)) {
        prefetch_ahead(re, im, j);
        const vec r = L::load(re + j), i = L::load(im + j);
        vec r0 = __builtin_shuffle(r, lower), i0 = __builtin_shuffle(i, lower);
        vec r1 = __builtin_shuffle(r, upper), i1 = __builtin_shuffle(i, upper);
        pair(r0, i0, r1, i1);
        L::store(re + j, active ? (in_upper ? r1 : r0) : r);
        L::store(im + j, active ? (in_upper ? i1 : i0) : i);
    });
}

// Rewrites every amplitude whose bits of `set_mask` (at positions `qubits`) are all set with
// amp(r, i). With the lowest of them inside one vector, whole vectors are loaded and the lanes
// outside the set keep their values.
template <class T, class Amp>
inline void update_amplitudes(StateVector<T>& sv, std::initializer_list<int> qubits, const Amp& amp) {
    using L = AmplitudeLanes<T>;
    using vec = typename L::vec;
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    const uint64_t set_mask = add_controls(fixed, qubits.begin(), static_cast<int>(qubits.size()));
    if (fixed.positions[0] >= L::bits || sv.dim < L::width) {
        for_each_base_index(sv.dim, fixed, set_mask, sv.threads(), [=](uint64_t j) { amp(re[j], im[j]); });
        return;
    }
    const auto active = lanes_with_bits<L>(set_mask);
    for_each_block(sv.dim, fixed, set_mask, L::bits, sv.threads(), [=](uint64_t j) __attribute__((always_inline)) {
        prefetch_ahead(re, im, j);
        const vec r = L::load(re + j), i = L::load(im + j);
        vec nr = r, ni = i;
        amp(nr, ni);
        L::store(re + j, active ? nr : r);
        L::store(im + j, active ? ni : i);
    });
}

}  // namespace detail
