"""Hypothesis strategies for the fuzz campaign. A case is plain data (dicts, lists, numbers,
strings), so the campaign can print it as a reproducer and a worker can rebuild it; hostile
objects are named by a `hostile` entry and built inside the worker (tests/fuzz/worker.py).

Every case carries `expect`: "oracle" (valid: compared with the reference), "raise" (invalid:
must raise a Python exception) or "survive" (hostile: a result or a Python exception, never a
crash). `known` lists the issue-10 faults the case can reach while they are still open.
"""
import math
import os
import sys

from hypothesis import strategies as st

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import reference as ref  # noqa: E402

# name -> (targets, built-in controls) of the gate's own matrix
GATES = {name: (gate.targets, gate.ctrls) for name, gate in ref.GATES.items()}
NO_OPS = ["BARRIER", "QIF", "QWHILE"]
ENGINES = ["cal_states_cpp", "run_cpp", "gradient_cal_states_cpp", "gradient_run_cpp"]
STATE_FNS = ["cal_states_cpp", "gradient_cal_states_cpp"]
RUN_FNS = ["run_cpp", "gradient_run_cpp"]
INT32 = (-2**31, 2**31 - 1)

angles = st.floats(-math.pi, math.pi, allow_nan=False)
wild_floats = st.one_of(angles, st.floats(allow_nan=True, allow_infinity=True))
# Sizes at the edges of every 32- and 64-bit conversion, negative ones included.
edge_ints = st.sampled_from([-2**63, -2**31 - 1, -2**31, -2**16, -100000, -2, -1, 0, 1, 2, 3,
                             15, 31, 32, 51, 52, 63, 64, 2**16 - 1, 2**16, 2**31 - 1, 2**31,
                             2**32 + 3, 2**40, 2**63 - 1])
any_int = st.one_of(edge_ints, st.integers(*INT32), st.integers(-2**70, 2**70))


def plain(ins):
    return dict(name=ins["name"], targets=ins.get("targets", []), ctrls=ins.get("ctrls", []))


@st.composite
def gate(draw, n, groups, extra_ctrls, autodiff):
    """One valid gate on n qubits: `groups` parameter sets when it takes parameters."""
    names = [g for g, (nt, nc) in GATES.items() if nt + nc <= n]
    name = draw(st.sampled_from(names))
    nt, nc = GATES[name]
    room = n - nt - nc
    if autodiff:  # the tensor engine adds controls to one-target gates of its own
        extra = draw(st.integers(0, min(room, 1))) if extra_ctrls and nc == 0 and nt == 1 else 0
    else:
        extra = draw(st.integers(0, min(room, 2))) if extra_ctrls and nc == 0 else 0
    qubits = draw(st.permutations(range(n)))[:nt + nc + extra]
    ins = dict(name=name, targets=qubits[:nt], ctrls=qubits[nt:], dagger=draw(st.booleans()))
    if ins["ctrls"]:
        ins["ctrl_state"] = draw(st.text("01x", max_size=len(ins["ctrls"]) + 1))
    k = ref.param_count(name)
    if k:
        ins["params"] = draw(st.lists(angles, min_size=k * groups, max_size=k * groups))
        ins["is_parametric"] = True
    if not autodiff and name in ref.TWO_TARGET_CONTROLLED and not extra and draw(st.booleans()):
        # the state-vector engine's two-target CX/CZ: the first target controls
        ins.update(targets=ins["ctrls"] + ins["targets"], ctrls=[], dagger=False, ctrl_state="")
    return ins


@st.composite
def valid_circuit(draw, fn, max_qubits=5, tensor_rows=False):
    """A valid record for `fn`, with the parameter layout its oracle understands."""
    autodiff = fn.startswith("gradient")
    n = draw(st.integers(0 if fn in STATE_FNS else 1, max_qubits))
    groups = draw(st.sampled_from([1, 1, 2, 3]))
    tensor = autodiff and draw(st.booleans())
    ins = []
    if n:
        # gradient_run_cpp's per-shot path adds no controls to a gate (a shape error)
        extra = not tensor and fn != "gradient_run_cpp"
        ins = draw(st.lists(gate(n, 1 if tensor else groups, extra, autodiff), max_size=12))
    ins[:0] = [dict(name=name, targets=draw(st.lists(st.integers(0, max(n - 1, 0)), max_size=1)))
               for name in draw(st.lists(st.sampled_from(NO_OPS), max_size=1))]
    case = dict(fn=fn, n=n, ins=ins, f32=draw(st.booleans()), expect="oracle", known=[])
    if tensor:
        rows = sum(1 for i in ins if i.get("is_parametric"))
        case["param"] = dict(via=draw(st.sampled_from(["tensor", "buffer"])),
                             rows=rows, batch=draw(st.sampled_from([1, 2, 3])),
                             seed=draw(st.integers(0, 2**32 - 1)),
                             dtype=draw(st.sampled_from(["float64", "float32"])))
    if fn in RUN_FNS:
        # measurements, and RESETs or gates after them for the per-shot path
        num_cbits = draw(st.integers(0, n + 2))
        tail = []
        for _ in range(draw(st.integers(1, n + 1))):
            q = draw(st.integers(0, n - 1))
            kind = draw(st.sampled_from(["measure", "measure", "measure_bit", "reset", "gate"]))
            if kind == "measure":
                tail.append(dict(name="MEASURE", targets=[q]))
            elif kind == "measure_bit":
                tail.append(dict(name="MEASURE", targets=[q], ctrls=[draw(st.integers(0, n + 3))]))
            elif kind == "reset":
                tail.append(dict(name="RESET", targets=[q]))
            elif not tensor:
                tail.append(draw(gate(n, groups, False, autodiff)))
        if draw(st.booleans()):
            ins.insert(draw(st.integers(0, len(ins))), dict(name="RESET", targets=[draw(st.integers(0, n - 1))]))
        ins += tail
        if not any(i["name"] == "MEASURE" for i in ins):
            ins.append(dict(name="MEASURE", targets=[0]))
        case.update(shots=draw(st.sampled_from([0, 1, 7, 60, 60, 200])), num_cbits=num_cbits,
                    seed=draw(st.one_of(st.integers(0, 2**31 - 1), st.just(-1))))
        if any(i["name"] == "RESET" for i in ins) and ref.has_mid_circuit_ops([plain(i) for i in ins]):
            # RESET's default-team regions make every shot slow on a busy machine (fault 9)
            case.update(known=[9], shots=min(case["shots"], 20))
    elif draw(st.booleans()) and n:
        ins.insert(draw(st.integers(0, len(ins))), dict(name="MEASURE", targets=[0], ctrls=[-5]))
    return case


# ---- invalid records: one corruption of a valid circuit --------------------------------------

CORRUPTIONS = ["qubit_range", "qubit_twice", "unknown_name", "reset_range", "num_qubits",
               "negative_cbit", "measure_range", "empty_targets", "su4_matrix"]


@st.composite
def invalid_circuit(draw):
    fn = draw(st.sampled_from(ENGINES))
    case = draw(valid_circuit(fn, max_qubits=4))
    n, ins = case["n"], case["ins"]
    kind = draw(st.sampled_from(CORRUPTIONS))
    if kind == "negative_cbit" and fn not in RUN_FNS or kind == "su4_matrix" and fn != "gradient_cal_states_cpp":
        kind = "unknown_name"
    if kind == "num_qubits" and ins and draw(st.booleans()):
        kind = "qubit_range"
    at = draw(st.integers(0, len(ins)))
    bad_qubit = draw(st.one_of(st.integers(max(n, 0), 2**31 - 1), st.integers(-2**31, -1)))
    if kind == "qubit_range":
        name = draw(st.sampled_from(["X", "H", "RX", "CX", "SWAP", "CCX", "U3"]))
        nt, nc = GATES[name]
        qubits = draw(st.permutations(range(max(n, nt + nc))))[:nt + nc]
        qubits[draw(st.integers(0, nt + nc - 1))] = bad_qubit
        ins.insert(at, dict(name=name, targets=qubits[:nt], ctrls=qubits[nt:],
                            params=[0.5] * ref.param_count(name)))
    elif kind == "qubit_twice":
        name = draw(st.sampled_from(["CX", "SWAP", "CRX", "RZZ"]))
        q = draw(st.integers(0, max(n - 1, 0)))
        ins.insert(at, dict(name=name, targets=[q], ctrls=[q]) if GATES[name][1]
                   else dict(name=name, targets=[q, q]))
        if n == 0:
            kind = "qubit_range"
    elif kind == "unknown_name":
        ins.insert(at, dict(name=draw(st.sampled_from(["FOO", "", "cx", "IsingZZ", "h", "X ", "X\0",
                                                       "\u00e9", "su4" if not fn.startswith("gradient") else "ZZ"])),
                            targets=[0] if n else []))
    elif kind == "reset_range":
        ins.insert(at, dict(name="RESET", targets=[bad_qubit]))
    elif kind == "num_qubits":
        case["n"] = draw(st.sampled_from([-2**31, -1000, -1, 31, 32, 40, 51, 52, 53, 60, 63, 64,
                                          1000, 2**31 - 1]))
        # the tensor engine still grants some of these from the system allocator
        if fn.startswith("gradient") and case["n"] > 0:
            case["known"] += [7]
    elif kind == "negative_cbit":
        ins.insert(at, dict(name="MEASURE", targets=[0], ctrls=[draw(st.integers(-2**31, -1))]))
    elif kind == "measure_range":
        ins.insert(at, dict(name="MEASURE", targets=[bad_qubit]))
        if fn not in RUN_FNS:
            case["expect"] = "survive"  # the final-state functions skip MEASURE
    elif kind == "empty_targets":
        ins.insert(at, dict(name=draw(st.sampled_from(["X", "RX", "SWAP", "CX"])), targets=[]))
    elif kind == "su4_matrix":
        size = draw(st.sampled_from([0, 1, 3, 4, 15, 17, 64]))
        ins.insert(at, dict(name="su4", targets=[0], ctrls=[1] if n > 1 else [],
                            matrix=[complex(i, 0) for i in range(size)]))
        case["param"] = None
        # a 2^k x 2^k matrix on the first k listed qubits, the rest its controls
        if size in (1, 4) or size == 16 and n > 1:
            case["expect"] = "survive"
    if case["expect"] == "oracle":
        case["expect"] = "raise"
    if fn in RUN_FNS:
        case["shots"] = max(case["shots"], 1)  # the per-shot path meets nothing without a shot
    case["corruption"] = kind
    return case


# ---- hostile inputs -----------------------------------------------------------------------------

# Things Python code run by the engine may do to the record it is reading.
RECORD_EDITS = ["none", "drop_tensor", "replace_tensor", "bad_instructions", "grow_qubits",
                "shrink_qubits", "tensor_mode_off", "clear_buffer", "raise"]
# What a lying dim() or size() returns.
LIES = ["truth", "huge", "negative", "float", "string", "raise", "int32_wrap"]


@st.composite
def parametric_circuit(draw):
    """A small valid record for any engine with at least one parametric gate."""
    case = draw(valid_circuit(draw(st.sampled_from(ENGINES)), max_qubits=3))
    if not any(i.get("is_parametric") for i in case["ins"]):
        case["ins"].insert(0, dict(name="RY", targets=[0], params=[0.25], is_parametric=True))
        case["n"] = max(case["n"], 1)
    return case


@st.composite
def hostile_tensor(draw):
    """param_tensor: a torch.Tensor subclass whose dim() and size() run code."""
    case = draw(parametric_circuit())
    ins = case["ins"]
    rows = sum(1 for i in ins if i.get("is_parametric"))
    edit = draw(st.sampled_from(RECORD_EDITS))
    case.update(expect="survive", param=dict(via="hostile_tensor", rows=rows,
                                             batch=draw(st.sampled_from([1, 2])), seed=1,
                                             dtype="float64", method=draw(st.sampled_from(["dim", "size"])),
                                             edit=edit, lie=draw(st.sampled_from(LIES)),
                                             calls=draw(st.integers(1, 3))))
    # dropping or editing the record from dim()/size() reaches faults 2 and 3
    if edit in ("drop_tensor", "replace_tensor"):
        case["known"] += [2]
    elif edit != "none" and edit != "raise":
        case["known"] += [3]
    return case


@st.composite
def hostile_buffer(draw):
    """set_param_buffer and the attributes beside it, with every dtype code and shape."""
    case = draw(parametric_circuit())
    code = draw(st.one_of(st.none(), st.integers(-1, 20), st.sampled_from([255, 256 + 7, 2**31 - 1, -2**31, -256 + 6])))
    action = draw(st.sampled_from(["none", "none", "del_owner", "del_nbytes", "fake_nbytes",
                                   "reshape", "clear", "clear_twice", "reset_buffer"]))
    case.update(expect="survive", param=dict(
        via="hostile_buffer", dtype=draw(st.sampled_from(["float64", "float32", "int8", "uint8", "int64",
                                                          "complex128", "bool", "float16", "int32"])),
        shape=draw(st.lists(st.integers(0, 4), min_size=0, max_size=4)),
        declared=draw(st.one_of(st.none(), st.lists(st.one_of(st.integers(-3, 6), edge_ints), max_size=4))),
        code=code, action=action, use=draw(st.booleans()),
        new_shape=draw(st.lists(st.one_of(st.integers(0, 6), edge_ints), max_size=4))))
    known = []
    if code is not None and (code & 0xFF) in (12, 13, 14, 16, 17, 18):
        known.append(4)  # quantized and undefined scalar types
    if action in ("del_owner", "del_nbytes", "fake_nbytes"):
        known.append(5)  # the buffer's owner and size live in deletable attributes
    case["known"] += known
    return case


@st.composite
def hostile_arguments(draw):
    """Engine arguments whose __index__ or __bool__ edit the record before the body runs."""
    fn = draw(st.sampled_from(ENGINES))
    case = draw(valid_circuit(fn, max_qubits=3))
    case.update(expect="survive", args=dict(
        edit=draw(st.sampled_from(["bad_instructions", "grow_qubits", "shrink_qubits", "drop_tensor", "raise"])),
        which=draw(st.sampled_from(["f32", "shots", "num_cbits", "seed"] if fn in RUN_FNS else ["f32"])),
        value=draw(st.one_of(edge_ints, st.integers(0, 50)))))
    if fn in RUN_FNS and case["args"]["which"] == "shots":
        case["args"]["value"] = min(abs(case["args"]["value"]), 1000)  # counting 2^31 shots is slow, not wrong
    return case


@st.composite
def run_arguments(draw):
    """Any 32-bit shots, classical bits and seed on small circuits."""
    fn = draw(st.sampled_from(RUN_FNS))
    case = draw(valid_circuit(fn, max_qubits=3))
    shots = draw(st.one_of(st.integers(-2**31, 0), st.integers(0, 300)))
    case.update(expect="survive", shots=shots, num_cbits=draw(st.one_of(edge_ints, st.integers(-5, 70))),
                seed=draw(edge_ints))
    if case["num_cbits"] > 2**20 and shots > 0:
        # every outcome key holds num_cbits characters, the per-shot bits 4 bytes each: nothing
        # admits that memory before it is allocated (fault 7)
        case.update(known=case["known"] + [7], timeout=10)
    return case


@st.composite
def record_fields(draw):
    """Every record class's attributes and methods with odd values, then an engine call."""
    fn = draw(st.sampled_from(ENGINES))
    case = draw(valid_circuit(fn, max_qubits=3))
    ops = draw(st.lists(st.one_of(
        st.tuples(st.just("params"), st.one_of(wild_floats, st.lists(wild_floats, max_size=20))),
        st.tuples(st.just("ctrl_state"), st.text(max_size=6)),
        st.tuples(st.just("name"), st.sampled_from(["X", "RX", "MEASURE", "RESET", "BARRIER", "U3", "CX", "x" * 1000])),
        st.tuples(st.just("targets"), st.lists(st.integers(-3, 5), max_size=4)),
        st.tuples(st.just("ctrls"), st.lists(st.integers(-3, 5), max_size=4)),
        st.tuples(st.just("is_parametric"), st.booleans()),
        st.tuples(st.just("dagger"), st.booleans()),
        st.tuples(st.just("matrix"), st.lists(st.just(1 + 0j), max_size=17)),
        st.tuples(st.just("num_qubits"), st.one_of(st.integers(-2, 6), edge_ints)),
        st.tuples(st.just("param_shape"), st.lists(st.one_of(st.integers(-2, 5), edge_ints), max_size=4)),
        st.tuples(st.just("param_dtype"), st.one_of(st.integers(-2, 20), edge_ints)),
        st.tuples(st.just("use_param_tensor"), st.booleans()),
        st.tuples(st.just("param_tensor"), st.sampled_from(["none", "list", "ndarray", "int_tensor",
                                                            "complex_tensor", "empty", "scalar", "four_axis",
                                                            "grad", "strided", "bool_tensor", "half_tensor"])),
        st.tuples(st.just("param_table"), st.integers(0, 3)),
        st.tuples(st.just("instructions_list"), st.sampled_from(["long_len", "negative_len", "mutating_getitem",
                                                                 "not_instructions", "empty"])),
    ), max_size=5))
    case.update(expect="survive", ops=[(op, draw(st.integers(0, 12)), v) for op, v in ops])
    return case


# ---- builders ------------------------------------------------------------------------------------

ANSATZ_ONE = ["H", "I", "ID", "T", "SX", "X", "Y", "Z", "S", "SY", "U1", "U2", "U3", "U", "RX", "RY",
              "RZ", "P", "R"]
ANSATZ_TWO = ["SWAP", "ISWAP", "IsingZZ", "RXX", "RYY", "RZZ", "CNOT", "CX", "CZ", "CRX", "CRY", "CRZ"]
TYPES = ["full", "linear", "reverse_linear", "pairwise", "circular"]


@st.composite
def ansatz_case(draw):
    n = draw(st.integers(1, 7))  # no qubits: a two-qubit "linear" layer has -1 tuples, a mismatch
    ent = draw(st.lists(st.sampled_from(ANSATZ_ONE + ANSATZ_TWO), max_size=3))
    return dict(fn="build_n_local_data", n=n,
                rotation=draw(st.lists(st.sampled_from(ANSATZ_ONE + ["SWAP", "RXX"]), max_size=3)),
                entanglement=ent, types=draw(st.lists(st.sampled_from(TYPES), min_size=len(ent), max_size=len(ent))),
                reps=draw(st.integers(0, 3)), final=draw(st.booleans()), prefix=draw(st.text(max_size=4)),
                expect="oracle", known=[])


NAME_ACTIONS = ["clear_own", "replace_own", "del_own", "append_own", "clear_other", "raise",
                "non_str", "gc", "none"]


@st.composite
def ansatz_hostile(draw):
    case = draw(ansatz_case())
    names = draw(st.lists(st.sampled_from(ANSATZ_ONE + ANSATZ_TWO + ["CY", "CU1", "nope", ""]), max_size=4))
    case.update(
        expect="survive",
        n=draw(st.one_of(st.integers(-3, 8), st.sampled_from([-2**31, 70000]))),
        rotation=names, reps=draw(st.one_of(st.integers(-2, 3), st.just(-2**31))),
        types=draw(st.lists(st.sampled_from(TYPES + ["bogus", ""]), max_size=4)),
        hostile=dict(action=draw(st.sampled_from(NAME_ACTIONS)), item=draw(st.integers(0, 3)),
                     which=draw(st.sampled_from(["rotation", "entanglement"])),
                     types_item=draw(st.sampled_from(["str", "int", "bytes", "mutating_str"]))))
    if case["n"] > 8:
        case["reps"] = min(case["reps"], 1)
    if case["hostile"]["action"] in ("clear_own", "replace_own", "del_own"):
        case["known"] += [1]
    return case


@st.composite
def ansatz_sizes(draw):
    case = draw(ansatz_case())
    case.update(n=draw(st.sampled_from([case["n"], 2**31 - 1])), expect="survive", known=[7], timeout=5,
                reps=draw(st.sampled_from([case["reps"], 2**31 - 1])))
    return case


@st.composite
def clifford_case(draw):
    if draw(st.booleans()):
        gates = draw(st.one_of(st.just("all"), st.lists(st.sampled_from(
            ["cx", "cz", "cy", "swap", "x", "y", "z", "s", "sdg", "h", "CX", "H", "Sdg"]), min_size=1, max_size=5)))
        n = draw(st.integers(1, 6))
        if n == 1 and gates == "all":
            n = 2
        if n == 1 and any(g.lower() in ("cx", "cz", "cy", "swap") for g in gates):
            n = 2
        return dict(fn="build_random_clifford_data", n=n, num_gates=draw(st.integers(0, 60)),
                    gates=gates, seed=draw(st.integers(0, 2**31 - 1)), expect="oracle", known=[])
    names = draw(st.lists(st.sampled_from(["cx", "cz", "cy", "swap", "x", "y", "z", "s", "sdg", "h", "CX", "bogus"]),
                          max_size=8))
    indices = [draw(st.lists(st.integers(-5, 9), min_size=2 if g in ("cx", "cz", "cy", "swap") else 1,
                             max_size=3)) for g in names]
    return dict(fn="build_random_clifford_from_indices", n=draw(st.integers(1, 6)), names=names,
                indices=indices, expect="oracle", known=[])


@st.composite
def clifford_hostile(draw):
    fn = draw(st.sampled_from(["build_random_clifford_data", "build_random_clifford_from_indices"]))
    n = draw(st.one_of(st.integers(-2, 6), edge_ints))
    names = draw(st.lists(st.sampled_from(["cx", "swap", "h", "SDG", "bogus", "", "x\0"]), max_size=5))
    case = dict(fn=fn, n=n, expect="survive", known=[],
                container=draw(st.sampled_from(["list", "tuple", "list_sub_len", "list_sub_getitem",
                                                "tuple_sub_iter", "str", "set", "none", "int"])),
                item=draw(st.sampled_from(["str", "str_sub", "int", "bytes", "index_obj"])))
    if fn == "build_random_clifford_data":
        num_gates = draw(st.one_of(st.integers(-3, 100), st.sampled_from([-2**31, 2**31 - 1, 2**30])))
        case.update(num_gates=num_gates, gates=names, seed=draw(edge_ints))
    else:
        case.update(names=names, indices=[draw(st.lists(st.one_of(st.integers(-3, 7), edge_ints), max_size=3))
                                          for _ in range(draw(st.integers(0, len(names) + 1)))])
    return case


@st.composite
def su4_case(draw):
    valid = draw(st.booleans())
    n = draw(st.integers(-1, 24)) if valid else draw(st.one_of(edge_ints, st.integers(-2**31, -2),
                                                              st.integers(65536, 2**31 - 1)))
    ints = st.integers(*INT32) if valid else st.one_of(st.integers(*INT32), edge_ints)
    return dict(fn=draw(st.sampled_from(["build_qv_op_list", "build_qv_op_list_ultra"])), n=n,
                ignored=draw(ints), seed=draw(ints),
                expect="oracle" if valid else "survive", known=[])


@st.composite
def fork_case(draw):
    """A forked child after an OpenMP region in the parent (fault 6 while it is open)."""
    return dict(fn="fork", warm=draw(st.sampled_from(["cal_states_15", "reset", "su4", "torch"])),
                child=draw(valid_circuit(draw(st.sampled_from(ENGINES)), max_qubits=4)),
                expect="survive", known=[6])


@st.composite
def interrupt_case(draw):
    """SIGINT during a long call must raise KeyboardInterrupt soon (fault 8 while it is open)."""
    return dict(fn="interrupt", call=draw(st.sampled_from(["shots", "gates"])),
                after=draw(st.sampled_from([0.05, 0.2])), expect="survive", known=[8])


# family name -> (strategy, examples per unit of budget)
FAMILIES = {
    "states": (st.one_of(valid_circuit("cal_states_cpp"), valid_circuit("gradient_cal_states_cpp")), 10),
    "threaded_states": (st.one_of(valid_circuit("cal_states_cpp", max_qubits=15)), 1),
    "counts": (st.one_of(valid_circuit("run_cpp", max_qubits=4), valid_circuit("gradient_run_cpp", max_qubits=3)), 4),
    "invalid": (invalid_circuit(), 10),
    "hostile_tensor": (hostile_tensor(), 6),
    "hostile_buffer": (hostile_buffer(), 6),
    "hostile_arguments": (hostile_arguments(), 4),
    "run_arguments": (run_arguments(), 4),
    "record_fields": (record_fields(), 8),
    "ansatz": (ansatz_case(), 4),
    "ansatz_hostile": (ansatz_hostile(), 6),
    # 2^31 - 1 qubits: the parameter count walks every qubit before any size is checked, and
    # 2^31 - 1 repetitions of gates without parameters build until memory runs out (fault 7)
    "ansatz_sizes": (ansatz_sizes(), 0.05),
    "clifford": (clifford_case(), 4),
    "clifford_hostile": (clifford_hostile(), 4),
    "su4": (su4_case(), 3),
    "fork": (fork_case(), 0.05),
    "interrupt": (interrupt_case(), 0.02),
}
