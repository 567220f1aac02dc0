// The dense kernels against the per-amplitude formulas written out here, index by index: every
// target and control placement, in a state smaller than one vector and in one of several vectors,
// must give the formulas' result to the bit.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "statevector/matrix_kernels.hpp"

namespace {

using Complexes = std::vector<std::complex<double>>;

// Real and imaginary parts lie between -1 and 1 with no normalisation. The braces fix the order of
// the two draws, real part first.
Complexes random_complexes(std::mt19937_64& gen, size_t count) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Complexes out(count);
    for (auto& v : out) v = {u(gen), u(gen)};
    return out;
}

// Reference state with real and imaginary parts in separate arrays, the same layout as the state
// vector, so both can be copied and compared as raw memory.
template <class T>
struct Amplitudes {
    std::vector<T> re, im;
};

template <class T>
Amplitudes<T> random_amplitudes(std::mt19937_64& gen, uint64_t dim) {
    Amplitudes<T> a;
    for (const auto& v : random_complexes(gen, dim)) {
        // The values are drawn as doubles and rounded to T here, so kernel and reference start
        // from identical amplitudes.
        a.re.push_back(static_cast<T>(v.real()));
        a.im.push_back(static_cast<T>(v.imag()));
    }
    return a;
}

// True when bit q of the index is 1 for every listed qubit. An empty list gives true, which makes
// the uncontrolled case the same code path.
bool bits_set(uint64_t j, const std::vector<int>& qubits) {
    for (int q : qubits)
        if (!((j >> q) & 1)) return false;
    return true;
}

// New a0 and a1 of every pair of target t whose controls are set, in the amplitude precision.
template <class T>
Amplitudes<T> expected_matrix2(Amplitudes<T> a, const Matrix2<T>& m, int t, const std::vector<int>& ctrls) {
    const uint64_t half = uint64_t{1} << t;
    for (uint64_t j = 0; j < a.re.size(); ++j) {
        // Visits each pair once, from the member whose target bit is clear. For t = 1 in a state
        // of four, j = 0 and 1 are taken, giving the pairs (0, 2) and (1, 3).
        if ((j & half) || !bits_set(j, ctrls)) continue;
        // All four old values are read before the first write, since the pair is updated in place.
        const T r0 = a.re[j], i0 = a.im[j], r1 = a.re[j + half], i1 = a.im[j + half];
        // The grouping is part of the expected result: floating-point addition is not associative,
        // and the comparison is bitwise.
        a.re[j] = (m.re[0] * r0 + m.re[1] * r1) - (m.im[0] * i0 + m.im[1] * i1);
        a.im[j] = (m.im[0] * r0 + m.re[0] * i0) + (m.im[1] * r1 + m.re[1] * i1);
        a.re[j + half] = (m.re[2] * r0 + m.re[3] * r1) - (m.im[2] * i0 + m.im[3] * i1);
        a.im[j + half] = (m.im[2] * r0 + m.re[2] * i0) + (m.im[3] * r1 + m.re[3] * i1);
    }
    return a;
}

// Row k of the matrix times the quadruple in double, local index bit(lower) + 2 * bit(higher); with
// t0 > t1 the matrix is read with rows and columns 1 and 2 exchanged.
template <class T>
Amplitudes<T> expected_matrix4(Amplitudes<T> a, const Complexes& m, int t0, int t1, const std::vector<int>& ctrls) {
    const int lo = std::min(t0, t1), hi = std::max(t0, t1);
    const int perm[4] = {0, 2, 1, 3};
    // Exchanges the roles of the two index bits when the first target is the higher qubit:
    // entry(1, 2) then reads row 2, column 1, that is m[9] instead of m[6].
    auto entry = [&](int r, int c) { return t0 > t1 ? m[4 * perm[r] + perm[c]] : m[4 * r + c]; };
    for (uint64_t j = 0; j < a.re.size(); ++j) {
        if (((j >> lo) & 1) || ((j >> hi) & 1) || !bits_set(j, ctrls)) continue;
        // The four indices that differ in the two target bits alone. For targets 0 and 2 and j = 0
        // these are 0, 1, 4 and 5.
        const uint64_t at[4] = {j, j + (uint64_t{1} << lo), j + (uint64_t{1} << hi),
                                j + (uint64_t{1} << lo) + (uint64_t{1} << hi)};
        double xr[4], xi[4];
        for (int c = 0; c < 4; ++c) {
            // The old amplitudes are copied and widened first; otherwise row 1 would already see
            // the output of row 0.
            xr[c] = a.re[at[c]];
            xi[c] = a.im[at[c]];
        }
        for (int k = 0; k < 4; ++k) {
            double sum_re = 0, sum_im = 0, out_im = 0;
            for (int c = 0; c < 4; ++c) {
                const std::complex<double> e = entry(k, c);
                // The sum starts with the first product rather than with 0.0 plus it, because 0.0
                // + -0.0 is +0.0 and the sign of a zero would be lost.
                sum_re = c ? sum_re + e.real() * xr[c] : e.real() * xr[c];
                sum_im = c ? sum_im + e.imag() * xi[c] : e.imag() * xi[c];
                const double term = e.imag() * xr[c] + e.real() * xi[c];
                out_im = c ? out_im + term : term;
            }
            // Rounding to T happens once, at the very end; for float the sums stay in double until
            // here.
            a.re[at[k]] = static_cast<T>(sum_re - sum_im);
            a.im[at[k]] = static_cast<T>(out_im);
        }
    }
    return a;
}

template <class T>
void load(StateVector<T>& sv, const Amplitudes<T>& a) {
    // Copies sv.dim elements per array, so the amplitudes must have been made for the same number
    // of qubits.
    std::memcpy(sv.real, a.re.data(), sizeof(T) * sv.dim);
    std::memcpy(sv.imag, a.im.data(), sizeof(T) * sv.dim);
}

template <class T>
void expect_state(const StateVector<T>& sv, const Amplitudes<T>& want, const std::string& what) {
    // Compares raw bytes, so even a zero of the wrong sign counts as a difference.
    EXPECT_EQ(std::memcmp(sv.real, want.re.data(), sizeof(T) * sv.dim), 0) << what << " (real parts)";
    EXPECT_EQ(std::memcmp(sv.imag, want.im.data(), sizeof(T) * sv.dim), 0) << what << " (imaginary parts)";
}

// Names the failing case in the message; targets {1} with controls {0, 2} give "2x2 t1 c0 c2".
std::string placement(const char* kernel, std::vector<int> targets, const std::vector<int>& ctrls) {
    std::string s = kernel;
    for (int t : targets) s += " t" + std::to_string(t);
    for (int c : ctrls) s += " c" + std::to_string(c);
    return s;
}

}  // namespace

template <class T>
class MatrixKernelTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MatrixKernelTest, Precisions);

// n = 2 stays below one vector; n = 3 and 4 are exactly one vector of doubles or of floats (or of
// the 4x4's widened lanes); n = 6 spans several, with qubits inside and above a vector in both
// precisions.
TYPED_TEST(MatrixKernelTest, OneTargetMatchesFormulaOnEveryPlacement) {
    using T = TypeParam;
    std::mt19937_64 gen(11);
    for (int n : {2, 3, 4, 6}) {
        StateVector<T> sv(n);
        // The random entries do not form a unitary matrix. The formulas hold for any matrix, so a
        // kernel cannot rely on special structure.
        const Matrix2<T> m = split_matrix2<T>(random_complexes(gen, 4));
        for (int t = 0; t < n; ++t) {
            const auto a = random_amplitudes<T>(gen, sv.dim);
            load(sv, a);
            apply_one_qubit_matrix_kernel(sv, t, m);
            expect_state(sv, expected_matrix2(a, m, t, {}), placement("2x2", {t}, {}));
            for (int c = 0; c < n; ++c) {
                if (c == t) continue;
                // The kernels work in place, so the same input is loaded again before each call.
                load(sv, a);
                apply_controlled_one_qubit_matrix_kernel(sv, c, t, m);
                expect_state(sv, expected_matrix2(a, m, t, {c}), placement("2x2", {t}, {c}));
                // Takes both orders of two controls, {c, d} and {d, c}, which must give the same
                // state. With n = 2 no third qubit is left and the body is skipped.
                for (int d = 0; d < n; ++d) {
                    if (d == t || d == c) continue;
                    load(sv, a);
                    apply_multi_controlled_one_qubit_matrix_kernel(sv, {c, d}, t, m);
                    expect_state(sv, expected_matrix2(a, m, t, {c, d}), placement("2x2", {t}, {c, d}));
                }
            }
        }
    }
}

TYPED_TEST(MatrixKernelTest, TwoTargetsMatchFormulaOnEveryPlacement) {
    using T = TypeParam;
    std::mt19937_64 gen(12);
    for (int n : {2, 3, 4, 6}) {
        StateVector<T> sv(n);
        const Complexes m = random_complexes(gen, 16);
        for (int t0 = 0; t0 < n; ++t0) {
            // Both orders of each target pair are run, since (t0, t1) and (t1, t0) read the matrix
            // differently. For n = 6 that is 30 ordered pairs, each with 4 possible controls.
            for (int t1 = 0; t1 < n; ++t1) {
                if (t1 == t0) continue;
                const auto a = random_amplitudes<T>(gen, sv.dim);
                load(sv, a);
                apply_two_qubit_matrix(sv, t0, t1, m);
                expect_state(sv, expected_matrix4(a, m, t0, t1, {}), placement("4x4", {t0, t1}, {}));
                for (int c = 0; c < n; ++c) {
                    if (c == t0 || c == t1) continue;
                    load(sv, a);
                    apply_controlled_two_qubit_matrix(sv, m, t0, t1, {c});
                    expect_state(sv, expected_matrix4(a, m, t0, t1, {c}), placement("4x4", {t0, t1}, {c}));
                }
            }
        }
    }
}
