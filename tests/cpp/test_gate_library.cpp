// Gate library against matrices re-derived here from the gate formulas with std::cos/std::sin, and
// against exact bit patterns where the values are fixed to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "gate_table.hpp"
#include "gates/gate_library.hpp"

namespace {

using C = std::complex<double>;

// Copies the representation, so that 0.0 and -0.0, which compare equal as doubles, come out as
// different integers. Using memcpy avoids reading a double through a pointer of another type.
uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Given as a bit pattern because the last bit matters: this is one step below the double nearest
// to 1/sqrt(2), and a decimal literal or another formula could round to the neighbour.
const double kR = from_bits(0x3FE6A09E667F3BCCull);

// Every bit of every entry, signed zeros included.
void expect_same_bits(const GateMatrix& actual, const GateMatrix& expected, const std::string& what) {
    // A failed ASSERT leaves this helper at once, which keeps the loop from indexing past the
    // shorter matrix. The calling test still runs on.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(bits(actual[i].real()), bits(expected[i].real())) << what << " entry " << i << " real";
        EXPECT_EQ(bits(actual[i].imag()), bits(expected[i].imag())) << what << " entry " << i << " imag";
    }
}

// Exact values: equal doubles have equal bits except for the sign of a zero, which the formulas
// leave open for most computed entries.
void expect_equal(const GateMatrix& actual, const GateMatrix& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i], expected[i]) << what << " entry " << i;
    }
}

// Side length of a square matrix from its entry count, so 16 gives 4. A count that is no square is
// rounded (8 gives 3), which is why expect_unitary checks d * d against the size.
std::size_t dim(const GateMatrix& m) { return static_cast<std::size_t>(std::lround(std::sqrt(m.size()))); }

// Dense d x d matrix from its non-zero entries.
GateMatrix dense(std::size_t d, const std::vector<std::tuple<int, int, C>>& entries) {
    // All entries start as +0.0 in both parts. The bitwise comparisons depend on this, since they
    // require the zeros of the fixed matrices to be positive as well.
    GateMatrix m(d * d);
    for (const auto& [row, col, value] : entries) m[row * d + col] = value;
    return m;
}

GateMatrix identity(std::size_t d) {
    GateMatrix m(d * d);
    for (std::size_t i = 0; i < d; ++i) m[i * d + i] = 1.0;
    return m;
}

// I2 (+) block, written out independently of the library's helper.
GateMatrix controlled_ref(const GateMatrix& b) {
    // The control is the high bit of the row and column index: indices 0 and 1 (control clear)
    // keep their state, while 2 and 3 (control set) go through the block.
    return dense(4, {{0, 0, 1.0}, {1, 1, 1.0}, {2, 2, b[0]}, {2, 3, b[1]}, {3, 2, b[2]}, {3, 3, b[3]}});
}

// Rows and columns 2 and 3 of a row-major 4x4 matrix: 2 * 4 + 2 = 10, 11, then 3 * 4 + 2 = 14, 15.
// Valid for 16 entries only.
GateMatrix lower_right_block(const GateMatrix& m) { return {m[10], m[11], m[14], m[15]}; }

void expect_unitary(const GateMatrix& m, const std::string& what) {
    const std::size_t d = dim(m);
    ASSERT_EQ(d * d, m.size()) << what;
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j < d; ++j) {
            C sum = 0.0;
            // Entry (i, j) of the matrix times its conjugate transpose: row i against the
            // conjugate of row j. For a unitary matrix this is 1 on the diagonal and 0 elsewhere.
            for (std::size_t k = 0; k < d; ++k) sum += m[i * d + k] * std::conj(m[j * d + k]);
            EXPECT_NEAR(std::abs(sum - (i == j ? C(1.0) : C(0.0))), 0.0, 1e-14) << what << " (" << i << "," << j << ")";
        }
    }
}

// Passes only if the call throws a std::runtime_error with exactly this text. An exception of
// another type is not caught here and fails the whole test instead.
void expect_message(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// ---- the vocabulary -------------------------------------------------------------------------

std::vector<double> random_angles(std::mt19937& gen, std::size_t n) {
    // The range goes a little beyond a full turn (about 6.28) in both directions, so angles that
    // wrap around are covered too.
    std::uniform_real_distribution<double> angle(-7.0, 7.0);
    std::vector<double> v(n);
    for (double& x : v) x = angle(gen);
    return v;
}

TEST(GateLibrary, VocabularyHasFortyFourNamesEachWithOneTableEntry) {
    ASSERT_EQ(kTestGates.size(), 44u);
    // Equal sizes plus exactly one match for each name below mean that, with distinct test names,
    // the table can hold no additional row.
    EXPECT_EQ(std::size(gate_detail::kGateTable), kTestGates.size());
    for (const TestGate& v : kTestGates) {
        int found = 0;
        for (const auto& entry : gate_detail::kGateTable) found += entry.name == v.name;
        EXPECT_EQ(found, 1) << v.name;
        // What the engines read of the row besides the count: arity and named-kernel layouts.
        const gate_detail::GateEntry* entry = gate_entry(v.name);
        // Stops the test on a missing row, because the next lines read through the pointer.
        ASSERT_NE(entry, nullptr) << v.name;
        // Arity counts targets and controls together, so a gate with one target and one control
        // has arity 2.
        EXPECT_EQ(entry->arity, v.targets + v.ctrls) << v.name;
        EXPECT_EQ(entry->kernel_forms, v.named) << v.name;
    }
}

TEST(GateLibrary, EveryNameHasItsCountAndDimensionAndIsUnitary) {
    // The fixed seed repeats the same generator sequence on each run, so a failure can be
    // reproduced.
    std::mt19937 gen(20240611);
    for (const TestGate& v : kTestGates) {
        EXPECT_EQ(gate_param_count(v.name), v.params) << v.name;
        for (int trial = 0; trial < 5; ++trial) {
            const GateMatrix m = gate_matrix(v.name, random_angles(gen, v.params));
            // A row-major square matrix of the gate's full dimension: 4 entries for one qubit, 16
            // for two, 64 for three. The check comes first because expect_unitary derives its side
            // length from the size.
            ASSERT_EQ(m.size(), gate_dim(v) * gate_dim(v)) << v.name;
            expect_unitary(m, v.name);
        }
    }
}

TEST(GateLibrary, OtherNamesTakeNoParameters) {
    // The list mixes names that are no gates with fixed gates such as CCX, H and SWAP. Both give
    // 0, so a count of 0 does not tell whether a name exists. Case and blanks count: "rx" and "RX
    // " are not RX.
    for (const std::string name : {"IsingZZ", "Tdg", "su4", "", "rx", "RX ", " RX", "MEASURE", "CCX", "ID",
                                   "SY", "H", "SWAP"}) {
        EXPECT_EQ(gate_param_count(name), 0) << '"' << name << '"';
    }
    // The explicit length keeps the NUL inside the string. A comparison that stops at the first
    // NUL would take this for RX.
    EXPECT_EQ(gate_param_count(std::string("RX\0", 3)), 0);
    EXPECT_EQ(gate_param_count("ISINGZZ"), 1);
}

TEST(GateLibrary, UnknownNamesThrowWithTheNameAsPassed) {
    const std::vector<double> params{0.3};
    for (const std::string name : {"rx", "Tdg", "IsingZZ", "su4", "", "RX ", "cx", "U4", "MEASURE"}) {
        // All three ways in, vector, pointer range and base matrix, must report the same text,
        // with the name neither trimmed nor changed in case.
        expect_message([&] { gate_matrix(name, params); }, "Unknown gate: " + name);
        expect_message([&] { gate_matrix(name, params.data(), params.data() + params.size()); },
                       "Unknown gate: " + name);
        expect_message([&] { base_gate_matrix(name, params); }, "Unknown gate: " + name);
    }
    // Byte for byte: a trailing NUL makes another name.
    EXPECT_THROW(gate_matrix(std::string("RX\0", 3), params), std::runtime_error);
}

// ---- fixed matrices -------------------------------------------------------------------------

TEST(GateLibrary, InverseSqrt2IsTheDoubleBelowTheNearest) {
    EXPECT_EQ(bits(kInvSqrt2), 0x3FE6A09E667F3BCCull);
    // Dividing 1 by the rounded square root lands on this same double, so the constant agrees with
    // code that computes the value that way.
    EXPECT_EQ(bits(1.0 / std::sqrt(2.0)), 0x3FE6A09E667F3BCCull);
    const GateMatrix h = gate_matrix("H", {});
    for (int i : {0, 1, 2}) EXPECT_EQ(bits(h[i].real()), 0x3FE6A09E667F3BCCull) << i;
    // Same digits as the other three entries; only the leading sign bit differs, turning 0x3F into
    // 0xBF.
    EXPECT_EQ(bits(h[3].real()), 0xBFE6A09E667F3BCCull);
}

TEST(GateLibrary, FixedMatricesToTheBit) {
    // The real part of minus_i is a negative zero. It has to be written out, because
    // expect_same_bits would reject +0.0 in the entries of Y, SDG and CY.
    const C one = 1.0, i = {0.0, 1.0}, minus_i = {-0.0, -1.0};
    const double h = 0.5;
    // Names in one group are aliases and must yield the same bits. In the three-qubit entries the
    // first control is the highest index bit: CSWAP exchanges 5 (101) and 6 (110), CCX exchanges 6
    // (110) and 7 (111).
    const std::vector<std::pair<std::vector<std::string>, GateMatrix>> cases = {
        {{"I", "ID"}, dense(2, {{0, 0, one}, {1, 1, one}})},
        {{"H"}, dense(2, {{0, 0, kR}, {0, 1, kR}, {1, 0, kR}, {1, 1, -kR}})},
        {{"X"}, dense(2, {{0, 1, one}, {1, 0, one}})},
        {{"Y"}, dense(2, {{0, 1, minus_i}, {1, 0, i}})},
        {{"Z"}, dense(2, {{0, 0, one}, {1, 1, -1.0}})},
        {{"S"}, dense(2, {{0, 0, one}, {1, 1, i}})},
        {{"SDG"}, dense(2, {{0, 0, one}, {1, 1, minus_i}})},
        {{"T"}, dense(2, {{0, 0, one}, {1, 1, {kR, kR}}})},
        {{"TDG"}, dense(2, {{0, 0, one}, {1, 1, {kR, -kR}}})},
        {{"SX"}, dense(2, {{0, 0, {h, h}}, {0, 1, {h, -h}}, {1, 0, {h, -h}}, {1, 1, {h, h}}})},
        {{"SY"}, dense(2, {{0, 0, {h, h}}, {0, 1, {-h, -h}}, {1, 0, {h, h}}, {1, 1, {h, h}}})},
        {{"CX", "CNOT"}, dense(4, {{0, 0, one}, {1, 1, one}, {2, 3, one}, {3, 2, one}})},
        {{"CY"}, dense(4, {{0, 0, one}, {1, 1, one}, {2, 3, minus_i}, {3, 2, i}})},
        {{"CZ"}, dense(4, {{0, 0, one}, {1, 1, one}, {2, 2, one}, {3, 3, -1.0}})},
        {{"SWAP"}, dense(4, {{0, 0, one}, {1, 2, one}, {2, 1, one}, {3, 3, one}})},
        {{"ISWAP"}, dense(4, {{0, 0, one}, {1, 2, i}, {2, 1, i}, {3, 3, one}})},
        {{"CH"}, dense(4, {{0, 0, one}, {1, 1, one}, {2, 2, kR}, {2, 3, kR}, {3, 2, kR}, {3, 3, -kR}})},
        {{"CSWAP"}, dense(8, {{0, 0, one}, {1, 1, one}, {2, 2, one}, {3, 3, one}, {4, 4, one},
                              {5, 6, one}, {6, 5, one}, {7, 7, one}})},
        {{"CCX", "TOFFOLI"}, dense(8, {{0, 0, one}, {1, 1, one}, {2, 2, one}, {3, 3, one}, {4, 4, one},
                                       {5, 5, one}, {6, 7, one}, {7, 6, one}})},
    };
    // Counts names rather than groups, so that an alias dropped from the list above is noticed.
    std::size_t names = 0;
    for (const auto& [group, expected] : cases) {
        for (const std::string& name : group) {
            ++names;
            expect_same_bits(gate_matrix(name, {}), expected, name);
            // Fixed gates ignore whatever parameters come along.
            expect_same_bits(gate_matrix(name, {1.25, -2.5, 3.0, 4.0, 5.0}), expected, name + " with params");
        }
    }
    EXPECT_EQ(names, 22u);  // every fixed name of the vocabulary
    // The builders of the computed fixed matrices agree with the names.
    expect_same_bits(cy_matrix(), gate_matrix("CY", {}), "cy_matrix");
    expect_same_bits(ch_matrix(), gate_matrix("CH", {}), "ch_matrix");
    expect_same_bits(cswap_matrix(), gate_matrix("CSWAP", {}), "cswap_matrix");
    expect_same_bits(ccx_matrix(), gate_matrix("CCX", {}), "ccx_matrix");
}

TEST(GateLibrary, EachCallReturnsItsOwnMatrix) {
    GateMatrix first = gate_matrix("X", {});
    // Entry 1 of X is 1. Writing 42 into the returned matrix must not show up in what a later call
    // returns.
    first[1] = 42.0;
    EXPECT_EQ(gate_matrix("X", {})[1], C(1.0));
}

// ---- parametric matrices, re-derived from the formulas ----------------------------------------

C expi(double a) { return {std::cos(a), std::sin(a)}; }

// The rotation uses half the angle: at t = pi, c is about 0 and s is 1, which leaves -i in both
// off-diagonal entries, that is X up to a global phase.
GateMatrix ref_rx(double t) {
    const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
    return {c, {0.0, -s}, {0.0, -s}, c};
}
GateMatrix ref_ry(double t) {
    const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
    return {c, -s, s, c};
}
// Splits the angle evenly, e^{-it/2} and e^{it/2}, where ref_phase puts all of it on the second
// entry. The two differ by a global phase, which becomes observable once the gate is controlled,
// so CRZ and CP need separate references.
GateMatrix ref_rz(double t) {
    const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
    return {{c, -s}, 0.0, 0.0, {c, s}};
}
GateMatrix ref_phase(double l) { return {1.0, 0.0, 0.0, expi(l)}; }
// Rotation about an axis in the XY plane at angle p. With p = 0 the off-diagonal entries are both
// -i s, as in ref_rx; with p = pi/2 they become -s and s, as in ref_ry, up to rounding.
GateMatrix ref_r(double t, double p) {
    const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
    return {c, {s * -std::sin(p), s * -std::cos(p)}, {s * std::sin(p), s * -std::cos(p)}, c};
}
// Mathematically U3 at t = pi/2, but scaled by the fixed constant instead of a computed cosine,
// since the last bit could differ.
GateMatrix ref_u2(double p, double l) {
    const double r = kR;
    const double sum = p + l;
    return {r, {-r * std::cos(l), -r * std::sin(l)}, {r * std::cos(p), r * std::sin(p)},
            {r * std::cos(sum), r * std::sin(sum)}};
}
GateMatrix ref_u3(double t, double p, double l) {
    const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
    // The angles are added before cos and sin are taken. Multiplying the two exponentials instead
    // rounds differently and would break the exact comparison.
    const double sum = p + l;
    return {c, {-(s * std::cos(l)), -(s * std::sin(l))}, {s * std::cos(p), s * std::sin(p)},
            {c * std::cos(sum), c * std::sin(sum)}};
}
// (a + bi)(c + di) written out, as the library's complex products must be.
C mul(C x, C y) { return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()}; }
GateMatrix ref_cu_block(double t, double p, double l, double g) {
    const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
    const C eg = expi(g);
    // Each phase is first multiplied by e^{ig} and only afterwards scaled by c or s. The results
    // are compared exactly, so this order of rounding is part of the expected value.
    const C a = mul(expi(l), eg), b = mul(expi(p), eg), d = mul(expi(p + l), eg);
    return {{c * eg.real(), c * eg.imag()}, {-s * a.real(), -s * a.imag()}, {s * b.real(), s * b.imag()},
            {c * d.real(), c * d.imag()}};
}
GateMatrix ref_rzz(double t) {
    const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
    // The sign of the phase follows the parity of the two bits: 00 and 11 get e^{-it/2}, 01 and 10
    // get e^{it/2}.
    return dense(4, {{0, 0, {c, -s}}, {1, 1, {c, s}}, {2, 2, {c, s}}, {3, 3, {c, -s}}});
}
GateMatrix ref_rxx(double t) {
    const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
    const C m = {0.0, -s};
    // XX flips both bits, so each index is coupled to its complement: 0 with 3, 1 with 2. All four
    // couplings are -i s.
    return dense(4, {{0, 0, c}, {1, 1, c}, {2, 2, c}, {3, 3, c}, {0, 3, m}, {1, 2, m}, {2, 1, m}, {3, 0, m}});
}
GateMatrix ref_ryy(double t) {
    const double c = std::cos(t * 0.5), s = std::sin(t * 0.5);
    const C p = {0.0, s}, m = {0.0, -s};
    // Like RXX, except that YY maps 00 to minus 11 and back. That extra minus turns the coupling
    // of 0 and 3 into +i s, while 1 and 2 keep -i s.
    return dense(4, {{0, 0, c}, {1, 1, c}, {2, 2, c}, {3, 3, c}, {0, 3, p}, {1, 2, m}, {2, 1, m}, {3, 0, p}});
}

using FromParams = std::function<GateMatrix(const std::vector<double>&)>;

// Ties one gate name to two further routes to its matrix, so that the lookup by name can be
// checked against the formula and against the direct builder.
struct ParametricCase {
    std::string name;
    FromParams reference;  // from the formulas, given exactly the gate's parameters
    FromParams builder;    // the named builder of the library
};

std::vector<ParametricCase> parametric_cases() {
    using V = const std::vector<double>&;
    // Aliases such as P and U1, U3 and U, or the three ZZ names get a row each, because each name
    // is looked up separately. The lambdas index p without a check and need as many values as the
    // gate takes.
    return {
        {"RX", [](V p) { return ref_rx(p[0]); }, [](V p) { return rx_matrix(p[0]); }},
        {"RY", [](V p) { return ref_ry(p[0]); }, [](V p) { return ry_matrix(p[0]); }},
        {"RZ", [](V p) { return ref_rz(p[0]); }, [](V p) { return rz_matrix(p[0]); }},
        {"P", [](V p) { return ref_phase(p[0]); }, [](V p) { return phase_matrix(p[0]); }},
        {"U1", [](V p) { return ref_phase(p[0]); }, [](V p) { return phase_matrix(p[0]); }},
        {"R", [](V p) { return ref_r(p[0], p[1]); }, [](V p) { return r_matrix(p[0], p[1]); }},
        {"U2", [](V p) { return ref_u2(p[0], p[1]); }, [](V p) { return u2_matrix(p[0], p[1]); }},
        {"U3", [](V p) { return ref_u3(p[0], p[1], p[2]); }, [](V p) { return u3_matrix(p[0], p[1], p[2]); }},
        {"U", [](V p) { return ref_u3(p[0], p[1], p[2]); }, [](V p) { return u3_matrix(p[0], p[1], p[2]); }},
        {"CRX", [](V p) { return controlled_ref(ref_rx(p[0])); }, [](V p) { return crx_matrix(p[0]); }},
        {"CRY", [](V p) { return controlled_ref(ref_ry(p[0])); }, [](V p) { return cry_matrix(p[0]); }},
        {"CRZ", [](V p) { return controlled_ref(ref_rz(p[0])); }, [](V p) { return crz_matrix(p[0]); }},
        {"CP", [](V p) { return controlled_ref(ref_phase(p[0])); }, [](V p) { return cphase_matrix(p[0]); }},
        {"CU1", [](V p) { return controlled_ref(ref_phase(p[0])); }, [](V p) { return cphase_matrix(p[0]); }},
        {"CU2", [](V p) { return controlled_ref(ref_u2(p[0], p[1])); }, [](V p) { return cu2_matrix(p[0], p[1]); }},
        {"CU3", [](V p) { return controlled_ref(ref_u3(p[0], p[1], p[2])); },
         [](V p) { return cu3_matrix(p[0], p[1], p[2]); }},
        {"CU", [](V p) { return controlled_ref(ref_cu_block(p[0], p[1], p[2], p[3])); },
         [](V p) { return cu_matrix(p[0], p[1], p[2], p[3]); }},
        {"ISINGZZ", [](V p) { return ref_rzz(p[0]); }, [](V p) { return rzz_matrix(p[0]); }},
        {"IZZ", [](V p) { return ref_rzz(p[0]); }, [](V p) { return rzz_matrix(p[0]); }},
        {"RZZ", [](V p) { return ref_rzz(p[0]); }, [](V p) { return rzz_matrix(p[0]); }},
        {"RXX", [](V p) { return ref_rxx(p[0]); }, [](V p) { return rxx_matrix(p[0]); }},
        {"RYY", [](V p) { return ref_ryy(p[0]); }, [](V p) { return ryy_matrix(p[0]); }},
    };
}

std::vector<std::vector<double>> angle_sets(std::size_t k) {
    // Adding k gives gates with different parameter counts different random sequences.
    std::mt19937 gen(977 + k);
    std::vector<std::vector<double>> sets;
    // Each special value fills all k parameters. The list covers both signs of zero, a quarter,
    // half and full turn, an angle so small that its cosine rounds to 1, and one many turns wide.
    // With the 50 random sets this makes 57 per gate.
    for (double special : {0.0, -0.0, M_PI, -M_PI / 2, 2 * M_PI, 1e-300, 123.456}) {
        sets.push_back(std::vector<double>(k, special));
    }
    for (int trial = 0; trial < 50; ++trial) sets.push_back(random_angles(gen, k));
    return sets;
}

TEST(GateLibrary, ParametricMatricesEqualTheFormulas) {
    const auto cases = parametric_cases();
    ASSERT_EQ(cases.size(), 22u);  // every parametric name of the vocabulary
    for (const ParametricCase& pc : cases) {
        const std::size_t k = static_cast<std::size_t>(gate_param_count(pc.name));
        // An unrecognised name would report 0 parameters, and the reference lambdas would then
        // read p[0] of an empty vector.
        ASSERT_GE(k, 1u) << pc.name;
        for (const auto& p : angle_sets(k)) {
            const GateMatrix expected = pc.reference(p);
            const GateMatrix m = gate_matrix(pc.name, p);
            // The formula is compared by value, since it may produce a zero of the other sign. The
            // library's own routes below must agree in every bit, zeros included.
            expect_equal(m, expected, pc.name);
            expect_same_bits(pc.builder(p), m, pc.name + " builder");
            expect_same_bits(gate_matrix(pc.name, p.data(), p.data() + p.size()), m, pc.name + " range form");
        }
    }
}

TEST(GateLibrary, SumOfAnglesIsTakenBeforeItsExponential) {
    // Angles for which the product of the two exponentials differs from e^{i(phi+lambda)}.
    const double phi = 1.1, lambda = 0.2;
    const C product = expi(phi) * expi(lambda);
    // Guards the choice of angles: if both ways gave the same double, the checks below could not
    // tell which one the library uses.
    ASSERT_NE(product.real(), std::cos(phi + lambda));
    ASSERT_NE(product.imag(), std::sin(phi + lambda));
    // With theta = 0 the cosine factor is exactly 1, so entry 3 is the bare exponential of the
    // sum.
    const GateMatrix m = u3_matrix(0.0, phi, lambda);
    EXPECT_EQ(m[3], C(std::cos(phi + lambda), std::sin(phi + lambda)));
    const GateMatrix u2 = u2_matrix(phi, lambda);
    EXPECT_EQ(u2[3], C(kR * std::cos(phi + lambda), kR * std::sin(phi + lambda)));
    EXPECT_EQ(u2[1], C(-kR * std::cos(lambda), -kR * std::sin(lambda)));
}

TEST(GateLibrary, ControlledParametricBlocksAreTheirOneQubitMatrices) {
    std::mt19937 gen(5);
    for (int trial = 0; trial < 20; ++trial) {
        // Four angles are enough for the widest gate here, CU; the others use as many leading ones
        // as they need.
        const auto a = random_angles(gen, 4);
        expect_same_bits(lower_right_block(crx_matrix(a[0])), rx_matrix(a[0]), "CRX");
        expect_same_bits(lower_right_block(cry_matrix(a[0])), ry_matrix(a[0]), "CRY");
        expect_same_bits(lower_right_block(crz_matrix(a[0])), rz_matrix(a[0]), "CRZ");
        expect_same_bits(lower_right_block(cphase_matrix(a[0])), phase_matrix(a[0]), "CP");
        expect_same_bits(lower_right_block(cu2_matrix(a[0], a[1])), u2_matrix(a[0], a[1]), "CU2");
        expect_same_bits(lower_right_block(cu3_matrix(a[0], a[1], a[2])), u3_matrix(a[0], a[1], a[2]), "CU3");
        // CU is the global phase e^{i gamma} times U3, up to the rounding of the products.
        const GateMatrix cu = lower_right_block(cu_matrix(a[0], a[1], a[2], a[3]));
        const GateMatrix u3 = u3_matrix(a[0], a[1], a[2]);
        for (int e = 0; e < 4; ++e) EXPECT_NEAR(std::abs(cu[e] - expi(a[3]) * u3[e]), 0.0, 1e-15) << e;
    }
}

// ---- missing and extra parameters -------------------------------------------------------------

TEST(GateLibrary, MissingParametersReadAsZeroAndExtraOnesAreIgnored) {
    std::mt19937 gen(99);
    for (const TestGate& v : kTestGates) {
        const auto full = random_angles(gen, v.params);
        auto extra = full;
        // Non-zero extras, so that a gate reading one value too many would get a different matrix.
        extra.insert(extra.end(), {5.0, -3.0, 9.0});
        expect_same_bits(gate_matrix(v.name, extra), gate_matrix(v.name, full), std::string(v.name) + " extra");
        // Tries each shorter count: a gate with three parameters is called with 0, 1 and 2 of
        // them. For a fixed gate the full list is empty and the loop does not run.
        for (std::size_t given = 0; given < full.size(); ++given) {
            std::vector<double> prefix(full.begin(), full.begin() + given);
            std::vector<double> padded = prefix;
            // Appends explicit zeros up to the full count, the matrix a short list must reproduce
            // bit for bit.
            padded.resize(full.size(), 0.0);
            expect_same_bits(gate_matrix(v.name, prefix), gate_matrix(v.name, padded),
                             std::string(v.name) + " missing " + std::to_string(full.size() - given));
            // The range ends inside a longer buffer: nothing past `last` may be read.
            expect_same_bits(gate_matrix(v.name, full.data(), full.data() + given),
                             gate_matrix(v.name, padded), std::string(v.name) + " range missing");
        }
    }
}

TEST(GateLibrary, NamedMissingParameterCases) {
    const double theta = 0.8125;
    expect_same_bits(gate_matrix("RX", {theta, 5.0}), gate_matrix("RX", {theta}), "RX extra");
    // Compared by value because sin(0) enters negated, and the resulting -0.0 differs in bits from
    // the zeros of identity().
    expect_equal(gate_matrix("RX", {}), identity(2), "RX []");
    expect_equal(gate_matrix("P", {}), identity(2), "P []");
    expect_equal(gate_matrix("CP", {}), identity(4), "CP []");
    expect_same_bits(gate_matrix("U3", {theta}), ref_u3(theta, 0.0, 0.0), "U3 one parameter");
    expect_same_bits(gate_matrix("U3", {theta}), u3_matrix(theta, 0.0, 0.0), "U3 one parameter");
    // Without gamma the extra factor is e^{i0} = 1, which leaves the values of CU3 unchanged but
    // may alter the sign of a zero, hence no bitwise check.
    expect_equal(gate_matrix("CU", {theta, 0.25, -1.5}), gate_matrix("CU3", {theta, 0.25, -1.5}), "CU gamma 0");
    // RZ(0): 1 - 0.0i and 1 + 0.0i.
    const GateMatrix rz = gate_matrix("RZ", {});
    EXPECT_EQ(bits(rz[0].imag()), bits(-0.0));
    EXPECT_EQ(bits(rz[3].imag()), bits(0.0));
    EXPECT_EQ(rz[0].real(), 1.0);
    EXPECT_EQ(rz[3].real(), 1.0);
    // The negated sine of lambda = 0 keeps its sign: -r * 0.0 and -(s * 0.0) are -0.0.
    EXPECT_EQ(bits(gate_matrix("U2", {0.3})[1].imag()), bits(-0.0));
    EXPECT_EQ(bits(gate_matrix("U3", {theta, 0.3})[1].imag()), bits(-0.0));
    EXPECT_EQ(bits(base_gate_matrix("CU2", {0.3})[1].imag()), bits(-0.0));
    // An empty range reads every parameter as 0.0.
    expect_equal(gate_matrix("RY", nullptr, nullptr), identity(2), "RY empty range");
}

// ---- base matrices ------------------------------------------------------------------------------

TEST(GateLibrary, ControlledNamesGiveTheirTargetMatrix) {
    // Four different angles, so that parameters taken in the wrong order change the result.
    const std::vector<double> a{0.37, -1.9, 2.6, 0.81};
    struct BaseCase {
        std::string name;
        std::vector<double> params;
        GateMatrix expected;
    };
    // The expected matrix acts on the targets alone, however many controls there are: CCX gives
    // the 2x2 X, and CSWAP, with two targets, the 4x4 SWAP. Short parameter lists, as for CP and
    // CU, are again filled with zeros.
    const std::vector<BaseCase> cases = {
        {"CX", {}, gate_matrix("X", {})},
        {"CNOT", {}, gate_matrix("X", {})},
        {"CCX", {}, gate_matrix("X", {})},
        {"TOFFOLI", {}, gate_matrix("X", {})},
        {"CY", {}, gate_matrix("Y", {})},
        {"CZ", {}, gate_matrix("Z", {})},
        {"CH", {}, gate_matrix("H", {})},
        {"CP", {a[0]}, ref_phase(a[0])},
        {"CU1", {a[0]}, ref_phase(a[0])},
        {"CP", {}, identity(2)},
        {"CU2", {a[0], a[1]}, ref_u2(a[0], a[1])},
        {"CU3", {a[0], a[1], a[2]}, ref_u3(a[0], a[1], a[2])},
        {"CU", a, ref_cu_block(a[0], a[1], a[2], a[3])},
        {"CU", {a[0], a[1], a[2]}, ref_cu_block(a[0], a[1], a[2], 0.0)},
        {"CRX", {a[0]}, ref_rx(a[0])},
        {"CRY", {a[0]}, ref_ry(a[0])},
        {"CRZ", {a[0]}, ref_rz(a[0])},
        {"CSWAP", {}, gate_matrix("SWAP", {})},
    };
    for (const BaseCase& bc : cases) {
        expect_same_bits(base_gate_matrix(bc.name, bc.params), bc.expected, "base " + bc.name);
    }
    // Same bits as the lower-right block of the full controlled matrix.
    for (const std::string name : {"CY", "CH", "CRX", "CRY", "CRZ", "CP", "CU1", "CU2", "CU3", "CU"}) {
        expect_same_bits(base_gate_matrix(name, a), lower_right_block(gate_matrix(name, a)), "block " + name);
    }
    EXPECT_EQ(gate_matrix("CX", {}).size(), 16u);
    EXPECT_EQ(base_gate_matrix("CSWAP", {}).size(), 16u);
}

TEST(GateLibrary, OtherNamesFallBackToGateMatrixAndNoneIsThreeQubits) {
    const std::vector<std::string> controlled = {"CX", "CY", "CZ", "CH", "CU", "CP", "CU1", "CU2",
                                                 "CU3", "CRX", "CNOT", "CRY", "CRZ", "CCX", "TOFFOLI", "CSWAP"};
    // Together with one match per name, the equal count rules out further rows in the table of
    // controlled gates.
    EXPECT_EQ(std::size(gate_detail::kControlledGateBases), controlled.size());
    for (const std::string& name : controlled) {
        int found = 0;
        for (const auto& entry : gate_detail::kControlledGateBases) found += entry.name == name;
        EXPECT_EQ(found, 1) << name;
    }
    const std::vector<double> a{0.37, -1.9, 2.6, 0.81};
    for (const TestGate& v : kTestGates) {
        const GateMatrix base = base_gate_matrix(v.name, a);
        const bool is_controlled = std::find(controlled.begin(), controlled.end(), v.name) != controlled.end();
        // The base has 16 entries in two cases: CSWAP, which keeps two targets once its control is
        // removed, and gates without controls that act on two qubits. All others, CCX included,
        // reduce to 4.
        const bool two_qubit_base = std::string(v.name) == "CSWAP" || (!is_controlled && gate_dim(v) == 4);
        EXPECT_EQ(base.size(), two_qubit_base ? 16u : 4u) << v.name;
        if (!is_controlled) expect_same_bits(base, gate_matrix(v.name, a), std::string("fallback ") + v.name);
    }
    expect_same_bits(base_gate_matrix("RXX", {0.6}), ref_rxx(0.6), "RXX");
    expect_same_bits(base_gate_matrix("H", {}), gate_matrix("H", {}), "H");
    expect_message([] { base_gate_matrix("Tdg", {}); }, "Unknown gate: Tdg");
}

// ---- conjugate transpose ------------------------------------------------------------------------

TEST(GateLibrary, DaggerTransposesAndConjugates) {
    const GateMatrix m = {{1.0, 2.0}, {3.0, -4.0}, {-5.0, 6.0}, {7.0, 0.0}};
    const GateMatrix copy = m;
    // Entry 1 is the conjugate of entry 2: -5 + 6i becomes -5 - 6i. The +0.0 imaginary part of 7
    // turns into -0.0, which the bitwise check insists on.
    expect_same_bits(dagger_matrix(m), {{1.0, -2.0}, {-5.0, -6.0}, {3.0, 4.0}, {7.0, -0.0}}, "2x2");
    expect_same_bits(m, copy, "argument untouched");

    // Side 3 is no power of two, so the function must work for any square size. All entries
    // differ, which exposes a misplaced one: d3[1] must be the conjugate of m3[3], 4 - 40i.
    GateMatrix m3(9);
    for (int e = 0; e < 9; ++e) m3[e] = C(e + 1.0, 10.0 * (e + 1));
    const GateMatrix d3 = dagger_matrix(m3);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_EQ(d3[i * 3 + j], std::conj(m3[j * 3 + i])) << i << j;
    }
}

TEST(GateLibrary, DaggerOfFixedGates) {
    // SWAP is real and symmetric and thus its own conjugate transpose, but its zeros come back
    // with a negative imaginary part, so the comparison is by value.
    expect_equal(dagger_matrix(gate_matrix("SWAP", {})), gate_matrix("SWAP", {}), "SWAP");
    expect_equal(dagger_matrix(gate_matrix("T", {})), gate_matrix("TDG", {}), "T");
    expect_equal(dagger_matrix(gate_matrix("S", {})), gate_matrix("SDG", {}), "S");
    // Zero imaginary parts come back negative.
    const GateMatrix t = dagger_matrix(gate_matrix("T", {}));
    for (int e : {0, 1, 2}) EXPECT_EQ(bits(t[e].imag()), bits(-0.0)) << e;
    for (const TestGate& v : kTestGates) {
        // Four parameters cover the widest gate; fixed gates and those with fewer parameters
        // ignore the rest.
        const GateMatrix m = gate_matrix(v.name, {0.4, 1.1, -0.3, 2.2});
        const GateMatrix d = dagger_matrix(m);
        expect_equal(dagger_matrix(d), m, std::string("twice ") + v.name);
        const std::size_t n = dim(m);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                C sum = 0.0;
                // Multiplies the matrix by its dagger. The gates are unitary, so the product must
                // be the identity up to rounding.
                for (std::size_t k = 0; k < n; ++k) sum += m[i * n + k] * d[k * n + j];
                EXPECT_NEAR(std::abs(sum - (i == j ? C(1.0) : C(0.0))), 0.0, 1e-14) << v.name;
            }
        }
    }
}

TEST(GateLibrary, DaggerRejectsNonSquareCounts) {
    // Counts between and right next to the squares 1, 4, 9 and 16, so a side length rounded up or
    // down is caught: 15 and 17 both round to side 4.
    for (std::size_t n : {2u, 3u, 5u, 8u, 15u, 17u}) {
        expect_message([n] { dagger_matrix(GateMatrix(n)); }, "dagger_matrix: matrix is not square");
    }
    // Zero entries count as a 0x0 matrix and are accepted, not rejected; a single entry is a 1x1
    // matrix and is just conjugated.
    EXPECT_TRUE(dagger_matrix(GateMatrix{}).empty());
    EXPECT_EQ(dagger_matrix(GateMatrix{C(2.0, 3.0)}), (GateMatrix{C(2.0, -3.0)}));
}

}  // namespace
