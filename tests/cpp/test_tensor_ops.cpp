// Tensor engine pieces that Python cannot reach directly: the builders' own failures, the shapes
// and types of gate tensors, and the draw order of RESET.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/gate_tensors.hpp"
#include "autodiff/tensor_reset.hpp"
#include "autodiff/tensor_state.hpp"
#include "statevector/reset.hpp"

namespace {

// Builds a one-dimensional double tensor, the parameter form used here for calls without a batch.
at::Tensor values(std::vector<double> v) {
    return at::tensor(v, at::TensorOptions().dtype(at::kDouble));
}

// Converts to std::complex so results compare directly with standard library values; a
// single-precision entry is widened on the way.
std::complex<double> entry(const at::Tensor& t, int64_t r, int64_t c) {
    const c10::complex<double> v = t.index({r, c}).item<c10::complex<double>>();
    return {v.real(), v.imag()};
}

// Each builder gets the name of a gate it does not handle: the single-qubit one a controlled gate,
// the controlled one a gate without parameters. msg() must hold the bare text, while what() must
// also carry the function name and the location label.
TEST(TensorOps, UnsupportedNamesRaiseTheLibraryErrorWithTheirLocation) {
    try {
        compute_single_qubit_gate_torch("CRX", values({0.1}), 0, at::kComplexDouble);
        FAIL() << "no error";
    } catch (const c10::Error& e) {
        EXPECT_EQ(e.msg(), "Unsupported single-qubit gate with params: CRX");
        EXPECT_EQ(e.what_without_backtrace(),
                  std::string("Unsupported single-qubit gate with params: CRX"));
        const std::string what = e.what();
        EXPECT_NE(what.find("compute_single_qubit_gate_torch"), std::string::npos) << what;
        EXPECT_NE(what.find("accelerate/src/autodiff_engine:487"), std::string::npos) << what;
    }
    try {
        compute_controlled_gate_torch("CX", values({0.1}), 0, at::kComplexDouble);
        FAIL() << "no error";
    } catch (const c10::Error& e) {
        EXPECT_EQ(e.msg(), "Unsupported controlled gate with params: CX");
        const std::string what = e.what();
        EXPECT_NE(what.find("compute_controlled_gate_torch"), std::string::npos) << what;
        EXPECT_NE(what.find("accelerate/src/autodiff_engine:648"), std::string::npos) << what;
    }
}

TEST(TensorOps, UndefinedParametersFailInTheConversionBeforeTheNameCheck) {
    // Both failures are c10::Error, so the type alone cannot tell which came first. The inner
    // handler checks that the text is not the name error, then rethrows so EXPECT_THROW still sees
    // the exception.
    EXPECT_THROW(
        {
            try {
                compute_single_qubit_gate_torch("NOPE", at::Tensor(), 0, at::kComplexDouble);
            } catch (const c10::Error& e) {
                EXPECT_EQ(std::string(e.msg()).find("Unsupported"), std::string::npos);
                throw;
            }
        },
        c10::Error);
}

TEST(TensorOps, UnknownFixedGate) {
    try {
        compute_gate_tensor_torch("su4", at::Tensor(), 3, at::kComplexDouble);
        // This failure is a plain std::runtime_error, not a c10::Error, and its text must match in
        // full.
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown const gate: su4");
    }
}

TEST(TensorOps, FixedGatesAreBatchedCopiesInTheCallsPrecision) {
    const at::Tensor cx = compute_gate_tensor_torch("CX", at::Tensor(), 3, at::kComplexDouble);
    EXPECT_EQ(cx.sizes(), (std::vector<int64_t>{3, 4, 4}));
    // An expanded view would repeat one matrix with stride 0 and would not be contiguous, so this
    // shows that each batch row has its own storage.
    EXPECT_TRUE(cx.is_contiguous());
    EXPECT_EQ(cx.scalar_type(), at::kComplexDouble);
    for (int b = 0; b < 3; ++b) {
        // The control is the high bit of the matrix index: row 2, column 3 is inside the block
        // where the control is 1, and there X swaps the two states.
        EXPECT_EQ(entry(cx[b], 2, 3), std::complex<double>(1, 0));
        EXPECT_EQ(entry(cx[b], 2, 2), std::complex<double>(0, 0));
    }
    // A batch size of -1 gives a plain matrix with no batch dimension, whereas 3 gives a leading
    // dimension of 3.
    EXPECT_EQ(compute_gate_tensor_torch("CX", at::Tensor(), -1, at::kComplexDouble).sizes(),
              (std::vector<int64_t>{4, 4}));
    const at::ScalarType f32 = complex_type(true);
    EXPECT_EQ(f32, at::kComplexFloat);
    EXPECT_EQ(real_type(f32), at::kFloat);
    EXPECT_EQ(compute_gate_tensor_torch("X", at::Tensor(), 0, f32).scalar_type(), at::kComplexFloat);
    EXPECT_EQ(compute_gate_tensor_torch("RX", values({0.3}), 0, f32).scalar_type(),
              at::kComplexFloat);
    at::Tensor state = make_zero_state_torch(2, 3, f32);
    EXPECT_EQ(state.scalar_type(), at::kComplexFloat);
    apply_x_gate_torch(state, 1, 2, 3);  // in the state's own type
    EXPECT_EQ(state.scalar_type(), at::kComplexFloat);
}

TEST(TensorOps, CuReadsGammaOnlyFromAFourthColumn) {
    // Each row is one batch entry, and the fourth column is gamma: 0.7 for the first row and -0.9
    // for the second.
    const at::Tensor four = at::tensor({0.3, 0.2, 0.1, 0.7, 0.5, 0.4, 0.6, -0.9}).view({2, 4});
    const at::Tensor cu = compute_controlled_gate_torch("CU", four, 2, at::kComplexDouble);
    const at::Tensor cu3 = compute_controlled_gate_torch("CU3", four, 2, at::kComplexDouble);
    for (int b = 0; b < 2; ++b) {
        const double gamma = four[b][3].item<double>();
        const std::complex<double> g = std::exp(std::complex<double>(0, gamma));
        // Gamma multiplies only the lower right block, where the control is 1. The entry at (0, 0)
        // must stay 1, so the phase is relative and not global.
        for (int r = 2; r < 4; ++r)
            for (int c = 2; c < 4; ++c)
                EXPECT_LT(std::abs(entry(cu[b], r, c) - g * entry(cu3[b], r, c)), 1e-15);
        EXPECT_EQ(entry(cu[b], 0, 0), std::complex<double>(1, 0));
    }
    // Without a fourth column, CU must equal CU3 bit for bit, which also shows that CU3 ignored
    // the gamma it was given above.
    const at::Tensor three = four.narrow(1, 0, 3);
    EXPECT_TRUE(at::equal(compute_controlled_gate_torch("CU", three, 2, at::kComplexDouble), cu3));
}

TEST(TensorOps, ResetDrawsOncePerRowInRowOrder) {
    // Row 0 is |+>, row 1 is |1>, row 2 all zero, on one qubit.
    const double r = kInvSqrt2;
    at::Tensor state = at::tensor(std::vector<c10::complex<double>>{{r, 0}, {r, 0}, {0, 0}, {1, 0},
                                                                    {0, 0}, {0, 0}})
                           .view({3, 2});
    std::mt19937 gen(12345);
    // The copy must be made before the reset, because it replays the draws from the same starting
    // point.
    std::mt19937 copy = gen;
    const UniformDistribution dist;
    reset_qubit_torch(state, 0, 1, 3, gen, dist);
    const double u0 = dist(copy);
    // Rows 1 and 2 use up a draw although their results are already settled. Skipping them would
    // shift the random numbers of everything that follows.
    dist(copy);
    dist(copy);
    EXPECT_EQ(gen, copy);  // three draws, two outputs each
    const double p0 = std::pow(r, 2);
    const double scale = 1.0 / std::sqrt(u0 > p0 ? 1.0 - p0 : p0);
    // Both amplitudes of row 0 equal r, so index 0 ends as r * scale for either outcome; only the
    // probability under the root depends on u0.
    EXPECT_EQ(entry(state, 0, 0), std::complex<double>(r * scale, 0));
    EXPECT_EQ(entry(state, 0, 1), std::complex<double>(0, 0));
    EXPECT_EQ(entry(state, 1, 0), std::complex<double>(1, 0));  // |1> moved to |0>, s = 1
    EXPECT_EQ(entry(state, 1, 1), std::complex<double>(0, 0));
    EXPECT_EQ(entry(state, 2, 0), std::complex<double>(0, 0));  // floor: the row stays zero
}

TEST(TensorOps, ResetAtExactlyTheFloorZeroesTheRowWhereTheStateVectorCollapses) {
    // |0> holds probability exactly 1e-15; the draw u = 0 picks outcome 0.
    const double r = 0x1p-25, m = 0x1.6b56ec09d655dp-27;
    ASSERT_EQ(r * r + m * m, 1e-15);
    const UniformDistribution zero_draw{0.0, 0.0};
    std::mt19937 gen(1);

    StateVector<double> sv(1);
    sv.real[0] = r;
    sv.imag[0] = m;
    sv.real[1] = 1.0;
    sv.imag[1] = 0.0;
    reset_qubit(sv, 0, gen, zero_draw);
    // The state vector reset still renormalises at exactly 1e-15, with a scale of about 3.16e7,
    // while the tensor reset below clears the state. Changing a strict comparison to an inclusive
    // one in either engine would show up here.
    const double scale = 1.0 / std::sqrt(1e-15);
    EXPECT_EQ(sv.real[0], r * scale);
    EXPECT_EQ(sv.imag[0], m * scale);
    EXPECT_EQ(sv.real[1], 0.0);
    EXPECT_EQ(sv.imag[1], 0.0);

    at::Tensor state = at::tensor(std::vector<c10::complex<double>>{{r, m}, {1, 0}});
    reset_qubit_torch(state, 0, 1, 0, gen, zero_draw);
    // The single-index reads below need a one-dimensional state, so it is flattened after the
    // reset.
    state = flat_state_torch(state, 1, 0);
    for (int64_t i = 0; i < 2; ++i)
        EXPECT_EQ(state.index({i}).item<c10::complex<double>>(), c10::complex<double>(0, 0));
}

// Each added control doubles the matrix: X grows from 2x2 to 4x4 for CX and 8x8 for CCX. The
// entries are only 0 and 1, so exact equality is a fair test.
TEST(TensorOps, ValueModeControlExpansion) {
    const GateMatrix x = gate_matrix("X", nullptr, nullptr);
    EXPECT_EQ(add_control_qubits(x, 1), gate_matrix("CX", nullptr, nullptr));
    EXPECT_EQ(add_control_qubits(x, 2), gate_matrix("CCX", nullptr, nullptr));
    EXPECT_EQ(add_control_qubits(gate_matrix("SWAP", nullptr, nullptr), 1),
              gate_matrix("CSWAP", nullptr, nullptr));
}

}  // namespace
