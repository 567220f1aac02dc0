// Named kernels: one-qubit X, Y, Z, H, S, SDG, T, TDG and the two- and three-qubit CZ, SWAP,
// Toffoli and CNOT. Apart from H, T and TDG they only exchange or negate amplitudes, so their
// results are exact permutations and sign flips (a negated +0.0 becomes -0.0).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "statevector/state_vector.hpp"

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

template <class T>
inline void swap_amplitudes(T* re, T* im, uint64_t a, uint64_t b) {
    std::swap(re[a], re[b]);
    std::swap(im[a], im[b]);
}

template <class T>
inline void negate_amplitude(T* re, T* im, uint64_t a) {
    re[a] = -re[a];
    im[a] = -im[a];
}

// Visits the lower index of every pair of qubit q (bit q clear), or the upper one with `upper`.
template <class T, class Body>
inline void for_each_pair(StateVector<T>& sv, int q, bool upper, const Body& body) {
    FixedBits fixed;
    fixed.add(q);
    for_each_base_index(sv.dim, fixed, upper ? (uint64_t{1} << q) : 0, sv.threads(), body);
}

}  // namespace detail

template <class T>
void apply_x_kernel(StateVector<T>& sv, int q) {
    T* re = sv.real;
    T* im = sv.imag;
    const uint64_t half = uint64_t{1} << q;
    detail::for_each_pair(sv, q, false, [=](uint64_t j) { detail::swap_amplitudes(re, im, j, j + half); });
}

template <class T>
void apply_y_kernel(StateVector<T>& sv, int q) {
    T* re = sv.real;
    T* im = sv.imag;
    const uint64_t half = uint64_t{1} << q;
    detail::for_each_pair(sv, q, false, [=](uint64_t j) {
        const T re0 = re[j], im0 = im[j], re1 = re[j + half], im1 = im[j + half];
        re[j] = im1;
        im[j] = -re1;
        re[j + half] = -im0;
        im[j + half] = re0;
    });
}

template <class T>
void apply_z_kernel(StateVector<T>& sv, int q) {
    T* re = sv.real;
    T* im = sv.imag;
    detail::for_each_pair(sv, q, true, [=](uint64_t j) { detail::negate_amplitude(re, im, j); });
}

template <class T>
void apply_h_kernel(StateVector<T>& sv, int q, T h) {
    T* re = sv.real;
    T* im = sv.imag;
    const uint64_t half = uint64_t{1} << q;
    detail::for_each_pair(sv, q, false, [=](uint64_t j) {
        const T re0 = re[j], im0 = im[j], re1 = re[j + half], im1 = im[j + half];
        re[j] = h * (re0 + re1);
        im[j] = h * (im0 + im1);
        re[j + half] = h * (re0 - re1);
        im[j + half] = h * (im0 - im1);
    });
}

// a1 <- i * a1 (S) or -i * a1 (SDG).
template <class T>
void apply_s_kernel(StateVector<T>& sv, int q) {
    T* re = sv.real;
    T* im = sv.imag;
    detail::for_each_pair(sv, q, true, [=](uint64_t j) {
        const T re1 = re[j];
        re[j] = -im[j];
        im[j] = re1;
    });
}

template <class T>
void apply_sdg_kernel(StateVector<T>& sv, int q) {
    T* re = sv.real;
    T* im = sv.imag;
    detail::for_each_pair(sv, q, true, [=](uint64_t j) {
        const T re1 = re[j];
        re[j] = im[j];
        im[j] = -re1;
    });
}

// a1 <- (c + i s) * a1; TDG is the same loop with s negated.
template <class T>
void apply_t_kernel(StateVector<T>& sv, int q, T c, T s) {
    T* re = sv.real;
    T* im = sv.imag;
    detail::for_each_pair(sv, q, true, [=](uint64_t j) {
        const T re1 = re[j], im1 = im[j];
        re[j] = c * re1 - s * im1;
        im[j] = c * im1 + s * re1;
    });
}

template <class T>
void apply_tdg_kernel(StateVector<T>& sv, int q, T c, T s) {
    apply_t_kernel(sv, q, c, s);
}

template <class T>
void apply_y(StateVector<T>& sv, int q) { apply_y_kernel(sv, q); }
template <class T>
void apply_h(StateVector<T>& sv, int q) { apply_h_kernel(sv, q, NamedConstants<T>::h); }
template <class T>
void apply_s(StateVector<T>& sv, int q) { apply_s_kernel(sv, q); }
template <class T>
void apply_sdg(StateVector<T>& sv, int q) { apply_sdg_kernel(sv, q); }
template <class T>
void apply_t(StateVector<T>& sv, int q) {
    apply_t_kernel(sv, q, NamedConstants<T>::t_cos, NamedConstants<T>::t_sin);
}
template <class T>
void apply_tdg(StateVector<T>& sv, int q) {
    apply_tdg_kernel(sv, q, NamedConstants<T>::t_cos, T(-NamedConstants<T>::t_sin));
}

// Controlled-Z: negate every amplitude with bits a and b set.
template <class T>
void apply_cz(StateVector<T>& sv, int a, int b) {
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(a);
    fixed.add(b);
    const uint64_t both = (uint64_t{1} << a) | (uint64_t{1} << b);
    for_each_base_index(sv.dim, fixed, both, sv.threads(),
                        [=](uint64_t j) { detail::negate_amplitude(re, im, j); });
}

// Exchange of qubits a and b: amplitudes with (bit a, bit b) = (1, 0) and (0, 1) trade places.
template <class T>
void apply_swap(StateVector<T>& sv, int a, int b) {
    if (a == b) return;
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(a);
    fixed.add(b);
    const uint64_t ma = uint64_t{1} << a, mb = uint64_t{1} << b;
    for_each_base_index(sv.dim, fixed, 0, sv.threads(),
                        [=](uint64_t j) { detail::swap_amplitudes(re, im, j + ma, j + mb); });
}

namespace detail {

// X on target t where every control is set.
template <class T>
void apply_controlled_flip(StateVector<T>& sv, std::initializer_list<int> ctrls, int t) {
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(t);
    uint64_t control_mask = 0;
    for (int c : ctrls) {
        fixed.add(c);
        control_mask |= uint64_t{1} << c;
    }
    const uint64_t half = uint64_t{1} << t;
    for_each_base_index(sv.dim, fixed, control_mask, sv.threads(),
                        [=](uint64_t j) { swap_amplitudes(re, im, j, j + half); });
}

}  // namespace detail

template <class T>
void apply_toffoli(StateVector<T>& sv, int c1, int c2, int t) {
    detail::apply_controlled_flip(sv, {c1, c2}, t);
}

template <class T>
void apply_cnot_kernel(StateVector<T>& sv, int c, int t) {
    detail::apply_controlled_flip(sv, {c}, t);
}
