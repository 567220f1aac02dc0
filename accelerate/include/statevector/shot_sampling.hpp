// Shot sampling on the state vector: the terminal path (one simulation per batch, every shot drawn
// from its final probabilities) and the per-shot path (each MEASURE collapsing the state when
// reached, the shots sharing the states of their common outcomes through the branch cache). One
// generator drives every draw of a call: the RESETs, the mid-circuit measurements and the samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/interrupts.hpp"
#include "circuit/memory_admission.hpp"
#include "circuit/parameter_batches.hpp"
#include "circuit/random.hpp"
#include "statevector/blocked_walk.hpp"
#include "statevector/branch_cache.hpp"
#include "statevector/gate_matrix_cache.hpp"
#include "statevector/sampling.hpp"
#include "statevector/state_vector.hpp"

// A mid-circuit outcome at or below this probability zeroes the state instead of being scaled up.
inline constexpr double measure_probability_floor = 1e-15;

// Copies the amplitudes of `from` into `to`, a vector of the same size.
template <class T>
void copy_amplitudes(const StateVector<T>& from, StateVector<T>& to) {
    const T* re = from.real;
    const T* im = from.imag;
    T* out_re = to.real;
    T* out_im = to.imag;
    parallel_ranges(from.dim, from.threads(), [=](uint64_t begin, uint64_t end) {
        std::memcpy(out_re + begin, re + begin, (end - begin) * sizeof(T));
        std::memcpy(out_im + begin, im + begin, (end - begin) * sizeof(T));
    });
}

// p0 of qubit q for a mid-circuit MEASURE: summed on the calling thread in increasing index order,
// so a seed fixes the outcome to the bit.
template <class T>
double measure_probability(const StateVector<T>& sv, uint32_t q) {
    const uint64_t half = uint64_t{1} << q, block = half << 1;
    const T* re = sv.real;
    const T* im = sv.imag;
    double p0 = 0.0;
    for (uint64_t base = 0; base < sv.dim; base += block)
        for (uint64_t j = base; j < base + half; ++j) {
            const double r = re[j], m = im[j];
            p0 += r * r + m * m;
        }
    return p0;
}

// Projects qubit q on `outcome` of a draw against p0: the half with bit q equal to the outcome is
// scaled by 1/sqrt(p) (0 at or below the floor), the other half zeroed. Each amplitude is updated
// on its own, so this runs on all the threads of a gate.
template <class T>
void measure_collapse(StateVector<T>& sv, uint32_t q, int32_t outcome, double p0) {
    const double p = outcome ? 1.0 - p0 : p0;
    const double norm = p > measure_probability_floor ? 1.0 / std::sqrt(p) : 0.0;
    const uint64_t half = uint64_t{1} << q;
    const uint64_t kept = outcome ? half : 0, dropped = half - kept;
    T* re = sv.real;
    T* im = sv.imag;
    FixedBits fixed{};  // all of it initialised: GCC cannot see that only positions[0] is read
    fixed.add(static_cast<int>(q));
    for_each_base_index(sv.dim, fixed, 0, sv.threads(), [=](uint64_t j) {
        re[j + kept] = static_cast<T>(norm * static_cast<double>(re[j + kept]));
        im[j + kept] = static_cast<T>(norm * static_cast<double>(im[j + kept]));
        re[j + dropped] = T(0);
        im[j + dropped] = T(0);
    });
}

// The per-shot path's states for the branch cache: state vectors of one batch, every walk with one
// gate-matrix cache (it holds only matrices, so sharing it across shots changes no amplitude) and
// one walker, whose block buffers serve every walk between draws.
template <class T>
struct StateVectorBranches {
    using State = std::unique_ptr<StateVector<T>>;

    uint32_t num_qubits;
    int32_t batch;
    std::mt19937& gen;
    const UniformDistribution& dist;
    GateMatrixCache cache;
    StateWalker<T> walker{state_block_shape<T>(num_qubits)};

    State start() const { return std::make_unique<StateVector<T>>(num_qubits); }

    void copy(const State& from, State& to) const {
        if (!to) to = start();
        copy_amplitudes(*from, *to);
    }

    // A range without draws asks for no generator; the call's serves all the same.
    void walk(State& sv, InstructionIterator first, InstructionIterator last) {
        const auto generator = [this]() -> std::mt19937& { return gen; };
        walker.walk(*sv, first, last, cache, batch, generator, dist);
    }

    double zero_probability(const State& sv, const CircuitInstruction& draw) const {
        const auto q = static_cast<uint32_t>(draw.targets[0]);
        return is_reset(draw.name) ? reset_probability_kernel(*sv, q) : measure_probability(*sv, q);
    }

    void collapse(State& sv, const CircuitInstruction& draw, int32_t outcome, double p0) const {
        const auto q = static_cast<uint32_t>(draw.targets[0]);
        if (is_reset(draw.name)) reset_to_outcome(*sv, q, outcome, p0);
        else measure_collapse(*sv, q, outcome, p0);
    }

    uint64_t state_bytes() const { return StateVector<T>::allocation_bytes(num_qubits); }
};

// One batch of the terminal path: simulate once (RESETs draw now, in circuit order), then one draw
// per shot.
template <class T>
void sample_terminal_batch(const CircuitData& circuit, int32_t b, int32_t shots, int32_t num_cbits,
                           const MeasureMap& map, std::mt19937& gen, const UniformDistribution& dist,
                           Counts& counts, MemoryAdmission& admission) {
    const auto n = static_cast<uint32_t>(circuit.num_qubits);
    StateVector<T> sv(n);
    {
        GateMatrixCache cache;
        StateWalker<T> walker(state_block_shape<T>(n));
        const auto generator = [&gen]() -> std::mt19937& { return gen; };
        walker.walk(sv, circuit.instructions.begin(), circuit.instructions.end(), cache, b, generator, dist);
    }
    const T* re = sv.real;
    const T* im = sv.imag;
    const auto prob = [re, im](uint64_t i) {
        const double r = re[i], m = im[i];
        return r * r + m * m;
    };
    sample_terminal(sv.dim, prob, shots, num_cbits, map, gen, dist, counts, admission, sv.threads());
}

// One batch of the per-shot path: the shots walked in order through one branch cache, whose root
// is the state before the first draw.
template <class T>
void sample_per_shot_batch(const CircuitData& circuit, int32_t b, int32_t shots, int32_t num_cbits,
                           std::mt19937& gen, const UniformDistribution& dist, Counts& counts,
                           MemoryAdmission& admission, uint64_t budget = branch_cache_budget()) {
    if (shots < 1) return;
    StateVectorBranches<T> engine{static_cast<uint32_t>(circuit.num_qubits), b, gen, dist, {}};
    auto root = engine.start();
    check_cbit_count(num_cbits);
    BranchCache<StateVectorBranches<T>> tree(engine, std::move(root), circuit.instructions, num_cbits, budget);
    count_branch_shots(tree, shots, num_cbits, gen, dist, counts, admission);
}

// Reserved before the first batch (each batch frees what it allocated): the terminal path's
// vector, its walker's block buffers and the sampling tables, or the per-shot path's working
// vector, block buffers and branch cache. The per-shot path builds nothing without shots. The
// outcomes, which every batch adds to, join the returned admission as they come.
template <class T>
MemoryAdmission admit_sampling(const CircuitData& circuit, bool per_shot, int32_t shots, int32_t num_cbits) {
    const auto n = static_cast<uint32_t>(circuit.num_qubits);
    MemoryAdmission admission;
    if (per_shot && shots < 1) return admission;
    StateVector<T>::check_supported(n);
    const uint64_t state = StateVector<T>::allocation_bytes(n);
    const uint64_t buffers = block_buffer_bytes<T>(state_block_shape<T>(n));
    if (per_shot) {
        const size_t draws = branch_draws(circuit.instructions, num_cbits).size();
        admission.reserve("state vector", state, StateVector<T>::allocation_failure)
            .reserve("block buffers", buffers)
            .reserve("branch cache", branch_cache_held_bytes(state, branch_cache_budget(), draws, shots),
                     StateVector<T>::allocation_failure);
        return admission;
    }
    admission.reserve("state vector", state, StateVector<T>::allocation_failure)
        .reserve("block buffers", buffers)
        .reserve("sampling tables", terminal_sampling_bytes(uint64_t{1} << n, shots));
    return admission;
}

// Counts of every batch (one entry when the circuit is unbatched); `seed` >= 0 fixes every draw.
template <class T>
std::vector<Counts> sample_shots(const CircuitData& circuit, int32_t shots, int32_t num_cbits, int32_t seed) {
    const auto& instructions = circuit.instructions;
    require_measure(instructions);
    const int32_t batches = compute_batch_size(circuit);
    check_measurements(circuit);
    const bool per_shot = has_mid_circuit_ops(instructions);
    MemoryAdmission admission = admit_sampling<T>(circuit, per_shot, shots, num_cbits);
    const MeasureMap map = build_measure_map(instructions, num_cbits);
    std::mt19937 gen = seeded_generator(seed);
    const UniformDistribution dist{0.0, 1.0};

    std::vector<Counts> per_batch(static_cast<size_t>(std::max(batches, 1)));
    for (int32_t b = 0; b < static_cast<int32_t>(per_batch.size()); ++b) {
        auto& counts = per_batch[static_cast<size_t>(b)];
        if (per_shot) sample_per_shot_batch<T>(circuit, b, shots, num_cbits, gen, dist, counts, admission);
        else sample_terminal_batch<T>(circuit, b, shots, num_cbits, map, gen, dist, counts, admission);
    }
    return per_batch;
}
