// The per-shot path written literally, for the branch cache's tests and benchmark: every shot
// simulated on its own, each draw taken when its instruction is reached. With `share_prefix` the
// instructions before the first draw run once and every shot starts from a copy of their state, as
// the per-shot path ran before its shots shared their branches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/random.hpp"
#include "shots/terminal_sampling.hpp"
#include "statevector/circuit_walk.hpp"
#include "statevector/gate_matrix_cache.hpp"
#include "statevector/sample_shots.hpp"
#include "statevector/state_vector.hpp"
#include "instructions.hpp"

template <class T>
Counts literal_shot_counts(const CircuitData& circuit, int32_t b, int32_t shots, int32_t num_cbits,
                           std::mt19937& gen, bool share_prefix) {
    const auto n = static_cast<uint32_t>(circuit.num_qubits);
    const auto& instructions = circuit.instructions;
    const UniformDistribution dist;
    const auto generator = [&gen]() -> std::mt19937& { return gen; };
    const InstructionIterator split =
        !share_prefix ? instructions.begin()
                      : std::find_if(instructions.begin(), instructions.end(), [&](const CircuitInstruction& ins) {
                            return is_drawing_reset(ins) || is_drawing_measure(ins, num_cbits);
                        });
    StateVector<T> prefix(n);
    GateMatrixCache cache;
    walk_instructions(prefix, instructions.begin(), split, cache, b, generator, dist);
    StateVector<T> sv(n);
    Counts counts;
    for (int32_t shot = 0; shot < shots; ++shot) {
        copy_amplitudes(prefix, sv);
        std::vector<int32_t> bits(static_cast<size_t>(num_cbits), 0);
        for (auto it = split; it != instructions.end(); ++it) {
            if (!is_drawing_measure(*it, num_cbits)) {
                walk_instruction(sv, *it, cache, b, generator, dist);
                continue;
            }
            const auto q = static_cast<uint32_t>(it->targets[0]);
            const double p0 = measure_probability(sv, q);
            const int32_t outcome = measure_outcome(dist(gen), p0);
            measure_collapse(sv, q, outcome, p0);
            bits[static_cast<size_t>(measure_cbit(*it))] = outcome;
        }
        ++counts[bits_key(bits)];
    }
    return counts;
}
