// What a tensor-engine walk holds at its peak, for the call's memory admission, and what one of
// its steps allocates, for the heap release.
#pragma once

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <algorithm>
#include <cstdint>

#include "autodiff/tensor_state.hpp"
#include "circuit/circuit_data.hpp"
#include "gates/gate_library.hpp"
#include "runtime/memory_admission.hpp"
#include "shots/terminal_sampling.hpp"

// Bytes per amplitude at the peak of one step, the state it starts from included, measured with
// the tensor library this engine is built with, c being the bytes of one complex amplitude: a
// contraction holds the old state, the einsum's permuted copy and its output (3c); a RESET adds
// its float64 probabilities (3c + 8); a per-shot MEASURE holds the state, its probabilities, the
// complex128 mask, the mask's converted copy and the product (72 and 60 bytes measured; c + 56
// covers both).
inline uint64_t step_amplitude_bytes(const CircuitData& circuit, bool per_shot, uint64_t c) {
    uint64_t per_amplitude = 3 * c;
    for (const CircuitInstruction& ins : circuit.instructions) {
        if (is_reset(ins.name) && !ins.targets.empty())
            per_amplitude = std::max(per_amplitude, 3 * c + 8);
        else if (is_measure(ins.name) && per_shot && !ins.targets.empty())
            per_amplitude = std::max(per_amplitude, c + 56);
    }
    return per_amplitude;
}

inline uint64_t walk_amplitudes(int32_t num_qubits, int32_t batch_size) {
    const uint64_t rows = batch_size >= 2 ? static_cast<uint64_t>(batch_size) : 1;
    return bytes_times(rows, uint64_t{1} << num_qubits);
}

// Nothing for a qubit count the state itself refuses.
inline uint64_t tensor_state_bytes(int32_t num_qubits, int32_t batch_size, at::ScalarType dtype) {
    if (num_qubits < 0 || num_qubits > kEinsumLetters) return 0;
    return bytes_times(walk_amplitudes(num_qubits, batch_size), c10::elementSize(dtype));
}

// Peak bytes of a walk: its largest step and, while gradients are recorded, what the walk keeps
// for the backward pass. Autograd saves a contraction's state only for the gradient of its gate,
// so each gate built from a recorded row keeps one state (the einsum's permuted input, or the
// previous state when the permutation is a view) with its graph's small tensors (up to 32 KiB
// measured, 64 KiB counted); fixed gates and the X flips of '0' controls keep none. Measured for
// 16 and 32 gates (RX, U3, CRX, RZZ), n = 16 to 24, either precision, batched or not: the gates'
// states and two more, three with flips; one state more is counted as margin. The parameter rows
// converted to the builders' types stay alive with them; otherwise only the largest row counts.
// `params` may be undefined (value mode, or a tensor not obtained yet).
inline uint64_t tensor_walk_bytes(const CircuitData& circuit, const at::Tensor& params, int32_t num_qubits,
                           int32_t batch_size, bool per_shot, at::ScalarType dtype) {
    if (num_qubits < 0 || num_qubits > kEinsumLetters) return 0;  // refused by the state itself
    const uint64_t c = c10::elementSize(dtype);
    uint64_t per_amplitude = step_amplitude_bytes(circuit, per_shot, c);
    uint64_t parametric = 0;
    uint64_t differentiable = 0;  // gates whose tensors depend on their rows
    for (const CircuitInstruction& ins : circuit.instructions) {
        if (is_reset(ins.name) || is_measure(ins.name) || is_no_op(ins.name) || !ins.is_parametric) continue;
        ++parametric;
        if (gate_param_count(ins.name) > 0) ++differentiable;
    }
    const bool recorded = params.defined() && params.requires_grad() && at::GradMode::is_enabled();
    if (recorded) per_amplitude = bytes_plus(per_amplitude, bytes_times(differentiable + 1, c));
    uint64_t bytes = bytes_times(walk_amplitudes(num_qubits, batch_size), per_amplitude);
    if (recorded) bytes = bytes_plus(bytes, bytes_times(differentiable, 64 << 10));

    if (params.defined() && params.dim() >= 1 && parametric > 0) {
        uint64_t row_values = 1;
        for (int64_t d = 1; d < params.dim(); ++d)
            row_values = bytes_times(row_values, static_cast<uint64_t>(std::max<int64_t>(params.size(d), 0)));
        const uint64_t converted = params.scalar_type() == real_type(dtype) ? 0 : c / 2;
        const uint64_t row_bytes = bytes_times(row_values, converted + c);
        bytes = bytes_plus(bytes, recorded ? bytes_times(parametric, row_bytes) : row_bytes);
    }
    return bytes;
}

// The most one step of a walk allocates: its peak without the state it starts from.
inline uint64_t tensor_step_bytes(const CircuitData& circuit, int32_t num_qubits, int32_t batch_size, bool per_shot,
                           at::ScalarType dtype) {
    if (num_qubits < 0 || num_qubits > kEinsumLetters) return 0;
    const uint64_t c = c10::elementSize(dtype);
    return bytes_times(walk_amplitudes(num_qubits, batch_size), step_amplitude_bytes(circuit, per_shot, c) - c);
}

// What the terminal path of a run holds besides its outcomes, which join the returned admission as
// they come: the walk (which adds its parameter rows when it runs), the previous final state while a
// RESET circuit is simulated anew, and the sampling tables.
inline MemoryAdmission admit_terminal_run(const CircuitData& circuit, int32_t batch, bool redraw, int32_t shots,
                                          at::ScalarType dtype) {
    const int32_t n = circuit.num_qubits;
    const uint64_t rows = batch >= 2 ? static_cast<uint64_t>(batch) : 1;
    const uint64_t dim = n >= 0 && n <= kEinsumLetters ? uint64_t{1} << n : 0;
    const uint64_t held = redraw && batch >= 2 ? bytes_times(bytes_times(rows, dim), c10::elementSize(dtype)) : 0;
    MemoryAdmission admission;
    admission.reserve("tensor walk", tensor_walk_bytes(circuit, at::Tensor(), n, batch, false, dtype))
        .reserve("previous final state", held)
        .reserve("sampling tables", terminal_sampling_bytes(dim, shots));
    return admission;
}
