"""Device insight: the errors a library's set-up reports (kept per device, their lists
freed), operating-point variables, and what the library says of its parameters."""
import ctypes
import re
import warnings

import numpy as np
import pytest

import kelmon
import kelmon_c
from kelmon_c import lib

NAN = np.nan
FIRST_INST = 520  # the large model's instance parameters follow its 520 model parameters
W, L, NF, TOX = FIRST_INST + 1, FIRST_INST + 2, FIRST_INST + 3, 3


def handle_errors(handle):
    count = lib.osdi_handle_setup_errors_len(handle)
    out = np.zeros(3 * count, np.uint64)
    lib.osdi_handle_setup_errors_ffi(handle, out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint64)))
    return [tuple(int(x) for x in out[3 * k:3 * k + 3]) for k in range(count)]


def checked_errors(model_id, rows, capacity):
    """(error count, the triples written); the buffer has room for more errors than
    capacity, and nothing past the triples written may change."""
    out = np.full(3 * (capacity + 8), 777, np.uint64)
    count = lib.osdi_check_params_ffi(model_id, rows.shape[0], rows.shape[1],
                                      rows.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
                                      out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint64)),
                                      capacity)
    written = min(count, capacity)
    assert np.all(out[3 * written:] == 777), f"written past {written} errors (capacity {capacity})"
    return count, [tuple(int(x) for x in out[3 * k:3 * k + 3]) for k in range(written)]


@pytest.fixture
def failing_rows(load_model):
    """Five devices: fine, W < 0, TOX < 0 (model level), W and L < 0, NF = 0."""
    meta, library = load_model("mosfet")
    rows = np.full((5, meta.num_params), NAN)
    rows[1, W] = -1e-6
    rows[2, TOX] = -1e-9
    rows[3, [W, L]] = -1.0
    rows[4, NF] = 0
    expected = [(1, 1, W), (2, 1, TOX), (3, 1, W), (3, 1, L), (4, 1, NF)]
    return meta, library, rows, expected


class TestSetupErrors:
    @pytest.mark.parametrize("setting", ["0", "100000000"])
    def test_kept_per_device_in_order(self, failing_rows, threshold, setting):
        threshold(setting)
        meta, _, rows, expected = failing_rows
        handle = kelmon_c.setup_batch(meta.model_id, np.repeat(rows, 8, axis=0))
        # Device i is row i // 8; each device's errors in the order the library reported them
        # (model set-up first), devices in order whichever thread set them up.
        by_row = {}
        for row, code, param in expected:
            by_row.setdefault(row, []).append((code, param))
        assert handle_errors(handle) == [(8 * row + k, code, param) for row in sorted(by_row)
                                         for k in range(8) for code, param in by_row[row]]

    @pytest.mark.parametrize("path", ["prepare", "check"])
    def test_sorted_by_device_whichever_thread_sets_them_up(self, failing_rows, threshold, path):
        """Device 0's set-up (the calling thread's first) waits until another thread has
        finished one, so errors reach the engine out of device order; every device fails."""
        threshold("0")
        meta, library, rows, expected = failing_rows
        failing = np.tile(rows[1:], (10, 1))  # device d is row 1 + d % 4
        by_row = {}
        for row, code, param in expected:
            by_row.setdefault(row, []).append((code, param))
        library.await_foreign_setups(60_000_000)  # a minute: never reached with a worker pool
        try:
            if path == "prepare":
                handle = kelmon_c.setup_batch(meta.model_id, failing)
                errors = handle_errors(handle)
                lib.osdi_free_handle_ffi(handle)
            else:
                errors = checked_errors(meta.model_id, failing, 100)[1]
            finished_elsewhere = library.foreign_setups_done()
        finally:
            library.await_foreign_setups(0)
        assert finished_elsewhere > 0
        assert errors == [(d, code, param) for d in range(40)
                          for code, param in by_row[1 + d % 4]]

    def test_checking_rows_keeps_nothing_and_agrees(self, failing_rows, capfd):
        meta, library, rows, expected = failing_rows
        evaluations = library.calls("eval")
        assert checked_errors(meta.model_id, rows, 16) == (5, expected)
        assert checked_errors(meta.model_id, rows, 2) == (5, expected[:2])
        assert checked_errors(meta.model_id, rows, 0) == (5, [])
        assert library.calls("eval") == evaluations
        assert checked_errors(4242424, rows, 4) == (0, [])
        assert capfd.readouterr().err == "osdi_check_params: unknown model_id=4242424\n"

    def test_failing_devices_still_evaluate_with_the_fallback(self, failing_rows):
        meta, _, rows, _ = failing_rows
        voltages = np.random.default_rng(0).uniform(0, 1, (5, meta.num_nodes))
        handle = kelmon_c.setup_batch(meta.model_id, rows)
        out = kelmon_c.eval_handle(handle, voltages)
        defaults = kelmon_c.eval_stateless(meta.model_id, voltages, np.full_like(rows, NAN))
        for device in (1, 2, 3, 4):  # the library went on with its defaults
            np.testing.assert_array_equal(out["currents"][device], defaults["currents"][device])

    def test_library_codes_and_unknown_handles(self, load_model):
        meta, _ = load_model("linear_library_error")
        handle = kelmon_c.setup_batch(meta.model_id, np.full((2, 7), NAN))
        assert handle_errors(handle) == [(0, 7, 99), (1, 7, 99)]
        lib.osdi_free_handle_ffi(handle)
        assert lib.osdi_handle_setup_errors_len(handle) == 0

    @pytest.mark.parametrize("path", ["check", "prepare", "stateless"])
    def test_error_lists_are_freed(self, load_model, threshold, path):
        """Thousands of failing set-ups leave the C heap where it was, whether the errors are
        kept (checking, preparing) or not (stateless evaluation); each leaked list would
        keep at least 32 bytes."""
        threshold("100000000")  # the calling thread's heap arena only
        meta, _ = load_model("mosfet")
        rows = np.full((500, meta.num_params), NAN)
        rows[:, W] = -1.0
        rows[:, TOX] = -1.0
        libc = ctypes.CDLL(None)

        class MallInfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in (
                "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                "uordblks", "fordblks", "keepcost")]

        libc.mallinfo2.restype = MallInfo2
        dp = ctypes.POINTER(ctypes.c_double)
        out = np.zeros(3 * 1000, np.uint64)
        voltages, state = np.zeros((500, meta.num_nodes)), np.zeros(1)
        residuals = np.zeros((2, 500, meta.num_nodes))
        params = rows.ctypes.data_as(dp)
        set_up = {
            "check": lambda: lib.osdi_check_params_ffi(
                meta.model_id, 500, meta.num_params, params,
                out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint64)), 1000),
            "prepare": lambda: lib.osdi_free_handle_ffi(
                lib.osdi_setup_batch_ffi(meta.model_id, 500, meta.num_params, params)),
            "stateless": lambda: lib.batched_osdi_residual_eval_ffi(
                meta.model_id, 500, meta.num_nodes, meta.num_params, 0,
                voltages.ctypes.data_as(dp), params, state.ctypes.data_as(dp),
                residuals[0].ctypes.data_as(dp), residuals[1].ctypes.data_as(dp),
                state.ctypes.data_as(dp)),
        }[path]

        def failing_setups():
            for _ in range(10):
                set_up()

        failing_setups()
        before = libc.mallinfo2().uordblks
        failing_setups()  # 5000 failing set-ups, 10 000 error lists
        assert libc.mallinfo2().uordblks - before < 32 * 1024


class TestOperatingPoints:
    def opvars(self, meta, handle, voltages):
        count = lib.get_opvar_len(meta.model_id)
        rows = voltages.shape[0]
        out = {"currents": np.zeros((rows, meta.num_nodes)), "charges": np.zeros((rows, meta.num_nodes)),
               "opvars": np.full((rows, count), 12345.5)}
        dp = ctypes.POINTER(ctypes.c_double)
        lib.batched_osdi_opvars_handle_ffi(handle, rows, meta.num_nodes,
                                           np.ascontiguousarray(voltages).ctypes.data_as(dp),
                                           *(out[k].ctypes.data_as(dp) for k in out))
        return out

    def test_values_the_library_computes(self, load_model):
        meta, library = load_model("mosfet", analysis=0)
        names = kelmon.get_param_texts(meta.model_id, 0)[meta.num_params:]
        assert names[:5] == ["ids", "gm", "gds", "gmbs", "vth"] and names[-1] == "region"
        handle = kelmon_c.setup_batch(meta.model_id, np.full((2, meta.num_params), NAN))
        voltages = np.zeros((2, meta.num_nodes))
        voltages[:, [4, 5, 6, 7]] = [[1.0, 0.1, 0.9, 0.0], [1.0, 0.1, 0.2, -0.1]]  # di si gi bi
        voltages[:, 8:] = np.linspace(1.0, 0.1, meta.num_nodes - 6)[1:-1]
        out = self.opvars(meta, handle, voltages)
        assert library.var(ctypes.c_uint32, "kelmon_test_last_eval_flags").value & 32
        op = dict(zip(names, out["opvars"].T))
        np.testing.assert_array_equal(op["vgs"], [0.8, 0.1])
        np.testing.assert_array_equal(op["vbs"], [-0.1, -0.2])
        assert op["vth"][0] == pytest.approx(0.4 - 0.1 * (300 / 300.15 - 1), rel=1e-15)
        np.testing.assert_array_equal(op["region"], [1.0, 0.0])  # an integer, converted
        # gm is the library's derivative of its own ids in the gate voltage.
        step = 1e-6
        up, down = voltages.copy(), voltages.copy()
        up[:, 6] += step
        down[:, 6] -= step
        fd = (self.opvars(meta, handle, up)["opvars"][:, 0]
              - self.opvars(meta, handle, down)["opvars"][:, 0]) / (2 * step)
        np.testing.assert_allclose(op["gm"], fd, rtol=1e-6)
        residual = kelmon_c.eval_handle(handle, voltages, residual_only=True)
        np.testing.assert_array_equal(out["currents"], residual["currents"])

    def test_read_from_the_instance(self, load_model):
        """The library's access log: each variable read once per device by its id past the
        parameters, with the instance flag (4) and without the set flag."""
        meta, library = load_model("mosfet")
        handle = kelmon_c.setup_batch(meta.model_id, np.full((2, meta.num_params), NAN))
        library.start_log()
        self.opvars(meta, handle, np.zeros((2, meta.num_nodes)))
        log = library.stop_log()
        lib.osdi_free_handle_ffi(handle)
        reads = [arg for event, arg in log if event == "access"]
        count = lib.get_opvar_len(meta.model_id)
        assert sorted(reads) == sorted([(meta.num_params + k) | 4 << 16 for k in range(count)] * 2)

    def test_plain_evaluation_does_not_ask_for_them(self, load_model):
        meta, library = load_model("mosfet")
        handle = kelmon_c.setup_batch(meta.model_id, np.full((1, meta.num_params), NAN))
        kelmon_c.eval_handle(handle, np.zeros((1, meta.num_nodes)))
        assert not library.var(ctypes.c_uint32, "kelmon_test_last_eval_flags").value & 32

    def test_models_without_them_and_unknown_handles(self, load_model, capfd):
        meta, _ = load_model("diode")
        assert lib.get_opvar_len(meta.model_id) == 0 and lib.get_opvar_len(999999) == 0
        out = self.opvars(meta, 10**15, np.zeros((1, 4)))
        assert capfd.readouterr().err == f"osdi handle-eval: unknown handle_id={10**15}\n"
        assert np.all(out["opvars"] == 12345.5)


class TestMetadata:
    def test_units_descriptions_and_defaults(self, load_model):
        meta, _ = load_model("mosfet")
        units = kelmon.get_param_texts(meta.model_id, 1)
        descriptions = kelmon.get_param_texts(meta.model_id, 2)
        defaults = kelmon.get_param_defaults(meta.model_id)
        assert len(units) == len(descriptions) == meta.num_params + 13
        # Read with the instance flag: without it, the model's copy of W and L (0) comes back.
        assert (units[W], descriptions[W], defaults[W], defaults[L]) == (
            "m", "Channel width", 1e-6, 1e-7)
        assert (units[TOX], defaults[TOX], defaults[NF]) == ("m", 2e-9, 1.0)
        assert descriptions[meta.num_params] == "Drain current of the channel"
        assert defaults[FIRST_INST - 1] == 0.0  # an inert fitting parameter

    def test_defaults_the_library_hides(self, load_model):
        meta, _ = load_model("linear")  # R C tag m nf i(opvar) hidden(access gives null)
        defaults = kelmon.get_param_defaults(meta.model_id)
        assert defaults[:2] == [1000.0, 0.5] and defaults[3:5] == [1.0, 1.0]
        assert all(np.isnan(defaults[k]) for k in (2, 5, 6))

    @pytest.mark.parametrize("field, idx", [(3, 0), (0, 10**6)])
    def test_out_of_range(self, load_model, field, idx):
        meta, _ = load_model("mosfet")
        assert lib.get_param_text_len(meta.model_id, idx, field) == 0
        assert lib.get_param_text_len(999999, 0, 0) == 0


@pytest.mark.jax
class TestJaxLayer:
    @pytest.fixture
    def mosfet(self, model_path):
        import jax
        import kelmon_jax as kj

        jax.config.update("jax_enable_x64", True)
        return kj, kj.load(model_path("mosfet"), analysis="dc")

    @pytest.mark.parametrize("values, message", [
        (dict(W=np.array([1e-6, 1e-6, 1e-6, -1e-6])),
         "device 3: parameter 'W' = -1e-06 is out of bounds (instance parameter)"),
        (dict(TOX=-2e-9), "device 0: parameter 'TOX' = -2e-09 is out of bounds (model parameter)"),
    ])
    def test_prepare_raises_with_device_parameter_and_value(self, mosfet, values, message):
        kj, model = mosfet
        with pytest.raises(kj.ParameterError, match=message.replace("(", r"\(").replace(")", r"\)")):
            model.prepare(**values)
        assert model.check(**values)[0].message == message

    @pytest.mark.parametrize("devices, values, expected", [
        (1, dict(W=-1.0, L=-1.0), [(0, "W"), (0, "L")]),
        (2, dict(TOX=-1.0, W=-1.0, L=-1.0),
         [(0, "TOX"), (0, "W"), (0, "L"), (1, "TOX"), (1, "W"), (1, "L")]),
    ])
    def test_check_returns_more_errors_than_devices(self, mosfet, devices, values, expected):
        _, model = mosfet
        errors = model.check(model.params(devices, **values))
        assert [(e.device, e.parameter.name) for e in errors] == expected

    def test_warn_ignore_and_unknown_codes(self, mosfet, model_path):
        kj, model = mosfet
        with pytest.warns(kj.ParameterWarning, match="parameter 'NF' = 0 is out of bounds"):
            batch = model.prepare(NF=0, on_error="warn")
        assert [e.parameter.name for e in batch.setup_errors] == ["NF"]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            quiet = model.prepare(NF=0, on_error="ignore")
        assert quiet.setup_errors[0].code == 1
        with pytest.raises(ValueError, match="on_error must be"):
            model.prepare(on_error="skip")
        odd = kj.load(model_path("linear_library_error"))
        assert [e.message for e in odd.check(np.full((2, 7), NAN))] == [
            "device 0: set-up error code 7 (payload 99)", "device 1: set-up error code 7 (payload 99)"]

    def test_operating_point_under_jit_and_vmap(self, mosfet):
        import jax
        import jax.numpy as jnp

        kj, model = mosfet
        with model.prepare(W=np.array([1e-6, 2e-6])) as batch:
            voltages = np.zeros((2, model.num_nodes))
            voltages[:, [0, 1, 4, 6]] = [1.0, 0.9, 1.0, 0.9]
            point = jax.jit(batch.operating_point)(voltages)
            assert set(point) == {v.name for v in model.operating_point_variables}
            assert point["ids"].shape == (2,)
            assert point["ids"][1] > point["ids"][0] > 0
            np.testing.assert_array_equal(point["vgs"], [0.9, 0.9])
            swept = jax.vmap(batch.operating_point)(jnp.stack([voltages, voltages * 0.5]))
            assert swept["ids"].shape == (2, 2)
            np.testing.assert_array_equal(swept["ids"][0], point["ids"])
        assert [v.name for v in model.operating_point_variables][-1] == "region"
        assert model.operating_point_variables[0].units == "A"

    def test_operating_point_handler_refuses_results_of_another_size(self, mosfet):
        import jax
        import jax.numpy as jnp

        kj, model = mosfet
        n, count = model.num_nodes, len(model.operating_point_variables)
        with model.prepare(W=np.array([1e-6, 2e-6])) as batch:
            operands = (np.array([batch.handle], np.uint64), np.zeros((2, n)))

            def run(widths):
                kj.devices._targets.ensure_registered()
                shapes = [jax.ShapeDtypeStruct((2, width), jnp.float64) for width in widths]
                call = jax.ffi.ffi_call(kj.devices._targets.OPVARS_HANDLE, shapes)
                return jax.jit(lambda *args: call(*args))(*operands)

            for widths, message in [
                ((n, n, count + 1), rf"OSDI result opvars must hold 2 x {count} = {2 * count} "
                                    rf"elements, got shape \(2, {count + 1}\)"),
                ((n, n, count - 1), rf"OSDI result opvars must hold 2 x {count}"),
                ((n - 1, n, count), rf"OSDI result currents must hold 2 x {n}"),
                ((n, n + 1, count), rf"OSDI result charges must hold 2 x {n}"),
            ]:
                with pytest.raises(Exception, match=message):
                    run(widths)
            point = batch.operating_point(operands[1])
            np.testing.assert_array_equal(run((n, n, count))[2][:, 0], point["ids"])

    def test_operating_point_is_one_array_with_names(self, mosfet):
        import jax

        kj, model = mosfet
        names = tuple(v.name for v in model.operating_point_variables)
        voltages = np.zeros((3, model.num_nodes))
        voltages[:, [0, 1, 4, 6]] = [1.0, 0.9, 1.0, 0.9]
        with model.prepare(W=np.array([1e-6, 2e-6, 3e-6])) as batch:
            # One output for all variables: XLA compiles no slice per variable.
            lowered = jax.jit(batch.operating_point).lower(voltages)
            assert [leaf.shape for leaf in jax.tree.leaves(lowered.out_info)] == [(3, len(names))]
            point = lowered.compile()(voltages)
            assert isinstance(point, kj.OperatingPoint) and point.names == names
            assert list(point) == list(names) and len(point) == len(names)
            for column, name in enumerate(names):
                np.testing.assert_array_equal(point[name], point.array[:, column])
            assert dict(point).keys() == set(names)
            picked = jax.jit(lambda v: batch.operating_point(v).select("vgs", "ids"))(voltages)
            assert picked.names == ("vgs", "ids")
            np.testing.assert_array_equal(picked.array, np.stack([point["vgs"], point["ids"]], 1))
            with pytest.raises(KeyError, match="no operating-point variable 'idss'; close: ids"):
                point["idss"]

    def test_parameters_carry_metadata(self, mosfet):
        _, model = mosfet
        w = model.parameter("w")
        assert (w.kind, w.type, w.units, w.description, w.default) == (
            "instance", "real", "m", "Channel width", 1e-6)

    def test_info_command(self, model_path, capfd):
        from kelmon_jax.__main__ import main

        assert main(["info", str(model_path("mosfet")), "--find", "gate"]) == 0
        out = capfd.readouterr().out.splitlines()
        assert out[1] == "552 parameters (520 model, 32 instance), 5 matching 'gate'"
        assert out[2].split() == ["name", "kind", "type", "default", "units", "description"]
        assert out[3].split()[:5] == ["TOX", "model", "real", "2e-09", "m"]
        assert "13 operating-point variables, 3 matching 'gate'" in out
        assert out[-1].split()[:3] == ["qg", "real", "C"]
        assert main(["info", str(model_path("mosfet")) + ".missing"]) == 1
        err = capfd.readouterr().err  # the engine's own line and ours: the error once
        assert err.count("cannot open shared object file") == 1
        assert err.startswith("kelmon_jax: OSDI load error for ")

    @pytest.mark.parametrize("variant, parts, opvars, nodes", [  # the bundled models' sources
        ("diode", "10 parameters (7 model, 2 instance, 1 operating-point output)",
         "0 operating-point variables (the output id is listed among the parameters, kind opvar)",
         ["a", "c", "ai", "b"]),
        ("linear", "7 parameters (4 model, 2 instance, 1 operating-point output)",
         "0 operating-point variables (the output i is listed among the parameters, kind opvar)",
         ["p", "n"]),
    ])
    def test_info_on_the_bundled_models_adds_up(self, capfd, model_path, variant, parts, opvars,
                                                nodes):
        """The counts of each kind add up to the total, an output kept among the parameters
        is said to be one, and every node has its name."""
        from kelmon_jax.__main__ import main

        assert main(["info", str(model_path(variant))]) == 0
        out = capfd.readouterr().out.splitlines()
        assert out[1] == parts
        counts = [int(word) for word in re.findall(r"(\d+) (?:model|instance|operating)", parts)]
        assert sum(counts) == int(parts.split()[0])
        assert opvars in out
        table = out.index(next(line for line in out if line.startswith("index  name")))
        assert [line.split()[1] for line in out[table + 1:table + 1 + len(nodes)]] == nodes

    def test_info_says_when_a_library_names_no_nodes(self, model_path, capfd):
        from kelmon_jax.__main__ import main

        assert main(["info", str(model_path("mosfet"))]) == 0
        out = capfd.readouterr().out
        assert "0      (unnamed)  potential" in out
