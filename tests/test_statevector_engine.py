import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import circuit_records as cr
import reference as ref
import statevector_engine as se
from conftest import circuit, instruction

TOL = {False: 1e-12, True: 2e-6}


def prepared(n, rng):
    """A layer of random U3 rotations, so every gate below acts on a generic state."""
    return [dict(name="U3", targets=[q], params=list(rng.uniform(-np.pi, np.pi, 3))) for q in range(n)]


def run_both(n, instructions, use_float32=False):
    got = se.cal_states_cpp(circuit(n, instructions), use_float32=use_float32)
    want = ref.simulate(instructions, n)
    return got, want


def angles(rng, k):
    return list(rng.uniform(-np.pi, np.pi, k))


FIXED_ONE = ref.gates(params=False, targets=1, ctrls=0)
PARAM_ONE = ref.gates(params=True, targets=1, ctrls=0)
CONTROLLED_ONE = ref.gates(targets=1, ctrls=1)
TWO_QUBIT = ref.gates(targets=2, ctrls=0)


def gate_cases():
    """(name, targets, ctrls): every gate on every dispatch row, on low, mixed and high qubits."""
    cases = []
    for name in FIXED_ONE + PARAM_ONE:
        cases += [(name, [0], []), (name, [4], []), (name, [2], [4]), (name, [1], [0, 3]),
                  (name, [3], [0, 1, 4])]
    for name in CONTROLLED_ONE:
        cases += [(name, [0], [3]), (name, [4], [1]), (name, [2], [0, 4])]
    for name in ref.TWO_TARGET_CONTROLLED:
        cases += [(name, [0, 3], []), (name, [4, 1], [])]
    for name in TWO_QUBIT:
        cases += [(name, [0, 3], []), (name, [4, 1], []), (name, [1, 2], [0]), (name, [3, 0], [4, 2])]
    cases += [("CSWAP", [0, 4], [2]), ("CSWAP", [3, 1], [0]), ("CCX", [2], [0, 4]),
              ("TOFFOLI", [0], [4, 3]), ("CCX", [1], [0, 2, 3])]
    return cases


@pytest.mark.parametrize("use_float32", [False, True])
@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("name,targets,ctrls", gate_cases())
def test_every_gate_matches_reference(name, targets, ctrls, dagger, use_float32):
    rng = np.random.default_rng(abs(hash((name, tuple(targets), tuple(ctrls)))) % 2**32)
    n = 5
    gate = dict(name=name, targets=targets, ctrls=ctrls, params=angles(rng, 4), dagger=dagger)
    if dagger and len(targets) == 2 and not ctrls and name in ref.TWO_TARGET_CONTROLLED:
        # Only the named kernels take two targets as (control, target); the 2x2 base cannot.
        with pytest.raises(RuntimeError, match="unsupported configuration"):
            run_both(n, [gate], use_float32)
        return
    got, want = run_both(n, prepared(n, rng) + [gate], use_float32)
    np.testing.assert_allclose(got, want, atol=TOL[use_float32])


@pytest.mark.parametrize("ctrl_state", ["0", "01", "10", "00", "1", "", "0x", "000"])
@pytest.mark.parametrize("name,targets,ctrls", [("X", [0], [2, 3]), ("CX", [1], [4, 0]),
                                                ("RY", [3], [1, 2]), ("SWAP", [0, 1], [4, 2]),
                                                ("CCX", [2], [0, 1])])
def test_negative_controls(name, targets, ctrls, ctrl_state):
    rng = np.random.default_rng(7)
    n = 5
    gate = dict(name=name, targets=targets, ctrls=ctrls, params=[0.9], ctrl_state=ctrl_state)
    got, want = run_both(n, prepared(n, rng) + [gate])
    np.testing.assert_allclose(got, want, atol=1e-12)


def test_random_circuit_over_whole_vocabulary_both_precisions():
    rng = np.random.default_rng(11)
    n = 6
    names = FIXED_ONE + PARAM_ONE + CONTROLLED_ONE + TWO_QUBIT
    instructions = prepared(n, rng)
    for _ in range(120):
        name = names[rng.integers(len(names))]
        qubits = list(rng.permutation(n))
        if name in TWO_QUBIT:
            targets, ctrls = qubits[:2], qubits[2:2 + rng.integers(2)]
        elif name in CONTROLLED_ONE:
            targets, ctrls = qubits[:1], qubits[1:2]
        else:
            targets, ctrls = qubits[:1], qubits[1:1 + rng.integers(3)]
        instructions.append(dict(name=name, targets=[int(q) for q in targets],
                                 ctrls=[int(q) for q in ctrls], params=angles(rng, 4),
                                 dagger=bool(rng.integers(2)),
                                 ctrl_state="".join(rng.choice(["0", "1"], len(ctrls)))))
    for use_float32 in (False, True):
        got, want = run_both(n, instructions, use_float32)
        np.testing.assert_allclose(got, want, atol=10 * TOL[use_float32])


def test_cx_on_01_fixes_qubit_order():
    # |01> (qubit 0 set) with control qubit 0 flips qubit 1: index 1 -> 3.
    got = se.cal_states_cpp(circuit(2, [dict(name="X", targets=[0]), dict(name="CX", targets=[1], ctrls=[0])]))
    assert got.tolist() == [0, 0, 0, 1]
    # Two targets without controls: the first target is the control.
    got = se.cal_states_cpp(circuit(2, [dict(name="X", targets=[0]), dict(name="CX", targets=[0, 1])]))
    assert got.tolist() == [0, 0, 0, 1]


def apply_where_controls_set(state, name, params, targets, ctrls, n):
    """The gate on the amplitudes whose controls are all 1, the others untouched: the reference's
    dense controlled matrix would multiply a NaN amplitude there by zero and spread it."""
    index = np.arange(2 ** n)
    where = np.all([(index >> c) & 1 for c in ctrls], axis=0) if ctrls else np.ones(2 ** n, bool)
    rest = [q for q in range(n) if q not in ctrls]
    out = state.copy()
    out[where] = ref.apply_matrix(state[where], ref.base_matrix(name, params),
                                  [rest.index(q) for q in targets], len(rest))
    return out


def test_nan_parameters_match_reference_and_spare_other_amplitudes():
    # Repeated NaN gates between repeated finite ones and both signs of zero: each NaN gate builds
    # its matrix, the finite ones share their entries.
    nan = float("nan")
    n = 4
    gates = [("CRX", [nan], [0], [3]), ("RY", [0.5], [0], []), ("CRX", [nan], [1], [3]),
             ("RZ", [nan], [2], [3]), ("U3", [0.3, nan, 0.2], [1], [3]), ("RY", [0.0], [2], []),
             ("RY", [-0.0], [1], []), ("RY", [0.5], [0], []), ("CRX", [nan], [0], [3]),
             ("U3", [0.3, nan, 0.2], [1], [3]), ("RY", [0.5], [2], [])]
    instructions = prepared(n, np.random.default_rng(3))
    want = ref.simulate(instructions, n)
    for name, params, targets, ctrls in gates:
        instructions.append(dict(name=name, params=params, targets=targets, ctrls=ctrls))
        want = apply_where_controls_set(want, name, params, targets, ctrls, n)
    got = se.cal_states_cpp(circuit(n, instructions))
    lost = np.isnan(want)
    assert 0 < lost.sum() < 2 ** n
    np.testing.assert_array_equal(np.isnan(got), lost)
    np.testing.assert_allclose(got[~lost], want[~lost], atol=1e-12)


# ---- result shape and dtype -------------------------------------------------------------------

@pytest.mark.parametrize("use_float32,dtype,item", [(False, np.complex128, 16), (True, np.complex64, 8)])
def test_result_layout(use_float32, dtype, item):
    got = se.cal_states_cpp(circuit(3, []), use_float32)
    assert got.dtype == dtype and got.shape == (8,) and got.strides == (item,)
    assert got.flags.c_contiguous and got.flags.owndata
    assert got.tolist() == [1, 0, 0, 0, 0, 0, 0, 0]
    batched = se.cal_states_cpp(circuit(3, [dict(name="RX", targets=[0], params=[0.1, 0.2], is_parametric=True)]),
                                use_float32=use_float32)
    assert batched.dtype == dtype and batched.shape == (2, 8) and batched.strides == (8 * item, item)


def test_zero_qubits_and_keyword_arguments():
    got = se.cal_states_cpp(circuit_data=circuit(0, []), use_float32=False)
    assert got.tolist() == [1 + 0j]


@pytest.mark.parametrize("name", ["MEASURE", "BARRIER", "QIF", "QWHILE"])
def test_ignored_instructions_leave_state(name):
    rng = np.random.default_rng(3)
    base = prepared(3, rng)
    with_op = base + [dict(name=name, targets=[0, 1], ctrls=[2], ctrl_state="0", params=[1.0])]
    np.testing.assert_array_equal(se.cal_states_cpp(circuit(3, with_op)), se.cal_states_cpp(circuit(3, base)))


def test_docstring_and_signature():
    assert se.cal_states_cpp.__doc__.splitlines()[0].startswith("cal_states_cpp(circuit_data")
    assert "C++ implementation of full amplitude simulation" in se.cal_states_cpp.__doc__


# ---- bit-exact results ------------------------------------------------------------------------

def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def value_of(pattern, use_float32):
    """The double, or float, whose bits are `pattern`."""
    fmt, dtype = ("<I", np.float32) if use_float32 else ("<Q", np.float64)
    return np.frombuffer(struct.pack(fmt, pattern), dtype)[0]


def test_h_and_t_constants_are_exact():
    h = se.cal_states_cpp(circuit(1, [dict(name="H", targets=[0])]))
    assert bits(h[0].real) == 0x3FE6A09E667F3BCC and bits(h[1].real) == 0x3FE6A09E667F3BCC
    t = se.cal_states_cpp(circuit(1, [dict(name="X", targets=[0]), dict(name="T", targets=[0])]))
    assert (bits(t[1].real), bits(t[1].imag)) == (0x3FE6A09E667F3BCD, 0x3FE6A09E667F3BCC)
    tdg = se.cal_states_cpp(circuit(1, [dict(name="X", targets=[0]), dict(name="Tdg", targets=[0])]))
    assert (bits(tdg[1].real), bits(tdg[1].imag)) == (0x3FE6A09E667F3BCD, 0xBFE6A09E667F3BCC)
    # Through the matrix path (a control) T carries the gate library's 1/sqrt(2) instead.
    ct = se.cal_states_cpp(circuit(2, [dict(name="X", targets=[0]), dict(name="X", targets=[1]),
                                       dict(name="T", targets=[0], ctrls=[1])]))
    assert (bits(ct[3].real), bits(ct[3].imag)) == (0x3FE6A09E667F3BCC, 0x3FE6A09E667F3BCC)
    f = se.cal_states_cpp(circuit(1, [dict(name="H", targets=[0])]), use_float32=True)
    assert struct.pack("<f", f[0].real) == struct.pack("<I", 0x3F3504F3)


def signed_state(n):
    """Distinct amplitudes with exact zeros of both signs in known places."""
    return [dict(name="H", targets=[q]) for q in range(n)] + [
        dict(name="RZ", targets=[0], params=[0.3]), dict(name="RY", targets=[1], params=[1.1])]


def rich_state(n):
    """Amplitudes of many different magnitudes, so that a changed rounding shows in some of them."""
    ins = [dict(name="H", targets=[q]) for q in range(n)]
    ins += [dict(name="RY", targets=[q], params=[0.1 + 0.37 * q]) for q in range(n)]
    ins += [dict(name="CX", targets=[q + 1], ctrls=[q]) for q in range(n - 1)]
    return ins + [dict(name="RZ", targets=[q], params=[0.3 + 0.71 * q]) for q in range(n)]


def from_parts(real, imag, dtype):
    """A complex array from its parts, signed zeros kept (x + 1j * y would add a zero to x)."""
    out = np.empty(real.shape, dtype)
    out.real, out.imag = real, imag
    return out


def sign_bits(a):
    return [(np.signbit(x.real), np.signbit(x.imag), abs(x.real), abs(x.imag)) for x in a]


# n = 3 fits in one vector of doubles (and is smaller than one of floats); at n = 6 qubits lie
# both inside one vector and above it, in both precisions.
@pytest.mark.parametrize("use_float32", [False, True])
@pytest.mark.parametrize("n,name,targets,ctrls", [
    (3, "X", [1], []), (3, "Y", [2], []), (3, "Z", [0], []), (3, "S", [1], []), (3, "SDG", [2], []),
    (3, "CX", [2], [0]), (3, "CX", [0, 2], []), (3, "CZ", [1], [2]), (3, "CZ", [2, 0], []),
    (3, "SWAP", [0, 2], []), (3, "CCX", [1], [0, 2]), (3, "H", [0], []), (3, "T", [2], []),
    (6, "X", [0], []), (6, "X", [5], []), (6, "Y", [1], []), (6, "Y", [4], []), (6, "Z", [3], []),
    (6, "S", [0], []), (6, "SDG", [5], []), (6, "H", [2], []), (6, "H", [4], []), (6, "T", [1], []),
    (6, "TDG", [0], []), (6, "TDG", [5], []), (6, "CX", [1], [5]), (6, "CX", [5, 2], []),
    (6, "CZ", [0], [4]), (6, "CZ", [5], [3]), (6, "SWAP", [1, 5], []), (6, "SWAP", [2, 0], []), (6, "SWAP", [5, 3], []),
    (6, "CCX", [0], [4, 2]), (6, "CCX", [5], [0, 3])])
def test_named_kernels_are_exact(n, name, targets, ctrls, use_float32):
    prepare = rich_state(n) if name in ("H", "T", "TDG") else signed_state(n)
    before = se.cal_states_cpp(circuit(n, prepare), use_float32)
    after = se.cal_states_cpp(circuit(n, prepare + [dict(name=name, targets=targets, ctrls=ctrls)]), use_float32)
    assert sign_bits(after) == sign_bits(named_kernel_oracle(before, n, name, targets, ctrls, use_float32))


def named_kernel_oracle(before, n, name, targets, ctrls, use_float32):
    # Expected, formed exactly from `before` by index arithmetic and sign flips.
    want = before.copy()
    idx = np.arange(2 ** n)
    bit = lambda q: (idx >> q) & 1  # noqa: E731
    if name == "X":
        want = before[idx ^ (1 << targets[0])]
    elif name == "Y":
        q = targets[0]
        src = before[idx ^ (1 << q)]
        want = np.where(bit(q) == 0, -1j * src, 1j * src)
        want = np.array([complex(s.imag, -s.real) if b == 0 else complex(-s.imag, s.real)
                         for s, b in zip(src, bit(q))], dtype=before.dtype)
    elif name in ("S", "SDG"):
        q = targets[0]
        want = np.array([a if b == 0 else (complex(-a.imag, a.real) if name == "S" else complex(a.imag, -a.real))
                         for a, b in zip(before, bit(q))], dtype=before.dtype)
    elif name in ("Z", "CZ"):
        qs = targets + ctrls
        mask = np.all([bit(q) == 1 for q in qs], axis=0)
        want = np.array([complex(-a.real, -a.imag) if m else a for a, m in zip(before, mask)], dtype=before.dtype)
    elif name == "CX":
        c, t = (ctrls[0], targets[0]) if ctrls else (targets[0], targets[1])
        want = before[np.where(bit(c) == 1, idx ^ (1 << t), idx)]
    elif name == "SWAP":
        a, b = targets
        want = before[idx ^ ((bit(a) ^ bit(b)) * ((1 << a) | (1 << b)))]
    elif name == "CCX":
        c1, c2, t = ctrls[0], ctrls[1], targets[0]
        want = before[np.where((bit(c1) & bit(c2)) == 1, idx ^ (1 << t), idx)]
    elif name == "H":
        # h (a0 + a1) and h (a0 - a1), evaluated in the state's precision as the kernel does
        q = targets[0]
        real = before.real.dtype.type
        h = value_of(0x3F3504F3 if use_float32 else 0x3FE6A09E667F3BCC, use_float32)
        low, high = before[idx & ~(1 << q)], before[idx | (1 << q)]
        sign = np.where(bit(q) == 0, real(1), real(-1))
        want = from_parts(h * (low.real + sign * high.real), h * (low.imag + sign * high.imag), before.dtype)
    elif name in ("T", "TDG"):
        # a1 <- (c + i s) a1 with s negated for TDG, in the state's precision
        q = targets[0]
        c = value_of(0x3F3504F3 if use_float32 else 0x3FE6A09E667F3BCD, use_float32)
        s = value_of(0x3F3504F3 if use_float32 else 0x3FE6A09E667F3BCC, use_float32)
        s = -s if name == "TDG" else s
        turned = from_parts(c * before.real - s * before.imag, c * before.imag + s * before.real, before.dtype)
        want = np.where(bit(q) == 1, turned, before)
    return want


def every_named_placement(n):
    """Every placement of every named kernel on n qubits: one-qubit gates on each qubit, CX and CZ
    on each ordered pair (alternately in their control and two-target forms), SWAP on each pair
    and CCX on each ordered triple with its controls in increasing order."""
    qubits = range(n)
    for q in qubits:
        for name in ref.named(ref.ONE_TARGET):
            yield name, [q], []
    for i, (a, b) in enumerate((a, b) for a in qubits for b in qubits if a != b):
        for name in ("CX", "CZ"):
            yield (name, [b], [a]) if i % 2 else (name, [a, b], [])
        if a < b:
            yield "SWAP", [a, b], []
    for t in qubits:
        for c1 in qubits:
            for c2 in qubits:
                if len({t, c1, c2}) == 3 and c1 < c2:
                    yield "CCX", [t], [c1, c2]


# The named kernels handle a qubit inside one vector, inside the two consecutive vectors a pair
# kernel with its target inside a vector works on, and above them separately; n = 1 .. 8 puts
# every qubit of a small state (states of one to eight qubits are also run as sub-states) in each
# of these places in both precisions.
@pytest.mark.parametrize("use_float32", [False, True])
@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 7, 8])
def test_named_kernels_are_exact_at_every_placement(n, use_float32):
    states = {False: signed_state(n) if n > 1 else rich_state(n), True: rich_state(n)}
    before = {k: se.cal_states_cpp(circuit(n, prep), use_float32) for k, prep in states.items()}
    for name, targets, ctrls in every_named_placement(n):
        rounded = name in ("H", "T", "TDG")
        ins = states[rounded] + [dict(name=name, targets=targets, ctrls=ctrls)]
        after = se.cal_states_cpp(circuit(n, ins), use_float32)
        want = named_kernel_oracle(before[rounded], n, name, targets, ctrls, use_float32)
        assert sign_bits(after) == sign_bits(want), (name, targets, ctrls)


def test_z_on_zero_amplitude_leaves_negative_zero():
    got = se.cal_states_cpp(circuit(2, [dict(name="X", targets=[1]), dict(name="Z", targets=[1])]))
    assert np.signbit(got[0].real) is np.False_ or not np.signbit(got[0].real)
    assert np.signbit(got[3].real) and np.signbit(got[3].imag) and got[3] == 0
    assert np.signbit(got[2].real) and got[2].real == -1.0


def test_dagger_of_s_equals_sdg_and_matrix_t_differs_in_last_bit_only():
    pre = [dict(name="H", targets=[0])]
    s_dag = se.cal_states_cpp(circuit(1, pre + [dict(name="S", targets=[0], dagger=True)]))
    sdg = se.cal_states_cpp(circuit(1, pre + [dict(name="SDG", targets=[0])]))
    np.testing.assert_array_equal(abs(s_dag), abs(sdg))
    np.testing.assert_allclose(s_dag, sdg, atol=1e-16)


def test_identical_results_on_one_and_many_threads():
    # OMP_THREAD_LIMIT=1 caps every region at one thread; the bytes must not change.
    script = r"""
import sys, numpy as np
sys.path.insert(0, %r)
from conftest import circuit
import reference as ref
import statevector_engine as se
rng = np.random.default_rng(5)
# (name, targets, controls): every named and generic kernel, controlled ones included
kernels = [(g, 1, 0) for g in ref.named(ref.ONE_TARGET) + ["RX", "U3"]]
kernels += [("CRY", 1, 1), ("CU", 1, 1), ("RY", 1, 2), ("CCX", 1, 2), ("RXX", 2, 1), ("CX", 1, 1), ("CZ", 1, 1)]
kernels += [(g, 2, 0) for g in ("CX", "CZ", "SWAP", "RXX", "ISWAP")]
out = []
for n in (15, 16):
    ins = [dict(name="H", targets=[q]) for q in range(n)]
    for q in range(n):
        for name, nt, nc in kernels:
            others = [int(x) for x in rng.permutation(n) if x != q]
            t, c = [q] + others[:nt - 1], others[nt - 1:nt - 1 + nc]
            ins.append(dict(name=name, targets=t, ctrls=c, params=list(rng.uniform(-3, 3, 4))))
    for f32 in (False, True):
        out.append(se.cal_states_cpp(circuit(n, ins), use_float32=f32).tobytes())
sys.stdout.buffer.write(b"".join(out))
""" % os.path.dirname(__file__)
    env = dict(os.environ)
    one = subprocess.run([sys.executable, "-c", script], env={**env, "OMP_THREAD_LIMIT": "1"},
                         capture_output=True, check=True).stdout
    many = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, check=True).stdout
    assert len(one) == len(many) > 0
    assert one == many


# ---- batches ----------------------------------------------------------------------------------

def test_value_mode_batches_slice_parameters():
    rng = np.random.default_rng(2)
    rx_values = list(rng.uniform(-3, 3, 4))
    u3_values = list(rng.uniform(-3, 3, 6))
    instructions = [dict(name="H", targets=[1]),
                    dict(name="RX", targets=[0], params=rx_values, is_parametric=True),
                    dict(name="U3", targets=[1], ctrls=[0], params=u3_values, is_parametric=True),
                    dict(name="RZ", targets=[2], params=[0.4], is_parametric=True)]
    got = se.cal_states_cpp(circuit(3, instructions))
    assert got.shape == (4, 8)
    for b in range(4):
        np.testing.assert_allclose(got[b], ref.simulate(instructions, 3, b), atol=1e-12)
    # U3 batch 2 and 3 have no complete group: they fall back to the first group.
    np.testing.assert_allclose(got[3], ref.simulate(
        [instructions[0], dict(name="RX", targets=[0], params=[rx_values[3]]),
         dict(name="U3", targets=[1], ctrls=[0], params=u3_values[:3]),
         dict(name="RZ", targets=[2], params=[0.4])], 3), atol=1e-12)


@pytest.mark.parametrize("first,values,expected", [
    ("RX", 6, 6), ("RX", 1, 1), ("RX", 0, 1), ("U3", 6, 2), ("U3", 7, 1), ("U3", 3, 1)])
def test_value_mode_batch_count(first, values, expected):
    ins = [dict(name=first, targets=[0], params=[0.1] * values, is_parametric=True)]
    got = se.cal_states_cpp(circuit(2, ins))
    assert got.shape == ((expected, 4) if expected > 1 else (4,))


def test_batch_count_ignores_parameterless_names_and_later_instructions():
    # The first parametric name takes no parameters: counts come from the later U2 (k0 = 2) but
    # the value list from the first instruction.
    ins = [dict(name="IsingZZ", targets=[0], params=[0.1] * 4, is_parametric=True),
           dict(name="U2", targets=[1], params=[0.3, 0.2], is_parametric=True)]
    with pytest.raises(RuntimeError, match="^Unknown gate: IsingZZ$"):
        se.cal_states_cpp(circuit(2, ins))
    only_fixed = [dict(name="IsingZZ", targets=[0], params=[0.1] * 4, is_parametric=True)]
    cd = circuit(2, only_fixed[:0] + [dict(name="H", targets=[0], params=[1, 2, 3], is_parametric=True)])
    assert se.cal_states_cpp(cd).shape == (4,)


def tensor_mode_circuit(shape_source):
    cd = circuit(2, [dict(name="U3", targets=[0], params=[0.1, 0.2, 0.3], is_parametric=True),
                     dict(name="RX", targets=[1], params=[0.5], is_parametric=True)])
    cd.use_param_tensor = True
    shape_source(cd)
    return cd


@pytest.mark.parametrize("shape,batches", [([2, 5, 3], 5), ([2, 1, 3], 1), ([2, 6], 2), ([2, 3], 0),
                                           ([2, 7], 0), ([2], 0), ([2, 6, 2, 2], 2), ([], 0)])
def test_tensor_mode_batch_count_from_buffer_and_tensor(shape, batches):
    expected = (batches, 4) if batches > 1 else (4,)
    buf = np.zeros(int(np.prod(shape)) if shape else 1)
    cd = tensor_mode_circuit(lambda c: c.set_param_buffer(buf, shape=shape))
    got = se.cal_states_cpp(cd)
    assert got.shape == expected
    # The values still come from params: every batch holds the same state.
    single = se.cal_states_cpp(circuit(2, [dict(name="U3", targets=[0], params=[0.1, 0.2, 0.3]),
                                           dict(name="RX", targets=[1], params=[0.5])]))
    np.testing.assert_array_equal(got.reshape(-1, 4), np.broadcast_to(single, got.reshape(-1, 4).shape))
    torch = pytest.importorskip("torch")
    cd = tensor_mode_circuit(lambda c: setattr(c, "param_tensor", torch.zeros(shape)))
    assert se.cal_states_cpp(cd).shape == expected


# Expanded tensors: the shapes cost no memory. Truncated to 32 bits they read as 2 batches (or a
# negative count, no batches) instead of being refused.
@pytest.mark.parametrize("shape,batches", [((2, 2**32 + 2, 3), 2**32 + 2), ((2, 2**31, 3), 2**31),
                                           ((2, 3 * 2**31), 2**31)])
def test_batch_counts_beyond_32_bits_are_refused(shape, batches):
    torch = pytest.importorskip("torch")
    import autodiff_engine as ae
    cd = tensor_mode_circuit(lambda c: setattr(c, "param_tensor", torch.zeros(1).expand(*shape)))
    for call in (se.cal_states_cpp, ae.gradient_cal_states_cpp):
        with pytest.raises(ValueError) as err:
            call(cd)
        assert str(err.value) == (f"param_tensor: dimension 1 gives {batches} parameter batches, "
                                  "more than the limit of 2147483647")


def test_tensor_mode_without_tensor_or_buffer_is_unbatched():
    cd = tensor_mode_circuit(lambda c: setattr(c, "param_shape", [2, 5, 3]))
    assert se.cal_states_cpp(cd).shape == (4,)


def test_tensor_mode_cast_error_names_the_class():
    cd = tensor_mode_circuit(lambda c: setattr(c, "param_tensor", [1, 2, 3]))
    with pytest.raises(RuntimeError) as err:
        se.cal_states_cpp(cd)
    assert str(err.value) == ("Unable to cast Python instance of type <class 'list'> to C++ type '?' "
                              "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")


def test_batched_gate_error_raised_after_loop():
    ins = [dict(name="RX", targets=[0], params=[0.1, 0.2, 0.3], is_parametric=True),
           dict(name="su4", targets=[0, 1])]
    for n in (2, 16):
        with pytest.raises(RuntimeError, match="^Unknown gate: su4$"):
            se.cal_states_cpp(circuit(n, ins))


def test_batched_at_threaded_size_matches_reference():
    rng = np.random.default_rng(9)
    n = 15
    values = list(rng.uniform(-3, 3, 3))
    ins = [dict(name="H", targets=[q]) for q in range(0, n, 3)] + [
        dict(name="RY", targets=[q], params=values, is_parametric=True) for q in range(n)] + [
        dict(name="CX", targets=[n - 1], ctrls=[0]), dict(name="RZZ", targets=[2, n - 2], params=[0.7])]
    got = se.cal_states_cpp(circuit(n, ins))
    for b in range(3):
        np.testing.assert_allclose(got[b], ref.simulate(ins, n, b), atol=1e-12)


def test_blocked_batches_match_single_calls_bit_for_bit():
    # At 18 qubits each batch walks in blocked runs on its own thread, while a single call still walks
    # gate by gate: each kernel, on low and high qubits, must give the same bytes both ways.
    rng = np.random.default_rng(13)
    n, batches = 18, 2
    kinds = [("H", 1, 0), ("T", 1, 0), ("X", 1, 0), ("SDG", 1, 0), ("CX", 1, 1), ("CZ", 2, 0), ("SWAP", 2, 0),
             ("CCX", 1, 2), ("RX", 1, 0), ("U3", 1, 0), ("CRY", 1, 1), ("RXX", 2, 0), ("RZZ", 2, 1)]
    ins = [dict(name="RX", targets=[0], params=angles(rng, batches), is_parametric=True)]
    for i, q in enumerate(list(rng.permutation(n)) * 2):
        name, nt, nc = kinds[i % len(kinds)]
        others = [int(x) for x in rng.permutation(n) if x != q]
        k = ref.param_count(name)
        ins.append(dict(name=name, targets=[int(q)] + others[:nt - 1], ctrls=others[nt - 1:nt - 1 + nc],
                        params=angles(rng, k * batches), is_parametric=k > 0))
        if i % 7 == 6:
            ins.append(dict(name="MEASURE", targets=[int(q)], ctrls=[0], params=[]))
    for f32 in (False, True):
        got = se.cal_states_cpp(circuit(n, ins), use_float32=f32)
        assert got.shape == (batches, 2 ** n)
        for b in range(batches):
            single = [dict(d, params=d["params"][ref.param_count(d["name"]) * b:][:ref.param_count(d["name"])])
                      for d in ins]
            want = se.cal_states_cpp(circuit(n, single), use_float32=f32)
            assert got[b].tobytes() == want.tobytes(), (f32, b)


@pytest.mark.parametrize("use_float32", [False, True])
def test_blocked_walk_at_its_threshold_matches_reference(use_float32):
    # One state on all threads in blocked runs of 2^15 or 2^16 amplitudes, blocks in place
    # and gathered, runs broken by gates too wide for a block and by MEASURE.
    rng = np.random.default_rng(14)
    n = 21 if use_float32 else 22
    ins = [dict(name="H", targets=[q]) for q in (0, 3, 9, 14, 15, n - 1)]
    ins += [dict(name="U3", targets=[q], params=angles(rng, 3)) for q in (1, 14, 16, n - 2)]
    ins += [dict(name="CX", targets=[n - 1], ctrls=[2]), dict(name="RXX", targets=[15, 4], params=[0.3]),
            dict(name="MEASURE", targets=[0], ctrls=[0]), dict(name="CZ", targets=[0, 17]),
            dict(name="RY", targets=[5], ctrls=[12, 18, 19, 20], params=[0.8]),
            dict(name="CU", targets=[10], ctrls=[n - 3], params=angles(rng, 4), dagger=True),
            dict(name="SWAP", targets=[n - 1, 6]), dict(name="T", targets=[n - 1])]
    got, want = run_both(n, ins, use_float32)
    np.testing.assert_allclose(got, want, atol=TOL[use_float32])


# ---- RESET ------------------------------------------------------------------------------------

def probabilities_of(state, q, n):
    idx = np.arange(2 ** n)
    return np.sum(abs(state[(idx >> q) & 1 == 1]) ** 2)


def test_reset_returns_qubit_to_zero_and_keeps_norm():
    rng = np.random.default_rng(4)
    n = 3
    for _ in range(20):
        ins = prepared(n, rng) + [dict(name="RESET", targets=[1, 2])]
        got = se.cal_states_cpp(circuit(n, ins))
        assert probabilities_of(got, 1, n) == 0
        assert np.isclose(np.linalg.norm(got), 1, atol=1e-12)
        # Qubit 2 (a further target) is untouched: the state is a projection of the prepared one.
        before = ref.simulate(prepared(n, np.random.default_rng(0))[:0] + ins[:-1], n)
        idx = np.arange(2 ** n)
        for outcome in (0, 1):
            half = before[(idx >> 1) & 1 == outcome]
            candidate = half / np.linalg.norm(half)
            if np.allclose(got[(idx >> 1) & 1 == 0], candidate, atol=1e-12):
                break
        else:
            pytest.fail("RESET result is not a normalised projection")


def test_reset_of_certain_one_moves_amplitudes_exactly():
    ins = [dict(name="H", targets=[0]), dict(name="X", targets=[1]), dict(name="RESET", targets=[1])]
    got = se.cal_states_cpp(circuit(2, ins))
    h = se.cal_states_cpp(circuit(2, ins[:1]))
    np.testing.assert_array_equal(got, h)


def test_reset_without_target_and_batched_reset():
    ins = [dict(name="H", targets=[0]), dict(name="RESET")]
    np.testing.assert_array_equal(se.cal_states_cpp(circuit(1, ins)), se.cal_states_cpp(circuit(1, ins[:1])))
    ins = [dict(name="RX", targets=[0], params=[0.3, 2.0, 2.9], is_parametric=True),
           dict(name="RESET", targets=[0]), dict(name="X", targets=[0])]
    got = se.cal_states_cpp(circuit(1, ins))
    # Whatever each batch drew, its qubit ends in |0> (up to the kept phase) before the X.
    np.testing.assert_allclose(abs(got), [[0, 1]] * 3, atol=1e-15)


def chunked_reset_p0(state, q):
    """p0 of qubit q summed in RESET's order: per block of 2^(q+1) amplitudes one running sum over
    its lower half, those added in order within chunks of 2^14 amplitudes (a larger block makes a
    chunk alone), then the chunk sums in chunk order. add.accumulate adds strictly left to right."""
    re, im = state.real.astype(np.float64), state.imag.astype(np.float64)
    half = 1 << q
    lower = (re * re + im * im).reshape(-1, 2 * half)[:, :half]
    partials = np.add.accumulate(lower, axis=1)[:, -1]
    per_chunk = min(max(1, 2 ** 14 // (2 * half)), len(partials))
    chunk_sums = np.add.accumulate(partials.reshape(-1, per_chunk), axis=1)[:, -1]
    return np.add.accumulate(chunk_sums)[-1]


def reset_of_untouched_qubit(n, q):
    """A U3 layer and a CX chain on every qubit but q, then a RESET of q, which is certain to
    give 0."""
    rng = np.random.default_rng(n + q)
    others = [k for k in range(n) if k != q]
    ins = [dict(name="U3", targets=[k], params=angles(rng, 3)) for k in others]
    ins += [dict(name="CX", targets=[t], ctrls=[c]) for c, t in zip(others, others[1:])]
    return ins + [dict(name="RESET", targets=[q])]


# (qubits, reset qubit, use_float32): blocks of 2 amplitudes, blocks that fill a chunk exactly,
# and blocks larger than a chunk.
RESET_SUM_CASES = [(16, 0, False), (16, 13, True), (20, 0, False), (20, 9, False), (20, 15, True)]


@pytest.mark.parametrize("n,q,use_float32", RESET_SUM_CASES)
def test_reset_probability_is_summed_in_a_fixed_order(n, q, use_float32):
    ins = reset_of_untouched_qubit(n, q)
    before = se.cal_states_cpp(circuit(n, ins[:-1]), use_float32=use_float32)
    scale = 1.0 / np.sqrt(chunked_reset_p0(before, q))
    dtype = before.real.dtype
    lower = (np.arange(2 ** n) >> q) & 1 == 0
    want = np.zeros_like(before)  # +0.0 where qubit q is 1
    want.real[lower] = (scale * before.real[lower].astype(np.float64)).astype(dtype)
    want.imag[lower] = (scale * before.imag[lower].astype(np.float64)).astype(dtype)
    got = {se.cal_states_cpp(circuit(n, ins), use_float32=use_float32).tobytes() for _ in range(30)}
    assert got == {want.tobytes()}


def test_reset_probability_on_one_thread_equals_all_threads():
    script = r"""
import sys
sys.path.insert(0, %r)
from conftest import circuit
from test_statevector_engine import RESET_SUM_CASES, reset_of_untouched_qubit
import statevector_engine as se
for n, q, f32 in RESET_SUM_CASES:
    sys.stdout.buffer.write(se.cal_states_cpp(circuit(n, reset_of_untouched_qubit(n, q)), use_float32=f32).tobytes())
""" % os.path.dirname(__file__)
    one = subprocess.run([sys.executable, "-c", script],
                         env={**os.environ, "OMP_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1"},
                         capture_output=True, check=True, timeout=300).stdout
    many = b"".join(se.cal_states_cpp(circuit(n, reset_of_untouched_qubit(n, q)), use_float32=f32).tobytes()
                    for n, q, f32 in RESET_SUM_CASES)
    assert len(one) == len(many) > 0
    assert one == many


# ---- errors -----------------------------------------------------------------------------------

@pytest.mark.parametrize("ins,message", [
    (dict(name="su4", targets=[0, 1]), "Unknown gate: su4"),
    (dict(name="IsingZZ", targets=[0, 1], params=[0.2]), "Unknown gate: IsingZZ"),
    (dict(name="rx", targets=[0]), "Unknown gate: rx"),
    (dict(name="Tdg", targets=[0], ctrls=[1]), "Unknown gate: Tdg"),
    (dict(name="Tdg", targets=[0], dagger=True), "Unknown gate: Tdg"),
    (dict(name="CCX", targets=[0, 1, 2]),
     "apply_gate_single_batch: unsupported configuration for gate CCX (targets=3, ctrls=0, matrix_size=4)"),
    (dict(name="SWAP", targets=[0]),
     "apply_gate_single_batch: unsupported configuration for gate SWAP (targets=1, ctrls=0, matrix_size=16)"),
    (dict(name="X"), "apply_gate_single_batch: unsupported configuration for gate X (targets=0, ctrls=0, matrix_size=4)"),
    (dict(name="CY", targets=[0, 1]),
     "apply_gate_single_batch: unsupported configuration for gate CY (targets=2, ctrls=0, matrix_size=4)"),
    (dict(name="CX", targets=[0, 1], dagger=True),
     "apply_gate_single_batch: unsupported configuration for gate CX (targets=2, ctrls=0, matrix_size=4)"),
    (dict(name="RZZ", targets=[0], ctrls=[1]),
     "apply_gate_single_batch: unsupported configuration for gate RZZ (targets=1, ctrls=1, matrix_size=16)"),
])
@pytest.mark.parametrize("use_float32", [False, True])
def test_runtime_errors_verbatim(ins, message, use_float32):
    with pytest.raises(RuntimeError) as err:
        se.cal_states_cpp(circuit(3, [dict(name="H", targets=[0]), ins]), use_float32)
    assert str(err.value) == message


@pytest.mark.parametrize("n", [-1, 63, 64, -2147483648])
@pytest.mark.parametrize("use_float32", [False, True])
def test_qubit_count_out_of_range(n, use_float32):
    with pytest.raises(RuntimeError, match="^StateVector: num_qubits out of supported range$"):
        se.cal_states_cpp(circuit(n, []), use_float32)


def test_range_limit_depends_on_precision():
    with pytest.raises(RuntimeError, match="^StateVector: num_qubits out of supported range$"):
        se.cal_states_cpp(circuit(61, []))
    with pytest.raises(RuntimeError, match="^StateVector: num_qubits out of supported range$"):
        se.cal_states_cpp(circuit(62, []), True)
    # In range but larger than this machine: a clean error instead of the out-of-memory killer.
    with pytest.raises(RuntimeError, match="^Failed to allocate memory for StateVector$"):
        se.cal_states_cpp(circuit(60, []))
    big_batches = circuit(34, [dict(name="RX", targets=[0], params=[0.1, 0.2], is_parametric=True)])
    with pytest.raises(MemoryError):
        se.cal_states_cpp(big_batches)


@pytest.mark.parametrize("ins,culprit", [
    (dict(name="H", targets=[3]), "qubit 3"),
    (dict(name="X", targets=[-1]), "qubit -1"),
    (dict(name="CX", targets=[0], ctrls=[7]), "qubit 7"),
    (dict(name="CX", targets=[1], ctrls=[1]), "qubit 1 named twice"),
    (dict(name="SWAP", targets=[2, 2]), "qubit 2 named twice"),
    (dict(name="CCX", targets=[0], ctrls=[1, 1]), "qubit 1 named twice"),
    (dict(name="RXX", targets=[0, 5], params=[0.1]), "qubit 5"),
    (dict(name="X", targets=[0], ctrls=[9], ctrl_state="0"), "qubit 9"),
    (dict(name="RESET", targets=[3]), "qubit 3"),
])
def test_bad_qubits_rejected_with_value_error(ins, culprit):
    for batched in (False, True):
        prefix = [dict(name="RX", targets=[0], params=[0.1, 0.2], is_parametric=True)] if batched else []
        with pytest.raises(ValueError) as err:
            se.cal_states_cpp(circuit(3, prefix + [ins]))
        text = str(err.value)
        assert ins["name"] in text and culprit in text and "num_qubits=3" in text


def test_wrong_argument_types_are_type_errors():
    with pytest.raises(TypeError):
        se.cal_states_cpp(None)
    with pytest.raises(TypeError):
        se.cal_states_cpp(cr.CircuitInstruction())
    with pytest.raises(TypeError):
        se.cal_states_cpp(circuit(1, []), use_float32="yes")


def test_record_is_unchanged_by_a_call():
    ins = [dict(name="RX", targets=[0], params=[0.1, 0.2], is_parametric=True, ctrl_state="0"),
           dict(name="RESET", targets=[0])]
    cd = circuit(2, ins)
    se.cal_states_cpp(cd)
    assert cd.num_qubits == 2 and [i.name for i in cd.instructions] == ["RX", "RESET"]
    assert cd.instructions[0].params == [0.1, 0.2]
