#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shots/branch_cache.hpp"
#include "statevector/sample_shots.hpp"
#include "literal_shots.hpp"

namespace {

// Mid-circuit MEASUREs and RESETs of entangled qubits with gates between them, a MEASURE beyond
// the classical bits (no draw) and two MEASUREs into one bit: outcomes of every probability.
CircuitData mixed_circuit(int draws_per_round, int rounds) {
    CircuitData c;
    c.num_qubits = 4;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    auto& ins = c.instructions;
    for (int r = 0; r < rounds; ++r) {
        for (int q = 0; q < 4; ++q) ins.push_back(make_instruction("U3", {q}, {}, {angle(rng), angle(rng), angle(rng)}));
        ins.push_back(make_instruction("CX", {(r + 1) % 4}, {r % 4}));
        for (int k = 0; k < draws_per_round; ++k) {
            const int q = static_cast<int>(rng() % 4);
            if (k % 3 == 2) ins.push_back(make_instruction("RESET", {q}));
            else ins.push_back(make_instruction("MEASURE", {q}, {static_cast<int>(rng() % 3)}));
            ins.push_back(make_instruction("RY", {(q + 1) % 4}, {}, {angle(rng)}));
        }
        ins.push_back(make_instruction("MEASURE", {0}, {7}));
    }
    return c;
}

struct BranchRun {
    Counts counts;
    uint64_t grown, recomputed, evictions;
    size_t slots;
    uint64_t capacity;
};

template <class T>
BranchRun branch_run(const CircuitData& c, int32_t shots, int32_t num_cbits, uint32_t seed, uint64_t budget) {
    std::mt19937 gen(seed);
    const UniformDistribution dist;
    StateVectorBranches<T> engine{static_cast<uint32_t>(c.num_qubits), 0, gen, dist, {}};
    BranchCache<StateVectorBranches<T>> tree(engine, engine.start(), c.instructions, num_cbits, budget);
    BranchRun run{{}, 0, 0, 0, 0, branch_cache_capacity(engine.state_bytes(), budget)};
    MemoryAdmission admission;
    count_branch_shots(tree, shots, num_cbits, gen, dist, run.counts, admission);
    run.grown = tree.nodes_grown();
    run.recomputed = tree.nodes_recomputed();
    run.evictions = tree.evictions();
    run.slots = tree.slots_allocated();
    return run;
}

template <class T>
Counts literal_run(const CircuitData& c, int32_t shots, int32_t num_cbits, uint32_t seed) {
    std::mt19937 gen(seed);
    return literal_shot_counts<T>(c, 0, shots, num_cbits, gen, false);
}

template <class T>
class BranchCacheTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BranchCacheTest, Precisions);

// Budgets from none (every missing state recomputed from the root) to more than the tree needs:
// the counts are those of the literal walk for every seed, each node is grown once whatever the
// budget, and no more states are allocated than the budget holds.
TYPED_TEST(BranchCacheTest, EvictionKeepsTheCountsOfTheLiteralWalk) {
    const CircuitData c = mixed_circuit(4, 3);
    std::mt19937 unused;
    const uint64_t state = StateVectorBranches<TypeParam>{4, 0, unused, UniformDistribution{}, {}}.state_bytes();
    for (uint32_t seed : {1u, 2u, 2024u}) {
        const Counts want = literal_run<TypeParam>(c, 300, 3, seed);
        const BranchRun full = branch_run<TypeParam>(c, 300, 3, seed, uint64_t{1} << 30);
        EXPECT_EQ(full.counts, want);
        EXPECT_EQ(full.recomputed, 0u);
        EXPECT_EQ(full.evictions, 0u);
        EXPECT_GT(full.grown, 20u);
        for (uint64_t states : {0, 1, 2, 5}) {
            const BranchRun small = branch_run<TypeParam>(c, 300, 3, seed, states * state);
            EXPECT_EQ(small.counts, want) << "budget of " << states << " states, seed " << seed;
            EXPECT_EQ(small.grown, full.grown);
            EXPECT_GT(small.recomputed, 0u);
            EXPECT_LE(small.slots, states + 1);  // the root and at most `states` others
            if (states > 0) {
                EXPECT_GT(small.evictions, 0u);
            }
        }
    }
}

// More nodes than the tree keeps: it starts again from the root between shots, same counts.
TEST(BranchCache, RestartsWhenTheTreeOutgrowsItsNodes) {
    CircuitData c;
    c.num_qubits = 2;
    for (int k = 0; k < 40; ++k) {
        c.instructions.push_back(make_instruction("H", {k % 2}));
        c.instructions.push_back(make_instruction("MEASURE", {k % 2}, {k % 3}));
        c.instructions.push_back(make_instruction("RX", {1 - k % 2}, {}, {0.3 + k}));
    }
    const Counts want = literal_run<double>(c, 2000, 3, 5);
    const BranchRun run = branch_run<double>(c, 2000, 3, 5, 0);
    EXPECT_EQ(run.counts, want);
    EXPECT_GT(run.grown, 2000u * 39 / 2);  // beyond the node limit: regrown after each restart
}

// Fair coins on one qubit: the budget of physical memory would hold millions of its tiny states,
// each an allocation of its own that an interrupted call frees before it returns. However many
// shots run, the cache keeps no more than its state limit, and the counts stay the literal walk's.
TEST(BranchCache, KeepsABoundedNumberOfStatesWhateverTheShots) {
    CircuitData c;
    c.num_qubits = 1;
    for (int k = 0; k < 20; ++k) {
        c.instructions.push_back(make_instruction("H", {0}));
        c.instructions.push_back(make_instruction("MEASURE", {0}, {k}));
    }
    c.instructions.push_back(make_instruction("X", {0}));
    for (int32_t shots : {1000, 40000}) {
        const BranchRun run = branch_run<double>(c, shots, 20, 9, branch_cache_budget());
        EXPECT_LE(run.slots, branch_cache_state_limit + 1) << shots << " shots";
        if (shots == 1000) {
            EXPECT_EQ(run.counts, literal_run<double>(c, shots, 20, 9));
        }
    }
}

// Outcomes of up to 64 written classical bits are tallied as patterns, beyond that as strings; a
// bit no MEASURE writes stays 0 in both. Each is the literal walk's.
TEST(BranchCache, CountsAsManyWrittenBitsAsTheLiteralWalk) {
    for (int written : {64, 65}) {
        CircuitData c;
        c.num_qubits = 2;
        for (int k = 0; k < written; ++k) {
            c.instructions.push_back(make_instruction("RY", {k % 2}, {}, {0.4 + 0.1 * k}));
            c.instructions.push_back(make_instruction("MEASURE", {k % 2}, {2 * k + 1}));
            c.instructions.push_back(make_instruction("CX", {1 - k % 2}, {k % 2}));
        }
        const int32_t num_cbits = 2 * written + 3;
        const BranchRun run = branch_run<double>(c, 3000, num_cbits, 4, uint64_t{1} << 30);
        EXPECT_EQ(run.counts, literal_run<double>(c, 3000, num_cbits, 4)) << written << " written bits";
        EXPECT_GT(run.counts.size(), 100u);
    }
}

// The draws of a shot are the literal walk's, so the generator ends where it does.
TEST(BranchCache, ConsumesTheDrawsOfTheLiteralWalk) {
    const CircuitData c = mixed_circuit(3, 2);
    std::mt19937 a(8), b(8);
    const UniformDistribution dist;
    StateVectorBranches<double> engine{4, 0, a, dist, {}};
    BranchCache<StateVectorBranches<double>> tree(engine, engine.start(), c.instructions, 3, 0);
    Counts counts;
    MemoryAdmission admission;
    count_branch_shots(tree, 50, 3, a, dist, counts, admission);
    literal_shot_counts<double>(c, 0, 50, 3, b, false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(tree.draw_count(), 6u);
}

}  // namespace
