// Explicit 64-byte vectors of amplitudes for the kernels whose target lies inside one vector, or
// whose arithmetic is heavy enough to want the widest width: one vector holds consecutive
// amplitudes, lanes are paired through permutations, and each lane computes exactly the scalar
// formula of its amplitude, so the results do not change.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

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

}  // namespace detail
