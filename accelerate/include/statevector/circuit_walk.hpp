// One walk over a circuit's instructions on a state: RESET projects with the generator the caller
// chooses, every other instruction goes to gate application (which skips MEASURE, BARRIER, QIF and
// QWHILE).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/random.hpp"
#include "circuit/validation.hpp"
#include "runtime/interrupts.hpp"
#include "statevector/gate_application.hpp"
#include "statevector/gate_matrix_cache.hpp"
#include "statevector/reset.hpp"
#include "statevector/state_vector.hpp"

// `generator()` returns the std::mt19937 a RESET draws from; it is asked only when one is reached,
// so a per-thread generator is seeded no earlier than its first draw.
template <class T, class Generator>
void walk_instruction(StateVector<T>& sv, const CircuitInstruction& ins, GateMatrixCache& cache, int32_t b,
                      const Generator& generator, const UniformDistribution& dist) {
    if (!is_reset(ins.name)) {
        apply_gate_single_batch(sv, ins, cache, b);
        return;
    }
    if (ins.targets.empty()) return;
    check_qubit_index(ins.name, ins.targets[0], static_cast<int>(sv.num_qubits));
    reset_qubit(sv, static_cast<uint32_t>(ins.targets[0]), generator(), dist);
}

template <class T, class Generator>
void walk_instructions(StateVector<T>& sv, InstructionIterator first, InstructionIterator last,
                       GateMatrixCache& cache, int32_t b, const Generator& generator,
                       const UniformDistribution& dist) {
    InterruptPacer pacer(amplitudes_between_interrupt_checks);
    for (; first != last; ++first) {
        pacer.step(sv.dim);
        walk_instruction(sv, *first, cache, b, generator, dist);
    }
}
