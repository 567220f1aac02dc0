"""su4_builder: quantum-volume operation lists.

Every unitary is reproduced in NumPy from the generator's definition (xorshift128+ seeded from the
seed and the operation's index, Box-Muller normals, QR with the diagonal of R made positive); the
qubit pairs are reproduced exactly in a one-thread process, where one generator draws them all.
"""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import RETURN_ERROR, return_error_without_records

import circuit_records as cr
import su4_builder as su4
from memory_limits import needs_allocation_refusal

MASK64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
MUL1 = 0xBF58476D1CE4E5B9
MUL2 = 0x94D049BB133111EB


class XorShift128Plus:
    def __init__(self, z):
        z &= MASK64
        self.s0 = z ^ GOLDEN
        self.s1 = (z * MUL1 + MUL2) & MASK64

    def __call__(self):
        x, y = self.s0, self.s1
        self.s0 = y
        x ^= (x << 23) & MASK64
        self.s1 = x ^ y ^ (x >> 17) ^ (y >> 26)
        return (self.s1 + y) & MASK64


def normal(gen):
    u = max((gen() & 0xFFFFFFFF) * 2.0 ** -32, 1e-15)
    v = (gen() & 0xFFFFFFFF) * 2.0 ** -32
    return math.sqrt(-2.0 * math.log(u)) * math.cos(2.0 * math.pi * v)


def unitary(seed, op):
    gen = XorShift128Plus(seed + op * GOLDEN)
    a = np.empty((4, 4), dtype=complex)
    for r in range(4):
        for c in range(4):
            re = normal(gen)
            a[r, c] = complex(re, normal(gen))
    q, r = np.linalg.qr(a)
    d = np.diag(r)
    return q * (np.conj(d) / np.abs(d))  # column j times conj(d_j)/|d_j|: R's diagonal positive


def pair_generator(seed):
    """A thread's pair generator as seeded in a call with `seed`."""
    return XorShift128Plus(seed + MUL1)


def draw_pairs(gen, num_qubits, count):
    out = []
    for _ in range(count):
        q0 = gen() % num_qubits
        q1 = gen() % num_qubits
        while q1 == q0:
            q1 = gen() % num_qubits
        out.append((q0, q1))
    return out


def as_unitary(op):
    """The stored matrix read column by column."""
    return np.array(op.matrix, dtype=complex).reshape(4, 4).T


def test_reproduction_seeding_worked_start():
    g = XorShift128Plus(0)
    assert (g.s0, g.s1) == (0x9E3779B97F4A7C15, 0x94D049BB133111EB)
    assert XorShift128Plus(GOLDEN).s0 == 0


@pytest.mark.parametrize("n,count", [(-1, 0), (0, 0), (1, 0), (2, 2), (3, 3), (4, 8), (5, 10),
                                     (6, 18), (7, 21)])
def test_operation_count_and_record_fields(n, count):
    for fn in (su4.build_qv_op_list, su4.build_qv_op_list_ultra):
        ops = fn(n, 0, 5)
        assert isinstance(ops, list) and len(ops) == count
        for op in ops:
            assert isinstance(op, cr.CircuitInstruction)
            assert op.name == "su4" and len(op.matrix) == 16
            assert len(op.ctrls) == 1 and len(op.targets) == 1
            q0, q1 = op.ctrls[0], op.targets[0]
            assert q0 != q1 and 0 <= q0 < n and 0 <= q1 < n
            assert op.params == [] and not op.is_parametric and not op.dagger
            assert op.ctrl_state == "" and op.param_name == ""


def test_two_qubits_use_both():
    for op in su4.build_qv_op_list(2, 0, 9):
        assert op.targets == [1 - op.ctrls[0]]


@pytest.mark.parametrize("seed", [0, 1, -1, 12345, 2**31 - 1, -2**31])
@pytest.mark.parametrize("fn", [su4.build_qv_op_list, su4.build_qv_op_list_ultra])
def test_unitaries_match_reproduction(fn, seed):
    ops = fn(9, 0, seed)
    assert len(ops) == 36
    for i, op in enumerate(ops):
        np.testing.assert_allclose(as_unitary(op), unitary(seed, i), rtol=0, atol=1e-12)


def test_unitaries_across_chunks_and_threads():
    ops = su4.build_qv_op_list(100, 0, 77)
    assert len(ops) == 5000
    for i in (0, 1, 127, 128, 129, 2500, 4999):
        np.testing.assert_allclose(as_unitary(ops[i]), unitary(77, i), rtol=0, atol=1e-12)
    for op in ops[::97]:
        u = as_unitary(op)
        assert np.all(np.isfinite(u))
        np.testing.assert_allclose(u.conj().T @ u, np.eye(4), atol=1e-12)


def test_same_seed_same_matrices_whatever_the_name_or_ignored_int():
    a = su4.build_qv_op_list(12, 0, 4)
    b = su4.build_qv_op_list_ultra(12, -99, 4)
    c = su4.build_qv_op_list(12, 2**31 - 1, 4)
    assert [op.matrix for op in a] == [op.matrix for op in b] == [op.matrix for op in c]
    assert [op.matrix for op in su4.build_qv_op_list(12, 0, 5)] != [op.matrix for op in a]


def run_single_thread(code):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          check=True).stdout


def test_pairs_of_one_thread_continue_across_calls():
    # One thread draws every pair: seeded at the first call's seed, never again.
    code = ("import circuit_records, su4_builder as s\n"
            "a = s.build_qv_op_list(5, 0, 3)\n"
            "b = s.build_qv_op_list_ultra(6, 0, 1000)\n"
            "print([(o.ctrls[0], o.targets[0]) for o in a])\n"
            "print([(o.ctrls[0], o.targets[0]) for o in b])\n")
    first, second = run_single_thread(code).splitlines()
    gen = pair_generator(3)
    assert eval(first) == draw_pairs(gen, 5, 10)
    assert eval(second) == draw_pairs(gen, 6, 18)


def test_pairs_on_many_threads_come_from_the_shared_start():
    # Every thread seeded in one call starts from the same state, so each pair is one of the
    # first pairs of that sequence.
    code = ("import circuit_records, su4_builder as s\n"
            "print([(o.ctrls[0], o.targets[0]) for o in s.build_qv_op_list(40, 0, 8)])\n")
    env = dict(os.environ, OMP_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         check=True).stdout
    drawn = eval(out)
    assert len(drawn) == 800
    allowed = set(draw_pairs(pair_generator(8), 40, 800))
    assert all(p in allowed for p in drawn)


@pytest.mark.parametrize("n,message", [
    (-2, "num_qubits must be >= -1, got -2: no qubit index would be valid"),
    (-2**31, "num_qubits must be >= -1, got -2147483648: no qubit index would be valid"),
    (65536, "num_qubits must be <= 65535, got 65536: n*(n/2) operations exceed the signed "
            "32-bit range"),
    (2**31 - 1, "num_qubits must be <= 65535, got 2147483647: n*(n/2) operations exceed the "
                "signed 32-bit range"),
])
def test_out_of_contract_sizes_are_refused(n, message):
    for fn in (su4.build_qv_op_list, su4.build_qv_op_list_ultra):
        with pytest.raises(ValueError) as err:
            fn(n, 0, 0)
        assert str(err.value) == message


@pytest.mark.parametrize("args", [(4.0, 0, 0), (4, 0, 0.5), (4, 0, 2**31), (4, 0), (4, "0", 0)])
def test_argument_conversion(args):
    with pytest.raises(TypeError):
        su4.build_qv_op_list(*args)


def test_docstrings():
    assert su4.build_qv_op_list.__doc__.rstrip().endswith(
        "Ultra-fast QV operation list generator.")
    assert su4.build_qv_op_list_ultra.__doc__.rstrip().endswith(
        "Ultra QV operation list generator with thread-local RNG.")


def test_result_needs_the_registered_record_class():
    out = return_error_without_records("import su4_builder as s\ns.build_qv_op_list(3, 0, 1)")
    assert out.startswith(RETURN_ERROR)


@needs_allocation_refusal
def test_largest_list_fails_before_the_loop_with_memory_error():
    # 65535 * 32767 records of ~200 bytes: far beyond any machine's memory.
    with pytest.raises(MemoryError):
        su4.build_qv_op_list(65535, 0, 1)
