// Counts handed to Python: one dict of outcome strings per batch.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "shots/outcomes.hpp"

inline pybind11::dict counts_to_dict(const Counts& counts) {
    namespace py = pybind11;
    py::dict dict;
    for (const auto& [key, count] : counts) {
        auto k = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        if (!k) throw py::error_already_set();
        auto v = py::reinterpret_steal<py::object>(PyLong_FromLong(count));
        if (!v) throw py::error_already_set();
        if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
    }
    return dict;
}

// The dict of batch 0 when there are fewer than two batches, else the list of one dict per batch.
inline pybind11::object counts_to_python(const std::vector<Counts>& per_batch, int32_t batch_count) {
    pybind11::list results;
    for (const auto& counts : per_batch) results.append(counts_to_dict(counts));
    if (batch_count < 2) return results[0];
    return std::move(results);
}
