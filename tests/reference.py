"""Independent NumPy reference for the engine tests.

Gate matrices are written from their textbook definitions, and a gate is applied by a dense
Kronecker-style contraction on a state viewed as n axes, so an index mix-up in the engines cannot
cancel out here. Conventions: qubit q is bit q of an index; a matrix on a list of qubits takes the
first listed qubit as the least significant bit of its row and column index.
"""
from collections import namedtuple

import numpy as np

R = 1.0 / np.sqrt(2.0)


def _c(theta):
    return np.cos(theta / 2)


def _s(theta):
    return np.sin(theta / 2)


def rx(t):
    return np.array([[_c(t), -1j * _s(t)], [-1j * _s(t), _c(t)]])


def ry(t):
    return np.array([[_c(t), -_s(t)], [_s(t), _c(t)]])


def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def phase(lam):
    return np.diag([1, np.exp(1j * lam)])


def u3(t, p, lam):
    return np.array([[_c(t), -np.exp(1j * lam) * _s(t)],
                     [np.exp(1j * p) * _s(t), np.exp(1j * (p + lam)) * _c(t)]])


def u2(p, lam):
    return u3(np.pi / 2, p, lam)


def r_gate(t, p):
    return np.array([[_c(t), -1j * np.exp(-1j * p) * _s(t)],
                     [-1j * np.exp(1j * p) * _s(t), _c(t)]])


X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1, -1]).astype(complex)
H = np.array([[1, 1], [1, -1]]) * R
S = np.diag([1, 1j])
T = np.diag([1, np.exp(0.25j * np.pi)])
SX = 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])
SY = 0.5 * np.array([[1 + 1j, -1 - 1j], [1 + 1j, 1 + 1j]])
SWAP = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=complex)
ISWAP = np.array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]])


def rzz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t), np.exp(0.5j * t), np.exp(-0.5j * t)])


def rxx(t):
    return np.cos(t / 2) * np.eye(4) - 1j * np.sin(t / 2) * np.kron(X, X)


def ryy(t):
    return np.cos(t / 2) * np.eye(4) - 1j * np.sin(t / 2) * np.kron(Y, Y)


Gate = namedtuple("Gate", "params targets ctrls named matrix")
# Layouts (controls, targets) in which the state-vector engine runs a gate on its named kernel.
ONE_TARGET, TWO_TARGETS, CONTROL_TARGET, TWO_CONTROLS_TARGET = (0, 1), (0, 2), (1, 1), (2, 1)
CX_FORMS = (TWO_TARGETS, CONTROL_TARGET)


def _fixed(m):
    return lambda: m


# The engines' gate vocabulary, the one table of the tests: name -> (parameter count, targets and
# built-in controls of the gate's own matrix, named-kernel layouts, matrix on the targets from the
# parameters). The built-in controls are the gate's last qubits, on the high index bits.
GATES = {
    "X": Gate(0, 1, 0, (ONE_TARGET,), _fixed(X)), "Y": Gate(0, 1, 0, (ONE_TARGET,), _fixed(Y)),
    "Z": Gate(0, 1, 0, (ONE_TARGET,), _fixed(Z)), "H": Gate(0, 1, 0, (ONE_TARGET,), _fixed(H)),
    "S": Gate(0, 1, 0, (ONE_TARGET,), _fixed(S)),
    "SDG": Gate(0, 1, 0, (ONE_TARGET,), _fixed(S.conj().T)),
    "T": Gate(0, 1, 0, (ONE_TARGET,), _fixed(T)),
    "TDG": Gate(0, 1, 0, (ONE_TARGET,), _fixed(T.conj().T)),
    "I": Gate(0, 1, 0, (), _fixed(np.eye(2))), "ID": Gate(0, 1, 0, (), _fixed(np.eye(2))),
    "SX": Gate(0, 1, 0, (), _fixed(SX)), "SY": Gate(0, 1, 0, (), _fixed(SY)),
    "RX": Gate(1, 1, 0, (), rx), "RY": Gate(1, 1, 0, (), ry), "RZ": Gate(1, 1, 0, (), rz),
    "P": Gate(1, 1, 0, (), phase), "U1": Gate(1, 1, 0, (), phase), "R": Gate(2, 1, 0, (), r_gate),
    "U2": Gate(2, 1, 0, (), u2), "U3": Gate(3, 1, 0, (), u3), "U": Gate(3, 1, 0, (), u3),
    "CX": Gate(0, 1, 1, CX_FORMS, _fixed(X)), "CNOT": Gate(0, 1, 1, CX_FORMS, _fixed(X)),
    "CY": Gate(0, 1, 1, (), _fixed(Y)), "CZ": Gate(0, 1, 1, CX_FORMS, _fixed(Z)),
    "CH": Gate(0, 1, 1, (), _fixed(H)),
    "CRX": Gate(1, 1, 1, (), rx), "CRY": Gate(1, 1, 1, (), ry), "CRZ": Gate(1, 1, 1, (), rz),
    "CP": Gate(1, 1, 1, (), phase), "CU1": Gate(1, 1, 1, (), phase), "CU2": Gate(2, 1, 1, (), u2),
    "CU3": Gate(3, 1, 1, (), u3),
    "CU": Gate(4, 1, 1, (), lambda t, p, lam, g: np.exp(1j * g) * u3(t, p, lam)),
    "SWAP": Gate(0, 2, 0, (TWO_TARGETS,), _fixed(SWAP)), "ISWAP": Gate(0, 2, 0, (), _fixed(ISWAP)),
    "RXX": Gate(1, 2, 0, (), rxx), "RYY": Gate(1, 2, 0, (), ryy), "RZZ": Gate(1, 2, 0, (), rzz),
    "IZZ": Gate(1, 2, 0, (), rzz), "ISINGZZ": Gate(1, 2, 0, (), rzz),
    "CCX": Gate(0, 1, 2, (TWO_CONTROLS_TARGET,), _fixed(X)),
    "TOFFOLI": Gate(0, 1, 2, (TWO_CONTROLS_TARGET,), _fixed(X)),
    "CSWAP": Gate(0, 2, 1, (), _fixed(SWAP)),
}


def gates(params=None, targets=None, ctrls=None):
    """Names of the table, in its order, with the given parameter presence, targets and controls."""
    return [name for name, g in GATES.items()
            if (params is None or (g.params > 0) == params)
            and (targets is None or g.targets == targets) and (ctrls is None or g.ctrls == ctrls)]


def named(layout):
    """Names whose named kernel takes `layout`, in the table's order."""
    return [name for name, g in GATES.items() if layout in g.named]


# Controlled gates whose named kernel also takes two targets and no control: the first controls.
TWO_TARGET_CONTROLLED = [name for name in named(TWO_TARGETS) if GATES[name].ctrls]


def param_count(name):
    return GATES[name].params if name in GATES else 0


def padded(values, k):
    values = list(values)[:k]
    return values + [0.0] * (k - len(values))


def base_matrix(name, values):
    """Matrix on the instruction's targets (controls come separately)."""
    gate = GATES[name]
    return gate.matrix(*padded(values, gate.params))


def apply_matrix(state, matrix, qubits, n):
    """Apply `matrix` to `qubits` (first listed = least significant index bit of the matrix)."""
    k = len(qubits)
    psi = state.reshape([2] * n)  # axis a holds qubit n-1-a
    axes = [n - 1 - q for q in reversed(qubits)]  # matrix index bits, most significant first
    m = np.asarray(matrix, dtype=complex).reshape([2] * (2 * k))
    out = np.tensordot(m, psi, axes=(list(range(k, 2 * k)), axes))
    out = np.moveaxis(out, list(range(k)), axes)
    return out.reshape(-1)


def controlled_matrix(base, num_targets, num_ctrls):
    """Full matrix over targets + ctrls: `base` where every control is 1, identity elsewhere."""
    d_t = 2 ** num_targets
    d = d_t * 2 ** num_ctrls
    full = np.eye(d, dtype=complex)
    full[d - d_t:, d - d_t:] = base
    return full


def apply_controlled(state, base, targets, ctrls, n):
    full = controlled_matrix(base, len(targets), len(ctrls))
    return apply_matrix(state, full, list(targets) + list(ctrls), n)


def batch_slice(name, values, b):
    k = param_count(name)
    values = list(values)
    if k and k < len(values):
        start = k * b if k * b + k <= len(values) else 0
        return values[start:start + k]
    return values


def apply_instruction(state, ins, n, b=0):
    """One instruction as the state-vector engine defines it (no RESET/MEASURE)."""
    name, targets, ctrls = ins["name"], list(ins.get("targets", [])), list(ins.get("ctrls", []))
    if name in ("MEASURE", "BARRIER", "QIF", "QWHILE", "RESET"):
        return state
    params = ins.get("params", [])
    values = batch_slice(name, [params] if np.isscalar(params) else params, b)
    ctrl_state = ins.get("ctrl_state", "")
    zeros = [c for c, ch in zip(ctrls, ctrl_state) if ch == "0"]
    for q in zeros:
        state = apply_matrix(state, X, [q], n)
    if name in TWO_TARGET_CONTROLLED and len(targets) == 2 and not ctrls and not ins.get("dagger"):
        base, targets, ctrls = base_matrix(name, values), [targets[1]], [targets[0]]
    else:
        base = base_matrix(name, values)
        if ins.get("dagger"):
            base = base.conj().T
    state = apply_controlled(state, base, targets, ctrls, n)
    for q in zeros:
        state = apply_matrix(state, X, [q], n)
    return state


def zero_state(n):
    state = np.zeros(2 ** n, dtype=complex)
    state[0] = 1
    return state


def simulate(instructions, n, b=0):
    state = zero_state(n)
    for ins in instructions:
        state = apply_instruction(state, ins, n, b)
    return state


def random_state(n, rng):
    v = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
    return v / np.linalg.norm(v)


# --- Shot sampling, written literally: one draw per shot, a lower bound in the cumulative table
# (or in the block totals, then a scan of the block), and one simulation per shot when anything but
# MEASURE/BARRIER/QIF/QWHILE follows a MEASURE. Draws come from a caller-supplied `draw()`.

SAMPLING_BLOCK = 65536
PROBABILITY_FLOOR = 1e-15


def probabilities(state):
    """|a_i|^2 in double, each part widened first, as the engines form it."""
    re = np.ascontiguousarray(state.real, dtype=np.float64)
    im = np.ascontiguousarray(state.imag, dtype=np.float64)
    return re * re + im * im


def measure_cbit(ins):
    return ins["ctrls"][0] if ins.get("ctrls") else ins["targets"][0]


def measure_map(instructions, num_cbits):
    return [(ins["targets"][0], measure_cbit(ins)) for ins in instructions
            if ins["name"] == "MEASURE" and ins.get("targets") and measure_cbit(ins) < num_cbits]


def has_mid_circuit_ops(instructions):
    names = [ins["name"] for ins in instructions]
    if "MEASURE" not in names:
        return False
    return any(nm not in ("MEASURE", "QIF", "QWHILE", "BARRIER") for nm in names[names.index("MEASURE"):])


def outcome_key(num_cbits, mmap, index):
    bits = [0] * num_cbits
    for qubit, cbit in mmap:
        bits[cbit] = (index >> qubit) & 1
    return "".join(str(b) for b in bits)[::-1]


def terminal_indices(probs, us):
    """Sampled basis index of every draw in `us`, by the literal table rules."""
    dim = len(probs)
    us = np.asarray(us, dtype=np.float64)
    if dim <= SAMPLING_BLOCK:
        cdf = np.cumsum(probs)
        cdf[-1] = 1.0
        return np.minimum(np.searchsorted(cdf, us, side="left"), dim - 1)
    blocks = probs.reshape(-1, SAMPLING_BLOCK)
    running = np.cumsum(blocks, axis=1)  # each block's own running sum, from 0.0
    totals = np.cumsum(running[:, -1])
    totals[-1] = 1.0
    out = []
    for u in us:
        k = min(int(np.searchsorted(totals, u, side="left")), len(totals) - 1)
        r = u - totals[k - 1] if k else u
        j = int(np.searchsorted(running[k], r, side="left"))
        out.append(k * SAMPLING_BLOCK + min(j, SAMPLING_BLOCK - 1))
    return np.array(out, dtype=np.int64)


def reset(state, q, u):
    """RESET of qubit q with the draw u: outcome 1 when u > p0; below the floor the state is zero."""
    idx = np.arange(len(state))
    zero = (idx >> q) & 1 == 0
    p0 = float(np.sum(probabilities(state)[zero]))
    outcome = 1 if u > p0 else 0
    p = 1.0 - p0 if outcome else p0
    out = np.zeros_like(state)
    if not p >= PROBABILITY_FLOOR:
        return out
    scale = 1.0 / np.sqrt(p)
    src = idx[zero] + (1 << q) * outcome
    out[idx[zero]] = state[src] * scale
    return out


def measure(state, q, u):
    """Mid-circuit MEASURE of qubit q with the draw u: outcome 1 when u >= p0."""
    bit = (np.arange(len(state)) >> q) & 1
    p0 = float(np.sum(probabilities(state)[bit == 0]))
    outcome = 1 if u >= p0 else 0
    p = 1.0 - p0 if outcome else p0
    norm = 1.0 / np.sqrt(p) if p > PROBABILITY_FLOOR else 0.0
    return np.where(bit == outcome, state * norm, 0), outcome


def _walk(state, ins, n, b, draw):
    if ins["name"] == "RESET":
        return reset(state, ins["targets"][0], draw()) if ins.get("targets") else state
    return apply_instruction(state, ins, n, b)


def run_shots(instructions, n, shots, num_cbits, draw, batches=0, final_state=None):
    """Counts per batch (a list of dicts) of the shot-sampling rules. `final_state(b, state)` may
    replace the terminal path's simulated state (after its RESET draws) by an exact one."""
    mid = has_mid_circuit_ops(instructions)
    mmap = measure_map(instructions, num_cbits)
    results = []
    for b in range(max(batches, 1)):
        counts = {}
        if not mid:
            state = zero_state(n)
            for ins in instructions:
                state = _walk(state, ins, n, b, draw)
            if final_state is not None:
                state = final_state(b, state)
            if shots > 0:
                us = [draw() for _ in range(shots)]
                for index in terminal_indices(probabilities(state), us):
                    key = outcome_key(num_cbits, mmap, int(index))
                    counts[key] = counts.get(key, 0) + 1
        else:
            for _ in range(max(shots, 0)):
                state = zero_state(n)
                bits = [0] * num_cbits
                for ins in instructions:
                    if ins["name"] == "MEASURE" and ins.get("targets") and measure_cbit(ins) < num_cbits:
                        state, bits[measure_cbit(ins)] = measure(state, ins["targets"][0], draw())
                    else:
                        state = _walk(state, ins, n, b, draw)
                key = "".join(str(v) for v in bits)[::-1]
                counts[key] = counts.get(key, 0) + 1
        results.append(dict(sorted(counts.items())))
    return results
