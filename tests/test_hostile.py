"""Hostile inputs as properties: whatever a caller hands the loader, the batch
functions or the XLA handlers, the result is a success or the right refusal, never a
crash (the sanitizer runs make out-of-bounds access fatal)."""
import ctypes
import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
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
    if case["version"] == 5:
        return "OSDI: version V05 not yet implemented"
    if case["version"] not in (3, 4):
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


dtypes = st.sampled_from([np.float64, np.float64, np.float64, np.float32, np.uint32, np.int32,
                          np.uint64])
shapes = st.lists(st.integers(0, 4), min_size=0, max_size=3).map(tuple)


@pytest.mark.jax
@settings(max_examples=int(os.environ.get("KELMON_HYPOTHESIS_EXAMPLES", "120")) // 2,
          deadline=None, suppress_health_check=list(HealthCheck))
@given(handle_form=st.booleans(), full=st.booleans(), data=st.data())
def test_xla_handlers_refuse_or_answer(load_model, handle_form, full, data):
    import jax
    import jax.numpy as jnp

    import kelmon

    jax.config.update("jax_enable_x64", True)
    meta, _ = load_model("diode")
    names = {(False, True): "hostile_eval", (False, False): "hostile_residual",
             (True, True): "hostile_handle", (True, False): "hostile_handle_residual"}
    capsules = {"hostile_eval": kelmon.batched_osdi_eval,
                "hostile_residual": kelmon.batched_osdi_residual_eval,
                "hostile_handle": kelmon.batched_osdi_eval_handle,
                "hostile_handle_residual": kelmon.batched_osdi_residual_eval_handle}
    for name, capsule in capsules.items():
        jax.ffi.register_ffi_target(name, capsule(), platform="cpu")
    prepared = kelmon_c.setup_batch(meta.model_id, np.full((2, 10), np.nan))
    rows = data.draw(st.sampled_from([0, 1, 2, 3, 4]))
    plausible = st.sampled_from([(rows, 4), (rows, 10), (rows, 2), (rows,), (rows, 4, 4)])
    operand_shape = st.one_of(plausible, shapes)
    ident = np.array([prepared if handle_form else meta.model_id],
                     data.draw(st.sampled_from([np.uint64 if handle_form else np.uint32,
                                                np.int32, np.uint64, np.uint32])))
    if data.draw(st.booleans()):
        ident = ident[:0]
    operands = [ident]
    for _ in range(2 if handle_form else 3):
        operands.append(np.zeros(data.draw(operand_shape), data.draw(dtypes)) + 0.5)
    result_count = (5 if full else 3) + data.draw(st.sampled_from([0, 0, 0, -1, 1]))
    results = [jax.ShapeDtypeStruct(data.draw(st.one_of(plausible, shapes)),
                                    data.draw(st.sampled_from([jnp.float64, jnp.float64,
                                                               jnp.float32])))
               for _ in range(max(result_count, 0))]
    call = jax.jit(lambda *args: jax.ffi.ffi_call(names[handle_form, full], results)(*args))
    try:
        jax.block_until_ready(call(*operands))
    except Exception as error:  # a refusal must be an argument error, not a crash
        text = str(error)
        assert "INVALID_ARGUMENT" in text or "Wrong number" in text or "dtype" in text.lower() \
            or "shape" in text.lower() or "rank" in text.lower(), text
    finally:
        kelmon_c.lib.osdi_free_handle_ffi(prepared)
