// autodiff_engine: final states and shot sampling on tensors of the tensor library. In tensor mode
// every parametric gate is built from a row of the circuit's parameter tensor, so the final state
// carries the autograd history back to it.
#include <pybind11/pybind11.h>
#include <torch/csrc/utils/pybind.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "autodiff/tensor_admission.hpp"
#include "autodiff/tensor_shots.hpp"
#include "autodiff/tensor_state.hpp"
#include "autodiff/tensor_walk.hpp"
#include "bindings/counts.hpp"
#include "circuit/circuit_data.hpp"
#include "circuit/parameter_batches.hpp"
#include "circuit/random.hpp"
#include "circuit/record_snapshot.hpp"
#include "runtime/memory_admission.hpp"
#include "shots/measurement_rules.hpp"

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

at::Tensor gradient_cal_states_cpp(const CircuitData& circuit, bool use_float32) {
    const at::ScalarType dtype = complex_type(use_float32);
    at::Tensor params;
    if (circuit.use_param_tensor) params = get_parameter_tensor(circuit);
    const int32_t batch = compute_batch_size(circuit);
    check_circuit_qubits(circuit);
    return final_state_torch(circuit, params, batch, dtype);
}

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
    // Without RESET draws the final state is the same for every batch element: compute it once.
    const bool redraw = has_reset_draws(circuit);
    MemoryAdmission admission = per_shot ? MemoryAdmission() : admit_terminal_run(circuit, batch, redraw, shots, dtype);
    at::Tensor params;  // tensor mode: obtained by the first walk, kept for the walks that redraw
    at::Tensor final_state;
    std::vector<Counts> per_batch(static_cast<size_t>(std::max(batch, 1)));
    for (int32_t b = 0; b < static_cast<int32_t>(per_batch.size()); ++b) {
        if (per_shot) {
            sample_per_shot(circuit, b, batch, shots, num_cbits, dtype, gen, dist, per_batch[b], admission);
            continue;
        }
        if (!final_state.defined()) {
            if (circuit.use_param_tensor) params = get_parameter_tensor(circuit);
            check_circuit_qubits(circuit);
        }
        if (!final_state.defined() || redraw) final_state = final_state_torch(circuit, params, batch, dtype);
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
