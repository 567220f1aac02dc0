"""Memory admission: a call whose peak cannot fit in physical memory is refused at once, before it
allocates, with the error its failing allocation would raise. Sizes are chosen from this
machine's memory; each call runs in a subprocess whose address space is capped a few GB above
what the interpreter holds, so a call that did allocate fails there instead of paging the host."""
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

import reference as ref
from memory_limits import physical_memory_shim, under_address_sanitizer, with_physical_memory
from mt19937 import uniform_draws

PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
# The largest n whose double-precision vector (2 arrays of 8 * 2^n bytes) fits: a second array of
# that size, or any larger working set, no longer does.
N_FIT = int(math.log2(PHYSICAL / 16))
# Values in a parameter row whose conversion (to float64, then complex128: 24 bytes each) does not fit.
ROW_WIDTH = 2 ** math.ceil(math.log2(PHYSICAL / 24 + 1))
# Parametric gates on a state an eighth to a sixteenth of memory: the one state per gate that
# recording gradients keeps and the walk's own two no longer fit.
N_RECORDED = N_FIT - 3
K_RECORDED = math.ceil(PHYSICAL / (16 * 2 ** N_RECORDED)) - 1

CALLS = {
    # the vector fits, the result array beside it does not
    "cal_states_result": (f"se.cal_states_cpp(circuit({N_FIT}, []))", "MemoryError"),
    # the two result rows fit, a vector per running batch beside them does not
    "cal_states_batched": (f"se.cal_states_cpp(circuit({N_FIT - 1}, [rx_batches(2)]))",
                           "RuntimeError: Failed to allocate memory for StateVector"),
    # the per-shot path holds the prefix and the shot's copy
    "run_cpp_per_shot": (f"se.run_cpp(circuit({N_FIT}, mid_measure), 1, 1, 0)",
                         "RuntimeError: Failed to allocate memory for StateVector"),
    # the tensor engine's contraction holds three states
    "gradient_cal_states": (f"ad.gradient_cal_states_cpp(circuit({N_FIT}, []))", "MemoryError"),
    "gradient_run_per_shot": (f"ad.gradient_run_cpp(circuit({N_FIT}, mid_measure), 1, 1, 0)", "MemoryError"),
    "gradient_run_terminal": (f"ad.gradient_run_cpp(circuit({N_FIT}, [dict(name='MEASURE', targets=[0])]), 1, 1, 0)",
                              "MemoryError"),
    # a walk that records gradients keeps states for the backward pass
    "gradient_recorded": (f"ad.gradient_cal_states_cpp(recorded_rx({N_RECORDED}, {K_RECORDED}))", "MemoryError"),
    # an expanded row, converted for the gate builders
    "expanded_parameter_row": ("ad.gradient_cal_states_cpp(expanded_rx())", "MemoryError"),
    # 2 * 10^8 CX instructions without a single parameter
    "ansatz_full_20000": ("ab.build_n_local_data(20000, [], [CX], ['full'], 1, False, 'p', False, False, '')",
                          "MemoryError"),
    "clifford_gates": ("cb.build_random_clifford_data(2, 2**31 - 1, 'all', 1)", "MemoryError"),
    "su4_ops": ("su4.build_qv_op_list(65535, 0, 1)", "MemoryError"),
}

SCRIPT = """
import resource, torch
import statevector_engine as se, autodiff_engine as ad
import ansatz_builder as ab, clifford_builder as cb, su4_builder as su4
from conftest import circuit, instruction

class CX: pass
mid_measure = [dict(name="H", targets=[0]), dict(name="MEASURE", targets=[0]), dict(name="H", targets=[0])]

def rx_batches(b):
    return dict(name="RX", targets=[0], params=[0.1] * b, is_parametric=True)

def expanded_rx():
    cd = circuit(1, [rx_batches(1)])
    cd.use_param_tensor = True
    cd.param_tensor = torch.zeros(1, 1, 1, dtype=torch.float32).expand(1, 1, {row_width})
    return cd

def recorded_rx(n, k):
    cd = circuit(n, [rx_batches(1)] * k)
    cd.use_param_tensor = True
    cd.param_tensor = torch.zeros(k, 1, dtype=torch.float64, requires_grad=True)
    return cd

with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
cap = held + (4 << 30)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
try:
    {call}
    print("no error")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


@pytest.mark.parametrize("case", sorted(CALLS))
def test_call_beyond_physical_memory_is_refused_at_once(case):
    call, expected = CALLS[case]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"),
                                                                    os.path.dirname(__file__)])))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT).format(call=call, row_width=ROW_WIDTH)],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected or (expected == "MemoryError" and out.stdout.startswith("MemoryError")), \
        out.stdout



# A MemoryError of the call's own says what it needs, term by term, and what the machine has:
# (call, the terms' names in order, the sizes of those whose size is known here).
REFUSALS = {
    "cal_states_result": (CALLS["cal_states_result"][0], ["state vector", "result array"],
                          {"state vector": 16 << N_FIT, "result array": 16 << N_FIT}),
    "cal_states_batched_result": (f"se.cal_states_cpp(circuit({N_FIT - 1}, [rx_batches(4)]))", ["result array"],
                                  {"result array": 4 * 16 << (N_FIT - 1)}),
    "ansatz_full_20000": (CALLS["ansatz_full_20000"][0], ["instructions"], {}),
    "clifford_gates": (CALLS["clifford_gates"][0], ["instructions"], {}),
    "su4_ops": (CALLS["su4_ops"][0], ["operations"], {}),
}

UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"]


def approx_bytes(text):
    """ "3.5 MiB" as a byte count, to the message's rounding."""
    value, unit = text.split()
    return float(value) * 1024 ** UNITS.index(unit)


def close(a, b):
    return abs(a - b) <= 0.05 * max(a, b)


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refusal_names_the_need_and_the_physical_memory(case):
    call, names, sizes = REFUSALS[case]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"),
                                                                    os.path.dirname(__file__)])))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT).format(call=call, row_width=ROW_WIDTH)],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    message = re.fullmatch(r"MemoryError: needs (\S+ \S+) \((.*)\), physical memory (\S+ \S+)", out.stdout.strip())
    assert message, out.stdout
    need, terms, physical = message.groups()
    terms = {name: f"{value} {unit}" for name, value, unit in (t.rsplit(" ", 2) for t in terms.split(", "))}
    assert list(terms) == names, out.stdout
    assert close(approx_bytes(physical), PHYSICAL), out.stdout
    assert approx_bytes(need) > approx_bytes(physical) and close(approx_bytes(need), sum(map(approx_bytes, terms.values())))
    for name, size in sizes.items():
        assert close(approx_bytes(terms[name]), size), (name, out.stdout)


# ---- outcome strings -----------------------------------------------------------------------------
# Every distinct outcome keeps num_cbits characters twice until the call returns: in the C++ map and
# in the Python dict. The child sees FAKE physical memory and is capped a few GB above what it holds;
# a call that is refused must fail before it has grown by that memory, not at the cap.

FAKE = 1 << 30
COIN_CALLS = {"run_cpp": "se.run_cpp", "gradient_run_cpp": "ad.gradient_run_cpp"}

OUTCOME_SCRIPT = """
import resource
import statevector_engine as se, autodiff_engine as ad
from conftest import circuit

def vm(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))

cap = vm("VmSize") + (4 << 30)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
n = {n}
coins = [dict(name="H", targets=[q]) for q in range(n)] + [dict(name="MEASURE", targets=[q]) for q in range(n)]
cd = circuit(n, coins + ([dict(name="X", targets=[0])] if {per_shot} else []))
before = vm("VmRSS")
try:
    counts = {call}(cd, {shots}, {num_cbits}, 3)
    print(sorted((k[-n:], len(k), k[:-n].count("1"), v) for k, v in counts.items()))
except MemoryError as e:
    print("MemoryError", vm("VmHWM") - before)
"""


def coin_counts(n, shots, per_shot):
    instructions = [dict(name="H", targets=[q]) for q in range(n)] + \
        [dict(name="MEASURE", targets=[q]) for q in range(n)] + ([dict(name="X", targets=[0])] if per_shot else [])
    return ref.run_shots(instructions, n, shots, n, uniform_draws(3))[0]


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    return physical_memory_shim(str(tmp_path_factory.mktemp("shim")))


def small_memory_env(shim, physical):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"),
                                                                    os.path.dirname(__file__)])))
    return with_physical_memory(env, shim, physical)


def run_coins(shim, call, n, shots, num_cbits, per_shot):
    script = OUTCOME_SCRIPT.format(call=COIN_CALLS[call], n=n, shots=shots, num_cbits=num_cbits, per_shot=per_shot)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=small_memory_env(shim, FAKE), timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


PATHS = [(call, per_shot) for call in sorted(COIN_CALLS) for per_shot in (False, True)]


@pytest.mark.parametrize("call,per_shot", PATHS)
def test_outcome_strings_beyond_memory_are_refused_before_they_grow(shim, call, per_shot):
    # 14 fair coins, 10^4 shots: about 7,500 outcomes of 10^7 characters, 150 GB in all.
    out = run_coins(shim, call, 14, 10 ** 4, 10 ** 7, per_shot)
    assert out.startswith("MemoryError"), out
    assert int(out.split()[1]) < FAKE, out


# Three fair coins and 40 shots give all 8 outcomes. The call keeps two copies of each (16 L bytes
# for L classical bits); the per-shot path adds its classical bits (4 L), the key being built (L)
# and a branch cache of at most a sixteenth of memory. Calls at 80% of that fit; at 125% they do not.
def outcome_limit(per_shot):
    return FAKE * 15 // 16 // 21 if per_shot else FAKE // 16


@pytest.mark.parametrize("call,per_shot", PATHS)
@pytest.mark.parametrize("share,admitted", [(0.8, True), (1.25, False)])
def test_outcome_strings_near_the_limit(shim, call, per_shot, share, admitted):
    num_cbits = int(outcome_limit(per_shot) * share)
    out = run_coins(shim, call, 3, 40, num_cbits, per_shot)
    if not admitted:
        assert out.startswith("MemoryError"), out
        return
    want = coin_counts(3, 40, per_shot)
    assert len(want) == 8
    assert out == str(sorted((k, num_cbits, 0, v) for k, v in want.items()))


# ---- resident memory on a small machine ------------------------------------------------------------

MiB = 1 << 20

# name -> (faked physical memory, call). Each call fits and must be admitted, and its peak must stay
# within the faked memory, whatever the C heap keeps of the blocks it frees.
SMALL_MEMORY_CALLS = {
    # 6 draws, a parameter tensor that requires grad: the states the branch cache keeps must not
    # hold autograd graphs, which the admission would have to count (and refuse 21 qubits)
    "per_shot_20": (256 * MiB, "ad.gradient_run_cpp(per_shot(20), 64, 6, 7)"),
    "per_shot_21": (256 * MiB, "ad.gradient_run_cpp(per_shot(21), 64, 6, 7)"),
    # the final-state walk: states and RESET probabilities of mixed sizes
    "final_state_20": (112 * MiB, "ad.gradient_cal_states_cpp(resets(20))"),
    # recording gradients: one state kept per gate, 2.2 GB in all
    "recorded_22": (4096 * MiB, "ad.gradient_cal_states_cpp(recorded_rx(22, 32))"),
}

SMALL_MEMORY_SCRIPT = """
import os, resource, torch
import autodiff_engine as ad
from conftest import circuit

def per_shot(n, draws=6):
    ins = [dict(name="H", targets=[q]) for q in range(draws)] + [dict(name="RX", targets=[0], is_parametric=True)]
    ins += [dict(name="MEASURE", targets=[d], ctrls=[d]) for d in range(draws)] + [dict(name="H", targets=[0])]
    cd = circuit(n, ins)
    cd.use_param_tensor = True
    cd.param_tensor = torch.full((1, 1), 0.7, dtype=torch.float64, requires_grad=True)
    return cd

def resets(n):
    ins = [dict(name="H", targets=[q]) for q in range(n)]
    for d in range(24):
        ins += [dict(name="RX", targets=[d % n], params=[0.3], is_parametric=True),
                dict(name="CX", targets=[(d + 1) % n], ctrls=[d % n]), dict(name="RESET", targets=[(d + 3) % n])]
    return circuit(n, ins)

def recorded_rx(n, k):
    cd = circuit(n, [dict(name="RX", targets=[i % n], is_parametric=True) for i in range(k)])
    cd.use_param_tensor = True
    cd.param_tensor = torch.full((k, 1), 0.3, dtype=torch.float64, requires_grad=True)
    return cd

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
cap = held + (4 << 30)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
print(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
ad.gradient_run_cpp(per_shot(16), 8, 6, 1)  # the tensor library's thread pool, started
ad.gradient_cal_states_cpp(resets(16))
before = resident()
{call}
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before)
"""


def test_the_engines_see_the_faked_memory(shim):
    # three 128 MiB states: beyond 256 MiB, well within this machine
    script = textwrap.dedent(SCRIPT).format(call="ad.gradient_cal_states_cpp(circuit(23, []))", row_width=1)
    outs = [subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
            for env in (small_memory_env(shim, 256 * MiB), small_memory_env(None, 256 * MiB))]
    assert [out.stdout.strip().split(":")[0] for out in outs] == ["MemoryError", "no error"], outs


@pytest.mark.skipif(under_address_sanitizer(), reason="the ASan runtime's shadow memory and quarantine are resident too")
@pytest.mark.parametrize("case", sorted(SMALL_MEMORY_CALLS))
def test_admitted_call_stays_within_a_small_physical_memory(case, shim):
    physical, call = SMALL_MEMORY_CALLS[case]
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SMALL_MEMORY_SCRIPT).format(call=call)],
                         capture_output=True, text=True, env=small_memory_env(shim, physical), timeout=300)
    assert out.returncode == 0, out.stderr
    seen, peak = out.stdout.split()
    assert int(seen) == physical
    assert int(peak) <= physical, f"peak {int(peak) / MiB:.0f} MiB of {physical / MiB:.0f} MiB"
