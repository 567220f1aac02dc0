"""No growth of resident memory, Python allocations or argument reference counts over 10^4 calls of
every public function, succeeding and failing."""
import ctypes
import gc
import sys

import numpy as np
import pytest
import torch  # the tensor library first: autodiff_engine links against it

import ansatz_builder as ab  # noqa: E402
import autodiff_engine as ae  # noqa: E402
import circuit_records as cr  # noqa: E402
import clifford_builder as cb  # noqa: E402
import statevector_engine as se  # noqa: E402
import su4_builder as su4  # noqa: E402
from conftest import circuit  # noqa: E402
from memory_limits import under_address_sanitizer  # noqa: E402

CALLS = 10_000
PAGE = 4096


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def small(n=2, measure=False, params=0.3):
    ins = [dict(name="H", targets=[0]), dict(name="RX", targets=[1], params=[params], is_parametric=True),
           dict(name="CX", targets=[1], ctrls=[0])]
    if measure:
        ins += [dict(name="MEASURE", targets=[0]), dict(name="MEASURE", targets=[1])]
    return circuit(n, ins)


def bad_qubit(measure=False):
    cd = small(measure=measure)
    cd.instructions = cd.instructions + [cr.CircuitInstruction("X", targets=[7])]
    return cd


def tensor_mode(cd):
    cd.use_param_tensor = True
    cd.param_tensor = torch.tensor([[[0.4]]], dtype=torch.float64)
    return cd


def gate(name):
    return type(name, (), {})


def buffer_cycle(arr, fail):
    cd = cr.CircuitData()

    def call():
        if fail:
            cd.set_param_buffer(arr[:, ::2])  # not C-contiguous
        cd.set_param_buffer(arr)
        cd.param_shape = [2, 1, 1]
        cd.clear_param_buffer()
    return call, [arr, cd]


def tensor_field_cycle(tensor, fail):
    cd = cr.CircuitData()

    def call():
        cd.param_tensor = tensor
        if fail:
            cd.param_dtype = "x"  # TypeError in the conversion
        cd.param_tensor = None
    return call, [tensor, cd]


def instruction_cycle(fail):
    cd = small()
    items = cd.instructions

    def call():
        cd.instructions = items + ([1] if fail else [])
        cd.instructions[0].params = [0.1, 0.2]
    return call, [cd] + items


GOMP = ctypes.CDLL("libgomp.so.1")


def one_thread(call):
    """su4_builder's loop runs on the default team: entering a region of every hardware thread
    10^4 times takes minutes on a busy host. The team size changes no result."""
    def run():
        threads = GOMP.omp_get_max_threads()
        GOMP.omp_set_num_threads(1)  # the calling thread's default team, which that loop uses
        try:
            return call()
        finally:
            GOMP.omp_set_num_threads(threads)
    return run


def cases():
    """name -> (call, objects whose reference counts must not move) for good and bad input."""
    rot, ent = [gate("RY")], [gate("CX")]
    sv_ok, sv_bad, run_ok, run_bad = small(), bad_qubit(), small(measure=True), bad_qubit(True)
    ad_ok, ad_bad = tensor_mode(small()), tensor_mode(bad_qubit())
    adrun_ok, adrun_bad = tensor_mode(small(measure=True)), tensor_mode(bad_qubit(True))
    types = ["linear"]
    arr = np.zeros((2, 2, 1))
    tensor = torch.zeros(2, 1, 1)
    return {
        "cal_states_cpp": ((lambda: se.cal_states_cpp(sv_ok), [sv_ok]),
                           (lambda: se.cal_states_cpp(sv_bad), [sv_bad])),
        "run_cpp": ((lambda: se.run_cpp(run_ok, 20, 2, 5), [run_ok]),
                    (lambda: se.run_cpp(run_bad, 20, 2, 5), [run_bad])),
        "gradient_cal_states_cpp": ((lambda: ae.gradient_cal_states_cpp(ad_ok), [ad_ok, ad_ok.param_tensor]),
                                    (lambda: ae.gradient_cal_states_cpp(ad_bad), [ad_bad, ad_bad.param_tensor])),
        "gradient_run_cpp": ((lambda: ae.gradient_run_cpp(adrun_ok, 20, 2, 5), [adrun_ok, adrun_ok.param_tensor]),
                             (lambda: ae.gradient_run_cpp(adrun_bad, 20, 2, 5),
                              [adrun_bad, adrun_bad.param_tensor])),
        "build_n_local_data": ((lambda: ab.build_n_local_data(3, rot, ent, types, 1, False, "t", True, False, ""),
                                [rot, ent, types] + rot + ent),
                               (lambda: ab.build_n_local_data(3, rot, [gate("nope")], types, 1, False, "t",
                                                              True, False, ""), [rot, types] + rot)),
        "build_random_clifford_data": ((lambda: cb.build_random_clifford_data(3, 10, ["h", "cx"], 4), []),
                                       (lambda: cb.build_random_clifford_data(3, 10, ["h", "bogus"], 4), [])),
        "build_random_clifford_from_indices": (
            (lambda: cb.build_random_clifford_from_indices(3, ["h", "cx"], [[0], [1, 2]]), []),
            (lambda: cb.build_random_clifford_from_indices(3, ["h", "cx"], [[0], [1]]), [])),
        "build_qv_op_list": ((one_thread(lambda: su4.build_qv_op_list(2, 0, 3)), []),
                             (lambda: su4.build_qv_op_list(-5, 0, 3), [])),
        "build_qv_op_list_ultra": ((one_thread(lambda: su4.build_qv_op_list_ultra(2, 0, 3)), []),
                                   (lambda: su4.build_qv_op_list_ultra(70000, 0, 3), [])),
        "set_param_buffer/clear_param_buffer": (buffer_cycle(arr, False), buffer_cycle(arr, True)),
        "param_tensor": (tensor_field_cycle(tensor, False), tensor_field_cycle(tensor, True)),
        "instructions": (instruction_cycle(False), instruction_cycle(True)),
    }


CASES = cases()


def repeat(call, times):
    for _ in range(times):
        try:
            call()
        except (ValueError, TypeError, IndexError, RuntimeError):
            pass


@pytest.mark.parametrize("outcome", ["succeeding", "failing"])
@pytest.mark.parametrize("name", list(CASES))
def test_no_growth_over_many_calls(name, outcome):
    call, held = CASES[name][outcome == "failing"]
    try:
        call()
        assert outcome == "succeeding", "the failing input was accepted"
    except (ValueError, TypeError, IndexError, RuntimeError):
        assert outcome == "failing", "the good input was refused"
    repeat(call, 500)  # caches, arenas and the tensor library's pools reach their steady size
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in held]
    blocks, rss = sys.getallocatedblocks(), rss_bytes()
    repeat(call, CALLS)
    gc.collect()
    assert [sys.getrefcount(obj) for obj in held] == refs
    # a leaked Python object per call would add 10^4 blocks
    assert sys.getallocatedblocks() - blocks < 200
    # ASan's quarantine holds freed memory back on purpose, so RSS tells nothing there
    if not under_address_sanitizer():
        # 1 MiB over 10^4 calls: a leak of 100 bytes per call would exceed it
        assert rss_bytes() - rss < 1 << 20
