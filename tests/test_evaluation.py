"""Device set-up and stateless batch evaluation against the test models' physics."""
import ctypes
import threading

import numpy as np
import pytest

import kelmon_c
import model_builds
import reference
from kelmon_c import UNTOUCHED
from reference import DIODE_PARAMS, LINEAR_PARAMS, NAN, param_row

GROUND = "0xFFFFFFFFu"


def linear_rows(**given):
    return param_row(LINEAR_PARAMS, **given)


def diode_rows(**given):
    return param_row(DIODE_PARAMS, **given)


class TestLinearPhysics:
    def test_currents_and_jacobians(self, load_model):
        meta, _ = load_model("linear", simparams={"gmin": 1e-4})
        cases = [(dict(R=100.0), [1.0, 0.25]), (dict(R=50.0, m=2.0, nf=3), [-0.5, 0.5]),
                 (dict(C=2.0, m=0.5), [0.3, 0.0]), (dict(), [2.0, 1.0])]
        params = np.stack([linear_rows(**given) for given, _ in cases])
        voltages = np.array([v for _, v in cases])
        out = kelmon_c.eval_stateless(meta.model_id, voltages, params)
        for d, (given, v) in enumerate(cases):
            expected = reference.linear(v, gmin=1e-4, **given)
            for name, value in expected.items():
                np.testing.assert_allclose(out[name][d], value, rtol=1e-14, err_msg=name)

    @pytest.mark.parametrize(
        "nf, stored",
        [(2.9, 2), (-2.9, -2), (0.5, 0), (3e9, 2147483647), (-3e9, -2147483648),
         (float("inf"), 2147483647), (2147483647.7, 2147483647)],
    )
    def test_integer_parameters_truncate_and_clamp(self, load_model, nf, stored):
        meta, _ = load_model("linear")
        out = kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.0]], linear_rows(R=1.0, nf=nf))
        assert out["currents"][0, 0] == float(stored)

    @pytest.mark.parametrize(
        "analysis, residual_only, flags",
        [(0, False, 0x8800 | 1 | 4), (0, True, 0x8800 | 1), (1, False, 0x9000 | 15),
         (1, True, 0x9000 | 1 | 2 | 8), (2, False, 0x2000 | 15), (2, True, 0x2000 | 1 | 2 | 8)],
    )
    def test_eval_flags_per_analysis(self, load_model, analysis, residual_only, flags):
        meta, library = load_model("linear", analysis=analysis)
        library.start_log()
        out = kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.0]], linear_rows(),
                                      residual_only=residual_only)
        events = [event for event, _ in library.stop_log()]
        assert library.var(ctypes.c_uint32, "kelmon_test_last_eval_flags").value == flags
        assert library.var(ctypes.c_double, "kelmon_test_last_abstime").value == 0.0
        reactive = analysis != 0
        assert ("load_react" in events) == reactive
        assert ("jac_resist" in events) == (not residual_only)
        assert ("jac_react" in events) == (reactive and not residual_only)
        expected = reference.linear([1.0, 0.0], analysis=analysis)
        np.testing.assert_allclose(out["charges"][0], expected["charges"])
        if not residual_only:
            np.testing.assert_allclose(out["capacitances"][0], expected["capacitances"])


class TestParameterApplication:
    def test_call_order_and_what_is_written(self, load_model):
        meta, library = load_model("linear")
        row = linear_rows(R=10.0, C=1.0, tag=5.0, m=2.0, nf=3.0, i=9.0, hidden=1.0)
        library.start_log()
        kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.0]], row)
        log = library.stop_log()
        set_model, set_instance = 1 << 16, 5 << 16
        assert log == [
            ("access", 0 | set_model), ("given_model", 0),
            ("access", 1 | set_model), ("given_model", 1),
            ("access", 6 | set_model),  # "hidden": no storage, so no given flag
            ("setup_model", 0b1000011),
            ("access", 3 | set_instance), ("given_instance", 3),
            ("access", 4 | set_instance), ("given_instance", 4),
            ("setup_instance", 0b11000),
            ("eval", 0x9000 | 15), ("load_resist", 0), ("jac_resist", 0),
            ("load_react", 0), ("jac_react", 0),
        ]

    def test_nan_short_and_long_rows(self, load_model):
        meta, library = load_model("linear")
        v = [[1.0, 0.0]]
        defaults = reference.linear(v[0])["currents"]
        before = library.calls("access")
        out = kelmon_c.eval_stateless(meta.model_id, v, np.full((1, 7), NAN))
        np.testing.assert_allclose(out["currents"][0], defaults)
        assert library.calls("access") == before
        short = kelmon_c.eval_stateless(meta.model_id, v, [[10.0]])
        np.testing.assert_allclose(short["currents"][0], reference.linear(v[0], R=10.0)["currents"])
        long_row = np.concatenate([linear_rows(R=10.0), [1.0, 2.0, 3.0]])
        long = kelmon_c.eval_stateless(meta.model_id, v, long_row)
        np.testing.assert_allclose(long["currents"][0], short["currents"][0])

    def test_zero_width_rows_use_the_defaults(self, load_model):
        meta, _ = load_model("diode")
        v = np.array([[0.7, 0.0, 0.65, 0.1]])
        out = kelmon_c.eval_stateless(meta.model_id, v, np.empty((1, 0)), num_states=2)
        np.testing.assert_allclose(out["currents"][0], reference.diode_currents(v[0]), rtol=1e-12)

    def test_temperature_and_terminals_reach_set_up(self, load_model):
        meta, library = load_model("diode", temperature=400.0)
        v = np.array([0.7, 0.0, 0.65, 0.1])
        out = kelmon_c.eval_stateless(meta.model_id, [v], diode_rows(), num_states=2)
        assert library.var(ctypes.c_double, "kelmon_test_last_temperature").value == 400.0
        assert library.var(ctypes.c_uint32, "kelmon_test_last_num_terminals").value == 2
        np.testing.assert_allclose(out["currents"][0],
                                   reference.diode_currents(v, temperature=400.0), rtol=1e-12)


def diode_batch(count, seed=1):
    rng = np.random.default_rng(seed)
    params = np.stack([diode_rows(Is=10 ** rng.uniform(-15, -13), Rs=rng.uniform(1, 20),
                                  area=rng.uniform(0.5, 2), Cj0=1e-12, Tt=1e-9)
                       for _ in range(count)])
    voltages = np.column_stack([rng.uniform(0.3, 0.8, count), rng.uniform(-0.1, 0.1, count),
                                rng.uniform(0.3, 0.7, count), rng.uniform(-0.2, 0.2, count)])
    return voltages, params


class TestDiodePhysics:
    def test_uncollapsed_device_matches_the_circuit(self, load_model):
        meta, library = load_model("diode", simparams={"gmin": 1e-9})
        v = np.array([0.72, 0.05, 0.68, 0.12])
        given = dict(Is=2e-14, Rs=5.0, area=1.5)
        out = kelmon_c.eval_stateless(meta.model_id, [v], diode_rows(**given), num_states=2)
        currents = lambda x: reference.diode_currents(x, gmin=1e-9, **given)  # noqa: E731
        charges = lambda x: reference.diode_charge(x, **given)  # noqa: E731
        np.testing.assert_allclose(out["currents"][0], currents(v), rtol=1e-12)
        np.testing.assert_allclose(out["conductances"][0], reference.numeric_jacobian(currents, v),
                                   rtol=1e-6, atol=1e-12)
        np.testing.assert_allclose(out["charges"][0], charges(v), rtol=1e-12)
        np.testing.assert_allclose(out["capacitances"][0], reference.numeric_jacobian(charges, v),
                                   rtol=1e-6, atol=1e-18)
        assert np.all(out["new_state"] == 0.0)
        assert library.var(ctypes.c_uint64, "kelmon_test_nonzero_prev_state").value == 0

    def test_series_resistance_collapsed_onto_the_anode(self, load_model):
        meta, _ = load_model("diode")
        v = np.array([0.7, 0.1, 0.3, 0.2])
        out = kelmon_c.eval_stateless(meta.model_id, [v], diode_rows(Rs=0.0), num_states=2)

        def collapsed(x):  # inner anode takes the anode's voltage; the Rs branch is gone
            inner = np.array([x[0], x[1], x[0], x[3]])
            i = reference.diode_currents(inner, Rs=np.inf)
            return np.array([i[0] + i[2], i[1], 0.0, i[3]])

        expected_currents = collapsed(v)
        expected_currents[2] = v[2] - v[0]
        jacobian = reference.numeric_jacobian(collapsed, v)
        jacobian[2] = [-1.0, 0.0, 1.0, 0.0]
        np.testing.assert_allclose(out["currents"][0], expected_currents, rtol=1e-12)
        np.testing.assert_allclose(out["conductances"][0], jacobian, rtol=1e-6, atol=1e-12)
        assert out["charges"][0, 2] == 0.0 and np.all(out["capacitances"][0, 2] == 0.0)
        assert out["charges"][0, 0] == pytest.approx(reference.diode_charge(v[[0, 1, 0, 3]])[2])

    @pytest.mark.parametrize("bulk_grounded, collapsed", [(1, True), (2.9, True), (0.9, False),
                                                          (-0.5, False), (-3e9, True)])
    def test_bulk_node_collapsed_to_ground(self, load_model, bulk_grounded, collapsed):
        meta, _ = load_model("diode")
        v = np.array([0.7, 0.1, 0.65, 0.2])
        out = kelmon_c.eval_stateless(meta.model_id, [v], diode_rows(bulk_grounded=bulk_grounded),
                                      num_states=2)
        if not collapsed:
            np.testing.assert_allclose(out["currents"][0], reference.diode_currents(v), rtol=1e-12)
            return
        grounded = lambda x: reference.diode_currents(np.array([x[0], x[1], x[2], 0.0]))  # noqa
        expected = grounded(v)
        expected[3] = v[3]
        jacobian = reference.numeric_jacobian(grounded, v)
        jacobian[3] = [0.0, 0.0, 0.0, 1.0]
        np.testing.assert_allclose(out["currents"][0], expected, rtol=1e-12)
        np.testing.assert_allclose(out["conductances"][0], jacobian, rtol=1e-6, atol=1e-12)
        assert out["charges"][0, 3] == 0.0

    def test_dc_analysis_has_no_reactive_part(self, load_model):
        meta, library = load_model("diode", analysis=0)
        before = library.calls("load_react"), library.calls("jac_react")
        out = kelmon_c.eval_stateless(meta.model_id, *diode_batch(5), num_states=2)
        assert np.all(out["charges"] == 0.0) and np.all(out["capacitances"] == 0.0)
        assert (library.calls("load_react"), library.calls("jac_react")) == before

    def test_residual_form_writes_only_residuals(self, load_model):
        meta, library = load_model("diode")
        voltages, params = diode_batch(7)
        full = kelmon_c.eval_stateless(meta.model_id, voltages, params, num_states=2)
        jac_calls = library.calls("jac_resist"), library.calls("jac_react")
        residual = kelmon_c.eval_stateless(meta.model_id, voltages, params, num_states=2,
                                           residual_only=True)
        assert (library.calls("jac_resist"), library.calls("jac_react")) == jac_calls
        assert set(residual) == {"currents", "charges", "new_state"}
        for name in residual:
            np.testing.assert_array_equal(residual[name], full[name])


class TestBatchContract:
    def test_outputs_are_overwritten_and_states_zeroed(self, load_model):
        meta, _ = load_model("diode")
        voltages, params = diode_batch(6)
        first = kelmon_c.eval_stateless(meta.model_id, voltages, params, num_states=2)
        garbage = {name: np.full_like(array, 3.5) for name, array in first.items()}
        again = kelmon_c.eval_stateless(meta.model_id, voltages, params, num_states=2, out=garbage)
        for name in first:
            np.testing.assert_array_equal(again[name], first[name])
        assert np.all(first["new_state"] == 0.0)

    def test_without_states_new_state_is_untouched(self, load_model):
        meta, _ = load_model("linear")
        out = kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.0]], linear_rows())
        assert np.all(out["new_state"] == UNTOUCHED)

    def test_changed_parameters_take_effect_at_once(self, load_model):
        meta, _ = load_model("linear")
        for resistance in (10.0, 20.0, 10.0):
            out = kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.0]], linear_rows(R=resistance))
            assert out["currents"][0, 0] == pytest.approx(1.0 / resistance)

    @pytest.mark.parametrize("residual_only", [False, True])
    def test_unknown_model_touches_nothing(self, capfd, residual_only):
        out = kelmon_c.eval_stateless(987654, [[1.0, 0.0]], linear_rows(),
                                      residual_only=residual_only)
        assert capfd.readouterr().err == "Unknown OSDI model ID\n"
        assert all(np.all(array == UNTOUCHED) for array in out.values())

    @pytest.mark.parametrize("residual_only", [False, True])
    def test_zero_nodes_or_devices_touch_nothing(self, capfd, load_model, residual_only):
        meta, _ = load_model("diode")
        voltages, params = diode_batch(3)
        zero_nodes = kelmon_c.eval_stateless(meta.model_id, voltages, params, num_states=2,
                                             residual_only=residual_only, num_nodes=0)
        zero_devices = kelmon_c.eval_stateless(meta.model_id, np.empty((0, 4)), np.empty((0, 10)),
                                               num_states=2, residual_only=residual_only)
        assert capfd.readouterr().err == ""
        for out in (zero_nodes, zero_devices):
            assert all(np.all(array == UNTOUCHED) for array in out.values())


class TestParallelPolicy:
    @pytest.mark.parametrize(
        "setting, devices, pooled",
        [(None, 31, False), (None, 32, True), ("+8", 8, True), ("+8", 7, False), ("0", 4, True),
         (" 8", 8, False), ("8.0", 8, False), ("-1", 8, False), ("abc", 8, False), ("", 8, False),
         ("+", 8, False), ("++8", 8, False), ("8 ", 8, False), ("\u0668", 8, False),
         ("99999999999999999999999", 31, False), ("18446744073709551621", 8, False),
         ("1000000", 64, False)],
    )
    def test_threshold_setting(self, load_model, threshold, setting, devices, pooled):
        meta, library = load_model("linear")
        threshold(setting)
        # A pooled batch holds the calling thread until a worker has evaluated a device
        # (bounded by a minute, never reached on a working machine); a serial one never
        # leaves the calling thread, and its slowed evaluations give a pool that should
        # not be there every chance to show up.
        if pooled:
            library.observe_pool(await_foreign_us=60_000_000)
        else:
            library.observe_pool(sleep_us=2000)
        try:
            kelmon_c.eval_stateless(meta.model_id, np.ones((devices, 2)), np.full((devices, 7), NAN))
            foreign = library.foreign_evals()
        finally:
            library.observe_pool()
        assert (foreign > 0) == pooled

    @pytest.mark.parametrize("residual_only", [False, True])
    def test_pool_and_calling_thread_agree(self, load_model, threshold, residual_only):
        meta, _ = load_model("diode")
        voltages, params = diode_batch(300, seed=7)
        results = []
        for setting in (None, "0", "100000000"):
            threshold(setting)
            results.append(kelmon_c.eval_stateless(meta.model_id, voltages, params, num_states=2,
                                                   residual_only=residual_only))
        for other in results[1:]:
            for name in results[0]:
                np.testing.assert_array_equal(other[name], results[0][name])

    def test_concurrent_callers(self, load_model, threshold):
        threshold("16")
        meta, _ = load_model("diode")
        batches = [diode_batch(40 + 13 * k, seed=k) for k in range(4)]
        baseline = [kelmon_c.eval_stateless(meta.model_id, v, p, num_states=2) for v, p in batches]
        mismatches = []

        def work(k):
            for _ in range(20):
                out = kelmon_c.eval_stateless(meta.model_id, *batches[k], num_states=2)
                mismatches.extend(name for name in out
                                  if not np.array_equal(out[name], baseline[k][name]))

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert mismatches == []


def wide_outputs(meta, voltages, mask, library):
    library.var(ctypes.c_uint32, "kelmon_test_collapse_mask").value = mask
    try:
        return kelmon_c.eval_stateless(meta.model_id, voltages, np.full((len(voltages), 3), NAN))
    finally:
        library.var(ctypes.c_uint32, "kelmon_test_collapse_mask").value = 0


def wide_expected(v, node_map):
    """Dense network I_r = sum g_rc V_c with g of entry k = 1e-3 (k+1); collapsed nodes read
    their group's voltage (0 for ground), their residuals add into the group's row and each
    keeps the equation V_j - V_group = 0."""
    n = len(v)
    g = 1e-3 * (np.arange(n * n) + 1).reshape(n, n)
    seen = np.array([0.0 if s < 0 else v[s] for s in node_map])
    residual = g @ seen
    currents, jacobian = np.zeros(n), np.zeros((n, n))
    for r in range(n):
        if node_map[r] >= 0:
            currents[node_map[r]] += residual[r]
        for c in range(n):
            if node_map[r] >= 0 and node_map[c] >= 0:
                jacobian[node_map[r], node_map[c]] += g[r, c]
    for j, m in enumerate(node_map):
        if m != j:
            currents[j] = v[j] - (0.0 if m < 0 else v[m])
            jacobian[j, j] = 1.0
            if m >= 0:
                jacobian[j, m] = -1.0
    return currents, jacobian


@pytest.mark.parametrize(
    "pairs, node_map",
    [
        ("{{2,1},{3,2}}", [0, 1, 1, 1, 4, 5]),
        ("{{3,2},{2,1}}", [0, 1, 1, 1, 4, 5]),
        ("{{3," + GROUND + "}}", [0, 1, 2, -1, 4, 5]),
        ("{{4,1},{1," + GROUND + "}}", [0, -1, 2, 3, -1, 5]),
        ("{{1," + GROUND + "},{4,1}}", [0, -1, 2, 3, -1, 5]),
        ("{{6,1},{7," + GROUND + "}}", [0, 1, 2, 3, 4, 5]),
        ("{{2,2},{" + GROUND + "," + GROUND + "}}", [0, 1, 2, 3, 4, 5]),
        ("{{5,0},{4,5}}", [0, 1, 2, 3, 0, 0]),
    ],
)
def test_collapsed_nodes(model_path, pairs, node_map):
    flags = model_builds.wide_variant(nodes=6, collapsible=pairs)
    path = model_path("wide", flags)
    meta = kelmon_c.load(path)
    library = kelmon_c.ModelLibrary(path)
    v = np.array([0.9, 0.7, 0.5, 0.3, 0.2, 0.1])
    out = wide_outputs(meta, [v], mask=0xFF, library=library)
    currents, jacobian = wide_expected(v, node_map)
    np.testing.assert_allclose(out["currents"][0], currents, rtol=1e-13, atol=1e-16)
    np.testing.assert_allclose(out["conductances"][0], jacobian, rtol=1e-13)
    untouched = wide_outputs(meta, [v], mask=0, library=library)
    np.testing.assert_allclose(untouched["currents"][0], wide_expected(v, range(6))[0], rtol=1e-13)
