/*
 * Checks terminal sampling and mid-circuit measurement on state vectors. Sampling cases give a
 * probability table to fast_counts and compare its histogram with one from literal_counts on the
 * same seed, or with a known result. Only totals are compared, so the fast code may handle its
 * draws in another order, but it must consume two generator outputs per shot. Measurement cases go
 * through measure_with, which chains probability, outcome and collapse in that order, and then
 * inspect the amplitudes in float and double.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "circuit/random.hpp"
#include "shots/terminal_sampling.hpp"
#include "statevector/sample_shots.hpp"
#include "statevector/state_vector.hpp"

namespace {

// The plain algorithm, shot by shot: a lower bound in the cdf table, or in the block totals
// followed by a scan of the block.
Counts literal_counts(const std::vector<double>& p, int32_t shots, int32_t num_cbits, const MeasureMap& map,
                      uint32_t seed, const UniformDistribution& dist) {
    std::mt19937 gen(seed);
    const uint64_t dim = p.size();
    Counts counts;
    std::vector<double> table;
    const uint64_t block = sampling_block_size;
    // Up to one block, the table holds a running sum per index, so the lower bound is the index
    // itself. Weights 0.5, 0.25, 0.125, 0.125 give limits 0.5, 0.75, 0.875, 1.0, and a draw of 0.6
    // picks index 1.
    if (dim <= block) {
        double s = 0.0;
        for (double x : p) table.push_back(s += x);
    } else {
        double s = 0.0;
        // Each block is summed from zero before it joins the running total. Carrying one sum
        // through all entries could round differently and move a draw that lies at a limit. The
        // division drops a partial block, so dim must be a multiple of the block size.
        for (uint64_t k = 0; k < dim / block; ++k) {
            double b = 0.0;
            for (uint64_t j = k * block; j < (k + 1) * block; ++j) b += p[j];
            table.push_back(s += b);
        }
    }
    // The weights may add up to less than 1. With a total of 0.5, draws above 0.5 then land on the
    // last entry instead of passing the end of the table.
    table.back() = 1.0;
    for (int32_t shot = 0; shot < shots; ++shot) {
        const double u = dist(gen);
        auto k = static_cast<uint64_t>(std::lower_bound(table.begin(), table.end(), u) - table.begin());
        k = std::min<uint64_t>(k, table.size() - 1);
        uint64_t index = k;
        if (dim > block) {
            // The share of the draw left inside the block: with block limits 0.25, 0.75, 1.0 and u
            // = 0.6, k is 1 and r is 0.35.
            const double r = k == 0 ? u : u - table[k - 1];
            double s = 0.0;
            // Used when the scan never reaches r, because rounding or the forced 1.0 leaves the
            // block's own sum below it. The last index then wins even if its weight is zero.
            index = k * block + block - 1;
            for (uint64_t j = k * block; j < (k + 1) * block; ++j) {
                s += p[j];
                if (s >= r) {
                    index = j;
                    break;
                }
            }
        }
        ++counts[outcome_key(num_cbits, map, index)];
    }
    return counts;
}

MeasureMap all_qubits(int32_t n) {
    MeasureMap map;
    for (int32_t q = 0; q < n; ++q) map.push_back({q, q});
    return map;
}

// Non-uniform weights that do not sum to exactly 1, with empty stretches (whole empty blocks above
// one block), so the limits and the flat parts of the tables are reached.
std::vector<double> weights(uint64_t dim, uint32_t seed, double total) {
    std::mt19937_64 rng(seed);
    std::vector<double> p(dim);
    double s = 0.0;
    for (uint64_t i = 0; i < dim; ++i) {
        // The first short gap covers indices 8192 to 12287 and the first long one 65536 to 131071.
        // The running sum is flat across a gap, so a draw equal to that sum must pick the first of
        // the equal entries.
        const bool empty = ((i / 4096) % 5 == 2) || ((i / 65536) % 3 == 1);
        p[i] = empty ? 0.0 : std::pow(static_cast<double>(rng() % 1000) / 1000.0, 3.0);
        s += p[i];
    }
    for (auto& x : p) x *= total / s;
    return p;
}

// A chunk of 0 runs the complete entry point. Another value calls the block sampler directly with
// that chunk size and turns its tally into counts afterwards.
Counts fast_counts(const std::vector<double>& p, int32_t shots, int32_t num_cbits, const MeasureMap& map,
                   uint32_t seed, const UniformDistribution& dist, uint64_t chunk = 0, int threads = 1) {
    std::mt19937 gen(seed);
    Counts counts;
    MemoryAdmission admission;
    const auto prob = [&p](uint64_t i) { return p[i]; };
    if (chunk == 0) {
        sample_terminal(p.size(), prob, shots, num_cbits, map, gen, dist, counts, admission, threads);
    } else {
        OutcomeTally tally = make_outcome_tally(map);
        sample_from_blocks(p.size(), prob, shots, gen, dist, tally, chunk, threads);
        add_tally_to_counts(tally, num_cbits, map, counts);
    }
    std::mt19937 after(seed);
    // A second engine with the same seed skips what the shots should have used: after 5000 shots,
    // gen must be at output 10001. A wrong number of draws fails here even when the counts agree.
    after.discard(2 * static_cast<unsigned long long>(std::max(shots, 0)));
    EXPECT_EQ(gen(), after());  // exactly two outputs per shot
    return counts;
}

}  // namespace

// The table has 2^n entries, scaled to add up to about total.
struct TerminalCase {
    int n;
    double total;
};

class TerminalSampling : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalSampling, EqualsTheLiteralAlgorithm) {
    const auto [n, total] = GetParam();
    const auto p = weights(uint64_t{1} << n, static_cast<uint32_t>(n), total);
    const UniformDistribution dist{0.0, 1.0};
    // Qubit 1 and then qubit 0 write classical bit 2, so the fast path has to keep the last write,
    // as outcome_key does.
    const MeasureMap partial{{n - 1, 0}, {1, 2}, {0, 2}, {2, 1}};
    for (uint32_t seed : {0u, 1u, 77u}) {
        EXPECT_EQ(fast_counts(p, 4000, n, all_qubits(n), seed, dist), literal_counts(p, 4000, n, all_qubits(n), seed, dist));
        EXPECT_EQ(fast_counts(p, 3000, 3, partial, seed, dist), literal_counts(p, 3000, 3, partial, seed, dist));
    }
}

// With 19 qubits the top 65536 weights are zero (524288 / 65536 = 8, and 7 % 3 is 1), so the sum
// reaches its total well before the last entry. A total of 1 + 1e-9 then passes 1.0 early, and 1 -
// 1e-9 leaves a sliver of draws for the empty end.
INSTANTIATE_TEST_SUITE_P(BothTables, TerminalSampling,
                         ::testing::Values(TerminalCase{3, 1.0}, TerminalCase{16, 1.0}, TerminalCase{16, 1.0 + 1e-12},
                                           TerminalCase{17, 1.0}, TerminalCase{19, 1.0 - 1e-9},
                                           TerminalCase{19, 1.0 + 1e-9}, TerminalCase{20, 0.5}));

TEST(TerminalSampling, ChunksMergeToTheSameCounts) {
    const auto p = weights(uint64_t{1} << 18, 5, 1.0);
    const UniformDistribution dist{0.0, 1.0};
    const MeasureMap partial{{17, 0}, {3, 1}};
    // 5000 shots are 714 chunks of 7 with 2 left over, so a short last chunk is merged too.
    for (uint64_t chunk : {1ull, 7ull, 1000ull}) {
        EXPECT_EQ(fast_counts(p, 5000, 18, all_qubits(18), 9, dist, chunk), literal_counts(p, 5000, 18, all_qubits(18), 9, dist));
        EXPECT_EQ(fast_counts(p, 5000, 2, partial, 9, dist, chunk), literal_counts(p, 5000, 2, partial, 9, dist));
    }
}

// The block sums and the sweeps split among threads (fewer or more threads than blocks, chunks of
// one draw to many) give the counts of the serial literal algorithm.
TEST(TerminalSampling, ParallelBlocksAndSweepsGiveTheSerialCounts) {
    const UniformDistribution dist{0.0, 1.0};
    const auto p = weights(uint64_t{1} << 20, 11, 1.0 - 1e-9);
    const MeasureMap partial{{19, 0}, {4, 1}, {0, 2}};
    for (uint32_t seed : {3u, 40u}) {
        const Counts all = literal_counts(p, 6000, 20, all_qubits(20), seed, dist);
        const Counts some = literal_counts(p, 6000, 3, partial, seed, dist);
        for (int threads : {2, 5, 15, 40}) {
            EXPECT_EQ(fast_counts(p, 6000, 20, all_qubits(20), seed, dist, 0, threads), all) << threads;
            EXPECT_EQ(fast_counts(p, 6000, 3, partial, seed, dist, 0, threads), some) << threads;
            EXPECT_EQ(fast_counts(p, 6000, 3, partial, seed, dist, 1, threads), some) << threads;
            EXPECT_EQ(fast_counts(p, 6000, 3, partial, seed, dist, 777, threads), some) << threads;
        }
    }
}

// Every limit is 0 except the last, which is forced to 1.0. A draw above 0 passes them all, while
// a draw of 0 already satisfies the first.
TEST(TerminalSampling, ZeroStateSamplesTheLastIndexUnlessTheDrawIsZero) {
    for (int n : {4, 18}) {
        const std::vector<double> zeros(uint64_t{1} << n, 0.0);
        const std::string last(static_cast<size_t>(n), '1'), first(static_cast<size_t>(n), '0');
        for (int threads : {1, 4}) {
            EXPECT_EQ(fast_counts(zeros, 50, n, all_qubits(n), 3, UniformDistribution{0.0, 1.0}, 0, threads),
                      (Counts{{last, 50}}));
            EXPECT_EQ(fast_counts(zeros, 50, n, all_qubits(n), 3, UniformDistribution{0.0, 0.0}, 0, threads),
                      (Counts{{first, 50}}));
        }
    }
}

TEST(TerminalSampling, NoShotsNoDrawsAndNegativeBitCount) {
    const std::vector<double> p{0.5, 0.5};
    // Without shots no key is built, so a bit count of -3 goes unnoticed; one shot with -1 bits
    // throws below.
    EXPECT_TRUE(fast_counts(p, 0, -3, {}, 1, UniformDistribution{}).empty());
    std::mt19937 gen(1);
    Counts counts;
    MemoryAdmission admission;
    EXPECT_THROW(
        sample_terminal(2, [](uint64_t) { return 0.5; }, 1, -1, {}, gen, UniformDistribution{}, counts, admission, 1),
        std::length_error);
}

TEST(OutcomeKey, BitZeroIsTheLastCharacterAndLaterPairsWin) {
    const MeasureMap map{{0, 2}, {1, 0}, {2, 0}};
    // Qubit 0 sets bit 2 and qubit 1 sets bit 0, then qubit 2 clears bit 0 again, which leaves
    // 0100.
    EXPECT_EQ(outcome_key(4, map, 0b011), "0100");
    EXPECT_EQ(outcome_key(4, map, 0b101), "0101");
    EXPECT_EQ(outcome_key(0, map, 7), "");
    EXPECT_EQ(bits_key({1, 0, 0, 1, 1}), "11001");
    EXPECT_THROW(outcome_key(-1, {}, 0), std::length_error);
}

// A mid-circuit MEASURE with the draw u.
template <class T>
int32_t measure_with(StateVector<T>& sv, uint32_t q, double u) {
    const double p0 = measure_probability(sv, q);
    const int32_t outcome = measure_outcome(u, p0);
    measure_collapse(sv, q, outcome, p0);
    return outcome;
}

template <class T>
class MidCircuitMeasure : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MidCircuitMeasure, Precisions);

TYPED_TEST(MidCircuitMeasure, CollapsesAndRenormalises) {
    StateVector<TypeParam> sv(2);
    const double a[4] = {0.1, 0.7, -0.5, 0.5};  // qubit 1 is 0 with probability 0.5
    for (int i = 0; i < 4; ++i) sv.real[i] = static_cast<TypeParam>(a[i]);
    // u = 0.75 > p0: outcome 1, norm 1/sqrt(0.5)
    EXPECT_EQ(measure_with(sv, 1, 0.75), 1);
    // Expected values start from the amplitudes as stored, rounded to the tested type. Using 0.1
    // and 0.7 unrounded could break the exact comparison for float.
    const auto wide = [](double x) { return static_cast<double>(static_cast<TypeParam>(x)); };
    const double norm = 1.0 / std::sqrt(1.0 - (wide(0.1) * wide(0.1) + wide(0.7) * wide(0.7)));
    EXPECT_EQ(sv.real[0], TypeParam(0));
    EXPECT_EQ(sv.real[1], TypeParam(0));
    EXPECT_EQ(sv.real[2], static_cast<TypeParam>(norm * wide(-0.5)));
    EXPECT_EQ(sv.real[3], static_cast<TypeParam>(norm * wide(0.5)));
}

TYPED_TEST(MidCircuitMeasure, OutcomeAtTheFloorZeroesTheState) {
    // an amplitude (r, m) on |0> with r*r + m*m exactly 1e-15, so outcome 0 has exactly the floor
    double r = std::sqrt(0.5e-15), m = 0.0;
    // Rounding means that solving for m need not hit 1e-15 exactly. The search raises r one
    // representable step at a time and nudges m up to eight steps towards the target.
    bool exact = false;
    for (int i = 0; i < 1000 && !exact; ++i) {
        r = std::nextafter(r, 1.0);
        m = std::sqrt(1e-15 - r * r);
        for (int k = 0; k < 8 && !exact; ++k) {
            exact = r * r + m * m == 1e-15;
            if (!exact) m = std::nextafter(m, r * r + m * m < 1e-15 ? 1.0 : 0.0);
        }
    }
    // The pair is exact in double, and float storage could round it off the floor. A probability
    // equal to the floor counts as too small here, so the collapse clears both amplitudes.
    if (std::is_same<TypeParam, double>::value) {
        ASSERT_TRUE(exact);
        StateVector<double> sv(1);
        sv.real[0] = r;
        sv.imag[0] = m;
        sv.real[1] = 1.0;
        EXPECT_EQ(measure_with(sv, 0, 0.0), 0);  // u = 0 < p0
        EXPECT_EQ(sv.real[0], 0.0);
        EXPECT_EQ(sv.real[1], 0.0);
        // on the zero state p0 = 0 <= u, so every later measurement reads 1
        EXPECT_EQ(measure_with(sv, 0, 0.0), 1);
    }
    StateVector<TypeParam> sv(1);
    sv.real[0] = TypeParam(0);
    sv.real[1] = TypeParam(1);
    EXPECT_EQ(measure_with(sv, 0, 0.0), 1);
    EXPECT_EQ(sv.real[1], TypeParam(1));
}

TYPED_TEST(MidCircuitMeasure, CopyIsAFreshIndependentVector) {
    StateVector<TypeParam> a(3);
    a.real[5] = TypeParam(0.25);
    a.imag[6] = TypeParam(-0.5);
    StateVector<TypeParam> b(3);
    copy_amplitudes(a, b);
    EXPECT_NE(a.real, b.real);
    for (uint64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(a.real[i], b.real[i]);
        EXPECT_EQ(a.imag[i], b.imag[i]);
    }
    b.real[5] = TypeParam(1);
    EXPECT_EQ(a.real[5], TypeParam(0.25));
}
