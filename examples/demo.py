"""A small simulation: the Bell state from cal_states_cpp, then counts of its measurements and of a
circuit with a mid-circuit measurement from run_cpp."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import statevector_engine as se  # noqa: E402
from conftest import circuit  # noqa: E402

np.set_printoptions(precision=4, suppress=True)

bell = [dict(name="H", targets=[0]), dict(name="CX", targets=[1], ctrls=[0])]
print("Bell state (index = q1 q0):", se.cal_states_cpp(circuit(2, bell)))

measured = bell + [dict(name="MEASURE", targets=[0], ctrls=[0]), dict(name="MEASURE", targets=[1], ctrls=[1])]
print("Bell counts, 1000 shots (key = c1 c0):", se.run_cpp(circuit(2, measured), 1000, 2, seed=7))

# A CX after the measurement of qubit 0 copies the collapsed outcome onto qubit 1.
mid = [dict(name="H", targets=[0]), dict(name="MEASURE", targets=[0], ctrls=[0]),
       dict(name="CX", targets=[1], ctrls=[0]), dict(name="RY", targets=[2], params=[1.0]),
       dict(name="MEASURE", targets=[1], ctrls=[1]), dict(name="MEASURE", targets=[2], ctrls=[2])]
print("Mid-circuit measurement, 1000 shots (key = c2 c1 c0):", se.run_cpp(circuit(3, mid), 1000, 3, seed=7))
