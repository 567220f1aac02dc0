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
