// Blocked runs of gates against the gate-by-gate walk, timed alternately on the same state, with
// the median of the per-pair ratios blocked / gate by gate.
//
// usage: bench_blocked [n ...] [--float] [--threads T] [--batched B] [--block-bits b] [--chunk-bits c]
//        [--reps r]
// (no sizes: 20 and 26; --batched: B states walked one per thread, as the batched walk does;
// --block-bits: force that block size at every size instead of the walk's own choice)
#include <Python.h>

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

#include "statevector/blocked_walk.hpp"
#include "instructions.hpp"
#include "timing.hpp"

namespace {

// U3 on every qubit, then a CX chain, `layers` times.
std::vector<CircuitInstruction> layered(int n, int layers, std::mt19937_64& gen) {
    std::uniform_real_distribution<double> angle(-3.1, 3.1);
    std::vector<CircuitInstruction> out;
    for (int l = 0; l < layers; ++l) {
        // make_instruction takes targets before controls, so the chain below has q controlling q +
        // 1. A layer holds n + (n - 1) gates: 10 layers on 20 qubits give 390.
        for (int q = 0; q < n; ++q) out.push_back(make_instruction("U3", {q}, {}, {angle(gen), angle(gen), angle(gen)}));
        for (int q = 0; q + 1 < n; ++q) out.push_back(make_instruction("CX", {q + 1}, {q}));
    }
    return out;
}

// H, T, U3 and CX on uniformly random qubits.
std::vector<CircuitInstruction> random_circuit(int n, int gates, std::mt19937_64& gen) {
    std::uniform_real_distribution<double> angle(-3.1, 3.1);
    std::uniform_int_distribution<int> qubit(0, n - 1), kind(0, 3);
    std::vector<CircuitInstruction> out;
    while (static_cast<int>(out.size()) < gates) {
        const int q = qubit(gen);
        switch (kind(gen)) {
            case 0: out.push_back(make_instruction("H", {q}, {})); break;
            case 1: out.push_back(make_instruction("T", {q}, {})); break;
            case 2: out.push_back(make_instruction("U3", {q}, {}, {angle(gen), angle(gen), angle(gen)})); break;
            default: {
                // The target is redrawn until it differs from the control, which needs n of at
                // least 2 to end.
                int t = qubit(gen);
                while (t == q) t = qubit(gen);
                out.push_back(make_instruction("CX", {t}, {q}));
            }
        }
    }
    return out;
}

// Zero in block_bits keeps the shape block_shape picks, and chunk_bits counts only when block_bits
// is set. A batches value of 0 or 1 means a single state.
struct Options {
    std::vector<int> sizes;
    bool use_float = false;
    int batches = 0;
    int block_bits = 0;
    int chunk_bits = block_chunk_bits;
    int reps = 5;
};

template <class T>
void walk(StateVector<T>& sv, const std::vector<CircuitInstruction>& ins, const BlockShape& shape) {
    GateMatrixCache cache;
    // A fresh cache and a fixed seed on each call give both sides of a pair the same starting
    // conditions.
    std::mt19937 gen(1);
    const auto generator = [&gen]() -> std::mt19937& { return gen; };
    const UniformDistribution dist{0.0, 1.0};
    StateWalker<T>(shape).walk(sv, ins.begin(), ins.end(), cache, 0, generator, dist);
}

template <class T>
void run_case(const char* label, int n, const std::vector<CircuitInstruction>& ins, const Options& opt) {
    const bool batched = opt.batches > 1;
    const int threads = kernel_thread_count(n);
    BlockShape blocked = block_shape<T>(static_cast<uint32_t>(n), threads, batched);
    // The last field is the thread count inside one walk. It is 1 when batched, because the
    // parallelism is then across states.
    if (opt.block_bits) blocked = {opt.block_bits, opt.chunk_bits, batched ? 1 : threads};
    const BlockShape plain{};
    std::vector<std::unique_ptr<StateVector<T>>> states;
    // The states are built once and never reset, so each run continues from the amplitudes the
    // previous one left.
    for (int s = 0; s < std::max(1, opt.batches); ++s) states.push_back(std::make_unique<StateVector<T>>(n));
    const auto run = [&](const BlockShape& shape) {
        if (!batched) return walk(*states[0], ins, shape);
#pragma omp parallel for schedule(static) num_threads(threads)
        // Each iteration walks its own state, so the threads share only the read-only instructions
        // and shape.
        for (int s = 0; s < opt.batches; ++s) walk(*states[s], ins, shape);
    };
    // One untimed run of each side keeps first-use costs, such as touching new memory, out of the
    // first pair.
    run(plain);
    run(blocked);
    std::vector<double> a, b, ratio;
    for (int r = 0; r < opt.reps; ++r) {
        a.push_back(elapsed_ms([&] { run(plain); }));
        b.push_back(elapsed_ms([&] { run(blocked); }));
        // Dividing within a pair cancels slow drift in machine speed. With A = 10, 20, 30 and B =
        // 8, 20, 21 the ratios are 0.8, 1.0, 0.7, median 0.8, while the two medians alone would
        // give 1.0. Below 1 the blocked walk is faster.
        ratio.push_back(b.back() / a.back());
    }
    std::printf("%3d %-10s %5zu %4d %6d %10.1f %10.1f %7.3f\n", n, label, ins.size(), opt.batches, blocked.block_bits,
                median(a), median(b), median(ratio));
    std::fflush(stdout);
}

template <class T>
void run_all(const Options& opt) {
    // The thread count shown is the one for 26 qubits; run_case asks again for its own n.
    std::printf("%s, %d threads%s\n", sizeof(T) == 8 ? "double" : "float", kernel_thread_count(26),
                opt.batches > 1 ? ", batched (one state per thread)" : "");
    std::printf("%3s %-10s %5s %4s %6s %10s %10s %7s\n", "n", "circuit", "gates", "B", "bits", "A walk ms",
                "B block ms", "B/A");
    for (int n : opt.sizes) {
        // Reseeding for each size makes its circuits independent of which other sizes were
        // requested. The random circuit continues the sequence after the layered one, so swapping
        // the two calls changes both.
        std::mt19937_64 gen(7);
        run_case<T>("layered", n, layered(n, 10, gen), opt);
        run_case<T>("random", n, random_circuit(n, 400, gen), opt);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Py_Initialize();  // the walks poll for Ctrl-C
    // Must precede the option loop, so that --threads overrides the detected count.
    init_hardware_threads();
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the loop does not take it for a size; at
        // the end of the line it yields 0.
        const auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (arg == "--float") opt.use_float = true;
        else if (arg == "--threads") hardware_threads = value();
        else if (arg == "--batched") opt.batches = value();
        else if (arg == "--block-bits") opt.block_bits = value();
        else if (arg == "--chunk-bits") opt.chunk_bits = value();
        else if (arg == "--reps") opt.reps = value();
        else opt.sizes.push_back(std::atoi(arg.c_str()));
    }
    if (opt.sizes.empty()) opt.sizes = {20, 26};
    if (opt.use_float) run_all<float>(opt);
    else run_all<double>(opt);
}
