// Stand-in for the SDK module that registers the record classes. It registers CircuitData,
// CircuitInstruction, ParameterTable and ParameterEntry in pybind11's shared registry, so every
// engine and builder of this layer can be called from Python on this machine.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/record_snapshot.hpp"

namespace py = pybind11;

namespace {

// A float (or int) stores alternative 0, a sequence alternative 1.
ParameterValue value_from_python(const py::handle& obj) {
    if (py::isinstance<py::float_>(obj) || py::isinstance<py::int_>(obj)) return obj.cast<double>();
    return obj.cast<std::vector<double>>();
}

py::object value_to_python(const ParameterValue& value) {
    if (value.index() == 0) return py::float_(std::get<0>(value));
    return py::cast(std::get<1>(value));
}

int32_t dtype_code_of(const py::array& arr) {
    const char kind = arr.dtype().kind();
    const auto size = arr.dtype().itemsize();
    if (kind == 'f' && size == 4) return 6;
    if (kind == 'f' && size == 8) return 7;
    if (kind == 'c' && size == 8) return 9;
    if (kind == 'c' && size == 16) return 10;
    if (kind == 'f' && size == 2) return 5;
    if (kind == 'i' && size == 8) return 4;
    if (kind == 'i' && size == 4) return 3;
    if (kind == 'i' && size == 2) return 2;
    if (kind == 'i' && size == 1) return 1;
    if (kind == 'u' && size == 1) return 0;
    if (kind == 'b') return 11;
    throw std::invalid_argument("set_param_buffer: unsupported array dtype " +
                                py::str(arr.dtype()).cast<std::string>());
}

// The owner of each record's raw buffer, out of Python's reach: attribute assignment or `del`
// cannot drop it while param_data points into it. An entry lives until the buffer is cleared or
// replaced, or the record's instance dies (the weak reference's callback).
struct HeldBuffer {
    py::object owner;
    py::object watch;  // weak reference to the record's instance
    uint64_t nbytes = 0;
};

std::unordered_map<const CircuitData*, HeldBuffer>& held_buffers() {
    // Never destroyed: its objects must not be released after the interpreter has finalised.
    static auto* held = new std::unordered_map<const CircuitData*, HeldBuffer>();
    return *held;
}

const HeldBuffer* held_buffer(const CircuitData& cd) {
    const auto it = held_buffers().find(&cd);
    return it == held_buffers().end() ? nullptr : &it->second;
}

// Moves the entry out first, so that releasing its objects (which can run Python code) never
// happens inside the map.
void drop_held_buffer(const CircuitData* key, PyObject* watch) {
    auto& held = held_buffers();
    const auto it = held.find(key);
    if (it == held.end() || (watch && it->second.watch.ptr() != watch)) return;
    HeldBuffer dropped = std::move(it->second);
    held.erase(it);
}

// Returns the entry it replaces, released by the caller once the record no longer points into it.
HeldBuffer hold_buffer(const py::object& self, const CircuitData& cd, py::array owner) {
    const CircuitData* key = &cd;
    py::cpp_function on_death([key](py::handle watch) { drop_held_buffer(key, watch.ptr()); });
    const auto nbytes = static_cast<uint64_t>(owner.nbytes());
    HeldBuffer entry{std::move(owner), py::weakref(self, on_death), nbytes};
    std::swap(held_buffers()[key], entry);
    return entry;
}

// With a buffer attached, shape and dtype may never describe more bytes than it holds; an element
// type no engine reads is left to the engines, which refuse it themselves.
void check_buffer_fits(const CircuitData& cd, const std::vector<int64_t>& shape, int32_t dtype) {
    if (const HeldBuffer* held = held_buffer(cd))
        check_shape_fits(held->nbytes, readable_item_size(dtype), shape, true, "the attached buffer");
}

void set_param_buffer(py::object self, py::array arr, py::object shape, py::object dtype_code) {
    if (!(arr.flags() & py::array::c_style))
        throw std::invalid_argument("set_param_buffer: the array must be C-contiguous");
    std::vector<int64_t> new_shape;
    if (shape.is_none()) {
        for (py::ssize_t i = 0; i < arr.ndim(); ++i) new_shape.push_back(arr.shape(i));
    } else {
        new_shape = shape.cast<std::vector<int64_t>>();
    }
    const int32_t code = dtype_code.is_none() ? dtype_code_of(arr) : dtype_code.cast<int32_t>();
    check_shape_fits(static_cast<uint64_t>(arr.nbytes()), readable_item_size(readable_buffer_code(code)), new_shape,
                     true, "the attached buffer");
    auto& cd = self.cast<CircuitData&>();
    void* data = arr.mutable_data();
    const HeldBuffer replaced = hold_buffer(self, cd, std::move(arr));
    cd.param_data = data;
    cd.param_shape = std::move(new_shape);
    cd.param_dtype = code;
}

void clear_param_buffer(py::object self) {
    auto& cd = self.cast<CircuitData&>();
    cd.param_data = nullptr;
    cd.param_shape.clear();
    cd.param_dtype = 0;
    drop_held_buffer(&cd, nullptr);
}

}  // namespace

PYBIND11_MODULE(circuit_records, m) {
    m.doc() = "Python classes of the circuit records (CircuitData, CircuitInstruction)";

    py::class_<ParameterEntry>(m, "ParameterEntry")
        .def(py::init<>())
        .def_readwrite("name", &ParameterEntry::name)
        .def_property(
            "value", [](const ParameterEntry& e) { return value_to_python(e.value); },
            [](ParameterEntry& e, py::object v) { e.value = value_from_python(v); });

    py::class_<ParameterTable>(m, "ParameterTable")
        .def(py::init<>())
        .def_readwrite("prefix", &ParameterTable::prefix)
        .def_readwrite("num_params", &ParameterTable::num_params)
        .def_property(
            "entries", [](const ParameterTable& t) { return t.entries; },
            [](ParameterTable& t, std::vector<ParameterEntry> entries) { t.entries = std::move(entries); },
            py::return_value_policy::move);

    py::class_<CircuitInstruction>(m, "CircuitInstruction")
        .def(py::init([](std::string name, std::vector<int> targets, std::vector<int> ctrls,
                         py::object params, bool is_parametric, bool dagger,
                         std::string ctrl_state, std::vector<std::complex<double>> matrix,
                         std::string param_name) {
                 CircuitInstruction ins;
                 ins.name = std::move(name);
                 ins.matrix = std::move(matrix);
                 ins.targets = std::move(targets);
                 ins.ctrls = std::move(ctrls);
                 ins.param_name = std::move(param_name);
                 if (!params.is_none()) ins.params = value_from_python(params);
                 ins.is_parametric = is_parametric;
                 ins.dagger = dagger;
                 ins.ctrl_state = std::move(ctrl_state);
                 return ins;
             }),
             py::arg("name") = "", py::arg("targets") = std::vector<int>{},
             py::arg("ctrls") = std::vector<int>{}, py::arg("params") = py::none(),
             py::arg("is_parametric") = false, py::arg("dagger") = false,
             py::arg("ctrl_state") = "", py::arg("matrix") = std::vector<std::complex<double>>{},
             py::arg("param_name") = "")
        .def_readwrite("name", &CircuitInstruction::name)
        .def_readwrite("matrix", &CircuitInstruction::matrix)
        .def_readwrite("targets", &CircuitInstruction::targets)
        .def_readwrite("ctrls", &CircuitInstruction::ctrls)
        .def_readwrite("param_name", &CircuitInstruction::param_name)
        .def_property(
            "params", [](const CircuitInstruction& i) { return value_to_python(i.params); },
            [](CircuitInstruction& i, py::object v) { i.params = value_from_python(v); })
        .def_readwrite("is_parametric", &CircuitInstruction::is_parametric)
        .def_readwrite("dagger", &CircuitInstruction::dagger)
        .def_readwrite("ctrl_state", &CircuitInstruction::ctrl_state)
        .def("__repr__", [](const CircuitInstruction& i) {
            return "<CircuitInstruction " + i.name + ">";
        });

    py::class_<CircuitData>(m, "CircuitData", py::dynamic_attr())
        .def(py::init<>())
        .def_readwrite("num_qubits", &CircuitData::num_qubits)
        // Reading gives copies: editing an item never changes the record behind the caller's back.
        .def_property(
            "instructions", [](const CircuitData& cd) { return cd.instructions; },
            [](CircuitData& cd, std::vector<CircuitInstruction> instructions) {
                cd.instructions = std::move(instructions);
            },
            py::return_value_policy::move)
        .def_readwrite("param_table", &CircuitData::param_table)
        .def_readwrite("use_param_tensor", &CircuitData::use_param_tensor)
        .def_property(
            "param_tensor",
            [](const CircuitData& cd) -> py::object {
                if (!cd.param_tensor) return py::none();
                return py::reinterpret_borrow<py::object>(cd.param_tensor);
            },
            [](CircuitData& cd, py::object value) {
                PyObject* old = cd.param_tensor;
                cd.param_tensor = value.is_none() ? nullptr : value.release().ptr();
                Py_XDECREF(old);
            })
        .def_property(
            "param_shape", [](const CircuitData& cd) { return cd.param_shape; },
            [](py::object self, std::vector<int64_t> shape) {
                auto& cd = self.cast<CircuitData&>();
                check_buffer_fits(cd, shape, cd.param_dtype);
                cd.param_shape = std::move(shape);
            })
        .def_property(
            "param_dtype", [](const CircuitData& cd) { return cd.param_dtype; },
            [](py::object self, int32_t dtype) {
                auto& cd = self.cast<CircuitData&>();
                check_buffer_fits(cd, cd.param_shape, dtype);
                cd.param_dtype = dtype;
            })
        .def("set_param_buffer", &set_param_buffer, py::arg("arr"), py::arg("shape") = py::none(),
             py::arg("dtype_code") = py::none())
        .def("clear_param_buffer", &clear_param_buffer)
        // Read-only: the engines find the buffer behind param_data here.
        .def_property_readonly("_param_buffer",
                               [](const CircuitData& cd) -> py::object {
                                   const HeldBuffer* held = held_buffer(cd);
                                   return held ? held->owner : py::none();
                               })
        .def_property_readonly("has_param_data",
                               [](const CircuitData& cd) { return cd.param_data != nullptr; })
        .def_property_readonly("self_ptr", [](const CircuitData& cd) {
            return reinterpret_cast<uintptr_t>(cd.self_ptr);
        });
}
