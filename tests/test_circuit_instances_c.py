"""Instances of a circuit through the C interface: evaluations of several instances at their
own parameter values (model and instance parameters) against circuits prepared with those
rows, the set-up's bits again without columns, the columns that cannot be set and the
values refused (a set-up error, a changed collapsing) with instance, batch, device and
column, Newton runs of many instances in parallel equal to one by one, transients left
out by `active`, and parameter sensitivities at values other than a handle's rows."""
from ctypes import POINTER, c_int32, c_int64, c_uint32

import numpy as np
import pytest

import kelmon_c
import model_builds
from kelmon_c import _ptr, lib
from test_circuit_c import create, evaluate, klu_path

DONE = 0
BAD_COLUMNS, COLLAPSE_CHANGED, SETUP_REFUSED = 6, 7, 8
UNKNOWNS, NONZEROS, STATES = 0, 2, 3
R, C, TAG, M, NF, I_OPVAR = range(6)  # the linear model's parameters
IS, N, RS, CJ0, TT, GL, RB, AREA, BULK_GROUNDED = range(9)  # the diode's
DENSE = 2
LADDER = [[0, 1], [1, -1], [1, -1]]  # three conductances: 0-1, 1-ground, 1-ground
# The diode in an image of its own: Newton runs here hand it states, which other test files
# count on the shared image's observation counters.
DIODE = model_builds.DIODE + ["KELMON_DIODE_REPEAT=0"]


def as_u32(array):
    return array.ctypes.data_as(POINTER(c_uint32))


def as_i64(array):
    return array.ctypes.data_as(POINTER(c_int64))


def columns_of(pairs):
    return np.ascontiguousarray(np.array(pairs, np.uint32).reshape(-1, 2))


def instances_eval(circuit, pairs, values, x):
    """osdi_circuit_instances_eval_ffi for one instance per row of x: (status, outputs,
    summaries, refusal)."""
    x = np.ascontiguousarray(np.atleast_2d(x), np.float64)
    count = x.shape[0]
    nnz, u = lib.osdi_circuit_size(circuit, NONZEROS), lib.osdi_circuit_size(circuit, UNKNOWNS)
    states = lib.osdi_circuit_size(circuit, STATES)
    out = {name: np.full((count, width), kelmon_c.UNTOUCHED) for name, width in (
        ("g", nnz), ("c", nnz), ("f", u), ("q", u), ("f_lim", u), ("q_lim", u), ("scale", u),
        ("states", max(states, 1)), ("bound", 1))}
    summary, refusal = np.full((count, 4), 99, np.int64), np.full(4, 99, np.int64)
    columns = columns_of(pairs)
    values = np.ascontiguousarray(values, np.float64).reshape(count, -1)
    time, old = np.zeros((count, 2)), np.zeros((count, max(states, 1)))
    status = lib.osdi_circuit_instances_eval_ffi(
        circuit, 0, count, len(columns), as_u32(columns), _ptr(values), _ptr(time), _ptr(x),
        None, None, _ptr(old), *(_ptr(out[k]) for k in ("g", "c", "f", "q", "f_lim", "q_lim",
                                                        "scale", "states", "bound")),
        as_i64(summary), as_i64(refusal))
    return status, out, summary, refusal


def rows(meta, count, **columns):
    params = np.full((count, meta.num_params), np.nan)
    for index, values in columns.items():
        params[:, int(index.lstrip("p"))] = values
    return params


@pytest.fixture
def ladder(load_model):
    """A ladder of three linear conductances (1, 2 and 4 kOhm) as a circuit of 2 unknowns."""
    meta, _ = load_model("linear", analysis=0)
    handle = kelmon_c.setup_batch(meta.model_id, rows(meta, 3, p0=[1e3, 2e3, 4e3]))
    circuit = create([handle], [LADDER], 2)
    yield meta, circuit
    lib.osdi_circuit_free_ffi(circuit)
    lib.osdi_free_handle_ffi(handle)


def reference_eval(meta, params, x):
    """The old evaluation on a circuit prepared with these rows."""
    handle = kelmon_c.setup_batch(meta.model_id, params)
    circuit = create([handle], [LADDER], 2)
    try:
        return evaluate(circuit, x)
    finally:
        lib.osdi_circuit_free_ffi(circuit)
        lib.osdi_free_handle_ffi(handle)


def test_instances_evaluate_at_their_own_values(ladder):
    """Three instances in one call: the set-up's values, other resistances (a model
    parameter: each device a model of its own) and other multiplicities (an instance
    parameter), each the bits of a circuit prepared with those rows; then the call without
    columns finds the set-up's devices again."""
    meta, circuit = ladder
    resistances = [[1e3, 2e3, 4e3], [3e3, 2e3, 5e2], [1e3, 2e3, 4e3]]
    multiplicities = [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [2.0, 1.0, 3.0]]
    values = np.concatenate([resistances, multiplicities], axis=1)
    x = [[1.0, 2.0], [0.5, -1.0], [3.0, 1.0]]
    status, out, summary, refusal = instances_eval(circuit, [(0, R), (0, M)], values, x)
    assert status == DONE and refusal.tolist() == [-1, -1, -1, -1]
    for k in range(3):
        expected = reference_eval(meta, rows(meta, 3, p0=resistances[k], p3=multiplicities[k]), x[k])
        assert expected[0] == DONE and summary[k].tolist() == expected[2].tolist()
        for name in ("g", "f", "scale"):
            np.testing.assert_array_equal(out[name][k], expected[1][name], err_msg=f"{k} {name}")
    assert out["g"][1, 0] == pytest.approx(1 / 3e3 + 1e-12, rel=1e-9)  # the change is seen
    again = evaluate(circuit, x[1])
    np.testing.assert_array_equal(again[1]["g"], reference_eval(meta, rows(meta, 3, p0=[1e3, 2e3, 4e3]), x[1])[1]["g"])
    assert lib.osdi_circuit_columns_width(circuit, 2, as_u32(columns_of([(0, R), (0, M)]))) == 6


def ready(circuit, pairs, values):
    columns = columns_of(pairs)
    values = np.ascontiguousarray(np.atleast_2d(values), np.float64)
    refusal = np.zeros(4, np.int64)
    status = lib.osdi_circuit_instances_ready_ffi(circuit, values.shape[0], len(columns),
                                                  as_u32(columns), _ptr(values), as_i64(refusal))
    return status, refusal


def test_exactly_the_devices_whose_values_moved_are_set_up_again(load_model):
    """The model's set-up routines counted: a multiplicity (an instance parameter) moved on
    one device sets up that device's instance alone, the same values again nothing, a
    resistance (a model parameter) moved on another its model and instance, the set-up's
    values again nothing (the handle's blocks are copied back), and each instance of a call
    its own devices in its own workspace."""
    meta, library = load_model("linear", analysis=0)
    handle = kelmon_c.setup_batch(meta.model_id, rows(meta, 3, p0=[1e3, 2e3, 4e3]))
    circuit = create([handle], [LADDER], 2)
    pairs = [(0, R), (0, M)]
    setup = [1e3, 2e3, 4e3, np.nan, np.nan, np.nan]
    try:
        def counted(values):
            before = library.calls("setup_model"), library.calls("setup_instance")
            assert ready(circuit, pairs, values)[0] == DONE
            return library.calls("setup_model") - before[0], library.calls("setup_instance") - before[1]

        assert counted(setup) == (0, 0)
        moved_m = [1e3, 2e3, 4e3, np.nan, 2.0, np.nan]
        assert counted(moved_m) == (0, 1)
        assert counted(moved_m) == (0, 0)
        moved_r = [1e3, 2e3, 8e3, np.nan, 2.0, np.nan]
        assert counted(moved_r) == (1, 1)
        assert counted(setup) == (0, 0)
        assert counted([setup, moved_r, moved_m]) == (1, 3)  # workspaces 1 and 2 are new
        assert counted([setup, moved_r, moved_m]) == (0, 0)
        status, _, _, _ = instances_eval(circuit, pairs, [setup, moved_r, moved_m],
                                         np.ones((3, 2)))
        assert status == DONE and counted([setup, moved_r, moved_m]) == (0, 0)
    finally:
        lib.osdi_circuit_free_ffi(circuit)
        lib.osdi_free_handle_ffi(handle)


@pytest.mark.parametrize("pairs, column, words", [
    ([(5, R)], 0, "column 0 names batch 5; the circuit has 1"),
    ([(0, 99)], 0, "has 7 parameters, none with index 99"),
    ([(0, TAG)], 0, "'tag' is a string parameter"),
    ([(0, I_OPVAR)], 0, "'i' is no model or instance parameter"),
    ([(0, R), (0, M), (0, R)], 2, "column 2 repeats column 0"),
])
def test_columns_that_cannot_be_set_are_refused(ladder, capfd, pairs, column, words):
    _, circuit = ladder
    width = 3 * len(pairs)
    status, out, _, refusal = instances_eval(circuit, pairs, np.ones(width) * 1e3, [1.0, 2.0])
    assert status == BAD_COLUMNS and refusal.tolist() == [-1, -1, -1, column]
    assert words in capfd.readouterr().err
    assert (out["g"] == kelmon_c.UNTOUCHED).all()


def diode_circuit(meta, count=3, **columns):
    """count diodes from node 0 to ground, each with its inner anode and bulk unknowns."""
    handle = kelmon_c.setup_batch(meta.model_id, rows(meta, count, p0=1e-14, p2=10.0, **columns))
    node_map = [[0, -1, 1 + 2 * d, 2 + 2 * d] for d in range(count)]
    return handle, create([handle], [node_map], 1 + 2 * count)


@pytest.mark.parametrize("model, pairs, values, refused, status, words", [
    ("linear", [(0, R)], [[1e3, 2e3, 4e3], [1e3, -5.0, 4e3]], [1, 0, 1, 0], SETUP_REFUSED,
     "instance 1, batch 0, device 1: 'R' (column 0) is refused by the model's set-up"),
    ("diode", [(0, IS), (0, RS)], [[1e-14] * 3 + [10.0, 10.0, 0.0]], [0, 0, 2, 1],
     COLLAPSE_CHANGED, "device 2: 'Rs' (column 1) changes which of its nodes collapse"),
    ("diode", [(0, BULK_GROUNDED)], [[1.0, 0.0, 0.0]], [0, 0, 0, 0], COLLAPSE_CHANGED,
     "device 0: 'bulk_grounded' (column 0) changes"),
])
def test_refused_values_name_instance_batch_device_and_column(
        load_model, capfd, model, pairs, values, refused, status, words):
    """A value the set-up reports an error for, or that collapses other nodes than the
    set-up's, is refused before anything is evaluated; the same workspace then evaluates
    at the set-up's values as a fresh circuit does (the refused device set up again)."""
    meta, _ = load_model(model, DIODE if model == "diode" else None, analysis=0)
    if model == "linear":
        handle = kelmon_c.setup_batch(meta.model_id, rows(meta, 3, p0=[1e3, 2e3, 4e3]))
        circuit, fresh = (create([handle], [LADDER], 2) for _ in range(2))
    else:
        handle, circuit = diode_circuit(meta)
        node_map = [[0, -1, 1 + 2 * d, 2 + 2 * d] for d in range(3)]
        fresh = create([handle], [node_map], 7)
    try:
        u = lib.osdi_circuit_size(circuit, UNKNOWNS)
        x = np.tile(np.linspace(0.1, 0.6, u), (len(values), 1))
        got, out, _, refusal = instances_eval(circuit, pairs, values, x)
        assert got == status and refusal.tolist() == refused
        assert words in capfd.readouterr().err
        assert (out["f"] == kelmon_c.UNTOUCHED).all()
        none = np.zeros((len(values), 0))
        got, out, _, _ = instances_eval(circuit, [], none, x)
        expected = instances_eval(fresh, [], none, x)[1]
        assert got == DONE
        for name in ("f", "g", "states"):
            np.testing.assert_array_equal(out[name], expected[name], err_msg=name)
    finally:
        lib.osdi_circuit_free_ffi(circuit)
        lib.osdi_circuit_free_ffi(fresh)
        lib.osdi_free_handle_ffi(handle)


def newtons(circuit, settings, pairs, values, sources):
    """osdi_circuit_instances_newton_ffi from zeros, one instance per row of sources."""
    count, u = sources.shape
    states = max(lib.osdi_circuit_size(circuit, STATES), 1)
    x, st, charges = np.zeros((count, u)), np.zeros((count, states)), np.zeros((count, u))
    bound, outcome = np.zeros(count), np.zeros((count, 3), np.int64)
    refusal = np.zeros(4, np.int64)
    columns = columns_of(pairs)
    values = np.ascontiguousarray(values, np.float64).reshape(count, -1)
    zeros = np.zeros((count, u))
    first = np.ones(count, np.uint32)
    status = lib.osdi_circuit_instances_newton_ffi(
        circuit, _ptr(settings), count, len(columns), as_u32(columns), _ptr(values),
        _ptr(np.ascontiguousarray(sources)), None, None, _ptr(np.zeros(count)), _ptr(zeros),
        _ptr(np.zeros((count, 2))), as_u32(first), _ptr(x), _ptr(st), _ptr(charges),
        _ptr(bound), as_i64(outcome), as_i64(refusal))
    return status, x, outcome


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("flags", [DENSE, 0], ids=["dense", "klu"])
def test_newton_instances_equal_runs_one_by_one(load_model, threads, flags):
    """Six operating points of three diodes driven by currents, each instance with its own
    saturation currents and series resistances, in one call (in parallel on two threads)
    against six calls of one instance: the same bits with dense solves, which keep nothing
    between runs; with KLU, whose pivots each workspace keeps, the same to rounding."""
    assert lib.kelmon_load_klu(klu_path(), None, 0) == 0
    meta, _ = load_model("diode", DIODE, analysis=0)
    handle, circuit = diode_circuit(meta)
    before = lib.kelmon_num_threads()
    try:
        lib.kelmon_set_num_threads(threads)
        u = lib.osdi_circuit_size(circuit, UNKNOWNS)
        settings = np.array([1e-12, 1e-14, 1e-18, 0.3, 200, u, flags], float)
        rng = np.random.default_rng(7)
        values = np.concatenate([1e-14 * rng.uniform(0.5, 2, (6, 3)),
                                 rng.uniform(5, 20, (6, 3))], axis=1)
        sources = np.zeros((6, u))
        sources[:, 0] = -1e-3 * np.arange(1, 7)
        pairs = [(0, IS), (0, RS)]
        status, x, outcome = newtons(circuit, settings, pairs, values, sources)
        assert status == DONE and (outcome[:, 0] == 0).all()
        for k in range(6):
            one = newtons(circuit, settings, pairs, values[k:k + 1], sources[k:k + 1])
            if flags == DENSE:
                np.testing.assert_array_equal(x[k], one[1][0])
                assert outcome[k].tolist() == one[2][0].tolist()
            else:
                np.testing.assert_allclose(x[k], one[1][0], rtol=1e-12)
        assert np.ptp(x[:, 0]) > 0.05
    finally:
        lib.kelmon_set_num_threads(before)
        lib.osdi_circuit_free_ffi(circuit)
        lib.osdi_free_handle_ffi(handle)


def test_a_transient_left_out_is_not_run(load_model):
    """Two RC transients (the linear model loaded for the transient, a constant current into
    its node from a given start): the active one completes and charges as its time constant
    says; the one left out keeps its start and NaN buffers."""
    meta, _ = load_model("linear", analysis=2)
    handle = kelmon_c.setup_batch(meta.model_id, rows(meta, 1, p0=1e3, p1=1e-6))
    circuit = create([handle], [[[0, -1]]], 1)
    try:
        settings = np.array([1, 1e-6, 1e-9, 1e-15, 1, 20, np.inf, DENSE, 1, 1e-7, 2e-5, 1e-15,
                             1e-3, 1e5, 1, 0.5, 0.0])
        waveforms = np.zeros((2, 8))
        waveforms[:, 1] = 1e-3
        targets = np.array([-1, 0], np.int32)
        outputs = np.array([0], np.int32)
        columns = columns_of([(0, R)])
        values = np.array([[1e3], [2e3]])
        times, recorded, methods = np.zeros((2, 4000)), np.zeros((2, 4000)), np.zeros((2, 4000))
        x_end, problem, counters = np.full((2, 1), 7.0), np.zeros(2), np.zeros((2, 8), np.int64)
        active, refusal = np.array([1, 0], np.uint32), np.zeros(4, np.int64)
        x0, points = np.array([[0.5], [0.25]]), np.zeros((2, 0, 2))
        status = lib.osdi_circuit_instances_transient_ffi(
            circuit, _ptr(settings), 2, 1, as_u32(columns), _ptr(values), 1, _ptr(waveforms),
            targets.ctypes.data_as(POINTER(c_int32)), 0, _ptr(points), None, None, _ptr(x0),
            _ptr(np.zeros((2, 1))), 1, outputs.ctypes.data_as(POINTER(c_int32)), 4000,
            as_u32(active), _ptr(times), _ptr(recorded), _ptr(methods), _ptr(x_end), _ptr(problem),
            as_i64(counters), as_i64(refusal))
        assert status == DONE and counters[0, 5] == 0 and counters[0, 1] > 10
        settled = 1.0 + (0.5 - 1.0) * np.exp(-1e-3 / (1e3 * 1e-6))  # I R + (v0 - I R) e^-t/RC
        assert x_end[0, 0] == pytest.approx(settled, rel=1e-3)
        assert counters[1].tolist() == [0, 0, 0, 0, 0, 0, -1, -1] and x_end[1, 0] == 0.25
        assert np.isnan(times[1]).all() and np.isnan(recorded[1]).all()
    finally:
        lib.osdi_circuit_free_ffi(circuit)
        lib.osdi_free_handle_ffi(handle)


def test_sensitivities_at_values_are_those_of_rows_holding_them(load_model):
    """d currents / d Is and d Rs of three diodes, voltage rows cycling twice through them,
    each row with its own Is and Rs: the handle's rows with those values put in give the
    same bits as the stateless call on whole rows."""
    meta, _ = load_model("diode", DIODE, analysis=0)
    handle = kelmon_c.setup_batch(meta.model_id, rows(meta, 3, p0=1e-14, p2=10.0, p7=[1, 2, 3]))
    try:
        voltages = np.random.default_rng(3).uniform(0.2, 0.7, (6, 4))
        voltages[:, 1] = 0.0
        values = np.array([[1e-14, 10.0], [2e-14, 5.0], [3e-15, 20.0]] * 2)
        wrt, at = np.array([IS, RS], np.uint32), np.array([IS, RS], np.uint32)
        n = meta.num_nodes
        got = [np.zeros((6, 2 * n)), np.zeros((6, 2 * n)), np.zeros((6, 2), np.uint32)]
        lib.batched_osdi_param_sensitivity_handle_at_ffi(
            handle, 6, n, _ptr(voltages), as_u32(wrt), 2, 2, as_u32(at), _ptr(values),
            _ptr(got[0]), _ptr(got[1]), as_u32(got[2]))
        full = np.tile(rows(meta, 3, p0=1e-14, p2=10.0, p7=[1, 2, 3]), (2, 1))
        full[:, [IS, RS]] = values
        expected = [np.zeros((6, 2 * n)), np.zeros((6, 2 * n)), np.zeros((6, 2), np.uint32)]
        lib.batched_osdi_param_sensitivity_ffi(
            meta.model_id, 6, n, meta.num_params, _ptr(voltages), _ptr(full), as_u32(wrt), 2,
            _ptr(expected[0]), _ptr(expected[1]), as_u32(expected[2]))
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)
        assert (got[2] == 0).all() and np.ptp(got[0][:3, 2]) > 0  # d I(inner anode) / d Is
    finally:
        lib.osdi_free_handle_ffi(handle)
