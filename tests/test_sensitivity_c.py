"""Parameter sensitivities through the C interface: derivatives of our Verilog-A diode
against its closed form, the statuses next to a bound and where node collapsing
changes, refusals by name, prepared batches left as they were."""
from __future__ import annotations

from ctypes import POINTER, c_uint8, c_uint32

import numpy as np
import pytest

import kelmon_c
import zoo

lib = kelmon_c.lib
K_BOLTZMANN, Q_ELECTRON = 1.3806488e-23, 1.602176565e-19
TEMPERATURE = 300.0
VT = K_BOLTZMANN * TEMPERATURE / Q_ELECTRON
# Parameter ids of tests/va/diode_rs.va (the compiler puts $mfactor first).
MFACTOR, AREA, IS, N, RS = 0, 1, 2, 3, 4
NUM_PARAMS = 8


@pytest.fixture(scope="module")
def diode():
    meta = kelmon_c.load(zoo.compile_va("diode_rs"), version=5, temperature=TEMPERATURE,
                         analysis=0)
    assert meta.success, kelmon_c.last_error_text()
    return meta


def row(values: dict[int, float]) -> np.ndarray:
    """A parameter row of the diode: NaN (default) but for values by parameter id."""
    params = np.full(NUM_PARAMS, np.nan)
    for index, value in values.items():
        params[index] = value
    return params


def sensitivities(model_id, voltages, params, wrt):
    voltages, params = np.ascontiguousarray(voltages), np.ascontiguousarray(params)
    devices, nodes = voltages.shape
    wrt = np.array(wrt, np.uint32)
    d_currents = np.full((devices, len(wrt), nodes), kelmon_c.UNTOUCHED)
    d_charges = np.full_like(d_currents, kelmon_c.UNTOUCHED)
    status = np.full((devices, len(wrt)), 99, np.uint32)
    lib.batched_osdi_param_sensitivity_ffi(
        model_id, devices, nodes, params.shape[1], kelmon_c._ptr(voltages), kelmon_c._ptr(params),
        wrt.ctypes.data_as(POINTER(c_uint32)), len(wrt), kelmon_c._ptr(d_currents),
        kelmon_c._ptr(d_charges), status.ctypes.data_as(POINTER(c_uint32)))
    return d_currents, d_charges, status


def junction_derivatives(vd, saturation, emission):
    """d I / d is and d I / d n of is (exp(vd / (n vt)) - 1)."""
    x = vd / (emission * VT)
    return np.exp(x) - 1.0, -saturation * np.exp(x) * x / emission


# Forward bias: in reverse bias the junction current is -is whatever n is, and d I / d n
# (~1e-18 A there) drowns in the rounding of the current itself (eps |I| / step).
VOLTAGES = np.array([[0.75, 0.0, 0.7], [0.4, 0.1, 0.35], [0.15, 0.0, 0.15], [0.62, 0.0, 0.6]])


@pytest.mark.parametrize("saturation, emission", [(1e-14, 1.0), (3e-12, 1.7), (2e-16, 0.8)])
def test_diode_derivatives_match_the_closed_form(diode, saturation, emission):
    params = np.tile(row({IS: saturation, N: emission, RS: 25.0}), (4, 1))
    d_currents, d_charges, status = sensitivities(diode.model_id, VOLTAGES, params, [IS, N, RS])
    assert (status == 0).all()
    vd = VOLTAGES[:, 2] - VOLTAGES[:, 1]
    by_is, by_n = junction_derivatives(vd, saturation, emission)
    # The junction current leaves the inner anode (node 2) and enters the cathode (node 1).
    np.testing.assert_allclose(d_currents[:, 0, 1], -by_is, rtol=1e-8)
    np.testing.assert_allclose(d_currents[:, 1, 1], -by_n, rtol=1e-8)
    series = VOLTAGES[:, 0] - VOLTAGES[:, 2]
    np.testing.assert_allclose(d_currents[:, 2, 0], -series / 25.0**2, rtol=1e-8)
    assert (d_charges == 0).all()


def test_a_parameter_left_at_its_default_is_stepped_from_the_default(diode):
    given = sensitivities(diode.model_id, VOLTAGES, np.tile(row({N: 1.0, RS: 5.0}), (4, 1)),
                          [N])
    params = np.tile(row({RS: 5.0}), (4, 1))  # n left at its default, 1.0
    default = sensitivities(diode.model_id, VOLTAGES, params, [N])
    np.testing.assert_array_equal(default[0], given[0])
    assert (default[2] == 0).all()


def test_next_to_a_bound_the_difference_is_one_sided(diode):
    """n is declared in [0.5, 10]: at 0.5 a step down is out of bounds, at 10 a step up."""
    params = np.tile(row({IS: 1e-14, N: 0.5, RS: 10.0}), (4, 1))
    params[1:, N] = [10.0, 1.0, 10.0]
    d_currents, _, status = sensitivities(diode.model_id, VOLTAGES, params, [N])
    assert status[:, 0].tolist() == [1, 2, 0, 2]
    vd = VOLTAGES[:, 2] - VOLTAGES[:, 1]
    by_n = junction_derivatives(vd, 1e-14, params[:, N])[1]
    np.testing.assert_allclose(d_currents[:, 0, 1], -by_n, rtol=1e-8)


def test_a_step_that_changes_node_collapsing_gives_nan_with_its_status(diode):
    """rs = 0 merges the inner anode into the anode; any step up gives it a node of its own
    (and a step down is out of bounds)."""
    params = np.stack([row({RS: 0.0, N: 1.0}), row({RS: 10.0, N: 1.0})])
    d_currents, d_charges, status = sensitivities(diode.model_id, VOLTAGES[:2], params,
                                                  [RS, N])
    assert status.tolist() == [[3, 0], [0, 0]]
    assert np.isnan(d_currents[0, 0]).all() and np.isnan(d_charges[0, 0]).all()
    assert np.isfinite(d_currents[0, 1]).all() and np.isfinite(d_currents[1]).all()


def test_a_parameter_refused_on_both_sides_gives_nan(diode):
    params = row({N: 20.0})[None]  # outside [0.5, 10] whichever way it is stepped
    d_currents, _, status = sensitivities(diode.model_id, VOLTAGES[:1], params, [N, IS])
    assert status.tolist() == [[4, 0]]
    assert np.isnan(d_currents[0, 0]).all() and np.isfinite(d_currents[0, 1]).all()


def refusal(model_id, idx) -> str:
    length = lib.osdi_param_sensitivity_refusal(model_id, idx, None, 0)
    buf = (c_uint8 * max(length, 1))()
    lib.osdi_param_sensitivity_refusal(model_id, idx, buf, length)
    return bytes(buf[:length]).decode()


def test_integer_and_missing_parameters_are_refused_by_name(diode, capfd):
    psp = kelmon_c.load(zoo.library("psp103v4.osdi"), version=5, analysis=0)
    assert refusal(diode.model_id, N) == ""
    assert refusal(diode.model_id, 99) == "no parameter with index 99 (the model has 8)"
    refusals = [refusal(psp.model_id, k) for k in range(psp.num_params)]
    assert "parameter 'TYPE' is an integer: only real parameters have derivatives" in refusals
    type_id = refusals.index("parameter 'TYPE' is an integer: only real parameters have "
                             "derivatives")
    voltages = np.zeros((2, 13))
    params = np.full((2, psp.num_params), np.nan)
    capfd.readouterr()
    d_currents, _, status = sensitivities(psp.model_id, voltages, params, [type_id])
    assert "parameter 'TYPE' is an integer: only real parameters have derivatives" in \
        capfd.readouterr().err
    assert (status == 5).all() and np.isnan(d_currents).all()


def test_a_prepared_batch_gives_the_rows_numbers_and_keeps_its_devices(diode):
    params = np.stack([row({IS: 1e-14, N: 1.1, RS: 20.0}), row({IS: 5e-13, N: 1.3, RS: 5.0})])
    handle = lib.osdi_setup_batch_ffi(diode.model_id, 2, NUM_PARAMS, kelmon_c._ptr(params))
    try:
        voltages = np.ascontiguousarray(VOLTAGES)  # four rows: devices 0, 1, 0, 1

        def evaluate():
            currents = np.zeros((4, 3))
            charges, state = np.zeros((4, 3)), np.zeros(0)
            lib.batched_osdi_residual_eval_handle_ffi(
                handle, 4, 3, 0, kelmon_c._ptr(voltages), None, kelmon_c._ptr(currents),
                kelmon_c._ptr(charges), kelmon_c._ptr(state))
            return currents

        before = evaluate()
        wrt = np.array([IS, N, RS], np.uint32)
        d_currents = np.zeros((4, 3, 3))
        d_charges, status = np.zeros_like(d_currents), np.zeros((4, 3), np.uint32)
        lib.batched_osdi_param_sensitivity_handle_ffi(
            handle, 4, 3, kelmon_c._ptr(voltages), wrt.ctypes.data_as(POINTER(c_uint32)), 3,
            kelmon_c._ptr(d_currents), kelmon_c._ptr(d_charges),
            status.ctypes.data_as(POINTER(c_uint32)))
        np.testing.assert_array_equal(evaluate(), before)
        stateless = sensitivities(diode.model_id, voltages, params[[0, 1, 0, 1]], wrt)
        np.testing.assert_array_equal(d_currents, stateless[0])
        np.testing.assert_array_equal(status, stateless[2])
    finally:
        lib.osdi_free_handle_ffi(handle)


def test_the_pool_gives_the_numbers_of_one_thread(diode, threshold):
    rng = np.random.default_rng(7)
    voltages = np.column_stack([rng.uniform(-0.5, 0.8, 64), np.zeros(64),
                                rng.uniform(-0.5, 0.75, 64)])
    params = np.tile(row({N: 1.2, RS: 15.0}), (64, 1))
    params[:, IS] = rng.uniform(1e-15, 1e-12, 64)
    threshold(1)
    pooled = sensitivities(diode.model_id, voltages, params, [IS, N, RS])
    threshold(10**9)
    alone = sensitivities(diode.model_id, voltages, params, [IS, N, RS])
    for a, b in zip(pooled, alone):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("case, expected", [
    ("unknown model", "osdi param-sensitivity: unknown model_id=999999"),
    ("wrong width", "osdi param-sensitivity: num_nodes=2 but the model has 3"),
    ("unknown handle", "osdi param-sensitivity: unknown handle_id=999999"),
    ("rows not a multiple", "osdi param-sensitivity: num_devices=3 must be a positive multiple "
                            "of handle.num_devices=2"),
])
def test_calls_that_cannot_run_say_why_and_write_nothing(diode, capfd, case, expected):
    params = np.stack([row({N: 1.0}), row({N: 1.1})])
    handle = lib.osdi_setup_batch_ffi(diode.model_id, 2, NUM_PARAMS, kelmon_c._ptr(params))
    voltages = np.zeros((3, 3))
    wrt = np.array([N], np.uint32)
    d_currents = np.full((3, 1, 3), kelmon_c.UNTOUCHED)
    d_charges = np.full_like(d_currents, kelmon_c.UNTOUCHED)
    status = np.full((3, 1), 99, np.uint32)
    outputs = (wrt.ctypes.data_as(POINTER(c_uint32)), 1, kelmon_c._ptr(d_currents),
               kelmon_c._ptr(d_charges), status.ctypes.data_as(POINTER(c_uint32)))
    capfd.readouterr()
    try:
        if case in ("unknown model", "wrong width"):
            model_id, width = (999999, 3) if case == "unknown model" else (diode.model_id, 2)
            lib.batched_osdi_param_sensitivity_ffi(model_id, 3, width, NUM_PARAMS,
                                                   kelmon_c._ptr(voltages),
                                                   kelmon_c._ptr(np.tile(params[:1], (3, 1))),
                                                   *outputs)
        else:
            handle_id = 999999 if case == "unknown handle" else handle
            lib.batched_osdi_param_sensitivity_handle_ffi(handle_id, 3, 3,
                                                          kelmon_c._ptr(voltages), *outputs)
    finally:
        lib.osdi_free_handle_ffi(handle)
    assert capfd.readouterr().err.strip() == expected
    assert (d_currents == kelmon_c.UNTOUCHED).all() and (status == 99).all()
