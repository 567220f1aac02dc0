"""run_cpp timings, as ratios measured in this run.

Terminal path: a random state of n qubits, every qubit measured, against the NumPy code a user
would write around the same state (cal_states_cpp, then probabilities, Generator.choice with p,
bincount and a dict of bit-string keys for the non-zero counts), in total and for the sampling
alone (run_cpp minus the same call with 0 shots, which only simulates); and 10^7 against 10^6
shots.
Per-shot path: a 20-qubit circuit of 200 gates with one mid-circuit MEASURE near its end, against
the shot-by-shot algorithm that simulates every gate for every shot (the same circuit behind a
RESET on |0>, which puts the first draw before the first gate, so no shot shares any work), both
timed in alternating rounds on part of the shots and scaled, since every shot costs the same.

Usage: bench_run_cpp.py [--quick]   (--quick: smaller shot counts, for a smoke run)
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import statevector_engine as se  # noqa: E402
from conftest import circuit  # noqa: E402

QUICK = "--quick" in sys.argv


def best_of(fns, rounds):
    """Minimum time of each function over `rounds` rounds that run them in turn, so a change of
    machine load during the run affects all of them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t)
    return best


def random_gates(n, rng):
    """U3 layer, CX chain, U3 layer: an entangled state with a spread-out distribution."""
    def layer():
        return [dict(name="U3", targets=[q], params=list(rng.uniform(-np.pi, np.pi, 3))) for q in range(n)]
    return layer() + [dict(name="CX", targets=[q + 1], ctrls=[q]) for q in range(n - 1)] + layer()


def numpy_counts(state, n, shots, rng):
    p = state.real ** 2 + state.imag ** 2
    idx = rng.choice(len(p), size=shots, p=p)
    hits = np.bincount(idx, minlength=len(p))
    nz = np.flatnonzero(hits)
    return {format(i, f"0{n}b"): int(c) for i, c in zip(nz.tolist(), hits[nz].tolist())}


def terminal_rows():
    rows = []
    rng = np.random.default_rng(1)
    shots = 10 ** 5 if QUICK else 10 ** 6
    for n in (20, 24):
        gates = random_gates(n, rng)
        measured = circuit(n, gates + [dict(name="MEASURE", targets=[q]) for q in range(n)])
        state_only = circuit(n, gates)
        state = se.cal_states_cpp(state_only)
        rounds = 5 if n == 20 else 3
        t_native, t_simulate, t_state, t_numpy = best_of([
            lambda: se.run_cpp(measured, shots, n, 7),
            lambda: se.run_cpp(measured, 0, n, 7),
            lambda: se.cal_states_cpp(state_only),
            lambda: numpy_counts(state, n, shots, np.random.default_rng(7))], rounds)
        rows.append((f"terminal n={n}, {shots:.0e} shots: run_cpp / (cal_states_cpp + NumPy)",
                     t_native, t_state + t_numpy, 0.5))
        rows.append(("  sampling only: run_cpp minus its 0-shot run / NumPy from the state",
                     t_native - t_simulate, t_numpy, 0.5))
        if n == 20:
            t_10x, t_1x = best_of([lambda: se.run_cpp(measured, 10 * shots, n, 7),
                                   lambda: se.run_cpp(measured, shots, n, 7)], 3)
            rows.append((f"terminal n=20: {10 * shots:.0e} / {shots:.0e} shots", t_10x, t_1x, 12.0))
    return rows


def per_shot_rows():
    n, shots = 20, (100 if QUICK else 1000)
    literal_shots = 1 if QUICK else 4
    rng = np.random.default_rng(2)
    gates = []
    while len(gates) < 200:
        q = int(rng.integers(n))
        if rng.random() < 0.3:
            gates.append(dict(name="CX", targets=[(q + 1) % n], ctrls=[q]))
        else:
            gates.append(dict(name="U3", targets=[q], params=list(rng.uniform(-np.pi, np.pi, 3))))
    # one mid-circuit MEASURE after gate 190, then the last 10 gates and the final measurements
    ins = gates[:190] + [dict(name="MEASURE", targets=[3], ctrls=[0])] + gates[190:]
    ins += [dict(name="MEASURE", targets=[q], ctrls=[1 + q % 4]) for q in range(4)]
    # Shots cost alike, so both are timed in rounds of a fifth of the shots and of a few literal
    # shots, scaled up; every native round simulates the shared part again, which only counts
    # against it.
    rounds = 5
    literal = [dict(name="RESET", targets=[0])] + ins
    t_native, t_literal = best_of([lambda: se.run_cpp(circuit(n, ins), shots // rounds, 5, 3),
                                   lambda: se.run_cpp(circuit(n, literal), literal_shots, 5, 3)], rounds)
    t_native *= rounds
    t_literal *= shots / literal_shots
    return [(f"per-shot n=20, 200 gates, {shots} shots: run_cpp / shot-by-shot", t_native, t_literal, 0.2),
            (f"  ({rounds} rounds of {shots // rounds} shots and of {literal_shots} shot-by-shot shots, scaled)",
             t_native, t_literal, None)]


def main():
    threads = os.cpu_count()
    print(f"run_cpp benchmark: {threads} hardware threads, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    rows = terminal_rows() + per_shot_rows()
    print(f"{'case':<72} {'time A (s)':>11} {'time B (s)':>11} {'A/B':>7} {'target':>7}")
    for name, a, b, target in rows:
        if target is None:
            print(f"{name:<72} {a:>11.3f} {b:>11.3f}")
            continue
        ratio = a / b
        mark = "ok" if ratio <= target else "MISS"
        print(f"{name:<72} {a:>11.3f} {b:>11.3f} {ratio:>7.3f} {'<=' + str(target):>7} {mark}")


if __name__ == "__main__":
    main()
