// Circuit records shared by every module of the layer.
//
// The field order and types of these structures are a layout interface: every module (and the
// module that registers the Python classes) compiles this one header, and records travel between
// them in memory through pybind11's shared type registry. Never add, drop, reorder or retype a
// field.
//
// Conventions used throughout the layer:
// - qubit q is bit q of an amplitude index (qubit 0 least significant);
// - gate matrices are row-major; a d x d matrix acts on `targets` followed by `ctrls`, the first
//   listed qubit being the least significant bit of its row and column index;
// - ctrl_state[i] == '0' makes ctrls[i] fire on |0>, anything else (or a missing character) on |1>.
#pragma once

#include <Python.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// One value (alternative 0) or a list of values (alternative 1). Every value the layer creates
// starts as the empty list, never as 0.0.
using ParameterValue = std::variant<double, std::vector<double>>;

struct ParameterEntry {
    std::string name;
    ParameterValue value = std::vector<double>{};
};

struct ParameterTable {
    std::string prefix;
    int32_t num_params = 0;
    std::vector<ParameterEntry> entries;
};

struct CircuitInstruction {
    std::string name;
    std::vector<std::complex<double>> matrix;
    std::vector<int> targets;
    std::vector<int> ctrls;  // for "MEASURE": the classical bit
    std::string param_name;
    ParameterValue params = std::vector<double>{};
    bool is_parametric = false;
    bool dagger = false;
    std::string ctrl_state;
};

struct CircuitData {
    int32_t num_qubits = 0;
    std::vector<CircuitInstruction> instructions;
    ParameterTable param_table;
    void* self_ptr = nullptr;
    PyObject* param_tensor = nullptr;  // one strong reference, or null
    bool use_param_tensor = false;
    void* param_data = nullptr;  // borrowed raw parameter buffer
    std::vector<int64_t> param_shape;
    int32_t param_dtype = 0;

    CircuitData() = default;

    // Members first, the reference last: a copy that fails half-way never touches the count.
    // Only ever copied or destroyed with the interpreter lock held.
    CircuitData(const CircuitData& other)
        : num_qubits(other.num_qubits),
          instructions(other.instructions),
          param_table(other.param_table),
          self_ptr(other.self_ptr),
          param_tensor(other.param_tensor),
          use_param_tensor(other.use_param_tensor),
          param_data(other.param_data),
          param_shape(other.param_shape),
          param_dtype(other.param_dtype) {
        Py_XINCREF(param_tensor);
    }

    // The implicit assignment would copy the pointer without its reference; keep the count right.
    CircuitData& operator=(const CircuitData& other) {
        if (this == &other) return *this;
        CircuitData copy(other);
        std::swap(num_qubits, copy.num_qubits);
        std::swap(instructions, copy.instructions);
        std::swap(param_table, copy.param_table);
        std::swap(self_ptr, copy.self_ptr);
        std::swap(param_tensor, copy.param_tensor);
        std::swap(use_param_tensor, copy.use_param_tensor);
        std::swap(param_data, copy.param_data);
        std::swap(param_shape, copy.param_shape);
        std::swap(param_dtype, copy.param_dtype);
        return *this;
    }

    // The reference goes first, before any member is destroyed.
    ~CircuitData() { Py_XDECREF(param_tensor); }
};

using InstructionIterator = std::vector<CircuitInstruction>::const_iterator;

// Names both engines recognise before any gate lookup.
inline bool is_measure(const std::string& name) { return name == "MEASURE"; }
inline bool is_reset(const std::string& name) { return name == "RESET"; }
inline bool is_no_op(const std::string& name) {
    return name == "BARRIER" || name == "QIF" || name == "QWHILE";
}

// Controls whose ctrl_state character is '0', in control order: both engines flip these with X
// before and after the gate.
inline std::vector<int> zero_state_controls(const CircuitInstruction& ins) {
    std::vector<int> zeros;
    const size_t n = std::min(ins.ctrls.size(), ins.ctrl_state.size());
    for (size_t i = 0; i < n; ++i)
        if (ins.ctrl_state[i] == '0') zeros.push_back(ins.ctrls[i]);
    return zeros;
}

// Alternative 0 reads as a list of one value; a valueless variant throws std::bad_variant_access.
inline std::vector<double> parameter_values(const ParameterValue& value) {
    if (value.index() == 0) return {std::get<0>(value)};
    return std::get<1>(value);
}

inline size_t parameter_value_count(const ParameterValue& value) {
    if (value.index() == 0) return 1;
    return std::get<1>(value).size();
}
