// Blocked runs against the gate-by-gate walk, byte for byte: blocks of a few qubits on small
// states reach every path (in place and gathered, every qubit position inside and above a vector,
// scalar views smaller than one vector), on one thread and on several.
#include <gtest/gtest.h>
#include <omp.h>

#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gate_table.hpp"
#include "instructions.hpp"
#include "statevector/blocked_walk.hpp"

namespace {

struct Kind {
    const char* name;
    int targets;
    int ctrls;
    bool dagger;
    const char* ctrl_state;
};

// Every named kernel in each of its layouts, then the generic kernels, the dagger and zero-control
// forms included.
const std::vector<Kind> kinds = [] {
    std::vector<Kind> out;
    for (const TestGate& g : kTestGates)
        for (const KernelLayout& layout : kKernelLayouts)
            if (g.named & layout.form) out.push_back({g.name, layout.targets, layout.ctrls, false, ""});
    out.insert(out.end(), {{"T", 1, 0, true, ""},     {"RX", 1, 0, false, ""},   {"U3", 1, 0, false, ""},
                           {"CX", 1, 1, false, "0"},  {"CRY", 1, 1, false, ""},  {"CU", 1, 1, true, "0"},
                           {"RY", 1, 2, false, "10"}, {"RXX", 2, 0, false, ""},  {"ISWAP", 2, 0, true, ""},
                           {"RZZ", 2, 1, false, ""}});
    return out;
}();

// A U3 layer, then every kind with its first qubit on every position (the others drawn), in a
// shuffled order, with `extra` (RESET, MEASURE, BARRIER) spread among them.
std::vector<CircuitInstruction> every_kernel_everywhere(int n, std::mt19937_64& gen,
                                                        const std::vector<CircuitInstruction>& extra) {
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    const auto params = [&] {
        std::vector<double> p(8);
        for (double& v : p) v = angle(gen);
        return p;
    };
    std::vector<CircuitInstruction> body;
    for (const Kind& k : kinds)
        for (int q = 0; q < n; ++q) {
            std::vector<int> others;
            for (int o = 0; o < n; ++o)
                if (o != q) others.push_back(o);
            std::shuffle(others.begin(), others.end(), gen);
            std::vector<int> targets{q}, ctrls;
            for (int i = 1; i < k.targets; ++i) targets.push_back(others[i - 1]);
            for (int i = 0; i < k.ctrls; ++i) ctrls.push_back(others[k.targets - 1 + i]);
            CircuitInstruction ins = make_instruction(k.name, targets, ctrls, params());
            ins.dagger = k.dagger;
            ins.ctrl_state = k.ctrl_state;
            body.push_back(ins);
        }
    for (const auto& e : extra) body.push_back(e);
    std::shuffle(body.begin(), body.end(), gen);
    std::vector<CircuitInstruction> out;
    for (int q = 0; q < n; ++q) out.push_back(make_instruction("U3", {q}, {}, params()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

template <class T>
std::vector<unsigned char> bytes_of(const StateVector<T>& sv) {
    std::vector<unsigned char> out(2 * sizeof(T) * sv.dim);
    std::memcpy(out.data(), sv.real, sizeof(T) * sv.dim);
    std::memcpy(out.data() + sizeof(T) * sv.dim, sv.imag, sizeof(T) * sv.dim);
    return out;
}

template <class T>
std::vector<unsigned char> final_state(int n, const std::vector<CircuitInstruction>& ins, int32_t batch,
                                       const BlockShape& shape) {
    StateVector<T> sv(static_cast<uint32_t>(n));
    GateMatrixCache cache;
    std::mt19937 gen(99);
    const auto generator = [&gen]() -> std::mt19937& { return gen; };
    StateWalker<T>(shape).walk(sv, ins.begin(), ins.end(), cache, batch, generator, UniformDistribution{0.0, 1.0});
    return bytes_of(sv);
}

std::string shape_name(const BlockShape& s, int32_t batch) {
    return "block bits " + std::to_string(s.block_bits) + ", chunk bits " + std::to_string(s.chunk_bits) +
           ", threads " + std::to_string(s.threads) + ", batch " + std::to_string(batch);
}

// Block sizes below, at and above one vector of either precision, chunks from one amplitude up.
const BlockShape shapes[] = {{2, 0, 1}, {3, 1, 4}, {4, 2, 1}, {4, 0, 3}, {5, 3, 4}, {6, 4, 2}, {6, 1, 1}};

}  // namespace

template <class T>
class BlockedWalkTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BlockedWalkTest, Precisions);

TYPED_TEST(BlockedWalkTest, EveryKernelOnEveryQubitMatchesGateByGate) {
    using T = TypeParam;
    std::mt19937_64 gen(21);
    const int n = 8;
    const auto ins = every_kernel_everywhere(n, gen, {make_instruction("MEASURE", {3}, {0}), make_instruction("BARRIER", {})});
    for (int32_t batch : {0, 1}) {
        const auto want = final_state<T>(n, ins, batch, BlockShape{});
        for (const BlockShape& shape : shapes)
            EXPECT_TRUE(final_state<T>(n, ins, batch, shape) == want) << shape_name(shape, batch);
    }
}

// A RESET draws from the generator between runs; the runs around it must leave the same state for
// it to measure. The RESET regions take the default team, whose sum order is free: one thread.
TYPED_TEST(BlockedWalkTest, RunsBrokenByResetAndMeasure) {
    using T = TypeParam;
    std::mt19937_64 gen(22);
    const int n = 7;
    std::vector<CircuitInstruction> extra;
    for (int q = 0; q < n; ++q) {
        extra.push_back(make_instruction("RESET", {q}));
        extra.push_back(make_instruction("MEASURE", {q}, {q}));
    }
    extra.push_back(make_instruction("RESET", {}));
    const auto ins = every_kernel_everywhere(n, gen, extra);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto want = final_state<T>(n, ins, 0, BlockShape{});
    for (const BlockShape& shape : shapes)
        EXPECT_TRUE(final_state<T>(n, ins, 0, shape) == want) << shape_name(shape, 0);
    omp_set_num_threads(saved);
}

// One walker over consecutive ranges (the per-shot path's walks between draws) keeps its block
// buffers from range to range; every range leaves the state of the gate-by-gate walk.
TYPED_TEST(BlockedWalkTest, OneWalkerOverManyRangesMatchesGateByGate) {
    using T = TypeParam;
    std::mt19937_64 gen(23);
    const int n = 8;
    const auto ins = every_kernel_everywhere(n, gen, {});
    const auto want = final_state<T>(n, ins, 0, BlockShape{});
    for (const BlockShape& shape : shapes) {
        StateVector<T> sv(static_cast<uint32_t>(n));
        GateMatrixCache cache;
        StateWalker<T> walker(shape);
        const auto generator = []() -> std::mt19937& { throw std::logic_error("no RESET here"); };
        std::uniform_int_distribution<size_t> length(0, 40);
        for (auto first = ins.begin(); first != ins.end();) {
            const auto last = first + static_cast<std::ptrdiff_t>(std::min<size_t>(length(gen), ins.end() - first));
            walker.walk(sv, first, last, cache, 0, generator, UniformDistribution{0.0, 1.0});
            first = last;
        }
        EXPECT_TRUE(bytes_of(sv) == want) << shape_name(shape, 0);
    }
}

// A walk that ends in an array of interleaved values stores its last run of blocks there; the
// values are those of the gate-by-gate walk, whether the circuit ends in a run of blocks, in such
// a run followed by instructions that change nothing, or in a lone gate or a RESET (copied after).
TYPED_TEST(BlockedWalkTest, WalkEndingInAnArrayMatchesGateByGate) {
    using T = TypeParam;
    std::mt19937_64 gen(24);
    const int n = 8;
    auto body = every_kernel_everywhere(n, gen, {});
    for (int q : {0, 1, 0}) body.push_back(make_instruction("H", {q}));  // a last run of blocks
    const std::vector<std::vector<CircuitInstruction>> tails = {
        {},
        {make_instruction("MEASURE", {7}, {0}), make_instruction("BARRIER", {}), make_instruction("RESET", {})},
        {make_instruction("H", {2}), make_instruction("QIF", {})},
        {make_instruction("RESET", {3})}};
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);  // RESET's sum order is free on several threads
    for (const auto& tail : tails) {
        auto ins = body;
        ins.insert(ins.end(), tail.begin(), tail.end());
        StateVector<T> plain(static_cast<uint32_t>(n));
        GateMatrixCache plain_cache;
        std::mt19937 plain_gen(5);
        const auto plain_generator = [&plain_gen]() -> std::mt19937& { return plain_gen; };
        walk_instructions(plain, ins.begin(), ins.end(), plain_cache, 0, plain_generator, UniformDistribution{0.0, 1.0});
        std::vector<std::complex<T>> want(plain.dim);
        for (uint64_t i = 0; i < plain.dim; ++i) want[i] = std::complex<T>(plain.real[i], plain.imag[i]);
        int stores = 0;
        for (const BlockShape& shape : shapes) {
            StateVector<T> sv(static_cast<uint32_t>(n));
            GateMatrixCache cache;
            std::mt19937 walk_gen(5);
            const auto generator = [&walk_gen]() -> std::mt19937& { return walk_gen; };
            std::vector<std::complex<T>> out(sv.dim, std::complex<T>(T(7), T(7)));
            const bool stored = StateWalker<T>(shape).walk(sv, ins.begin(), ins.end(), cache, 0, generator,
                                                           UniformDistribution{0.0, 1.0}, out.data());
            stores += stored;
            if (!stored)
                for (uint64_t i = 0; i < sv.dim; ++i) out[i] = std::complex<T>(sv.real[i], sv.imag[i]);
            EXPECT_EQ(std::memcmp(out.data(), want.data(), sizeof(std::complex<T>) * sv.dim), 0)
                << shape_name(shape, 0) << ", tail of " << tail.size();
        }
        if (is_reset(ins.back().name) && !ins.back().targets.empty()) {
            EXPECT_EQ(stores, 0);
        } else if (tail.size() != 2) {
            EXPECT_GT(stores, 0) << "tail of " << tail.size();
        }
    }
    omp_set_num_threads(saved);
}

// A run takes gates while their qubits and the lowest chunk_bits fit in the block, and completes
// the block with the lowest free qubits.
TEST(BlockedWalk, RunStopsAtTheFirstGateThatDoesNotFit) {
    const std::vector<CircuitInstruction> ins = {
        make_instruction("H", {6}), make_instruction("BARRIER", {}), make_instruction("CX", {5}, {6}), make_instruction("T", {0}),
        make_instruction("CZ", {2, 6}), make_instruction("H", {4}), make_instruction("X", {1})};
    GateMatrixCache cache;
    std::vector<PreparedGate> gates;
    uint64_t qubits = 0;
    const BlockShape shape{4, 1, 1};
    const auto stop = detail::plan_run(ins.begin(), ins.end(), cache, 0, 8, shape, gates, qubits);
    EXPECT_EQ(stop - ins.begin(), 5);  // H on 4 would make five qubits with 0, 2, 5 and 6
    EXPECT_EQ(gates.size(), 4u);
    EXPECT_EQ(qubits, 0b1100101u);

    gates.clear();
    EXPECT_EQ(detail::plan_run(ins.begin() + 6, ins.end(), cache, 0, 8, shape, gates, qubits), ins.end());
    EXPECT_EQ(qubits, 0b1111u);  // completed with the lowest qubits: a block that runs in place

    for (const char* breaker : {"RESET", "MEASURE"}) {
        const std::vector<CircuitInstruction> broken = {make_instruction("H", {0}), make_instruction(breaker, {1}, {0}), make_instruction("H", {1})};
        gates.clear();
        EXPECT_EQ(detail::plan_run(broken.begin(), broken.end(), cache, 0, 8, shape, gates, qubits) - broken.begin(), 1)
            << breaker;
    }
}

// A gate with a qubit outside the register fails as it does gate by gate, after the run before it.
TEST(BlockedWalk, OutOfRangeQubitFailsAsGateByGate) {
    const std::vector<CircuitInstruction> ins = {make_instruction("H", {0}), make_instruction("H", {1}), make_instruction("CX", {9}, {0})};
    StateVector<double> sv(6);
    GateMatrixCache cache;
    std::mt19937 gen(1);
    const auto generator = [&gen]() -> std::mt19937& { return gen; };
    StateWalker<double> walker(BlockShape{3, 1, 2});
    EXPECT_THROW(walker.walk(sv, ins.begin(), ins.end(), cache, 0, generator, UniformDistribution{0.0, 1.0}),
                 std::invalid_argument);
}
