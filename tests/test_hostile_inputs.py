"""Python code that runs during a call (a gate class's __name__, a tensor subclass's dim(), an
attribute lookup) and hostile edits of a record's buffer fields: every call either gives the
result the record had when the call began or raises, and never reads freed or foreign memory."""
import gc
import weakref

import numpy as np
import pytest
import torch  # the tensor library first: autodiff_engine links against it

import ansatz_builder as ab  # noqa: E402
import autodiff_engine as ae  # noqa: E402
import circuit_records as cr  # noqa: E402
import reference as ref  # noqa: E402
import statevector_engine as se  # noqa: E402
from conftest import circuit, instruction  # noqa: E402


def rx_state(theta):
    return ref.apply_matrix(ref.zero_state(1), ref.rx(theta), [0], 1)


# ---- ansatz_builder: the gate lists ------------------------------------------------------------

def test_gate_name_that_clears_its_list_reads_every_item():
    gates = []

    class Named(type):
        @property
        def __name__(cls):
            gates.clear()
            gc.collect()
            return "RY"

    gates.extend(Named(f"G{i}", (), {}) for i in range(3))
    cd = ab.build_n_local_data(2, gates, [], [], 1, False, "p", False, False, "")
    assert [(i.name, i.targets) for i in cd.instructions] == [("RY", [0]), ("RY", [1])] * 3
    assert cd.param_table.num_params == 6


# ---- engines: Python code inside compute_batch_size --------------------------------------------

def measured(cd):
    cd.instructions = cd.instructions + [instruction("MEASURE", [0], [0])]
    return cd


ENTRIES = {
    "cal_states_cpp": lambda cd: se.cal_states_cpp(cd),
    "run_cpp": lambda cd: se.run_cpp(measured(cd), 200, 1, 5),
    "gradient_cal_states_cpp": lambda cd: ae.gradient_cal_states_cpp(cd).detach().numpy(),
    "gradient_run_cpp": lambda cd: ae.gradient_run_cpp(measured(cd), 200, 1, 5),
}


def tensor_record(tensor):
    cd = circuit(1, [instruction("RX", [0], params=[0.7], is_parametric=True)])
    cd.use_param_tensor = True
    cd.param_tensor = tensor
    return cd


def hooked_tensor(hook):
    class Hooked(torch.Tensor):
        def dim(self):
            hook()
            return super().dim()

    return torch.tensor([[0.7]], dtype=torch.float64).as_subclass(Hooked)


def same(a, b):
    if isinstance(a, dict):
        assert a == b
    else:
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("entry", ENTRIES)
def test_tensor_whose_dim_drops_the_record_reference(entry):
    expected = ENTRIES[entry](tensor_record(torch.tensor([[0.7]], dtype=torch.float64)))
    holder = {}

    def drop():
        holder["cd"].param_tensor = None
        gc.collect()

    holder["cd"] = tensor_record(hooked_tensor(drop))
    same(ENTRIES[entry](holder["cd"]), expected)
    assert holder["cd"].param_tensor is None


@pytest.mark.parametrize("entry", ENTRIES)
def test_record_rewritten_during_the_call_does_not_reach_the_walk(entry):
    expected = ENTRIES[entry](tensor_record(torch.tensor([[0.7]], dtype=torch.float64)))
    holder = {}

    def rewrite():
        cd = holder["cd"]
        cd.instructions = [instruction("H", [0]), instruction("MEASURE", [5], [-100000]),
                           instruction("RESET", [70])]
        cd.num_qubits = 40
        cd.use_param_tensor = False

    holder["cd"] = tensor_record(hooked_tensor(rewrite))
    same(ENTRIES[entry](holder["cd"]), expected)
    assert holder["cd"].num_qubits == 40  # the hook did run


# ---- raw buffers: scalar types -----------------------------------------------------------------

def buffer_record(arr, dtype_code=None):
    cd = circuit(1, [instruction("RX", [0], is_parametric=True)])
    cd.use_param_tensor = True
    cd.set_param_buffer(arr, shape=[1, 1], dtype_code=dtype_code)
    return cd


# One element holding the value 1 in each readable type, as raw bytes.
READABLE = {
    0: np.array([1], np.uint8), 1: np.array([1], np.int8), 2: np.array([1], np.int16),
    3: np.array([1], np.int32), 4: np.array([1], np.int64), 5: np.array([1], np.float16),
    6: np.array([1], np.float32), 7: np.array([1], np.float64),
    8: np.array([1, 0], np.float16),  # complex half: real, imaginary
    9: np.array([1], np.complex64), 10: np.array([1], np.complex128), 11: np.array([True]),
    15: np.array([0x3F80], np.uint16),  # bfloat16 1.0
}


@pytest.mark.filterwarnings("ignore::UserWarning")  # complex rows lose their imaginary part
@pytest.mark.parametrize("code", READABLE)
def test_readable_buffer_types(code):
    got = ae.gradient_cal_states_cpp(buffer_record(READABLE[code], code)).numpy()
    np.testing.assert_allclose(got, rx_state(1.0), atol=1e-12)


UNREADABLE = [12, 13, 14, 16, 17, 18, 19, 127, -1]


@pytest.mark.parametrize("code", UNREADABLE)
def test_unreadable_buffer_types_are_refused_by_name(code):
    arr = np.zeros((1, 1), np.float64)
    with pytest.raises(ValueError, match=rf"param_dtype {code}\b"):
        buffer_record(arr, code)
    cd = buffer_record(arr)
    cd.param_dtype = code  # the field stays writable: the engines check it at entry
    for call in (lambda: ae.gradient_cal_states_cpp(cd),
                 lambda: ae.gradient_run_cpp(measured(cd), -1, 1, 5)):
        with pytest.raises(ValueError, match=rf"param_dtype {code}\b"):
            call()


# ---- raw buffers: the owner --------------------------------------------------------------------

def test_buffer_owner_cannot_be_dropped_from_python():
    cd = buffer_record(np.full((1, 1), 0.9))
    for drop in (lambda: delattr(cd, "_param_buffer"), lambda: setattr(cd, "_param_buffer", None)):
        with pytest.raises(AttributeError):
            drop()
    cd.__dict__["_param_buffer"] = None  # the class's property still wins
    gc.collect()
    junk = [np.full((1, 1), 5.0) for _ in range(1000)]  # would reuse freed memory
    np.testing.assert_allclose(ae.gradient_cal_states_cpp(cd).numpy(), rx_state(0.9), atol=1e-12)
    del junk


@pytest.mark.parametrize("release", ["clear", "replace", "record dies"])
def test_buffer_owner_is_released_with_the_buffer(release):
    arr = np.full((1, 1), 0.9)
    alive = weakref.ref(arr)
    cd = buffer_record(arr)
    del arr
    gc.collect()
    assert alive() is not None and cd._param_buffer is alive()
    if release == "clear":
        cd.clear_param_buffer()
        assert cd._param_buffer is None
    elif release == "replace":
        cd.set_param_buffer(np.full((1, 1), 0.2))
        np.testing.assert_allclose(ae.gradient_cal_states_cpp(cd).numpy(), rx_state(0.2), atol=1e-12)
    else:
        del cd
    gc.collect()
    assert alive() is None


def test_engine_reads_param_data_only_inside_the_buffer_the_record_holds():
    class Foreign(cr.CircuitData):
        owner = np.zeros(1)

        @property
        def _param_buffer(self):
            return Foreign.owner

    cd = Foreign()
    cd.num_qubits = 1
    cd.instructions = [instruction("RX", [0], is_parametric=True)]
    cd.use_param_tensor = True
    held = np.full((4, 1), 0.9)
    cd.set_param_buffer(held, shape=[1, 1])
    with pytest.raises(ValueError, match="param_data points outside the buffer the record holds"):
        ae.gradient_cal_states_cpp(cd)
    Foreign.owner = held[:1]  # the same memory, too short for what the fields describe
    cd.param_shape = [4, 1]
    with pytest.raises(ValueError, match="describe more than the 8 bytes"):
        ae.gradient_cal_states_cpp(cd)
    Foreign.owner = held
    np.testing.assert_allclose(ae.gradient_cal_states_cpp(cd).numpy(), rx_state(0.9), atol=1e-12)


def test_buffer_moved_under_the_record_is_refused():
    arr = np.full((1, 1), 0.9)
    cd = buffer_record(arr)
    before = arr.ctypes.data
    arr.resize((1 << 16, 1), refcheck=False)  # numpy reallocates: param_data may now dangle
    if arr.ctypes.data == before:
        np.testing.assert_allclose(ae.gradient_cal_states_cpp(cd).numpy(), rx_state(0.9), atol=1e-12)
    else:
        with pytest.raises(ValueError, match="param_data points outside"):
            ae.gradient_cal_states_cpp(cd)
