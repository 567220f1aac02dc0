// Applies one instruction to one state for one parameter batch: the single entry through which
// every instruction except RESET reaches the state.
#pragma once

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/parameter_batches.hpp"
#include "circuit/validation.hpp"
#include "gates/gate_library.hpp"
#include "statevector/gate_matrix_cache.hpp"
#include "statevector/matrix_kernels.hpp"
#include "statevector/named_kernels.hpp"
#include "statevector/state_vector.hpp"

inline bool is_ignored_instruction(const std::string& name) {
    return name == "RESET" || name == "QIF" || name == "QWHILE" || name == "MEASURE" || name == "BARRIER";
}

// The k values of batch b when the list holds several groups; otherwise the whole list, so a
// single parameter set serves every batch.
inline std::vector<double> batch_parameter_slice(const std::string& name, std::vector<double> values, int32_t b) {
    const int32_t k = gate_param_count(name);
    const auto n = static_cast<int32_t>(values.size());
    if (statevector_splits_parameters(k, n)) {
        const int32_t start = statevector_group_start(k, n, b);
        return std::vector<double>(values.begin() + start, values.begin() + start + k);
    }
    return values;
}

// An instruction made ready for a state: checked, its matrix taken from the cache, its qubits held
// apart from the record so a blocked walk can relabel them. `args` are the named kernel's qubit
// arguments in call order; `targets` and `ctrls` those of the generic kernel; `zeros` the controls
// whose ctrl_state is '0', flipped before and after.
struct PreparedGate {
    NamedKernel named = NamedKernel::none;
    std::vector<int> args, targets, ctrls, zeros;
    std::vector<std::complex<double>> matrix;
};

// The gate table's named kernel for the instruction's name and layout; `args` are then its
// controls followed by its targets.
inline NamedKernel named_kernel(const CircuitInstruction& ins, std::vector<int>& args) {
    const NamedKernel kernel = named_kernel_for(ins.name, kernel_form_of(ins.ctrls.size(), ins.targets.size()));
    if (kernel != NamedKernel::none) {
        args.assign(ins.ctrls.begin(), ins.ctrls.end());
        args.insert(args.end(), ins.targets.begin(), ins.targets.end());
    }
    return kernel;
}

// The gate's matrix from the cache (built and stored on a miss); fails when no generic kernel fits
// the numbers of targets and controls.
inline std::vector<std::complex<double>> gate_matrix(const CircuitInstruction& ins, GateMatrixCache& cache,
                                                     std::vector<double> values) {
    GateKey key{ins.name, std::move(values), ins.ctrls, ins.dagger, ins.ctrl_state};
    const bool findable = gate_key_findable(key);
    std::vector<std::complex<double>> m;
    if (const auto* hit = findable ? cache.lookup(key) : nullptr) {
        m = *hit;
    } else {
        m = base_gate_matrix(key.name, key.params);
        if (ins.dagger) m = dagger_matrix(m);
        if (findable) cache.insert(key, m);
    }
    const auto nt = static_cast<int32_t>(ins.targets.size());
    const auto nc = static_cast<int32_t>(ins.ctrls.size());
    if ((nt == 1 && m.size() == 4) || (nt == 2 && m.size() == 16)) return m;
    throw std::runtime_error("apply_gate_single_batch: unsupported configuration for gate " + ins.name +
                             " (targets=" + std::to_string(nt) + ", ctrls=" + std::to_string(nc) +
                             ", matrix_size=" + std::to_string(m.size()) + ")");
}

// Everything that can fail or touch the cache happens here, on the calling thread; applying the
// result only runs kernels.
inline PreparedGate prepare_gate(const CircuitInstruction& ins, GateMatrixCache& cache, int32_t b, int num_qubits) {
    check_instruction_qubits(ins, num_qubits);
    PreparedGate g;
    g.zeros = zero_state_controls(ins);
    std::vector<double> values = batch_parameter_slice(ins.name, parameter_values(ins.params), b);
    if (!ins.dagger) g.named = named_kernel(ins, g.args);
    if (g.named == NamedKernel::none) {
        g.matrix = gate_matrix(ins, cache, std::move(values));
        g.targets = ins.targets;
        g.ctrls = ins.ctrls;
    }
    return g;
}

template <class T>
void apply_named_gate(StateVector<T>& sv, NamedKernel kernel, const std::vector<int>& a) {
    switch (kernel) {
        case NamedKernel::x: apply_x_kernel(sv, a[0]); break;
        case NamedKernel::y: apply_y_kernel(sv, a[0]); break;
        case NamedKernel::z: apply_z_kernel(sv, a[0]); break;
        case NamedKernel::h: apply_h(sv, a[0]); break;
        case NamedKernel::s: apply_s_kernel(sv, a[0]); break;
        case NamedKernel::sdg: apply_sdg_kernel(sv, a[0]); break;
        case NamedKernel::t: apply_t(sv, a[0]); break;
        case NamedKernel::tdg: apply_tdg(sv, a[0]); break;
        case NamedKernel::cnot: apply_cnot_kernel(sv, a[0], a[1]); break;
        case NamedKernel::cz: apply_cz(sv, a[0], a[1]); break;
        case NamedKernel::swap: apply_swap(sv, a[0], a[1]); break;
        case NamedKernel::toffoli: apply_toffoli(sv, a[0], a[1], a[2]); break;
        case NamedKernel::none: break;
    }
}

// The generic kernel that fits the numbers of targets and controls (checked by gate_matrix).
template <class T>
void apply_matrix_gate(StateVector<T>& sv, const PreparedGate& g) {
    const auto& m = g.matrix;
    const size_t nc = g.ctrls.size();
    if (m.size() == 4) {
        const Matrix2<T> m2 = split_matrix2<T>(m);
        if (nc == 0) apply_one_qubit_matrix_kernel(sv, g.targets[0], m2);
        else if (nc == 1) apply_controlled_one_qubit_matrix_kernel(sv, g.ctrls[0], g.targets[0], m2);
        else apply_multi_controlled_one_qubit_matrix_kernel(sv, g.ctrls, g.targets[0], m2);
        return;
    }
    if (nc == 0) apply_two_qubit_matrix(sv, g.targets[0], g.targets[1], m);
    else apply_controlled_two_qubit_matrix(sv, m, g.targets[0], g.targets[1], g.ctrls);
}

template <class T>
void apply_prepared_gate(StateVector<T>& sv, const PreparedGate& g) {
    for (int q : g.zeros) apply_x_kernel(sv, q);
    if (g.named != NamedKernel::none) apply_named_gate(sv, g.named, g.args);
    else apply_matrix_gate(sv, g);
    for (int q : g.zeros) apply_x_kernel(sv, q);
}

template <class T>
void apply_gate_single_batch(StateVector<T>& sv, const CircuitInstruction& ins, GateMatrixCache& cache,
                             int32_t b) {
    if (is_ignored_instruction(ins.name)) return;
    apply_prepared_gate(sv, prepare_gate(ins, cache, b, static_cast<int>(sv.num_qubits)));
}
