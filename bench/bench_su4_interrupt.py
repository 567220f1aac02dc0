"""How long Ctrl-C waits in su4_builder.build_qv_op_list(3000) (4.5 M operations), two builds
alternated in one run.

The wait is the time from SIGINT to the KeyboardInterrupt in the caller, with the signal sent
while the operations are filled (0.3 s into the call) or while they are handed over as a Python
list, once Python instances are being made (the fill allocates none) or once 4 M of them are.

Run: /usr/bin/python3 bench/bench_su4_interrupt.py <build A>/python <build B>/python [pairs]
(each process takes a few GB for a few seconds; the pairs run one after another).
"""
import os
import platform
import statistics
import subprocess
import sys

CHILD = """
import os, signal, sys, time
import circuit_records, su4_builder as su4
phase = sys.argv[1]
baseline = sys.getallocatedblocks()
start = time.perf_counter()
sent = None
def watch(signum, frame):
    global sent
    made = sys.getallocatedblocks() - baseline
    due = {"fill": time.perf_counter() - start > 0.3, "handover start": made > 1000,
           "handover end": made > 4000000}[phase]
    if sent is None and due:
        signal.setitimer(signal.ITIMER_REAL, 0)
        sent = time.perf_counter()
        os.kill(os.getpid(), signal.SIGINT)
signal.signal(signal.SIGALRM, watch)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    su4.build_qv_op_list(3000, 0, 1)
    print("nan")
except KeyboardInterrupt:
    print(time.perf_counter() - sent)
"""


def wait_after_sigint(pythonpath, phase):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, "-c", CHILD, phase], capture_output=True, text=True, env=env,
                         timeout=600, check=True)
    return float(out.stdout.split()[-1])


def main():
    build_a, build_b = sys.argv[1], sys.argv[2]
    pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    print(f"machine: {platform.machine()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}")
    print(f"A = {build_a}\nB = {build_b}")
    print("| signal during | A wait s (median) | B wait s (median) | B/A (median of pairs) |")
    print("|---|---|---|---|")
    for phase in ("fill", "handover start", "handover end"):
        a_times, b_times = [], []
        for _ in range(pairs):
            a_times.append(wait_after_sigint(build_a, phase))
            b_times.append(wait_after_sigint(build_b, phase))
        ratio = statistics.median(b / a for a, b in zip(a_times, b_times))
        print(f"| {phase} | {statistics.median(a_times):.4f} | {statistics.median(b_times):.4f} | {ratio:.4f} |")


if __name__ == "__main__":
    main()
