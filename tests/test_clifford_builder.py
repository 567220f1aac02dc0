"""clifford_builder: seeded random Clifford circuits and circuits from given names and qubits.

Seeded circuits are checked gate by gate against an independent Python reproduction of the
generator (tests/mt19937.py) and the draw order; simulated circuits must be stabilizer states.
"""

import numpy as np
import pytest

from conftest import RETURN_ERROR, return_error_without_records

import circuit_records as cr
import clifford_builder as cb
from mt19937 import MT19937, uniform_int
from memory_limits import needs_allocation_refusal

ALL = ["cx", "cz", "cy", "swap", "x", "y", "z", "s", "sdg", "h"]
TWO_QUBIT = {"cx", "cz", "cy", "swap"}
UPPER = {"cx": "CX", "cz": "CZ", "cy": "CY", "swap": "SWAP", "x": "X", "y": "Y", "z": "Z",
         "s": "S", "sdg": "SDG", "h": "H"}
UNSUPPORTED_TAIL = "'. Supported: cx, cz, cy, swap, x, y, z, s, sdg, h"
BAD_GATES = 'gates must be "all" or a list of gate name strings'


def reproduce(num_qubits, num_gates, gates, seed):
    """(name, ctrls, targets) per gate, drawn as the builder draws them; also the draw count."""
    names = list(ALL) if gates == "all" else [g.lower() for g in gates]
    gen = MT19937(seed)
    out = []
    for _ in range(num_gates):
        name = names[uniform_int(gen, 0, len(names) - 1)]
        q0 = uniform_int(gen, 0, num_qubits - 1)
        if name in TWO_QUBIT:
            r = uniform_int(gen, 0, num_qubits - 2)
            q1 = r if r < q0 else r + 1
            out.append(("SWAP", [], [q0, q1]) if name == "swap" else (UPPER[name], [q0], [q1]))
        else:
            out.append((UPPER[name], [], [q0]))
    return out, gen.draws


def gates_of(circuit):
    return [(ins.name, ins.ctrls, ins.targets) for ins in circuit.instructions]


def assert_plain_record(circuit, num_qubits):
    assert circuit.num_qubits == num_qubits
    assert circuit.self_ptr == 0
    assert circuit.param_table.prefix == "" and circuit.param_table.num_params == 0
    assert circuit.param_table.entries == []
    assert not circuit.use_param_tensor and circuit.param_tensor is None
    assert not circuit.has_param_data and circuit.param_shape == []
    for ins in circuit.instructions:
        assert ins.params == [] and not ins.is_parametric and not ins.dagger
        assert ins.matrix == [] and ins.param_name == "" and ins.ctrl_state == ""


def test_generator_reproduction_is_std_mt19937():
    # The standard requires the 10000th output of a default-constructed mt19937 to be 4123659995.
    gen = MT19937()
    for _ in range(9999):
        gen()
    assert gen() == 4123659995


@pytest.mark.parametrize("num_qubits,num_gates,gates,seed", [
    (2, 40, "all", 0),
    (5, 300, "all", 7),
    (3, 200, "all", 2**31 - 1),
    (17, 500, "all", 12345),           # q0 bound 16 needs 5 bits: rejections happen
    (1, 50, ["x", "h"], 3),
    (4, 100, ["h"], 11),               # the name draw takes no output
    (6, 100, ["CX", "H"], 5),          # accepted and lower-cased before drawing
    (3, 100, ("s", "sdg", "SWAP"), 9),
    (4, 150, ["x", "x", "x", "cz"], 21),   # duplicates weigh the draw
    (2, 64, ["cy", "swap"], 1),        # r's bound 0: the second qubit takes no output
    (2, 0, "all", 4),
])
def test_seeded_circuit_matches_reproduction(num_qubits, num_gates, gates, seed):
    circuit = cb.build_random_clifford_data(num_qubits, num_gates, gates, seed)
    expected, _ = reproduce(num_qubits, num_gates, gates, seed)
    assert gates_of(circuit) == expected
    assert_plain_record(circuit, num_qubits)


def test_one_qubit_single_gates_take_one_output_each():
    circuit = cb.build_random_clifford_data(1, 5, ["x", "h"], 42)
    expected, draws = reproduce(1, 5, ["x", "h"], 42)
    assert gates_of(circuit) == expected and draws == 5


def test_seeded_calls_repeat_and_keywords_work():
    a = cb.build_random_clifford_data(num_qubits=4, num_gates=80, gates="all", seed=7)
    b = cb.build_random_clifford_data(4, 80, seed=7)
    assert gates_of(a) == gates_of(b)
    for name, ctrls, targets in gates_of(a):
        qubits = ctrls + targets
        assert len(set(qubits)) == len(qubits) and all(0 <= q < 4 for q in qubits)


def test_unseeded_calls_draw_from_the_device():
    circuits = [gates_of(cb.build_random_clifford_data(6, 64)) for _ in range(3)]
    assert circuits[0] != circuits[1] or circuits[1] != circuits[2]
    for circuit in circuits:
        assert len(circuit) == 64
        for name, ctrls, targets in circuit:
            qubits = ctrls + targets
            assert name in UPPER.values() and len(set(qubits)) == len(qubits)
            assert all(0 <= q < 6 for q in qubits)


class StrSub(str):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize("gates", [StrSub("all"), ListSub(["h", "cx"]), ("h",)])
def test_gate_list_subclasses_and_tuples(gates):
    circuit = cb.build_random_clifford_data(3, 30, gates, 8)
    assert gates_of(circuit) == reproduce(3, 30, "all" if gates == "all" else list(gates), 8)[0]


@pytest.mark.parametrize("args,message", [
    ((0, 5), "num_qubits must be >= 1"),
    ((-3, -1), "num_qubits must be >= 1"),
    ((2, -1), "num_gates must be >= 0"),
    ((2, -1, "bogus"), "num_gates must be >= 0"),
    ((2, 3, "ALL"), BAD_GATES),
    ((2, 3, None), BAD_GATES),
    ((2, 3, {"h"}), BAD_GATES),
    ((2, 3, {"h": 1}), BAD_GATES),
    ((2, 3, 5), BAD_GATES),
    ((2, 3, b"all"), BAD_GATES),
    ((2, 3, []), "gates list must not be empty"),
    ((2, 3, ()), "gates list must not be empty"),
    ((2, 3, ["cx", "foo"]), "Unsupported gate 'foo" + UNSUPPORTED_TAIL),
    ((2, 3, ["FOO"]), "Unsupported gate 'foo" + UNSUPPORTED_TAIL),
    ((2, 3, ["t"]), "Unsupported gate 't" + UNSUPPORTED_TAIL),
    ((1, 5), "Two-qubit gates require num_qubits >= 2"),
    ((1, 0, ["h", "Swap"]), "Two-qubit gates require num_qubits >= 2"),
])
def test_random_argument_errors(args, message):
    with pytest.raises(ValueError) as err:
        cb.build_random_clifford_data(*args)
    assert str(err.value) == message


def test_non_string_gate_item_is_a_cast_error():
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'int'>"):
        cb.build_random_clifford_data(2, 3, ["h", 3])


@pytest.mark.parametrize("args", [(2.0, 3), (2, 3.0), (2, 3, "all", 1.5), (2, 3, "all", 2**31)])
def test_wrong_argument_types(args):
    with pytest.raises(TypeError):
        cb.build_random_clifford_data(*args)


def test_from_indices_table():
    circuit = cb.build_random_clifford_from_indices(
        3, ["cx", "swap", "CX", "sdg", "cz", "cy", "x", "y", "z", "h", "s", "bogus"],
        [[0, 1], [2, 0, 1], [1, 2], [2], [1, 0], [2, 1], [0], [1], [2], [0, 1], [1], [0]])
    assert gates_of(circuit) == [
        ("CX", [0], [1]), ("SWAP", [], [2, 0, 1]), ("SDG", [], [1]), ("SDG", [], [2]),
        ("CZ", [1], [0]), ("CY", [2], [1]), ("X", [], [0]), ("Y", [], [1]), ("Z", [], [2]),
        ("H", [], [0]), ("S", [], [1]), ("SDG", [], [0])]
    assert_plain_record(circuit, 3)


def test_from_indices_stores_indices_unchecked():
    circuit = cb.build_random_clifford_from_indices(num_qubits=2, gate_names=["h"],
                                                    qubit_indices=[[5]])
    assert gates_of(circuit) == [("H", [], [5])]
    assert gates_of(cb.build_random_clifford_from_indices(1, [], [])) == []


@pytest.mark.parametrize("args,message", [
    ((0, ["h"], [[0]]), "num_qubits must be >= 1"),
    ((2, ["h", "x"], [[0]]), "gate_names and qubit_indices must have the same length"),
    ((2, ["h"], [[0], [1]]), "gate_names and qubit_indices must have the same length"),
    # Too few qubits for the gate: refused, never read past the list.
    ((2, ["h", "cx"], [[0], [1]]),
     "build_random_clifford_from_indices: gate 'cx' at index 1 needs 2 qubit indices, got 1"),
    ((2, ["swap"], [[0]]),
     "build_random_clifford_from_indices: gate 'swap' at index 0 needs 2 qubit indices, got 1"),
    ((2, ["CX"], [[]]),
     "build_random_clifford_from_indices: gate 'CX' at index 0 needs 1 qubit indices, got 0"),
])
def test_from_indices_errors(args, message):
    with pytest.raises(ValueError) as err:
        cb.build_random_clifford_from_indices(*args)
    assert str(err.value) == message


@pytest.mark.parametrize("args", [(2, "h", [[0]]), (2, ["h"], [0]), (2, ["h"], [[0.5]])])
def test_from_indices_wrong_types(args):
    with pytest.raises(TypeError):
        cb.build_random_clifford_from_indices(*args)


def test_docstrings():
    assert cb.build_random_clifford_data.__doc__.rstrip().endswith(
        "Build a random Clifford circuit (CircuitData) with internal C++ RNG.")
    assert cb.build_random_clifford_from_indices.__doc__.rstrip().endswith(
        "Build a random Clifford circuit (CircuitData) from pre-generated gate names and qubit "
        "indices (for qiskit-compatible reproducibility).")


def test_result_needs_the_registered_record_class():
    out = return_error_without_records("import clifford_builder as cb\ncb.build_random_clifford_data(2, 3, seed=1)")
    assert out.startswith(RETURN_ERROR)


@pytest.mark.parametrize("num_qubits,seed", [(2, 1), (3, 2), (5, 3), (6, 4), (7, 5)])
def test_circuits_are_stabilizer_states(num_qubits, seed):
    sv = pytest.importorskip("statevector_engine")
    circuit = cb.build_random_clifford_data(num_qubits, 12 * num_qubits, "all", seed)
    state = np.asarray(sv.cal_states_cpp(circuit))
    assert state.shape == (2 ** num_qubits,)
    magnitudes = np.abs(state)
    support = magnitudes[magnitudes > 1e-9]
    count = len(support)
    assert count & (count - 1) == 0                     # a power of two
    np.testing.assert_allclose(support, 1 / np.sqrt(count), atol=1e-12)


@needs_allocation_refusal
def test_room_that_cannot_be_reserved_is_a_memory_error():
    with pytest.raises(MemoryError):
        cb.build_random_clifford_data(2, 2**31 - 1, ["h"], 1)
