// Probabilities of a state tensor and the projection of a mid-circuit MEASURE on its drawn outcome.
#pragma once

#include <ATen/ATen.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "circuit/random.hpp"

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
    return collapse_scales(p) ? 1.0 / std::sqrt(p) : 0.0;
}


// Keeps the `qubit` half of the state on `outcome` of a draw against p0, scaled by 1/sqrt(p).
inline void measure_collapse_torch(at::Tensor& state, int qubit, int32_t num_qubits, int32_t outcome, double p0) {
    const int64_t dim = int64_t{1} << num_qubits;
    const double s = outcome_scale(p0, outcome);
    std::vector<std::complex<double>> mask(static_cast<size_t>(dim));
    const int64_t bit = int64_t{1} << qubit;
    for (int64_t i = 0; i < dim; ++i)
        if (((i & bit) != 0) == (outcome == 1)) mask[i] = s;
    state = state * at::from_blob(mask.data(), {dim}, at::TensorOptions().dtype(at::kComplexDouble))
                        .to(state.scalar_type(), false, /*copy=*/true)
                        .view(state.sizes());
}
