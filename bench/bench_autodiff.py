"""gradient_cal_states_cpp against the same circuit written in Python with PyTorch.

Layered RY/RZ + CX-chain ansatz. The Python version applies one einsum per gate to a state viewed
as n axes of size 2, its gate tensors stacked from the parameter tensor, the way a user writes
it. For each size the two run alternately, one call of each per pair; the table gives the median
per-call times and the median of the per-pair ratios native / Python (below 1.0: native faster),
for the forward pass and for forward plus backward.

Each size gets the largest circuit whose states (STATES_PER_GATE per gate, a generous count)
fit in MEMORY bytes: 4 layers on every qubit when they fit, else one layer on as many qubits as
fit, spread from qubit 0 to qubit n-1 so that gates still land on low and high positions (at the
largest size only RY on qubits 0 and n-1 and a CX between them). Both modes use that circuit.

Usage: bench_autodiff.py [--threads T] [n ...]   (default: 10 14 18 20; T: the tensor library's
intra-op threads, which on a loaded host give steadier ratios when few)
"""
import math
import os
import sys
import time

import torch  # noqa: F401  (before the module that links it)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import autodiff_engine as ae  # noqa: E402
import circuit_records as cr  # noqa: E402

LETTERS = "abcdefghijklmnopqrstuvwxyzABCDFGHIJKLMNOPQRSTUVWXYZ"
MEMORY = 2.0e9
# Per gate, fixed ones included: the forward pass keeps one state per parametric gate (measured),
# the backward pass a few more at once, and the Python version's states count too.
STATES_PER_GATE = 2.5


def ansatz(qubits, layers, rz=True):
    """(name, target, control) per gate; RY and RZ are parametric."""
    gates = []
    for _ in range(layers):
        gates += [("RY", q, None) for q in qubits]
        gates += [("RZ", q, None) for q in qubits] if rz else []
        gates += [("CX", t, c) for c, t in zip(qubits, qubits[1:])]
    return gates


def spread(n, m):
    """m distinct qubits from 0 to n-1, evenly spaced."""
    return sorted({round(i * (n - 1) / (m - 1)) for i in range(m)})


def sized_ansatz(n, batch):
    fits = lambda gates: len(gates) * STATES_PER_GATE * batch * 2 ** n * 16 <= MEMORY  # noqa: E731
    candidates = [ansatz(range(n), 4)] + [ansatz(spread(n, m), 1) for m in range(n, 1, -1)]
    return next((g for g in candidates if fits(g)), ansatz(spread(n, 2), 1, rz=False))


def native_circuit(n, gates, params):
    cd = cr.CircuitData()
    cd.num_qubits = n
    cd.instructions = [cr.CircuitInstruction(name, targets=[t], ctrls=[] if c is None else [c],
                                             is_parametric=name != "CX")
                       for name, t, c in gates]
    cd.use_param_tensor = True
    cd.param_tensor = params
    return cd


CX = torch.tensor([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]],
                  dtype=torch.complex128).reshape(2, 2, 2, 2)


def python_gate(name, theta):
    """[.., 2, 2] tensor of RY or RZ from a real parameter tensor of shape [..]."""
    half = theta.to(torch.complex128) / 2
    c, s = torch.cos(half), torch.sin(half)
    if name == "RY":
        entries = [c, -s, s, c]
    else:
        zero = torch.zeros_like(c)
        entries = [c - 1j * s, zero, zero, c + 1j * s]
    return torch.stack(entries, -1).reshape(*theta.shape, 2, 2)


def python_states(n, gates, params, batch):
    """params: [rows, B, 1]; state [B, 2, ..., 2] (axis j = qubit n-1-j)."""
    state = torch.zeros(batch, 2 ** n, dtype=torch.complex128)
    state[:, 0] = 1
    state = state.reshape(batch, *[2] * n)
    s = LETTERS[:n]
    row = 0
    for name, t, c in gates:
        if name == "CX":
            a, b = s[n - 1 - c], s[n - 1 - t]
            out = s.replace(a, "Z").replace(b, "Y")
            state = torch.einsum(f"ZY{a}{b},...{s}->...{out}", CX, state)
        else:
            g = python_gate(name, params[row, :, 0])
            row += 1
            a = s[n - 1 - t]
            state = torch.einsum(f"BZ{a},B{s}->B{s.replace(a, 'Z')}", g, state)
    return state.reshape(batch, 2 ** n)


def timed_pairs(native, python, rounds):
    """Median seconds per call of each and the median of the per-pair ratios, the two calls
    alternating so that a change in the machine's load hits both alike."""
    native()  # warm-up
    python()
    pairs = []
    for _ in range(rounds):
        times = []
        for fn in (native, python):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        pairs.append(times)

    def median(values):
        return sorted(values)[len(values) // 2]
    return (median([a for a, _ in pairs]), median([b for _, b in pairs]),
            median([a / b for a, b in pairs]))


def loss(out):
    return out.abs().pow(2)[..., 0].sum()


def check(n, gates, base, batch):
    """Same states and the same gradients from both versions."""
    grads = []
    for run in (lambda p: ae.gradient_cal_states_cpp(native_circuit(n, gates, p)),
                lambda p: python_states(n, gates, p, batch)):
        params = base.clone().requires_grad_(True)
        out = run(params)
        loss(out).backward()
        grads.append((out.detach().reshape(batch, -1), params.grad))
    (a, ga), (b, gb) = grads
    assert torch.allclose(a, b, atol=1e-9) and torch.allclose(ga, gb, atol=1e-9)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--threads"]:
        torch.set_num_threads(int(args[1]))
        args = args[2:]
    sizes = [int(a) for a in args] or [10, 14, 18, 20]
    torch.manual_seed(0)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} intra-op threads; "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}", flush=True)
    print(f"{'n':>3} {'B':>3} {'gates':>5} {'mode':<8} {'native ms':>10} {'python ms':>10} "
          f"{'ratio':>6}")
    for n in sizes:
        for batch in (1, 16):
            gates = sized_ansatz(n, batch)
            rows = sum(name != "CX" for name, _, _ in gates)
            base = torch.rand(rows, batch, 1, dtype=torch.float64) * 2 * math.pi
            check(n, gates, base, batch)
            work = batch * 2 ** n * len(gates)
            rounds = 15 if work < 2 ** 27 else 9 if work < 2 ** 30 else 5
            for mode in ("forward", "fwd+bwd"):
                params = base.clone().requires_grad_(mode == "fwd+bwd")
                cd = native_circuit(n, gates, params)

                def native():
                    out = ae.gradient_cal_states_cpp(cd)
                    if mode == "fwd+bwd":
                        loss(out).backward()

                def python():
                    out = python_states(n, gates, params, batch)
                    if mode == "fwd+bwd":
                        loss(out).backward()

                t_native, t_python, ratio = timed_pairs(native, python, rounds)
                print(f"{n:>3} {batch:>3} {len(gates):>5} {mode:<8} {t_native * 1e3:>10.2f} "
                      f"{t_python * 1e3:>10.2f} {ratio:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
