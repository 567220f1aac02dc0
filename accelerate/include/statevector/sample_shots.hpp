// Shot sampling on the state vector: the terminal path (one simulation per batch, every shot drawn
// from its final probabilities) and the per-shot path (each MEASURE collapsing the state when
// reached, the shots sharing the states of their common outcomes through the branch cache). One
// generator drives every draw of a call: the RESETs, the mid-circuit measurements and the samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/parameter_batches.hpp"
#include "circuit/random.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"
#include "shots/branch_cache.hpp"
#include "shots/measurement_rules.hpp"
#include "shots/outcomes.hpp"
#include "shots/terminal_sampling.hpp"
#include "statevector/blocked_walk.hpp"
#include "statevector/gate_matrix_cache.hpp"
#include "statevector/measure.hpp"
#include "statevector/reset.hpp"
#include "statevector/state_vector.hpp"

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
