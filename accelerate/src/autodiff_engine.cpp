// autodiff_engine: final states and shot sampling on tensors of the tensor library. In tensor mode
// every parametric gate is built from a row of the circuit's parameter tensor, so the final state
// carries the autograd history back to it.
#include <ATen/core/grad_mode.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/utils/pybind.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/tensor_ops.hpp"
#include "circuit/circuit_data.hpp"
#include "circuit/heap_release.hpp"
#include "circuit/interrupts.hpp"
#include "circuit/memory_admission.hpp"
#include "circuit/parameter_batches.hpp"
#include "circuit/random.hpp"
#include "circuit/record_snapshot.hpp"
#include "circuit/validation.hpp"
#include "statevector/branch_cache.hpp"
#include "statevector/sampling.hpp"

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
    const auto type = static_cast<at::ScalarType>(readable_buffer_code(circuit.param_dtype));
    return torch::from_blob(circuit.param_data, circuit.param_shape,
                            at::TensorOptions().dtype(type).requires_grad(false));
}

// The parameter row of an `is_parametric` instruction in tensor mode: [K] unbatched, [B, k]
// (or [B, K] from a three-axis tensor) batched.
at::Tensor tensor_mode_row(const at::Tensor& params, int32_t row_index, int32_t param_count,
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

// Zero-state controls flipped around the contraction of `gate`; each contraction is a step.
void apply_instruction_gate(at::Tensor& state, const CircuitInstruction& ins, const at::Tensor& gate,
                            int32_t num_qubits, int32_t batch_size, HeapRelease& heap) {
    const std::vector<int> flips = zero_state_ctrls(ins.ctrls, ins.ctrl_state);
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

at::Tensor conjugate_transpose(const at::Tensor& gate, int32_t batch_size) {
    if (batch_size < 2) return gate.conj().t();
    return gate.conj().transpose(-2, -1);
}

// Bytes per amplitude at the peak of one step, the state it starts from included, measured with
// the tensor library this engine is built with, c being the bytes of one complex amplitude: a
// contraction holds the old state, the einsum's permuted copy and its output (3c); a RESET adds
// its float64 probabilities (3c + 8); a per-shot MEASURE holds the state, its probabilities, the
// complex128 mask, the mask's converted copy and the product (72 and 60 bytes measured; c + 56
// covers both).
uint64_t step_amplitude_bytes(const CircuitData& circuit, bool per_shot, uint64_t c) {
    uint64_t per_amplitude = 3 * c;
    for (const CircuitInstruction& ins : circuit.instructions) {
        if (is_reset(ins.name) && !ins.targets.empty())
            per_amplitude = std::max(per_amplitude, 3 * c + 8);
        else if (is_measure(ins.name) && per_shot && !ins.targets.empty())
            per_amplitude = std::max(per_amplitude, c + 56);
    }
    return per_amplitude;
}

uint64_t walk_amplitudes(int32_t num_qubits, int32_t batch_size) {
    const uint64_t rows = batch_size >= 2 ? static_cast<uint64_t>(batch_size) : 1;
    return bytes_times(rows, uint64_t{1} << num_qubits);
}

// Nothing for a qubit count the state itself refuses.
uint64_t tensor_state_bytes(int32_t num_qubits, int32_t batch_size, at::ScalarType dtype) {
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
uint64_t tensor_walk_bytes(const CircuitData& circuit, const at::Tensor& params, int32_t num_qubits,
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
uint64_t tensor_step_bytes(const CircuitData& circuit, int32_t num_qubits, int32_t batch_size, bool per_shot,
                           at::ScalarType dtype) {
    if (num_qubits < 0 || num_qubits > kEinsumLetters) return 0;
    const uint64_t c = c10::elementSize(dtype);
    return bytes_times(walk_amplitudes(num_qubits, batch_size), step_amplitude_bytes(circuit, per_shot, c) - c);
}

}  // namespace

at::Tensor gradient_cal_states_cpp(const CircuitData& circuit, bool use_float32) {
    const at::ScalarType dtype = complex_type(use_float32);
    const int32_t n = circuit.num_qubits;
    const bool tensor_mode = circuit.use_param_tensor;
    at::Tensor params;
    if (tensor_mode) params = get_parameter_tensor(circuit);
    const int32_t batch = compute_batch_size(circuit);
    check_circuit_qubits(circuit);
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
            prepare_thread_generator();
            reset_qubit_torch(state, ins.targets[0], n, batch, thread_generator,
                              thread_distribution);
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

namespace {

bool has_reset_draws(const CircuitData& circuit) {
    return std::any_of(circuit.instructions.begin(), circuit.instructions.end(), is_drawing_reset);
}

// Samples every shot of one batch element from its row of the final state; each part is widened
// to double before it is squared.
template <class C>
void sample_amplitudes(const C* a, uint64_t dim, int32_t shots, int32_t num_cbits, const MeasureMap& map,
                       std::mt19937& gen, const UniformDistribution& dist, Counts& counts,
                       MemoryAdmission& admission) {
    const auto probability = [a](uint64_t i) {
        const double re = a[i].real(), im = a[i].imag();
        return re * re + im * im;
    };
    sample_terminal(dim, probability, shots, num_cbits, map, gen, dist, counts, admission, 1);  // the calling thread only
}

void sample_final_state(const at::Tensor& final_state, int32_t element, int32_t batch,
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
at::Tensor shot_parameter_row(const CircuitData& circuit, const CircuitInstruction& ins,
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
    const size_t groups = k == 0 ? 0 : values.size() / static_cast<size_t>(k);
    if (batch >= 2 && k >= 1 && groups >= 2) {
        const size_t j = std::min(static_cast<size_t>(element), groups - 1);
        values = std::vector<double>(values.begin() + k * j, values.begin() + k * j + k);
    }
    return at::tensor(values, at::TensorOptions().dtype(at::kDouble)).to(real_type(dtype));
}

// Keeps the `qubit` half of the state on `outcome` of a draw against p0, scaled by 1/sqrt(p).
void measure_collapse_torch(at::Tensor& state, int qubit, int32_t num_qubits, int32_t outcome, double p0) {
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
void sample_per_shot(const CircuitData& circuit, int32_t element, int32_t batch, int32_t shots,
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

}  // namespace

py::object gradient_run_cpp(const CircuitData& circuit, int32_t shots, int32_t num_cbits,
                            int32_t seed, bool use_float32) {
    const at::ScalarType dtype = complex_type(use_float32);
    require_measure(circuit.instructions);
    check_measurements(circuit);
    const int32_t batch = compute_batch_size(circuit);
    const bool per_shot = has_mid_circuit_ops(circuit.instructions);
    const MeasureMap map = build_measure_map(circuit.instructions, num_cbits);
    std::mt19937 gen = seeded_generator(seed);
    const UniformDistribution dist;
    MemoryAdmission admission;  // the outcomes of every batch element join it as they come

    // Without RESET draws the final state is the same for every batch element: compute it once.
    const bool redraw = has_reset_draws(circuit);
    if (!per_shot) {
        // The walk (which adds its parameter rows when it runs), the previous final state while a
        // RESET circuit is simulated anew, and the sampling tables.
        const int32_t n = circuit.num_qubits;
        const uint64_t rows = batch >= 2 ? static_cast<uint64_t>(batch) : 1;
        const uint64_t dim = n >= 0 && n <= kEinsumLetters ? uint64_t{1} << n : 0;
        const uint64_t held =
            redraw && batch >= 2 ? bytes_times(bytes_times(rows, dim), c10::elementSize(dtype)) : 0;
        admission.reserve("tensor walk", tensor_walk_bytes(circuit, at::Tensor(), n, batch, false, dtype))
            .reserve("previous final state", held)
            .reserve("sampling tables", terminal_sampling_bytes(dim, shots));
    }
    at::Tensor final_state;
    std::vector<Counts> per_batch(static_cast<size_t>(std::max(batch, 1)));
    for (int32_t b = 0; b < static_cast<int32_t>(per_batch.size()); ++b) {
        if (per_shot) {
            sample_per_shot(circuit, b, batch, shots, num_cbits, dtype, gen, dist, per_batch[b], admission);
            continue;
        }
        if (!final_state.defined() || redraw)
            final_state = gradient_cal_states_cpp(circuit, use_float32);
        sample_final_state(final_state, b, batch, shots, num_cbits, map, gen, dist, per_batch[b], admission);
    }
    return counts_to_python(per_batch, batch);
}

void bind_autodiff_engine(py::module_& m) {
    m.def(
        "gradient_cal_states_cpp",
        [](CircuitData& circuit, bool use_float32) {
            const RecordSnapshot snapshot(circuit, true);
            return StateTensor{gradient_cal_states_cpp(snapshot.record(), use_float32)};
        },
        py::arg("circuit_data"), py::arg("use_float32") = false,
        "C++ implementation of gradient simulation");
    m.def(
        "gradient_run_cpp",
        [](CircuitData& circuit, int shots, int num_cbits, int seed, bool use_float32) {
            const RecordSnapshot snapshot(circuit, true);
            return gradient_run_cpp(snapshot.record(), shots, num_cbits, seed, use_float32);
        },
        py::arg("circuit_data"), py::arg("shots"), py::arg("num_cbits"), py::arg("seed") = -1,
        py::arg("use_float32") = false,
        "Perform shots measurements with projective sampling (gradient)");
}

PYBIND11_MODULE(autodiff_engine, m) { bind_autodiff_engine(m); }
