// Generic kernels: a dense 2x2 matrix on one target (no, one or several controls) and a dense 4x4
// matrix on two targets (with or without controls). A 2x2 matrix runs in the amplitude precision;
// a 4x4 matrix stays in double and single-precision amplitudes are widened for it.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "statevector/state_vector.hpp"

// A 2x2 matrix split into real and imaginary parts, row-major, in the amplitude precision.
template <class T>
struct Matrix2 {
    T re[4];
    T im[4];
};

template <class T>
Matrix2<T> split_matrix2(const std::vector<std::complex<double>>& m) {
    Matrix2<T> out;
    for (int i = 0; i < 4; ++i) {
        out.re[i] = static_cast<T>(m[i].real());
        out.im[i] = static_cast<T>(m[i].imag());
    }
    return out;
}

namespace detail {

// new a_r = sum_c m[r][c] * a_c; the real part is (sum of m_re a_re) - (sum of m_im a_im), the
// imaginary part the column-ordered sum of m_im a_re + m_re a_im.
template <class T>
inline void update_two_amplitudes(T* re, T* im, uint64_t j0, uint64_t j1, const Matrix2<T>& m) {
    const T r0 = re[j0], i0 = im[j0], r1 = re[j1], i1 = im[j1];
    re[j0] = (m.re[0] * r0 + m.re[1] * r1) - (m.im[0] * i0 + m.im[1] * i1);
    im[j0] = (m.im[0] * r0 + m.re[0] * i0) + (m.im[1] * r1 + m.re[1] * i1);
    re[j1] = (m.re[2] * r0 + m.re[3] * r1) - (m.im[2] * i0 + m.im[3] * i1);
    im[j1] = (m.im[2] * r0 + m.re[2] * i0) + (m.im[3] * r1 + m.re[3] * i1);
}

// One-target update on every pair whose control bits (`control_mask`) are all set.
template <class T>
inline void apply_matrix2(StateVector<T>& sv, const int* ctrls, int nctrls, int t, const Matrix2<T>& m) {
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(t);
    uint64_t control_mask = 0;
    for (int i = 0; i < nctrls; ++i) {
        fixed.add(ctrls[i]);
        control_mask |= uint64_t{1} << ctrls[i];
    }
    const uint64_t half = uint64_t{1} << t;
    for_each_base_index(sv.dim, fixed, control_mask, sv.threads(),
                        [=](uint64_t j) { update_two_amplitudes(re, im, j, j + half, m); });
}

}  // namespace detail

template <class T>
void apply_one_qubit_matrix_kernel(StateVector<T>& sv, int t, const Matrix2<T>& m) {
    detail::apply_matrix2(sv, nullptr, 0, t, m);
}

template <class T>
void apply_controlled_one_qubit_matrix_kernel(StateVector<T>& sv, int c, int t, const Matrix2<T>& m) {
    detail::apply_matrix2(sv, &c, 1, t, m);
}

template <class T>
void apply_multi_controlled_one_qubit_matrix_kernel(StateVector<T>& sv, const std::vector<int>& ctrls,
                                                    int t, const Matrix2<T>& m) {
    detail::apply_matrix2(sv, ctrls.data(), static_cast<int>(ctrls.size()), t, m);
}

// A 4x4 matrix in double, real and imaginary parts row-major.
struct Matrix4 {
    double re[16];
    double im[16];
};

// Writes row k of m times (a0, a1, a2, a3) into index ik, every sum in column order.
template <class T>
inline void update_four_amplitudes(T* re, T* im, uint64_t i0, uint64_t i1, uint64_t i2, uint64_t i3,
                                   const double* m_re, const double* m_im) {
    const uint64_t idx[4] = {i0, i1, i2, i3};
    double ar[4], ai[4];
    for (int c = 0; c < 4; ++c) {
        ar[c] = static_cast<double>(re[idx[c]]);
        ai[c] = static_cast<double>(im[idx[c]]);
    }
    for (int k = 0; k < 4; ++k) {
        const double* mr = m_re + 4 * k;
        const double* mi = m_im + 4 * k;
        const double sum_re = ((mr[0] * ar[0] + mr[1] * ar[1]) + mr[2] * ar[2]) + mr[3] * ar[3];
        const double sum_im = ((mi[0] * ai[0] + mi[1] * ai[1]) + mi[2] * ai[2]) + mi[3] * ai[3];
        const double out_im = (((mi[0] * ar[0] + mr[0] * ai[0]) + (mi[1] * ar[1] + mr[1] * ai[1])) +
                               (mi[2] * ar[2] + mr[2] * ai[2])) +
                              (mi[3] * ar[3] + mr[3] * ai[3]);
        re[idx[k]] = static_cast<T>(sum_re - sum_im);
        im[idx[k]] = static_cast<T>(out_im);
    }
}

namespace detail {

// Copies the 16 entries; with t0 > t1 rows and columns 1 and 2 are exchanged, so that inside the
// loop index bit(lower qubit) + 2 * bit(higher qubit) always applies.
inline Matrix4 split_matrix4(const std::vector<std::complex<double>>& m, bool reversed) {
    static constexpr int perm[4] = {0, 2, 1, 3};
    Matrix4 out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const auto& v = reversed ? m[4 * perm[r] + perm[c]] : m[4 * r + c];
            out.re[4 * r + c] = v.real();
            out.im[4 * r + c] = v.imag();
        }
    return out;
}

template <class T>
inline void apply_matrix4(StateVector<T>& sv, int t0, int t1, const std::vector<int>& ctrls,
                          const std::vector<std::complex<double>>& m) {
    const Matrix4 mat = split_matrix4(m, t0 > t1);
    const int lo = std::min(t0, t1), hi = std::max(t0, t1);
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(lo);
    fixed.add(hi);
    uint64_t control_mask = 0;
    for (int c : ctrls) {
        fixed.add(c);
        control_mask |= uint64_t{1} << c;
    }
    const uint64_t mlo = uint64_t{1} << lo, mhi = uint64_t{1} << hi;
    // The matrix travels by value inside the closure, so the compiler can keep it in registers
    // instead of reloading it after every store to the amplitude arrays.
    for_each_base_index(sv.dim, fixed, control_mask, sv.threads(), [mat, re, im, mlo, mhi](uint64_t j) {
        update_four_amplitudes(re, im, j, j + mlo, j + mhi, j + mlo + mhi, mat.re, mat.im);
    });
}

}  // namespace detail

template <class T>
void apply_two_qubit_matrix(StateVector<T>& sv, int t0, int t1, const std::vector<std::complex<double>>& m) {
    detail::apply_matrix4(sv, t0, t1, {}, m);
}

template <class T>
void apply_controlled_two_qubit_matrix(StateVector<T>& sv, const std::vector<std::complex<double>>& m,
                                       int t0, int t1, const std::vector<int>& ctrls) {
    detail::apply_matrix4(sv, t0, t1, ctrls, m);
}
