// The tensor engine's state: one complex tensor, its precision, and gates applied to it as einsum
// contractions.
//
// Every step is an ordinary out-of-place tensor operation, so autograd records it and a final
// state built from gates that depend on a parameter tensor carries the gradient path back to it.
//
// Layout: bit q of an amplitude index is qubit q; a state is [2^n] unbatched or [B, 2^n] with
// B >= 2 batches. Between gates the walks keep it as qubit axes, [2, ..., 2] or [B, 2, ..., 2]
// (axis j after the batch axis is qubit n-1-j), in whatever memory order the last contraction
// left; the flat form is made only where amplitudes are read by index or handed out. A gate
// tensor is [d, d] or [B, d, d] (row = output, column = input) over a list of gate qubits whose
// first entry is the least significant bit of the row and column index.
#pragma once

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <torch/csrc/autograd/generated/variable_factories.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A call's precision is its complex type, `dtype` (complex64 or complex128), handed to every
// helper that makes a tensor; helpers working on a state take the state's own type. Nothing is
// kept per thread, so Python code run inside a call (a tensor subclass's dim(), a signal handler
// between gates) may make calls of its own in the other precision.
inline at::ScalarType complex_type(bool use_float32) {
    return use_float32 ? at::kComplexFloat : at::kComplexDouble;
}
// float32 or float64: the type of the parameter rows that go with `dtype`.
inline at::ScalarType real_type(at::ScalarType dtype) { return c10::toRealValueType(dtype); }

// State axes take letters from the front, new gate output axes from the back. 'E' is left out.
inline constexpr char einsum_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr int32_t kEinsumLetters = 51;

// A gate needs one letter per state qubit and one per gate qubit; more cannot be written.
inline void check_einsum_letters(const std::string& name, int32_t num_qubits,
                                 size_t gate_qubits) {
    if (static_cast<int64_t>(num_qubits) + static_cast<int64_t>(gate_qubits) > kEinsumLetters)
        throw std::invalid_argument("Gate " + name + ": " + std::to_string(num_qubits) +
                                    " state qubits and " + std::to_string(gate_qubits) +
                                    " gate qubits exceed the " + std::to_string(kEinsumLetters) +
                                    "-letter limit of the contraction");
}

inline at::Tensor make_zero_state_torch(int32_t num_qubits, int32_t batch_size, at::ScalarType dtype) {
    if (num_qubits < 0 || num_qubits > kEinsumLetters)
        throw std::invalid_argument("num_qubits " + std::to_string(num_qubits) +
                                    " out of range 0.." + std::to_string(kEinsumLetters));
    const int64_t size = int64_t{1} << num_qubits;
    const auto options = at::TensorOptions().dtype(dtype);
    if (batch_size < 2) {
        at::Tensor state = torch::zeros({size}, options);
        state.select(0, 0).copy_(at::scalar_tensor(1, options));
        return state;
    }
    at::Tensor state = torch::zeros({batch_size, size}, options);
    state.index_put_({at::indexing::Slice(), 0}, 1.0);
    return state;
}

inline std::vector<int64_t> state_axes_shape(int32_t num_qubits, int32_t batch_size) {
    std::vector<int64_t> shape;
    if (batch_size >= 2) shape.push_back(batch_size);
    shape.insert(shape.end(), num_qubits, 2);
    return shape;
}

// The flat [2^n] / [B, 2^n] form of a state, contiguous: a contraction result is copied once
// here instead of after every gate; a state already flat is returned as it is.
inline at::Tensor flat_state_torch(const at::Tensor& state, int32_t num_qubits,
                                   int32_t batch_size) {
    const int64_t size = int64_t{1} << num_qubits;
    std::vector<int64_t> shape{size};
    if (batch_size >= 2) shape.insert(shape.begin(), batch_size);
    if (state.sizes() == at::IntArrayRef(shape) && state.is_contiguous()) return state;
    return state.reshape(shape).contiguous();
}

// One contraction of `gate` into `state` (flat or as qubit axes) over `gate_qubits` (no qubit
// twice, all below n); the result is the contraction's own output, as qubit axes, uncopied.
// A batched state takes one gate per row, or one [d, d] gate shared by every row: a fixed gate
// is then a single product over all rows rather than one per row.
// Example, n = 3, qubits [0, 2]: "ZYac, abc->ZbY"; batched "...ZYac, ...abc->...ZbY", shared
// "ZYac, ...abc->...ZbY".
inline at::Tensor apply_gate_torch(const at::Tensor& state, const at::Tensor& gate,
                                   const std::vector<int>& gate_qubits, int32_t num_qubits,
                                   int32_t batch_size) {
    const bool batched = batch_size >= 2;
    const auto k = static_cast<int32_t>(gate_qubits.size());
    at::Tensor g = gate;
    bool per_row = batched && gate.dim() != 2;
    const int64_t d = int64_t{1} << k;
    if (batched && !per_row && (gate.size(0) != d || gate.size(1) != d)) {
        // a shared gate of the wrong size fails in the view as its copies per row would
        g = gate.unsqueeze(0).expand({batch_size, -1, -1});
        per_row = true;
    }
    std::vector<int64_t> gate_shape;
    if (per_row) gate_shape.push_back(batch_size);
    gate_shape.insert(gate_shape.end(), 2 * k, 2);

    // State axis j is qubit n-1-j.
    const std::string letters(einsum_alphabet, num_qubits);
    std::string out = letters;
    std::string gate_out;
    std::string gate_in;
    for (int32_t j = 0; j < k; ++j) {
        const int q = gate_qubits[k - 1 - j];
        const char fresh = einsum_alphabet[kEinsumLetters - 1 - j];
        gate_out += fresh;
        gate_in += letters[num_qubits - 1 - q];
        out[num_qubits - 1 - q] = fresh;
    }
    const std::string ellipsis = batched ? "..." : "";
    const std::string equation = (per_row ? ellipsis : "") + gate_out + gate_in + ", " +
                                 ellipsis + letters + "->" + ellipsis + out;

    return at::einsum(equation, {g.view(gate_shape),
                                 state.view(state_axes_shape(num_qubits, batch_size))});
}

inline at::Tensor matrix_to_tensor_torch(const std::complex<double>* data, int32_t rows,
                                         int32_t cols, at::ScalarType dtype) {
    return at::from_blob(const_cast<std::complex<double>*>(data), {rows, cols},
                         at::TensorOptions().dtype(at::kComplexDouble))
        .clone()
        .to(dtype);
}

inline void apply_x_gate_torch(at::Tensor& state, int qubit, int32_t num_qubits,
                               int32_t batch_size) {
    static const std::complex<double> x_entries[4] = {{0, 0}, {1, 0}, {1, 0}, {0, 0}};
    at::Tensor x = at::from_blob(const_cast<std::complex<double>*>(x_entries), {4},
                                 at::TensorOptions().dtype(at::kComplexDouble))
                       .clone()
                       .to(state.scalar_type())
                       .view({2, 2});
    state = apply_gate_torch(state, x, {qubit}, num_qubits, batch_size);
}
