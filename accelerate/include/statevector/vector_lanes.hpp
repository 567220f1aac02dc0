// Explicit 64-byte vectors of amplitudes, and the two walks built on them that the named and the
// one-target dense kernels share: one vector holds consecutive amplitudes, lanes are paired
// through permutations, and each lane computes exactly the scalar formula of its amplitude, so the
// results do not change.
#pragma once

#include <cstdint>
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

    // Typed accesses, not memcpy: a byte-wise store may alias anything, and the compiler would
    // then reload every coefficient and pointer of a block's closure after each store.
    template <class T>
    static vec load(const T* p) {
        typedef T raw __attribute__((vector_size(sizeof(T) * W), aligned(sizeof(T))));
        return __builtin_convertvector(*reinterpret_cast<const raw*>(p), vec);
    }
    template <class T>
    static void store(T* p, const vec& v) {
        typedef T raw __attribute__((vector_size(sizeof(T) * W), aligned(sizeof(T))));
        *reinterpret_cast<raw*>(p) = __builtin_convertvector(v, raw);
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

// All-ones in the lanes whose amplitude, at index index(l) inside a block of 2^block_bits, has
// every bit of `mask` below block_bits set (by default: lane l of a one-vector block).
template <class L, class Index>
typename L::index lanes_with_bits(uint64_t mask, int block_bits, Index index) {
    const auto low = static_cast<int>(mask & ((uint64_t{1} << block_bits) - 1));
    return L::lanes_of([=](int l) { return (index(l) & low) == low ? -1 : 0; });
}
template <class L>
typename L::index lanes_with_bits(uint64_t mask) {
    return lanes_with_bits<L>(mask, L::bits, [](int l) { return l; });
}

// Calls walk(std::true_type) when a bit of `mask` lies below block_bits, so that the blocks must
// keep the lanes outside it, else walk(std::false_type): blocks whose controls all lie above them
// rewrite every lane and spend no blend on a mask of all ones.
template <class Walk>
inline void with_lane_selection(uint64_t mask, int block_bits, const Walk& walk) {
    if (mask & ((uint64_t{1} << block_bits) - 1)) walk(std::true_type{});
    else walk(std::false_type{});
}

// The updated lanes where `active` selects them (when Selecting), the old ones elsewhere.
template <bool Selecting, class Index, class V>
__attribute__((always_inline)) inline V select_lanes(const Index& active, const V& updated, const V& old) {
    if constexpr (Selecting) return active ? updated : old;
    else return updated;
}

// On one core the hardware prefetcher alone does not keep the loads of a vector block ahead of
// its arithmetic; asking for the lines a block further on in the walk will read (its index from
// for_each_block) lets them overlap. Forced inline: GCC otherwise finds the function free of
// effects and drops its calls.
template <class T>
__attribute__((always_inline)) inline void prefetch_block(const T* re, const T* im, uint64_t j) {
    __builtin_prefetch(re + j, 1);  // a prefetch never faults, even past the end
    __builtin_prefetch(im + j, 1);
}

// Rewrites every pair (j, j + 2^q) whose control bits are all set with pair(r0, i0, r1, i1), a
// formula written once for scalars and vectors. Above the vector width a block pairs two whole
// vectors. With q inside one vector a block is two consecutive vectors: one two-source
// permutation gathers the lower amplitudes of their pairs into one vector and another the upper
// ones, the formula runs on whole vectors, and two more put the results back, so no lane computes
// a value it then throws away. Controls inside the block leave the lanes they do not select
// unchanged.
template <class T, class Pair>
inline void update_pairs(StateVector<T>& sv, int q, const int* ctrls, int nctrls, const Pair& pair) {
    using L = AmplitudeLanes<T>;
    using vec = typename L::vec;
    constexpr int W = L::width;
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(q);
    const uint64_t control_mask = add_controls(fixed, ctrls, nctrls);
    const uint64_t half = uint64_t{1} << q;
    if (sv.dim < 2 * W) {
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
    if (q >= L::bits) {
        const auto active = lanes_with_bits<L>(control_mask);
        with_lane_selection(control_mask, L::bits, [&](auto selecting) {
            constexpr bool S = decltype(selecting)::value;
            for_each_block(sv.dim, fixed, control_mask, L::bits, sv.threads(), [=](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
                prefetch_block(re, im, ahead);
                prefetch_block(re, im, ahead + half);
                const vec r0 = L::load(re + j), i0 = L::load(im + j);
                const vec r1 = L::load(re + j + half), i1 = L::load(im + j + half);
                vec nr0 = r0, ni0 = i0, nr1 = r1, ni1 = i1;
                pair(nr0, ni0, nr1, ni1);
                L::store(re + j, select_lanes<S>(active, nr0, r0));
                L::store(im + j, select_lanes<S>(active, ni0, i0));
                L::store(re + j + half, select_lanes<S>(active, nr1, r1));
                L::store(im + j + half, select_lanes<S>(active, ni1, i1));
            });
        });
        return;
    }
    // Pair m of a block has its lower amplitude at m with a zero bit inserted at q; block index x
    // belongs to pair m = x with bit q removed, as its lower (bit q clear) or upper amplitude, which
    // the put-back permutations take from the first or the second result vector.
    const int h = static_cast<int>(half);
    const auto lower_of = [=](int m) { return ((m & ~(h - 1)) << 1) | (m & (h - 1)); };
    const auto source_of = [=](int x) { return ((x & h) ? W : 0) + (((x >> 1) & ~(h - 1)) | (x & (h - 1))); };
    const auto gather_lower = L::lanes_of(lower_of);
    const auto gather_upper = L::lanes_of([=](int m) { return lower_of(m) | h; });
    const auto put_first = L::lanes_of(source_of);
    const auto put_second = L::lanes_of([=](int l) { return source_of(W + l); });
    const int block_bits = L::bits + 1;
    const auto active_first = lanes_with_bits<L>(control_mask, block_bits, [](int l) { return l; });
    const auto active_second = lanes_with_bits<L>(control_mask, block_bits, [](int l) { return W + l; });
    with_lane_selection(control_mask, block_bits, [&](auto selecting) {
        constexpr bool S = decltype(selecting)::value;
        for_each_block(sv.dim, fixed, control_mask, block_bits, sv.threads(), [=](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
            prefetch_block(re, im, ahead);
            prefetch_block(re, im, ahead + W);
            const vec ra = L::load(re + j), rb = L::load(re + j + W);
            const vec ia = L::load(im + j), ib = L::load(im + j + W);
            vec r0 = __builtin_shuffle(ra, rb, gather_lower), i0 = __builtin_shuffle(ia, ib, gather_lower);
            vec r1 = __builtin_shuffle(ra, rb, gather_upper), i1 = __builtin_shuffle(ia, ib, gather_upper);
            pair(r0, i0, r1, i1);
            L::store(re + j, select_lanes<S>(active_first, __builtin_shuffle(r0, r1, put_first), ra));
            L::store(re + j + W, select_lanes<S>(active_second, __builtin_shuffle(r0, r1, put_second), rb));
            L::store(im + j, select_lanes<S>(active_first, __builtin_shuffle(i0, i1, put_first), ia));
            L::store(im + j + W, select_lanes<S>(active_second, __builtin_shuffle(i0, i1, put_second), ib));
        });
    });
}

// Rewrites every amplitude whose bits of `set_mask` (at positions `qubits`) are all set with
// amp(r, i). Whole vectors are loaded; with the lowest of the bits inside one vector, the lanes
// outside the set keep their values.
template <class T, class Amp>
inline void update_amplitudes(StateVector<T>& sv, std::initializer_list<int> qubits, const Amp& amp) {
    using L = AmplitudeLanes<T>;
    using vec = typename L::vec;
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    const uint64_t set_mask = add_controls(fixed, qubits.begin(), static_cast<int>(qubits.size()));
    if (sv.dim < L::width) {
        for_each_base_index(sv.dim, fixed, set_mask, sv.threads(), [=](uint64_t j) { amp(re[j], im[j]); });
        return;
    }
    const auto active = lanes_with_bits<L>(set_mask);
    with_lane_selection(set_mask, L::bits, [&](auto selecting) {
        constexpr bool S = decltype(selecting)::value;
        for_each_block(sv.dim, fixed, set_mask, L::bits, sv.threads(), [=](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
            prefetch_block(re, im, ahead);
            const vec r = L::load(re + j), i = L::load(im + j);
            vec nr = r, ni = i;
            amp(nr, ni);
            L::store(re + j, select_lanes<S>(active, nr, r));
            L::store(im + j, select_lanes<S>(active, ni, i));
        });
    });
}

}  // namespace detail
