// Measurement rules both engines share: which MEASUREs write which classical bits, which
// instructions draw in a per-shot walk, and the checks of their indices.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/validation.hpp"

struct MeasurePair {
    int32_t qubit;
    int32_t cbit;
};
using MeasureMap = std::vector<MeasurePair>;

inline bool has_measure(const std::vector<CircuitInstruction>& instructions) {
    for (const auto& ins : instructions)
        if (is_measure(ins.name)) return true;
    return false;
}

// True when anything but MEASURE, QIF, QWHILE and BARRIER follows the first MEASURE: the state
// then depends on measured outcomes and every shot needs its own simulation.
inline bool has_mid_circuit_ops(const std::vector<CircuitInstruction>& instructions) {
    bool measured = false;
    for (const auto& ins : instructions) {
        if (is_measure(ins.name)) measured = true;
        else if (measured && !is_no_op(ins.name)) return true;
    }
    return false;
}

// The classical bit of a MEASURE with a target: its first control, else its own qubit.
inline int32_t measure_cbit(const CircuitInstruction& ins) {
    return ins.ctrls.empty() ? ins.targets[0] : ins.ctrls[0];
}

// Sampling needs explicit measurements.
inline void require_measure(const std::vector<CircuitInstruction>& instructions) {
    if (!has_measure(instructions))
        throw std::runtime_error(
            "Circuit does not contain any MEASURE gate. Measurement requires explicit MEASURE gates in the circuit.");
}

// The instructions that draw in a per-shot walk: a RESET with a target, and a MEASURE with a target
// whose classical bit is below num_cbits (any other MEASURE does nothing at all).
inline bool is_drawing_measure(const CircuitInstruction& ins, int32_t num_cbits) {
    return is_measure(ins.name) && !ins.targets.empty() && measure_cbit(ins) < num_cbits;
}

inline bool is_drawing_reset(const CircuitInstruction& ins) { return is_reset(ins.name) && !ins.targets.empty(); }

inline MeasureMap build_measure_map(const std::vector<CircuitInstruction>& instructions, int32_t num_cbits) {
    MeasureMap map;
    for (const auto& ins : instructions) {
        if (!is_measure(ins.name) || ins.targets.empty()) continue;
        const int32_t cbit = measure_cbit(ins);
        if (cbit < num_cbits) map.push_back({ins.targets[0], cbit});
    }
    return map;
}

// The classical bits of a shot are a list of `num_cbits` values; a negative size cannot exist.
inline void check_cbit_count(int32_t num_cbits) {
    if (num_cbits < 0) throw std::length_error("vector");
}

// Measurements and resets address the state and the classical bits through these indices, so each
// is checked once before anything is simulated. A negative qubit count admits no state at all and
// fails later, where the state is built, with its own message.
inline void check_measurements(const CircuitData& circuit) {
    const int32_t n = circuit.num_qubits;
    for (const auto& ins : circuit.instructions) {
        if (ins.targets.empty()) continue;
        if (is_reset(ins.name)) {
            if (n >= 0) check_qubit_index(ins.name, ins.targets[0], n);
        } else if (is_measure(ins.name)) {
            if (n >= 0) check_qubit_index(ins.name, ins.targets[0], n);
            const int32_t cbit = measure_cbit(ins);
            if (cbit < 0)
                throw std::invalid_argument("Gate " + ins.name + ": classical bit " + std::to_string(cbit) +
                                            " is negative");
        }
    }
}
