"""The four XLA FFI handlers called by the real JAX runtime inside jit."""
import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import kelmon
import kelmon_c
from test_evaluation import diode_batch

jax.config.update("jax_enable_x64", True)
pytestmark = pytest.mark.jax

TARGETS = {
    "kelmon_test_eval": kelmon.batched_osdi_eval,
    "kelmon_test_residual_eval": kelmon.batched_osdi_residual_eval,
    "kelmon_test_eval_handle": kelmon.batched_osdi_eval_handle,
    "kelmon_test_residual_eval_handle": kelmon.batched_osdi_residual_eval_handle,
}
FULL = ("currents", "conductances", "charges", "capacitances", "new_state")
RESIDUAL = ("currents", "charges", "new_state")


@pytest.fixture(scope="module", autouse=True)
def registered():
    for name, capsule in TARGETS.items():
        jax.ffi.register_ffi_target(name, capsule(), platform="cpu")


def result_shapes(devices, nodes, states, names, square=True):
    widths = {"currents": (nodes,), "charges": (nodes,), "new_state": (states,),
              "conductances": (nodes, nodes) if square else (nodes * nodes,),
              "capacitances": (nodes, nodes) if square else (nodes * nodes,)}
    return tuple(jax.ShapeDtypeStruct((devices, *widths[name]), jnp.float64) for name in names)


def call(target, operands, shapes):
    return jax.jit(lambda *args: jax.ffi.ffi_call(target, shapes)(*args))(*operands)


def stateless(model_id, voltages, params, states, residual=False, shapes=None, ids=None):
    names = RESIDUAL if residual else FULL
    shapes = shapes or result_shapes(len(voltages), voltages.shape[1], states, names)
    ids = np.array([model_id], np.uint32) if ids is None else ids
    outs = call("kelmon_test_residual_eval" if residual else "kelmon_test_eval",
                (ids, voltages, params, np.zeros((len(voltages), states))), shapes)
    return dict(zip(names, (np.asarray(o) for o in outs)))


def by_handle(handle, voltages, states, residual=False, shapes=None):
    names = RESIDUAL if residual else FULL
    shapes = shapes or result_shapes(len(voltages), voltages.shape[1], states, names)
    outs = call("kelmon_test_residual_eval_handle" if residual else "kelmon_test_eval_handle",
                (np.array([handle], np.uint64), voltages, np.zeros((len(voltages), states))),
                shapes)
    return dict(zip(names, (np.asarray(o) for o in outs)))


@pytest.fixture(scope="module")
def diode(model_path):
    meta = kelmon.load_osdi_library(str(model_path("diode")))
    voltages, params = diode_batch(37, seed=4)
    handle = kelmon_c.setup_batch(meta.model_id, params)
    yield meta, voltages, params, handle
    kelmon.osdi_free_handle(handle)


def assert_same(got, expected):
    for name in got:
        np.testing.assert_array_equal(got[name].reshape(expected[name].shape[0], -1),
                                      expected[name].reshape(expected[name].shape[0], -1), name)


@pytest.mark.parametrize("residual", [False, True])
def test_results_equal_the_c_interface(diode, residual):
    meta, voltages, params, handle = diode
    expected = kelmon_c.eval_stateless(meta.model_id, voltages, params, 2, residual)
    assert_same(stateless(meta.model_id, voltages, params, 2, residual), expected)
    assert_same(by_handle(handle, voltages, 2, residual), expected)
    sweep = np.concatenate([voltages, voltages * 0.5])
    expected_sweep = kelmon_c.eval_stateless(meta.model_id, sweep, np.tile(params, (2, 1)), 2,
                                             residual)
    assert_same(by_handle(handle, sweep, 2, residual), expected_sweep)


def test_only_the_first_id_is_read_and_flat_jacobians_are_fine(diode):
    meta, voltages, params, _ = diode
    ids = np.array([meta.model_id, 999, 7], np.uint32)
    flat = result_shapes(len(voltages), 4, 2, FULL, square=False)
    got = stateless(meta.model_id, voltages, params, 2, shapes=flat, ids=ids)
    assert_same(got, kelmon_c.eval_stateless(meta.model_id, voltages, params, 2))


def test_zero_devices(diode):
    meta, _, _, handle = diode
    got = stateless(meta.model_id, np.zeros((0, 4)), np.zeros((0, 10)), 2)
    assert got["currents"].shape == (0, 4)
    assert by_handle(handle, np.zeros((0, 4)), 2)["conductances"].shape == (0, 4, 4)


def raises(message, function, *args, **kwargs):
    with pytest.raises(Exception, match=message) as caught:
        function(*args, **kwargs)
    return caught


MODEL_WIDTH = r"OSDI voltage width must equal model\.num_nodes \(all raw nodes\)"
HANDLE_WIDTH = r"OSDI voltage width must equal handle model\.num_nodes \(all raw nodes\)"
CLOSED = (r"OSDI handle id 987654321 is not a live batch handle: its batch was closed "
          r"\(or never prepared\)")


def test_width_errors(diode):
    meta, voltages, params, handle = diode
    raises(MODEL_WIDTH, stateless, meta.model_id, voltages[:, :3], params, 2)
    raises(MODEL_WIDTH, stateless, 4000000, voltages, params, 2, residual=True)
    raises(HANDLE_WIDTH, by_handle, handle, voltages[:, :2], 2)
    raises(CLOSED, by_handle, 987654321, voltages, 2, residual=True)  # not live: no width


def test_shape_errors(diode):
    meta, voltages, params, handle = diode
    n = len(voltages)
    full = result_shapes(n, 4, 2, FULL)
    cases = [
        (r"OSDI voltages must have rank 2 \(devices, values\), got shape \(148,\)",
         lambda: call("kelmon_test_eval", (np.array([meta.model_id], np.uint32), voltages.ravel(),
                                           params, np.zeros((n, 2))), full)),
        (r"OSDI model_id_buf must hold at least one id",
         lambda: stateless(meta.model_id, voltages, params, 2, ids=np.zeros(0, np.uint32))),
        (r"OSDI params must have 37 rows like voltages, got shape \(36, 10\)",
         lambda: stateless(meta.model_id, voltages, params[:-1], 2)),
        (r"OSDI params must have rank 2 \(devices, values\), got shape \(37, 10, 1\)",
         lambda: stateless(meta.model_id, voltages, params[:, :, None], 2)),
        (r"OSDI old_state must have rank 2",
         lambda: call("kelmon_test_eval", (np.array([meta.model_id], np.uint32), voltages, params,
                                           np.zeros(n)), full)),
        (r"OSDI result conductances must hold 37 x 16 = 592 elements, got shape \(37, 4, 3\)",
         lambda: stateless(meta.model_id, voltages, params, 2, shapes=full[:1] + (
             jax.ShapeDtypeStruct((n, 4, 3), jnp.float64),) + full[2:])),
        (r"OSDI result new_state must hold 37 x 3 = 111 elements, got shape \(37, 2\)",
         lambda: call("kelmon_test_eval", (np.array([meta.model_id], np.uint32), voltages, params,
                                           np.zeros((n, 3))), full)),
        (r"OSDI result currents must hold 37 x 4 = 148 elements, got shape \(36, 4\)",
         lambda: by_handle(handle, voltages, 2, residual=True, shapes=result_shapes(
             n - 1, 4, 2, ("currents",)) + result_shapes(n, 4, 2, ("charges", "new_state")))),
        (r"OSDI voltages rows \(36\) must be a multiple of the handle's device count \(37\)",
         lambda: by_handle(handle, voltages[:-1], 2)),
        (r"OSDI model id 4000000 is not loaded",
         lambda: stateless(4000000, np.zeros((3, 0)), np.zeros((3, 1)), 1)),
        (CLOSED, lambda: by_handle(987654321, np.zeros((3, 0)), 1)),
    ]
    for message, attempt in cases:
        raises(message, attempt)


def test_binding_rejects_wrong_types_and_arity(diode):
    meta, voltages, params, handle = diode
    n = len(voltages)
    full = result_shapes(n, 4, 2, FULL)
    state = np.zeros((n, 2))
    for operands, shapes in [
        ((np.array([meta.model_id], np.int32), voltages, params, state), full),
        ((np.array([meta.model_id], np.uint32), voltages.astype(np.float32), params, state), full),
        ((np.array([meta.model_id], np.uint32), voltages, params, state), full[:4]),
    ]:
        with pytest.raises(Exception):
            call("kelmon_test_eval", operands, shapes)
    with pytest.raises(Exception):
        call("kelmon_test_eval_handle", (np.array([handle], np.uint32), voltages, state), full)


def test_handlers_from_several_xla_threads(diode):
    meta, voltages, params, handle = diode
    expected = kelmon_c.eval_stateless(meta.model_id, voltages, params, 2)

    @jax.jit
    def many(v):
        outs = []
        for k in range(6):
            scaled = v * (1.0 + 0.0 * k)
            outs.append(jax.ffi.ffi_call("kelmon_test_eval_handle", result_shapes(
                len(voltages), 4, 2, FULL))(np.array([handle], np.uint64), scaled,
                                            jnp.zeros((len(voltages), 2))))
        return outs

    errors = []

    def run():
        try:
            for outs in many(voltages):
                assert_same(dict(zip(FULL, (np.asarray(o) for o in outs))), expected)
        except Exception as error:  # collected and re-raised on the main thread
            errors.append(error)

    threads = [threading.Thread(target=run) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
