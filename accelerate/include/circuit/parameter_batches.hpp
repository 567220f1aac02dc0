// The number of parameter batches a circuit carries, by the one rule both engines share.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "gates/gate_library.hpp"

// Dimensions of the parameter tensor and, with two or more, its size along dimension 1. The
// tensor is read through its Python interface, so a module that only needs its shape does not
// link the tensor library; any object that is not a torch.Tensor fails like the tensor caster.
// dim() and size() of a tensor subclass are Python code that may drop every other reference to
// the object, so it is held by a reference of its own while they run.
struct ParameterShape {
    int64_t dims = 0;
    int64_t size1 = 0;
};

inline ParameterShape parameter_tensor_shape(PyObject* tensor) {
    namespace py = pybind11;
    py::gil_scoped_acquire gil;
    const auto obj = py::reinterpret_borrow<py::object>(tensor);
    py::dict modules = py::module_::import("sys").attr("modules");
    const bool is_tensor = modules.contains("torch") &&
                           py::isinstance(obj, modules["torch"].attr("Tensor"));
    if (!is_tensor)
        throw py::cast_error("Unable to cast Python instance of type " +
                             py::str(py::type::handle_of(obj)).cast<std::string>() +
                             " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or "
                             "compile in debug mode for details)");
    ParameterShape shape;
    shape.dims = obj.attr("dim")().cast<int64_t>();
    if (shape.dims >= 2) shape.size1 = obj.attr("size")(1).cast<int64_t>();
    return shape;
}

// A batch count beyond 32 bits would wrap to a wrong count (or a negative one, read as no
// batches); no machine holds that many states anyway, so the shape is refused.
inline int32_t checked_batch_count(int64_t batches, const char* source) {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    if (batches > limit)
        throw std::invalid_argument(std::string(source) + ": dimension 1 gives " + std::to_string(batches) +
                                    " parameter batches, more than the limit of " + std::to_string(limit));
    return static_cast<int32_t>(batches);
}

// The rule on the shape of a tensor-mode parameter input, `kmax` (at least 1) being the largest
// parameter count of the `is_parametric` instructions; `source` names the input in the refusal.
inline int32_t compute_batch_size(const ParameterShape& shape, int32_t kmax, const char* source) {
    if (shape.dims < 2) return 0;
    if (shape.dims == 3) return checked_batch_count(shape.size1, source);
    if (shape.size1 > kmax && shape.size1 % kmax == 0) return checked_batch_count(shape.size1 / kmax, source);
    return 0;
}

// B >= 2: that many batches; 0 or 1: one unbatched run. The shape of a tensor-mode input is read
// from the record, and only once some `is_parametric` instruction takes parameters: a tensor's
// through its Python dim() and size(), which may run Python code.
inline int32_t compute_batch_size(const CircuitData& circuit) {
    int32_t k0 = 0;
    int32_t kmax = 0;
    const CircuitInstruction* first_parametric = nullptr;
    for (const auto& ins : circuit.instructions) {
        if (!ins.is_parametric) continue;
        if (!first_parametric) first_parametric = &ins;
        const int32_t k = gate_param_count(ins.name);
        if (k0 == 0) k0 = k;
        kmax = std::max(kmax, k);
    }
    if (k0 == 0) return 0;

    if (circuit.use_param_tensor) {
        const char* source = circuit.param_tensor ? "param_tensor" : "param_shape";
        ParameterShape shape;
        if (circuit.param_tensor) {
            shape = parameter_tensor_shape(circuit.param_tensor);
        } else if (circuit.param_data) {
            shape.dims = static_cast<int64_t>(circuit.param_shape.size());
            if (shape.dims >= 2) shape.size1 = circuit.param_shape[1];
        } else {
            return 0;
        }
        return compute_batch_size(shape, kmax, source);
    }

    const auto n = static_cast<int32_t>(parameter_value_count(first_parametric->params));
    if (k0 < n && n % k0 == 0) return n / k0;
    return 0;
}

// Value mode: which of an instruction's n parameter values batch b reads, k = the gate's count.
// A list that is split gives batch b its own group of k, values k*b ... k*b + k - 1; a list that
// is not split serves every batch whole. Where the list runs short of the batches, the engines
// part, and each keeps its own rule:
// - state vector: the list is split whenever it holds more than k values; a batch past the last
//   complete group takes the first group;
// - tensor engine (final-state walk and per-shot path alike): the list is split when it holds two
//   or more complete groups and the circuit two or more batches; a batch past the last complete
//   group takes the last one.
inline bool statevector_splits_parameters(int32_t k, int32_t n) { return k != 0 && k < n; }

inline int32_t statevector_group_start(int32_t k, int32_t n, int32_t b) { return (k * b + k <= n) ? k * b : 0; }

inline bool tensor_splits_parameters(int32_t k, size_t n, int32_t batches) {
    return batches >= 2 && k >= 1 && n / static_cast<size_t>(k) >= 2;
}

inline size_t tensor_group_start(int32_t k, size_t n, int32_t b) {
    const size_t groups = n / static_cast<size_t>(k);
    return static_cast<size_t>(k) * std::min(static_cast<size_t>(b), groups - 1);
}
