"""ansatz_builder: layered n-local circuits, their entanglement patterns and parameter tables.

Results are checked against worked examples written out by hand and against an independent
Python model of the layout (combinations, windows and pair lists built in plain Python).
"""
import itertools

import numpy as np
import pytest

from conftest import RETURN_ERROR, return_error_without_records

import circuit_records as cr
import ansatz_builder as ab

QUBITS = {**{g: 1 for g in ["H", "I", "ID", "T", "SX", "X", "Y", "Z", "S", "SY", "U1", "U2",
                           "U3", "U", "RX", "RY", "RZ", "P", "R"]},
          **{g: 2 for g in ["SWAP", "ISWAP", "IsingZZ", "RXX", "RYY", "RZZ", "CNOT", "CX", "CZ",
                            "CRX", "CRY", "CRZ"]}}
PARAMETRIC = {"U1", "U2", "U3", "U", "RX", "RY", "RZ", "P", "R", "IsingZZ", "RXX", "RYY", "RZZ",
              "CRX", "CRY", "CRZ"}


def gate(name):
    """A stand-in gate class: only its __name__ is read."""
    return type(name, (), {})


def build(n, rotation, entanglement, types, reps, final=False, prefix="p", flag1=False,
          flag2=False, text=""):
    return ab.build_n_local_data(n, [gate(g) for g in rotation], [gate(g) for g in entanglement],
                                 list(types), reps, flag1, prefix, final, flag2, text)


def tuples(kind, n):
    """Qubit tuples of a two-qubit gate, from the pattern's plain definition."""
    if kind == "full":
        return list(reversed(list(itertools.combinations(range(n), 2))))
    if kind == "linear":
        return [(s, s + 1) for s in range(n - 1)]
    if kind == "reverse_linear":
        return [(s, s + 1) for s in reversed(range(n - 1))]
    if kind == "pairwise":
        return [(f, f + 1) for f in range(0, n - 1, 2)] + [(f, f + 1) for f in range(1, n - 1, 2)]
    if kind == "circular":
        return [((c - 1) % n, c) for c in range(n)]
    raise ValueError(kind)


def model(n, rotation, entanglement, types, reps, final=False, prefix="p"):
    """(name, ctrls, targets, param_name) per gate, and the parameter count."""
    out = []

    def place(name, qubits):
        bound = ""
        if name in PARAMETRIC:
            bound = f"{prefix}[{sum(1 for g in out if g[3])}]"
        out.append((name, list(qubits[:-1]), [qubits[-1]], bound))

    def rotation_layer():
        for name in rotation:
            if QUBITS[name] == 1:
                for q in range(n):
                    place(name, (q,))
            else:
                for a in range(0, n - 1, 2):
                    place(name, (a, a + 1))

    for _ in range(reps):
        rotation_layer()
        for name, kind in zip(entanglement, types):
            for t in ([(q,) for q in range(n)] if QUBITS[name] == 1 else tuples(kind, n)):
                place(name, t)
    if final:
        rotation_layer()
    return out, sum(1 for g in out if g[3])


def gates_of(circuit):
    return [(i.name, i.ctrls, i.targets, i.param_name) for i in circuit.instructions]


def assert_record(circuit, n, expected, num_params, prefix="p"):
    assert circuit.num_qubits == n
    assert gates_of(circuit) == expected
    table = circuit.param_table
    assert table.prefix == prefix and table.num_params == num_params
    assert [e.name for e in table.entries] == [f"{prefix}[{i}]" for i in range(num_params)]
    assert all(e.value == [] for e in table.entries)
    for ins in circuit.instructions:
        assert ins.is_parametric == bool(ins.param_name)
        assert ins.params == [] and not ins.dagger and ins.ctrl_state == "" and ins.matrix == []
    assert circuit.self_ptr != 0
    assert not circuit.use_param_tensor and circuit.param_tensor is None
    assert not circuit.has_param_data and circuit.param_shape == []


def test_linear_example_with_final_layer():
    circuit = build(4, ["RY"], ["CX"], ["linear"], 1, final=True)
    expected = ([("RY", [], [q], f"p[{q}]") for q in range(4)]
                + [("CX", [0], [1], ""), ("CX", [1], [2], ""), ("CX", [2], [3], "")]
                + [("RY", [], [q], f"p[{q + 4}]") for q in range(4)])
    assert_record(circuit, 4, expected, 8)


def test_full_example():
    circuit = build(4, [], ["CRZ"], ["full"], 1)
    pairs = [(2, 3), (1, 3), (1, 2), (0, 3), (0, 2), (0, 1)]
    assert_record(circuit, 4, [("CRZ", [a], [b], f"p[{i}]") for i, (a, b) in enumerate(pairs)], 6)


@pytest.mark.parametrize("n,kind,pairs", [
    (5, "pairwise", [(0, 1), (2, 3), (1, 2), (3, 4)]),
    (3, "circular", [(2, 0), (0, 1), (1, 2)]),
    (1, "circular", [(0, 0)]),
    (1, "full", []),
    (4, "reverse_linear", [(2, 3), (1, 2), (0, 1)]),
])
def test_pattern_examples(n, kind, pairs):
    circuit = build(n, [], ["CZ"], [kind], 1)
    assert_record(circuit, n, [("CZ", [a], [b], "") for a, b in pairs], 0)
    parametric = build(n, [], ["RZZ"], [kind], 1)
    assert parametric.param_table.num_params == len(pairs)


def test_rotation_layer_with_a_two_qubit_gate():
    circuit = build(5, ["RY", "CX"], [], [], 1)
    expected = ([("RY", [], [q], f"p[{q}]") for q in range(5)]
                + [("CX", [0], [1], ""), ("CX", [2], [3], "")])
    assert_record(circuit, 5, expected, 5)
    assert_record(build(1, ["RZZ"], [], [], 3), 1, [], 0)


CONFIGS = [
    (4, ["RY"], ["CX"], ["linear"], 1, True),
    (6, ["RX", "RZ"], ["CRZ", "CX"], ["full", "circular"], 2, True),
    (5, ["U3", "H"], ["RZZ"], ["pairwise"], 3, False),
    (7, ["IsingZZ", "P"], ["SWAP", "CRX"], ["reverse_linear", "linear"], 2, True),
    (3, ["R", "SWAP"], ["RY", "CNOT"], ["ignored for one-qubit gates", "pairwise"], 2, False),
    (2, ["U2"], ["ISWAP", "RXX", "RYY"], ["full", "circular", "pairwise"], 1, True),
    (8, ["SX", "SY", "I", "ID", "T", "X", "Y", "Z", "S", "U1", "U"], ["CZ", "CRY"],
     ["circular", "full"], 1, True),
    (1, ["RY"], ["CX", "RZ"], ["circular", "full"], 2, True),
    (0, ["RY"], ["CX"], ["linear"], 2, True),      # nothing placed, nothing counted
    (0, ["RY"], ["RZZ"], ["full"], 1, True),
    (9, ["RY"], ["CZ"], ["Linear"], 0, True),      # no repetition: the type is never built
    (3, [], [], [], 4, True),
]


@pytest.mark.parametrize("n,rotation,entanglement,types,reps,final", CONFIGS)
def test_configurations_match_model(n, rotation, entanglement, types, reps, final):
    circuit = build(n, rotation, entanglement, types, reps, final, prefix="theta")
    expected, count = model(n, rotation, entanglement, types, reps, final, prefix="theta")
    assert_record(circuit, n, expected, count, prefix="theta")


def test_one_qubit_entanglement_gate_needs_no_type():
    circuit = build(3, [], ["RX", "H"], [], 1)
    expected = [("RX", [], [q], f"p[{q}]") for q in range(3)] + [("H", [], [q], "") for q in range(3)]
    assert_record(circuit, 3, expected, 3)


def test_ignored_arguments_change_nothing():
    base = build(5, ["RY"], ["CZ"], ["circular"], 2, True)
    other = build(5, ["RY"], ["CZ"], ["circular"], 2, True, flag1=True, flag2=np.bool_(True),
                  text="anything")
    assert gates_of(base) == gates_of(other)
    assert other.param_table.num_params == base.param_table.num_params


def test_boolean_arguments_convert_like_truth_values():
    none_flag = build(3, ["RY"], [], [], 1, final=None)
    assert len(none_flag.instructions) == 3
    assert len(build(3, ["RY"], [], [], 1, final=np.bool_(True)).instructions) == 6


def test_prefix_is_copied_verbatim():
    circuit = build(2, ["RY"], [], [], 1, prefix="θ x")
    assert [e.name for e in circuit.param_table.entries] == ["θ x[0]", "θ x[1]"]
    assert [i.param_name for i in circuit.instructions] == ["θ x[0]", "θ x[1]"]


class NamedInt:  # instances have a __name__ that is not a string
    __name__ = 7


MISMATCH = (RuntimeError, "Parameters count mismatch")
KEY = (IndexError, "unordered_map::at: key not found")


@pytest.mark.parametrize("args,error", [
    ((4, ["rx"], [], [], 1), KEY),
    ((4, [], ["cx"], ["linear"], 1), KEY),
    ((4, ["CY"], [], [], 1), KEY),
    ((4, [], ["CU1"], ["linear"], 1), KEY),
    ((4, ["CU2"], [], [], 0), KEY),
    ((4, [], ["CU3"], ["full"], 0), KEY),
    ((4, ["RY"], ["CX"], ["Linear"], 1), (RuntimeError, "entanglement type Linear not supported")),
    ((4, [], ["CRZ"], ["ring"], 2), (RuntimeError, "entanglement type ring not supported")),
    ((0, ["RY"], ["RZZ"], ["linear"], 1), MISMATCH),
    ((0, [], ["CRX"], ["pairwise"], 2), MISMATCH),
    ((3, ["RY"], [], [], -1), MISMATCH),
    ((3, ["RY"], ["CX"], ["linear"], -2), MISMATCH),
    # Outside the contract, refused before any work.
    ((-1, ["RY"], [], [], 1), (ValueError, "build_n_local_data: num_qubits must be >= 0, got -1")),
    ((4, ["RY"], ["CX", "CZ"], ["linear"], 1),
     (ValueError, "build_n_local_data: entanglement_types has 1 entries, but entanglement gate 1 "
                  "(CZ) needs one")),
    ((70000, [], ["CX"], ["full"], 1),
     (ValueError, "build_n_local_data: \"full\" entanglement of CX on 70000 qubits needs "
                  "C(70000, 2) tuples, more than the limit of 2147483647")),
    ((40000, [], ["CRZ"], ["full"], 3),
     (ValueError, "build_n_local_data: the circuit needs 2399940000 parameters, beyond the "
                  "signed 32-bit limit of 2147483647")),
])
def test_errors(args, error):
    exc, message = error
    with pytest.raises(exc) as err:
        build(*args)
    assert str(err.value) == message


@pytest.mark.parametrize("final", [False, True])
def test_negative_repetitions_mismatch_with_or_without_final_layer(final):
    with pytest.raises(RuntimeError, match="^Parameters count mismatch$"):
        build(2, ["RY"], [], [], -1, final)
    assert build(2, ["H"], [], [], -1, final).param_table.num_params == 0


def test_non_parametric_zero_qubit_circuit_is_empty():
    circuit = build(0, ["RY"], ["CX"], ["linear"], 1)
    assert circuit.num_qubits == 0 and circuit.instructions == []
    assert circuit.param_table.num_params == 0


def test_conversion_errors():
    with pytest.raises(AttributeError):
        ab.build_n_local_data(2, ["RY"], [], [], 1, False, "p", False, False, "")
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'int'>"):
        ab.build_n_local_data(2, [NamedInt()], [], [], 1, False, "p", False, False, "")
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'int'>"):
        ab.build_n_local_data(2, [], [gate("CX")], [3], 1, False, "p", False, False, "")
    for bad in [(gate("RY"),), None]:
        with pytest.raises(TypeError):
            ab.build_n_local_data(2, bad, [], [], 1, False, "p", False, False, "")
    with pytest.raises(TypeError):
        ab.build_n_local_data(2.0, [], [], [], 1, False, "p", False, False, "")
    with pytest.raises(TypeError):  # positional only: no keyword names exist
        ab.build_n_local_data(num_qubits=2)


def test_list_subclasses_are_lists():
    class GateList(list):
        pass

    circuit = ab.build_n_local_data(2, GateList([gate("RY")]), GateList(), GateList(), 1, False,
                                    "p", False, False, "")
    assert len(circuit.instructions) == 2


def test_docstring():
    assert ab.build_n_local_data.__doc__.rstrip().endswith("Build n-local circuit data in C++")


def test_result_needs_the_registered_record_class():
    out = return_error_without_records("import ansatz_builder as ab\nclass RY: pass\nab.build_n_local_data(2, [RY], [], [], 1, False, 'p', False, False, '')")
    assert out.startswith(RETURN_ERROR)


@pytest.mark.parametrize("n,rotation,entanglement,types,reps", [
    (4, ["RY"], ["CX"], ["linear"], 2),
    (5, ["RX", "RZ"], ["CZ", "CRY"], ["circular", "full"], 1),
    (3, ["U3", "H"], ["CRX"], ["pairwise"], 2),
])
def test_simulated_ansatz_matches_reference(n, rotation, entanglement, types, reps):
    # Controlled entanglers only: the state-vector engine refuses a 4x4 gate such as RZZ laid out
    # as one control and one target, which is how every two-qubit gate is written here.
    sv = pytest.importorskip("statevector_engine")
    import reference

    circuit = build(n, rotation, entanglement, types, reps, final=True)
    rng = np.random.default_rng(n)
    counts = {"U3": 3}
    values = {}
    instructions = circuit.instructions
    for ins in instructions:
        if ins.is_parametric:
            values[ins.param_name] = list(rng.uniform(-np.pi, np.pi, counts.get(ins.name, 1)))
            ins.params = values[ins.param_name]
    circuit.instructions = instructions
    expected_gates, _ = model(n, rotation, entanglement, types, reps, final=True)
    expected = reference.simulate(
        [{"name": name, "ctrls": ctrls, "targets": targets, "params": values.get(bound, [])}
         for name, ctrls, targets, bound in expected_gates], n)
    np.testing.assert_allclose(np.asarray(sv.cal_states_cpp(circuit)), expected, atol=1e-12)
