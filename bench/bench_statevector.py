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


def best_of(f, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


print(f"{'n':>3} {'B':>4} {'gates':>6} {'batched ms':>11} {'B calls ms':>11} {'speed-up':>9}")
for n, batches, reps in [(16, 64, 5), (20, 64, 2)]:
    cd = layered_circuit(n, 200, batches)
    singles = [unbatched(cd, b) for b in range(batches)]
    batched = best_of(lambda: se.cal_states_cpp(cd), reps)
    separate = best_of(lambda: [se.cal_states_cpp(s) for s in singles], reps)
    print(f"{n:>3} {batches:>4} {200:>6} {batched * 1e3:>11.1f} {separate * 1e3:>11.1f} {separate / batched:>9.2f}")
