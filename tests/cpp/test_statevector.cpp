/*
 * Tests the state vector's building blocks: gate keys and their matrix cache, gate application
 * through that cache, allocation limits, the thread rule, reset and the random helpers. The cache
 * cases apply or insert gates and then look at the entries left behind. The reset cases set
 * amplitudes with set_state, reset one qubit and check where the amplitude went. Where a draw
 * matters, a second generator with the same seed predicts it and shows how many outputs were
 * consumed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "statevector/gate_application.hpp"
#include "statevector/gate_matrix_cache.hpp"
#include "statevector/reset.hpp"
#include "statevector/state_vector.hpp"
#include "instructions.hpp"

namespace {

// Only the parameters vary between these keys, so a difference in equality or hash comes from them
// alone.
GateKey key_with(std::vector<double> params) { return GateKey{"RX", std::move(params), {1}, false, ""}; }

// Writes amps.size() entries without a bounds check, so amps must not be longer than the vector's
// dim. Entries beyond it keep their values.
template <class T>
void set_state(StateVector<T>& sv, const std::vector<std::complex<double>>& amps) {
    for (size_t i = 0; i < amps.size(); ++i) {
        sv.real[i] = static_cast<T>(amps[i].real());
        sv.imag[i] = static_cast<T>(amps[i].imag());
    }
}

}  // namespace

// 0.0 and -0.0 compare equal but differ in their bits. A hash over the raw bits would break the
// rule that equal keys hash alike, and one gate could be cached twice.
TEST(GateKey, SignedZerosAreOneKey) {
    EXPECT_TRUE(gate_key_equal(key_with({0.0}), key_with({-0.0})));
    EXPECT_EQ(gate_key_hash(key_with({0.0})), gate_key_hash(key_with({-0.0})));
    EXPECT_FALSE(gate_key_equal(key_with({0.5}), key_with({0.5, 0.0})));
}

TEST(GateKey, NanEqualsNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(gate_key_equal(key_with({nan}), key_with({nan})));
    GateMatrixCache cache;
    cache.insert(key_with({nan}), {1, 0, 0, 1});
    EXPECT_EQ(cache.lookup(key_with({nan})), nullptr);
    // The second insert cannot match the first, since NaN differs from itself, so both entries
    // stay and neither can be found. Direct inserts do not filter such keys; gate application has
    // to.
    cache.insert(key_with({nan}), {1, 0, 0, 1});
    EXPECT_EQ(cache.entries.size(), 2u);
}

TEST(GateKey, EveryFieldButTargetsSeparatesEntries) {
    const GateKey base{"CRX", {0.3}, {2}, false, "0"};
    GateKey other = base;
    EXPECT_TRUE(gate_key_equal(base, other));
    other.ctrls = {3};
    EXPECT_FALSE(gate_key_equal(base, other));
    // Restoring base before each change leaves a single differing field per check.
    other = base;
    other.dagger = true;
    EXPECT_FALSE(gate_key_equal(base, other));
    other = base;
    other.ctrl_state = "1";
    EXPECT_FALSE(gate_key_equal(base, other));
    other = base;
    other.name = "CRY";
    EXPECT_FALSE(gate_key_equal(base, other));
    GateMatrixCache cache;
    EXPECT_EQ(cache.entries.max_load_factor(), 1.0f);
}

TEST(GateApplication, CacheHoldsDaggerSeparatelyAndReusesOtherTargets) {
    StateVector<double> sv(3);
    GateMatrixCache cache;
    CircuitInstruction ins;
    ins.name = "RY";
    ins.params = std::vector<double>{0.4};
    ins.targets = {0};
    ins.dagger = true;
    apply_gate_single_batch(sv, ins, cache, 0);
    // The matrix does not depend on the target, so moving the gate from qubit 0 to qubit 2 must
    // reuse the entry.
    ins.targets = {2};
    apply_gate_single_batch(sv, ins, cache, 0);
    EXPECT_EQ(cache.entries.size(), 1u);
    ins.dagger = false;
    apply_gate_single_batch(sv, ins, cache, 0);
    ASSERT_EQ(cache.entries.size(), 2u);
    const auto* dag = cache.lookup(GateKey{"RY", {0.4}, {}, true, ""});
    const auto* plain = cache.lookup(GateKey{"RY", {0.4}, {}, false, ""});
    ASSERT_TRUE(dag && plain);
    // The cached dagger must be the conjugate transpose of the plain matrix. Entries are stored
    // row by row, so dag[1] (row 0, column 1) is compared with the conjugate of plain[2] (row 1,
    // column 0).
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_EQ((*dag)[2 * r + c], std::conj((*plain)[2 * c + r]));
}

// NaN keys find nothing, so they are not kept: N such gates leave the cache as it was, and the
// walk stays linear in N.
TEST(GateApplication, NanParametersLeaveNoEntries) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    StateVector<double> sv(2);
    GateMatrixCache cache;
    for (int i = 0; i < 1000; ++i) {
        apply_gate_single_batch(sv, make_instruction("RX", {i % 2}, {}, {nan}), cache, 0);
        // The NaN sits between two ordinary angles, so checking only the first parameter would
        // miss it.
        apply_gate_single_batch(sv, make_instruction("U3", {0}, {}, {0.25, nan, 0.5}), cache, 0);
        apply_gate_single_batch(sv, make_instruction("RY", {1}, {}, {0.5}), cache, 0);
    }
    EXPECT_EQ(cache.entries.size(), 1u);
    EXPECT_NE(cache.lookup(GateKey{"RY", {0.5}, {}, false, ""}), nullptr);
    // Skipping the cache must not skip the gate: the NaN matrix still reaches the amplitudes.
    EXPECT_TRUE(std::isnan(sv.real[0]));
}

TEST(StateVector, LayoutAndRange) {
    StateVector<double> one(1);
    EXPECT_EQ(one.dim, 2u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one.real) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one.imag) % 64, 0u);
    EXPECT_EQ(one.real[0], 1.0);
    EXPECT_EQ(one.imag[0], 0.0);
    StateVector<float> zero(0);
    EXPECT_EQ(zero.dim, 1u);
    // 2^61 doubles of 8 bytes, like 2^62 floats of 4 bytes, need 2^64 bytes, which wraps to 0 in a
    // 64-bit size. The limit must be checked before the size is computed. The last case,
    // 4294967295 qubits, is also far beyond any valid shift count.
    EXPECT_THROW(StateVector<double>(61), std::runtime_error);
    EXPECT_THROW(StateVector<float>(62), std::runtime_error);
    EXPECT_THROW(StateVector<float>(63), std::runtime_error);
    EXPECT_THROW(StateVector<double>(static_cast<uint32_t>(-1)), std::runtime_error);
}

TEST(ThreadRule, FifteenQubitsSwitchesToAllThreads) {
    // hardware_threads is shared by the whole process, so the old value is put back for later
    // tests. The checks are EXPECT, not ASSERT, so a failure still reaches the restore.
    const int32_t saved = hardware_threads;
    hardware_threads = 8;
    EXPECT_EQ(kernel_thread_count(14), 1);
    EXPECT_EQ(kernel_thread_count(15), 8);
    hardware_threads = 1;
    EXPECT_EQ(kernel_thread_count(20), 1);
    hardware_threads = saved;
}

template <class T>
class ResetTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ResetTest, Precisions);

TYPED_TEST(ResetTest, ConsumesTwoOutputsAndProjects) {
    using T = TypeParam;
    StateVector<T> sv(2);
    const double a = std::sqrt(0.3), b = std::sqrt(0.7);
    set_state(sv, {{a, 0}, {0, b}, {0, 0}, {0, 0}});  // qubit 0: p0 = 0.3
    std::mt19937 gen(42), mirror(42);
    const UniformDistribution dist{0.0, 1.0};
    const double u = dist(mirror);
    reset_qubit(sv, 0, gen, dist);
    EXPECT_EQ(gen(), mirror());  // exactly two outputs were taken
    // Predicts the outcome from p0 as the vector stores it, with a rounded to T, because that is
    // the value the reset sees.
    const int outcome = u > static_cast<double>(static_cast<T>(a)) * static_cast<T>(a) ? 1 : 0;
    EXPECT_NEAR(std::hypot(double(sv.real[0]), double(sv.imag[0])), 1.0, 1e-6);
    EXPECT_EQ(sv.real[1], T(0));
    EXPECT_EQ(sv.imag[1], T(0));
    // Either outcome ends in index 0 with norm 1. Outcome 1 moves the imaginary amplitude there
    // from index 1, and outcome 0 keeps the real one, so the part that holds the 1 tells them
    // apart.
    if (outcome == 1) EXPECT_NEAR(double(sv.imag[0]), 1.0, 1e-6);
    else EXPECT_NEAR(double(sv.real[0]), 1.0, 1e-6);
}

TYPED_TEST(ResetTest, OutcomeBelowFloorZeroesTheState) {
    using T = TypeParam;
    // p0 = 1e-16; draws bounded below p0 force outcome 0, whose probability is under the floor.
    StateVector<T> sv(1);
    set_state(sv, {{1e-8, 0}, {1, 0}});
    std::mt19937 gen(3);
    reset_qubit(sv, 0, gen, UniformDistribution{0.0, 1e-17});
    for (uint64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sv.real[i], T(0));
        // -0.0 compares equal to 0, so only the sign bit shows that zeros were written rather than
        // the old amplitudes multiplied by a zero or negative factor.
        EXPECT_FALSE(std::signbit(sv.real[i]));
        EXPECT_EQ(sv.imag[i], T(0));
    }
    // The all-zero state: p0 = 0, outcome 1 with p = 1, scale 1: it stays zero.
    StateVector<T> zero(1);
    set_state(zero, {{0, 0}, {0, 0}});
    reset_qubit(zero, 0, gen, UniformDistribution{0.0, 1.0});
    EXPECT_EQ(zero.real[0], T(0));
    EXPECT_EQ(zero.real[1], T(0));
}

TYPED_TEST(ResetTest, CertainOneMovesAmplitudes) {
    using T = TypeParam;
    StateVector<T> sv(2);
    set_state(sv, {{0, 0}, {0.6, 0}, {0, 0}, {0, 0.8}});  // qubit 0 certainly 1
    std::mt19937 gen(9);
    reset_qubit(sv, 0, gen, UniformDistribution{0.0, 1.0});
    // Exact comparison works because p0 is 0, so the probability of outcome 1 is 1 - 0 and the
    // scale is exactly 1. Indices 1 and 3 move down to 0 and 2.
    EXPECT_EQ(sv.real[0], T(0.6));
    EXPECT_EQ(sv.imag[2], T(0.8));
    EXPECT_EQ(sv.real[1], T(0));
    EXPECT_EQ(sv.imag[3], T(0));
}

TEST(Random, UniformDoubleRuleAndMaskedIntegers) {
    std::mt19937 gen(5489u), mirror(5489u);
    const double x1 = mirror(), x2 = mirror();
    // The first output is the low 32 bits and the second the high 32 bits of a 64-bit number,
    // divided by 2^64. Swapping the two would change every seeded result.
    const double expected = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
    const UniformDistribution unit{0.0, 1.0};
    EXPECT_EQ(unit(gen), expected);
    std::mt19937 g(7), m(7);
    EXPECT_EQ(uniform_int(g, 3, 3), 3);
    EXPECT_EQ(g(), m());  // a == b takes no output
    std::mt19937 g2(11), m2(11);
    const int v = uniform_int(g2, 0, 4);
    uint32_t x;
    // The range 0 to 4 needs three bits, so the mask is 7, and 5, 6 and 7 are drawn again. Taking
    // a remainder instead would favour some values and use a different number of outputs.
    do x = m2() & 7u; while (x > 4);
    EXPECT_EQ(static_cast<uint32_t>(v), x);
}
