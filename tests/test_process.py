"""The modules inside a real process: forked children, Ctrl-C during long calls, the one OpenMP
runtime. Every scenario runs in a subprocess under a timeout, so a hang fails instead of blocking."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = os.path.dirname(__file__)


def python_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), TESTS])))


def run_script(script, timeout):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, env=python_env(), timeout=timeout)


# ---- fork ----------------------------------------------------------------------------------------

# One task per module; the parent computes every result itself after a 15-thread run, then a
# fork Pool computes them again. A child that enters the parent's thread pool never returns.
FORK_SCRIPT = """
import multiprocessing as mp
import numpy as np
import torch
import circuit_records as cr
import statevector_engine as se, autodiff_engine as ad
import ansatz_builder as ab, clifford_builder as cb, su4_builder as su4
from conftest import circuit

def wide():  # 16 qubits: every gate and RESET loop on all hardware threads in the parent
    ins = [dict(name="H", targets=[q]) for q in range(16)]
    ins += [dict(name="CX", targets=[q + 1], ctrls=[q]) for q in range(15)]
    ins += [dict(name="RESET", targets=[3]), dict(name="RX", targets=[2], params=[0.3])]
    return circuit(16, ins + [dict(name="MEASURE", targets=[q]) for q in range(4)]
                   + [dict(name="H", targets=[0]), dict(name="MEASURE", targets=[0], ctrls=[4])])

def batched():
    return circuit(15, [dict(name="H", targets=[q]) for q in range(15)]
                   + [dict(name="RY", targets=[1], params=[0.1, 0.2, 0.3], is_parametric=True)])

class RY: pass
class CX: pass

def task(name):
    if name == "cal_states":
        return np.asarray(se.cal_states_cpp(batched())).tobytes()
    if name == "run_cpp":
        return se.run_cpp(wide(), 20, 5, 11)
    if name == "autodiff":
        cd = circuit(3, [dict(name="H", targets=[0]), dict(name="CX", targets=[1], ctrls=[0]),
                         dict(name="RX", targets=[2], params=[0.4], is_parametric=True)])
        return ad.gradient_cal_states_cpp(cd).numpy().tobytes()
    if name == "ansatz":
        cd = ab.build_n_local_data(6, [RY], [CX], ["full"], 2, False, "p", True, False, "")
        return [(i.name, list(i.targets), list(i.ctrls), i.param_name) for i in cd.instructions]
    if name == "clifford":
        cd = cb.build_random_clifford_data(5, 40, "all", 7)
        return [(i.name, list(i.targets), list(i.ctrls)) for i in cd.instructions]
    if name == "su4":
        return [list(op.matrix) for op in su4.build_qv_op_list(20, 0, 5)]
    raise ValueError(name)

NAMES = ["cal_states", "run_cpp", "autodiff", "ansatz", "clifford", "su4"]

if __name__ == "__main__":
    # Every pool the parent can start: ours and the tensor library's.
    se.cal_states_cpp(wide())
    torch.einsum("ab,ib->ia", torch.ones(2, 2), torch.ones(1 << 20, 2)).sum()
    expected = {name: task(name) for name in NAMES}
    with mp.get_context("fork").Pool(2) as pool:
        got = pool.map_async(task, NAMES * 2).get(timeout=60)
    for name, value in zip(NAMES * 2, got):
        assert value == expected[name], name
    print("ok", len(got))
"""


def test_fork_pool_after_parallel_run_gives_the_parents_results(tmp_path):
    script = tmp_path / "fork_pool.py"
    script.write_text(FORK_SCRIPT)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         env=python_env(), timeout=240)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ok", "12"]


def test_forked_child_torch_needs_one_thread_for_large_states():
    # What the README says: after the parent used the tensor library's pool, a child runs the
    # tensor engine on large states once it asked the library for one thread.
    out = run_script("""
        import os, numpy as np, torch
        import autodiff_engine as ad
        from conftest import circuit
        cd = circuit(16, [dict(name="H", targets=[q]) for q in range(16)])
        parent = ad.gradient_cal_states_cpp(cd).numpy()
        pid = os.fork()
        if pid == 0:
            torch.set_num_threads(1)
            child = ad.gradient_cal_states_cpp(cd).numpy()
            os._exit(0 if np.array_equal(child, parent) else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


# A signal handler forks once in the middle of a call on 20 qubits, with the parent's team chosen
# and its pool running; the child lets the call go on (on its calling thread) and reports a digest
# of its result through a pipe. The RESET after the fork sums p0 on one thread in the child and on
# all of them in the parent.
FORK_MID_CALL_SCRIPT = """
import hashlib, os, select, signal, time
import numpy as np
import statevector_engine as se
from conftest import circuit

rng = np.random.default_rng(5)
ins = []
for g in range({gates}):
    ins += [dict(name="U3", targets=[g % 20], params=list(rng.uniform(0, 6.28, 3))),
            dict(name="CX", targets=[(g + 7) % 20], ctrls=[g % 20])]
ins += [dict(name="RESET", targets=[2]), dict(name="H", targets=[2])]
ins += {tail}
cd = circuit(20, ins)

def digest(result):
    data = result.tobytes() if isinstance(result, np.ndarray) else repr(sorted(result.items())).encode()
    return hashlib.sha256(data).digest()

read_end, write_end = os.pipe()
fork = {{}}
def handler(signum, frame):
    if not fork:
        fork["at"], fork["pid"] = time.monotonic(), os.fork()
signal.signal(signal.SIGALRM, handler)
start = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 0.05)
result = {call}
end = time.monotonic()
if fork.get("pid") == 0:
    os.write(write_end, digest(result))
    os._exit(0)
reported = select.select([read_end], [], [], 100)[0]
if not reported:
    os.kill(fork["pid"], 9)
print("mid-call", start < fork["at"] < end, "child", "hung" if not reported else os.read(read_end, 32) == digest(result))
os.waitpid(fork["pid"], 0)
"""

FORKED_CALLS = {
    # The blocked walk: its team is fixed for the whole call.
    "cal_states": dict(gates=300, tail="[]", call="se.cal_states_cpp(cd)"),
    # The per-shot path: RESET draws and mid-circuit measurements from the seeded generator.
    "run_cpp": dict(gates=100, call="se.run_cpp(cd, 6, 2, 9)",
                    tail="[dict(name='MEASURE', targets=[2], ctrls=[0]), dict(name='RESET', targets=[5]),"
                         " dict(name='H', targets=[5]), dict(name='MEASURE', targets=[5], ctrls=[1])]"),
}


@pytest.mark.parametrize("case", sorted(FORKED_CALLS))
def test_fork_from_a_signal_handler_during_a_call(case):
    out = run_script(FORK_MID_CALL_SCRIPT.format(**FORKED_CALLS[case]), timeout=200)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["mid-call", "True", "child", "True"]


def test_one_openmp_runtime_after_importing_everything():
    out = run_script("""
        import torch
        import circuit_records, statevector_engine, autodiff_engine
        import ansatz_builder, clifford_builder, su4_builder
        libs = set()
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split()[-1]
                name = os.path.basename(path)
                if any(k in name for k in ("gomp", "libomp", "iomp")):
                    libs.add(os.path.realpath(path))
        print(sorted(libs))
    """.replace("import torch", "import os, torch"), timeout=120)
    assert out.returncode == 0, out.stderr
    libs = eval(out.stdout)
    assert len(libs) == 1 and "libgomp" in os.path.basename(libs[0]), libs


# ---- Ctrl-C --------------------------------------------------------------------------------------

# Each call would run for minutes (or hours); SIGINT must end it with KeyboardInterrupt, the
# record unchanged and the process able to go on.
INTERRUPTED_CALLS = {
    "cal_states_22_qubits": ("se.cal_states_cpp(cd)",
                             "circuit(22, [dict(name='H', targets=[q % 22]) for q in range(100000)])"),
    "cal_states_batched": ("se.cal_states_cpp(cd)",
                           "circuit(16, [dict(name='RX', targets=[0], params=[0.1] * 30, is_parametric=True)]"
                           " + [dict(name='H', targets=[q % 16]) for q in range(100000)])"),
    "run_cpp_terminal_shots": ("se.run_cpp(cd, 2**31 - 1, 1, 5)",
                               "circuit(1, [dict(name='H', targets=[0]), dict(name='MEASURE', targets=[0])])"),
    "run_cpp_per_shot": ("se.run_cpp(cd, 2**31 - 1, 1, 5)",
                         "circuit(1, [dict(name='H', targets=[0]), dict(name='MEASURE', targets=[0]),"
                         " dict(name='H', targets=[0]), dict(name='MEASURE', targets=[0])])"),
    "gradient_cal_states_walk": ("ad.gradient_cal_states_cpp(cd)",
                                 "circuit(18, [dict(name='H', targets=[q % 18]) for q in range(100000)])"),
    "gradient_run_per_shot": ("ad.gradient_run_cpp(cd, 2**31 - 1, 1, 5)",
                              "circuit(1, [dict(name='H', targets=[0]), dict(name='MEASURE', targets=[0]),"
                              " dict(name='H', targets=[0]), dict(name='MEASURE', targets=[0])])"),
    # One thread: the loop then runs for about 20 s while its list stays below 1 GB.
    "su4_builder": ("su4.build_qv_op_list(2500, 0, 1)", "None"),
    "ansatz_full": ("ab.build_n_local_data(1500, [], [CX], ['full'], 1, False, 'p', False, False, '')", "None"),
}

INTERRUPT_SCRIPT = """
import sys
import statevector_engine as se, autodiff_engine as ad, ansatz_builder as ab, su4_builder as su4
from conftest import circuit
class CX: pass
cd = {record}
before = None if cd is None else [(i.name, list(i.targets)) for i in cd.instructions]
print("ready", flush=True)
try:
    {call}
    print("finished")
except KeyboardInterrupt:
    after = None if cd is None else [(i.name, list(i.targets)) for i in cd.instructions]
    print("interrupted", after == before)
    # The interpreter goes on: the same module answers the next call.
    print(se.cal_states_cpp(circuit(1, [dict(name='X', targets=[0])]))[1])
"""


@pytest.mark.parametrize("case", sorted(INTERRUPTED_CALLS))
def test_sigint_interrupts_a_long_call(case):
    call, record = INTERRUPTED_CALLS[case]
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_SCRIPT.format(call=call, record=record)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(python_env(), OMP_NUM_THREADS="1") if case == "su4_builder" else python_env())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the call
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert out.split() == ["interrupted", "True", "(1+0j)"], err


# The fill allocates no Python object and the hand-over one instance per record, so the count of
# allocated blocks tells when the list is being made; a timer that watches it sends SIGINT then.
SU4_HANDOVER_SCRIPT = """
import os, signal, sys
import circuit_records, su4_builder as su4
num_ops = 1000 * 500
baseline = sys.getallocatedblocks()
made_at_signal = None
def watch(signum, frame):
    global made_at_signal
    made = sys.getallocatedblocks() - baseline
    if made_at_signal is None and made > 1000:
        made_at_signal = made
        signal.setitimer(signal.ITIMER_REAL, 0)
        os.kill(os.getpid(), signal.SIGINT)
signal.signal(signal.SIGALRM, watch)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
ops = None
try:
    ops = su4.build_qv_op_list(1000, 0, 1)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", ops is None, made_at_signal < num_ops // 4)
print(len(su4.build_qv_op_list(4, 0, 1)))
"""


def test_sigint_while_the_operation_list_is_handed_over():
    out = run_script(SU4_HANDOVER_SCRIPT, timeout=120)
    assert out.stdout.split() == ["interrupted", "True", "True", "8"], (out.stdout, out.stderr)


# ---- thread rule ---------------------------------------------------------------------------------

def test_reset_on_a_small_state_starts_no_threads():
    # Every loop of the engine, RESET's included, takes the gate kernels' thread count: a 1-qubit
    # per-shot run stays on the calling thread (the runtime would otherwise start its whole team).
    out = run_script("""
        import os
        import statevector_engine as se
        from conftest import circuit
        cd = circuit(1, [dict(name="H", targets=[0]), dict(name="MEASURE", targets=[0]),
                         dict(name="RESET", targets=[0]), dict(name="H", targets=[0]),
                         dict(name="MEASURE", targets=[0], ctrls=[1])])
        counts = se.run_cpp(cd, 200, 2, 3)
        print(len(os.listdir("/proc/self/task")), sum(counts.values()))
    """, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "200"]


# After torch's own pool and a BLAS product have run, a 20-qubit gate: the whole process holds as
# many threads as the cap (the runtime keeps a region's threads after it), and the BLAS finished
# (with the thread limit alone, OpenBLAS splits its work for more threads than it gets and waits
# for ever).
CAPPED_TEAM_SCRIPT = """
import os
import numpy as np, torch
import statevector_engine as se
from conftest import circuit
a = torch.randn(1000, 1000)
assert torch.allclose(a @ torch.eye(1000), a)
b = np.random.default_rng(0).random((1000, 1000))
assert np.allclose(b @ np.eye(1000), b)
state = se.cal_states_cpp(circuit(20, [dict(name="H", targets=[19])]))
assert np.count_nonzero(state) == 2 and state[1 << 19] == state[0]
print(len(os.listdir("/proc/self/task")), torch.get_num_threads())
"""


@pytest.mark.parametrize("cap", [None, 2])
def test_openmp_thread_limit_caps_every_team(cap):
    if (os.cpu_count() or 1) < 4:
        pytest.skip("needs at least 4 hardware threads to tell a capped team apart")
    env = {k: v for k, v in python_env().items() if k not in ("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")}
    if cap:
        env.update(OMP_THREAD_LIMIT=str(cap), OMP_NUM_THREADS=str(cap))
    out = subprocess.run([sys.executable, "-c", CAPPED_TEAM_SCRIPT], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    tasks, torch_threads = map(int, out.stdout.split())
    if cap:
        assert (tasks, torch_threads) == (cap, cap)
    else:  # the kernels' team: every hardware thread
        assert tasks >= os.cpu_count()
