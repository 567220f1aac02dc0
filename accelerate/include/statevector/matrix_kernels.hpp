// Generic kernels: a dense 2x2 matrix on one target (no, one or several controls) and a dense 4x4
// matrix on two targets (with or without controls). A 2x2 matrix runs in the amplitude precision;
// a 4x4 matrix stays in double and single-precision amplitudes are widened for it.
//
// Dense kernels are compute-bound, so they work on explicit 64-byte vectors (vector_lanes.hpp).
// The 2x2 runs on the pair walk shared with the named kernels, except with its target inside one
// vector. There, as in the 4x4 with a target below the vector width, permutations bring each lane
// its partners and per-lane coefficients pick its row of the matrix; the 4x4 keeps every sum in
// column order. Controls below the vector width become a lane mask. States smaller than one vector
// take the scalar path.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "statevector/state_vector.hpp"
#include "statevector/vector_lanes.hpp"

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

// A 4x4 matrix in double, real and imaginary parts row-major.
struct Matrix4 {
    double re[16];
    double im[16];
};

// One output amplitude of a 2x2 row (coefficients a, b for the amplitudes a, b): the real part is
// (sum of m_re x_re) - (sum of m_im x_im), the imaginary part the column-ordered sum of
// m_im x_re + m_re x_im. V is a scalar or a vector of lanes, C a scalar or per-lane coefficients.
template <class V, class C>
inline void row_of_two(const C& re_a, const C& re_b, const C& im_a, const C& im_b, const V& xr_a, const V& xi_a,
                       const V& xr_b, const V& xi_b, V& out_re, V& out_im) {
    out_re = (re_a * xr_a + re_b * xr_b) - (im_a * xi_a + im_b * xi_b);
    out_im = (im_a * xr_a + re_a * xi_a) + (im_b * xr_b + re_b * xi_b);
}

// One output amplitude of a 4x4 row applied to (x0, x1, x2, x3), every sum in column order.
template <class V, class C>
inline void row_of_four(const C* re, const C* im, const V* xr, const V* xi, V& out_re, V& out_im) {
    const V sum_re = ((re[0] * xr[0] + re[1] * xr[1]) + re[2] * xr[2]) + re[3] * xr[3];
    const V sum_im = ((im[0] * xi[0] + im[1] * xi[1]) + im[2] * xi[2]) + im[3] * xi[3];
    out_im = (((im[0] * xr[0] + re[0] * xi[0]) + (im[1] * xr[1] + re[1] * xi[1])) + (im[2] * xr[2] + re[2] * xi[2])) +
             (im[3] * xr[3] + re[3] * xi[3]);
    out_re = sum_re - sum_im;
}

// Writes row k of m times (a0, a1, a2, a3) into index ik.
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
        double out_re, out_im;
        row_of_four(m_re + 4 * k, m_im + 4 * k, ar, ai, out_re, out_im);
        re[idx[k]] = static_cast<T>(out_re);
        im[idx[k]] = static_cast<T>(out_im);
    }
}

namespace detail {

// One-target update on every pair whose control bits are all set, on the pair walk shared with
// the named kernels. With the target inside one vector that walk would compute both rows in every
// lane; instead each lane computes only its own row: its amplitude is column b = bit t of the lane,
// its partner's column 1 - b, and the sum of the two terms is the same either way round
// (a + b == b + a bit for bit).
template <class T>
inline void apply_matrix2(StateVector<T>& sv, const int* ctrls, int nctrls, int t, const Matrix2<T>& m) {
    using L = AmplitudeLanes<T>;
    using vec = typename L::vec;
    if (t >= L::bits || sv.dim < L::width) {
        update_pairs(sv, t, ctrls, nctrls, [m](auto& r0, auto& i0, auto& r1, auto& i1) {
            const auto a_re = r0, a_im = i0, b_re = r1, b_im = i1;
            row_of_two(m.re[0], m.re[1], m.im[0], m.im[1], a_re, a_im, b_re, b_im, r0, i0);
            row_of_two(m.re[2], m.re[3], m.im[2], m.im[3], a_re, a_im, b_re, b_im, r1, i1);
        });
        return;
    }
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(t);
    const uint64_t control_mask = add_controls(fixed, ctrls, nctrls);
    const auto active = lanes_with_bits<L>(control_mask);
    const int h = 1 << t;
    const auto partner = L::lanes_of([=](int l) { return l ^ h; });
    auto own = [=](const T* c) { return L::coefficients([=](int l) { return (l & h) ? c[3] : c[0]; }); };
    auto other = [=](const T* c) { return L::coefficients([=](int l) { return (l & h) ? c[2] : c[1]; }); };
    const vec own_re = own(m.re), own_im = own(m.im), other_re = other(m.re), other_im = other(m.im);
    for_each_block(sv.dim, fixed, control_mask, L::bits, sv.threads(), [=](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
        prefetch_block(re, im, ahead);
        const vec r = L::load(re + j), i = L::load(im + j);
        const vec pr = __builtin_shuffle(r, partner), pi = __builtin_shuffle(i, partner);
        vec nr, ni;
        row_of_two(own_re, other_re, own_im, other_im, r, i, pr, pi, nr, ni);
        L::store(re + j, active ? nr : r);
        L::store(im + j, active ? ni : i);
    });
}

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

// Per-lane coefficients of a 4x4 row: lane l takes row row(l), column c.
template <class L, class Row>
void lane_rows(const Matrix4& mat, Row row, typename L::vec* re, typename L::vec* im) {
    for (int c = 0; c < 4; ++c) {
        re[c] = L::coefficients([&](int l) { return mat.re[4 * row(l) + c]; });
        im[c] = L::coefficients([&](int l) { return mat.im[4 * row(l) + c]; });
    }
}

template <class T>
inline void apply_matrix4(StateVector<T>& sv, int t0, int t1, const std::vector<int>& ctrls,
                          const std::vector<std::complex<double>>& m) {
    using L = Lanes<double, 8>;
    using vec = L::vec;
    const Matrix4 mat = split_matrix4(m, t0 > t1);
    const int lo = std::min(t0, t1), hi = std::max(t0, t1);
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed;
    fixed.add(lo);
    fixed.add(hi);
    const uint64_t control_mask = add_controls(fixed, ctrls.data(), static_cast<int>(ctrls.size()));
    const uint64_t mlo = uint64_t{1} << lo, mhi = uint64_t{1} << hi;
    if (sv.dim < L::width) {
        // The matrix travels by value inside the closure, so the compiler can keep it in registers
        // instead of reloading it after every store to the amplitude arrays.
        for_each_base_index(sv.dim, fixed, control_mask, sv.threads(), [mat, re, im, mlo, mhi](uint64_t j) {
            update_four_amplitudes(re, im, j, j + mlo, j + mhi, j + mlo + mhi, mat.re, mat.im);
        });
        return;
    }
    const auto active = lanes_with_bits<L>(control_mask);
    const auto walk = [&](const auto& block) {
        for_each_block(sv.dim, fixed, control_mask, L::bits, sv.threads(), block);
    };
    if (lo >= L::bits) {
        walk([mat, re, im, mlo, mhi, active](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
            const uint64_t at[4] = {j, j + mlo, j + mhi, j + mlo + mhi};
            vec xr[4], xi[4];
            for (int c = 0; c < 4; ++c) {
                prefetch_block(re, im, ahead + (at[c] - j));
                xr[c] = L::load(re + at[c]);
                xi[c] = L::load(im + at[c]);
            }
            for (int k = 0; k < 4; ++k) {
                vec nr, ni;
                row_of_four(mat.re + 4 * k, mat.im + 4 * k, xr, xi, nr, ni);
                L::store(re + at[k], active ? nr : xr[k]);
                L::store(im + at[k], active ? ni : xi[k]);
            }
        });
        return;
    }
    // Column c of lane l's quadruple sits at lane col[c][l] of the vector that holds column c's
    // higher bit (the one vector when both targets lie inside it).
    const int blo = static_cast<int>(mlo);
    const int bhi = hi < L::bits ? static_cast<int>(mhi) : 0;
    auto pick = [=](int c) {
        return L::lanes_of([=](int l) { return (l & ~(blo | bhi)) | (c & 1 ? blo : 0) | (c & 2 ? bhi : 0); });
    };
    const L::index col[4] = {pick(0), pick(1), pick(2), pick(3)};
    if (hi >= L::bits) {
        // Two vectors, higher bit clear and set; lane l of the first takes row b, of the second
        // row 2 + b, with b its lower bit.
        vec row_re[2][4], row_im[2][4];
        lane_rows<L>(mat, [=](int l) { return (l & blo) ? 1 : 0; }, row_re[0], row_im[0]);
        lane_rows<L>(mat, [=](int l) { return (l & blo) ? 3 : 2; }, row_re[1], row_im[1]);
        walk([=](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
            const uint64_t at[2] = {j, j + mhi};
            vec vr[2], vi[2], xr[4], xi[4];
            for (int h = 0; h < 2; ++h) {
                prefetch_block(re, im, ahead + (at[h] - j));
                vr[h] = L::load(re + at[h]);
                vi[h] = L::load(im + at[h]);
            }
            for (int c = 0; c < 4; ++c) {
                xr[c] = __builtin_shuffle(vr[c >> 1], col[c]);
                xi[c] = __builtin_shuffle(vi[c >> 1], col[c]);
            }
            for (int h = 0; h < 2; ++h) {
                vec nr, ni;
                row_of_four(row_re[h], row_im[h], xr, xi, nr, ni);
                L::store(re + at[h], active ? nr : vr[h]);
                L::store(im + at[h], active ? ni : vi[h]);
            }
        });
        return;
    }
    // Both targets inside one vector: lane l takes row bit(lo) + 2 * bit(hi).
    vec row_re[4], row_im[4];
    lane_rows<L>(mat, [=](int l) { return ((l & blo) ? 1 : 0) + ((l & bhi) ? 2 : 0); }, row_re, row_im);
    walk([=](uint64_t j, uint64_t ahead) __attribute__((always_inline)) {
        prefetch_block(re, im, ahead);
        const vec r = L::load(re + j), i = L::load(im + j);
        vec xr[4], xi[4];
        for (int c = 0; c < 4; ++c) {
            xr[c] = __builtin_shuffle(r, col[c]);
            xi[c] = __builtin_shuffle(i, col[c]);
        }
        vec nr, ni;
        row_of_four(row_re, row_im, xr, xi, nr, ni);
        L::store(re + j, active ? nr : r);
        L::store(im + j, active ? ni : i);
    });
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

template <class T>
void apply_two_qubit_matrix(StateVector<T>& sv, int t0, int t1, const std::vector<std::complex<double>>& m) {
    detail::apply_matrix4(sv, t0, t1, {}, m);
}

template <class T>
void apply_controlled_two_qubit_matrix(StateVector<T>& sv, const std::vector<std::complex<double>>& m,
                                       int t0, int t1, const std::vector<int>& ctrls) {
    detail::apply_matrix4(sv, t0, t1, ctrls, m);
}
