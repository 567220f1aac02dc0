// The record an engine call works on. Python code can run in the middle of a call (a tensor
// subclass's dim(), a warning filter, a signal handler between gates) and can rewrite or free
// anything the caller's record points at. So every engine entry copies the record first, before
// any check, and the checks and the walk read only the copy: its instructions and shape fields,
// its own reference to the parameter tensor and, when the call reads a raw buffer, a pin on the
// memory behind param_data.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/circuit_data.hpp"

// Byte size of one element of a raw buffer of scalar-type code `code` (the low 8 bits of
// param_dtype, read as a signed code), or 0 when the engines cannot read such values: quantized
// and packed types (12, 13, 14, 16, 17), the undefined type (18) and codes that name no type.
inline size_t readable_item_size(int32_t param_dtype) {
    switch (static_cast<int8_t>(param_dtype & 0xFF)) {
        case 0: case 1: case 11: return 1;   // uint8, int8, bool
        case 2: case 5: case 15: return 2;   // int16, half, bfloat16
        case 3: case 6: case 8: return 4;    // int32, float32, complex half
        case 4: case 7: case 9: return 8;    // int64, float64, complex64
        case 10: return 16;                  // complex128
        default: return 0;
    }
}

// The code of a raw buffer the engines can read; any other code is refused by name.
inline int readable_buffer_code(int32_t param_dtype) {
    const int code = static_cast<int8_t>(param_dtype & 0xFF);
    if (readable_item_size(param_dtype) == 0)
        throw std::invalid_argument("param_dtype " + std::to_string(param_dtype) + ": low 8 bits (" +
                                    std::to_string(code) + ") name no readable scalar type");
    return code;
}

// A raw buffer of `room` bytes holds every element of `shape`, `item` bytes each (0: a type no
// engine reads, nothing to check). The product is formed in 128 bits and stops once it passes the
// room, so no shape wraps it. The record's setters and an engine's snapshot differ in a negative
// dimension before that point: a setter refuses it (`refuse_negative`), a snapshot leaves it to
// the tensor library, which refuses the shape itself. `buffer` names the buffer in the message.
inline void check_shape_fits(uint64_t room, size_t item, const std::vector<int64_t>& shape, bool refuse_negative,
                             const char* buffer) {
    if (item == 0) return;
    unsigned __int128 need = item;
    for (int64_t s : shape) {
        if (s < 0) {
            if (!refuse_negative) return;
            throw std::invalid_argument("param_shape: negative dimension " + std::to_string(s));
        }
        need *= static_cast<uint64_t>(s);
        if (need > room) break;
    }
    if (need > room)
        throw std::invalid_argument("param_shape/param_dtype describe more than the " + std::to_string(room) +
                                    " bytes of " + buffer);
}

// Keeps the memory behind a record's param_data alive and unmoved for one call. The registering
// module holds a raw buffer's owner out of Python's reach and shows it as the read-only attribute
// `_param_buffer` of the record's instance; param_data is read only when it lies in that owner's
// memory with room for every element that param_shape and param_dtype describe.
class ParamBufferPin {
public:
    ParamBufferPin() = default;
    ParamBufferPin(const ParamBufferPin&) = delete;
    ParamBufferPin& operator=(const ParamBufferPin&) = delete;
    ~ParamBufferPin() {
        if (view_.obj) PyBuffer_Release(&view_);
    }

    // Runs whatever Python code the owner's lookup runs; nothing of the record is read here.
    void pin(const CircuitData& circuit) {
        namespace py = pybind11;
        const py::handle instance =
            py::detail::get_object_handle(&circuit, py::detail::get_type_info(typeid(CircuitData)));
        if (!instance) return;
        const py::object owner = py::getattr(instance, "_param_buffer", py::none());
        if (owner.is_none()) return;
        if (PyObject_GetBuffer(owner.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            view_.obj = nullptr;
        }
    }

    // The fields of the copy against the pinned memory.
    void check(const CircuitData& circuit) const {
        const size_t item = readable_item_size(readable_buffer_code(circuit.param_dtype));
        const auto* start = static_cast<const char*>(view_.buf);
        const auto* data = static_cast<const char*>(circuit.param_data);
        if (!view_.obj || data < start || data > start + view_.len)
            throw std::invalid_argument("param_data points outside the buffer the record holds");
        const auto room = static_cast<uint64_t>(start + view_.len - data);
        check_shape_fits(room, item, circuit.param_shape, false, "the buffer at param_data");
    }

private:
    Py_buffer view_{};
};

class RecordSnapshot {
public:
    // `reads_buffer`: the call reads the values of a raw buffer (the tensor engine does; the
    // state-vector engine reads only its shape), so the buffer is pinned and checked first.
    RecordSnapshot(const CircuitData& circuit, bool reads_buffer) {
        if (reads_buffer && in_buffer_mode(circuit)) pin_.pin(circuit);
        // No Python code runs from here on: the copy is the record as the call sees it.
        record_.num_qubits = circuit.num_qubits;
        record_.instructions = circuit.instructions;
        record_.param_tensor = circuit.param_tensor;
        Py_XINCREF(record_.param_tensor);
        record_.use_param_tensor = circuit.use_param_tensor;
        record_.param_data = circuit.param_data;
        record_.param_shape = circuit.param_shape;
        record_.param_dtype = circuit.param_dtype;
        if (reads_buffer && in_buffer_mode(record_)) pin_.check(record_);
    }

    const CircuitData& record() const { return record_; }

private:
    static bool in_buffer_mode(const CircuitData& c) {
        return c.use_param_tensor && !c.param_tensor && c.param_data;
    }

    ParamBufferPin pin_;  // declared first: released after the copy's tensor reference
    CircuitData record_;
};
