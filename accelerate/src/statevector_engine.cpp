// statevector_engine: full state-vector simulation and shot sampling of a circuit record.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

#include "bindings/counts.hpp"
#include "circuit/circuit_data.hpp"
#include "circuit/parameter_batches.hpp"
#include "circuit/random.hpp"
#include "circuit/record_snapshot.hpp"
#include "runtime/forked_child.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"
#include "statevector/blocked_walk.hpp"
#include "statevector/circuit_walk.hpp"
#include "statevector/sample_shots.hpp"
#include "statevector/state_vector.hpp"

namespace py = pybind11;

namespace {

[[maybe_unused]] const bool hardware_threads_ready = (init_hardware_threads(), true);
[[maybe_unused]] const bool fork_handler_ready = register_fork_child_handler();

// Interleaves the two arrays into complex values (real part first).
template <class T>
void copy_interleaved(const StateVector<T>& sv, std::complex<T>* out, int threads) {
    const T* re = sv.real;
    const T* im = sv.imag;
    parallel_ranges(sv.dim, threads, [=](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) out[i] = std::complex<T>(re[i], im[i]);
    });
}

// One walk over the instructions for batch b, its final state interleaved into `out` (by the last
// run of blocks, or copied after the walk); RESET draws from the running thread's generator.
template <class T>
void simulate_walk(StateVector<T>& sv, const CircuitData& circuit, int32_t b, StateWalker<T>& walker,
                   std::complex<T>* out, int copy_threads) {
    GateMatrixCache cache;
    const auto generator = []() -> std::mt19937& { return statevector_thread_generator<T>(); };
    if (!walker.walk(sv, circuit.instructions.begin(), circuit.instructions.end(), cache, b, generator,
                     thread_reset_distribution, out))
        copy_interleaved(sv, out, copy_threads);
}

// Each thread takes one contiguous range of batches (the static schedule). On Ctrl-C the calling
// thread, which runs the first range, stops the others through the region's flag.
template <class T>
void simulate_batches_kernel(int32_t batches, uint32_t n, const CircuitData& circuit, uint64_t dim,
                             std::complex<T>* rows, const BlockShape& shape) {
    InterruptibleRegion interrupt;
    const int threads = kernel_thread_count(static_cast<int32_t>(n));
    parallel_ranges(static_cast<uint64_t>(batches), threads, [&](uint64_t begin, uint64_t end) {
        StateWalker<T> walker(shape);
        for (uint64_t b = begin; b < end && !interrupt.stopped(); ++b) {
            interrupt.run([&] {
                StateVector<T> sv(n);
                simulate_walk(sv, circuit, static_cast<int32_t>(b), walker, rows + b * dim, 1);
            });
        }
    });
    interrupt.finish();
}

template <class T>
py::object cal_states(const CircuitData& circuit) {
    const auto n = static_cast<uint32_t>(circuit.num_qubits);
    const int32_t batches = compute_batch_size(circuit);
    statevector_thread_generator<T>();
    StateVector<T>::check_supported(n);
    const uint64_t dim = uint64_t{1} << n;
    const uint64_t result_bytes =
        bytes_times(bytes_times(static_cast<uint64_t>(std::max(batches, 1)), dim), sizeof(std::complex<T>));
    MemoryAdmission admission;

    if (batches <= 1) {
        // The vector, the result array the walk ends in, then the walk's block buffers.
        StateWalker<T> walker(state_block_shape<T>(n));
        admission.reserve("state vector", StateVector<T>::allocation_bytes(n), StateVector<T>::allocation_failure)
            .reserve("result array", result_bytes)
            .reserve("block buffers", block_buffer_bytes<T>(walker.shape()));
        StateVector<T> sv(n);
        py::array_t<std::complex<T>> result(static_cast<py::ssize_t>(sv.dim));
        simulate_walk(sv, circuit, 0, walker, result.mutable_data(), sv.threads());
        return std::move(result);
    }

    // The result first (the threads write straight into its rows; no Python object is touched in
    // the loop), then one vector and its walker's block buffers per thread of the batch loop.
    const auto threads = std::min<uint64_t>(static_cast<uint64_t>(kernel_thread_count(static_cast<int32_t>(n))),
                                            static_cast<uint64_t>(batches));
    const BlockShape shape = block_shape<T>(n, 1, true);
    admission.reserve("result array", result_bytes)
        .reserve("state vectors", bytes_times(threads, StateVector<T>::allocation_bytes(n)),
                 StateVector<T>::allocation_failure)
        .reserve("block buffers", bytes_times(threads, block_buffer_bytes<T>(shape)));
    py::array_t<std::complex<T>> result({static_cast<py::ssize_t>(batches), static_cast<py::ssize_t>(dim)});
    simulate_batches_kernel<T>(batches, n, circuit, dim, result.mutable_data(), shape);
    return std::move(result);
}

}  // namespace

// Both entries work on a snapshot of the record; the buffer's values are never read here.
py::object cal_states_cpp(CircuitData& circuit_data, bool use_float32) {
    const RecordSnapshot snapshot(circuit_data, false);
    const CircuitData& circuit = snapshot.record();
    return use_float32 ? cal_states<float>(circuit) : cal_states<double>(circuit);
}

py::object run_cpp(CircuitData& circuit_data, int32_t shots, int32_t num_cbits, int32_t seed, bool use_float32) {
    const RecordSnapshot snapshot(circuit_data, false);
    const CircuitData& circuit = snapshot.record();
    const std::vector<Counts> per_batch = use_float32 ? sample_shots<float>(circuit, shots, num_cbits, seed)
                                                      : sample_shots<double>(circuit, shots, num_cbits, seed);
    return counts_to_python(per_batch, static_cast<int32_t>(per_batch.size()));
}

void bind_statevector_engine(py::module_& m) {
    m.def("cal_states_cpp", &cal_states_cpp, "C++ implementation of full amplitude simulation",
          py::arg("circuit_data"), py::arg("use_float32") = false);
    m.def("run_cpp", &run_cpp, "Perform shots measurements with projective sampling", py::arg("circuit_data"),
          py::arg("shots"), py::arg("num_cbits"), py::arg("seed") = -1, py::arg("use_float32") = false);
}

PYBIND11_MODULE(statevector_engine, m) { bind_statevector_engine(m); }
