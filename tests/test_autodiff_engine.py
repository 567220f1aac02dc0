"""autodiff_engine against the NumPy reference, torch.autograd against parameter shift and finite
differences, and gradient_run_cpp's seeded counts."""
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import torch  # the tensor library first: the module links against it

import autodiff_engine as ae  # noqa: E402
import circuit_records as cr  # noqa: E402
import reference as ref  # noqa: E402
from conftest import circuit, instruction  # noqa: E402
from mt19937 import uniform_draws  # noqa: E402

# name -> (targets, built-in controls): how many qubits of each kind the gate's own matrix covers.
SHAPES = {name: (gate.targets, gate.ctrls) for name, gate in ref.GATES.items()}
PARAMETRIC = [name for name in SHAPES if ref.param_count(name) > 0]
COMPLEX = {False: torch.complex128, True: torch.complex64}
TOL = {False: 1e-12, True: 2e-5}


def own_matrix(name, values):
    """The gate's matrix on its own qubits (targets, then built-in controls on the high bits)."""
    nt, nc = SHAPES[name]
    base = ref.base_matrix(name, values)
    return ref.controlled_matrix(base, int(np.log2(base.shape[0])), nc) if nc else base


def oracle_gate(state, ins, n, values, add_controls):
    """One gate as the tensor engine defines it, on a NumPy state."""
    targets, ctrls = list(ins["targets"]), list(ins.get("ctrls", []))
    m = ins["matrix"] if "matrix" in ins else own_matrix(ins["name"], values)
    m = np.asarray(m, dtype=complex)
    own = int(np.log2(m.shape[0]))
    if add_controls and own < len(targets) + len(ctrls):
        m = ref.controlled_matrix(m, own, len(targets) + len(ctrls) - own)
    if ins.get("dagger"):
        m = m.conj().T
    zeros = [c for c, ch in zip(ctrls, ins.get("ctrl_state", "")) if ch == "0"]
    for q in zeros:
        state = ref.apply_matrix(state, ref.X, [q], n)
    state = ref.apply_matrix(state, m, targets + ctrls, n)
    for q in zeros:
        state = ref.apply_matrix(state, ref.X, [q], n)
    return state


def random_gate(rng, n, add_controls):
    name = rng.choice(list(SHAPES))
    nt, nc = SHAPES[name]
    extra = rng.integers(0, 2) if add_controls and nc == 0 and nt == 1 else 0
    qubits = [int(q) for q in rng.permutation(n)[:nt + nc + extra]]
    ins = {"name": name, "targets": qubits[:nt], "ctrls": qubits[nt:],
           "dagger": bool(rng.integers(0, 2))}
    if ins["ctrls"]:
        ins["ctrl_state"] = "".join(rng.choice(["0", "1"]) for _ in ins["ctrls"])
    k = ref.param_count(name)
    if k:
        ins["is_parametric"] = True
    return ins, k


def random_circuit(rng, n, count, add_controls):
    return [random_gate(rng, n, add_controls) for _ in range(count)]


def state_of(cd, f32=False):
    return ae.gradient_cal_states_cpp(cd, f32)


# ---- final states ------------------------------------------------------------------------------

@pytest.mark.parametrize("f32", [False, True])
@pytest.mark.parametrize("batch", [0, 3])
@pytest.mark.parametrize("seed", range(4))
def test_value_mode_random_circuits(seed, batch, f32):
    rng = np.random.default_rng(seed)
    n = 4
    gates = random_circuit(rng, n, 30, add_controls=True)
    groups = max(batch, 1)
    records, per_gate = [], []
    for ins, k in gates:
        values = list(rng.uniform(-np.pi, np.pi, k * groups)) if k else []
        per_gate.append(values)
        fields = {key: v for key, v in ins.items() if key != "is_parametric"}
        records.append(instruction(params=values, is_parametric=bool(k), **fields))
    # a parameter-free gate flagged parametric keeps the batch rule on the first real one
    cd = circuit(n, records)
    out = state_of(cd, f32)
    assert out.dtype == COMPLEX[f32]
    assert out.shape == ((batch, 2 ** n) if batch else (2 ** n,))
    for b in range(groups):
        state = ref.zero_state(n)
        for (ins, k), values in zip(gates, per_gate):
            state = oracle_gate(state, ins, n, values[k * b:k * b + k] if k else [], True)
        got = out[b] if batch else out
        np.testing.assert_allclose(got.numpy(), state, atol=TOL[f32] * 10)


@pytest.mark.parametrize("f32", [False, True])
@pytest.mark.parametrize("batch", [1, 4])
@pytest.mark.parametrize("seed", range(4))
def test_tensor_mode_random_circuits(seed, batch, f32):
    rng = np.random.default_rng(100 + seed)
    n = 4
    gates = random_circuit(rng, n, 30, add_controls=False)
    rows = sum(1 for _, k in gates if k)
    table = rng.uniform(-np.pi, np.pi, (rows, batch, 4))
    cd = circuit(n, [instruction(**ins) for ins, _ in gates])
    cd.use_param_tensor = True
    cd.param_tensor = torch.tensor(table)
    out = state_of(cd, f32)
    assert out.dtype == COMPLEX[f32]
    assert out.shape == ((batch, 2 ** n) if batch > 1 else (2 ** n,))
    for b in range(batch):
        state, row = ref.zero_state(n), 0
        for ins, k in gates:
            values = list(table[row, b, :k]) if k else []
            row += bool(k)
            state = oracle_gate(state, ins, n, values, False)
        got = out[b] if batch > 1 else out
        np.testing.assert_allclose(got.numpy(), state, atol=TOL[f32] * 10)


def test_value_mode_batch_groups_and_su4():
    a, b, c, x, y = 0.3, -1.1, 2.0, 0.7, -0.4
    u3_six = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
    unitary = np.linalg.qr(np.random.default_rng(5).normal(size=(4, 4))
                           + 1j * np.random.default_rng(6).normal(size=(4, 4)))[0]
    cd = circuit(3, [
        instruction("RX", [0], params=[a, b, c], is_parametric=True),
        instruction("RX", [1], params=[x, y], is_parametric=True),
        instruction("U3", [2], params=u3_six, is_parametric=True),
        instruction("RY", [0], params=[0.9], is_parametric=True),
        instruction("su4", [2], [0], matrix=list(unitary.reshape(-1))),
        instruction("RX", [1], params=[0.5]),  # not parametric: RX(0), the identity
    ])
    out = state_of(cd)
    assert out.shape == (3, 8)
    for row, (p, q, u) in enumerate([(a, x, u3_six[:3]), (b, y, u3_six[3:]), (c, y, u3_six[3:])]):
        s = ref.apply_matrix(ref.zero_state(3), ref.rx(p), [0], 3)
        s = ref.apply_matrix(s, ref.rx(q), [1], 3)
        s = ref.apply_matrix(s, ref.u3(*u), [2], 3)
        s = ref.apply_matrix(s, ref.ry(0.9), [0], 3)
        s = ref.apply_matrix(s, unitary, [2, 0], 3)
        np.testing.assert_allclose(out[row].numpy(), s, atol=1e-12)


def test_fixed_values_exact():
    out = state_of(circuit(1, [instruction("H", [0])]))
    assert out[0].real.item() == 0.7071067811865475
    cd = circuit(3, [instruction("X", [2]), instruction("CX", [0], [2])])
    assert torch.equal(state_of(cd), torch.eye(8, dtype=torch.complex128)[5])
    # CX with two targets and no control: the second target is the control
    cd = circuit(2, [instruction("X", [1]), instruction("CX", [0, 1])])
    assert torch.equal(state_of(cd), torch.eye(4, dtype=torch.complex128)[3])
    # a zero-state control fires on |0>
    cd = circuit(2, [instruction("X", [0], [1], ctrl_state="0")])
    assert torch.equal(state_of(cd), torch.eye(4, dtype=torch.complex128)[1])
    # S with dagger acts as SDG
    cd = circuit(1, [instruction("H", [0]), instruction("S", [0], dagger=True)])
    cd2 = circuit(1, [instruction("H", [0]), instruction("SDG", [0])])
    assert torch.equal(state_of(cd), state_of(cd2))


def test_empty_circuit_and_skipped_names():
    for f32 in (False, True):
        out = state_of(circuit(2, []), f32)
        assert out.dtype == COMPLEX[f32] and out.tolist() == [1, 0, 0, 0]
    cd = circuit(2, [instruction(name, [0], is_parametric=True)
                     for name in ("MEASURE", "BARRIER", "QIF", "QWHILE")]
                 + [instruction("RX", [1], is_parametric=True)])
    cd.use_param_tensor = True
    cd.param_tensor = torch.tensor([[math.pi]], dtype=torch.float64)  # one row: RX reads it
    np.testing.assert_allclose(state_of(cd).numpy(), [0, 0, -1j, 0], atol=1e-15)


def test_tensor_mode_two_axis_layouts():
    theta = np.array([[0.1, 0.2, 0.3, 0.4, 0.5, 0.6], [0.7, 0.8, 0.9, 1.0, 1.1, 1.2]])
    cd = circuit(2, [instruction("U3", [0], is_parametric=True),
                     instruction("U3", [1], is_parametric=True)])
    cd.use_param_tensor = True
    cd.param_tensor = torch.tensor(theta)  # [rows, 2*3]: two batches
    out = state_of(cd)
    assert out.shape == (2, 4)
    for b in range(2):
        s = ref.apply_matrix(ref.zero_state(2), ref.u3(*theta[0, 3 * b:3 * b + 3]), [0], 2)
        s = ref.apply_matrix(s, ref.u3(*theta[1, 3 * b:3 * b + 3]), [1], 2)
        np.testing.assert_allclose(out[b].numpy(), s, atol=1e-12)
    # a row that cannot be viewed as [B, 1] fails in the tensor library
    cd.instructions = [instruction("RX", [0], is_parametric=True),
                       instruction("U3", [1], is_parametric=True)]
    with pytest.raises(RuntimeError):
        state_of(cd)


def test_raw_buffer_parameters():
    theta = np.array([[[0.4, 9.0]], [[1.3, 9.0]]], dtype=np.float32)  # [rows, 1, K]: unbatched
    cd = circuit(2, [instruction("RY", [0], is_parametric=True),
                     instruction("RZ", [1], is_parametric=True), instruction("H", [1])])
    cd.use_param_tensor = True
    cd.set_param_buffer(theta)
    out = state_of(cd)
    assert out.grad_fn is None and not out.requires_grad
    s = ref.apply_matrix(ref.zero_state(2), ref.ry(0.4), [0], 2)
    s = ref.apply_matrix(ref.apply_matrix(s, ref.rz(1.3), [1], 2), ref.H, [1], 2)
    np.testing.assert_allclose(out.numpy(), s, atol=1e-6)
    cd.param_dtype = 6 + 256  # only the low 8 bits count
    np.testing.assert_allclose(state_of(cd).numpy(), s, atol=1e-6)
    assert theta[1, 0, 0] == np.float32(1.3)  # neither copied back nor freed


# ---- gradients ---------------------------------------------------------------------------------

def observable(dim, rng):
    a = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    return a + a.conj().T


def gradient_circuit(name, dagger):
    nt, nc = SHAPES[name]
    qubits = list(range(nt + nc))
    pre = [instruction("H", [q]) for q in range(3)] + [instruction("SX", [2])]
    gate = instruction(name, qubits[:nt], qubits[nt:], is_parametric=True, dagger=dagger)
    return pre + [gate, instruction("CX", [2], [0])], qubits


def oracle_expectation(name, values, o, dagger):
    nt, nc = SHAPES[name]
    qubits = list(range(nt + nc))
    s = ref.zero_state(3)
    for q in range(3):
        s = ref.apply_matrix(s, ref.H, [q], 3)
    s = ref.apply_matrix(s, ref.SX, [2], 3)
    m = own_matrix(name, values)
    s = ref.apply_matrix(s, m.conj().T if dagger else m, qubits, 3)
    s = ref.apply_controlled(s, ref.X, [2], [0], 3)
    return float(np.real(s.conj() @ o @ s))


def shift_rule(f, values, j):
    """Four-term parameter shift, exact for frequencies 1/2 and 1 in the parameter."""
    d1 = (np.sqrt(2) + 1) / (4 * np.sqrt(2))
    d2 = (np.sqrt(2) - 1) / (4 * np.sqrt(2))

    def at(delta):
        v = list(values)
        v[j] += delta
        return f(v)
    a, b = np.pi / 2, 3 * np.pi / 2
    return d1 * (at(a) - at(-a)) - d2 * (at(b) - at(-b))


def finite_difference(f, values, j, h=1e-6):
    up, down = list(values), list(values)
    up[j] += h
    down[j] -= h
    return (f(up) - f(down)) / (2 * h)


@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("name", PARAMETRIC)
def test_gradients_match_parameter_shift_and_finite_differences(name, batch):
    rng = np.random.default_rng(sum(map(ord, name)))
    k = ref.param_count(name)
    dagger = name in ("U3", "CRY", "RXX")
    records, _ = gradient_circuit(name, dagger)
    cd = circuit(3, records)
    cd.use_param_tensor = True
    table = rng.uniform(-np.pi, np.pi, (1, batch, k))
    params = torch.tensor(table, requires_grad=True)
    cd.param_tensor = params
    o = observable(8, rng)
    out = state_of(cd)
    assert out.requires_grad
    psi = out if batch > 1 else out.unsqueeze(0)
    loss = torch.einsum("bi,ij,bj->b", psi.conj(), torch.tensor(o), psi).real.sum()
    loss.backward()
    for b in range(batch):
        values = list(table[0, b])
        f = lambda v: oracle_expectation(name, v, o, dagger)  # noqa: E731
        for j in range(k):
            fd = finite_difference(f, values, j)
            assert params.grad[0, b, j].item() == pytest.approx(fd, abs=1e-6)
            if not (name == "R" and j == 1):  # R's phase enters twice (frequency 2)
                assert params.grad[0, b, j].item() == pytest.approx(
                    shift_rule(f, values, j), abs=1e-9)


def test_gradient_of_rx_population():
    theta = torch.tensor([[0.81]], dtype=torch.float64, requires_grad=True)
    cd = circuit(1, [instruction("RX", [0], is_parametric=True)])
    cd.use_param_tensor = True
    cd.param_tensor = theta
    out = state_of(cd)
    np.testing.assert_allclose(out.detach().numpy(), [math.cos(0.405), -1j * math.sin(0.405)],
                               atol=1e-15)
    (out[1].abs() ** 2).backward()
    assert theta.grad.item() == pytest.approx(math.sin(0.81) / 2, abs=1e-14)


def test_float32_rows_and_flag():
    theta = torch.tensor([[0.3, 0.2, 0.1]], dtype=torch.float64, requires_grad=True)
    cd = circuit(1, [instruction("U3", [0], is_parametric=True)])
    cd.use_param_tensor = True
    cd.param_tensor = theta
    out = state_of(cd, True)
    assert out.dtype == torch.complex64
    out.abs().sum().backward()
    assert theta.grad.dtype == torch.float64


# Python code may run inside a call on its thread and call the engine again in the other
# precision: a tensor subclass's dim() while the batches are counted, or a signal handler between
# gates. Each call keeps its own precision.

def other_precision_calls(f32):
    """One call of each function in precision `f32`, checking its own result type."""
    one = circuit(1, [instruction("H", [0]), instruction("MEASURE", [0])])
    assert ae.gradient_cal_states_cpp(one, f32).dtype == COMPLEX[f32]
    assert sum(ae.gradient_run_cpp(one, 8, 1, 3, f32).values()) == 8


class MeddlingTensor(torch.Tensor):
    nested_f32 = None

    def dim(self):
        other_precision_calls(MeddlingTensor.nested_f32)
        return super().dim()


@pytest.mark.parametrize("f32", [False, True])
def test_a_call_inside_the_batch_count_keeps_each_precision(f32):
    table = [[0.3], [1.1], [-0.7]]
    gates = [("RX", [0], [], True), ("H", [1], [], False), ("CRY", [1], [0], True), ("RZ", [1], [], True)]
    cd = circuit(2, [instruction(name, t, c, is_parametric=p) for name, t, c, p in gates])
    cd.use_param_tensor = True
    MeddlingTensor.nested_f32 = not f32
    cd.param_tensor = torch.tensor(table, dtype=torch.float64).as_subclass(MeddlingTensor)
    out = state_of(cd, f32)
    assert out.dtype == COMPLEX[f32]
    cd.param_tensor = torch.tensor(table, dtype=torch.float64)
    assert torch.equal(out, state_of(cd, f32))
    state, values = ref.zero_state(2), iter(table)
    for name, t, c, p in gates:
        state = ref.apply_instruction(state, dict(name=name, targets=t, ctrls=c,
                                                  params=next(values) if p else []), 2)
    np.testing.assert_allclose(out.numpy(), state, atol=TOL[f32])


NESTED_SIGNAL_SCRIPT = """
import signal, torch
import autodiff_engine as ae
from conftest import circuit
from test_autodiff_engine import other_precision_calls

f32 = {f32}
handled = []
def handler(signum, frame):
    other_precision_calls(not f32)
    handled.append(signum)

# 2000 gates of about 0.1 ms each, then {tail}; a handler every millisecond
ins = [dict(name="RX", targets=[q % 12], params=[0.1 * (q % 7)], is_parametric=True) if q % 2 else
       dict(name="H", targets=[q % 12]) for q in range(2000)] + {tail}
call = {call}
clean = call(circuit(12, ins))
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    got = call(circuit(12, ins))
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
same = torch.equal(got, clean) if isinstance(got, torch.Tensor) else got == clean
print(getattr(got, "dtype", "counts"), same, len(handled) > 10)
"""

NESTED_SIGNAL_CALLS = {
    "states": ("[]", "lambda cd: ae.gradient_cal_states_cpp(cd, f32)"),
    # a gate after a MEASURE: the per-shot path, whose walk before the first draw runs once
    "run_per_shot": ("[dict(name='MEASURE', targets=[0]), dict(name='H', targets=[0])]",
                     "lambda cd: ae.gradient_run_cpp(cd, 64, 1, 5, f32)"),
}


@pytest.mark.parametrize("f32", [False, True])
@pytest.mark.parametrize("function", sorted(NESTED_SIGNAL_CALLS))
def test_a_signal_handler_between_gates_keeps_each_precision(function, f32):
    tail, call = NESTED_SIGNAL_CALLS[function]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"),
                                                                    os.path.dirname(__file__)])))
    out = subprocess.run([sys.executable, "-c", NESTED_SIGNAL_SCRIPT.format(f32=f32, tail=tail, call=call)],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(COMPLEX[f32]) if function == "states" else "counts", "True", "True"]


# ---- RESET -------------------------------------------------------------------------------------

def test_reset_returns_qubit_to_zero_and_keeps_its_partner():
    cd = circuit(2, [instruction("X", [0]), instruction("X", [1]), instruction("RESET", [0, 1])])
    assert torch.equal(state_of(cd), torch.eye(4, dtype=torch.complex128)[2])
    cd = circuit(1, [instruction("RESET", [])])
    assert state_of(cd).tolist() == [1, 0]


def test_reset_outcomes_follow_the_probabilities_per_row():
    # RY(theta) on 0, CX onto 1, RESET 0: qubit 1 keeps the outcome, P(1) = sin^2(theta/2).
    theta = 2.0
    cd = circuit(2, [instruction("RY", [0], params=[theta] * 5, is_parametric=True),
                     instruction("CX", [1], [0]), instruction("RESET", [0])])
    ones = 0
    calls = 200
    for _ in range(calls):
        out = state_of(cd)
        assert out.shape == (5, 4)
        probs = (out.abs() ** 2).numpy()
        np.testing.assert_allclose(probs.sum(axis=1), 1.0, atol=1e-12)
        assert np.all((probs[:, 0] > 0.99) | (probs[:, 2] > 0.99))
        ones += int((probs[:, 2] > 0.99).sum())
    p = math.sin(theta / 2) ** 2
    sigma = math.sqrt(p * (1 - p) / (5 * calls))
    assert abs(ones / (5 * calls) - p) < 5 * sigma


# ---- the state between gates ------------------------------------------------------------------
# The walks keep the state as qubit axes in the memory order the last contraction left; a RESET,
# a measurement and the returned state must still see the amplitudes in index order.

def entangling_gates(n, last, skip):
    """U3 on every qubit but `skip`, a CX ring among them, and a gate on `last` at the end."""
    qubits = [q for q in range(n) if q != skip and q != last] + [last]
    gates = [dict(name="U3", targets=[q]) for q in qubits]
    gates += [dict(name="CX", targets=[t], ctrls=[c]) for c, t in zip(qubits, qubits[1:])]
    return gates + [dict(name="RY", targets=[last])]


@pytest.mark.parametrize("f32", [False, True])
@pytest.mark.parametrize("last, reset", [(g, r) for g in range(4) for r in range(4) if g != r])
def test_reset_after_a_gate_on_every_position(last, reset, f32):
    # qubit `reset` is |1> (p0 = 0 exactly), so every draw gives outcome 1 with s = 1
    n, batch = 4, 3
    rng = np.random.default_rng(10 * last + reset)
    gates = [dict(name="X", targets=[reset])] + entangling_gates(n, last, reset)
    gates += [dict(name="RESET", targets=[reset]), dict(name="H", targets=[last])]
    values = [list(rng.uniform(-np.pi, np.pi, ref.param_count(g["name"]) * batch))
              for g in gates]
    records = [instruction(g["name"], g.get("targets", []), g.get("ctrls", []), params=v,
                           is_parametric=bool(v)) for g, v in zip(gates, values)]
    out = state_of(circuit(n, records), f32)
    assert out.shape == (batch, 2 ** n) and out.is_contiguous() and out.stride() == (2 ** n, 1)
    for b in range(batch):
        state = ref.zero_state(n)
        for g, v in zip(gates, values):
            if g["name"] == "RESET":
                state = ref.reset(state, reset, 0.5)
            else:
                state = ref.apply_instruction(state, dict(g, params=v), n, b)
        np.testing.assert_allclose(out[b].numpy(), state, atol=TOL[f32] * 10)


@pytest.mark.parametrize("f32", [False, True])
@pytest.mark.parametrize("batch", [0, 3])
@pytest.mark.parametrize("last", range(5))
def test_returned_state_is_flat_and_contiguous_after_any_last_gate(last, batch, f32):
    records = [instruction("H", [q]) for q in range(5)]
    records += [instruction("CX", [last], [(last + 2) % 5], ctrl_state="0"),
                instruction("RZ", [last], params=[0.3, 0.5, 0.7][:max(batch, 1)],
                            is_parametric=True)]
    out = state_of(circuit(5, records), f32)
    assert out.dtype == COMPLEX[f32] and out.is_contiguous()
    assert out.stride() == ((32, 1) if batch else (1,))
    expected = ref.simulate(records_as_dicts(records), 5, batch - 1 if batch else 0)
    np.testing.assert_allclose((out[-1] if batch else out).numpy(), expected,
                               atol=TOL[f32] * 10)


def records_as_dicts(records):
    return [dict(name=r.name, targets=list(r.targets), ctrls=list(r.ctrls), params=r.params,
                 ctrl_state=r.ctrl_state) for r in records]


def test_gradient_through_gates_on_every_position_with_flips_dagger_and_reset():
    # qubit 1 is |1> when it is reset (p0 = 0 exactly, s = 1): a fixed linear map for every
    # parameter value, so the parameter-shift rule holds across it
    n, batch = 4, 2
    rng = np.random.default_rng(7)
    gates = [dict(name="RY", targets=[q]) for q in (2, 0, 3)]
    gates += [dict(name="X", targets=[1]),
              dict(name="CRX", targets=[0], ctrls=[3], ctrl_state="0"),
              dict(name="U3", targets=[2], dagger=True), dict(name="RESET", targets=[1]),
              dict(name="RY", targets=[1]), dict(name="RZZ", targets=[3], ctrls=[1]),
              dict(name="U3", targets=[1]), dict(name="CX", targets=[2], ctrls=[0])]
    records = [instruction(g["name"], g["targets"], g.get("ctrls", []),
                           ctrl_state=g.get("ctrl_state", ""), dagger=g.get("dagger", False),
                           is_parametric=ref.param_count(g["name"]) > 0) for g in gates]
    rows = [g for g in gates if ref.param_count(g["name"])]
    table = rng.uniform(-np.pi, np.pi, (len(rows), batch, 3))
    params = torch.tensor(table, requires_grad=True)
    cd = circuit(n, records)
    cd.use_param_tensor = True
    cd.param_tensor = params
    o = observable(2 ** n, rng)
    out = state_of(cd)
    loss = torch.einsum("bi,ij,bj->b", out.conj(), torch.tensor(o), out).real.sum()
    loss.backward()

    def expectation(flat):
        state, r = ref.zero_state(n), 0
        for g in gates:
            if g["name"] == "RESET":
                state = ref.reset(state, 1, 0.5)
                continue
            k = ref.param_count(g["name"])
            state = oracle_gate(state, g, n, list(flat[3 * r:3 * r + k]), False)
            r += bool(k)
        return float(np.real(state.conj() @ o @ state))

    for b in range(batch):
        flat = list(table[:, b, :].reshape(-1))
        for r, g in enumerate(rows):
            for j in range(3):
                expected = shift_rule(expectation, flat, 3 * r + j) if j < ref.param_count(
                    g["name"]) else 0.0
                assert params.grad[r, b, j].item() == pytest.approx(expected, abs=1e-9)


# ---- bad input ---------------------------------------------------------------------------------

def with_one_zero_row(cd):
    """Tensor mode with a parameter tensor of one zero row."""
    cd.use_param_tensor = True
    cd.param_tensor = torch.zeros(1, 1)


@pytest.mark.parametrize("ins, text", [
    (dict(name="H", targets=[3]), "qubit 3 out of range"),
    (dict(name="CX", targets=[1], ctrls=[-1]), "qubit -1 out of range"),
    (dict(name="CX", targets=[1], ctrls=[1]), "qubit 1 named twice"),
    (dict(name="RESET", targets=[7]), "qubit 7 out of range"),
])
def test_bad_qubits_raise_value_error(ins, text):
    for tensor_mode in (False, True):
        cd = circuit(3, [instruction(**ins)])
        if tensor_mode:
            with_one_zero_row(cd)
        with pytest.raises(ValueError, match=text):
            state_of(cd)


def test_letter_limit_and_qubit_count():
    cd = circuit(50, [instruction("CX", [0], [1])])
    with pytest.raises(ValueError, match="51-letter limit"):
        state_of(cd)
    with pytest.raises(ValueError, match="num_qubits -1"):
        state_of(circuit(-1, []))


def test_parameter_input_errors():
    cd = circuit(1, [instruction("RX", [0], is_parametric=True)])
    cd.use_param_tensor = True
    with pytest.raises(ValueError, match="both are null"):
        state_of(cd)
    cd.set_param_buffer(np.zeros((1, 1), dtype=np.float64))
    cd.param_dtype = 0xFF  # -1 as a signed code
    with pytest.raises(ValueError, match="param_dtype 255"):
        state_of(cd)
    cd.clear_param_buffer()
    for bad, cls in ((np.zeros((1, 1)), "numpy.ndarray"), ([[0.1]], "list")):
        cd.param_tensor = bad
        with pytest.raises(RuntimeError) as err:
            state_of(cd)
        assert str(err.value) == (
            f"Unable to cast Python instance of type <class '{cls}'> to C++ type '?' "
            "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")
    # value mode never looks at the parameter inputs
    cd.use_param_tensor = False
    state_of(cd)


@pytest.mark.parametrize("tensor_mode, ins, text", [
    (True, dict(name="su4", targets=[0], matrix=[1, 0, 0, 1]), "Unknown const gate: su4"),
    (True, dict(name="X", targets=[0], ctrls=[1]), ""),
    (True, dict(name="RX", targets=[0]), ""),
    (False, dict(name="IsingZZ", targets=[0, 1]), "Unknown gate: IsingZZ"),
    (False, dict(name="CRX", targets=[0]), ""),
    # the state-vector engine's kernel spelling is no gate name here
    (True, dict(name="Tdg", targets=[0]), "Unknown const gate: Tdg"),
    (False, dict(name="Tdg", targets=[0]), "Unknown gate: Tdg"),
])
def test_gate_errors(tensor_mode, ins, text):
    cd = circuit(2, [instruction(**ins)])
    if tensor_mode:
        with_one_zero_row(cd)
    with pytest.raises(RuntimeError, match=text):
        state_of(cd)


@pytest.mark.parametrize("ins, size", [(dict(name="X", targets=[0], ctrls=[1]), 12),
                                       (dict(name="H", targets=[0], ctrls=[1], dagger=True), 12),
                                       (dict(name="CX", targets=[0]), 48)])
def test_batched_fixed_gate_of_the_wrong_size_names_its_copies_per_row(ins, size):
    # a fixed gate is contracted once for all rows, but fails as three copies of it did
    cd = circuit(2, [instruction("RX", [0], is_parametric=True), instruction(**ins)])
    cd.use_param_tensor = True
    cd.param_tensor = torch.zeros(1, 3, 1)
    shape = "[3, 2, 2, 2, 2]" if size == 12 else "[3, 2, 2]"
    with pytest.raises(RuntimeError, match=re.escape(f"shape '{shape}' is invalid for input of "
                                                     f"size {size}")):
        state_of(cd)


def test_too_few_rows_is_the_tensor_librarys_error():
    cd = circuit(1, [instruction("RX", [0], is_parametric=True)] * 2)
    with_one_zero_row(cd)
    with pytest.raises((RuntimeError, IndexError)):
        state_of(cd)


def test_signature_and_docstrings():
    assert ae.gradient_cal_states_cpp.__doc__.splitlines()[0] == (
        "gradient_cal_states_cpp(circuit_data: circuit_records.CircuitData, "
        "use_float32: bool = False) -> torch.Tensor")
    assert "C++ implementation of gradient simulation" in ae.gradient_cal_states_cpp.__doc__
    with pytest.raises(TypeError):
        ae.gradient_cal_states_cpp(None)


# ---- gradient_run_cpp --------------------------------------------------------------------------

def measure_pairs(records, num_cbits):
    return ref.measure_map([dict(name=i.name, targets=i.targets, ctrls=i.ctrls) for i in records],
                           num_cbits)


def terminal_counts(states, shots, num_cbits, pairs, seed):
    """The literal table rules on each state, with one generator across all of them."""
    draw, result = uniform_draws(seed), []
    for state in states:
        us = [draw() for _ in range(shots)]
        counts = {}
        for index in ref.terminal_indices(ref.probabilities(state.detach().numpy()), us):
            key = ref.outcome_key(num_cbits, pairs, int(index))
            counts[key] = counts.get(key, 0) + 1
        result.append(dict(sorted(counts.items())))
    return result


def run(cd, shots, num_cbits, seed=-1, f32=False):
    return ae.gradient_run_cpp(cd, shots, num_cbits, seed, f32)


@pytest.mark.parametrize("f32", [False, True])
@pytest.mark.parametrize("n", [3, 17])
def test_terminal_counts_are_the_seeded_samples_of_the_final_state(n, f32):
    rng = np.random.default_rng(n)
    records = [instruction("RY", [q], params=[float(rng.uniform(0, np.pi))], is_parametric=True)
               for q in range(n)] + [instruction("CX", [1], [0]), instruction("BARRIER", [0])]
    records += [instruction("MEASURE", [q], [q]) for q in range(n)]
    records += [instruction("MEASURE", [0], [n + 1]), instruction("QIF", [0])]
    cd = circuit(n, records)
    final = state_of(cd, f32)
    shots = 3000 if n == 3 else 400
    got = run(cd, shots, n + 1, seed=11, f32=f32)
    assert got == terminal_counts([final], shots, n + 1, measure_pairs(records, n + 1), 11)[0]
    assert list(got) == sorted(got) and sum(got.values()) == shots
    assert run(cd, shots, n + 1, seed=11, f32=f32) == got


# With a RESET the final state is walked anew for every batch element; this one always finds
# qubit 1 in |1> and returns it to |0>, so the seeded counts show that its draws leave the call's
# generator alone.
@pytest.mark.parametrize("reset", [False, True])
@pytest.mark.parametrize("tensor_mode", [False, True])
def test_terminal_batches_sample_their_own_rows(tensor_mode, reset):
    thetas = [0.3, 1.7, 2.9]
    records = [instruction("X", [1]), instruction("RESET", [1])] if reset else []
    records += [instruction("RX", [0], params=thetas, is_parametric=True),
                instruction("CX", [1], [0]), instruction("MEASURE", [0], [0]),
                instruction("MEASURE", [1], [1])]
    cd = circuit(2, records)
    if tensor_mode:
        cd.use_param_tensor = True
        cd.param_tensor = torch.tensor([[[t] for t in thetas]])
    final = state_of(cd)
    got = run(cd, 500, 2, seed=3)
    assert isinstance(got, list) and len(got) == 3
    assert got == terminal_counts(list(final), 500, 2, measure_pairs(records, 2), 3)


def per_shot_oracle(ops, n, shots, num_cbits, draws):
    """ops: ("gate", matrix, qubits) | ("measure", q, c) | ("reset", q), as the tensor engine."""
    counts = {}
    for _ in range(shots):
        state, bits = ref.zero_state(n), [0] * num_cbits
        for op in ops:
            if op[0] == "gate":
                state = ref.apply_matrix(state, op[1], op[2], n)
                continue
            q = op[1]
            p = np.abs(state) ** 2
            p0 = np.cumsum(np.where((np.arange(2 ** n) >> q) & 1, 0.0, p))[-1]
            u = draws()
            one = u >= p0 if op[0] == "measure" else u > p0
            prob = 1 - p0 if one else p0
            s = 1 / np.sqrt(prob) if prob > 1e-15 else 0.0
            keep = ((np.arange(2 ** n) >> q) & 1) == int(one)
            state = np.where(keep, state * s, 0)
            if op[0] == "measure":
                bits[op[2]] = int(one)
            elif one:
                moved = np.zeros_like(state)
                idx = np.arange(2 ** n)[keep]
                moved[idx ^ (1 << q)] = state[idx]
                state = moved
        key = "".join(str(b) for b in reversed(bits))
        counts[key] = counts.get(key, 0) + 1
    return dict(sorted(counts.items()))


@pytest.mark.parametrize("tensor_mode", [False, True])
def test_per_shot_counts_follow_the_call_generator(tensor_mode):
    theta, phi = 1.1, 2.3
    records = [instruction("H", [0]), instruction("RY", [1], params=[theta], is_parametric=True),
               instruction("MEASURE", [0], [0]), instruction("CX", [2], [0]),
               instruction("RESET", [0]), instruction("RX", [0], params=[phi], is_parametric=True),
               instruction("MEASURE", [1], [1]), instruction("MEASURE", [0], [2]),
               instruction("MEASURE", [2], [5]),  # beyond num_cbits: no draw, no collapse
               instruction("MEASURE", [2], [3])]
    cd = circuit(3, records)
    if tensor_mode:
        cd.use_param_tensor = True
        cd.param_tensor = torch.tensor([[theta], [phi]])
    ops = [("gate", ref.H, [0]), ("gate", ref.ry(theta), [1]), ("measure", 0, 0),
           ("gate", ref.controlled_matrix(ref.X, 1, 1), [2, 0]), ("reset", 0),
           ("gate", ref.rx(phi), [0]), ("measure", 1, 1), ("measure", 0, 2), ("measure", 2, 3)]
    got = run(cd, 300, 4, seed=21)
    assert got == per_shot_oracle(ops, 3, 300, 4, uniform_draws(21))
    assert run(cd, 300, 4, seed=21) == got


@pytest.mark.parametrize("layout", ["value", "three-axis", "two-axis"])
def test_per_shot_batches_use_their_own_parameter_sets(layout):
    sets = [[0.2, 0.0, 0.1], [1.9, 0.5, 0.3], [2.8, 1.0, 0.2]]
    records = [instruction("U3", [0], is_parametric=True), instruction("MEASURE", [0], [0]),
               instruction("X", [1]), instruction("MEASURE", [1], [1])]
    if layout == "value":
        records[0] = instruction("U3", [0], params=sum(sets, []), is_parametric=True)
    cd = circuit(2, records)
    if layout != "value":
        cd.use_param_tensor = True
        table = torch.tensor(sets)
        cd.param_tensor = table.unsqueeze(0) if layout == "three-axis" else table.reshape(1, 9)
    got = run(cd, 200, 2, seed=5)
    assert len(got) == 3
    draws = uniform_draws(5)  # batch elements run one after another on the one generator
    for b, counts in enumerate(got):
        ops = [("gate", ref.u3(*sets[b]), [0]), ("measure", 0, 0), ("gate", ref.X, [1]),
               ("measure", 1, 1)]
        assert counts == per_shot_oracle(ops, 2, 200, 2, draws)


def test_per_shot_batch_past_a_short_list_takes_its_last_group():
    # RX sets three batches; RY holds two groups, so batch 2 reads RY's last group (the state
    # vector would read its first).
    rx, ry = [0.3, 1.4, 2.6], [0.4, 2.2]
    records = [instruction("RX", [0], params=rx, is_parametric=True),
               instruction("RY", [1], params=ry, is_parametric=True),
               instruction("MEASURE", [0], [0]), instruction("X", [0]),
               instruction("MEASURE", [1], [1])]
    got = run(circuit(2, records), 300, 2, seed=8)
    assert len(got) == 3
    draws = uniform_draws(8)
    for b, counts in enumerate(got):
        ops = [("gate", ref.rx(rx[b]), [0]), ("gate", ref.ry(ry[min(b, 1)]), [1]), ("measure", 0, 0),
               ("gate", ref.X, [0]), ("measure", 1, 1)]
        assert counts == per_shot_oracle(ops, 2, 300, 2, draws)


def test_sampling_edge_cases():
    cd = circuit(2, [instruction("H", [0]), instruction("MEASURE", [0], [0]),
                     instruction("MEASURE", [1], [3])])
    assert run(cd, 0, 2, seed=1) == {}
    assert run(cd, 50, 0, seed=1) == {"": 50}
    assert set(run(cd, 50, 2, seed=1)) <= {"00", "01"}  # bit 3 is beyond num_cbits
    with pytest.raises(ValueError, match="^vector$"):
        run(cd, 5, -1)
    mid = circuit(2, [instruction("MEASURE", [0], [0]), instruction("H", [0])])
    assert run(mid, 0, 1, seed=1) == {}
    with pytest.raises(ValueError, match="^vector$"):
        run(mid, 5, -1)
    with pytest.raises(RuntimeError) as err:
        run(circuit(1, [instruction("H", [0])]), 10, 1)
    assert str(err.value) == ("Circuit does not contain any MEASURE gate. Measurement requires "
                              "explicit MEASURE gates in the circuit.")
    with pytest.raises(ValueError, match="classical bit -2"):
        run(circuit(1, [instruction("MEASURE", [0], [-2])]), 10, 1)
    with pytest.raises(ValueError, match="qubit 4 out of range"):
        run(circuit(1, [instruction("MEASURE", [4], [0])]), 10, 1)


def test_differences_from_the_state_vector_engine():
    unitary = np.eye(4)[[1, 0, 2, 3]]  # |00> -> |01>: qubit 1 of the pair set
    su4 = [instruction("su4", [1], [0], matrix=list(unitary.reshape(-1).astype(complex)))]
    measure = [instruction("MEASURE", [0], [0]), instruction("MEASURE", [1], [1])]
    # value mode terminal: the explicit matrix is applied
    assert run(circuit(2, su4 + measure), 20, 2, seed=1) == {"10": 20}
    # per shot every gate goes through the tensor builders
    with pytest.raises(RuntimeError, match="Unknown const gate: su4"):
        run(circuit(2, measure + su4), 20, 2, seed=1)
    with pytest.raises(RuntimeError):
        run(circuit(2, measure + [instruction("X", [0], [1])]), 5, 2, seed=1)
    with pytest.raises((RuntimeError, IndexError)):  # fewer values than the gate takes
        run(circuit(2, measure + [instruction("U3", [0], params=[0.1], is_parametric=True)]),
            5, 2, seed=1)
    # a controlled gate with controls beyond its matrix is a controlled gate at the terminal
    cx = [instruction("X", [1]), instruction("X", [0], [1])]
    assert run(circuit(2, cx + measure), 10, 2, seed=1) == {"11": 10}
    # CX with two targets: the second target is the control
    two = [instruction("X", [1]), instruction("CX", [0, 1])]
    assert run(circuit(2, two + measure), 10, 2, seed=1) == {"11": 10}
    assert run(circuit(2, measure + two + measure), 10, 2, seed=1) == {"11": 10}


def test_run_signature():
    assert ae.gradient_run_cpp.__doc__.splitlines()[0] == (
        "gradient_run_cpp(circuit_data: circuit_records.CircuitData, shots: int, num_cbits: int, "
        "seed: int = -1, use_float32: bool = False) -> object")
    assert "Perform shots measurements with projective sampling (gradient)" in (
        ae.gradient_run_cpp.__doc__)


# Shots share the states of their common outcomes (the branch cache): whatever the seed, the counts
# are those of simulating every shot on its own.
@pytest.mark.parametrize("tensor_mode", [False, True])
@pytest.mark.parametrize("thetas", [[1.3], [0.4, 2.7]])
def test_per_shot_counts_equal_the_shot_by_shot_oracle_for_every_seed(tensor_mode, thetas):
    phi = 0.8
    records = [instruction("RY", [0], params=thetas, is_parametric=True), instruction("H", [1]),
               instruction("CX", [2], [1]), instruction("MEASURE", [0], [0]),
               instruction("RX", [1], params=[phi], is_parametric=True), instruction("RESET", [1]),
               instruction("CX", [1], [0]), instruction("MEASURE", [1], [1]), instruction("H", [0]),
               instruction("MEASURE", [2], [5]), instruction("MEASURE", [0], [2]),
               instruction("RESET", [2]), instruction("H", [2]), instruction("MEASURE", [2], [0]),
               instruction("CZ", [0], [2]), instruction("MEASURE", [1], [3]),
               instruction("MEASURE", [0], [1])]
    cd = circuit(3, records)
    if tensor_mode:
        cd.use_param_tensor = True
        cd.param_tensor = torch.tensor([thetas, [phi] * len(thetas)]).unsqueeze(-1)
    cx = ref.controlled_matrix(ref.X, 1, 1)
    for seed in range(30):
        got = run(cd, 60, 4, seed=seed)
        draws = uniform_draws(seed)
        want = []
        for theta in thetas:
            ops = [("gate", ref.ry(theta), [0]), ("gate", ref.H, [1]), ("gate", cx, [2, 1]),
                   ("measure", 0, 0), ("gate", ref.rx(phi), [1]), ("reset", 1), ("gate", cx, [1, 0]),
                   ("measure", 1, 1), ("gate", ref.H, [0]), ("measure", 0, 2), ("reset", 2),
                   ("gate", ref.H, [2]), ("measure", 2, 0), ("gate", ref.controlled_matrix(ref.Z, 1, 1), [0, 2]),
                   ("measure", 1, 3), ("measure", 0, 1)]
            want.append(per_shot_oracle(ops, 3, 60, 4, draws))
        assert got == (want if len(thetas) > 1 else want[0])
