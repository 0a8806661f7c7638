"""kelmon_jax: loading that raises, parameters by name, jit/vmap/grad, batch lifetimes
and sharding."""
import gc
import os
import re
import subprocess
import sys
import textwrap

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import kelmon
import kelmon_c
import kelmon_jax as kj
from kelmon_jax.devices._parameters import Parameter, ParameterTable
from test_evaluation import diode_batch

jax.config.update("jax_enable_x64", True)
pytestmark = pytest.mark.jax


@pytest.fixture(scope="module")
def diode():
    return kj.load(kj.example_model("diode"))


class TestLoading:
    def test_model_description(self, diode):
        assert (diode.num_terminals, diode.num_nodes, diode.num_states, diode.num_params) == (2, 4, 2, 10)
        assert diode.parameter("AREA") == Parameter(7, "area", "instance", "real", default=1.0)
        assert diode.parameter("bulk_grounded").type == "int"
        assert diode.parameter("id").kind == "opvar"
        assert diode.collapsible_pairs == ((2, 0), (3, -1))
        assert diode.react_jac_pairs == ((2, 2), (2, 1), (1, 2), (1, 1))

    @pytest.mark.parametrize("analysis, code", [("dc", 0), ("AC", 1), ("tran", 2), (2, 2)])
    def test_analysis_names(self, analysis, code):
        assert kj.load(kj.example_model("resistor"), analysis=analysis).analysis == code

    @pytest.mark.parametrize("variant, settings, message", [
        ("linear", dict(analysis=7), "OSDI: unknown analysis mode"),
        ("linear", dict(temperature=-3), "OSDI: temperature must be finite and positive (kelvin)"),
        ("version_0_3", dict(version=4), "implements OSDI 0.3, not 0.4"),
        ("v03_null_jacobian_resist", {}, "OSDI: load_jacobian_resist fn is null"),
        ("null_access", {}, "OSDI: access fn is null"),
        ("null_jacobian_resist", {}, "OSDI: write_jacobian_array_resist fn is null"),
        ("null_residual_resist", {}, "OSDI: load_residual_resist fn is null"),
    ])
    def test_failures_raise_with_the_reason(self, model_path, capfd, variant, settings, message):
        for _ in range(2):  # a repeated failure reports the same reason
            with pytest.raises(kj.LoadError) as caught:
                kj.load(model_path(variant), **settings)
            assert message in str(caught.value)
            assert capfd.readouterr().err == ""  # raised, and not printed as well

    def test_bad_arguments(self, tmp_path):
        with pytest.raises(ValueError, match="analysis must be one of"):
            kj.load(kj.example_model("diode"), analysis="noise")
        with pytest.raises(kj.LoadError, match="cannot open shared object file"):
            kj.load(tmp_path / "missing.osdi")
        with pytest.raises(ValueError, match="nonempty"):
            kj.load(kj.example_model("diode"), simparams={"": 1.0})


class TestParameterRows:
    def test_rows_from_a_mapping(self, diode):
        """A mapping serves names that are no Python identifiers or are keywords, matched
        like keywords (case-insensitively) and combined with them."""
        by_keywords = diode.params(3, Is=1e-14, AREA=[1.0, 2.0, 3.0])
        for rows in (diode.params(3, {"is": 1e-14, "area": [1.0, 2.0, 3.0]}),
                     diode.params({"IS": 1e-14, "Area": [1.0, 2.0, 3.0]}),
                     diode.params(3, {"is": 1e-14}, area=[1.0, 2.0, 3.0])):
            np.testing.assert_array_equal(rows, by_keywords)
        with pytest.raises(ValueError, match="'Is' is given twice"):
            diode.params(3, {"Is": 1.0}, Is=2.0)
        with pytest.raises(ValueError, match="parameter 'Is' is given twice"):
            diode.params(3, {"is": 1.0}, IS=2.0)
        with pytest.raises(TypeError, match="device count first"):
            diode.params({"is": 1.0}, {"n": 1.0})

    def test_rows_by_name(self, diode):
        rows = diode.params(3, Is=1e-14, AREA=[1.0, 2.0, 3.0], bulk_grounded=1)
        assert rows.shape == (3, 10)
        np.testing.assert_array_equal(rows[:, 0], [1e-14] * 3)
        np.testing.assert_array_equal(rows[:, 7], [1.0, 2.0, 3.0])
        assert np.all(np.isnan(rows[:, [1, 2, 3, 4, 5, 6, 9]]))
        assert diode.params(Rs=[1.0, 2.0]).shape == (2, 10)
        assert diode.params().shape == (1, 10)

    @pytest.mark.parametrize("values, error, message", [
        (dict(Iss=1.0), KeyError, "no parameter 'Iss'; did you mean 'Is'"),
        (dict(id=1.0), ValueError, "'id' is an operating-point output"),
        (dict(Is=[1.0, 2.0], area=[1.0, 2.0, 3.0]), ValueError, "disagree on the device count"),
        (dict(Is=1.0, IS=2.0), ValueError, "'Is' is given twice"),
        (dict(Is=[[1.0]]), ValueError, "a scalar or one per device"),
    ])
    def test_row_errors(self, diode, values, error, message):
        with pytest.raises(error, match=message):
            diode.params(**values)

    def test_string_and_case_twins(self):
        table = ParameterTable((Parameter(0, "Vth", "instance", "real"),
                                Parameter(1, "VTH", "model", "real"),
                                Parameter(2, "tag", "model", "str")))
        assert table.resolve("Vth").index == 0 and table.resolve("VTH").index == 1
        with pytest.raises(KeyError, match="'Vth', 'VTH', which differ only in case; use the exact"):
            table.rows({"vth": 1.0})
        with pytest.raises(TypeError, match="'tag' is a string parameter"):
            table.rows({"TAG": 1.0})


class TestEvaluation:
    def test_equals_the_raw_handlers(self, diode):
        voltages, params = diode_batch(25, seed=21)
        expected = kelmon_c.eval_stateless(diode.model_id, voltages, params, num_states=2)
        out = jax.jit(diode.evaluate)(voltages, params)
        for name in ("currents", "conductances", "charges", "capacitances"):
            np.testing.assert_array_equal(np.asarray(getattr(out, name)), expected[name])
        residual = jax.jit(diode.residual)(voltages, params)
        np.testing.assert_array_equal(residual.currents, expected["currents"])
        np.testing.assert_array_equal(residual.charges, expected["charges"])

    def test_single_device_and_broadcast_rows(self, diode):
        v = jnp.array([0.7, 0.0, 0.65, 0.1])
        single = diode.evaluate(v, {"Is": 2e-14})
        assert single.currents.shape == (4,) and single.conductances.shape == (4, 4)
        many = diode.evaluate(jnp.stack([v, v]), diode.params(Is=2e-14)[0])
        np.testing.assert_array_equal(many.currents[1], single.currents)
        with pytest.raises(ValueError, match="4 node voltages"):
            diode.evaluate(jnp.zeros((2, 2)))

    def test_vmap_is_one_engine_call(self, diode):
        voltages, params = diode_batch(6, seed=5)
        sweeps = jnp.stack([voltages * s for s in (1.0, 0.9, 0.8)])
        mapped = jax.jit(jax.vmap(diode.evaluate, in_axes=(0, None)))
        text = mapped.lower(sweeps, params).as_text()
        assert text.count("custom_call") == 1
        call = next(line for line in text.splitlines() if "custom_call" in line)
        ranks = [len(t.split("x")) - 1 for t in re.findall(r"tensor<([^>]*)>", call)]
        assert ranks and max(ranks) <= 2  # the handler only ever sees (rows, width) arrays
        got = mapped(sweeps, params)
        for k in range(3):
            loop = diode.evaluate(sweeps[k], params)
            np.testing.assert_array_equal(got.currents[k], loop.currents)
            np.testing.assert_array_equal(got.capacitances[k], loop.capacitances)
        nested = jax.vmap(jax.vmap(diode.residual, in_axes=(0, None)), in_axes=(0, None))
        twice = nested(jnp.stack([sweeps, sweeps]), params)
        np.testing.assert_array_equal(twice.currents[1], got.currents)

    def test_jacfwd_reproduces_conductances(self, diode):
        voltages, params = diode_batch(3, seed=8)
        jac = jax.jit(jax.jacfwd(lambda v: diode.evaluate(v, params).currents))(voltages)
        out = diode.evaluate(voltages, params)
        for d in range(3):
            np.testing.assert_array_equal(jac[d, :, d, :], out.conductances[d])
            others = np.delete(np.asarray(jac[d]), d, axis=1)
            assert np.all(others == 0.0)
        qjac = jax.jacfwd(lambda v: diode.residual(v, params).charges)(voltages)
        np.testing.assert_array_equal(qjac[1, :, 1, :], out.capacitances[1])

    def test_grad_through_newton_steps(self):
        # Source vb -R- node a -diode- ground, solved by limited Newton steps and
        # differentiated with respect to vb. The Jacobians count as constants, which is
        # exact for a converged solution (the residual that multiplies their derivative
        # is zero), so the gradient must match finite differences.
        diode = kj.load(kj.example_model("diode"), analysis="dc")
        params = diode.params(Rs=0.0, bulk_grounded=1)[0]
        resistance = 1e3

        def step(_, va, vb):
            out = diode.evaluate(jnp.stack([va, 0.0, va, 0.0]), params)
            f = (va - vb) / resistance + out.currents[0]
            df = 1.0 / resistance + out.conductances[0, 0] + out.conductances[0, 2]
            return va + jnp.clip(-f / df, -0.1, 0.1)

        def loss(vb):
            va = jax.lax.fori_loop(0, 40, lambda i, va: step(i, va, vb), jnp.asarray(0.5))
            return va ** 2

        grad = jax.jit(jax.grad(loss))(5.0)
        numeric = (loss(5.0 + 1e-5) - loss(5.0 - 1e-5)) / 2e-5
        assert float(grad) == pytest.approx(float(numeric), rel=1e-6)

    @pytest.mark.parametrize("function", ["evaluate", "residual"])
    @pytest.mark.parametrize("given", ["rows", "mapping"])
    def test_parameters_outside_wrt_are_refused_naming_wrt(self, diode, function, given):
        voltages, params = diode_batch(2)
        evaluate = getattr(diode, function)
        if given == "rows":
            def loss(p):
                return evaluate(voltages, p).currents.sum()
            argument = jnp.asarray(params)
        else:
            def loss(p):
                return evaluate(voltages, {"Is": p}).currents.sum()
            argument = jnp.asarray(1e-14)
        with pytest.raises(TypeError, match=r"pass wrt=\(\"W\",\) \(the names of real "
                                            r"parameters\) to Model.evaluate/residual"):
            jax.grad(loss)(argument)
        if given == "mapping":  # named in wrt, the same parameter differentiates
            assert jax.grad(lambda p: evaluate(voltages, {"Is": p}, wrt=("Is",))
                            .currents.sum())(argument) != 0.0


class TestBatch:
    def test_evaluate_multiples_and_lifetime(self, diode):
        voltages, params = diode_batch(5, seed=13)
        batch = diode.prepare(params)
        handle = batch.handle
        assert kelmon.osdi_handle_num_devices(handle) == 5
        sweep = jnp.concatenate([voltages, voltages * 0.5])
        out = jax.jit(batch.evaluate)(sweep)
        expected = diode.evaluate(sweep, jnp.tile(params, (2, 1)))
        np.testing.assert_array_equal(out.conductances, expected.conductances)
        mapped = jax.vmap(batch.residual)(jnp.stack([voltages, voltages]))
        np.testing.assert_array_equal(mapped.currents[1], expected.currents[:5])
        with pytest.raises(ValueError, match="multiple of the batch's 5 devices"):
            batch.evaluate(voltages[:3])
        batch.close()
        batch.close()
        assert batch.closed and kelmon.osdi_handle_num_devices(handle) == 0
        with pytest.raises(RuntimeError, match="closed"):
            batch.evaluate(voltages)

    def test_context_manager_and_finalizer(self, diode):
        with diode.prepare(Is=[1e-14, 2e-14]) as batch:
            handle = batch.handle
            assert batch.num_devices == 2
            assert kelmon.osdi_handle_num_devices(handle) == 2
        assert kelmon.osdi_handle_num_devices(handle) == 0
        batch = diode.prepare(diode.params(3))
        handle = batch.handle
        del batch
        gc.collect()
        assert kelmon.osdi_handle_num_devices(handle) == 0

    def test_compiled_function_after_close_raises(self, diode):
        voltages, params = diode_batch(2)
        batch = diode.prepare(params)
        compiled = jax.jit(batch.evaluate)
        compiled(voltages)
        batch.close()
        with pytest.raises(Exception, match="is not a live batch handle: its batch was closed"):
            compiled(voltages).currents.block_until_ready()


class TestMistakes:
    """Where JAX users trip: kelmon_jax says what is wrong before any handler runs."""

    @pytest.fixture
    def no_handler(self, monkeypatch):
        def reached():
            raise AssertionError("a kelmon handler was reached")

        monkeypatch.setattr("kelmon_jax.devices._targets.ensure_registered", reached)

    @pytest.fixture
    def batch(self, diode):
        with diode.prepare(diode.params(3)) as batch:
            yield batch

    CALLS = {
        "evaluate": lambda m, b, v: m.evaluate(v, m.params(len(v))),
        "residual": lambda m, b, v: m.residual(v),
        "jit evaluate": lambda m, b, v: jax.jit(m.evaluate)(v),
        "batch evaluate": lambda m, b, v: b.evaluate(v),
        "batch sparse": lambda m, b, v: b.sparse(v),
        "batch operating point": lambda m, b, v: b.operating_point(v),
        "batch vmap": lambda m, b, v: jax.vmap(b.residual)(v[None]),
    }

    @pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
    def test_32_bit_mode_says_to_enable_x64(self, diode, batch, no_handler, call):
        voltages = np.zeros((3, 4), np.float32)
        with jax.enable_x64(False):
            with pytest.raises(TypeError, match=r'^(voltages|parameter rows): kelmon evaluates in '
                                                r'float64.*jax.config.update\("jax_enable_x64", '
                                                r'True\).*JAX_ENABLE_X64=1'):
                call(diode, batch, voltages)

    def test_float32_inputs_are_converted_in_64_bit_mode(self, diode, batch):
        voltages, params = diode_batch(3, seed=2)
        expected = diode.evaluate(voltages, params)
        single = diode.evaluate(voltages.astype(np.float32), params.astype(np.float32))
        assert single.currents.dtype == jnp.float64
        np.testing.assert_allclose(single.currents, expected.currents, rtol=1e-5, atol=1e-15)

    SHAPES = [
        ("model", (3, 4), (2, 10), ValueError,
         r"parameter rows of shape \(2, 10\) do not broadcast against voltages whose leading "
         r"shape is \(3,\): give one row for all devices or one per voltage row"),
        ("model", (3, 4), (3, 1, 10), ValueError, r"parameter rows of shape \(3, 1, 10\)"),
        ("model", (3, 4), (3, 9), ValueError,
         r"parameter rows must have 10 values \(one per parameter\), got shape \(3, 9\)"),
        ("model", (3, 4), (), ValueError, r"parameter rows must have 10 values"),
        ("model", (3, 3), None, ValueError,
         r"voltages must end in an axis of 4 node voltages \(terminals and internal nodes\), "
         r"got shape \(3, 3\)"),
        ("model", (), None, ValueError, r"got shape \(\)"),
        ("batch", (4, 4), None, ValueError,
         r"voltage rows \(4\) must be a multiple of the batch's 3 devices"),
        ("batch", (3, 5), None, ValueError, r"4 node voltages"),
    ]

    @pytest.mark.parametrize("target, voltages, params, error, message", SHAPES, ids=[
        "rows against other devices", "rows of another rank", "short rows", "scalar rows",
        "narrow voltages", "scalar voltages", "not a multiple of the batch", "wide voltages"])
    def test_wrong_shapes(self, diode, batch, no_handler, target, voltages, params, error,
                          message):
        voltages = np.zeros(voltages)
        for call in (lambda *a: a[0](*a[1:]), lambda *a: jax.jit(a[0])(*a[1:])):
            with pytest.raises(error, match=message):
                if target == "model":
                    call(diode.evaluate, voltages, None if params is None else np.zeros(params))
                else:
                    call(batch.evaluate, voltages)

    CLOSED = {
        "evaluate": lambda b, v: b.evaluate(v),
        "residual": lambda b, v: b.residual(v),
        "sparse": lambda b, v: b.sparse(v),
        "operating point": lambda b, v: b.operating_point(v),
        "jit": lambda b, v: jax.jit(b.evaluate)(v),
        "vmap": lambda b, v: jax.vmap(b.evaluate)(v[None]),
        "another analysis": lambda b, v: b.evaluate(v, analysis="tran"),
        "handle": lambda b, v: b.handle,
    }

    @pytest.mark.parametrize("call", CLOSED.values(), ids=CLOSED.keys())
    def test_closed_batch(self, diode, no_handler, call):
        batch = diode.prepare(diode.params(2))
        batch.close()
        with pytest.raises(RuntimeError, match=r"^this Batch is closed; prepare a new one"):
            call(batch, np.zeros((2, 4)))


def test_shard_map_over_two_cpu_devices_matches_one():
    script = textwrap.dedent("""
        import sys
        import jax, jax.numpy as jnp, numpy as np
        from jax.sharding import Mesh, PartitionSpec as P
        jax.config.update("jax_enable_x64", True)
        import kelmon_jax as kj
        assert len(jax.devices()) == 2, jax.devices()
        diode = kj.load(kj.example_model("diode"))
        rng = np.random.default_rng(0)
        voltages = jnp.asarray(rng.uniform(0.0, 0.7, (64, 4)))
        params = jnp.asarray(diode.params(64, Is=rng.uniform(1e-15, 1e-13, 64)))
        mesh = Mesh(np.array(jax.devices()), ("d",))
        sharded = jax.jit(jax.shard_map(diode.evaluate, mesh=mesh, in_specs=(P("d"), P("d")),
                                        out_specs=P("d")))
        got, want = sharded(voltages, params), diode.evaluate(voltages, params)
        for a, b in zip(got, want):
            np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
        print("sharded ok", len(got.currents.sharding.device_set))
    """)
    env = dict(os.environ, XLA_FLAGS="--xla_force_host_platform_device_count=2")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "sharded ok 2"
