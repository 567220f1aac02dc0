// Per-gate time of every statevector kernel against the memory-bandwidth floor: one parallel
// read-modify-write pass, on the same thread count, over as many bytes of both amplitude arrays as
// the kernel reads and writes in whole cache lines (all of them, or the half or quarter whose
// control bits, or upper-only target bit, lie above one cache line).
//
// usage: bench_kernels [n ...] [--threads T] [--float] [--circuit]
// (--float: single precision, with each gate also timed against itself on a double state)
// (no sizes: n = 20, 24, 26 and a random 400-gate circuit of 20 qubits; --circuit: that circuit only)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "statevector/gate_application.hpp"
#include "timing.hpp"

namespace {

struct Case {
    const char* label;
    const char* name;
    int targets;
    int ctrls;
    bool upper_only;  // touches only amplitudes with the target bit set
};

const Case cases[] = {
    {"X", "X", 1, 0, false},         {"Y", "Y", 1, 0, false},      {"Z", "Z", 1, 0, true},
    {"H", "H", 1, 0, false},         {"S", "S", 1, 0, true},       {"SDG", "SDG", 1, 0, true},
    {"T", "T", 1, 0, true},          {"TDG", "TDG", 1, 0, true},   {"CX", "CX", 1, 1, false},
    {"CNOT", "CNOT", 2, 0, false},   {"CZ", "CZ", 1, 1, true},     {"SWAP", "SWAP", 2, 0, false},
    {"CCX", "CCX", 1, 2, false},
    {"2x2", "RX", 1, 0, false},      {"2x2 c1", "RX", 1, 1, false}, {"2x2 c2", "RX", 1, 2, false},
    {"4x4", "RXX", 2, 0, false},     {"4x4 c1", "RXX", 2, 1, false},
};

struct Paired {
    double ms;     // median time of the work
    double floor;  // median time of the floor pass
    double ratio;  // median of the per-repetition ratios
};

// Times the work and its floor pass alternately, `reps` times after a warm-up of each. This host's
// speed drifts by up to 20x for seconds at a time (its vCPUs share a busy machine), so each ratio
// is taken between a run and the floor pass just before it.
Paired time_paired(const std::function<void()>& work, const std::function<void()>& floor_pass, int reps) {
    std::vector<double> ms, floor_ms, ratios;
    floor_pass();
    work();
    for (int r = 0; r < reps; ++r) {
        floor_ms.push_back(elapsed_ms(floor_pass));
        ms.push_back(elapsed_ms(work));
        ratios.push_back(ms.back() / floor_ms.back());
    }
    return {median(ms), median(floor_ms), median(ratios)};
}

// The qubits of a case: its first target at `q`, the others taken from the far end, the middle
// and the low end of the register.
CircuitInstruction make_instruction(const Case& c, int q, int n) {
    CircuitInstruction ins;
    ins.name = c.name;
    ins.params = std::vector<double>{0.37};
    std::vector<int> others;
    for (int cand : {n - 1, n / 2 + 1, 1, n - 2, 2, 0}) {
        if (cand != q && std::find(others.begin(), others.end(), cand) == others.end()) others.push_back(cand);
    }
    ins.targets.push_back(q);
    size_t i = 0;
    for (int t = 1; t < c.targets; ++t) ins.targets.push_back(others[i++]);
    for (int t = 0; t < c.ctrls; ++t) ins.ctrls.push_back(others[i++]);
    return ins;
}

// How many times the bytes a case reads and writes in whole cache lines of 2^line_bits amplitudes
// are halved: once for every bit it requires set above a line (controls, the target of an
// upper-only kernel, the first target of a two-target CNOT); SWAP with both qubits above a line
// moves half of the lines.
int floor_halvings(const Case& c, const CircuitInstruction& ins, int line_bits) {
    if (ins.name == "SWAP") return std::min(ins.targets[0], ins.targets[1]) >= line_bits ? 1 : 0;
    std::vector<int> set = ins.ctrls;
    if (c.upper_only || ins.name == "CNOT") set.push_back(ins.targets[0]);
    return static_cast<int>(std::count_if(set.begin(), set.end(), [=](int q) { return q >= line_bits; }));
}

// The floor: one parallel read-modify-write pass over [begin, end) of both arrays.
template <class T>
void negate_range(StateVector<T>& sv, uint64_t begin, uint64_t end, int threads) {
    T* re = sv.real;
    T* im = sv.imag;
    parallel_ranges(end - begin, threads, [=](uint64_t b, uint64_t e) {
#pragma omp simd
        for (uint64_t i = begin + b; i < begin + e; ++i) {
            re[i] = -re[i];
            im[i] = -im[i];
        }
    });
}

template <class T>
void run(int n, int reps) {
    StateVector<T> sv(static_cast<uint32_t>(n));
    const int threads = sv.threads();
    std::printf("\nn=%d %s threads=%d (floor: one read-modify-write pass over both arrays, or over the share\n"
                "of them that the kernel touches in whole cache lines)\n",
                n, sizeof(T) == 4 ? "float" : "double", threads);
    // Single precision is also timed against the same gate on a double state, run alternately.
    std::unique_ptr<StateVector<double>> wide;
    if (sizeof(T) == 4) wide = std::make_unique<StateVector<double>>(static_cast<uint32_t>(n));
    std::printf("%-8s %-12s %10s %6s %10s %8s%s\n", "gate", "qubits", "ms/gate", "floor", "floor ms", "/floor",
                wide ? "  /double" : "");
    GateMatrixCache cache;
    for (const Case& c : cases) {
        for (int q : {0, 1, 2, n / 2, n - 1}) {
            const CircuitInstruction ins = make_instruction(c, q, n);
            std::string qubits;
            for (int t : ins.targets) qubits += std::to_string(t) + ",";
            for (int t : ins.ctrls) qubits += "c" + std::to_string(t) + ",";
            qubits.pop_back();
            const int halvings = floor_halvings(c, ins, sizeof(T) == 4 ? 4 : 3);
            const uint64_t floor_begin = sv.dim - (sv.dim >> halvings);
            static const char* shares[] = {"full", "1/2", "1/4", "1/8"};
            const Paired p = time_paired([&] { apply_gate_single_batch(sv, ins, cache, 0); },
                                         [&] { negate_range(sv, floor_begin, sv.dim, threads); }, reps);
            std::printf("%-8s %-12s %10.3f %6s %10.3f %8.2f", c.label, qubits.c_str(), p.ms, shares[halvings],
                        p.floor, p.ratio);
            if (wide) {
                const Paired d = time_paired([&] { apply_gate_single_batch(sv, ins, cache, 0); },
                                             [&] { apply_gate_single_batch(*wide, ins, cache, 0); }, reps);
                std::printf(" %8.2f", d.ratio);
            }
            std::printf("\n");
        }
    }
}

// A random circuit over the whole vocabulary (the mix of a variational circuit): total time and
// time per gate against the full-pass floor.
void run_random_circuit(int n, int gates) {
    static const char* names[] = {"X", "Y", "Z", "H", "S", "SDG", "T", "TDG", "RX", "RY", "RZ", "U3",
                                  "CX", "CZ", "SWAP", "CCX", "CRX", "CRY", "CRZ", "CP", "RXX", "RZZ", "ISWAP"};
    std::mt19937 gen(1);
    std::vector<CircuitInstruction> circuit;
    for (int g = 0; g < gates; ++g) {
        CircuitInstruction ins;
        ins.name = names[gen() % (sizeof(names) / sizeof(names[0]))];
        ins.params = std::vector<double>{0.1 * (gen() % 60), 0.2, 0.3};
        std::vector<int> qubits(n);
        for (int q = 0; q < n; ++q) qubits[q] = q;
        std::shuffle(qubits.begin(), qubits.end(), gen);
        const std::string& nm = ins.name;
        const bool two = nm == "SWAP" || nm == "RXX" || nm == "RZZ" || nm == "ISWAP";
        const int ctrls = nm == "CCX" ? 2 : (nm[0] == 'C' ? 1 : 0);
        ins.targets.assign(qubits.begin(), qubits.begin() + (two ? 2 : 1));
        ins.ctrls.assign(qubits.begin() + (two ? 2 : 1), qubits.begin() + (two ? 2 : 1) + ctrls);
        circuit.push_back(ins);
    }
    StateVector<double> sv(static_cast<uint32_t>(n));
    GateMatrixCache cache;
    const Paired p = time_paired([&] { for (const auto& ins : circuit) apply_gate_single_batch(sv, ins, cache, 0); },
                                 [&] { for (int g = 0; g < gates; ++g) negate_range(sv, 0, sv.dim, sv.threads()); }, 5);
    std::printf("\nrandom circuit n=%d, %d gates, threads=%d: %.2f ms total, %.4f ms/gate, %.2fx the full-pass floor (%.4f ms)\n",
                n, gates, sv.threads(), p.ms, p.ms / gates, p.ratio, p.floor / gates);
}

}  // namespace

int main(int argc, char** argv) {
    init_hardware_threads();
    std::vector<int> sizes;
    bool use_float = false, circuit_only = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) hardware_threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--float")) use_float = true;
        else if (!std::strcmp(argv[i], "--circuit")) circuit_only = true;
        else sizes.push_back(std::atoi(argv[i]));
    }
    const bool default_sizes = sizes.empty() && !circuit_only;
    if (default_sizes) sizes = {20, 24, 26};
    std::printf("statevector kernels: hardware threads %d, compiler g++ %s\n", hardware_threads, __VERSION__);
    for (int n : sizes) {
        const int reps = n >= 26 ? 7 : (n >= 24 ? 11 : 31);
        if (use_float) run<float>(n, reps);
        else run<double>(n, reps);
    }
    if (default_sizes || circuit_only) run_random_circuit(20, 400);
}
