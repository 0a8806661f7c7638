"""Batch handles: preparing, counting, freeing and evaluating from voltages alone."""
import threading

import numpy as np
import pytest

import kelmon_c
from kelmon_c import UNTOUCHED, lib
from reference import DIODE_PARAMS, NAN, param_row
from test_evaluation import diode_batch


@pytest.fixture
def diode(load_model):
    meta, library = load_model("diode")
    return meta


def untouched(out):
    return all(np.all(array == UNTOUCHED) for array in out.values())


class TestLifecycle:
    def test_ids_counts_and_freeing(self, capfd, diode):
        params = diode_batch(5)[1]
        first = kelmon_c.setup_batch(diode.model_id, params)
        assert kelmon_c.setup_batch(999999, params) == 0
        assert capfd.readouterr().err == "osdi_setup_batch: unknown model_id=999999\n"
        second = kelmon_c.setup_batch(diode.model_id, params[:2])
        assert second == first + 1
        assert (lib.osdi_handle_num_devices(first), lib.osdi_handle_num_devices(second)) == (5, 2)
        assert lib.osdi_handle_num_nodes(first) == lib.osdi_model_num_nodes(diode.model_id) == 4
        lib.osdi_free_handle_ffi(first)
        lib.osdi_free_handle_ffi(first)
        lib.osdi_free_handle_ffi(123456789)
        assert capfd.readouterr().err == ""
        assert (lib.osdi_handle_num_devices(first), lib.osdi_handle_num_nodes(first)) == (0, 0)
        assert lib.osdi_handle_num_devices(second) == 2
        third = kelmon_c.setup_batch(diode.model_id, params)
        assert third == second + 1
        for handle in (second, third):
            lib.osdi_free_handle_ffi(handle)

    def test_zero_devices_make_a_handle_that_cannot_be_evaluated(self, capfd, diode):
        handle = kelmon_c.setup_batch(diode.model_id, np.empty((0, 10)))
        assert handle != 0 and lib.osdi_handle_num_devices(handle) == 0
        out = kelmon_c.eval_handle(handle, np.ones((2, 4)), num_states=2)
        assert untouched(out)
        assert capfd.readouterr().err == (
            "osdi handle-eval: num_devices=2 must be a positive multiple of "
            "handle.num_devices=0\n")
        lib.osdi_free_handle_ffi(handle)

    @pytest.mark.parametrize("devices, model_size_note", [(2**62, "overflow"), (2**40, "memory")])
    def test_impossible_sizes_fail_cleanly(self, capfd, diode, devices, model_size_note):
        handle = lib.osdi_setup_batch_ffi(diode.model_id, devices, 0, None)
        assert handle == 0
        line = capfd.readouterr().err.splitlines()[-1]  # a sanitizer may warn before it
        assert line.startswith("osdi_setup_batch: ")
        assert ("address space" in line) == (model_size_note == "overflow")

    def test_zero_width_parameter_rows_use_the_defaults(self, diode):
        v = np.array([[0.7, 0.0, 0.65, 0.1]] * 3)
        handle = lib.osdi_setup_batch_ffi(diode.model_id, 3, 0, None)
        out = kelmon_c.eval_handle(handle, v, num_states=2)
        expected = kelmon_c.eval_stateless(diode.model_id, v, np.full((3, 10), NAN), num_states=2)
        np.testing.assert_array_equal(out["currents"], expected["currents"])
        lib.osdi_free_handle_ffi(handle)


class TestEvaluation:
    @pytest.mark.parametrize("residual_only", [False, True])
    def test_matches_stateless_evaluation(self, diode, residual_only):
        voltages, params = diode_batch(50, seed=3)
        handle = kelmon_c.setup_batch(diode.model_id, params)
        out = kelmon_c.eval_handle(handle, voltages, num_states=2, residual_only=residual_only)
        expected = kelmon_c.eval_stateless(diode.model_id, voltages, params, num_states=2,
                                           residual_only=residual_only)
        assert set(out) == set(expected)
        for name in out:
            np.testing.assert_array_equal(out[name], expected[name])
        lib.osdi_free_handle_ffi(handle)

    def test_multiples_reuse_the_prepared_devices(self, diode):
        voltages, params = diode_batch(4, seed=5)
        handle = kelmon_c.setup_batch(diode.model_id, params)
        sweep = np.concatenate([voltages, voltages, voltages * 0.9])
        out = kelmon_c.eval_handle(handle, sweep, num_states=2)
        expected = kelmon_c.eval_stateless(diode.model_id, sweep, np.tile(params, (3, 1)),
                                           num_states=2)
        for name in out:
            np.testing.assert_array_equal(out[name], expected[name])
        np.testing.assert_array_equal(out["currents"][:4], out["currents"][4:8])
        lib.osdi_free_handle_ffi(handle)

    def test_repeatable_overwriting_and_independent_of_the_pool(self, diode, threshold):
        voltages, params = diode_batch(64, seed=11)
        handle = kelmon_c.setup_batch(diode.model_id, params)
        results = []
        for setting in ("100000", "0", None):
            threshold(setting)
            garbage = {name: np.full_like(array, -2.5) for name, array in
                       kelmon_c.outputs(64, 4, 2).items()}
            results.append(kelmon_c.eval_handle(handle, voltages, num_states=2, out=garbage))
        for other in results[1:]:
            for name in other:
                np.testing.assert_array_equal(other[name], results[0][name])
        assert np.all(results[0]["new_state"] == 0.0)
        lib.osdi_free_handle_ffi(handle)

    def test_set_up_on_the_pool_gives_the_same_devices(self, diode, threshold):
        voltages, params = diode_batch(40, seed=2)
        outs = []
        for setting in ("100000", "0"):
            threshold(setting)
            handle = kelmon_c.setup_batch(diode.model_id, params)
            threshold("100000")
            outs.append(kelmon_c.eval_handle(handle, voltages, num_states=2))
            lib.osdi_free_handle_ffi(handle)
        for name in outs[0]:
            np.testing.assert_array_equal(outs[0][name], outs[1][name])

    @pytest.mark.parametrize("residual_only", [False, True])
    def test_refused_calls_touch_nothing(self, capfd, diode, residual_only):
        handle = kelmon_c.setup_batch(diode.model_id, diode_batch(3)[1])
        cases = [
            (123456789, 3, 4, "osdi handle-eval: unknown handle_id=123456789\n"),
            (123456789, 3, 0, "osdi handle-eval: unknown handle_id=123456789\n"),
            (handle, 4, 4, "osdi handle-eval: num_devices=4 must be a positive multiple of "
                           "handle.num_devices=3\n"),
            (handle, 3, 0, "osdi handle-eval: num_nodes=0\n"),
            (handle, 0, 4, ""),
        ]
        for handle_id, rows, nodes, message in cases:
            out = kelmon_c.outputs(rows, 4, 2, residual_only)
            kelmon_c.eval_handle(handle_id, np.ones((rows, 4)), num_states=2,
                                 residual_only=residual_only, num_nodes=nodes, out=out)
            assert untouched(out)
            assert capfd.readouterr().err == message
        lib.osdi_free_handle_ffi(handle)

    def test_concurrent_evaluation_of_one_handle(self, diode, threshold):
        threshold("8")
        voltages, params = diode_batch(24, seed=9)
        handle = kelmon_c.setup_batch(diode.model_id, params)
        baseline = kelmon_c.eval_handle(handle, voltages, num_states=2)
        mismatches = []

        def work(scale):
            sweep = np.concatenate([voltages] * scale)
            for _ in range(15):
                out = kelmon_c.eval_handle(handle, sweep, num_states=2)
                mismatches.extend(name for name in out if not np.array_equal(
                    out[name], np.concatenate([baseline[name]] * scale)))

        threads = [threading.Thread(target=work, args=(scale,)) for scale in (1, 2, 3, 1)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert mismatches == []
        lib.osdi_free_handle_ffi(handle)

    def test_parameters_are_applied_once(self, load_model):
        meta, library = load_model("diode")
        handle = kelmon_c.setup_batch(meta.model_id, np.stack([param_row(DIODE_PARAMS, Rs=4.0)] * 6))
        before = library.calls("setup_instance"), library.calls("access")
        for _ in range(3):
            kelmon_c.eval_handle(handle, np.ones((12, 4)) * 0.3, num_states=2)
        assert (library.calls("setup_instance"), library.calls("access")) == before
        lib.osdi_free_handle_ffi(handle)
