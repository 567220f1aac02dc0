// The number of parameter batches a circuit carries, by the one rule both engines share.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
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

// B >= 2: that many batches; 0 or 1: one unbatched run.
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
        ParameterShape shape;
        if (circuit.param_tensor) {
            shape = parameter_tensor_shape(circuit.param_tensor);
        } else if (circuit.param_data) {
            shape.dims = static_cast<int64_t>(circuit.param_shape.size());
            if (shape.dims >= 2) shape.size1 = circuit.param_shape[1];
        } else {
            return 0;
        }
        if (shape.dims < 2) return 0;
        if (shape.dims == 3) return static_cast<int32_t>(shape.size1);
        if (shape.size1 > kmax && shape.size1 % kmax == 0)
            return static_cast<int32_t>(shape.size1 / kmax);
        return 0;
    }

    const auto n = static_cast<int32_t>(parameter_value_count(first_parametric->params));
    if (k0 < n && n % k0 == 0) return n / k0;
    return 0;
}
