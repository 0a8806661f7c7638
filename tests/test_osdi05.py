"""OSDI 0.5 libraries built from the hand-written models: the same physics as the 0.4
builds byte for byte, descriptors read as far as the library declares them, and modules
that need a transient host refused by name."""
import numpy as np
import pytest

import kelmon
import kelmon_c
from kelmon_c import lib
from test_osdi03 import mixed_diode_batch
from test_sparse import bits, collapsing_rows


def load_pair(load_model, name, **settings):
    """(0.4 model, 0.5 model, 0.5 library) of the same physics."""
    old, _ = load_model(name, **settings)
    new, library = load_model(f"{name}_v05", version=5, **settings)
    assert new.osdi_version == 5
    return old, new, library


@pytest.mark.parametrize("analysis", [0, 1, 2])
def test_diode_identical_to_the_0_4_build(load_model, analysis):
    old, new, _ = load_pair(load_model, "diode", analysis=analysis)
    voltages, params = mixed_diode_batch()
    results = []
    for model in (old, new):
        handle = kelmon_c.setup_batch(model.model_id, params)
        results.append([kelmon_c.eval_stateless(model.model_id, voltages, params, 2),
                        kelmon_c.eval_stateless(model.model_id, voltages, params, 2, True),
                        kelmon_c.eval_handle(handle, voltages, 2),
                        kelmon_c.eval_handle_sparse(handle, model.model_id, voltages)])
        lib.osdi_free_handle_ffi(handle)
    for old_out, new_out in zip(*results):
        for key in old_out:
            np.testing.assert_array_equal(bits(new_out[key]), bits(old_out[key]), err_msg=key)


def test_mosfet_sparse_identical_to_the_0_4_build(load_model):
    old, new, _ = load_pair(load_model, "mosfet", analysis=2)
    rows = collapsing_rows("mosfet", old)
    voltages = np.random.default_rng(5).uniform(-0.4, 1.1, (rows.shape[0], old.num_nodes))
    outs = []
    for model in (old, new):
        handle = kelmon_c.setup_batch(model.model_id, rows)
        outs.append((kelmon_c.eval_handle_sparse(handle, model.model_id, voltages),
                     kelmon_c.sparse_pattern(handle, model.model_id, rows.shape[0])))
        lib.osdi_free_handle_ffi(handle)
    for part in (0, 1):
        for key in outs[0][part]:
            np.testing.assert_array_equal(outs[1][part][key], outs[0][part][key], err_msg=key)


def test_tables_match_and_structure_is_read(load_model):
    old, new, _ = load_pair(load_model, "diode")
    for reader in ("get_resistive_mask", "get_resist_jac_pairs", "get_react_jac_pairs",
                   "get_collapsible_pairs", "get_param_flags", "get_param_names",
                   "get_node_flows", "get_noise_sources"):
        assert getattr(kelmon, reader)(new.model_id) == getattr(kelmon, reader)(old.model_id)
    assert kelmon.get_module_name(new.model_id) == "kelmon_test_model"
    assert kelmon.get_module_flags(new.model_id) == 0


def test_every_device_gets_its_row_as_entity_seed(load_model):
    meta, library = load_model("linear_v05", version=5)
    seeds = library.var(kelmon_c.c_uint64, "kelmon_test_entity_seed_sum")
    rows = np.full((7, meta.num_params), np.nan)
    voltages = np.zeros((7, meta.num_nodes))
    for evaluate in (lambda: kelmon_c.eval_stateless(meta.model_id, voltages, rows),
                     lambda: lib.osdi_free_handle_ffi(kelmon_c.setup_batch(meta.model_id, rows))):
        seeds.value = 0
        evaluate()
        assert seeds.value == sum(range(7))


@pytest.mark.parametrize("variant, flags", [
    ("v05_later_revision", 0),            # a larger declared descriptor: its extra fields unread
    ("v05_transitions_undeclared", 0),    # transitions past the declared size do not exist
    ("v05_transitions_cut", 0),           # nor those whose count the size covers but in part
    ("v05_abstime_compact", 17),          # $abstime (read as 0) and the compact-model flag
])
def test_loads(load_model, variant, flags):
    meta, _ = load_model(variant, version=5)
    assert kelmon.get_module_flags(meta.model_id) == flags
    out = kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.25]],
                                  np.full((1, meta.num_params), np.nan))
    assert out["currents"][0, 0] == pytest.approx(0.75 / 1000.0)


@pytest.mark.parametrize("variant, message", [
    ("v05_short_descriptor",
     "OSDI: library '{path}' declares a 312-byte descriptor; OSDI 0.5 descriptors have at least 360"),
    ("v05_no_descriptor_size", "OSDI: library '{path}' declares no OSDI_DESCRIPTOR_SIZE"),
    ("v05_absdelays", "OSDI: module 'kelmon_test_model' uses 2 absolute delays (absdelay), which "
                      "kelmon does not host"),
    ("v05_transitions", "OSDI: module 'kelmon_test_model' uses 3 transition filters, which kelmon "
                        "does not host"),
    ("v05_transitions_exact", "OSDI: module 'kelmon_test_model' uses 3 transition filters, which "
                              "kelmon does not host"),
    ("v05_hidden_state", "OSDI: module 'kelmon_test_model' keeps hidden state, which kelmon does "
                         "not host"),
    ("v05_initial_step", "OSDI: module 'kelmon_test_model' needs a call at the initial time step, "
                         "which kelmon does not host"),
    ("v05_final_step", "OSDI: module 'kelmon_test_model' needs a call at the final time step, "
                       "which kelmon does not host"),
])
def test_refusals(capfd, model_path, variant, message):
    path = str(model_path(variant))
    before = kelmon_c.load(model_path("linear")).model_id
    meta = kelmon_c.load(path, version=5)
    expected = message.format(path=path)
    assert not meta.success and meta.model_id == 0
    assert capfd.readouterr().err == expected + "\n"
    assert kelmon_c.last_error_text() == expected
    assert kelmon_c.load(model_path("linear")).model_id == before + 1  # no id used up


@pytest.mark.parametrize("variant, version, found, wanted", [
    ("linear_v05", 4, "0.5", "0.4"), ("linear", 5, "0.4", "0.5"), ("linear_v03", 5, "0.3", "0.5"),
    ("version_1_5", 5, "1.5", "0.5")])
def test_version_mismatch_messages(capfd, model_path, variant, version, found, wanted):
    path = str(model_path(variant))
    assert not kelmon_c.load(path, version=version).success
    message = f"OSDI: library '{path}' implements OSDI {found}, not {wanted}"
    assert capfd.readouterr().err == message + "\n"


@pytest.mark.parametrize("variant, declared", [
    ("linear_v03", 3), ("linear", 4), ("linear_v05", 5), ("version_0_3", 3),
    ("no_version_symbols", 0), ("v05_absdelays", 5), ("version_1_5", 0)])
def test_declared_version_is_read_silently(capfd, model_path, variant, declared):
    kelmon_c.load(model_path("linear"), analysis=9)  # a last error that must stay
    capfd.readouterr()
    assert lib.osdi_library_declared_version(str(model_path(variant)).encode()) == declared
    assert capfd.readouterr() == ("", "")
    assert kelmon_c.last_error_text() == "OSDI: unknown analysis mode"


def test_declared_version_of_what_is_no_library(capfd, tmp_path):
    text = tmp_path / "notes.osdi"
    text.write_text("not a library")
    for path in (text, tmp_path / "missing.osdi", tmp_path):
        assert lib.osdi_library_declared_version(str(path).encode()) == 0
    assert lib.osdi_library_declared_version(None) == 0
    assert capfd.readouterr() == ("", "")


@pytest.mark.jax
def test_jax_layer_loads_each_version_silently(capfd, model_path):
    import kelmon_jax as kj

    for variant, version in (("diode_v03", 3), ("diode", 4), ("diode_v05", 5)):
        capfd.readouterr()
        model = kj.load(model_path(variant))
        assert model.osdi_version == version
        assert capfd.readouterr() == ("", "")
    with pytest.raises(kj.LoadError, match="uses 2 absolute delays"):
        kj.load(model_path("v05_absdelays"))
