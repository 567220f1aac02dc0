"""cal_states_cpp's batched walk: B parameter sets in one call (batches in parallel, each gate on
one thread) against B unbatched calls (every gate forks and joins all threads)."""
import time

import numpy as np

import circuit_records as cr
import statevector_engine as se


def layered_circuit(n, gates, values_per_gate):
    rng = np.random.default_rng(0)
    instructions = []
    while len(instructions) < gates:
        for q in range(n):
            name = "RY" if len(instructions) % 3 else "RZ"
            instructions.append(cr.CircuitInstruction(
                name, targets=[q], params=list(rng.uniform(-np.pi, np.pi, values_per_gate)),
                is_parametric=True))
        for q in range(n - 1):
            instructions.append(cr.CircuitInstruction("CX", targets=[q + 1], ctrls=[q]))
    cd = cr.CircuitData()
    cd.num_qubits = n
    cd.instructions = instructions[:gates]
    return cd


def unbatched(cd, b):
    single = cr.CircuitData()
    single.num_qubits = cd.num_qubits
    instructions = cd.instructions
    for ins in instructions:
        if ins.is_parametric:
            ins.params = [ins.params[b]]
    single.instructions = instructions
    return single


def elapsed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def paired(f, g, reps):
    """Median times of f and g run alternately, and the median of the per-pair ratios g / f: this
    host's speed drifts for seconds at a time, so each ratio compares neighbouring runs."""
    tf, tg = [], []
    for _ in range(reps):
        tf.append(elapsed(f))
        tg.append(elapsed(g))
    return np.median(tf), np.median(tg), np.median(np.array(tg) / np.array(tf))


print(f"{'n':>3} {'B':>4} {'gates':>6} {'batched ms':>11} {'B calls ms':>11} {'speed-up':>9}")
for n, batches, reps in [(16, 64, 7), (20, 64, 3)]:
    cd = layered_circuit(n, 200, batches)
    singles = [unbatched(cd, b) for b in range(batches)]
    batched, separate, ratio = paired(lambda: se.cal_states_cpp(cd),
                                      lambda: [se.cal_states_cpp(s) for s in singles], reps)
    print(f"{n:>3} {batches:>4} {200:>6} {batched * 1e3:>11.1f} {separate * 1e3:>11.1f} {ratio:>9.2f}")
