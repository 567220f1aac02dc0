// Per-gate time of every statevector kernel against the memory-bandwidth floor: one parallel
// read-modify-write pass over both amplitude arrays on the same thread count (and, for kernels
// that only touch the half with the pivot bit set, over that half).
//
// usage: bench_kernels [n ...] [--threads T] [--float]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "statevector/gate_application.hpp"

namespace {

struct Case {
    const char* label;
    const char* name;
    int targets;
    int ctrls;
    bool half_floor;  // touches only amplitudes with the pivot bit set
};

const Case cases[] = {
    {"X", "X", 1, 0, false},         {"Y", "Y", 1, 0, false},      {"Z", "Z", 1, 0, true},
    {"H", "H", 1, 0, false},         {"S", "S", 1, 0, true},       {"SDG", "SDG", 1, 0, true},
    {"T", "T", 1, 0, true},          {"TDG", "TDG", 1, 0, true},   {"CX", "CX", 1, 1, false},
    {"CZ", "CZ", 1, 1, true},        {"SWAP", "SWAP", 2, 0, false}, {"CCX", "CCX", 1, 2, false},
    {"2x2", "RX", 1, 0, false},      {"2x2 c1", "RX", 1, 1, false}, {"2x2 c2", "RX", 1, 2, false},
    {"4x4", "RXX", 2, 0, false},     {"4x4 c1", "RXX", 2, 1, false},
};

template <class F>
double median_ms(F&& f, int reps) {
    std::vector<double> times;
    f();  // warm-up
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(times.begin(), times.begin() + reps / 2, times.end());
    return times[reps / 2];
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

template <class T>
void run(int n, int reps) {
    StateVector<T> sv(static_cast<uint32_t>(n));
    const int threads = sv.threads();
    T* re = sv.real;
    T* im = sv.imag;
    auto full_pass = [&] {
        parallel_ranges(sv.dim, threads, [=](uint64_t b, uint64_t e) {
#pragma omp simd
            for (uint64_t i = b; i < e; ++i) {
                re[i] = -re[i];
                im[i] = -im[i];
            }
        });
    };
    const uint64_t h = sv.dim / 2;
    auto half_pass = [&] {
        parallel_ranges(h, threads, [=](uint64_t b, uint64_t e) {
#pragma omp simd
            for (uint64_t i = b; i < e; ++i) {
                re[h + i] = -re[h + i];
                im[h + i] = -im[h + i];
            }
        });
    };
    const double floor_full = median_ms(full_pass, reps);
    const double floor_half = median_ms(half_pass, reps);
    std::printf("\nn=%d %s threads=%d  floor(full pass)=%.3f ms  floor(half pass)=%.3f ms\n", n,
                sizeof(T) == 4 ? "float" : "double", threads, floor_full, floor_half);
    std::printf("%-8s %-12s %10s %8s %8s\n", "gate", "qubits", "ms/gate", "/full", "/floor");
    GateMatrixCache cache;
    for (const Case& c : cases) {
        for (int q : {0, n / 2, n - 1}) {
            const CircuitInstruction ins = make_instruction(c, q, n);
            const double ms = median_ms([&] { apply_gate_single_batch(sv, ins, cache, 0); }, reps);
            std::string qubits;
            for (int t : ins.targets) qubits += std::to_string(t) + ",";
            for (int t : ins.ctrls) qubits += "c" + std::to_string(t) + ",";
            qubits.pop_back();
            // The half-pass floor holds only where that half spans whole cache lines.
            int lowest = n;
            for (int t : ins.targets) lowest = std::min(lowest, t);
            for (int t : ins.ctrls) lowest = std::min(lowest, t);
            const bool whole_lines = lowest >= (sizeof(T) == 4 ? 4 : 3);
            const double floor = c.half_floor && whole_lines ? floor_half : floor_full;
            std::printf("%-8s %-12s %10.3f %8.2f %8.2f\n", c.label, qubits.c_str(), ms, ms / floor_full,
                        ms / floor);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    init_hardware_threads();
    std::vector<int> sizes;
    bool use_float = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) hardware_threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--float")) use_float = true;
        else sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {20, 24, 26};
    std::printf("statevector kernels: hardware threads %d, compiler g++ %s\n", hardware_threads, __VERSION__);
    for (int n : sizes) {
        const int reps = n >= 26 ? 7 : (n >= 24 ? 11 : 31);
        if (use_float) run<float>(n, reps);
        else run<double>(n, reps);
    }
}
