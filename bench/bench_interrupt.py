"""How long Ctrl-C takes to end a long per-shot run: SIGINT is sent after 1 s, 20 s and 60 s of a
1-qubit circuit of 20 fair coins (H, then MEASURE into its own classical bit, 20 times, and a
gate after, so the per-shot path runs), and the wait is the time from the signal to the child
catching KeyboardInterrupt (both read the system-wide monotonic clock). The run's branch cache
grows with its length, and the call frees it before the exception reaches Python.

Usage: bench_interrupt.py [--quick]   (--quick: 1 s and 5 s only)
"""
import os
import signal
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
tests = os.path.join(here, "..", "tests")

QUICK = "--quick" in sys.argv
AFTER = (1, 5) if QUICK else (1, 20, 60)

CHILD = """
import time
import statevector_engine as se, autodiff_engine as ad
from conftest import circuit
coins = []
for k in range(20):
    coins += [dict(name="H", targets=[0]), dict(name="MEASURE", targets=[0], ctrls=[k])]
cd = circuit(1, coins + [dict(name="X", targets=[0])])
print("ready", flush=True)
try:
    {call}(cd, 2**31 - 1, 20, 5)
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""


def wait_after(call, seconds):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), tests])))
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(call=call)], stdout=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(seconds)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
    return float(out.split()[-1]) - sent


print(f"load: {os.getloadavg()[0]:.1f}")
print(f"{'call':<22}" + "".join(f"{f'after {s} s':>12}" for s in AFTER))
for call in ("se.run_cpp", "ad.gradient_run_cpp"):
    waits = [wait_after(call, s) for s in AFTER]
    print(f"{call:<22}" + "".join(f"{w:>11.3f}s" for w in waits), flush=True)
