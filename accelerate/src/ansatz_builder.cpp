// ansatz_builder: layered, parameterised n-local circuits.
//
// A circuit is `repetitions` x (rotation layer, entanglement layer), optionally followed by one
// more rotation layer. Every parametric gate placed is bound to a circuit parameter of its own;
// the parameter list is sized up front from a separate count, and the build must consume exactly
// that many.

// Cast errors name the offending Python type instead of pointing at a debug build.
#define PYBIND11_DETAILED_ERROR_MESSAGES
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"

namespace py = pybind11;

namespace {

using GateTable = std::unordered_map<std::string, int32_t>;

struct AnsatzGateTables {
    GateTable parameter_counts;
    GateTable qubit_counts;
};

AnsatzGateTables init_ansatz_gate_tables() {
    // name, parameter count, qubit count (0: the gate has no qubit count and cannot be placed)
    struct Row {
        const char* name;
        int32_t params;
        int32_t qubits;
    };
    static const Row rows[] = {
        {"H", 0, 1},     {"I", 0, 1},     {"ID", 0, 1},      {"T", 0, 1},    {"SX", 0, 1},
        {"X", 0, 1},     {"Y", 0, 1},     {"Z", 0, 1},       {"S", 0, 1},    {"SY", 0, 1},
        {"U1", 1, 1},    {"U2", 2, 1},    {"U3", 3, 1},      {"U", 3, 1},    {"CU1", 1, 0},
        {"CU2", 2, 0},   {"CU3", 3, 0},   {"RX", 1, 1},      {"RY", 1, 1},   {"RZ", 1, 1},
        {"P", 1, 1},     {"R", 2, 1},     {"SWAP", 0, 2},    {"ISWAP", 0, 2}, {"IsingZZ", 1, 2},
        {"RXX", 1, 2},   {"RYY", 1, 2},   {"RZZ", 1, 2},     {"CNOT", 0, 2}, {"CX", 0, 2},
        {"CY", 0, 0},    {"CZ", 0, 2},    {"CRX", 1, 2},     {"CRY", 1, 2},  {"CRZ", 1, 2},
    };
    AnsatzGateTables tables;
    for (const Row& row : rows) {
        tables.parameter_counts.emplace(row.name, row.params);
        if (row.qubits > 0) tables.qubit_counts.emplace(row.name, row.qubits);
    }
    return tables;
}

const AnsatzGateTables ansatz_gate_tables = init_ansatz_gate_tables();
const GateTable& ansatz_gate_parameter_counts = ansatz_gate_tables.parameter_counts;
const GateTable& ansatz_gate_qubit_counts = ansatz_gate_tables.qubit_counts;

// Callers rely on the wording of the SDK platform's library, not this one's ("_Map_base::at").
int32_t table_at(const GateTable& table, const std::string& name) {
    const auto it = table.find(name);
    if (it == table.end()) throw std::out_of_range("unordered_map::at: key not found");
    return it->second;
}

struct QubitGroup {
    std::vector<int> qubits;
    int32_t next_qubit = 0;
    bool skip = false;
};

std::string gate_class_name(const py::handle& item) {
    return item.attr("__name__").cast<std::string>();
}

QubitGroup choose_qubit_group(const std::string& name, int32_t start, int32_t num_qubits) {
    const int32_t k = table_at(ansatz_gate_qubit_counts, name);
    // 64-bit so that a group reaching past the last representable qubit is merely skipped.
    const int64_t a = start;
    int64_t first = a;
    if (k == 2) {
        first = a % 2 == 0 ? a : a - 1;
    } else if (k == 3) {
        first = a - a % 3;
    }
    QubitGroup group;
    const int64_t last = first + k - 1;
    group.skip = last >= num_qubits;
    for (int64_t q = first; q <= last; ++q) group.qubits.push_back(static_cast<int>(q));
    group.next_qubit = static_cast<int32_t>(group.skip ? a + 1 : a + k);
    return group;
}

// Instructions (or "full" tuples) built between two checks for Ctrl-C.
constexpr size_t instructions_between_interrupt_checks = 1024;

int32_t append_gate_instruction(CircuitData& circuit, const std::string& name,
                                const std::vector<int>& qubits, int32_t k, int32_t param_index) {
    if (circuit.instructions.size() % instructions_between_interrupt_checks == 0) check_interrupt();
    CircuitInstruction ins;
    ins.name = name;
    if (k >= 2) ins.ctrls.assign(qubits.begin(), qubits.begin() + (k - 1));
    ins.targets = {qubits[k - 1]};
    const bool parametric = table_at(ansatz_gate_parameter_counts, name) > 0;
    if (parametric) {
        auto& entries = circuit.param_table.entries;
        if (param_index < 0 || static_cast<size_t>(param_index) >= entries.size())
            throw std::runtime_error("Parameters count mismatch");
        ins.param_name = entries[param_index].name;
        ins.params = entries[param_index].value;
        ++param_index;
    }
    ins.is_parametric = parametric;
    circuit.instructions.push_back(ins);
    return param_index;
}

int32_t append_rotation_layer(CircuitData& circuit, const std::vector<std::string>& names,
                              int32_t param_index) {
    const int32_t n = circuit.num_qubits;
    if (n == 0) return param_index;
    for (const std::string& name : names) {
        int32_t a = 0;
        do {
            const QubitGroup group = choose_qubit_group(name, a, n);
            a = group.next_qubit;
            if (!group.skip)
                param_index = append_gate_instruction(circuit, name, group.qubits,
                                                      table_at(ansatz_gate_qubit_counts, name),
                                                      param_index);
        } while (a < n);
    }
    return param_index;
}

// The entanglement type of gate j; a list too short for the gates that need one is refused
// rather than read past its end.
const std::string& entanglement_type_of(const std::vector<std::string>& types, size_t j,
                                        const std::string& gate) {
    if (j >= types.size())
        throw std::invalid_argument("build_n_local_data: entanglement_types has " +
                                    std::to_string(types.size()) +
                                    " entries, but entanglement gate " + std::to_string(j) +
                                    " (" + gate + ") needs one");
    return types[j];
}

constexpr int64_t int32_limit = std::numeric_limits<int32_t>::max();

// C(n, k) exactly; the count must fit the parameter table's signed 32-bit index.
int64_t full_tuple_count(int32_t n, int32_t k, const std::string& gate) {
    if (k < 1) return 1;
    if (k > n) return 0;
    __int128 c = 1;
    for (int32_t s = 1; s <= k; ++s) c = c * (n - s + 1) / s;
    if (c > int32_limit)
        throw std::invalid_argument("build_n_local_data: \"full\" entanglement of " + gate +
                                    " on " + std::to_string(n) + " qubits needs C(" +
                                    std::to_string(n) + ", " + std::to_string(k) +
                                    ") tuples, more than the limit of " +
                                    std::to_string(int32_limit));
    return static_cast<int64_t>(c);
}

int32_t checked_parameter_total(int64_t total) {
    if (total > int32_limit || total < std::numeric_limits<int32_t>::min())
        throw std::invalid_argument("build_n_local_data: the circuit needs " +
                                    std::to_string(total) +
                                    " parameters, beyond the signed 32-bit limit of " +
                                    std::to_string(int32_limit));
    return static_cast<int32_t>(total);
}

// What one layer places: its gates, those of them bound to a parameter, the heap blocks of their
// qubit lists, and (entanglement) the largest tuple list built for one gate. Computed once, before
// anything is built; every failure of the count step comes from here, in the order of its steps.
struct LayerCounts {
    int64_t placed = 0;
    int64_t parametric = 0;
    uint64_t qubit_list_bytes = 0;
    uint64_t tuple_list_bytes = 0;
};

// The blocks of `targets` (one qubit) and `ctrls` (the others) of a gate of k qubits.
uint64_t qubit_list_bytes(int32_t k) {
    return heap_block_bytes(sizeof(int)) + heap_block_bytes(sizeof(int) * static_cast<uint64_t>(k - 1));
}

// R and E are bounded by (gates x 2^31), so 64-bit sums cannot overflow before the checks.
LayerCounts rotation_layer_counts(int32_t n, const std::vector<std::string>& rotation) {
    LayerCounts counts;
    if (n < 1) return counts;
    for (const std::string& name : rotation) {
        int32_t a = 0;
        do {
            const QubitGroup group = choose_qubit_group(name, a, n);
            a = group.next_qubit;
            if (group.skip) continue;
            ++counts.placed;
            counts.qubit_list_bytes += qubit_list_bytes(static_cast<int32_t>(group.qubits.size()));
            if (table_at(ansatz_gate_parameter_counts, name) != 0) ++counts.parametric;
        } while (a < n);
    }
    return counts;
}

LayerCounts entanglement_layer_counts(int32_t n, const std::vector<std::string>& entanglement,
                                      const std::vector<std::string>& types) {
    LayerCounts counts;
    for (size_t j = 0; j < entanglement.size(); ++j) {
        const std::string& name = entanglement[j];
        const int32_t k = table_at(ansatz_gate_qubit_counts, name);
        int64_t tuples = n;
        if (k != 1) {
            const std::string& type = entanglement_type_of(types, j, name);
            if (type == "full") {
                tuples = full_tuple_count(n, k, name);
            } else if (type == "linear" || type == "reverse_linear") {
                tuples = static_cast<int64_t>(n) - k + 1;
            } else if (type == "pairwise") {
                if (k >= 3)
                    throw std::runtime_error("Pairwise entanglement gate need less than 3 qubits.");
                tuples = static_cast<int64_t>(n) - k + 1;
            } else if (type != "circular") {
                tuples = 0;  // reported by the build, when the first repetition meets it
            }
        }
        if (table_at(ansatz_gate_parameter_counts, name) != 0) counts.parametric += tuples;
        const auto gates = static_cast<uint64_t>(std::max<int64_t>(tuples, 0));
        counts.placed += static_cast<int64_t>(gates);
        counts.qubit_list_bytes += gates * qubit_list_bytes(k);
        if (k != 1)
            counts.tuple_list_bytes = std::max(
                counts.tuple_list_bytes,
                gates * (sizeof(std::vector<int>) + heap_block_bytes(sizeof(int) * static_cast<uint64_t>(k))));
    }
    return counts;
}

int32_t count_n_local_parameters(const LayerCounts& rotation, const LayerCounts& entanglement,
                                 int32_t repetitions, bool final_rotation_layer) {
    const int64_t per_repetition = checked_parameter_total(rotation.parametric + entanglement.parametric);
    return checked_parameter_total((final_rotation_layer ? rotation.parametric : 0) +
                                   per_repetition * repetitions);
}

// The build's peak, refused with MemoryError before anything is built: the instructions (their
// vector holds up to three times their slots while it grows, and the binding copies the finished
// record once more, with every heap block), the parameter entries likewise, and the largest tuple
// list of one entanglement gate.
void admit_n_local_build(const LayerCounts& rotation, const LayerCounts& entanglement, int32_t repetitions,
                         bool final_rotation_layer, int32_t total, size_t prefix_size) {
    const uint64_t layers = repetitions > 0 ? static_cast<uint64_t>(repetitions) : 0;
    const uint64_t rotation_layers = layers + (final_rotation_layer ? 1 : 0);
    const uint64_t instructions = bytes_plus(bytes_times(rotation_layers, static_cast<uint64_t>(rotation.placed)),
                                             bytes_times(layers, static_cast<uint64_t>(entanglement.placed)));
    const uint64_t qubit_lists = bytes_plus(bytes_times(rotation_layers, rotation.qubit_list_bytes),
                                            bytes_times(layers, entanglement.qubit_list_bytes));
    // Every name is the prefix, "[", at most ten digits and "]"; its copy in each bound instruction too.
    const uint64_t parameters = total > 0 ? static_cast<uint64_t>(total) : 0;
    const uint64_t name_bytes = prefix_size + 12 > 15 ? heap_block_bytes(prefix_size + 13) : 0;
    MemoryAdmission()
        .reserve("instructions", bytes_times(instructions, 3 * sizeof(CircuitInstruction)))
        .reserve("qubit lists", bytes_times(qubit_lists, 2))
        .reserve("parameters", bytes_times(parameters, 3 * sizeof(ParameterEntry) + 4 * name_bytes))
        .reserve("entanglement tuples", entanglement.tuple_list_bytes);
}

std::vector<std::vector<int>> entanglement_tuples(const std::string& type, int32_t n, int32_t k) {
    std::vector<std::vector<int>> tuples;
    if (type == "full") {
        if (k > n) return tuples;
        std::vector<bool> flags(n, false);
        std::fill(flags.end() - k, flags.end(), true);
        do {
            if (tuples.size() % instructions_between_interrupt_checks == 0) check_interrupt();
            std::vector<int> tuple;
            for (int32_t q = 0; q < n; ++q)
                if (flags[q]) tuple.push_back(q);
            tuples.push_back(std::move(tuple));
        } while (std::next_permutation(flags.begin(), flags.end()));
    } else if (type == "linear" || type == "reverse_linear") {
        for (int32_t s = 0; s + k <= n; ++s) {
            std::vector<int> tuple;
            for (int32_t q = s; q < s + k; ++q) tuple.push_back(q);
            tuples.push_back(std::move(tuple));
        }
        if (type == "reverse_linear") std::reverse(tuples.begin(), tuples.end());
    } else if (type == "pairwise") {
        for (int32_t f = 0; f < n - 1; f += 2) tuples.push_back({f, f + 1});
        for (int32_t f = 1; f < n - 1; f += 2) tuples.push_back({f, f + 1});
    } else if (type == "circular") {
        const uint32_t size = static_cast<uint32_t>(n);
        for (uint32_t c = 0; c < size; ++c) {
            const uint32_t b = (size - static_cast<uint32_t>(k) + 1u + c) % size;
            std::vector<int> tuple;
            for (uint32_t s = 0; s < static_cast<uint32_t>(k); ++s)
                tuple.push_back(static_cast<int>((b + s) % size));
            tuples.push_back(std::move(tuple));
        }
    } else {
        throw std::runtime_error("entanglement type " + type + " not supported");
    }
    return tuples;
}

int32_t append_entanglement_layer(CircuitData& circuit, const std::vector<std::string>& names,
                                  const std::vector<std::string>& types, int32_t param_index) {
    const int32_t n = circuit.num_qubits;
    for (size_t j = 0; j < names.size(); ++j) {
        const std::string& name = names[j];
        const int32_t k = table_at(ansatz_gate_qubit_counts, name);
        if (k == 1) {
            for (int32_t q = 0; q < n; ++q)
                param_index = append_gate_instruction(circuit, name, {q}, 1, param_index);
            continue;
        }
        for (const auto& tuple : entanglement_tuples(types[j], n, k))
            param_index = append_gate_instruction(circuit, name, tuple, k, param_index);
    }
    return param_index;
}

// A `__name__` is Python code that may edit or clear the list, so the walk goes over a copy
// that owns a reference to every item.
std::vector<std::string> gate_names_of(const py::list& gates) {
    const auto items = py::reinterpret_steal<py::list>(PyList_GetSlice(gates.ptr(), 0, PY_SSIZE_T_MAX));
    if (!items) throw py::error_already_set();
    std::vector<std::string> names;
    for (const py::handle item : items) names.push_back(gate_class_name(item));
    return names;
}

CircuitData build_n_local_data(int32_t num_qubits, py::list rotation_gates,
                               py::list entanglement_gates, py::list entanglement_types,
                               int32_t repetitions, bool /*ignored_flag_1*/,
                               std::string parameter_prefix, bool final_rotation_layer,
                               bool /*ignored_flag_2*/, std::string /*ignored_text*/) {
    if (num_qubits < 0)
        throw std::invalid_argument("build_n_local_data: num_qubits must be >= 0, got " +
                                    std::to_string(num_qubits));
    const std::vector<std::string> rotation = gate_names_of(rotation_gates);
    const std::vector<std::string> entanglement = gate_names_of(entanglement_gates);
    std::vector<std::string> types;
    for (const py::handle item : entanglement_types) types.push_back(item.cast<std::string>());

    const LayerCounts rotation_counts = rotation_layer_counts(num_qubits, rotation);
    const LayerCounts entanglement_counts = entanglement_layer_counts(num_qubits, entanglement, types);
    const int32_t total =
        count_n_local_parameters(rotation_counts, entanglement_counts, repetitions, final_rotation_layer);
    admit_n_local_build(rotation_counts, entanglement_counts, repetitions, final_rotation_layer, total,
                        parameter_prefix.size());

    CircuitData circuit;
    circuit.num_qubits = num_qubits;
    circuit.param_table.prefix = parameter_prefix;
    circuit.param_table.num_params = total;
    for (int32_t i = 0; i < total; ++i) {
        ParameterEntry entry;
        entry.name = parameter_prefix + "[" + std::to_string(i) + "]";
        circuit.param_table.entries.push_back(std::move(entry));
    }
    circuit.self_ptr = &circuit;

    int32_t param_index = 0;
    for (int32_t r = 0; r < repetitions; ++r) {
        param_index = append_rotation_layer(circuit, rotation, param_index);
        param_index = append_entanglement_layer(circuit, entanglement, types, param_index);
    }
    if (final_rotation_layer) param_index = append_rotation_layer(circuit, rotation, param_index);
    if (param_index != circuit.param_table.num_params)
        throw std::runtime_error("Parameters count mismatch");
    return circuit;
}

void bind_ansatz_builder(py::module_& m) {
    m.def("build_n_local_data", &build_n_local_data, "Build n-local circuit data in C++");
}

}  // namespace

PYBIND11_MODULE(ansatz_builder, m) { bind_ansatz_builder(m); }
