// su4_builder: quantum-volume operation lists. Operation i of n qubits' n*(n/2) operations is a
// random 4x4 unitary ("su4") on a random pair of distinct qubits.
//
// The unitary of operation i comes from a generator seeded from (seed, i) alone, so it is the same
// on any thread and under any schedule; the qubit pair comes from a generator private to whichever
// thread runs the operation, and is therefore not reproducible.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "runtime/forked_child.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"
#include "runtime/threads.hpp"

namespace py = pybind11;

namespace {

// Freeing millions of records takes the better part of a second. A call that stops or fails leaves
// that to a thread of its own, which touches nothing else, so the caller sees its exception at
// once; without a thread to spare the records are freed here.
void discard_ops(std::vector<CircuitInstruction>&& ops) {
    constexpr size_t freed_in_place_below = 1 << 16;
    if (ops.size() < freed_in_place_below) return;
    try {
        std::thread([doomed = std::move(ops)]() mutable { std::vector<CircuitInstruction>().swap(doomed); })
            .detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

// The operation list becomes a Python list as pybind11's own list conversion makes it (a new
// instance per record, each taking the record over, in index order), with a check for Ctrl-C every
// few thousand instances.
namespace pybind11::detail {
template <>
struct type_caster<std::vector<CircuitInstruction>> {
    PYBIND11_TYPE_CASTER(std::vector<CircuitInstruction>,
                         const_name("List[") + make_caster<CircuitInstruction>::name + const_name("]"));

    static handle cast(std::vector<CircuitInstruction>&& ops, return_value_policy, handle parent) {
        constexpr size_t instances_between_interrupt_checks = 4096;
        try {
            list result(ops.size());
            for (size_t i = 0; i < ops.size(); ++i) {
                if (i % instances_between_interrupt_checks == 0) check_interrupt();
                handle item = make_caster<CircuitInstruction>::cast(std::move(ops[i]), return_value_policy::move, parent);
                if (!item) {
                    discard_ops(std::move(ops));
                    return handle();
                }
                PyList_SET_ITEM(result.ptr(), static_cast<ssize_t>(i), item.ptr());
            }
            return result.release();
        } catch (...) {
            discard_ops(std::move(ops));
            throw;
        }
    }
};
}  // namespace pybind11::detail

namespace {

struct XorShift128Plus {
    uint64_t s0 = 0;
    uint64_t s1 = 0;

    uint64_t next() {
        uint64_t x = s0;
        const uint64_t y = s1;
        s0 = y;
        x ^= x << 23;
        s1 = x ^ y ^ (x >> 17) ^ (y >> 26);
        return s1 + y;
    }
};

// The increment and multipliers of splitmix64, applied once instead of as a full mixing step.
XorShift128Plus seed_xorshift128plus(uint64_t z) {
    return {z ^ 0x9E3779B97F4A7C15ull, z * 0xBF58476D1CE4E5B9ull + 0x94D049BB133111EBull};
}

uint64_t widened_seed(int32_t seed) { return static_cast<uint64_t>(static_cast<int64_t>(seed)); }

XorShift128Plus op_matrix_generator(int32_t seed, int32_t op) {
    return seed_xorshift128plus(widened_seed(seed) +
                                static_cast<uint64_t>(op) * 0x9E3779B97F4A7C15ull);
}

// Seeded at the first operation a thread ever runs and kept for the life of the thread: later
// calls continue its sequence whatever their seed.
thread_local XorShift128Plus thread_pair_generator;
thread_local bool thread_pair_generator_seeded = false;

[[maybe_unused]] const bool fork_handler_ready = register_fork_child_handler();

double box_muller_normal(XorShift128Plus& gen) {
    constexpr double two_pow_minus_32 = 1.0 / 4294967296.0;
    constexpr double two_pi = 2.0 * 3.14159265358979323846;
    const uint64_t a = gen.next();
    const uint64_t b = gen.next();
    const double u = std::max(static_cast<double>(a & 0xFFFFFFFFull) * two_pow_minus_32, 1e-15);
    const double v = static_cast<double>(b & 0xFFFFFFFFull) * two_pow_minus_32;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(two_pi * v);
}

// Scales column j by conj(d_j)/|d_j|, so that the factorisation's R has a positive diagonal.
void fix_column_phases(Eigen::Matrix4cd& q, const Eigen::Matrix4cd& qr) {
    for (int j = 0; j < 4; ++j) {
        const std::complex<double> d = qr(j, j);
        const double m = std::hypot(d.real(), d.imag());
        if (m > 1e-15) q.col(j) *= std::conj(d) / m;
    }
}

Eigen::Matrix4cd random_unitary(int32_t seed, int32_t op) {
    XorShift128Plus gen = op_matrix_generator(seed, op);
    Eigen::Matrix4cd a;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const double re = box_muller_normal(gen);
            const double im = box_muller_normal(gen);
            a(r, c) = {re, im};
        }
    const Eigen::HouseholderQR<Eigen::Matrix4cd> qr(a);
    Eigen::Matrix4cd q = qr.householderQ();
    fix_column_phases(q, qr.matrixQR());
    return q;
}

// Two distinct qubits of n >= 2.
void draw_qubit_pair(XorShift128Plus& gen, int32_t num_qubits, int& q0, int& q1) {
    const uint64_t n = static_cast<uint32_t>(num_qubits);
    q0 = static_cast<int>(gen.next() % n);
    do {
        q1 = static_cast<int>(gen.next() % n);
    } while (q1 == q0);
}

void fill_qv_op(CircuitInstruction& op, int32_t i, int32_t seed, int32_t num_qubits) {
    const Eigen::Matrix4cd u = random_unitary(seed, i);
    // Column-major storage: entry 4c + r holds U(r, c).
    op.matrix.assign(u.data(), u.data() + 16);
    op.name = "su4";
    if (!thread_pair_generator_seeded) {
        thread_pair_generator = seed_xorshift128plus(widened_seed(seed) + 0xBF58476D1CE4E5B9ull);
        thread_pair_generator_seeded = true;
    }
    int q0 = 0;
    int q1 = 0;
    draw_qubit_pair(thread_pair_generator, num_qubits, q0, q1);
    op.ctrls = {q0};
    op.targets = {q1};
}

// Operations are handed out dynamically, 128 at a time, on the default team. Ctrl-C stops the loop
// through the region's flag, which the calling thread sets.
void fill_qv_ops(std::vector<CircuitInstruction>& ops, const int32_t& seed, const int32_t& num_qubits) {
    InterruptibleRegion interrupt;
    parallel_dynamic(ops.size(), 128, [&](uint64_t i) {
        interrupt.run([&] {
            check_interrupt();
            fill_qv_op(ops[i], static_cast<int32_t>(i), seed, num_qubits);
        });
    });
    interrupt.finish();
}

constexpr int32_t max_qv_qubits = 65535;  // the largest n whose n*(n/2) fits in signed 32 bits

std::vector<CircuitInstruction> build_qv_ops(int32_t num_qubits, int32_t seed) {
    if (num_qubits < -1)
        throw std::invalid_argument("num_qubits must be >= -1, got " + std::to_string(num_qubits) +
                                    ": no qubit index would be valid");
    if (num_qubits > max_qv_qubits)
        throw std::invalid_argument("num_qubits must be <= " + std::to_string(max_qv_qubits) +
                                    ", got " + std::to_string(num_qubits) +
                                    ": n*(n/2) operations exceed the signed 32-bit range");
    const int32_t num_ops = num_qubits * (num_qubits / 2);
    // Refused before the list is made: each record, its matrix and qubit lists, and the Python
    // instance (with a record of its own) that the binding moves it into.
    constexpr uint64_t python_instance_bytes = 64;
    const uint64_t per_op = 2 * sizeof(CircuitInstruction) + heap_block_bytes(16 * sizeof(std::complex<double>)) +
                            2 * heap_block_bytes(sizeof(int)) + python_instance_bytes;
    MemoryAdmission().reserve("operations", bytes_times(num_ops > 0 ? static_cast<uint64_t>(num_ops) : 0, per_op));
    std::vector<CircuitInstruction> ops(num_ops > 0 ? static_cast<size_t>(num_ops) : 0);
    try {
        fill_qv_ops(ops, seed, num_qubits);
    } catch (...) {
        discard_ops(std::move(ops));
        throw;
    }
    return ops;
}

std::vector<CircuitInstruction> build_qv_op_list(int32_t num_qubits, int32_t /*ignored_int*/,
                                                 int32_t seed) {
    return build_qv_ops(num_qubits, seed);
}

std::vector<CircuitInstruction> build_qv_op_list_ultra(int32_t num_qubits,
                                                       int32_t /*ignored_int*/, int32_t seed) {
    return build_qv_ops(num_qubits, seed);
}

void bind_su4_builder(py::module_& m) {
    m.def("build_qv_op_list", &build_qv_op_list, "Ultra-fast QV operation list generator.");
    m.def("build_qv_op_list_ultra", &build_qv_op_list_ultra,
          "Ultra QV operation list generator with thread-local RNG.");
}

}  // namespace

PYBIND11_MODULE(su4_builder, m) { bind_su4_builder(m); }
