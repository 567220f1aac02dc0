// Named kernels: one-qubit X, Y, Z, H, S, SDG, T, TDG and the two- and three-qubit CZ, SWAP,
// Toffoli and CNOT. Apart from H, T and TDG they only exchange or negate amplitudes, so their
// results are exact permutations and sign flips (a negated +0.0 becomes -0.0).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "statevector/state_vector.hpp"
#include "statevector/vector_lanes.hpp"

// Constants of the named kernels. T and TDG use cos(pi/4) for their real factor, one unit in the
// last place above the gate library's 1/sqrt(2) that H uses.
template <class T>
struct NamedConstants;
template <>
struct NamedConstants<double> {
    static constexpr double h = 0.7071067811865475;       // 0x3FE6A09E667F3BCC
    static constexpr double t_cos = 0.7071067811865476;   // 0x3FE6A09E667F3BCD
    static constexpr double t_sin = 0.7071067811865475;   // 0x3FE6A09E667F3BCC
};
template <>
struct NamedConstants<float> {
    static constexpr float h = 0.70710677f;  // 0x3F3504F3
    static constexpr float t_cos = 0.70710677f;
    static constexpr float t_sin = 0.70710677f;
};

namespace detail {

// Z and CZ negate an amplitude.
struct NegateAmplitude {
    template <class V>
    void operator()(V& r, V& i) const {
        r = -r;
        i = -i;
    }
};

// X, CNOT and Toffoli exchange the two amplitudes of a pair.
struct SwapPair {
    template <class V>
    void operator()(V& r0, V& i0, V& r1, V& i1) const {
        std::swap(r0, r1);
        std::swap(i0, i1);
    }
};

}  // namespace detail

template <class T>
void apply_x_kernel(StateVector<T>& sv, int q) {
    detail::update_pairs(sv, q, nullptr, 0, detail::SwapPair{});
}

template <class T>
void apply_y_kernel(StateVector<T>& sv, int q) {
    detail::update_pairs(sv, q, nullptr, 0, [](auto& r0, auto& i0, auto& r1, auto& i1) {
        const auto re0 = r0, im0 = i0;
        r0 = i1;
        i0 = -r1;
        r1 = -im0;
        i1 = re0;
    });
}

template <class T>
void apply_z_kernel(StateVector<T>& sv, int q) {
    detail::update_amplitudes(sv, {q}, detail::NegateAmplitude{});
}

template <class T>
void apply_h_kernel(StateVector<T>& sv, int q, T h) {
    detail::update_pairs(sv, q, nullptr, 0, [h](auto& r0, auto& i0, auto& r1, auto& i1) {
        const auto re0 = r0, im0 = i0, re1 = r1, im1 = i1;
        r0 = h * (re0 + re1);
        i0 = h * (im0 + im1);
        r1 = h * (re0 - re1);
        i1 = h * (im0 - im1);
    });
}

// a1 <- i * a1 (S) or -i * a1 (SDG).
template <class T>
void apply_s_kernel(StateVector<T>& sv, int q) {
    detail::update_amplitudes(sv, {q}, [](auto& r, auto& i) {
        const auto re1 = r;
        r = -i;
        i = re1;
    });
}

template <class T>
void apply_sdg_kernel(StateVector<T>& sv, int q) {
    detail::update_amplitudes(sv, {q}, [](auto& r, auto& i) {
        const auto re1 = r;
        r = i;
        i = -re1;
    });
}

// a1 <- (c + i s) * a1; TDG is the same loop with s negated.
template <class T>
void apply_t_kernel(StateVector<T>& sv, int q, T c, T s) {
    detail::update_amplitudes(sv, {q}, [c, s](auto& r, auto& i) {
        const auto re1 = r, im1 = i;
        r = c * re1 - s * im1;
        i = c * im1 + s * re1;
    });
}

// The kernels that take constants, with theirs.
template <class T>
void apply_h(StateVector<T>& sv, int q) { apply_h_kernel(sv, q, NamedConstants<T>::h); }
template <class T>
void apply_t(StateVector<T>& sv, int q) {
    apply_t_kernel(sv, q, NamedConstants<T>::t_cos, NamedConstants<T>::t_sin);
}
template <class T>
void apply_tdg(StateVector<T>& sv, int q) {
    apply_t_kernel(sv, q, NamedConstants<T>::t_cos, T(-NamedConstants<T>::t_sin));
}

// Controlled-Z: negate every amplitude with bits a and b set.
template <class T>
void apply_cz(StateVector<T>& sv, int a, int b) {
    detail::update_amplitudes(sv, {a, b}, detail::NegateAmplitude{});
}

// Exchange of qubits a and b: amplitudes with (bit a, bit b) = (1, 0) and (0, 1) trade places.
// With both qubits above the vector width whole vectors trade places; with the lower one inside,
// whole vectors trade the lanes that move.
template <class T>
void apply_swap(StateVector<T>& sv, int a, int b) {
    if (a == b) return;
    using L = detail::AmplitudeLanes<T>;
    using vec = typename L::vec;
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(a);
    fixed.add(b);
    const int lo = std::min(a, b), hi = std::max(a, b);
    const uint64_t mlo = uint64_t{1} << lo, mhi = uint64_t{1} << hi;
    if (sv.dim < L::width) {
        for_each_base_index(sv.dim, fixed, 0, sv.threads(), [=](uint64_t j) {
            std::swap(re[j + mlo], re[j + mhi]);
            std::swap(im[j + mlo], im[j + mhi]);
        });
        return;
    }
    if (lo >= L::bits) {
        for_each_block(sv.dim, fixed, 0, L::bits, sv.threads(), [=](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
            detail::prefetch_block(re, im, ahead + mlo);
            detail::prefetch_block(re, im, ahead + mhi);
            const vec r0 = L::load(re + j + mlo), i0 = L::load(im + j + mlo);
            const vec r1 = L::load(re + j + mhi), i1 = L::load(im + j + mhi);
            L::store(re + j + mlo, r1);
            L::store(im + j + mlo, i1);
            L::store(re + j + mhi, r0);
            L::store(im + j + mhi, i0);
        });
        return;
    }
    const int blo = static_cast<int>(mlo);
    if (hi >= L::bits) {
        // The vector with bit hi clear gives its lanes with bit lo set to the partner vector's
        // lanes with bit lo clear, and takes theirs.
        const auto partner = L::lanes_of([=](int l) { return l ^ blo; });
        const auto moving = L::lanes_of([=](int l) { return (l & blo) ? -1 : 0; });
        for_each_block(sv.dim, fixed, 0, L::bits, sv.threads(), [=](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
            detail::prefetch_block(re, im, ahead);
            detail::prefetch_block(re, im, ahead + mhi);
            const vec r0 = L::load(re + j), i0 = L::load(im + j);
            const vec r1 = L::load(re + j + mhi), i1 = L::load(im + j + mhi);
            const vec pr0 = __builtin_shuffle(r0, partner), pi0 = __builtin_shuffle(i0, partner);
            const vec pr1 = __builtin_shuffle(r1, partner), pi1 = __builtin_shuffle(i1, partner);
            L::store(re + j, moving ? pr1 : r0);
            L::store(im + j, moving ? pi1 : i0);
            L::store(re + j + mhi, moving ? r1 : pr0);
            L::store(im + j + mhi, moving ? i1 : pi0);
        });
        return;
    }
    // Both qubits inside one vector: the lanes whose two bits differ trade with lane l ^ (lo | hi).
    const int both = blo | static_cast<int>(mhi);
    const auto partner = L::lanes_of([=](int l) { return l ^ both; });
    const auto moving = L::lanes_of([=](int l) { return ((l & both) == blo || (l & both) == both - blo) ? -1 : 0; });
    for_each_block(sv.dim, fixed, 0, L::bits, sv.threads(), [=](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
        detail::prefetch_block(re, im, ahead);
        const vec r = L::load(re + j), i = L::load(im + j);
        L::store(re + j, moving ? __builtin_shuffle(r, partner) : r);
        L::store(im + j, moving ? __builtin_shuffle(i, partner) : i);
    });
}

template <class T>
void apply_toffoli(StateVector<T>& sv, int c1, int c2, int t) {
    const int ctrls[2] = {c1, c2};
    detail::update_pairs(sv, t, ctrls, 2, detail::SwapPair{});
}

template <class T>
void apply_cnot_kernel(StateVector<T>& sv, int c, int t) {
    detail::update_pairs(sv, t, &c, 1, detail::SwapPair{});
}
