"""Model loading through the C interface: checks in order, messages byte for
byte, ids, the per-thread last error and the library-shape variants."""
import ctypes
import math
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kelmon_c
import reference
from kelmon_c import lib

GOOD_SIMPARAMS = {"gmin": 1e-12}


def expect_failure(capfd, meta, message, recorded=True):
    """A failed load: zeroed record, the message on standard error and, when recorded,
    as the last error."""
    assert (meta.model_id, meta.num_pins, meta.num_nodes, meta.num_params, meta.num_states,
            meta.osdi_version, meta.success) == (0, 0, 0, 0, 0, 0, False)
    err = capfd.readouterr().err
    assert err == message + "\n"
    if recorded:
        assert kelmon_c.last_error_text() == message


@pytest.mark.parametrize(
    "settings, message",
    [
        (dict(analysis=3), "OSDI: unknown analysis mode"),
        (dict(analysis=3, version=9), "OSDI: unknown analysis mode"),
        (dict(temperature=0.0), "OSDI: temperature must be finite and positive (kelvin)"),
        (dict(temperature=-1.0), "OSDI: temperature must be finite and positive (kelvin)"),
        (dict(temperature=math.nan), "OSDI: temperature must be finite and positive (kelvin)"),
        (dict(temperature=math.inf), "OSDI: temperature must be finite and positive (kelvin)"),
        (dict(temperature=math.inf, version=5), "OSDI: temperature must be finite and positive (kelvin)"),
        (dict(version=1), "OSDI: unknown version 1"),
        (dict(version=2), "OSDI: unknown version 2"),
        (dict(version=6), "OSDI: unknown version 6"),
        (dict(version=0), "OSDI: unknown version 0"),
        (dict(simparams={"gmin": math.nan}), "OSDI: invalid simulator parameter"),
        (dict(simparams={"gmin": -math.inf}), "OSDI: invalid simulator parameter"),
        (dict(simparams={"gmin": math.nan}, analysis=7), "OSDI: invalid simulator parameter"),
        (dict(simparams={"": 1.0}), "OSDI: empty or duplicate simulator parameter name"),
        (dict(simparams={b"gmin": 1.0, "gmin": 2.0}), "OSDI: empty or duplicate simulator parameter name"),
    ],
)
def test_settings_are_checked_in_order(capfd, model_path, settings, message):
    meta = kelmon_c.load(model_path("linear"), **settings)
    expect_failure(capfd, meta, message)


def test_parameter_arrays_are_checked_before_anything_else(capfd, model_path):
    names = (ctypes.c_char_p * 2)(b"a", b"b")
    values = (ctypes.c_double * 2)(1.0, 2.0)
    path = os.fsencode(model_path("linear"))
    for name_array, value_array in [(names, None), (None, values), (None, None)]:
        meta = lib.load_osdi_library_with_simparams(path, 9, -1.0, 9, name_array, value_array, 2)
        expect_failure(capfd, meta, "OSDI: missing simulator parameter arrays")


def test_null_simulator_parameter_name_is_invalid(capfd, model_path):
    names = (ctypes.c_char_p * 2)(b"a", None)
    values = (ctypes.c_double * 2)(1.0, 2.0)
    meta = lib.load_osdi_library_with_simparams(os.fsencode(model_path("linear")), 4, 300.0, 1,
                                                names, values, 2)
    expect_failure(capfd, meta, "OSDI: invalid simulator parameter")


def test_accepted_edge_settings(model_path):
    path = model_path("linear")
    for settings in [dict(temperature=5e-324), dict(analysis=0), dict(analysis=2),
                     dict(simparams={"Gmin": 1.0, "gmin": 2.0})]:
        assert kelmon_c.load(path, **settings).success, settings


def test_path_failures(capfd, tmp_path):
    expect_failure(capfd, lib.load_osdi_library(None, 4), "OSDI: path is null")
    expect_failure(capfd, lib.load_osdi_library(b"/tmp/\xff\xfe.osdi", 4),
                   "OSDI: path is not valid UTF-8")
    missing = str(tmp_path / "missing.osdi")
    expect_failure(capfd, lib.load_osdi_library(missing.encode(), 4),
                   f"OSDI load error for '{missing}': {missing}: cannot open shared object file: "
                   "No such file or directory")
    not_a_library = tmp_path / "text.osdi"
    not_a_library.write_text("not an ELF file")
    expect_failure(capfd, lib.load_osdi_library(str(not_a_library).encode(), 4),
                   f"OSDI load error for '{not_a_library}': not an ELF shared object (no ELF "
                   "header)")


@pytest.mark.parametrize(
    "variant, message",
    [
        ("no_descriptors", "OSDI missing descriptor symbol: {path}: undefined symbol: OSDI_DESCRIPTORS"),
        ("version_0_3", "OSDI: library '{path}' implements OSDI 0.3, not 0.4"),
        ("null_setup_model", "OSDI missing 'setup_model_0': {path}: undefined symbol: setup_model_0"),
        ("null_setup_instance",
         "OSDI missing 'setup_instance_0': {path}: undefined symbol: setup_instance_0"),
        ("null_eval", "OSDI missing 'eval_0': {path}: undefined symbol: eval_0"),
        ("bad_node_mapping",
         "OSDI: node mapping array (offset 142, 4 nodes) does not fit in the 144-byte instance "
         "data block"),
        ("bad_collapsed",
         "OSDI: collapsed flags (offset 143, 2 pairs) do not fit in the 144-byte instance data block"),
    ],
)
def test_library_failures_are_recorded(capfd, model_path, variant, message):
    path = str(model_path(variant))
    meta = kelmon_c.load(path)
    expect_failure(capfd, meta, message.format(path=path))


@pytest.mark.parametrize(
    "variant, message",
    [
        ("null_residual_resist", "OSDI: load_residual_resist fn is null"),
        ("null_jacobian_resist", "OSDI: write_jacobian_array_resist fn is null"),
        ("null_access", "OSDI: access fn is null"),
    ],
)
def test_shape_failures_only_print(capfd, model_path, variant, message):
    kelmon_c.load(model_path("linear"), analysis=3)  # leaves a known last error
    capfd.readouterr()
    meta = kelmon_c.load(model_path(variant))
    expect_failure(capfd, meta, message, recorded=False)
    assert kelmon_c.last_error_text() == "OSDI: unknown analysis mode"


@pytest.mark.parametrize(
    "variant, settings, message",
    [
        ("linear", dict(analysis=3), "OSDI: unknown analysis mode"),
        ("missing", {}, "OSDI load error for '{path}': {path}: cannot open shared object file: "
                        "No such file or directory"),
        ("version_0_3", {}, "OSDI: library '{path}' implements OSDI 0.3, not 0.4"),
        ("null_access", {}, "OSDI: access fn is null"),  # a shape failure, which only prints
    ],
)
def test_quiet_loads_record_and_print_nothing(capfd, model_path, tmp_path, variant, settings,
                                              message):
    path = str(tmp_path / "missing.osdi") if variant == "missing" else str(model_path(variant))
    message = message.format(path=path)
    kelmon_c.load(model_path("linear"), temperature=-1.0)  # an older, other last error
    capfd.readouterr()
    meta = kelmon_c.load(path, quiet=True, **settings)
    assert (meta.model_id, meta.success) == (0, False)
    assert capfd.readouterr().err == ""
    assert kelmon_c.last_error_text() == message
    loud = kelmon_c.load(path, **settings)  # the default load prints as it always has
    assert (loud.model_id, loud.success) == (0, False)
    assert capfd.readouterr().err == message + "\n"


def test_a_quiet_load_that_succeeds_is_an_ordinary_load(model_path, capfd):
    meta = kelmon_c.load(model_path("linear"), quiet=True, simparams=GOOD_SIMPARAMS)
    assert meta.success and meta.model_id > 0 and meta.num_nodes == 2
    assert capfd.readouterr().err == ""


def test_failed_loads_use_no_id(model_path):
    first = kelmon_c.load(model_path("linear"))
    kelmon_c.load(model_path("no_descriptors"))
    kelmon_c.load(model_path("version_0_3"))
    kelmon_c.load(model_path("null_access"))
    kelmon_c.load(model_path("linear"), analysis=5)
    second = kelmon_c.load(model_path("linear"))
    assert second.model_id == first.model_id + 1


def test_ids_in_a_fresh_process_start_at_one(model_path):
    script = textwrap.dedent("""
        import sys
        import numpy as np
        sys.path.insert(0, sys.argv[3])
        import kelmon_c
        good, bad = sys.argv[1], sys.argv[2]
        print(kelmon_c.load(good).model_id, kelmon_c.load(bad).model_id, kelmon_c.load(good).model_id)
        params = np.full((2, 7), np.nan)
        print(kelmon_c.setup_batch(1, params), kelmon_c.setup_batch(99, params),
              kelmon_c.setup_batch(2, params))
    """)
    done = subprocess.run(
        [sys.executable, "-c", script, str(model_path("linear")), str(model_path("no_descriptors")),
         os.path.dirname(__file__)], capture_output=True, text=True, check=True)
    assert done.stdout.split("\n")[:2] == ["1 0 2", "1 0 2"]
    assert "osdi_setup_batch: unknown model_id=99\n" in done.stderr


def test_metadata_of_a_successful_load(model_path):
    meta = kelmon_c.load(model_path("diode"), version=4, temperature=310.0, analysis=2)
    assert (meta.num_pins, meta.num_nodes, meta.num_params, meta.num_states,
            meta.osdi_version, meta.success) == (2, 4, 10, 2, 4, True)
    assert meta.model_id >= 1
    assert lib.osdi_model_num_nodes(meta.model_id) == 4
    assert lib.osdi_model_num_nodes(0) == 0
    assert lib.osdi_model_num_nodes(meta.model_id + 1000) == 0


def test_short_load_forms_use_the_defaults(model_path):
    linear = kelmon_c.ModelLibrary(model_path("linear"))
    path = os.fsencode(model_path("linear"))
    expectations = [
        (lambda: lib.load_osdi_library(path, 4), 300.0, 0x9000),
        (lambda: lib.load_osdi_library_at_temperature(path, 4, 350.0), 350.0, 0x9000),
        (lambda: lib.load_osdi_library_with_analysis(path, 4, 320.0, 0), 320.0, 0x8800),
    ]
    for load, temperature, analysis_bits in expectations:
        meta = load()
        assert meta.success
        kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.0]], np.full((1, 7), np.nan))
        assert linear.var(ctypes.c_double, "kelmon_test_last_temperature").value == temperature
        flags = linear.var(ctypes.c_uint32, "kelmon_test_last_eval_flags").value
        assert flags & 0xF800 == analysis_bits
        assert linear.var(ctypes.c_uint32, "kelmon_test_last_simparam_count").value == 0
    assert lib.load_osdi_library(path, 5).success is False


def test_loading_the_same_path_twice_gives_independent_models(model_path):
    first = kelmon_c.load(model_path("linear"), simparams={"gmin": 0.5})
    second = kelmon_c.load(model_path("linear"))
    assert second.model_id != first.model_id
    params = np.full((1, 7), np.nan)
    with_gmin = kelmon_c.eval_stateless(first.model_id, [[1.0, 0.0]], params)
    without = kelmon_c.eval_stateless(second.model_id, [[1.0, 0.0]], params)
    assert with_gmin["currents"][0, 0] == pytest.approx(1e-3 + 0.5)
    assert without["currents"][0, 0] == pytest.approx(1e-3)


class TestLastError:
    def test_two_call_copy_and_cut(self, model_path):
        kelmon_c.load(model_path("linear"), analysis=3)
        assert lib.get_last_osdi_error(None, 0) == 27
        assert lib.get_last_osdi_error(None, 100) == 27
        copied, full, after = kelmon_c.last_error(10)
        assert (copied, full, after) == (b"OSDI: unkn", 27, b"\xab" * 4)
        copied, full, after = kelmon_c.last_error(100)
        assert copied[:27] == b"OSDI: unknown analysis mode" and full == 27
        assert copied[27:] == b"\xab" * 73
        copied, full, _ = kelmon_c.last_error(0)
        assert (copied, full) == (b"", 27)

    def test_success_keeps_the_previous_message(self, model_path):
        kelmon_c.load(model_path("linear"), version=1)
        assert kelmon_c.load(model_path("linear")).success
        assert kelmon_c.last_error_text() == "OSDI: unknown version 1"

    def test_messages_are_per_thread(self, model_path):
        seen = {}
        barrier = threading.Barrier(3)

        def fail(name, settings):
            if settings is not None:
                kelmon_c.load(model_path("linear"), **settings)
            barrier.wait()
            seen[name] = (lib.get_last_osdi_error(None, 0), kelmon_c.last_error_text())

        threads = [threading.Thread(target=fail, args=("analysis", dict(analysis=4))),
                   threading.Thread(target=fail, args=("version", dict(version=2))),
                   threading.Thread(target=fail, args=("fresh", None))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert seen == {"analysis": (27, "OSDI: unknown analysis mode"),
                        "version": (23, "OSDI: unknown version 2"),
                        "fresh": (0, "")}


class TestLibraryShapes:
    def test_only_the_first_descriptor_is_used(self, model_path):
        meta = kelmon_c.load(model_path("multi_descriptors"))
        assert meta.success and meta.num_nodes == 2 and meta.num_params == 7

    @pytest.mark.parametrize("variant", ["fallback_setup_model", "fallback_setup_instance",
                                         "fallback_eval"])
    def test_fallback_routines_serve(self, load_model, variant):
        meta, library = load_model(variant)
        before = {event: library.calls(event) for event in ("setup_model", "setup_instance", "eval")}
        out = kelmon_c.eval_stateless(meta.model_id, [[2.0, 0.5]],
                                      reference.param_row(reference.LINEAR_PARAMS, R=100.0))
        expected = reference.linear([2.0, 0.5], R=100.0)
        np.testing.assert_allclose(out["currents"][0], expected["currents"])
        for event, count in before.items():
            assert library.calls(event) == count + 1

    def test_model_log_output_is_discarded(self, load_model, model_path):
        meta, library = load_model("linear")
        kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.0]], np.full((1, 7), np.nan))
        assert library.calls("setup_model") > 0
        assert library.var(ctypes.c_uint64, "kelmon_test_model_log_calls").value == 0
        assert kelmon_c.load(model_path("no_osdi_log")).success

    def test_missing_given_flag_routines_are_replaced(self, load_model):
        meta, library = load_model("null_given_flags")
        out = kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.0]],
                                      reference.param_row(reference.LINEAR_PARAMS, R=10.0, m=2.0))
        assert out["currents"][0, 0] == pytest.approx(0.2)
        assert library.calls("given_model") == 0 and library.calls("given_instance") == 0

    def test_missing_reactive_routines(self, load_model):
        meta, _ = load_model("null_reactive")
        out = kelmon_c.eval_stateless(meta.model_id, [[0.6, 0.0, 0.55, 0.0]],
                                      np.full((1, 10), np.nan), num_states=2)
        assert np.all(out["charges"] == 0.0) and np.all(out["capacitances"] == 0.0)
        assert out["currents"][0, 0] != 0.0

    def test_version_symbols_are_optional(self, model_path):
        assert kelmon_c.load(model_path("no_version_symbols")).success
