"""Fuzz worker: rebuilds one case (tests/fuzz/cases.py) in this process, calls the function and
checks the outcome. `execute(case)` returns a short description of what happened and raises
`Mismatch` when the outcome breaks the case's expectation. The campaign runs it in a process of
its own, so a crash here ends only this process."""
import gc
import math
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import numpy as np  # noqa: E402
import torch  # noqa: E402  (the tensor library first: autodiff_engine links against it)

import ansatz_builder as ab  # noqa: E402
import autodiff_engine as ae  # noqa: E402
import circuit_records as cr  # noqa: E402
import clifford_builder as cb  # noqa: E402
import reference as ref  # noqa: E402
import statevector_engine as se  # noqa: E402
import su4_builder as su4  # noqa: E402
from conftest import circuit, instruction  # noqa: E402
from mt19937 import uniform_draws  # noqa: E402
from test_ansatz_builder import model as ansatz_model  # noqa: E402
from test_autodiff_engine import oracle_gate, terminal_counts  # noqa: E402
from test_clifford_builder import reproduce as clifford_reproduce  # noqa: E402
from test_su4_builder import unitary as su4_unitary  # noqa: E402

FUNCTIONS = {"cal_states_cpp": se.cal_states_cpp, "run_cpp": se.run_cpp,
             "gradient_cal_states_cpp": ae.gradient_cal_states_cpp,
             "gradient_run_cpp": ae.gradient_run_cpp}
TOL = {False: 1e-10, True: 1e-4}


class Mismatch(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Mismatch(message)


# ---- records --------------------------------------------------------------------------------

def parameter_table(param):
    """The three-axis table [rows, batch, 4] of a tensor-mode case, in its own scalar type."""
    rng = np.random.default_rng(param["seed"])
    return rng.uniform(-np.pi, np.pi, (param["rows"], param["batch"], 4)).astype(param["dtype"])


def build_record(case):
    cd = circuit(case["n"], [instruction(**ins) for ins in case["ins"]])
    param = case.get("param")
    if param and param["via"] in ("tensor", "buffer"):
        table = parameter_table(param)
        cd.use_param_tensor = True
        if param["via"] == "tensor":
            cd.param_tensor = torch.tensor(table)
        else:
            cd.set_param_buffer(table)
    return cd


def snapshot(cd):
    """Everything a caller can read back from a record."""
    ins = [(i.name, i.targets, i.ctrls, i.params, i.is_parametric, i.dagger, i.ctrl_state,
            i.matrix, i.param_name) for i in cd.instructions]
    return (cd.num_qubits, ins, cd.use_param_tensor, id(cd.param_tensor), cd.param_shape,
            cd.param_dtype, cd.has_param_data)


def plain(ins):
    """An instruction as the reference reads it."""
    return dict(name=ins["name"], targets=ins.get("targets", []), ctrls=ins.get("ctrls", []),
                params=ins.get("params", []), dagger=ins.get("dagger", False),
                ctrl_state=ins.get("ctrl_state", ""))


def value_batches(case):
    """Batches of a value-mode record: from the first parametric instruction."""
    first = next((i for i in case["ins"] if i.get("is_parametric")), None)
    if first is None:
        return 0
    k, n = ref.param_count(first["name"]), len(first.get("params", []))
    return n // k if k and k < n and n % k == 0 else 0


# ---- oracles --------------------------------------------------------------------------------

def oracle_states(case):
    """The reference final state of every batch, and the batch count."""
    n, ins = case["n"], case["ins"]
    param = case.get("param")
    if case["fn"] == "cal_states_cpp":
        batches = value_batches(case)
        return [ref.simulate([plain(i) for i in ins], n, b) for b in range(max(batches, 1))], batches
    if param:
        table = parameter_table(param).astype(np.float64)
        batches = param["batch"] if param["rows"] and param["batch"] > 1 else 0
    else:
        batches = value_batches(case)
    states = []
    for b in range(max(batches, 1)):
        state, row = ref.zero_state(n), 0
        for i in ins:
            if i["name"] in ("MEASURE", "RESET", "BARRIER", "QIF", "QWHILE"):
                continue
            k = ref.param_count(i["name"])
            if param:
                values = list(table[row, b, :k]) if i.get("is_parametric") else []
                row += bool(i.get("is_parametric"))
            else:
                values = ref.batch_slice(i["name"], i.get("params", []), b)
            state = oracle_gate(state, plain(i), n, values, not param)
        states.append(state)
    return states, batches


def as_rows(out, batches):
    out = out.detach().numpy() if isinstance(out, torch.Tensor) else out
    return list(out) if batches >= 2 else [out]


def check_states(case, out):
    want, batches = oracle_states(case)
    dim = 2 ** case["n"]
    check(tuple(out.shape) == ((batches, dim) if batches >= 2 else (dim,)),
          f"shape {tuple(out.shape)}, want {batches} batches of {dim}")
    for b, (got, exp) in enumerate(zip(as_rows(out, batches), want)):
        err = float(np.max(np.abs(got - exp))) if dim else 0.0
        check(err <= TOL[case["f32"]] * (1 + len(case["ins"])), f"batch {b}: max error {err:g}")


def check_counts(case, out):
    fn, n, ins = case["fn"], case["n"], [plain(i) for i in case["ins"]]
    shots, num_cbits, seed = case["shots"], case["num_cbits"], case["seed"]
    batches = value_batches(case) if not case.get("param") else (
        case["param"]["batch"] if case["param"]["rows"] and case["param"]["batch"] > 1 else 0)
    per_batch = out if batches >= 2 else [out]
    check(isinstance(out, list if batches >= 2 else dict), f"result type {type(out).__name__}")
    check(len(per_batch) == max(batches, 1), f"{len(per_batch)} count dicts for {batches} batches")
    for counts in per_batch:
        check(sum(counts.values()) == max(shots, 0), f"counts sum to {sum(counts.values())}")
        check(all(len(k) == num_cbits and set(k) <= {"0", "1"} for k in counts), f"keys {list(counts)[:4]}")
    if seed < 0:
        return
    mid = ref.has_mid_circuit_ops(ins)
    resets = any(i["name"] == "RESET" and i["targets"] for i in ins)
    if fn == "run_cpp":
        final = None
        if case["f32"]:
            if mid or resets:
                return  # single-precision draws near a boundary may differ from the double oracle
            final = lambda b, state: as_rows(se.cal_states_cpp(build_record(case), True), batches)[b]
        want = ref.run_shots(ins, n, shots, num_cbits, uniform_draws(seed), batches, final)
    elif mid:
        if case["f32"] or case.get("param"):
            return
        want = ref.run_shots(ins, n, shots, num_cbits, uniform_draws(seed), batches)
    else:
        if resets:
            return  # the final-state path draws its RESETs from the thread's own generator
        state = ae.gradient_cal_states_cpp(build_record(case), case["f32"])
        states = list(state) if batches >= 2 else [state]
        pairs = ref.measure_map(ins, num_cbits)
        want = terminal_counts(states, max(shots, 0), num_cbits, pairs, seed) if shots > 0 else [{}] * len(states)
    check(per_batch == want, f"seeded counts differ: got {per_batch}, want {want}")


def check_ansatz(case, out):
    want, num = ansatz_model(case["n"], case["rotation"], case["entanglement"], case["types"],
                             case["reps"], case["final"], case["prefix"])
    got = [(i.name, i.ctrls, i.targets, i.param_name) for i in out.instructions]
    check(got == want, "n-local gates differ from the model")
    check(out.param_table.num_params == num and out.num_qubits == case["n"], "n-local record fields")


def check_clifford(case, out):
    got = [(i.name, i.ctrls, i.targets) for i in out.instructions]
    if case["fn"] == "build_random_clifford_data":
        want = clifford_reproduce(case["n"], case["num_gates"], case["gates"], case["seed"])[0]
    else:
        upper = {"cx": "CX", "cz": "CZ", "cy": "CY", "x": "X", "y": "Y", "z": "Z", "h": "H", "s": "S"}
        want = []
        for name, q in zip(case["names"], case["indices"]):
            if name in ("cx", "cz", "cy"):
                want.append((upper[name], [q[0]], [q[1]]))
            elif name == "swap":
                want.append(("SWAP", [], list(q)))
            else:
                want.append((upper.get(name, "SDG"), [], [q[0]]))
    check(got == want, "Clifford gates differ from the reproduction")
    check(out.num_qubits == case["n"], "Clifford qubit count")


def check_su4(case, out):
    n = case["n"]
    check(len(out) == max(n * int(n / 2), 0), f"{len(out)} operations")
    for i, op in enumerate(out[:40]):
        check(op.name == "su4" and len(op.targets) == 1 and len(op.ctrls) == 1, "operation layout")
        q0, q1 = op.ctrls[0], op.targets[0]
        check(q0 != q1 and 0 <= q0 < n and 0 <= q1 < n, f"pair {q0}, {q1}")
        got = np.array(op.matrix).reshape(4, 4).T
        check(np.allclose(got, su4_unitary(case["seed"], i), atol=1e-12), f"unitary {i}")


# ---- hostile objects ------------------------------------------------------------------------

def bad_instructions():
    return [instruction("MEASURE", [0], [-100000]), instruction("X", [1 << 20]),
            instruction("CX", [3], [3])]


def edit_record(cd, edit):
    """What Python code run in the middle of an engine call does to the record."""
    if edit == "drop_tensor":
        cd.param_tensor = None
    elif edit == "replace_tensor":
        cd.param_tensor = torch.zeros(1)
    elif edit == "bad_instructions":
        cd.instructions = bad_instructions()
    elif edit == "grow_qubits":
        cd.num_qubits = 24
        cd.instructions = [instruction("X", [23]), instruction("MEASURE", [23], [23])]
    elif edit == "shrink_qubits":
        cd.num_qubits = 1
    elif edit == "tensor_mode_off":
        cd.use_param_tensor = False
    elif edit == "clear_buffer":
        cd.clear_param_buffer()
    elif edit == "raise":
        raise KeyError("hostile")


def lie(kind, truth):
    return {"truth": truth, "huge": 2**40, "negative": -7, "float": 2.5, "string": "3",
            "int32_wrap": 2**32 + 2}.get(kind, truth) if kind != "raise" else (_ for _ in ()).throw(OSError("lie"))


def hostile_tensor(cd, param):
    table = torch.tensor(parameter_table(param))
    state = {"calls": 0}

    class Hostile(torch.Tensor):
        def dim(self):
            real = super().dim()
            if param["method"] == "dim":
                return self._act(real)
            return real

        def size(self, *args):
            real = super().size(*args)
            if param["method"] == "size":
                return self._act(real)
            return real

        def _act(self, real):
            state["calls"] += 1
            if state["calls"] == param["calls"]:
                edit_record(cd, param["edit"])
                gc.collect()
            return lie(param["lie"], real)

    cd.use_param_tensor = True
    cd.param_tensor = table.as_subclass(Hostile)


def hostile_buffer(cd, param):
    dtype = np.dtype(param["dtype"])
    arr = np.arange(int(np.prod(param["shape"])) if param["shape"] else 1).astype(dtype)
    arr = arr.reshape(param["shape"] or (1,))
    cd.use_param_tensor = param["use"]
    try:
        cd.set_param_buffer(arr, shape=param["declared"], dtype_code=param["code"])
    except Exception:
        pass
    del arr
    action = param["action"]
    if action == "del_owner":
        try:
            del cd._param_buffer
        except AttributeError:  # the owner may be kept where Python cannot drop it
            pass
    elif action in ("del_nbytes", "fake_nbytes"):
        try:
            if action == "fake_nbytes":
                cd._param_buffer_nbytes = 2**62
            else:
                del cd._param_buffer_nbytes
        except AttributeError:
            pass
    if action in ("del_nbytes", "fake_nbytes", "reshape"):
        try:
            cd.param_shape = param["new_shape"]
        except (ValueError, TypeError):
            pass
    elif action in ("clear", "clear_twice"):
        cd.clear_param_buffer()
        if action == "clear_twice":
            cd.clear_param_buffer()
    elif action == "reset_buffer":
        cd.set_param_buffer(np.zeros(2, dtype=np.float32))
    gc.collect()


class Mutator:
    """An argument whose conversion (__index__, __bool__) edits the record first."""

    def __init__(self, cd, edit, value):
        self.cd, self.edit, self.value = cd, edit, value

    def __index__(self):
        edit_record(self.cd, self.edit)
        return self.value

    def __bool__(self):
        edit_record(self.cd, self.edit)
        return bool(self.value % 2)


def odd_tensor(kind):
    return {"none": None, "list": [1.0, 2.0], "ndarray": np.zeros((2, 1, 3)),
            "int_tensor": torch.ones(3, 1, 4, dtype=torch.int64),
            "complex_tensor": torch.ones(3, 1, 4, dtype=torch.complex128),
            "empty": torch.zeros(0), "scalar": torch.tensor(1.0), "four_axis": torch.zeros(2, 2, 2, 2),
            "grad": torch.zeros(4, 2, 4, requires_grad=True),
            "strided": torch.zeros(4, 6, 8)[:, ::3, ::2], "bool_tensor": torch.ones(3, 2, dtype=torch.bool),
            "half_tensor": torch.ones(3, 1, 4, dtype=torch.float16)}[kind]


class LongList(list):
    def __len__(self):
        return 2**40


class NegativeList(list):
    def __len__(self):
        return -1


def apply_field(cd, op, index, value):
    """One attribute write of a record_fields case; a refused write is fine."""
    instructions = cd.instructions
    try:
        if op in ("params", "ctrl_state", "name", "targets", "ctrls", "is_parametric", "dagger", "matrix"):
            if not instructions:
                return
            ins = instructions[index % len(instructions)]
            setattr(ins, op, value)
            cd.instructions = instructions
        elif op in ("num_qubits", "param_shape", "param_dtype", "use_param_tensor"):
            setattr(cd, op, value)
        elif op == "param_tensor":
            cd.param_tensor = odd_tensor(value)
        elif op == "param_table":
            table = cr.ParameterTable()
            table.entries = [cr.ParameterEntry() for _ in range(value)]
            cd.param_table = table
        elif op == "instructions_list":
            items = [instruction("X", [0]), instruction("RX", [0], params=0.5, is_parametric=True)]
            if value == "long_len":
                cd.instructions = LongList(items)
            elif value == "negative_len":
                cd.instructions = NegativeList(items)
            elif value == "mutating_getitem":
                class Mutating(list):
                    def __getitem__(self, i):
                        cd.instructions = bad_instructions()
                        self.clear()
                        return instruction("H", [0])
                cd.instructions = Mutating(items)
            elif value == "not_instructions":
                cd.instructions = [1, "X", None]
            else:
                cd.instructions = []
    except (TypeError, ValueError, RuntimeError, MemoryError, OverflowError, IndexError):
        pass


class NameItem:
    """A gate class stand-in whose __name__ runs code."""

    def __init__(self, name, action, lists):
        self.name, self.action, self.lists = name, action, lists

    @property
    def __name__(self):
        own, other = self.lists
        action = self.action
        if action == "clear_own":
            own.clear()
        elif action == "replace_own":
            own[:] = [NameItem("X", "none", self.lists) for _ in range(3)]
        elif action == "del_own":
            del own[0]
        elif action == "append_own":
            own.append(NameItem("H", "none", self.lists))
        elif action == "clear_other":
            other.clear()
        elif action == "raise":
            raise AttributeError("__name__")
        elif action == "non_str":
            return 5
        elif action == "gc":
            gc.collect()
        return self.name


class MutatingStr(str):
    pass


def ansatz_call(case):
    h = case.get("hostile")
    rotation, entanglement = [], []
    lists = {"rotation": (rotation, entanglement), "entanglement": (entanglement, rotation)}
    for target, names in ((rotation, case["rotation"]), (entanglement, case["entanglement"])):
        for j, name in enumerate(names):
            which = "rotation" if target is rotation else "entanglement"
            action = h["action"] if h and h["which"] == which and j == h["item"] % max(len(names), 1) else "none"
            target.append(NameItem(name, action, lists[which]) if h else type(name, (), {}))
    types = list(case["types"])
    if h and types:
        kind = h["types_item"]
        types[0] = {"str": types[0], "int": 5, "bytes": types[0].encode(),
                    "mutating_str": MutatingStr(types[0])}[kind]
    return ab.build_n_local_data(case["n"], rotation, entanglement, types, case["reps"], False,
                                 case["prefix"], case["final"], False, "")


class ListLen(list):
    def __len__(self):
        return 2**40


class ListGetitem(list):
    def __getitem__(self, i):
        self.clear()
        gc.collect()
        return "h"


class TupleIter(tuple):
    def __iter__(self):
        yield "h"
        yield 5


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        gc.collect()
        return 1


def clifford_container(case, items):
    item = case["item"]
    items = [{"str": s, "str_sub": MutatingStr(s), "int": 3, "bytes": s.encode(), "index_obj": Index(s)}[item]
             for s in items]
    return {"list": items, "tuple": tuple(items), "list_sub_len": ListLen(items),
            "list_sub_getitem": ListGetitem(items), "tuple_sub_iter": TupleIter(items), "str": "all",
            "set": set(map(str, items)), "none": None, "int": 7}[case["container"]]


# ---- fork and Ctrl-C -----------------------------------------------------------------------

def warm_up(kind):
    if kind == "cal_states_15":
        se.cal_states_cpp(circuit(15, [dict(name="H", targets=[q]) for q in range(15)]))
    elif kind == "reset":
        se.cal_states_cpp(circuit(2, [dict(name="H", targets=[0]), dict(name="RESET", targets=[0])]))
    elif kind == "su4":
        su4.build_qv_op_list(8, 0, 1)
    else:
        torch.ones(1000, 1000).sum()


def fork_call(case):
    warm_up(case["warm"])
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        try:
            warm_up(case["warm"])  # the child's first parallel region (or tensor operation)
            execute(case["child"])
            os._exit(0)
        except BaseException:
            os._exit(3)
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, f"forked child status {status}")
            return "child ok"
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise Mismatch("forked child hangs")


def interrupt_call(case):
    if case["call"] == "shots":
        # about 2 s each when Ctrl-C waits for the end of the call
        cd = circuit(1, [dict(name="H", targets=[0]), dict(name="MEASURE", targets=[0])])
        call = lambda: se.run_cpp(cd, 2**26, 1, 1)  # noqa: E731
    else:
        cd = circuit(14, [dict(name="RX", targets=[q % 14], params=[0.1]) for q in range(60000)])
        call = lambda: se.cal_states_cpp(cd)  # noqa: E731
    # from another process: a thread of this one would wait for the interpreter lock the call holds
    killer = subprocess.Popen(["/bin/sh", "-c", f"sleep {case['after']}; kill -INT {os.getpid()}"])
    start, end, raised = time.monotonic(), None, False
    try:
        call()
        end = time.monotonic()
        time.sleep(0.5)  # an interrupt the call ignored arrives here
    except KeyboardInterrupt:
        raised = end is None
        end = end or time.monotonic()
    late = end - start - case["after"]
    killer.wait()
    check(raised and late < 1.0, f"Ctrl-C answered after {late:.1f} s (raised in the call: {raised})")
    return "interrupted"


# ---- one case -----------------------------------------------------------------------------------

def call_engine(case):
    cd = build_record(case)
    param = case.get("param") or {}
    if param.get("via") == "hostile_tensor":
        hostile_tensor(cd, param)
    elif param.get("via") == "hostile_buffer":
        hostile_buffer(cd, param)
    for op, index, value in case.get("ops", []):
        apply_field(cd, op, index, value)
    args = [case["f32"]]
    if case["fn"] in ("run_cpp", "gradient_run_cpp"):
        args = [case["shots"], case["num_cbits"], case["seed"], case["f32"]]
    if "args" in case:
        a = case["args"]
        position = {"shots": 0, "num_cbits": 1, "seed": 2, "f32": len(args) - 1}[a["which"]]
        args[position] = Mutator(cd, a["edit"], a["value"])
    before = snapshot(cd) if case["expect"] != "survive" else None
    try:
        out = FUNCTIONS[case["fn"]](cd, *args)
    except Exception as e:
        check(case["expect"] != "oracle", f"valid circuit raised {type(e).__name__}: {e}")
        if before is not None:
            check(snapshot(cd) == before, "a failed call changed the record")
        return f"raised {type(e).__name__}"
    check(case["expect"] != "raise", f"invalid circuit ({case.get('corruption')}) returned a result")
    if before is not None:
        check(snapshot(cd) == before, "the call changed the record")
    if case["expect"] == "oracle":
        (check_states if case["fn"].endswith("states_cpp") else check_counts)(case, out)
    return "returned"


def call_builder(case):
    fn = case["fn"]
    if fn == "build_n_local_data":
        return ansatz_call(case), check_ansatz
    if fn == "build_random_clifford_data":
        gates = case["gates"] if "container" not in case else clifford_container(case, case["gates"])
        return cb.build_random_clifford_data(case["n"], case["num_gates"], gates, case["seed"]), check_clifford
    if fn == "build_random_clifford_from_indices":
        names = case["names"] if "container" not in case else clifford_container(case, case["names"])
        return cb.build_random_clifford_from_indices(case["n"], names, case["indices"]), check_clifford
    return getattr(su4, fn)(case["n"], case["ignored"], case["seed"]), check_su4


def execute(case):
    if case["fn"] == "fork":
        return fork_call(case)
    if case["fn"] == "interrupt":
        return interrupt_call(case)
    if case["fn"] in FUNCTIONS:
        result = call_engine(case)
    else:
        try:
            out, checker = call_builder(case)
        except Exception as e:
            check(case["expect"] != "oracle", f"valid call raised {type(e).__name__}: {e}")
            return f"raised {type(e).__name__}"
        if case["expect"] == "oracle":
            checker(case, out)
        result = "returned"
    return result


def limit_memory(extra_bytes):
    """Cap the address space a little above what the imports took, so a size the engines admit
    by mistake fails in the allocator instead of paging the machine out. Not under ASan, whose
    shadow memory is a huge reservation of its own."""
    import resource
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra_bytes, resource.RLIM_INFINITY))


def serve(conn, stderr_path):
    """Worker loop: one case per message, answered with (status, text)."""
    fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(fd, 2)
    os.close(fd)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    limit_memory(int(os.environ.get("FUZZ_MEMORY_GIB", "2")) << 30)
    gc.freeze()  # the hostile cases collect often; the imported modules need no scan
    conn.send("ready")
    while True:
        try:
            case = conn.recv()
        except EOFError:
            return
        try:
            conn.send(("ok", execute(case)))
        except Mismatch as e:
            conn.send(("mismatch", str(e)))
        except BaseException as e:  # a harness failure is reported, not hidden
            conn.send(("error", f"{type(e).__name__}: {e}"))
