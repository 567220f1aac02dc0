"""gradient_cal_states_cpp against the same circuit written in Python with PyTorch.

Layered RY/RZ + CX-chain ansatz, 4 layers. The Python version applies one einsum per gate to a
state viewed as n axes of size 2, its gate tensors stacked from the parameter tensor. Prints
median per-call times of alternating runs and the ratio native / Python measured in this run
(below 1.0: native faster).
"""
import math
import os
import sys
import time

import torch  # noqa: F401  (before the module that links it)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import autodiff_engine as ae  # noqa: E402
import circuit_records as cr  # noqa: E402

LAYERS = 4
LETTERS = "abcdefghijklmnopqrstuvwxyzABCDFGHIJKLMNOPQRSTUVWXYZ"


def ansatz(n):
    """(name, target, control) per gate; RY and RZ are parametric."""
    gates = []
    for _ in range(LAYERS):
        gates += [("RY", q, None) for q in range(n)] + [("RZ", q, None) for q in range(n)]
        gates += [("CX", q + 1, q) for q in range(n - 1)]
    return gates


def native_circuit(n, params):
    cd = cr.CircuitData()
    cd.num_qubits = n
    cd.instructions = [cr.CircuitInstruction(name, targets=[t], ctrls=[] if c is None else [c],
                                             is_parametric=name != "CX")
                       for name, t, c in ansatz(n)]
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


def python_states(n, params, batch):
    """params: [rows, B, 1]; state [B, 2, ..., 2] (axis j = qubit n-1-j)."""
    state = torch.zeros(batch, 2 ** n, dtype=torch.complex128)
    state[:, 0] = 1
    state = state.reshape(batch, *[2] * n)
    s = LETTERS[:n]
    row = 0
    for name, t, c in ansatz(n):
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


def timed_pair(native, python, rounds):
    """Median seconds per call of each, the two calls alternating so that a change in the
    machine's load hits both alike."""
    native()  # warm-up
    python()
    times = ([], [])
    for _ in range(rounds):
        for fn, out in ((native, times[0]), (python, times[1])):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return [sorted(t)[len(t) // 2] for t in times]


def main():
    torch.manual_seed(0)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} intra-op threads", flush=True)
    print(f"{'n':>3} {'B':>3} {'mode':<10} {'native ms':>10} {'python ms':>10} {'ratio':>6}")
    for n in (10, 14, 18, 20):
        rows = 2 * n * LAYERS
        for batch in (1, 16):
            base = torch.rand(rows, batch, 1, dtype=torch.float64) * 2 * math.pi
            for mode in ("forward", "fwd+bwd"):
                # backward keeps about one state per gate alive, in both versions
                saved = batch * 2 ** n * 16 * len(ansatz(n))
                if mode == "fwd+bwd" and saved > 5e9:
                    print(f"{n:>3} {batch:>3} {mode:<10} skipped: ~{saved / 1e9:.0f} GB of "
                          "saved states", flush=True)
                    continue
                params = base.clone().requires_grad_(mode == "fwd+bwd")
                cd = native_circuit(n, params)

                def native():
                    out = ae.gradient_cal_states_cpp(cd)
                    if mode == "fwd+bwd":
                        out.abs().pow(2)[..., 0].sum().backward()

                def python():
                    out = python_states(n, params, batch)
                    if mode == "fwd+bwd":
                        out.abs().pow(2)[..., 0].sum().backward()

                check = ae.gradient_cal_states_cpp(cd).detach().reshape(batch, -1)
                assert torch.allclose(check, python_states(n, params, batch).detach(), atol=1e-9)
                t_native, t_python = timed_pair(native, python, 15 if n < 18 else 5)
                print(f"{n:>3} {batch:>3} {mode:<10} {t_native * 1e3:>10.2f} "
                      f"{t_python * 1e3:>10.2f} {t_native / t_python:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
