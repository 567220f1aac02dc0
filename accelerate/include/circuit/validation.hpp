// Checks of instruction qubits against the register, made before an instruction touches a state.
// The kernels address amplitude arrays through these indices, so nothing unchecked reaches them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/circuit_data.hpp"

inline void check_qubit_index(const std::string& name, int qubit, int num_qubits) {
    if (qubit < 0 || qubit >= num_qubits)
        throw std::invalid_argument("Gate " + name + ": qubit " + std::to_string(qubit) +
                                    " out of range for num_qubits=" + std::to_string(num_qubits));
}

// Every target and control in range, and no qubit named twice.
inline void check_instruction_qubits(const CircuitInstruction& ins, int num_qubits) {
    std::vector<int> seen;
    seen.reserve(ins.targets.size() + ins.ctrls.size());
    for (const auto* list : {&ins.targets, &ins.ctrls}) {
        for (int q : *list) {
            check_qubit_index(ins.name, q, num_qubits);
            for (int s : seen)
                if (s == q)
                    throw std::invalid_argument("Gate " + ins.name + ": qubit " +
                                                std::to_string(q) + " named twice (num_qubits=" +
                                                std::to_string(num_qubits) + ")");
            seen.push_back(q);
        }
    }
}
