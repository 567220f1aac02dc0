// The per-shot path of run_cpp (shots walked through the branch cache) against the literal
// algorithms it replaces, on 20 qubits in double precision:
// - one mid-circuit MEASURE: 1000 shots of a 200-gate circuit measured after gate 190, against
//   simulating every gate for every shot;
// - distinct branches: 10 mid-circuit MEASUREs of qubits in equal superposition (each followed by
//   gates that depend on it), 1000 shots, against the former per-shot path (the part before the
//   first draw once, everything after it again for every shot).
// Every literal shot costs the same, so the literal side runs a few shots and is scaled to the
// full count. A and B run alternately; the ratio printed is the median of the per-pair ratios.
//
// usage: bench_branching [--threads T] [--pairs P]
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "statevector/sample_shots.hpp"
#include "literal_shots.hpp"

namespace {

double elapsed_s(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

CircuitInstruction measure(int qubit, int cbit) { return make_instruction("MEASURE", {qubit}, {cbit}); }

// A U3 on a random qubit of [lo, hi), or 30% of the time a CX from it to the next one.
void random_gates(std::vector<CircuitInstruction>& out, int count, int lo, int hi, std::mt19937& rng) {
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159), coin(0.0, 1.0);
    for (int i = 0; i < count; ++i) {
        const int q = lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo));
        if (coin(rng) < 0.3) out.push_back(make_instruction("CX", {lo + (q - lo + 1) % (hi - lo)}, {q}));
        else out.push_back(make_instruction("U3", {q}, {}, {angle(rng), angle(rng), angle(rng)}));
    }
}

CircuitData one_measure_circuit(int n) {
    std::mt19937 rng(2);
    std::vector<CircuitInstruction> gates;
    random_gates(gates, 200, 0, n, rng);
    CircuitData c;
    c.num_qubits = n;
    c.instructions.assign(gates.begin(), gates.begin() + 190);
    c.instructions.push_back(measure(3, 0));
    c.instructions.insert(c.instructions.end(), gates.begin() + 190, gates.end());
    for (int q = 0; q < 4; ++q) c.instructions.push_back(measure(q, 1 + q));
    return c;
}

// Qubits 0-9 stay |0> until their turn: H, MEASURE, then gates that involve it.
CircuitData distinct_branches_circuit(int n) {
    std::mt19937 rng(3);
    CircuitData c;
    c.num_qubits = n;
    random_gates(c.instructions, 100, 10, n, rng);
    for (int k = 0; k < 10; ++k) {
        c.instructions.push_back(make_instruction("H", {k}));
        c.instructions.push_back(measure(k, k));
        c.instructions.push_back(make_instruction("CX", {10 + k}, {k}));
        random_gates(c.instructions, 4, 10, n, rng);
    }
    return c;
}

Counts branched(const CircuitData& c, int32_t shots, int32_t num_cbits, uint32_t seed) {
    std::mt19937 gen(seed);
    Counts counts;
    MemoryAdmission admission;
    sample_per_shot_batch<double>(c, 0, shots, num_cbits, gen, UniformDistribution{}, counts, admission);
    return counts;
}

Counts literal(const CircuitData& c, int32_t shots, int32_t num_cbits, uint32_t seed, bool share_prefix) {
    std::mt19937 gen(seed);
    return literal_shot_counts<double>(c, 0, shots, num_cbits, gen, share_prefix);
}

void run_case(const char* label, const CircuitData& c, int32_t num_cbits, int32_t shots, int32_t literal_shots,
              bool share_prefix, int pairs, double target) {
    const bool same = branched(c, literal_shots, num_cbits, 7) == literal(c, literal_shots, num_cbits, 7, share_prefix);
    std::vector<double> a_s, b_s, ratios;
    for (int p = 0; p < pairs; ++p) {
        const double a = elapsed_s([&] { branched(c, shots, num_cbits, 7); });
        const double b = elapsed_s([&] { literal(c, literal_shots, num_cbits, 7, share_prefix); }) * shots / literal_shots;
        a_s.push_back(a);
        b_s.push_back(b);
        ratios.push_back(a / b);
    }
    const double r = median(ratios);
    std::printf("%-64s %9.3f %9.3f %7.4f %6.3f-%-6.3f <=%-5.2f %s%s\n", label, median(a_s), median(b_s), r,
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                target, r <= target ? "ok" : "MISS", same ? "" : "  COUNTS DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Py_Initialize();  // the walks ask the interpreter for pending signals
    init_hardware_threads();
    int pairs = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) hardware_threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--pairs") && i + 1 < argc) pairs = std::atoi(argv[++i]);
    }
    const int n = 20;
    std::printf("per-shot path, branch cache: n=%d, double, hardware threads %d, cache budget %.2f GiB\n", n,
                hardware_threads, static_cast<double>(branch_cache_budget()) / (1u << 30));
    std::printf("%-64s %9s %9s %7s %13s %7s\n", "case (A / B, B scaled from its shots)", "A (s)", "B (s)", "A/B",
                "range", "target");
    run_case("one MEASURE, 200 gates, 1000 shots / every gate per shot (4)", one_measure_circuit(n), 5, 1000, 4,
             false, pairs, 0.02);
    run_case("10 MEASUREs of |+>, 1000 shots / former per-shot path (20)", distinct_branches_circuit(n), 10, 1000,
             20, true, std::max(3, pairs / 2), 1.1);
    Py_Finalize();
}
