// clifford_builder: random Clifford circuits, drawn from a seeded std::mt19937 or assembled from
// gate names and qubit lists drawn elsewhere.
//
// The order of draws and the integer draw itself are part of the contract: one seed gives one
// circuit on every platform.

// Cast errors name the offending Python type instead of pointing at a debug build.
#define PYBIND11_DETAILED_ERROR_MESSAGES
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "circuit/circuit_data.hpp"
#include "circuit/random.hpp"
#include "runtime/interrupts.hpp"
#include "runtime/memory_admission.hpp"

namespace py = pybind11;

namespace {

// The draw loop picks an index into the name list, so with "all" the order of supported decides
// which gate a seed yields: index 0 is cx, index 9 is h. Reordering or inserting names changes the
// circuits of existing seeds. Every name in two_qubit must also stand in supported.
struct CliffordGateTables {
    std::vector<std::string> supported;  // also the list that "all" selects, in this order
    std::unordered_set<std::string> two_qubit;
};

CliffordGateTables init_clifford_gate_tables() {
    return {{"cx", "cz", "cy", "swap", "x", "y", "z", "s", "sdg", "h"},
            {"cx", "cz", "cy", "swap"}};
}

// Defined before the two references below, which bind to its members. Objects in one source file
// are initialised from top to bottom, so this order must stay.
const CliffordGateTables clifford_gate_tables = init_clifford_gate_tables();
const std::vector<std::string>& supported_clifford_gates = clifford_gate_tables.supported;
const std::unordered_set<std::string>& two_qubit_clifford_gates = clifford_gate_tables.two_qubit;

bool is_two_qubit_gate(const std::string& name) { return two_qubit_clifford_gates.count(name) > 0; }

// Both ends are included: callers pass the largest index they accept, not a count.
int32_t draw_uniform_int(std::mt19937& gen, int32_t bound) { return uniform_int(gen, 0, bound); }

// Compared as string views: a length test first, and no strlen per comparison.
CircuitInstruction make_clifford_instruction(const std::string& name,
                                             const std::vector<int>& qubits) {
    using namespace std::string_view_literals;
    const std::string_view n = name;
    CircuitInstruction ins;
    // For the controlled gates the first qubit is the control and the second the target, so {2, 0}
    // with cx gives ctrls {2} and targets {0}.
    if (n == "cx"sv || n == "cz"sv || n == "cy"sv) {
        ins.name = n == "cx"sv ? "CX" : n == "cz"sv ? "CZ" : "CY";
        ins.ctrls = {qubits[0]};
        ins.targets = {qubits[1]};
    } else if (n == "swap"sv) {
        ins.name = "SWAP";
        ins.targets = qubits;
    } else {
        // SDG is the fall-through, so a gate added to the supported list needs its own test here
        // or it would be built as SDG.
        ins.name = n == "x"sv   ? "X"
                   : n == "y"sv ? "Y"
                   : n == "z"sv ? "Z"
                   : n == "h"sv ? "H"
                   : n == "s"sv ? "S"
                                : "SDG";
        ins.targets = {qubits[0]};
    }
    return ins;
}

const char* const bad_gates_message = "gates must be \"all\" or a list of gate name strings";

// Tests for a string first, since only the exact word "all" is accepted as one. A list keeps its
// order and duplicates, and a repeated name is drawn more often: ["h", "h", "x"] gives h two times
// in three. The result is a copy that the caller may modify.
std::vector<std::string> clifford_gate_list(const py::object& gates) {
    if (py::isinstance<py::str>(gates)) {
        if (gates.cast<std::string>() != "all") throw std::invalid_argument(bad_gates_message);
        return supported_clifford_gates;
    }
    if (!py::isinstance<py::list>(gates) && !py::isinstance<py::tuple>(gates))
        throw std::invalid_argument(bad_gates_message);
    std::vector<std::string> names;
    for (const py::handle item : gates) names.push_back(item.cast<std::string>());
    return names;
}

// Lower-cases the names in place, so "CX" becomes "cx". This has to come before any
// is_two_qubit_gate call or instruction building, because both compare case-sensitively. Only
// ASCII letters are changed, whatever the locale.
void validate_clifford_gates(std::vector<std::string>& names) {
    for (std::string& name : names) {
        for (char& ch : name)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        bool known = false;
        for (const std::string& supported : supported_clifford_gates) known |= name == supported;
        if (!known)
            throw std::invalid_argument("Unsupported gate '" + name +
                                        "'. Supported: cx, cz, cy, swap, x, y, z, s, sdg, h");
    }
}

CircuitData build_random_clifford_data(int32_t num_qubits, int32_t num_gates, py::object gates,
                                       int32_t seed) {
    if (num_qubits <= 0) throw std::invalid_argument("num_qubits must be >= 1");
    if (num_gates < 0) throw std::invalid_argument("num_gates must be >= 0");
    std::vector<std::string> names = clifford_gate_list(gates);
    if (names.empty()) throw std::invalid_argument("gates list must not be empty");
    validate_clifford_gates(names);
    // With one qubit there is no partner to draw: the bound num_qubits - 2 in the loop would be
    // -1.
    if (num_qubits == 1)
        for (const std::string& name : names)
            if (is_two_qubit_gate(name))
                throw std::invalid_argument("Two-qubit gates require num_qubits >= 2");

    std::mt19937 gen = seeded_generator(seed);
    CircuitData circuit;
    circuit.num_qubits = num_qubits;
    // Refused before anything is built: every instruction with its qubit lists, twice (the
    // binding copies the record into its Python instance).
    MemoryAdmission().reserve("instructions", bytes_times(static_cast<uint64_t>(num_gates),
                                                          2 * (sizeof(CircuitInstruction) + 2 * heap_block_bytes(sizeof(int)))));
    // Room for all gates at once, so the vector never reallocates and briefly holds two blocks
    // while it grows.
    circuit.instructions.reserve(static_cast<size_t>(num_gates));
    // Looked up once per list entry rather than once per gate.
    std::vector<char> two_qubit(names.size());
    for (size_t i = 0; i < names.size(); ++i) two_qubit[i] = is_two_qubit_gate(names[i]);
    // Not negative, as an empty list was refused above.
    const int32_t last_name = static_cast<int32_t>(names.size()) - 1;
    std::vector<int> qubits;
    qubits.reserve(2);
    // Draw order per gate: name, first qubit, then a second qubit only for two-qubit gates. A
    // one-qubit gate thus consumes two bounded draws and a two-qubit gate three; an extra, missing
    // or swapped draw would alter every later gate of the same seed.
    for (int32_t g = 0; g < num_gates; ++g) {
        if (g % 1024 == 0) check_interrupt();  // Ctrl-C, every 1024 gates
        const int32_t i = draw_uniform_int(gen, last_name);
        const int q0 = draw_uniform_int(gen, num_qubits - 1);
        // Resets the shared list to one entry, dropping the previous gate's second qubit while
        // keeping the capacity.
        qubits.assign(1, q0);
        if (two_qubit[i]) {
            // Draws among the num_qubits - 1 other qubits, then steps over q0, so the two always
            // differ and no redraw is needed. With 4 qubits and q0 = 1, r of 0, 1, 2 becomes 0, 2,
            // 3.
            const int r = draw_uniform_int(gen, num_qubits - 2);
            qubits.push_back(r < q0 ? r : r + 1);
        }
        circuit.instructions.push_back(make_clifford_instruction(names[i], qubits));
    }
    return circuit;
}

// Uses no generator: gates appear in the order given, entry i of both lists forming instruction i.
// Two empty lists give a circuit without instructions.
CircuitData build_random_clifford_from_indices(int32_t num_qubits,
                                               const std::vector<std::string>& gate_names,
                                               const std::vector<std::vector<int>>& qubit_indices) {
    if (num_qubits <= 0) throw std::invalid_argument("num_qubits must be >= 1");
    if (gate_names.size() != qubit_indices.size())
        throw std::invalid_argument("gate_names and qubit_indices must have the same length");
    // The instruction reads as many entries as its gate acts on; refuse shorter lists up front.
    for (size_t i = 0; i < gate_names.size(); ++i) {
        const size_t needed = is_two_qubit_gate(gate_names[i]) ? 2 : 1;
        if (qubit_indices[i].size() < needed)
            throw std::invalid_argument("build_random_clifford_from_indices: gate '" +
                                        gate_names[i] + "' at index " + std::to_string(i) +
                                        " needs " + std::to_string(needed) +
                                        " qubit indices, got " +
                                        std::to_string(qubit_indices[i].size()));
    }
    CircuitData circuit;
    circuit.num_qubits = num_qubits;
    circuit.instructions.reserve(gate_names.size());
    for (size_t i = 0; i < gate_names.size(); ++i)
        circuit.instructions.push_back(make_clifford_instruction(gate_names[i], qubit_indices[i]));
    return circuit;
}

void bind_clifford_builder(py::module_& m) {
    m.def("build_random_clifford_data", &build_random_clifford_data,
          "Build a random Clifford circuit (CircuitData) with internal C++ RNG.",
          py::arg("num_qubits"), py::arg("num_gates"), py::arg("gates") = "all",
          py::arg("seed") = -1);
    m.def("build_random_clifford_from_indices", &build_random_clifford_from_indices,
          "Build a random Clifford circuit (CircuitData) from pre-generated gate names and qubit "
          "indices (for qiskit-compatible reproducibility).",
          py::arg("num_qubits"), py::arg("gate_names"), py::arg("qubit_indices"));
}

}  // namespace

// CircuitData is not registered here, so the module that registers it must be imported before a
// builder returns; otherwise pybind11 cannot convert the result and raises a TypeError.
PYBIND11_MODULE(clifford_builder, m) { bind_clifford_builder(m); }
