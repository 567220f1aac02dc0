"""Circuit builders against their Python counterparts, timed in one run.

- su4_builder.build_qv_op_list(n), Python list included, against
  scipy.stats.unitary_group.rvs(4, size=n*(n//2)): target ratio <= 0.5.
- clifford_builder.build_random_clifford_data with 10^5 gates against building the same
  instructions from Python with circuit_records: target speed-up >= 10.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_builders.py
"""
import os
import platform
import time

import circuit_records as cr
import clifford_builder
import su4_builder
from scipy.stats import unitary_group


def best_time(fn, repeats):
    """Best wall time of building the result; its teardown is left out on both sides."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def python_clifford_circuit(num_qubits, gates):
    """The same circuit built from Python: one CircuitInstruction per (name, ctrls, targets)."""
    cd = cr.CircuitData()
    cd.num_qubits = num_qubits
    cd.instructions = [cr.CircuitInstruction(name, targets=targets, ctrls=ctrls)
                       for name, ctrls, targets in gates]
    return cd


def main():
    print(f"machine: {platform.machine()}, {os.cpu_count()} cpus, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'default')}, "
          f"python {platform.python_version()}")
    rows = []

    for n in (100, 300):
        ops = n * (n // 2)
        repeats = 5 if n == 100 else 3
        native = best_time(lambda: su4_builder.build_qv_op_list(n, 0, 1), repeats)
        scipy_time = best_time(lambda: unitary_group.rvs(4, size=ops, random_state=1), repeats)
        rows.append((f"build_qv_op_list n={n} ({ops} ops)", native, "scipy unitary_group.rvs",
                     scipy_time, native / scipy_time, "<= 0.5", native / scipy_time <= 0.5))

    num_gates = 10**5
    circuit = clifford_builder.build_random_clifford_data(20, num_gates, "all", 1)
    gates = [(i.name, i.ctrls, i.targets) for i in circuit.instructions]
    native = best_time(lambda: clifford_builder.build_random_clifford_data(20, num_gates, "all", 1),
                       5)
    python = best_time(lambda: python_clifford_circuit(20, gates), 3)
    rows.append((f"build_random_clifford_data {num_gates} gates", native,
                 "Python + circuit_records", python, native / python, "<= 0.1",
                 native / python <= 0.1))

    header = ("case", "native s", "baseline", "baseline s", "ratio", "target", "met")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for case, t_native, base, t_base, ratio, target, met in rows:
        print(f"| {case} | {t_native:.4f} | {base} | {t_base:.4f} | {ratio:.3f} | {target} | "
              f"{'yes' if met else 'NO'} |")


if __name__ == "__main__":
    main()
