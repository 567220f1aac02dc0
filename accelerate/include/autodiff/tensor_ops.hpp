// Tensor engine building blocks: the state as one complex tensor, gates as einsum contractions,
// differentiable gate tensors, RESET and the value-mode matrices.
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

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/random.hpp"
#include "gates/gate_library.hpp"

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

// Controls whose control-state character is '0', in `ctrls` order.
inline std::vector<int> zero_state_ctrls(const std::vector<int>& ctrls,
                                         const std::string& ctrl_state) {
    std::vector<int> zeros;
    for (size_t i = 0; i < ctrls.size() && i < ctrl_state.size(); ++i)
        if (ctrl_state[i] == '0') zeros.push_back(ctrls[i]);
    return zeros;
}

namespace tensor_detail {

// The builders' own failure for a name they do not know, recorded at the location callers of
// the engine have always seen for it.
[[noreturn]] inline void unsupported_gate(const char* function, uint32_t line,
                                          const std::string& message) {
    c10::detail::torchCheckFail(function, "accelerate/src/autodiff_engine", line, message);
}

struct Units {
    at::Tensor i;
    at::Tensor minus_i;
};

inline Units make_units(at::ScalarType dtype) {
    const auto real = at::TensorOptions().dtype(real_type(dtype));
    const at::Tensor zero = at::zeros({}, real);
    const at::Tensor one = at::ones({}, real);
    return {at::complex(zero, one), at::complex(zero, -one)};
}

// Parameter j: axis 0 unbatched, axis 1 batched.
inline at::Tensor param(const at::Tensor& p, int64_t j, int32_t batch_size) {
    return p.select(batch_size >= 2 ? 1 : 0, j);
}

inline at::Tensor filled(double value, int32_t batch_size, at::ScalarType dtype) {
    const auto options = at::TensorOptions().dtype(dtype);
    if (batch_size >= 2) return at::full({batch_size}, value, options);
    return at::scalar_tensor(value, options);
}

inline at::Tensor zeros_entry(int32_t batch_size, at::ScalarType dtype) {
    const auto options = at::TensorOptions().dtype(dtype);
    if (batch_size >= 2) return at::zeros({batch_size}, options);
    return at::zeros({}, options);
}

}  // namespace tensor_detail

inline at::Tensor make_matrix_2x2(const at::Tensor& e00, const at::Tensor& e01,
                                  const at::Tensor& e10, const at::Tensor& e11) {
    return at::stack({e00, e01, e10, e11}, -1);
}

inline at::Tensor stack_entries_4x4(const std::vector<at::Tensor>& entries) {
    return at::stack(entries, -1);
}

inline at::Tensor make_matrix_4x4(bool batched, int32_t batch_size,
                                  const std::vector<at::Tensor>& entries) {
    at::Tensor stacked = stack_entries_4x4(entries);
    if (batched) return stacked.reshape({batch_size, 4, 4});
    return stacked.reshape({4, 4});
}

// "P", "U1", "RX", "RY", "RZ", "U2", "U3", "U", "R".
inline at::Tensor compute_single_qubit_gate_torch(const std::string& name,
                                                  const at::Tensor& gate_params,
                                                  int32_t batch_size, at::ScalarType dtype) {
    using namespace tensor_detail;
    const at::Tensor p = gate_params.to(dtype);
    const Units u = make_units(dtype);
    auto par = [&](int64_t j) { return param(p, j, batch_size); };

    at::Tensor e00, e01, e10, e11;
    if (name == "P" || name == "U1") {
        const at::Tensor lambda = par(0);
        e00 = filled(1.0, batch_size, dtype);
        e01 = zeros_entry(batch_size, dtype);
        e10 = e01;
        e11 = at::exp(lambda * u.i);
    } else if (name == "RX") {
        const at::Tensor half = par(0) / 2;
        const at::Tensor c = at::cos(half), s = at::sin(half);
        e00 = c;
        e01 = s * u.minus_i;
        e10 = e01;
        e11 = c;
    } else if (name == "RY") {
        const at::Tensor half = par(0) / 2;
        const at::Tensor c = at::cos(half), s = at::sin(half);
        e00 = c;
        e01 = -s;
        e10 = s;
        e11 = c;
    } else if (name == "RZ") {
        const at::Tensor half = par(0) / 2;
        const at::Tensor c = at::cos(half), s = at::sin(half);
        e00 = c - s * u.i;
        e01 = zeros_entry(batch_size, dtype);
        e10 = e01;
        e11 = c + s * u.i;
    } else if (name == "U2") {
        const at::Tensor phi = par(0), lambda = par(1);
        const at::Tensor rt = filled(kInvSqrt2, batch_size, dtype);
        e00 = rt;
        e01 = (-rt) * at::exp(lambda * u.i);
        e10 = rt * at::exp(phi * u.i);
        e11 = rt * at::exp((phi + lambda) * u.i);
    } else if (name == "U3" || name == "U") {
        const at::Tensor half = par(0) / 2;
        const at::Tensor phi = par(1), lambda = par(2);
        const at::Tensor c = at::cos(half), s = at::sin(half);
        e00 = c;
        e01 = (-at::exp(lambda * u.i)) * s;
        e10 = at::exp(phi * u.i) * s;
        e11 = at::exp((phi + lambda) * u.i) * c;
    } else if (name == "R") {
        const at::Tensor half = par(0) / 2;
        const at::Tensor phi = par(1);
        const at::Tensor c = at::cos(half), s = at::sin(half);
        e00 = c;
        e01 = (at::exp(phi * u.minus_i) * s) * u.minus_i;
        e10 = (at::exp(phi * u.i) * s) * u.minus_i;
        e11 = c;
    } else {
        unsupported_gate("compute_single_qubit_gate_torch", 487,
                         "Unsupported single-qubit gate with params: " + name);
    }
    const at::Tensor m = make_matrix_2x2(e00, e01, e10, e11);
    if (batch_size < 2) return m.reshape({2, 2});
    return m.reshape({batch_size, 2, 2});
}

// Controlled one-qubit gates (control on index bit 1) and the two-qubit rotations.
inline at::Tensor compute_controlled_gate_torch(const std::string& name,
                                                const at::Tensor& gate_params,
                                                int32_t batch_size, at::ScalarType dtype) {
    using namespace tensor_detail;
    const Units u = make_units(dtype);
    const at::Tensor p = gate_params.to(dtype);
    const at::Tensor one = filled(1.0, batch_size, dtype);
    const at::Tensor zero = zeros_entry(batch_size, dtype);
    auto par = [&](int64_t j) { return param(p, j, batch_size); };
    auto half_angle = [&](at::Tensor& c, at::Tensor& s) {
        const at::Tensor half = par(0) / 2;
        c = at::cos(half);
        s = at::sin(half);
    };

    // Row-major e00 .. e33; the controlled gates start from the identity on rows 0 and 1.
    std::vector<at::Tensor> e(16, zero);
    e[0] = one;
    e[5] = one;
    at::Tensor c, s;
    auto block = [&](at::Tensor e22, at::Tensor e23, at::Tensor e32, at::Tensor e33) {
        e[10] = std::move(e22);
        e[11] = std::move(e23);
        e[14] = std::move(e32);
        e[15] = std::move(e33);
    };
    if (name == "CP" || name == "CU1") {
        block(one, zero, zero, at::exp(par(0) * u.i));
    } else if (name == "CRX") {
        half_angle(c, s);
        const at::Tensor off = s * u.minus_i;
        block(c, off, off, c);
    } else if (name == "CRY") {
        half_angle(c, s);
        block(c, -s, s, c);
    } else if (name == "CRZ") {
        half_angle(c, s);
        block(c - s * u.i, zero, zero, c + s * u.i);
    } else if (name == "CU2") {
        const at::Tensor phi = par(0), lambda = par(1);
        const at::Tensor rt = filled(kInvSqrt2, batch_size, dtype);
        block(rt, (-rt) * at::exp(lambda * u.i), rt * at::exp(phi * u.i),
              rt * at::exp((phi + lambda) * u.i));
    } else if (name == "CU3" || name == "CU") {
        half_angle(c, s);
        const at::Tensor phi = par(1), lambda = par(2);
        at::Tensor gamma = at::scalar_tensor(0.0, at::TensorOptions().dtype(dtype));
        if (name == "CU" && p.size(batch_size >= 2 ? 1 : 0) >= 4) gamma = par(3);
        const at::Tensor g = at::exp(gamma * u.i);
        block(g * c, ((-g) * at::exp(lambda * u.i)) * s, (g * at::exp(phi * u.i)) * s,
              (g * at::exp((phi + lambda) * u.i)) * c);
    } else if (name == "RZZ" || name == "IZZ" || name == "ISINGZZ") {
        half_angle(c, s);
        e[0] = e[15] = c - s * u.i;
        e[5] = e[10] = c + s * u.i;
    } else if (name == "RXX") {
        half_angle(c, s);
        e[0] = e[5] = e[10] = e[15] = c;
        e[3] = e[6] = e[9] = e[12] = s * u.minus_i;
    } else if (name == "RYY") {
        half_angle(c, s);
        e[0] = e[5] = e[10] = e[15] = c;
        e[3] = e[12] = s * u.i;
        e[6] = e[9] = s * u.minus_i;
    } else {
        unsupported_gate("compute_controlled_gate_torch", 648,
                         "Unsupported controlled gate with params: " + name);
    }
    return make_matrix_4x4(batch_size > 1, batch_size, e);
}

namespace tensor_detail {

inline bool is_two_qubit_parametric(const std::string& name) {
    static const char* const names[] = {"CP",  "CU1", "CRX", "CRY", "CRZ",     "CU2", "CU3",
                                        "CU",  "RZZ", "IZZ", "ISINGZZ", "RXX", "RYY"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// The fixed gates the tensor engine knows; their matrices are the gate library's.
inline bool is_const_gate(const std::string& name) {
    static const char* const names[] = {"H",  "X",     "Y",    "Z",       "S",   "SDG", "T",
                                        "TDG", "CX",   "CNOT", "CY",      "CZ",  "SWAP", "I",
                                        "TOFFOLI", "CCX", "SX", "ID", "SY", "ISWAP", "CH",
                                        "CSWAP"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

}  // namespace tensor_detail

// The gate tensor of one instruction name; `gate_params` may be undefined for a fixed gate.
inline at::Tensor compute_gate_tensor_torch(const std::string& name, const at::Tensor& gate_params,
                                            int32_t batch_size, at::ScalarType dtype) {
    if (gate_param_count(name) > 0) {
        if (tensor_detail::is_two_qubit_parametric(name))
            return compute_controlled_gate_torch(name, gate_params, batch_size, dtype);
        return compute_single_qubit_gate_torch(name, gate_params, batch_size, dtype);
    }
    if (!tensor_detail::is_const_gate(name))
        throw std::runtime_error("Unknown const gate: " + name);
    const GateMatrix m = gate_matrix(name, nullptr, nullptr);
    const auto d = static_cast<int32_t>(std::sqrt(static_cast<double>(m.size())));
    at::Tensor gate = matrix_to_tensor_torch(m.data(), d, d, dtype);
    if (batch_size < 2) return gate;
    return gate.unsqueeze(0).expand({batch_size, -1, -1}).contiguous();
}

// ---- RESET -------------------------------------------------------------------------------------

// The engine's own per-thread generator, for RESET in the final-state walk. Seeded at the
// thread's first RESET, kept across calls.
inline thread_local std::mt19937 thread_generator;
inline thread_local UniformDistribution thread_distribution;
inline thread_local bool thread_generator_ready = false;

inline void seed_thread_generator() { thread_generator.seed(random_device_seed()); }

// The flag goes first, so a failing random device is not asked again by this thread.
inline void prepare_thread_generator() {
    if (thread_generator_ready) return;
    thread_generator_ready = true;
    seed_thread_generator();
    thread_distribution = UniformDistribution{0.0, 1.0};
}

inline constexpr double kProbabilityFloor = 1e-15;

// |a_i|^2 in the state's own real type, widened afterwards; contiguous float64 in index order,
// whichever form the state is held in.
inline at::Tensor probabilities_torch(const at::Tensor& state) {
    const at::Tensor re = at::real(state);
    const at::Tensor im = at::imag(state);
    return (re * re + im * im).to(at::kDouble).contiguous();
}

// Sum over the indices whose bit `qubit` is clear, in increasing index order.
inline double probability_of_zero(const double* probs, int64_t size, int qubit) {
    const int64_t bit = int64_t{1} << qubit;
    double p0 = 0.0;
    for (int64_t i = 0; i < size; ++i)
        if (!(i & bit)) p0 += probs[i];
    return p0;
}

// p0 of `qubit` in every row (one row when unbatched): the squares in the state's own real type,
// summed in double.
inline std::vector<double> zero_probabilities_torch(const at::Tensor& state, int qubit, int32_t num_qubits,
                                                    int32_t batch_size) {
    const int64_t rows = batch_size >= 2 ? batch_size : 1;
    const int64_t size = int64_t{1} << num_qubits;
    const at::Tensor probs = probabilities_torch(state);
    const double* data = probs.data_ptr<double>();
    std::vector<double> p0(rows);
    for (int64_t b = 0; b < rows; ++b) p0[b] = probability_of_zero(data + b * size, size, qubit);
    return p0;
}

// 1/sqrt(p) for the probability p of `outcome` (p0 for 0, 1 - p0 for 1); 0 at or below the floor.
inline double outcome_scale(double p0, int32_t outcome) {
    const double p = outcome ? 1.0 - p0 : p0;
    return p > kProbabilityFloor ? 1.0 / std::sqrt(p) : 0.0;
}

// Projects every row on its outcome of a draw against its p0 and returns `qubit` to |0>, leaving
// the state as qubit axes. The projection is a constant, so a gradient passes it as a fixed linear
// map.
inline void reset_to_outcomes_torch(at::Tensor& state, int qubit, int32_t num_qubits, int32_t batch_size,
                                    const std::vector<int32_t>& outcomes, const std::vector<double>& p0) {
    std::vector<std::complex<double>> buffer;
    buffer.reserve(4 * outcomes.size());
    for (size_t b = 0; b < outcomes.size(); ++b) {
        const double s = outcome_scale(p0[b], outcomes[b]);
        const bool one = outcomes[b] == 1;
        buffer.insert(buffer.end(), {one ? 0.0 : s, one ? s : 0.0, 0.0, 0.0});
    }
    std::vector<int64_t> shape{2, 2};
    if (batch_size >= 2) shape.insert(shape.begin(), batch_size);
    const at::Tensor projection =
        at::from_blob(buffer.data(), shape, at::TensorOptions().dtype(at::kComplexDouble))
            .to(state.scalar_type(), false, /*copy=*/true);
    state = apply_gate_torch(state, projection, {qubit}, num_qubits, batch_size);
}

// Measures `qubit` in every row (one draw each, row 0 first, all before the projection) and
// returns it to |0>.
inline void reset_qubit_torch(at::Tensor& state, int qubit, int32_t num_qubits, int32_t batch_size,
                              std::mt19937& generator, const UniformDistribution& distribution) {
    const std::vector<double> p0 = zero_probabilities_torch(state, qubit, num_qubits, batch_size);
    std::vector<int32_t> outcomes(p0.size());
    for (size_t b = 0; b < p0.size(); ++b) outcomes[b] = reset_outcome(distribution(generator), p0[b]);
    reset_to_outcomes_torch(state, qubit, num_qubits, batch_size, outcomes, p0);
}

// ---- value mode --------------------------------------------------------------------------------

// `base` on the high corner, identity elsewhere: the added controls are the high index bits.
inline GateMatrix add_control_qubits(const GateMatrix& base, int32_t num_controls) {
    const auto d = static_cast<int64_t>(std::sqrt(static_cast<double>(base.size())));
    const int64_t dim = d << num_controls;
    GateMatrix result(static_cast<size_t>(dim * dim));
    if (num_controls >= 1)
        for (int64_t i = 0; i < dim - d; ++i) result[i * dim + i] = 1.0;
    for (int64_t r = 0; r < d; ++r)
        for (int64_t c = 0; c < d; ++c)
            result[(dim - d + r) * dim + (dim - d + c)] = base[r * d + c];
    return result;
}

// One constant gate tensor (one axis; per batch element when the parameters are batched).
inline at::Tensor value_mode_gate_tensor(const CircuitInstruction& ins, int32_t batch_size,
                                         at::ScalarType dtype) {
    std::vector<GateMatrix> matrices;
    if (ins.is_parametric) {
        const std::vector<double> values = parameter_values(ins.params);
        const int32_t k = gate_param_count(ins.name);
        const size_t groups = k == 0 ? 0 : values.size() / static_cast<size_t>(k);
        if (batch_size == 0 || k == 0 || groups < 2) {
            matrices.push_back(gate_matrix(ins.name, values));
        } else {
            for (int32_t b = 0; b < batch_size; ++b) {
                const size_t j = std::min(static_cast<size_t>(b), groups - 1);
                const double* first = values.data() + k * j;
                matrices.push_back(gate_matrix(ins.name, first, first + k));
            }
        }
    } else if (!ins.matrix.empty()) {
        matrices.push_back(ins.matrix);
    } else {
        matrices.push_back(gate_matrix(ins.name, nullptr, nullptr));
    }

    if (!ins.ctrls.empty()) {
        const auto nt = static_cast<int32_t>(ins.targets.size());
        const auto nc = static_cast<int32_t>(ins.ctrls.size());
        for (GateMatrix& m : matrices) {
            const double side = std::trunc(std::sqrt(static_cast<double>(m.size())));
            const auto q = static_cast<int32_t>(std::log2(side));
            const int32_t covered = q - nt;
            if (covered >= 0 && covered < nc) m = add_control_qubits(m, nc - covered);
        }
    }

    std::vector<std::complex<double>> buffer;
    const size_t copies = batch_size >= 2 && matrices.size() == 1 ? batch_size : 1;
    for (size_t c = 0; c < copies; ++c)
        for (const GateMatrix& m : matrices) buffer.insert(buffer.end(), m.begin(), m.end());
    at::Tensor gate = at::from_blob(buffer.data(), {static_cast<int64_t>(buffer.size())},
                                    at::TensorOptions().dtype(at::kComplexDouble))
                          .clone()
                          .to(dtype);
    if (ins.dagger) {
        const int32_t per_element =
            static_cast<int32_t>(buffer.size()) / std::max<int32_t>(batch_size, 1);
        const auto d = static_cast<int64_t>(std::sqrt(static_cast<double>(per_element)));
        if (batch_size >= 2)
            gate = gate.view({batch_size, d, d}).conj().transpose(-2, -1);
        else
            gate = gate.view({d, d}).conj().t();
        gate = gate.reshape({-1});
    }
    return gate;
}
