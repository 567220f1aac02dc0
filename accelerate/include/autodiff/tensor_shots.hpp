// Shots on state tensors: terminal sampling of a final state's rows, and the per-shot path, whose
// states the branch cache shares between shots.
#pragma once

#include <ATen/ATen.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "autodiff/gate_tensors.hpp"
#include "autodiff/tensor_admission.hpp"
#include "autodiff/tensor_measure.hpp"
#include "autodiff/tensor_reset.hpp"
#include "autodiff/tensor_state.hpp"
#include "autodiff/tensor_walk.hpp"
#include "circuit/circuit_data.hpp"
#include "circuit/parameter_batches.hpp"
#include "circuit/random.hpp"
#include "runtime/heap_release.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"
#include "shots/branch_cache.hpp"
#include "shots/measurement_rules.hpp"
#include "shots/outcomes.hpp"
#include "shots/terminal_sampling.hpp"

inline bool has_reset_draws(const CircuitData& circuit) {
    return std::any_of(circuit.instructions.begin(), circuit.instructions.end(), is_drawing_reset);
}

// Samples every shot of one batch element from its row of the final state; each part is widened
// to double before it is squared.
template <class C>
inline void sample_amplitudes(const C* a, uint64_t dim, int32_t shots, int32_t num_cbits, const MeasureMap& map,
                       std::mt19937& gen, const UniformDistribution& dist, Counts& counts,
                       MemoryAdmission& admission) {
    const auto probability = [a](uint64_t i) {
        const double re = a[i].real(), im = a[i].imag();
        return re * re + im * im;
    };
    sample_terminal(dim, probability, shots, num_cbits, map, gen, dist, counts, admission, 1);  // the calling thread only
}

inline void sample_final_state(const at::Tensor& final_state, int32_t element, int32_t batch,
                        int32_t shots, int32_t num_cbits, const MeasureMap& map,
                        std::mt19937& gen, const UniformDistribution& dist, Counts& counts,
                        MemoryAdmission& admission) {
    at::Tensor row = final_state.detach();
    if (batch >= 2) row = row.select(0, element);
    row = row.contiguous();
    const auto dim = static_cast<uint64_t>(row.numel());
    if (row.scalar_type() == at::kComplexFloat)
        sample_amplitudes(reinterpret_cast<const std::complex<float>*>(row.data_ptr()), dim, shots, num_cbits,
                          map, gen, dist, counts, admission);
    else
        sample_amplitudes(reinterpret_cast<const std::complex<double>*>(row.data_ptr()), dim, shots, num_cbits,
                          map, gen, dist, counts, admission);
}

// One gate's parameters for batch element `element` of an unbatched per-shot walk.
inline at::Tensor shot_parameter_row(const CircuitData& circuit, const CircuitInstruction& ins,
                              const at::Tensor& params, int32_t row_index, int32_t element,
                              int32_t batch, at::ScalarType dtype) {
    const int32_t k = gate_param_count(ins.name);
    if (circuit.use_param_tensor) {
        at::Tensor row = params.select(0, row_index);
        if (params.dim() == 3)
            row = row.select(0, batch >= 2 ? element : 0);
        else if (batch >= 2 && k != 0)
            row = row.reshape({batch, k}).select(0, element);
        return row.to(real_type(dtype));
    }
    std::vector<double> values = parameter_values(ins.params);
    if (tensor_splits_parameters(k, values.size(), batch)) {
        const size_t start = tensor_group_start(k, values.size(), element);
        values = std::vector<double>(values.begin() + start, values.begin() + start + k);
    }
    return at::tensor(values, at::TensorOptions().dtype(at::kDouble)).to(real_type(dtype));
}

// The per-shot path's states for the branch cache: unbatched state tensors of batch element
// `element`. Every step of the walk makes a new tensor and none writes one in place, so a copy
// is the tensor itself.
struct TensorBranches {
    using State = at::Tensor;

    const CircuitData& circuit;
    int32_t element;
    int32_t batch;
    at::ScalarType dtype;
    at::Tensor params;              // tensor mode: the parameter tensor
    std::vector<int32_t> row_at{};  // per instruction: its parameter row in tensor mode
    HeapRelease* heap = nullptr;    // told of every step

    TensorBranches(const CircuitData& c, int32_t e, int32_t b, at::ScalarType t)
        : circuit(c), element(e), batch(b), dtype(t) {
        int32_t row = 0;
        for (const CircuitInstruction& ins : circuit.instructions) {
            row_at.push_back(row);
            if (ins.is_parametric && !is_no_op(ins.name) && !is_reset(ins.name) && !is_measure(ins.name)) ++row;
        }
    }

    State start() const { return make_zero_state_torch(circuit.num_qubits, 0, dtype); }
    void copy(const State& from, State& to) const { to = from; }

    void walk(State& state, InstructionIterator first, InstructionIterator last) const {
        const int32_t n = circuit.num_qubits;
        for (auto it = first; it != last; ++it) {
            const CircuitInstruction& ins = *it;
            check_interrupt();
            if (is_no_op(ins.name) || is_reset(ins.name) || is_measure(ins.name)) continue;
            at::Tensor gate;
            if (ins.is_parametric) {
                const int32_t row = row_at[static_cast<size_t>(it - circuit.instructions.begin())];
                gate = compute_gate_tensor_torch(
                    ins.name, shot_parameter_row(circuit, ins, params, row, element, batch, dtype), 0, dtype);
            } else {
                gate = compute_gate_tensor_torch(ins.name, at::Tensor(), 0, dtype);
            }
            if (ins.dagger) gate = conjugate_transpose(gate, 0);
            apply_instruction_gate(state, ins, gate, n, 0, *heap);
        }
    }

    double zero_probability(const State& state, const CircuitInstruction& draw) const {
        const double p0 = zero_probabilities_torch(state, draw.targets[0], circuit.num_qubits, 0)[0];
        heap->after_step();
        return p0;
    }

    void collapse(State& state, const CircuitInstruction& draw, int32_t outcome, double p0) const {
        if (is_reset(draw.name))
            reset_to_outcomes_torch(state, draw.targets[0], circuit.num_qubits, 0, {outcome}, {p0});
        else
            measure_collapse_torch(state, draw.targets[0], circuit.num_qubits, outcome, p0);
        heap->after_step();
    }

    uint64_t state_bytes() const { return tensor_state_bytes(circuit.num_qubits, 0, dtype); }
};

// The shots walked in order through one branch cache, whose root is the state before the first
// draw. What the element's walk and cache take is given back at its end; its outcomes stay.
inline void sample_per_shot(const CircuitData& circuit, int32_t element, int32_t batch, int32_t shots,
                     int32_t num_cbits, at::ScalarType dtype, std::mt19937& gen,
                     const UniformDistribution& dist, Counts& counts, MemoryAdmission& admission) {
    if (shots < 1) return;
    check_cbit_count(num_cbits);
    check_circuit_qubits(circuit);
    const int32_t n = circuit.num_qubits;
    TensorBranches engine(circuit, element, batch, dtype);
    // The walk's part before the first shot, the parameter rows' once the tensor is there; the
    // branch cache's beside it.
    const uint64_t budget = branch_cache_budget();
    const uint64_t held = branch_cache_held_bytes(
        engine.state_bytes(), budget, branch_draws(circuit.instructions, num_cbits).size(), shots);
    uint64_t element_bytes = bytes_plus(tensor_walk_bytes(circuit, at::Tensor(), n, 0, true, dtype), held);
    admission.reserve("per-shot walk", element_bytes);
    at::Tensor root = engine.start();
    if (circuit.use_param_tensor) {
        // Counts need no gradient: without history, a state the cache keeps holds no graph.
        engine.params = get_parameter_tensor(circuit).detach();
        const uint64_t with_rows = bytes_plus(tensor_walk_bytes(circuit, engine.params, n, 0, true, dtype), held);
        admission.reserve("per-shot walk", with_rows - std::min(with_rows, element_bytes));
        element_bytes = std::max(with_rows, element_bytes);
    }
    HeapRelease heap(element_bytes, tensor_step_bytes(circuit, n, 0, true, dtype), engine.state_bytes());
    engine.heap = &heap;
    BranchCache<TensorBranches> tree(engine, std::move(root), circuit.instructions, num_cbits, budget);
    count_branch_shots(tree, shots, num_cbits, gen, dist, counts, admission);
    admission.release("per-shot walk", element_bytes);
}
