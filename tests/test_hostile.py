"""Hostile inputs as properties: whatever a caller hands the loader, the batch
functions or the XLA handlers, the result is a success or the right refusal, never a
crash (the sanitizer runs make out-of-bounds access fatal)."""
import ctypes
import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import kelmon_c
from reference import DIODE_PARAMS
from test_evaluation import diode_batch

SETTINGS = settings(max_examples=int(os.environ.get("KELMON_HYPOTHESIS_EXAMPLES", "120")),
                    deadline=None, suppress_health_check=list(HealthCheck))

names = st.one_of(st.sampled_from(["gmin", "Gmin", "tnom", "", "scale"]),
                  st.text(min_size=0, max_size=6).filter(lambda n: "\0" not in n))
values = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-5, 5))
load_settings = st.fixed_dictionaries({
    "simparams": st.lists(st.tuples(names, values), max_size=4),
    "analysis": st.one_of(st.integers(0, 4), st.integers(0, 2**32 - 1)),
    "temperature": st.one_of(st.floats(), st.sampled_from([300.0, 5e-324, 0.0, -1.0])),
    "version": st.one_of(st.sampled_from([3, 4, 4, 5]), st.integers(0, 2**32 - 1)),
    "path": st.sampled_from(["linear", "linear_v03", "missing", "no_descriptors"]),
})


def expected_failure(case, path):
    """The loader's first failing check for these settings, or None for success."""
    seen = set()
    for name, value in case["simparams"]:
        if not math.isfinite(value):
            return "OSDI: invalid simulator parameter"
        if name == "" or name.encode() in seen:
            return "OSDI: empty or duplicate simulator parameter name"
        seen.add(name.encode())
    if case["analysis"] > 2:
        return "OSDI: unknown analysis mode"
    if not (math.isfinite(case["temperature"]) and case["temperature"] > 0):
        return "OSDI: temperature must be finite and positive (kelvin)"
    if case["version"] not in (3, 4, 5):
        return f"OSDI: unknown version {case['version']}"
    if case["path"] == "missing":
        return f"OSDI load error for '{path}': {path}: cannot open shared object file"
    if case["path"] == "no_descriptors":
        return f"OSDI missing descriptor symbol: {path}: undefined symbol: OSDI_DESCRIPTORS"
    library_version = 3 if case["path"] == "linear_v03" else 4
    if library_version != case["version"]:
        return (f"OSDI: library '{path}' implements OSDI 0.{library_version}, "
                f"not 0.{case['version']}")
    return None


@SETTINGS
@given(case=load_settings)
def test_loader_success_or_the_right_message(model_path, tmp_path_factory, case):
    path = (str(tmp_path_factory.getbasetemp() / "missing.osdi") if case["path"] == "missing"
            else str(model_path(case["path"])))
    before = kelmon_c.load(model_path("linear")).model_id
    meta = _load_raw(path, case)
    expected = expected_failure(case, path)
    if expected is None:
        assert meta.success and meta.model_id == before + 1
        return
    assert not meta.success and meta.model_id == 0
    assert kelmon_c.last_error_text().startswith(expected)
    assert kelmon_c.load(model_path("linear")).model_id == before + 1  # no id used up


def _load_raw(path, case):
    count = len(case["simparams"])
    name_array = (ctypes.c_char_p * count)(*[name.encode() for name, _ in case["simparams"]])
    value_array = (ctypes.c_double * count)(*[float(v) for _, v in case["simparams"]])
    return kelmon_c.lib.load_osdi_library_with_simparams(
        os.fsencode(path), case["version"], case["temperature"], case["analysis"],
        name_array if count else None, value_array if count else None, count)


@SETTINGS
@given(devices=st.integers(0, 40), width=st.integers(0, 14), residual_only=st.booleans(),
       threshold=st.sampled_from([None, "0", "7", "100000"]), seed=st.integers(0, 2**16))
def test_batches_of_any_row_width_agree_with_single_devices(load_model, monkeypatch, devices,
                                                            width, residual_only, threshold,
                                                            seed):
    if threshold is None:
        monkeypatch.delenv("TEVRA_PARALLEL_THRESHOLD", raising=False)
    else:
        monkeypatch.setenv("TEVRA_PARALLEL_THRESHOLD", threshold)
    meta, _ = load_model("diode")
    voltages, full_params = diode_batch(max(devices, 1), seed=seed)
    voltages = voltages[:devices]
    params = np.zeros((devices, width))
    shared = min(width, len(DIODE_PARAMS))
    params[:, :shared] = full_params[:devices, :shared]
    params[:, DIODE_PARAMS.index("id"):] = 1.0  # the opvar and anything past the row: ignored
    out = kelmon_c.eval_stateless(meta.model_id, voltages, params, 2, residual_only)
    handle = kelmon_c.setup_batch(meta.model_id, params) if devices else 0
    for d in range(devices):
        alone = kelmon_c.eval_stateless(meta.model_id, voltages[d:d + 1], params[d:d + 1], 2,
                                        residual_only)
        for name in alone:
            np.testing.assert_array_equal(out[name][d], alone[name][0])
    if handle:
        repeated = kelmon_c.eval_handle(handle, np.concatenate([voltages] * 2), 2, residual_only)
        for name in out:
            np.testing.assert_array_equal(repeated[name][devices:], out[name])
        kelmon_c.lib.osdi_free_handle_ffi(handle)


MUTATIONS = [None, None, "id type", "no id", "operand type", "operand shape", "result shape",
             "result type", "result count"]
shapes = st.lists(st.integers(0, 4), min_size=0, max_size=3).map(tuple)


@pytest.mark.jax
@settings(max_examples=int(os.environ.get("KELMON_HYPOTHESIS_EXAMPLES", "120")) // 2,
          deadline=None, suppress_health_check=list(HealthCheck))
@given(handle_form=st.booleans(), full=st.booleans(), data=st.data())
def test_xla_handlers_refuse_or_answer(load_model, handle_form, full, data):
    """A well-formed call, then at most one thing about it made wrong."""
    import jax
    import jax.numpy as jnp

    import kelmon

    jax.config.update("jax_enable_x64", True)
    meta, _ = load_model("diode")
    target = {(False, True): "hostile_eval", (False, False): "hostile_residual",
              (True, True): "hostile_handle", (True, False): "hostile_handle_residual"}
    capsules = {"hostile_eval": kelmon.batched_osdi_eval,
                "hostile_residual": kelmon.batched_osdi_residual_eval,
                "hostile_handle": kelmon.batched_osdi_eval_handle,
                "hostile_handle_residual": kelmon.batched_osdi_residual_eval_handle}
    for name, capsule in capsules.items():
        jax.ffi.register_ffi_target(name, capsule(), platform="cpu")
    prepared = kelmon_c.setup_batch(meta.model_id, np.full((2, 10), np.nan))
    rows = data.draw(st.sampled_from([0, 2, 4] if handle_form else [0, 1, 3]))
    states = data.draw(st.integers(0, 3))
    ident = np.array([prepared if handle_form else meta.model_id],
                     np.uint64 if handle_form else np.uint32)
    inputs = [np.full((rows, 4), 0.5)]
    if not handle_form:
        inputs.append(np.full((rows, data.draw(st.integers(0, 12))), np.nan))
    inputs.append(np.zeros((rows, states)))
    widths = [(4,), (4, 4), (4,), (4, 4), (states,)] if full else [(4,), (4,), (states,)]
    results = [jax.ShapeDtypeStruct((rows, *width), jnp.float64) for width in widths]

    mutation = data.draw(st.sampled_from(MUTATIONS))
    if mutation == "id type":
        ident = ident.astype(data.draw(st.sampled_from([np.int32, np.uint32, np.uint64])))
    elif mutation == "no id":
        ident = ident[:0]
    elif mutation in ("operand type", "operand shape"):
        k = data.draw(st.integers(0, len(inputs) - 1))
        kind = data.draw(st.sampled_from([np.float32, np.uint32])) if mutation == "operand type" \
            else np.float64
        shape = inputs[k].shape if mutation == "operand type" else data.draw(shapes)
        inputs[k] = np.zeros(shape, kind)
    elif mutation in ("result shape", "result type"):
        k = data.draw(st.integers(0, len(results) - 1))
        results[k] = jax.ShapeDtypeStruct(
            data.draw(shapes) if mutation == "result shape" else results[k].shape,
            jnp.float64 if mutation == "result shape" else jnp.float32)
    elif mutation == "result count":
        results = results[:-1] if data.draw(st.booleans()) else results + results[:1]

    call = jax.jit(lambda *args: jax.ffi.ffi_call(target[handle_form, full], results)(*args))
    valid = _is_valid_call(handle_form, full, ident, inputs, results, prepared_devices=2)
    event("well-formed call" if valid else "malformed call")
    try:
        outs = jax.block_until_ready(call(ident, *inputs))
        if valid and rows:  # the answer is the engine's
            voltages = inputs[0]
            expected = kelmon_c.eval_handle(prepared, voltages, states, not full) if handle_form \
                else kelmon_c.eval_stateless(meta.model_id, voltages, inputs[1], states, not full)
            # The handlers check a result's element count, not its shape: the values come
            # in row order whatever shape the buffer was given.
            currents = np.asarray(outs[0]).reshape(expected["currents"].shape)
            np.testing.assert_array_equal(currents, expected["currents"])
    except Exception as error:  # a refusal must be an argument error, not a crash
        assert not valid, f"a well-formed call was refused: {error}"
        assert "INVALID_ARGUMENT" in str(error), str(error)
    finally:
        kelmon_c.lib.osdi_free_handle_ffi(prepared)


def _is_valid_call(handle_form, full, ident, inputs, results, prepared_devices):
    """Whether the call keeps the handlers' contract (so it must succeed)."""
    id_type = np.uint64 if handle_form else np.uint32
    if ident.dtype != id_type or ident.size == 0:
        return False
    if any(a.dtype != np.float64 or a.ndim != 2 for a in inputs):
        return False
    voltages, state = inputs[0], inputs[-1]
    rows = voltages.shape[0]
    if voltages.shape[1] != 4 or any(a.shape[0] != rows for a in inputs):
        return False
    if handle_form and rows % prepared_devices:
        return False
    widths = [4, 16, 4, 16, state.shape[1]] if full else [4, 4, state.shape[1]]
    if len(results) != len(widths):
        return False
    return all(r.dtype == np.float64 and int(np.prod(r.shape)) == rows * width
               for r, width in zip(results, widths))
