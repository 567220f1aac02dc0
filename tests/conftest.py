import math
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import circuit_records as cr  # noqa: E402


def instruction(name, targets=(), ctrls=(), params=(), **fields):
    """A CircuitInstruction from plain values (params: a float or a list)."""
    return cr.CircuitInstruction(name, targets=list(targets), ctrls=list(ctrls),
                                 params=params if isinstance(params, float) else list(params),
                                 **fields)


def circuit(num_qubits, instructions):
    cd = cr.CircuitData()
    cd.num_qubits = num_qubits
    cd.instructions = [instruction(**ins) if isinstance(ins, dict) else ins for ins in instructions]
    return cd


def random_layers(n, rng, depth=2):
    """U3 on every qubit (angles from the NumPy generator `rng`), then a CX chain, `depth` times:
    a generic, non-uniform state."""
    out = []
    for _ in range(depth):
        out += [dict(name="U3", targets=[q], params=list(rng.uniform(-math.pi, math.pi, 3))) for q in range(n)]
        out += [dict(name="CX", targets=[q + 1], ctrls=[q]) for q in range(n - 1)]
    return out


def return_error_without_records(code):
    """First line of the TypeError that `code` raises in an interpreter where circuit_records
    was never imported (so no record class is registered)."""
    import subprocess
    script = ("try:\n" + "".join("    " + line + "\n" for line in code.splitlines()) +
              "except TypeError as e:\n    print(str(e).splitlines()[0])\n")
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ), check=True).stdout


RETURN_ERROR = "Unable to convert function return value to a Python type! The signature was"
