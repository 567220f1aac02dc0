// Applies one instruction to one state for one parameter batch: the single entry through which
// every instruction except RESET reaches the state.
#pragma once

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/validation.hpp"
#include "gates/gate_library.hpp"
#include "statevector/gate_matrix_cache.hpp"
#include "statevector/matrix_kernels.hpp"
#include "statevector/named_kernels.hpp"
#include "statevector/state_vector.hpp"

inline bool is_ignored_instruction(const std::string& name) {
    return name == "RESET" || name == "QIF" || name == "QWHILE" || name == "MEASURE" || name == "BARRIER";
}

// Controls whose ctrl_state character is '0', in control order.
inline std::vector<int> zero_state_controls(const CircuitInstruction& ins) {
    std::vector<int> zeros;
    const size_t n = std::min(ins.ctrls.size(), ins.ctrl_state.size());
    for (size_t i = 0; i < n; ++i)
        if (ins.ctrl_state[i] == '0') zeros.push_back(ins.ctrls[i]);
    return zeros;
}

// The k values of batch b when the list holds several groups; otherwise the whole list, so a
// single parameter set serves every batch.
inline std::vector<double> batch_parameter_slice(const std::string& name, std::vector<double> values, int32_t b) {
    const int32_t k = gate_param_count(name);
    const auto n = static_cast<int32_t>(values.size());
    if (k != 0 && k < n) {
        const int32_t start = (k * b + k <= n) ? k * b : 0;
        return std::vector<double>(values.begin() + start, values.begin() + start + k);
    }
    return values;
}

// The dedicated kernels, for instructions without the dagger flag; false when none serves.
template <class T>
bool apply_named_gate(StateVector<T>& sv, const CircuitInstruction& ins) {
    const std::string& name = ins.name;
    const size_t nc = ins.ctrls.size(), nt = ins.targets.size();
    const auto& tg = ins.targets;
    const auto& cs = ins.ctrls;
    if (nc == 0 && nt == 1) {
        const int q = tg[0];
        if (name == "X") apply_x_kernel(sv, q);
        else if (name == "Z") apply_z_kernel(sv, q);
        else if (name == "Y") apply_y(sv, q);
        else if (name == "H") apply_h(sv, q);
        else if (name == "S") apply_s(sv, q);
        else if (name == "SDG") apply_sdg(sv, q);
        else if (name == "T") apply_t(sv, q);
        else if (name == "Tdg" || name == "TDG") apply_tdg(sv, q);
        else return false;
        return true;
    }
    if (nc == 0 && nt == 2) {
        if (name == "CX" || name == "CNOT") apply_cnot_kernel(sv, tg[0], tg[1]);
        else if (name == "CZ") apply_cz(sv, tg[0], tg[1]);
        else if (name == "SWAP") apply_swap(sv, tg[0], tg[1]);
        else return false;
        return true;
    }
    if (nc == 1 && nt == 1) {
        if (name == "CX" || name == "CNOT") apply_cnot_kernel(sv, cs[0], tg[0]);
        else if (name == "CZ") apply_cz(sv, cs[0], tg[0]);
        else return false;
        return true;
    }
    if (nc == 2 && nt == 1 && (name == "CCX" || name == "TOFFOLI")) {
        apply_toffoli(sv, cs[0], cs[1], tg[0]);
        return true;
    }
    return false;
}

// The gate's matrix from the cache (built and stored on a miss), then the generic kernel that
// fits the numbers of targets and controls.
template <class T>
void apply_matrix_gate(StateVector<T>& sv, const CircuitInstruction& ins, GateMatrixCache& cache,
                       std::vector<double> values) {
    GateKey key{ins.name, std::move(values), ins.ctrls, ins.dagger, ins.ctrl_state};
    std::vector<std::complex<double>> m;
    if (const auto* hit = cache.lookup(key)) {
        m = *hit;
    } else {
        m = base_gate_matrix(key.name, key.params);
        if (ins.dagger) m = dagger_matrix(m);
        cache.insert(key, m);
    }
    const auto nt = static_cast<int32_t>(ins.targets.size());
    const auto nc = static_cast<int32_t>(ins.ctrls.size());
    if (nt == 1 && m.size() == 4) {
        const Matrix2<T> m2 = split_matrix2<T>(m);
        if (nc == 0) apply_one_qubit_matrix_kernel(sv, ins.targets[0], m2);
        else if (nc == 1) apply_controlled_one_qubit_matrix_kernel(sv, ins.ctrls[0], ins.targets[0], m2);
        else apply_multi_controlled_one_qubit_matrix_kernel(sv, ins.ctrls, ins.targets[0], m2);
        return;
    }
    if (nt == 2 && m.size() == 16) {
        if (nc == 0) apply_two_qubit_matrix(sv, ins.targets[0], ins.targets[1], m);
        else apply_controlled_two_qubit_matrix(sv, m, ins.targets[0], ins.targets[1], ins.ctrls);
        return;
    }
    throw std::runtime_error("apply_gate_single_batch: unsupported configuration for gate " + ins.name +
                             " (targets=" + std::to_string(nt) + ", ctrls=" + std::to_string(nc) +
                             ", matrix_size=" + std::to_string(m.size()) + ")");
}

template <class T>
void apply_gate_single_batch(StateVector<T>& sv, const CircuitInstruction& ins, GateMatrixCache& cache,
                             int32_t b) {
    if (is_ignored_instruction(ins.name)) return;
    check_instruction_qubits(ins, static_cast<int>(sv.num_qubits));

    const std::vector<int> zeros = zero_state_controls(ins);
    for (int q : zeros) apply_x_kernel(sv, q);

    std::vector<double> values = batch_parameter_slice(ins.name, parameter_values(ins.params), b);
    if (ins.dagger || !apply_named_gate(sv, ins)) apply_matrix_gate(sv, ins, cache, std::move(values));

    for (int q : zeros) apply_x_kernel(sv, q);
}
