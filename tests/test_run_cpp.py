"""run_cpp: seeded counts checked exactly against a literal Python reproduction of the sampling
rules (tests/reference.py) driven by an independent std::mt19937 (tests/mt19937.py)."""
import numpy as np
import pytest

import reference as ref
import statevector_engine as se
from conftest import circuit, random_layers
from mt19937 import uniform_draws


def expected(instructions, n, shots, num_cbits, seed, batches=0, final_state=None):
    got = ref.run_shots(instructions, n, shots, num_cbits, uniform_draws(seed), batches, final_state)
    return got if batches >= 2 else got[0]


def measure(q, c=None):
    return dict(name="MEASURE", targets=[q], ctrls=[] if c is None else [c])


def engine_state(instructions, n, use_float32):
    """The state the engine samples from, to the bit (for single precision)."""
    return lambda b, state: se.cal_states_cpp(circuit(n, instructions), use_float32=use_float32)


def test_docstring_and_signature():
    assert "Perform shots measurements with projective sampling" in se.run_cpp.__doc__
    c = circuit(1, [dict(name="X", targets=[0]), measure(0)])
    assert se.run_cpp(circuit_data=c, shots=5, num_cbits=1, seed=3, use_float32=True) == {"1": 5}
    assert se.run_cpp(c, 5, 1) == {"1": 5}


# The two table variants: a cumulative table up to 2^16 amplitudes, block totals above.
@pytest.mark.parametrize("n,shots", [(1, 400), (4, 3000), (16, 4000), (17, 100000), (18, 3000)])
@pytest.mark.parametrize("seed", [0, 12345])
def test_terminal_counts_exact(n, shots, seed):
    rng = np.random.default_rng(n * 7 + seed)
    ins = random_layers(n, rng) + [measure(q) for q in range(n)]
    got = se.run_cpp(circuit(n, ins), shots, n, seed)
    want = expected(ins, n, shots, n, seed)
    assert got == want
    assert list(got) == sorted(got) and sum(got.values()) == shots


@pytest.mark.parametrize("n", [5, 17])
def test_terminal_single_precision_exact(n):
    rng = np.random.default_rng(n)
    gates = random_layers(n, rng)
    ins = gates + [measure(q) for q in range(n)]
    got = se.run_cpp(circuit(n, ins), 5000, n, 99, use_float32=True)
    assert got == expected(ins, n, 5000, n, 99, final_state=engine_state(gates, n, True))


# Maps of measurements to classical bits: partial, permuted, repeated (the later one decides),
# beyond num_cbits (dropped), a target without ctrls (its own index), a MEASURE without target.
MAPS = [
    ([measure(2, 0), measure(0, 1)], 2),
    ([measure(1, 3)], 5),
    ([measure(0, 0), measure(3, 0)], 1),
    ([measure(0, 0), measure(1, 7), measure(2, 2)], 3),
    ([measure(3), measure(1)], 4),
    ([dict(name="MEASURE"), measure(1, 0), dict(name="BARRIER"), measure(2, 1), dict(name="QIF")], 2),
]


@pytest.mark.parametrize("n", [4, 17])
@pytest.mark.parametrize("measures,num_cbits", MAPS)
def test_terminal_measure_maps(n, measures, num_cbits):
    rng = np.random.default_rng(len(measures) * 13 + num_cbits)
    ins = random_layers(n, rng) + measures
    got = se.run_cpp(circuit(n, ins), 3000, num_cbits, 7)
    assert got == expected(ins, n, 3000, num_cbits, 7)
    assert all(len(k) == num_cbits for k in got)


def test_terminal_reset_draws_once_per_batch_before_the_shots():
    # The RESET's draw comes first; every shot then samples the same post-RESET state.
    ins = [dict(name="H", targets=[0]), dict(name="CX", targets=[1], ctrls=[0]), dict(name="RY", targets=[2], params=[1.1]),
           dict(name="RESET", targets=[0, 2]), dict(name="RESET"), measure(0), measure(1), measure(2)]
    for seed in range(6):
        got = se.run_cpp(circuit(3, ins), 500, 3, seed)
        assert got == expected(ins, 3, 500, 3, seed)
        assert {k[1] for k in got} == {"0" if seed_outcome(seed) == 0 else "1"}


def seed_outcome(seed):
    """Outcome of the RESET above: 1 when the first draw exceeds p0 = r^2."""
    return 1 if uniform_draws(seed)() > 0.7071067811865475 ** 2 else 0


# Per-shot path: anything but MEASURE/BARRIER/QIF/QWHILE after a MEASURE.
PER_SHOT = [
    # a gate after the measurement, conditioned by entanglement
    ([dict(name="H", targets=[0]), measure(0, 0), dict(name="CX", targets=[1], ctrls=[0]),
      dict(name="RY", targets=[1], params=[0.7]), measure(1, 1)], 3, 2),
    # RESET between measurements, and a gate on an unmeasured qubit
    ([dict(name="RX", targets=[0], params=[2.0]), dict(name="RY", targets=[1], params=[1.0]), measure(0, 0),
      dict(name="RESET", targets=[0]), dict(name="H", targets=[2]), measure(0, 1), measure(1, 2), measure(2, 3)], 3, 4),
    # a MEASURE beyond num_cbits neither draws nor collapses; two MEASUREs into one bit
    ([dict(name="H", targets=[0]), dict(name="H", targets=[1]), measure(0, 5), dict(name="X", targets=[2]),
      measure(1, 0), measure(0, 0), dict(name="CZ", targets=[0], ctrls=[1]), measure(2, 1)], 3, 2),
    # the first draw is a RESET: nothing is shared between shots
    ([dict(name="RESET", targets=[1]), dict(name="U3", targets=[1], params=[1.2, 0.3, -0.4]), measure(1),
      dict(name="H", targets=[0]), measure(0)], 2, 2),
    # measured, rotated and measured again on the same qubit
    ([dict(name="RY", targets=[0], params=[0.9]), measure(0, 0), dict(name="RY", targets=[0], params=[0.4]),
      measure(0, 1), dict(name="BARRIER"), dict(name="QWHILE")], 1, 2),
]


@pytest.mark.parametrize("use_float32", [False, True])
@pytest.mark.parametrize("ins,n,num_cbits", PER_SHOT)
def test_per_shot_counts_exact(ins, n, num_cbits, use_float32):
    for seed in (1, 2024):
        got = se.run_cpp(circuit(n, ins), 250, num_cbits, seed, use_float32)
        assert got == expected(ins, n, 250, num_cbits, seed)
        assert sum(got.values()) == 250


def test_per_shot_with_a_deep_shared_prefix():
    rng = np.random.default_rng(5)
    n = 6
    ins = random_layers(n, rng, depth=3) + [measure(2, 0), dict(name="CX", targets=[4], ctrls=[2])]
    ins += random_layers(n, rng, depth=1) + [measure(q, q + 1) for q in range(n)]
    got = se.run_cpp(circuit(n, ins), 300, n + 1, 77)
    assert got == expected(ins, n, 300, n + 1, 77)


def test_path_selection():
    # Only MEASUREs and no-ops after the first MEASURE: terminal; a later RESET or gate: per shot.
    terminal = [dict(name="H", targets=[0]), measure(0), dict(name="BARRIER"), dict(name="QIF"), measure(0, 1)]
    assert not ref.has_mid_circuit_ops(terminal)
    assert ref.has_mid_circuit_ops(terminal + [dict(name="RESET", targets=[1])])
    for ins in (terminal, terminal + [dict(name="RESET", targets=[1])], terminal + [dict(name="X", targets=[1])]):
        assert se.run_cpp(circuit(2, ins), 200, 2, 4) == expected(ins, 2, 200, 2, 4)


def test_batches_use_their_parameter_slice_and_one_generator():
    angles = [0.3, 1.4, 2.6]
    for tail in ([measure(0), measure(1)], [measure(0), dict(name="CX", targets=[1], ctrls=[0]), measure(1)]):
        ins = [dict(name="RY", targets=[0], params=angles, is_parametric=True), dict(name="H", targets=[1])] + tail
        got = se.run_cpp(circuit(2, ins), 300, 2, 11)
        assert isinstance(got, list) and len(got) == 3
        assert got == expected(ins, 2, 300, 2, 11, batches=3)
    # B = 1 (one value) and B = 0 give the single dict
    one = [dict(name="RY", targets=[0], params=[0.3], is_parametric=True), measure(0)]
    assert isinstance(se.run_cpp(circuit(1, one), 10, 1, 1), dict)


@pytest.mark.parametrize("shots", [0, -5])
def test_no_shots_gives_empty_dicts(shots):
    terminal = [dict(name="H", targets=[0]), measure(0)]
    per_shot = terminal + [dict(name="X", targets=[0])]
    batched = [dict(name="RX", targets=[0], params=[0.1, 0.2], is_parametric=True), measure(0)]
    assert se.run_cpp(circuit(1, terminal), shots, 1, 1) == {}
    assert se.run_cpp(circuit(1, per_shot), shots, 1, 1) == {}
    assert se.run_cpp(circuit(1, batched), shots, 1, 1) == [{}, {}]
    # The terminal path still simulates; the per-shot path does not.
    bad = [dict(name="NOPE", targets=[0])]
    with pytest.raises(RuntimeError, match="Unknown gate: NOPE"):
        se.run_cpp(circuit(1, bad + terminal), shots, 1, 1)
    assert se.run_cpp(circuit(1, bad + per_shot), shots, 1, 1) == {}
    with pytest.raises(RuntimeError, match="out of supported range"):
        se.run_cpp(circuit(63, terminal), shots, 1, 1)
    assert se.run_cpp(circuit(63, per_shot), shots, 1, 1) == {}


@pytest.mark.parametrize("n", [3, 17])
def test_zero_classical_bits(n):
    ins = [dict(name="H", targets=[q]) for q in range(n)] + [measure(q) for q in range(n)]
    assert se.run_cpp(circuit(n, ins), 1000, 0, 5) == {"": 1000}
    assert se.run_cpp(circuit(n, ins + [dict(name="X", targets=[0])]), 50, 0) == {"": 50}


def test_all_cbits_beyond_num_cbits_read_zero():
    ins = [dict(name="X", targets=[0]), dict(name="X", targets=[1]), measure(0, 3), measure(1, 1)]
    assert se.run_cpp(circuit(2, ins), 20, 3, 1) == {"010": 20}
    assert se.run_cpp(circuit(2, ins + [dict(name="Z", targets=[0])]), 20, 3, 1) == {"010": 20}


def test_seeded_calls_repeat_and_unseeded_calls_vary():
    n = 12
    ins = [dict(name="H", targets=[q]) for q in range(n)] + [measure(q) for q in range(n)]
    c = circuit(n, ins)
    assert se.run_cpp(c, 2000, n, 42) == se.run_cpp(c, 2000, n, 42)
    a, b = se.run_cpp(c, 2000, n), se.run_cpp(c, 2000, n, seed=-7)
    assert sum(a.values()) == sum(b.values()) == 2000 and a != b
    # A seed is taken as an unsigned 32-bit value.
    assert se.run_cpp(c, 100, n, 2**31 - 1) == expected(ins, n, 100, n, 2**31 - 1)


def test_keys_in_ascending_binary_order():
    n = 5
    ins = [dict(name="H", targets=[q]) for q in range(n)] + [measure(q, n - 1 - q) for q in range(n)]
    got = se.run_cpp(circuit(n, ins), 3000, n, 8)
    assert list(got) == sorted(got) and len(got) == 2 ** n


@pytest.mark.parametrize("bad,culprit", [
    (measure(0, -1), "MEASURE: classical bit -1"),
    (measure(3, 0), "MEASURE: qubit 3"),
    (measure(-2), "MEASURE: qubit -2"),
    (dict(name="RESET", targets=[5]), "RESET: qubit 5"),
    (dict(name="RESET", targets=[-1, 0]), "RESET: qubit -1"),
])
@pytest.mark.parametrize("tail", [[], [dict(name="X", targets=[0])]])
def test_bad_measurements_rejected_before_simulation(bad, culprit, tail):
    # An unknown gate comes first in the circuit, yet the measurement error is raised: nothing ran.
    ins = [dict(name="NOPE", targets=[0]), measure(0), bad] + tail
    for shots in (0, 10):
        with pytest.raises(ValueError, match=culprit):
            se.run_cpp(circuit(3, ins), shots, 2, 1)


def test_errors_verbatim():
    msg = ("Circuit does not contain any MEASURE gate. Measurement requires explicit MEASURE gates in the "
           "circuit.")
    with pytest.raises(RuntimeError) as e:
        se.run_cpp(circuit(2, [dict(name="H", targets=[0]), dict(name="measure", targets=[0])]), 10, 1)
    assert str(e.value) == msg
    # A negative classical-bit count fails when the first shot's bits would be made.
    for tail in ([], [dict(name="X", targets=[0])]):
        c = circuit(2, [dict(name="H", targets=[0]), measure(0)] + tail)
        with pytest.raises(ValueError) as e:
            se.run_cpp(c, 1, -1, 1)
        assert str(e.value) == "vector"
        assert se.run_cpp(c, 0, -1, 1) == {}
    with pytest.raises(RuntimeError, match="Unknown gate: NOPE"):
        se.run_cpp(circuit(1, [measure(0), dict(name="NOPE", targets=[0])]), 3, 1, 1)
    with pytest.raises(TypeError):
        se.run_cpp(circuit(1, [measure(0)]), 1.0, 1)


def test_record_is_unchanged_by_a_call():
    c = circuit(2, [dict(name="H", targets=[0]), measure(0), dict(name="RESET", targets=[0]), measure(1, 1)])
    before = [(i.name, list(i.targets), list(i.ctrls)) for i in c.instructions]
    se.run_cpp(c, 20, 2, 3)
    assert [(i.name, list(i.targets), list(i.ctrls)) for i in c.instructions] == before


# Shots share the states of their common outcomes (the branch cache): whatever the seed, the counts
# are those of simulating every shot on its own.
def branching_circuit(angles):
    """RESETs and MEASUREs of entangled qubits with gates between every draw, a MEASURE beyond the
    classical bits, two MEASUREs into one bit; `angles` (one per batch) drive the first gate."""
    return [dict(name="RY", targets=[0], params=angles, is_parametric=True), dict(name="H", targets=[1]),
            dict(name="CX", targets=[2], ctrls=[1]), measure(0, 0), dict(name="RX", targets=[1], params=[0.8]),
            dict(name="RESET", targets=[1]), dict(name="CX", targets=[1], ctrls=[0]), measure(1, 1),
            dict(name="H", targets=[0]), measure(2, 5), measure(0, 2), dict(name="RESET", targets=[2]),
            dict(name="U3", targets=[2], params=[1.1, 0.2, -0.7]), measure(2, 0), dict(name="CZ", targets=[0], ctrls=[2]),
            dict(name="RY", targets=[1], params=[2.2]), measure(1, 3), measure(0, 1)]


@pytest.mark.parametrize("angles", [[1.3], [0.4, 1.9, 2.7]])
def test_per_shot_counts_equal_the_shot_by_shot_reference_for_every_seed(angles):
    ins = branching_circuit(angles)
    batches = len(angles) if len(angles) > 1 else 0
    for seed in range(30):
        assert se.run_cpp(circuit(3, ins), 60, 4, seed) == expected(ins, 3, 60, 4, seed, batches=batches)


@pytest.mark.parametrize("bad", [dict(name="NOPE", targets=[0]), dict(name="SWAP", targets=[0], ctrls=[1])])
@pytest.mark.parametrize("where", [0, 2, 5, 6])  # before, between, after the draws, at the end
def test_per_shot_errors_raised_where_a_shot_reaches_them(bad, where):
    ins = [dict(name="H", targets=[0]), measure(0, 0), dict(name="X", targets=[1]), measure(1, 1),
           dict(name="RESET", targets=[0]), dict(name="H", targets=[1])]
    ins.insert(where, bad)
    with pytest.raises(RuntimeError, match=bad["name"]):
        se.run_cpp(circuit(2, ins), 20, 2, 3)
    assert se.run_cpp(circuit(2, ins), 0, 2, 3) == {}


# From 20 qubits every walk of run_cpp goes in blocked runs: the terminal walk, the walks between
# the per-shot path's draws and every batch's walk. The reference computes each state before a
# draw once per prefix of outcomes (a shot's state depends on nothing else) and draws literally.
class OutcomeTree:
    def __init__(self, instructions, n, num_cbits):
        self.ins, self.n, self.num_cbits = instructions, n, num_cbits
        # the terminal path draws for its RESETs only, the per-shot path for its MEASUREs too
        measures = ref.has_mid_circuit_ops(instructions)
        self.draws = [i for i, ins in enumerate(instructions) if ins.get("targets") and (
            ins["name"] == "RESET" or (measures and ins["name"] == "MEASURE" and ref.measure_cbit(ins) < num_cbits))]
        self.memo = {}

    def walk(self, state, first, last, b):
        for ins in self.ins[first:last]:
            state = ref.apply_instruction(state, ins, self.n, b)
        return state

    def before(self, b, outcomes, us):
        """State before draw len(outcomes) after the given outcomes, drawn with `us`, and its p0."""
        key = (b, tuple(outcomes))
        if key not in self.memo:
            d = len(outcomes)
            if d == 0:
                state = self.walk(ref.zero_state(self.n), 0, self.draws[0] if self.draws else len(self.ins), b)
            else:
                state, _ = self.before(b, outcomes[:-1], us[:-1])
                ins = self.ins[self.draws[d - 1]]
                q = ins["targets"][0]
                state = ref.reset(state, q, us[-1]) if ins["name"] == "RESET" else ref.measure(state, q, us[-1])[0]
                last = self.draws[d] if d < len(self.draws) else len(self.ins)
                state = self.walk(state, self.draws[d - 1] + 1, last, b)
            q = self.ins[self.draws[d]]["targets"][0] if d < len(self.draws) else 0
            self.memo[key] = (state, self.p0(state, q))
        return self.memo[key]

    @staticmethod
    def p0(state, q):
        bit = (np.arange(len(state)) >> q) & 1
        return float(np.sum(ref.probabilities(state)[bit == 0]))

    def counts(self, shots, seed, batches=0):
        draw = uniform_draws(seed)
        mmap = ref.measure_map(self.ins, self.num_cbits)
        results = []
        for b in range(max(batches, 1)):
            counts = {}
            if not ref.has_mid_circuit_ops(self.ins):
                outcomes, drawn = [], []
                for d in self.draws:  # the RESETs, once per batch
                    _, p0 = self.before(b, outcomes, drawn)
                    drawn.append(draw())
                    outcomes.append(1 if drawn[-1] > p0 else 0)
                state, _ = self.before(b, outcomes, drawn)
                us = [draw() for _ in range(shots)]
                for index in ref.terminal_indices(ref.probabilities(state), us):
                    key = ref.outcome_key(self.num_cbits, mmap, int(index))
                    counts[key] = counts.get(key, 0) + 1
            else:
                for _ in range(shots):
                    outcomes, drawn, bits = [], [], [0] * self.num_cbits
                    for d in self.draws:
                        _, p0 = self.before(b, outcomes, drawn)
                        ins, u = self.ins[d], draw()
                        outcome = (1 if u > p0 else 0) if ins["name"] == "RESET" else (1 if u >= p0 else 0)
                        if ins["name"] == "MEASURE":
                            bits[ref.measure_cbit(ins)] = outcome
                        outcomes.append(outcome)
                        drawn.append(u)
                    key = "".join(str(v) for v in bits)[::-1]
                    counts[key] = counts.get(key, 0) + 1
            results.append(dict(sorted(counts.items())))
        return results if batches >= 2 else results[0]


def layer(qubits, rng):
    return [dict(name="U3", targets=[q], params=list(rng.uniform(-np.pi, np.pi, 3))) for q in qubits]


def blocked_circuits():
    """(instructions, n, num_cbits, batches) at 20 and 21 qubits: runs in place and gathered,
    broken by RESETs and MEASUREs, every qubit in superposition."""
    rng = np.random.default_rng(20)
    n = 20
    mixing = layer(range(n), rng) + [dict(name="CX", targets=[q + 1], ctrls=[q]) for q in range(0, n - 1, 3)]
    high = [dict(name="CX", targets=[18], ctrls=[19]), dict(name="H", targets=[19]),
            dict(name="RY", targets=[2], params=[0.7]), dict(name="CZ", targets=[16], ctrls=[3])] + layer(range(14, 20), rng)
    batched = [dict(name="RY", targets=[19], params=[0.4, 2.1], is_parametric=True)]
    return [
        (mixing + high + [measure(q) for q in (0, 7, 15, 19)], n, 20, 0),
        (mixing + [dict(name="RESET", targets=[17])] + high + [measure(q, i) for i, q in enumerate((17, 1, 19))],
         n, 3, 0),
        (batched + mixing + high + [measure(19, 0), measure(5, 1)], n, 2, 2),
        (mixing + [measure(19, 0)] + high + [dict(name="RESET", targets=[15])] + layer((15, 0), rng)
         + [measure(15, 1), measure(2, 2)], n, 3, 0),
        (batched + mixing + [measure(19, 0)] + high + [measure(18, 1), measure(0, 2)], n, 3, 2),
        (layer(range(21), rng) + [measure(20, 0)] + high + [measure(20, 1), measure(14, 2)], 21, 3, 0),
    ]


@pytest.mark.parametrize("case", range(6))
def test_blocked_walks_give_the_reference_counts_for_many_seeds(case):
    ins, n, num_cbits, batches = blocked_circuits()[case]
    tree = OutcomeTree(ins, n, num_cbits)
    shots = 400 if ref.has_mid_circuit_ops(ins) else 2000
    for seed in (0, 1, 91, 2 ** 31 - 1):
        assert se.run_cpp(circuit(n, ins), shots, num_cbits, seed) == tree.counts(shots, seed, batches)
