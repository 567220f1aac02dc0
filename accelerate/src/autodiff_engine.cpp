// autodiff_engine: final states and shot sampling on tensors of the tensor library. In tensor mode
// every parametric gate is built from a row of the circuit's parameter tensor, so the final state
// carries the autograd history back to it.
#include <pybind11/pybind11.h>
#include <torch/csrc/utils/pybind.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/tensor_ops.hpp"
#include "circuit/circuit_data.hpp"
#include "circuit/parameter_batches.hpp"
#include "circuit/validation.hpp"

namespace py = pybind11;

// The final state as Python sees it: the tensor library's own conversion, announced as
// torch.Tensor in the generated signature.
struct StateTensor {
    at::Tensor tensor;
};

namespace pybind11::detail {
template <>
struct type_caster<StateTensor> {
    PYBIND11_TYPE_CASTER(StateTensor, _("torch.Tensor"));
    bool load(handle, bool) { return false; }
    static handle cast(const StateTensor& value, return_value_policy policy, handle parent) {
        return make_caster<at::Tensor>::cast(value.tensor, policy, parent);
    }
};
}  // namespace pybind11::detail

namespace {

// Scalar-type code of a raw parameter buffer: the low 8 bits, read as a signed code.
at::ScalarType buffer_scalar_type(int32_t param_dtype) {
    const int code = static_cast<int8_t>(param_dtype & 0xFF);
    if (code < 0 || code >= static_cast<int>(at::ScalarType::NumOptions))
        throw std::invalid_argument("param_dtype " + std::to_string(param_dtype) +
                                    ": low 8 bits (" + std::to_string(code) +
                                    ") name no scalar type");
    return static_cast<at::ScalarType>(code);
}

// The Python tensor itself (same storage and autograd identity), or a tensor laid over the raw
// buffer without copying it; the latter requires no gradients and never frees the buffer.
at::Tensor get_parameter_tensor(const CircuitData& circuit) {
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
    const at::ScalarType type = buffer_scalar_type(circuit.param_dtype);
    return torch::from_blob(circuit.param_data, circuit.param_shape,
                            at::TensorOptions().dtype(type).requires_grad(false));
}

// The parameter row of an `is_parametric` instruction in tensor mode: [K] unbatched, [B, k]
// (or [B, K] from a three-axis tensor) batched.
at::Tensor tensor_mode_row(const at::Tensor& params, int32_t row_index, int32_t param_count,
                           int32_t batch_size) {
    at::Tensor row = params.select(0, row_index);
    if (params.dim() == 3) {
        if (batch_size < 2) row = row.select(0, 0);
    } else if (batch_size >= 2 && param_count != 0) {
        row = row.reshape({batch_size, param_count});
    }
    return row.to(real_type());
}

// Qubits of every instruction the walk will apply, checked before the state is made: indices
// in range and distinct, and few enough letters for the contraction.
void check_circuit_qubits(const CircuitData& circuit) {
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

std::vector<int> gate_qubits_of(const CircuitInstruction& ins) {
    std::vector<int> qubits = ins.targets;
    qubits.insert(qubits.end(), ins.ctrls.begin(), ins.ctrls.end());
    return qubits;
}

// Zero-state controls flipped around the contraction of `gate`.
void apply_instruction_gate(at::Tensor& state, const CircuitInstruction& ins,
                            const at::Tensor& gate, int32_t num_qubits, int32_t batch_size) {
    const std::vector<int> flips = zero_state_ctrls(ins.ctrls, ins.ctrl_state);
    for (int q : flips) apply_x_gate_torch(state, q, num_qubits, batch_size);
    state = apply_gate_torch(state, gate, gate_qubits_of(ins), num_qubits, batch_size);
    for (int q : flips) apply_x_gate_torch(state, q, num_qubits, batch_size);
}

at::Tensor conjugate_transpose(const at::Tensor& gate, int32_t batch_size) {
    if (batch_size < 2) return gate.conj().t();
    return gate.conj().transpose(-2, -1);
}

}  // namespace

at::Tensor gradient_cal_states_cpp(const CircuitData& circuit, bool use_float32) {
    thread_use_float32 = use_float32;
    const int32_t n = circuit.num_qubits;
    const bool tensor_mode = circuit.use_param_tensor;
    at::Tensor params;
    if (tensor_mode) params = get_parameter_tensor(circuit);
    const int32_t batch = compute_batch_size(circuit);
    check_circuit_qubits(circuit);
    at::Tensor state = make_zero_state_torch(n, batch);

    int32_t row = 0;
    for (const CircuitInstruction& ins : circuit.instructions) {
        if (is_reset(ins.name)) {
            if (ins.targets.empty()) continue;
            prepare_thread_generator();
            reset_qubit_torch(state, ins.targets[0], n, batch, thread_generator,
                              thread_distribution);
            continue;
        }
        if (is_measure(ins.name) || is_no_op(ins.name)) continue;

        at::Tensor gate;
        if (!tensor_mode) {
            gate = value_mode_gate_tensor(ins, batch);
        } else if (ins.is_parametric) {
            const int32_t k = gate_param_count(ins.name);
            gate = compute_gate_tensor_torch(ins.name, tensor_mode_row(params, row, k, batch),
                                             batch);
            ++row;
        } else {
            gate = compute_gate_tensor_torch(ins.name, at::Tensor(), batch);
        }
        if (tensor_mode && ins.dagger) gate = conjugate_transpose(gate, batch);
        apply_instruction_gate(state, ins, gate, n, batch);
    }
    return state;
}

void bind_autodiff_engine(py::module_& m) {
    m.def(
        "gradient_cal_states_cpp",
        [](CircuitData& circuit, bool use_float32) {
            return StateTensor{gradient_cal_states_cpp(circuit, use_float32)};
        },
        py::arg("circuit_data"), py::arg("use_float32") = false,
        "C++ implementation of gradient simulation");
}

PYBIND11_MODULE(autodiff_engine, m) { bind_autodiff_engine(m); }
