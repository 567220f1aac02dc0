// Gate tensors of the tensor engine: differentiable ones built from a parameter tensor, and the
// constant ones of value mode, whose entries are the gate library's matrices.
#pragma once

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <torch/csrc/autograd/generated/variable_factories.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/tensor_state.hpp"
#include "circuit/circuit_data.hpp"
#include "circuit/parameter_batches.hpp"
#include "gates/gate_library.hpp"

namespace tensor_detail {

// The builders' own failure for a name they do not know, recorded at the location callers of
// the engine have always seen for it.
[[noreturn]] inline void unsupported_gate(const char* function, uint32_t line,
                                          const std::string& message) {
    // torchCheckFail throws c10::Error and does not return, so the default branches that call this
    // never reach the stacking code with undefined entry tensors.
    c10::detail::torchCheckFail(function, "accelerate/src/autodiff_engine", line, message);
}

// Zero-dimensional complex constants i and -i. Having no axes, they broadcast against a scalar
// entry as well as against a [B] column of entries.
struct Units {
    at::Tensor i;
    at::Tensor minus_i;
};

// at::complex needs two real inputs of one type and derives the complex type from them. The parts
// are therefore made in the real type matching `dtype`, which keeps complex64 gates from being
// widened.
inline Units make_units(at::ScalarType dtype) {
    const auto real = at::TensorOptions().dtype(real_type(dtype));
    const at::Tensor zero = at::zeros({}, real);
    const at::Tensor one = at::ones({}, real);
    return {at::complex(zero, one), at::complex(zero, -one)};
}

// Parameter j: axis 0 unbatched, axis 1 batched.
inline at::Tensor param(const at::Tensor& p, int64_t j, int32_t batch_size) {
    // select drops the chosen axis, so the result is a scalar when unbatched and [B] when batched.
    // It is a differentiable view, which keeps the path back to the parameter tensor.
    return p.select(batch_size >= 2 ? 1 : 0, j);
}

// A constant entry in the shape a parameter entry has, [B] or no axes. at::stack demands equal
// shapes, so a bare scalar beside [B] entries would fail there.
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

// The gate table's formula for `name`; names outside the table have none and fall to the
// builders' failure.
inline TensorBuilder tensor_builder(const std::string& name) {
    const gate_detail::GateEntry* entry = gate_entry(name);
    return entry ? entry->tensor : TensorBuilder::matrix;
}

}  // namespace tensor_detail

// Entries come in row-major order. Stacking on the last axis gives [4] or [B, 4], so the batch
// axis stays in front and the caller's reshape puts each row's four values into its own matrix.
inline at::Tensor make_matrix_2x2(const at::Tensor& e00, const at::Tensor& e01,
                                  const at::Tensor& e10, const at::Tensor& e11) {
    return at::stack({e00, e01, e10, e11}, -1);
}

// `entries` holds 16 tensors in row-major order, entry (r, c) at 4 * r + c. All must have the same
// shape, [B] when `batched` is set and no axes otherwise.
inline at::Tensor make_matrix_4x4(bool batched, int32_t batch_size,
                                  const std::vector<at::Tensor>& entries) {
    at::Tensor stacked = at::stack(entries, -1);
    if (batched) return stacked.reshape({batch_size, 4, 4});
    return stacked.reshape({4, 4});
}

// The one-qubit formulas of the gate table ("P", "U1", "RX", "RY", "RZ", "U2", "U3", "U", "R").
inline at::Tensor compute_single_qubit_gate_torch(const std::string& name,
                                                  const at::Tensor& gate_params,
                                                  int32_t batch_size, at::ScalarType dtype) {
    using namespace tensor_detail;
    // Converting before the trigonometry gives angles, constants and exponentials one complex
    // type, and autograd records the conversion, so gradients still reach the caller's real
    // parameters.
    const at::Tensor p = gate_params.to(dtype);
    const Units u = make_units(dtype);
    auto par = [&](int64_t j) { return param(p, j, batch_size); };

    at::Tensor e00, e01, e10, e11;
    switch (tensor_builder(name)) {
        case TensorBuilder::phase: {
            const at::Tensor lambda = par(0);
            e00 = filled(1.0, batch_size, dtype);
            e01 = zeros_entry(batch_size, dtype);
            e10 = e01;
            // With lambda = pi this entry is -1 and the gate is diag(1, -1).
            e11 = at::exp(lambda * u.i);
            break;
        }
        case TensorBuilder::rx: {
            const at::Tensor half = par(0) / 2;
            const at::Tensor c = at::cos(half), s = at::sin(half);
            e00 = c;
            // With theta = pi, c = 0 and s = 1, so both off-diagonal entries are -i and the
            // diagonal vanishes.
            e01 = s * u.minus_i;
            e10 = e01;
            e11 = c;
            break;
        }
        case TensorBuilder::ry: {
            const at::Tensor half = par(0) / 2;
            const at::Tensor c = at::cos(half), s = at::sin(half);
            e00 = c;
            e01 = -s;
            e10 = s;
            e11 = c;
            break;
        }
        case TensorBuilder::rz: {
            const at::Tensor half = par(0) / 2;
            const at::Tensor c = at::cos(half), s = at::sin(half);
            // c - i*s equals exp(-i*theta/2), and e11 is its conjugate. With theta = pi the gate
            // is diag(-i, i), which differs from the phase case's diag(1, -1) by a global factor
            // of -i.
            e00 = c - s * u.i;
            e01 = zeros_entry(batch_size, dtype);
            e10 = e01;
            e11 = c + s * u.i;
            break;
        }
        case TensorBuilder::u2: {
            const at::Tensor phi = par(0), lambda = par(1);
            const at::Tensor rt = filled(kInvSqrt2, batch_size, dtype);
            e00 = rt;
            // With phi = 0 and lambda = pi the exponential is -1, so e01 becomes +rt and e11
            // becomes -rt: the Hadamard matrix.
            e01 = (-rt) * at::exp(lambda * u.i);
            e10 = rt * at::exp(phi * u.i);
            e11 = rt * at::exp((phi + lambda) * u.i);
            break;
        }
        case TensorBuilder::u3: {
            const at::Tensor half = par(0) / 2;
            const at::Tensor phi = par(1), lambda = par(2);
            const at::Tensor c = at::cos(half), s = at::sin(half);
            e00 = c;
            // With theta = pi, phi = 0 and lambda = pi, c = 0 and s = 1, so e01 = e10 = 1 and the
            // diagonal is 0, which is X.
            e01 = (-at::exp(lambda * u.i)) * s;
            e10 = at::exp(phi * u.i) * s;
            e11 = at::exp((phi + lambda) * u.i) * c;
            break;
        }
        case TensorBuilder::r: {
            const at::Tensor half = par(0) / 2;
            const at::Tensor phi = par(1);
            const at::Tensor c = at::cos(half), s = at::sin(half);
            e00 = c;
            // phi = 0 reduces this to the RX entries. With phi = pi/2 the exponential here is -i,
            // giving (-i)(-i)s = -s, while e10 becomes i(-i)s = s, which is RY.
            e01 = (at::exp(phi * u.minus_i) * s) * u.minus_i;
            e10 = (at::exp(phi * u.i) * s) * u.minus_i;
            e11 = c;
            break;
        }
        default:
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
    // Writes into the tensors passed by reference, so each case must call it before using c and s;
    // they are undefined until then. The phase and U2 style cases need no half angle and leave
    // them unset.
    auto half_angle = [&](at::Tensor& c, at::Tensor& s) {
        const at::Tensor half = par(0) / 2;
        c = at::cos(half);
        s = at::sin(half);
    };

    // Row-major e00 .. e33; the controlled gates start from the identity on rows 0 and 1.
    std::vector<at::Tensor> e(16, zero);
    // All 16 slots start as handles to the same zero tensor. Replace a slot by assignment, as done
    // here; an in-place write through one slot would change all the zeros.
    e[0] = one;
    e[5] = one;
    at::Tensor c, s;
    // Indices 10, 11, 14 and 15 are rows and columns 2 and 3, the half where index bit 1, the
    // control, is set. The identity at 0 and 5 stays for a clear control.
    auto block = [&](at::Tensor e22, at::Tensor e23, at::Tensor e32, at::Tensor e33) {
        e[10] = std::move(e22);
        e[11] = std::move(e23);
        e[14] = std::move(e32);
        e[15] = std::move(e33);
    };
    const TensorBuilder builder = tensor_builder(name);
    switch (builder) {
        case TensorBuilder::cphase:
            block(one, zero, zero, at::exp(par(0) * u.i));
            break;
        case TensorBuilder::crx: {
            half_angle(c, s);
            const at::Tensor off = s * u.minus_i;
            block(c, off, off, c);
            break;
        }
        case TensorBuilder::cry:
            half_angle(c, s);
            block(c, -s, s, c);
            break;
        case TensorBuilder::crz:
            half_angle(c, s);
            block(c - s * u.i, zero, zero, c + s * u.i);
            break;
        case TensorBuilder::cu2: {
            const at::Tensor phi = par(0), lambda = par(1);
            const at::Tensor rt = filled(kInvSqrt2, batch_size, dtype);
            block(rt, (-rt) * at::exp(lambda * u.i), rt * at::exp(phi * u.i),
                  rt * at::exp((phi + lambda) * u.i));
            break;
        }
        case TensorBuilder::cu3:
        case TensorBuilder::cu: {
            half_angle(c, s);
            const at::Tensor phi = par(1), lambda = par(2);
            // gamma has no axes here even in a batch. It broadcasts when g is multiplied by the
            // [B] entries, so the block still gets the shape at::stack needs.
            at::Tensor gamma = at::scalar_tensor(0.0, at::TensorOptions().dtype(dtype));
            // The parameter axis is checked before column 3 is selected, since a CU given only
            // three values has none. It then keeps gamma = 0 and yields the CU3 matrix.
            if (builder == TensorBuilder::cu && p.size(batch_size >= 2 ? 1 : 0) >= 4) gamma = par(3);
            const at::Tensor g = at::exp(gamma * u.i);
            // g multiplies the whole block, e22 included, but not the identity half. It is thus a
            // phase relative to the clear control and cannot be dropped as a global one.
            block(g * c, ((-g) * at::exp(lambda * u.i)) * s, (g * at::exp(phi * u.i)) * s,
                  (g * at::exp((phi + lambda) * u.i)) * c);
            break;
        }
        case TensorBuilder::rzz:
            half_angle(c, s);
            // The sign follows the parity of the two index bits: 00 and 11 (entries 0 and 15) get
            // exp(-i*theta/2), 01 and 10 (entries 5 and 10) its conjugate. This overwrites the
            // identity entries set above.
            e[0] = e[15] = c - s * u.i;
            e[5] = e[10] = c + s * u.i;
            break;
        case TensorBuilder::rxx:
            half_angle(c, s);
            e[0] = e[5] = e[10] = e[15] = c;
            // Entries 3, 6, 9 and 12 form the antidiagonal, where both bits flip between column
            // and row.
            e[3] = e[6] = e[9] = e[12] = s * u.minus_i;
            break;
        case TensorBuilder::ryy:
            half_angle(c, s);
            e[0] = e[5] = e[10] = e[15] = c;
            // Y on both qubits maps 00 to -11 and 11 to -00 but swaps 01 and 10 without a sign, so
            // the outer pair has the opposite sign to RXX.
            e[3] = e[12] = s * u.i;
            e[6] = e[9] = s * u.minus_i;
            break;
        default:
            unsupported_gate("compute_controlled_gate_torch", 648,
                             "Unsupported controlled gate with params: " + name);
    }
    return make_matrix_4x4(batch_size > 1, batch_size, e);
}

// The gate tensor of one instruction name; `gate_params` may be undefined for a fixed gate. A
// parametric gate takes the builder of its arity; every fixed gate of the table is built from its
// matrix.
inline at::Tensor compute_gate_tensor_torch(const std::string& name, const at::Tensor& gate_params,
                                            int32_t batch_size, at::ScalarType dtype) {
    const gate_detail::GateEntry* entry = gate_entry(name);
    if (entry && entry->param_count > 0) {
        // Arity 2 covers the rotations as well as the controlled gates. Any other parametric arity
        // goes to the one-qubit builder, whose default branch rejects names without a formula
        // there.
        if (entry->arity == 2) return compute_controlled_gate_torch(name, gate_params, batch_size, dtype);
        return compute_single_qubit_gate_torch(name, gate_params, batch_size, dtype);
    }
    if (!entry) throw std::runtime_error("Unknown const gate: " + name);
    const GateMatrix m = gate_matrix(name, nullptr, nullptr);
    const auto d = static_cast<int32_t>(std::sqrt(static_cast<double>(m.size())));
    at::Tensor gate = matrix_to_tensor_torch(m.data(), d, d, dtype);
    if (batch_size < 2) return gate;
    // expand alone would make every batch row alias the same memory; contiguous gives each row its
    // own copy in a plain [B, d, d] layout.
    return gate.unsqueeze(0).expand({batch_size, -1, -1}).contiguous();
}

// Value mode: constant gate tensors from the gate library's matrices.

// `base` on the high corner, identity elsewhere: the added controls are the high index bits.
inline GateMatrix add_control_qubits(const GateMatrix& base, int32_t num_controls) {
    const auto d = static_cast<int64_t>(std::sqrt(static_cast<double>(base.size())));
    // Each control doubles the side. With a 2x2 base and one control, dim is 4: ones go to
    // diagonal places 0 and 1, and the base fills rows and columns 2 and 3. With no controls the
    // result equals the base.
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
    // Ends up with either one matrix shared by the whole batch or one per batch element; the copy
    // count below relies on this.
    std::vector<GateMatrix> matrices;
    if (ins.is_parametric) {
        const std::vector<double> values = parameter_values(ins.params);
        const int32_t k = gate_param_count(ins.name);
        if (!tensor_splits_parameters(k, values.size(), batch_size)) {
            matrices.push_back(gate_matrix(ins.name, values));
        } else {
            for (int32_t b = 0; b < batch_size; ++b) {
                // `values` is one flat list, and each batch element reads k consecutive numbers
                // from its group's start.
                const double* first = values.data() + tensor_group_start(k, values.size(), b);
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
            // Number of controls the matrix already includes. A 4x4 matrix with one target and two
            // controls gives q = 2 and covered = 1, so one more control is added and it grows to
            // 8x8. A matrix that covers them all, or is smaller than its targets, is left as it
            // is.
            const int32_t covered = q - nt;
            if (covered >= 0 && covered < nc) m = add_control_qubits(m, nc - covered);
        }
    }

    std::vector<std::complex<double>> buffer;
    // A shared matrix is repeated for each batch element, so a batched buffer has the same length
    // whether or not the parameters were split.
    const size_t copies = batch_size >= 2 && matrices.size() == 1 ? batch_size : 1;
    for (size_t c = 0; c < copies; ++c)
        for (const GateMatrix& m : matrices) buffer.insert(buffer.end(), m.begin(), m.end());
    // from_blob only borrows the local buffer. The clone is needed even when `dtype` is
    // complex128, because `to` then returns its input unchanged and the tensor would outlive its
    // memory.
    at::Tensor gate = at::from_blob(buffer.data(), {static_cast<int64_t>(buffer.size())},
                                    at::TensorOptions().dtype(at::kComplexDouble))
                          .clone()
                          .to(dtype);
    if (ins.dagger) {
        // The maximum avoids dividing by zero for a batch size of 0. For three 4x4 matrices, 48 /
        // 3 = 16 values per element, so d = 4.
        const int32_t per_element =
            static_cast<int32_t>(buffer.size()) / std::max<int32_t>(batch_size, 1);
        const auto d = static_cast<int64_t>(std::sqrt(static_cast<double>(per_element)));
        if (batch_size >= 2)
            gate = gate.view({batch_size, d, d}).conj().transpose(-2, -1);
        else
            gate = gate.view({d, d}).conj().t();
        // Flattens in the row-major order of the transposed matrices, so callers get the same
        // one-axis form with or without `dagger`.
        gate = gate.reshape({-1});
    }
    return gate;
}
