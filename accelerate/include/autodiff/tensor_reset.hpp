// RESET on a state tensor: every row measured with a random outcome, projected and returned to |0>.
#pragma once

#include <ATen/ATen.h>

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "autodiff/tensor_measure.hpp"
#include "autodiff/tensor_state.hpp"
#include "circuit/random.hpp"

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
