"""run_cpp timings, as ratios measured in this run.

Terminal path: a random state of n qubits, every qubit measured, against the NumPy code a user
would write around the same state (cal_states_cpp, then probabilities, Generator.choice with p,
bincount and a dict of bit-string keys for the non-zero counts), in total and for the sampling
alone (run_cpp minus the same call with 0 shots, which only simulates); and 10^7 against 10^6
shots.
Against cal_states_cpp of the same circuit without its MEASUREs (a layered circuit: U3 on every
qubit, then a CX chain, 10 times), calls alternated in pairs and the median of the per-pair ratios
taken: the terminal path with 1000 shots, the per-shot path (one MEASURE in the middle on a qubit in
superposition, two at the end) with 1000 shots, and cal_states_cpp against its walk alone (run_cpp
with no shots, which builds the state and walks but makes no result array).
The per-shot path is timed by bench_branching (C++), against the literal algorithms it replaces.

Usage: bench_run_cpp.py [--quick]   (--quick: smaller shot counts, for a smoke run)
"""
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import statevector_engine as se  # noqa: E402
from conftest import circuit, random_layers  # noqa: E402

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


def paired_ratio(a, b, pairs):
    """Median over `pairs` runs of A then B of time(A) / time(B), with the median times."""
    ratios, ta, tb = [], [], []
    for _ in range(pairs):
        for fn, times in ((a, ta), (b, tb)):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
        ratios.append(ta[-1] / tb[-1])
    return statistics.median(ta), statistics.median(tb), statistics.median(ratios)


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


def walk_rows():
    rows = []
    rng = np.random.default_rng(2)
    shots = 1000
    for n in ((20, 22) if QUICK else (24, 26)):
        gates = random_layers(n, rng, depth=10)
        plain = circuit(n, gates)
        terminal = circuit(n, gates + [dict(name="MEASURE", targets=[q]) for q in range(n)])
        half = len(gates) // 2  # ends a layer's CX chain: qubit 0 is in superposition
        per_shot = circuit(n, gates[:half] + [dict(name="MEASURE", targets=[0], ctrls=[0])] + gates[half:] +
                           [dict(name="MEASURE", targets=[1], ctrls=[1]), dict(name="MEASURE", targets=[2], ctrls=[2])])
        pairs = 5 if n < 26 else 3
        se.cal_states_cpp(plain)
        rows.append((f"n={n}: run_cpp terminal, {shots} shots / cal_states_cpp without MEASUREs",
                     *paired_ratio(lambda: se.run_cpp(terminal, shots, n, 7), lambda: se.cal_states_cpp(plain), pairs),
                     1.15))
        rows.append((f"n={n}: run_cpp per shot, {shots} shots / cal_states_cpp without MEASUREs",
                     *paired_ratio(lambda: se.run_cpp(per_shot, shots, 3, 7), lambda: se.cal_states_cpp(plain), pairs),
                     1.8))
        rows.append((f"n={n}: cal_states_cpp / its walk (run_cpp terminal, 0 shots)",
                     *paired_ratio(lambda: se.cal_states_cpp(plain), lambda: se.run_cpp(terminal, 0, n, 7), pairs),
                     None))
    return rows


def main():
    threads = os.cpu_count()
    print(f"run_cpp benchmark: {threads} hardware threads, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"{'case':<76} {'time A (s)':>11} {'time B (s)':>11} {'A/B':>7} {'target':>7}")
    for name, a, b, target in terminal_rows():
        ratio = a / b
        mark = "ok" if ratio <= target else "MISS"
        print(f"{name:<76} {a:>11.3f} {b:>11.3f} {ratio:>7.3f} {'<=' + str(target):>7} {mark}")
    print("medians of per-pair ratios, A and B alternated:")
    for name, a, b, ratio, target in walk_rows():
        mark = "" if target is None else ("ok" if ratio <= target else "MISS")
        print(f"{name:<76} {a:>11.3f} {b:>11.3f} {ratio:>7.3f} {'' if target is None else '<=' + str(target):>7} {mark}",
              flush=True)


if __name__ == "__main__":
    main()
