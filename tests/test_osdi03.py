"""OSDI 0.3 libraries: the same physics as the 0.4 builds, byte for byte."""
import re

import numpy as np
import pytest

import kelmon
import kelmon_c
from kelmon_c import lib
from reference import DIODE_PARAMS, param_row
from test_evaluation import diode_batch



def pair(load_model, name, **settings):
    """(0.4 model, 0.3 model) of the same physics."""
    new, _ = load_model(name, **settings)
    old, library = load_model(f"{name}_v03", version=3, **settings)
    assert old.osdi_version == 3
    return new, old, library


def mixed_diode_batch():
    voltages, params = diode_batch(40, seed=17)
    params[::4, DIODE_PARAMS.index("Rs")] = 0.0  # inner anode collapsed onto the anode
    params[1::3, DIODE_PARAMS.index("bulk_grounded")] = 1  # bulk node tied to ground
    return voltages, params


@pytest.mark.parametrize("analysis", [0, 1, 2])
@pytest.mark.parametrize("residual_only", [False, True])
def test_identical_to_the_0_4_build(load_model, analysis, residual_only):
    new, old, _ = pair(load_model, "diode", analysis=analysis)
    voltages, params = mixed_diode_batch()
    handles = [kelmon_c.setup_batch(model.model_id, params) for model in (new, old)]
    sweep = np.concatenate([voltages, voltages * 0.7])
    results = []
    for model, handle in zip((new, old), handles):
        results.append([
            kelmon_c.eval_stateless(model.model_id, voltages, params, 2, residual_only),
            kelmon_c.eval_handle(handle, sweep, 2, residual_only),
        ])
        lib.osdi_free_handle_ffi(handle)
    for new_out, old_out in zip(*results):
        for name in new_out:
            np.testing.assert_array_equal(old_out[name], new_out[name], err_msg=name)
    if analysis != 0 and not residual_only:
        assert np.any(results[1][0]["capacitances"] != 0.0)


def test_linear_model_and_given_flags(load_model):
    new, old, library = pair(load_model, "linear")
    row = param_row(["R", "C", "tag", "m", "nf", "i", "hidden"], R=50.0, m=2.0, nf=3.0)
    given_before = library.calls("given_model") + library.calls("given_instance")
    outs = [kelmon_c.eval_stateless(m.model_id, [[1.0, 0.25]], row) for m in (new, old)]
    for name in outs[0]:
        np.testing.assert_array_equal(outs[1][name], outs[0][name])
    assert library.calls("given_model") + library.calls("given_instance") == given_before


@pytest.mark.parametrize("variant, version, found, wanted", [
    ("diode_v03", 4, "0.3", "0.4"), ("diode", 3, "0.4", "0.3")])
def test_version_mismatch_messages(capfd, model_path, variant, version, found, wanted):
    path = str(model_path(variant))
    meta = kelmon_c.load(path, version=version)
    message = f"OSDI: library '{path}' implements OSDI {found}, not {wanted}"
    assert not meta.success
    assert capfd.readouterr().err == message + "\n"
    assert kelmon_c.last_error_text() == message


def test_library_shape_failures(capfd, model_path):
    kelmon_c.load(model_path("linear"), analysis=9)
    capfd.readouterr()
    assert not kelmon_c.load(model_path("v03_null_jacobian_resist"), version=3).success
    assert capfd.readouterr().err == "OSDI: load_jacobian_resist fn is null\n"
    assert kelmon_c.last_error_text() == "OSDI: unknown analysis mode"
    path = str(model_path("v03_bad_jacobian_pointers"))
    assert not kelmon_c.load(path, version=3).success
    assert re.fullmatch(r"OSDI: Jacobian pointer array \(offset \d+, 10 entries\) does not fit in "
                        r"the \d+-byte instance data block", kelmon_c.last_error_text())


def test_missing_reactive_routines_and_fallbacks(load_model):
    meta, _ = load_model("v03_null_reactive", version=3)
    out = kelmon_c.eval_stateless(meta.model_id, *diode_batch(4), num_states=2)
    assert np.all(out["charges"] == 0.0) and np.all(out["capacitances"] == 0.0)
    fallback, _ = load_model("v03_fallbacks", version=3)
    reference, _ = load_model("diode")
    voltages, params = diode_batch(4)
    a = kelmon_c.eval_stateless(fallback.model_id, voltages, params, 2)
    b = kelmon_c.eval_stateless(reference.model_id, voltages, params, 2)
    np.testing.assert_array_equal(a["conductances"], b["conductances"])


def test_tables_and_report(capfd, load_model):
    new, old, _ = pair(load_model, "diode")
    for reader in ("get_resistive_mask", "get_resist_jac_pairs", "get_react_jac_pairs",
                   "get_collapsible_pairs", "get_param_flags", "get_param_names"):
        assert getattr(kelmon, reader)(old.model_id) == getattr(kelmon, reader)(new.model_id)
    reports = []
    for model in (new, old):
        lib.dump_model_info(model.model_id)
        reports.append(capfd.readouterr().out.splitlines())
    differing = [(a, b) for a, b in zip(*reports) if a != b]
    assert [a.split()[0] for a, _ in differing] == ["===", "instance_size=144"]  # pointers
    assert "  num_resist_jac=10 num_react_jac=4" in reports[1]


@pytest.mark.jax
def test_module_handlers_and_jax_layer(model_path):
    import jax
    import kelmon_jax as kj

    jax.config.update("jax_enable_x64", True)
    meta = kelmon.load_osdi_library(str(model_path("diode_v03")), version=3)
    assert meta.success and meta.osdi_version == 3
    old = kj.load(model_path("diode_v03"))  # version read from the library's symbols
    new = kj.load(model_path("diode"))
    assert (old.osdi_version, new.osdi_version) == (3, 4)
    voltages, params = mixed_diode_batch()
    for a, b in zip(jax.jit(old.evaluate)(voltages, params), jax.jit(new.evaluate)(voltages, params)):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    with old.prepare(params) as batch:
        np.testing.assert_array_equal(batch.evaluate(voltages).conductances,
                                      new.evaluate(voltages, params).conductances)
    with pytest.raises(kj.LoadError, match="implements OSDI 0.3, not 0.4"):
        kj.load(model_path("diode_v03"), version=4)
