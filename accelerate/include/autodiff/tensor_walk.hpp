// The tensor engine's walk over a circuit: the parameter tensor and its rows, the checks made before
// the state exists, one instruction's gate contracted into the state, and the final-state walk.
#pragma once

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/utils/pybind.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/gate_tensors.hpp"
#include "autodiff/tensor_admission.hpp"
#include "autodiff/tensor_reset.hpp"
#include "autodiff/tensor_state.hpp"
#include "circuit/circuit_data.hpp"
#include "circuit/record_snapshot.hpp"
#include "circuit/validation.hpp"
#include "gates/gate_library.hpp"
#include "runtime/heap_release.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"

// The Python tensor itself (same storage and autograd identity), or a tensor laid over the raw
// buffer without copying it; the latter requires no gradients and never frees the buffer.
inline at::Tensor get_parameter_tensor(const CircuitData& circuit) {
    if (circuit.param_tensor) {
        py::gil_scoped_acquire gil;
        py::object obj = py::reinterpret_borrow<py::object>(circuit.param_tensor);
        py::detail::make_caster<at::Tensor> caster;
        if (!caster.load(obj, true))
            throw py::cast_error("Unable to cast Python instance of type " +
                                 py::str(py::type::handle_of(obj)).cast<std::string>() +
                                 " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or "
                                 "compile in debug mode for details)");
        return py::detail::cast_op<at::Tensor>(std::move(caster));
    }
    if (!circuit.param_data)
        throw std::invalid_argument(
            "tensor mode (use_param_tensor) needs param_tensor or param_data; both are null");
    const auto type = static_cast<at::ScalarType>(readable_buffer_code(circuit.param_dtype));
    return torch::from_blob(circuit.param_data, circuit.param_shape,
                            at::TensorOptions().dtype(type).requires_grad(false));
}

// The parameter row of an `is_parametric` instruction in tensor mode: [K] unbatched, [B, k]
// (or [B, K] from a three-axis tensor) batched.
inline at::Tensor tensor_mode_row(const at::Tensor& params, int32_t row_index, int32_t param_count,
                           int32_t batch_size, at::ScalarType dtype) {
    at::Tensor row = params.select(0, row_index);
    if (params.dim() == 3) {
        if (batch_size < 2) row = row.select(0, 0);
    } else if (batch_size >= 2 && param_count != 0) {
        row = row.reshape({batch_size, param_count});
    }
    return row.to(real_type(dtype));
}

// Qubits of every instruction the walk will apply, checked before the state is made: indices
// in range and distinct, and few enough letters for the contraction.
inline void check_circuit_qubits(const CircuitData& circuit) {
    const int32_t n = circuit.num_qubits;
    for (const CircuitInstruction& ins : circuit.instructions) {
        if (is_reset(ins.name)) {
            if (!ins.targets.empty()) check_qubit_index(ins.name, ins.targets[0], n);
        } else if (!is_measure(ins.name) && !is_no_op(ins.name)) {
            check_instruction_qubits(ins, n);
            check_einsum_letters(ins.name, n, ins.targets.size() + ins.ctrls.size());
        }
    }
}

inline std::vector<int> gate_qubits_of(const CircuitInstruction& ins) {
    std::vector<int> qubits = ins.targets;
    qubits.insert(qubits.end(), ins.ctrls.begin(), ins.ctrls.end());
    return qubits;
}

// Zero-state controls flipped around the contraction of `gate`; each contraction is a step.
inline void apply_instruction_gate(at::Tensor& state, const CircuitInstruction& ins, const at::Tensor& gate,
                            int32_t num_qubits, int32_t batch_size, HeapRelease& heap) {
    const std::vector<int> flips = zero_state_controls(ins);
    const auto flip_all = [&] {
        for (int q : flips) {
            apply_x_gate_torch(state, q, num_qubits, batch_size);
            heap.after_step();
        }
    };
    flip_all();
    state = apply_gate_torch(state, gate, gate_qubits_of(ins), num_qubits, batch_size);
    heap.after_step();
    flip_all();
}

inline at::Tensor conjugate_transpose(const at::Tensor& gate, int32_t batch_size) {
    if (batch_size < 2) return gate.conj().t();
    return gate.conj().transpose(-2, -1);
}

// The final state of a circuit whose qubits have been checked, walked from |0...0> in an admission
// of its own; `batch` is the call's batch count, `params` the parameter tensor in tensor mode.
// RESET draws from the calling thread's generator, whatever the caller's seed.
inline at::Tensor final_state_torch(const CircuitData& circuit, const at::Tensor& params, int32_t batch,
                                    at::ScalarType dtype) {
    const int32_t n = circuit.num_qubits;
    const bool tensor_mode = circuit.use_param_tensor;
    const uint64_t admitted = tensor_walk_bytes(circuit, params, n, batch, false, dtype);
    MemoryAdmission().reserve("tensor walk", admitted);
    HeapRelease heap(admitted, tensor_step_bytes(circuit, n, batch, false, dtype),
                     tensor_state_bytes(n, batch, dtype));
    at::Tensor state = make_zero_state_torch(n, batch, dtype);

    int32_t row = 0;
    for (const CircuitInstruction& ins : circuit.instructions) {
        check_interrupt();
        if (is_reset(ins.name)) {
            if (ins.targets.empty()) continue;
            reset_qubit_torch(state, ins.targets[0], n, batch, tensor_thread_generator(),
                              thread_reset_distribution);
            heap.after_step();
            continue;
        }
        if (is_measure(ins.name) || is_no_op(ins.name)) continue;

        at::Tensor gate;
        if (!tensor_mode) {
            gate = value_mode_gate_tensor(ins, batch, dtype);
        } else if (ins.is_parametric) {
            const int32_t k = gate_param_count(ins.name);
            gate = compute_gate_tensor_torch(ins.name, tensor_mode_row(params, row, k, batch, dtype),
                                             batch, dtype);
            ++row;
        } else {
            // the same for every row: one [d, d] gate shared by the whole batch
            gate = compute_gate_tensor_torch(ins.name, at::Tensor(), 0, dtype);
        }
        if (tensor_mode && ins.dagger) gate = conjugate_transpose(gate, batch);
        apply_instruction_gate(state, ins, gate, n, batch, heap);
    }
    return flat_state_torch(state, n, batch);
}
