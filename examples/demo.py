"""A tour of the layer: a final state, shot counts, an n-local ansatz and a gradient."""
import numpy as np
import torch  # before autodiff_engine, which converts torch.Tensor objects

import ansatz_builder
import autodiff_engine as ad
import circuit_records as cr
import statevector_engine as se

np.set_printoptions(precision=4, suppress=True)


def circuit(num_qubits, *instructions):
    cd = cr.CircuitData()
    cd.num_qubits = num_qubits
    cd.instructions = list(instructions)
    return cd


def gate(name, targets, ctrls=(), params=()):
    return cr.CircuitInstruction(name, targets=list(targets), ctrls=list(ctrls), params=list(params))


def measure(qubit):
    return gate("MEASURE", [qubit], [qubit])


# 1. The Bell state (index bits: q1 q0).
bell = [gate("H", [0]), gate("CX", [1], [0])]
print("Bell state:", se.cal_states_cpp(circuit(2, *bell)))

# 2. Counts of 1000 shots (keys: c1 c0), and a circuit that measures in the middle: the CX after
#    the measurement of qubit 0 copies its collapsed outcome onto qubit 1.
print("Bell counts:", se.run_cpp(circuit(2, *bell, measure(0), measure(1)), 1000, 2, seed=7))
mid = circuit(3, gate("H", [0]), measure(0), gate("CX", [1], [0]), gate("RY", [2], params=[1.0]),
              measure(1), measure(2))
print("Mid-circuit measurement counts:", se.run_cpp(mid, 1000, 3, seed=7))


# 3. A 3-qubit n-local ansatz (RY rotations, a CX chain, two repetitions) with bound angles. The
#    builder reads each gate class's __name__.
RY = type("RY", (), {})
CX = type("CX", (), {})
ansatz = ansatz_builder.build_n_local_data(3, [RY], [CX], ["linear"], 2, False, "theta", True, False, "")
rng = np.random.default_rng(1)
instructions = ansatz.instructions
for ins in instructions:
    if ins.is_parametric:
        ins.params = [float(rng.uniform(-np.pi, np.pi))]
ansatz.instructions = instructions
print(f"n-local ansatz: {ansatz.param_table.num_params} parameters, "
      f"{len(instructions)} gates ({', '.join(sorted({i.name for i in instructions}))})")
print("its final state:", se.cal_states_cpp(ansatz))

# 4. The gradient of P(|1>) = sin^2(theta/2) after RX(theta), through the tensor engine.
theta = torch.tensor([[0.8]], dtype=torch.float64, requires_grad=True)
rx = circuit(1, cr.CircuitInstruction("RX", targets=[0], is_parametric=True))
rx.use_param_tensor = True
rx.param_tensor = theta
probability = ad.gradient_cal_states_cpp(rx)[1].abs() ** 2
probability.backward()
print(f"P(1) = {probability.item():.6f}, dP/dtheta = {theta.grad.item():.6f} "
      f"(exact: {np.sin(0.8) / 2:.6f})")
