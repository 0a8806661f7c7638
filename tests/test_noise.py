"""Noise evaluation on compiled libraries: the C interface (densities, powers and
exponents, where each device's sources land after collapsing, refusals), closed forms on
simple models, and Model.noise / Batch.noise under jit and vmap."""
import ctypes

import numpy as np
import pytest

import kelmon
import kelmon_c
from kelmon_c import UNTOUCHED, lib
from zoo import compile_va, library

# The physical constants of the compiler's constants.vams (its $vt uses others).
P_K = 1.3806503e-23
P_Q = 1.602176462e-19
T = 300.0
MOSFETS = {"psp103v4.osdi": {"TYPE": 1, "W": 1e-6, "L": 1e-7},
           "bsim4v8.osdi": {"type": 1, "w": 1e-6, "l": 1e-7}}


def _dp(array):
    return None if array is None else array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def noise_stateless(model_id, voltages, params, freqs, with_params=True):
    """densities (rows, F, S), power and exponent (rows, S) through the C interface;
    elements the engine leaves alone read UNTOUCHED."""
    rows, nodes = voltages.shape
    sources = lib.get_noise_source_len(model_id)
    freqs = np.ascontiguousarray(np.broadcast_to(freqs, (rows, len(freqs))), np.float64)
    out = {"densities": np.full((rows, freqs.shape[1], sources), UNTOUCHED)}
    if with_params:
        out["power"], out["exponent"] = (np.full((rows, sources), UNTOUCHED) for _ in "pe")
    lib.batched_osdi_noise_eval_ffi(model_id, rows, nodes, params.shape[1], _dp(voltages),
                                    _dp(params), freqs.shape[1], _dp(freqs),
                                    _dp(out["densities"]), _dp(out.get("power")),
                                    _dp(out.get("exponent")))
    return out


def noise_handle(handle, voltages, freqs, sources, nodes=None):
    rows = voltages.shape[0]
    freqs = np.ascontiguousarray(np.broadcast_to(freqs, (rows, len(freqs))), np.float64)
    out = {"densities": np.full((rows, freqs.shape[1], sources), UNTOUCHED),
           "power": np.full((rows, sources), UNTOUCHED),
           "exponent": np.full((rows, sources), UNTOUCHED)}
    lib.batched_osdi_noise_eval_handle_ffi(handle, rows, voltages.shape[1] if nodes is None
                                           else nodes, _dp(voltages), freqs.shape[1], _dp(freqs),
                                           *(_dp(out[k]) for k in ("densities", "power",
                                                                   "exponent")))
    return out


def setup(model_id, params):
    params = np.ascontiguousarray(params, np.float64)
    handle = lib.osdi_setup_batch_ffi(model_id, params.shape[0], params.shape[1], _dp(params))
    assert handle != 0
    return handle


def noise_nodes(handle, devices, sources):
    nodes = np.full((devices, sources, 2), 99, np.int32)
    lib.osdi_handle_noise_nodes_ffi(handle, nodes.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)))
    return nodes


def param_row(model_id, values):
    """A parameter row: NaN (the default) but for the named values (case-insensitive)."""
    names = [n.lower() for n in kelmon.get_param_names(model_id)]
    row = np.full((1, len(names)), np.nan)
    for name, value in values.items():
        row[0, names.index(name.lower())] = value
    return row


@pytest.fixture(scope="module")
def resistor():
    meta = kelmon_c.load(library("resistor.osdi"), version=5, temperature=T)
    assert meta.success
    return meta


@pytest.fixture(scope="module")
def diode_path():
    return compile_va("diode_rs")


class TestCInterface:
    @pytest.mark.parametrize("ohms", [1.0, 1e3, 4.7e6])
    def test_resistor_thermal_noise_is_4kT_over_R(self, resistor, ohms):
        params = param_row(resistor.model_id, {"r": ohms})
        voltages = np.array([[0.7, -0.2]])
        out = noise_stateless(resistor.model_id, voltages, params, [1.0, 1e3, 1e9])
        np.testing.assert_allclose(out["densities"][0, :, 0], 4 * P_K * T / ohms, rtol=1e-14)
        np.testing.assert_allclose(out["power"][0], 4 * P_K * T / ohms, rtol=1e-14)
        assert out["exponent"][0, 0] == 0.0
        assert lib.osdi_model_has_noise_params(resistor.model_id) == 1

    def test_powers_and_exponents_are_optional(self, resistor):
        params = param_row(resistor.model_id, {"r": 50.0})
        both = noise_stateless(resistor.model_id, np.ones((3, 2)), np.repeat(params, 3, 0), [10.0])
        alone = noise_stateless(resistor.model_id, np.ones((3, 2)), np.repeat(params, 3, 0),
                                [10.0], with_params=False)
        np.testing.assert_array_equal(alone["densities"], both["densities"])

    def test_handle_rows_repeat_devices_and_agree_with_stateless(self, diode_path):
        meta = kelmon_c.load(diode_path, version=5, temperature=T)
        rows = np.vstack([param_row(meta.model_id, {"rs": 25.0, "kf": 1e-12, "af": 1.0}),
                          param_row(meta.model_id, {"rs": 100.0, "kf": 3e-12, "af": 1.5})])
        handle = setup(meta.model_id, rows)
        try:
            voltages = np.array([[0.6, 0.0, 0.55], [0.7, 0.1, 0.6], [0.5, 0.0, 0.5],
                                 [0.65, 0.0, 0.62]])
            freqs = np.array([1.0, 50.0, 1e5])
            got = noise_handle(handle, voltages, freqs, 3)
            expected = noise_stateless(meta.model_id, voltages, np.tile(rows, (2, 1)), freqs)
            for name in ("densities", "power", "exponent"):
                np.testing.assert_array_equal(got[name], expected[name])
            assert (got["densities"][:, :, 1] > 0).all()
        finally:
            lib.osdi_free_handle_ffi(handle)

    def test_noise_nodes_follow_the_collapse(self, diode_path):
        meta = kelmon_c.load(diode_path, version=5, temperature=T)
        # rs = 0 merges the inner anode into the anode
        rows = np.vstack([param_row(meta.model_id, {"rs": rs}) for rs in (10.0, 0.0)])
        handle = setup(meta.model_id, rows)
        try:
            nodes = noise_nodes(handle, 2, 3)
        finally:
            lib.osdi_free_handle_ffi(handle)
        # shot and flicker across the junction (ai, c), thermal across the series (a, ai)
        assert nodes[0].tolist() == [[2, 1], [2, 1], [0, 2]]
        assert nodes[1].tolist() == [[0, 1], [0, 1], [0, 0]]

    @pytest.mark.parametrize("name", sorted(MOSFETS))
    def test_noise_nodes_land_where_the_sparse_pattern_puts_their_nodes(self, name):
        """Each node of a source lands where the pattern puts that node's Jacobian entries:
        two ways of reading the same collapse."""
        meta = kelmon_c.load(library(name), version=5, temperature=T)
        model_id = meta.model_id
        params = np.repeat(param_row(model_id, MOSFETS[name]), 2, axis=0)
        params[1] = param_row(model_id, {**MOSFETS[name], "TYPE": -1})[0]
        handle = setup(model_id, params)
        try:
            sources = lib.get_noise_source_len(model_id)
            nodes = noise_nodes(handle, 2, sources)
            resist, react = kelmon.get_sparse_jacobian_len(model_id)
            pattern = [np.full((2, width), -7, np.int32) for width in (resist, resist, react, react)]
            kelmon.osdi_handle_sparse_pattern(handle, *(p.ctypes.data for p in pattern))
        finally:
            lib.osdi_free_handle_ffi(handle)
        pairs = kelmon.get_resist_jac_pairs(model_id)
        declared = [(first, second) for _, first, second, _ in kelmon.get_noise_sources(model_id)]
        for device in range(2):
            landing = {}
            for k, (row_node, _) in enumerate(pairs):
                landing.setdefault(row_node, pattern[0][device, k])
            for k, pair in enumerate(declared):
                expected = [landing[node] if node >= 0 else -1 for node in pair]
                assert nodes[device, k].tolist() == expected, (device, k, pair)
        assert (nodes >= meta.num_pins).any() and (nodes == -1).any()

    def test_refusals_write_nothing(self, capfd, resistor, diode_path):
        params = param_row(resistor.model_id, {"r": 50.0})
        voltages = np.ones((1, 2))
        out = noise_stateless(999_999, voltages, params, [1.0])
        assert (out["densities"] == UNTOUCHED).all() and (out["power"] == UNTOUCHED).all()
        assert "Unknown OSDI model ID" in capfd.readouterr().err
        padded = noise_stateless(resistor.model_id, np.ones((1, 3)), params, [1.0])
        assert (padded["densities"] == UNTOUCHED).all()
        assert "num_nodes=3 must equal the model's 2" in capfd.readouterr().err
        assert noise_handle(987_654_321, voltages, [1.0], 1)["densities"][0, 0, 0] == UNTOUCHED
        assert "unknown handle_id=987654321" in capfd.readouterr().err
        assert lib.osdi_model_has_noise_params(999_999) == 0
        unknown = noise_nodes(987_654_321, 1, 1)
        assert (unknown == 99).all()
        meta = kelmon_c.load(diode_path, version=5, temperature=T)
        handle = setup(meta.model_id, np.full((2, meta.num_params), np.nan))
        try:
            odd = noise_handle(handle, np.ones((3, 3)), [1.0], 3)
            assert (odd["densities"] == UNTOUCHED).all()
            assert "must be a positive multiple of handle.num_devices=2" in capfd.readouterr().err
        finally:
            lib.osdi_free_handle_ffi(handle)

    @pytest.mark.parametrize("variant, version", [("linear_noise", 4), ("linear_noise_v03", 3)])
    def test_libraries_before_0_5_give_densities_without_powers(self, load_model, variant,
                                                                 version):
        """Their densities come from load_noise at the shared descriptor offset; power and
        exponent read NaN."""
        meta, _ = load_model(variant, version=version)
        assert kelmon.get_noise_sources(meta.model_id) == [("floor and flicker", 0, 1, -1)]
        assert lib.osdi_model_has_noise_params(meta.model_id) == 0
        freqs = np.array([1.0, 1e3, 1e6])
        out = noise_stateless(meta.model_id, np.zeros((2, meta.num_nodes)),
                              np.full((2, meta.num_params), np.nan), freqs)
        np.testing.assert_array_equal(out["densities"][:, :, 0],
                                      np.tile(1e-20 * (1.0 + 1e3 / freqs), (2, 1)))
        assert np.isnan(out["power"]).all() and np.isnan(out["exponent"]).all()

    def test_a_library_without_noise_sources(self, load_model):
        meta, _ = load_model("diode")
        assert lib.get_noise_source_len(meta.model_id) == 0
        assert lib.osdi_model_has_noise_params(meta.model_id) == 0  # an OSDI 0.4 library
        out = noise_stateless(meta.model_id, np.zeros((2, meta.num_nodes)),
                              np.full((2, meta.num_params), np.nan), [1.0, 2.0])
        assert out["densities"].shape == (2, 2, 0) and out["power"].shape == (2, 0)


jax = pytest.importorskip("jax")
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

import kelmon_jax as kj  # noqa: E402


@pytest.fixture(scope="module")
def diode(diode_path):
    return kj.load(diode_path, analysis="dc", temperature=T)


@pytest.fixture(scope="module")
def mosfet():
    model = kj.load(library("psp103v4.osdi"), temperature=T)
    with model.prepare(**MOSFETS["psp103v4.osdi"]) as batch:
        yield model, batch


def mosfet_voltages(model, count, seed=0):
    """Gate and drain swept with the inner nodes at the terminals they sit behind."""
    rng = np.random.default_rng(seed)
    v = np.zeros((count, model.num_nodes))
    drain, gate = rng.uniform(0.05, 1.2, count), rng.uniform(0.3, 1.2, count)
    names = [node.name.lower() for node in model.nodes]
    for name, value in (("d", drain), ("di", drain), ("g", gate), ("gp", gate), ("gi", gate)):
        if name in names:
            v[:, names.index(name)] = value
    return jnp.asarray(v)


@pytest.mark.jax
class TestClosedForms:
    @pytest.mark.parametrize("bias, area, kf, af", [(0.45, 1.0, 1e-12, 1.0),
                                                    (0.6, 2.5, 3e-14, 1.4),
                                                    (-0.3, 1.0, 1e-10, 0.8)])
    def test_diode_shot_flicker_and_thermal(self, diode, bias, area, kf, af):
        rs = 40.0
        with diode.prepare(rs=rs, area=area, kf=kf, af=af) as batch:
            voltages = jnp.array([[bias + 0.01, 0.0, bias]])
            current = abs(float(batch.operating_point(voltages)["ijunction"][0]))
            freqs = np.array([1.0, 37.0, 1e4, 1e8])
            out = batch.noise(voltages, freqs)
        shot, flicker, thermal = np.moveaxis(np.asarray(out.densities[0]), 1, 0)
        np.testing.assert_allclose(shot, 2 * P_Q * current, rtol=1e-13)
        np.testing.assert_allclose(flicker, kf * current ** af / freqs, rtol=1e-13)
        np.testing.assert_allclose(thermal, 4 * P_K * T * area / rs, rtol=1e-13)
        np.testing.assert_array_equal(out.exponent[0], [0.0, 1.0, 0.0])

    @pytest.mark.parametrize("name", ["resistor.osdi", *sorted(MOSFETS)])
    def test_power_over_f_to_the_exponent_is_the_density(self, name):
        """One evaluation and many frequencies from power and exponent gives what the
        library's densities at each frequency give."""
        model = kj.load(library(name), temperature=T)
        kinds = [source.type for source in model.noise_sources]
        assert set(kinds) <= {"white", "flicker"}
        with model.prepare(**MOSFETS.get(name, {"r": 2e3})) as batch:
            if name in MOSFETS:
                voltages = mosfet_voltages(model, 6)
            else:
                voltages = jnp.array([[0.3, 0.1]])
            freqs = np.geomspace(0.1, 1e10, 12)
            out = batch.noise(voltages, freqs)
        expected = out.power[:, None, :] / freqs[None, :, None] ** out.exponent[:, None, :]
        np.testing.assert_allclose(out.densities, expected, rtol=1e-13, atol=0)
        assert np.count_nonzero(np.asarray(out.densities)) > 0
        if name in MOSFETS:
            flicker = [k for k, kind in enumerate(kinds) if kind == "flicker"]
            assert (np.asarray(out.exponent)[:, flicker] > 0).all()


def raw_noise_call(target: str, density_width: int, sources: int, widths=None):
    """The handler called directly (jitted) for two rows: densities (2, density_width),
    powers and exponents (2, sources); widths: other widths by result name."""
    kj.devices._targets.ensure_registered()
    widths = {"densities": density_width, "power": sources, "exponent": sources, **(widths or {})}
    shapes = [jax.ShapeDtypeStruct((2, widths[name]), jnp.float64)
              for name in ("densities", "power", "exponent")]
    call = jax.ffi.ffi_call(target, shapes)
    return jax.jit(lambda *operands: call(*operands))


@pytest.mark.jax
class TestJaxLayer:
    def test_model_and_batch_agree_and_shapes_follow_the_rows(self, mosfet):
        model, batch = mosfet
        voltages = mosfet_voltages(model, 6).reshape(2, 3, model.num_nodes)
        freqs = np.array([1.0, 1e3, 1e6, 1e9])
        prepared = batch.noise(voltages, freqs)
        stateless = model.noise(voltages, freqs, MOSFETS["psp103v4.osdi"])
        sources = len(model.noise_sources)
        assert prepared.densities.shape == (2, 3, 4, sources)
        assert prepared.power.shape == (2, 3, sources)
        for got, expected in zip(stateless, prepared):
            np.testing.assert_array_equal(got, expected)

    def test_each_row_its_own_frequencies(self, mosfet):
        model, batch = mosfet
        voltages = mosfet_voltages(model, 3)
        freqs = jnp.array([[1.0, 2.0], [10.0, 20.0], [5.0, 7.0]])
        together = batch.noise(voltages, freqs).densities
        for row in range(3):
            alone = batch.noise(voltages[row:row + 1], freqs[row]).densities
            np.testing.assert_array_equal(together[row], alone[0])

    def test_jit_and_vmap_are_one_engine_call(self, mosfet):
        model, batch = mosfet
        sweeps = jnp.stack([mosfet_voltages(model, 4, seed=k) for k in range(3)])
        freqs = jnp.array([1.0, 1e4, 1e7])
        mapped = jax.jit(jax.vmap(batch.noise, in_axes=(0, None)))
        assert mapped.lower(sweeps, freqs).as_text().count("custom_call") == 1
        got = mapped(sweeps, freqs)
        for k in range(3):
            eager = batch.noise(sweeps[k], freqs)
            np.testing.assert_array_equal(got.densities[k], eager.densities)
            np.testing.assert_array_equal(got.exponent[k], eager.exponent)
        by_frequency = jax.jit(jax.vmap(batch.noise, in_axes=(None, 0)))(sweeps[0],
                                                                         freqs[:, None])
        for k in range(3):
            np.testing.assert_array_equal(by_frequency.densities[k][:, 0],
                                          got.densities[0][:, k])

    def test_noise_nodes_are_the_engines_and_read_only(self, mosfet):
        model, batch = mosfet
        nodes = batch.noise_nodes
        raw = noise_nodes(batch.handle, batch.num_devices, len(model.noise_sources))
        np.testing.assert_array_equal(nodes, raw)
        assert batch.noise_nodes is nodes
        with pytest.raises(ValueError):
            nodes[0, 0, 0] = 1

    @pytest.mark.parametrize("given", ["mapping", "keywords", "rows"])
    def test_stateless_noise_nodes_follow_the_parameters(self, diode, given):
        """Without a batch: the devices are set up from the rows, read and freed; rs = 0
        merges the inner anode into the anode, which moves the sources' nodes."""
        values = {"rs": np.array([10.0, 0.0])}
        arguments = {"mapping": ((values,), {}), "keywords": ((), values),
                     "rows": ((diode.params(values),), {})}[given]
        nodes = diode.noise_nodes(*arguments[0], **arguments[1])
        assert nodes.tolist() == [[[2, 1], [2, 1], [0, 2]], [[0, 1], [0, 1], [0, 0]]]
        with diode.prepare(values) as batch:
            np.testing.assert_array_equal(nodes, batch.noise_nodes)

    def test_stateless_noise_nodes_refuse_what_the_set_up_refuses(self, diode):
        with pytest.raises(kj.ParameterError, match="'rs' = -1 is out of bounds"):
            diode.noise_nodes({"rs": -1.0})

    def test_sources_that_share_a_name_are_told_apart(self, mosfet, capfd):
        from kelmon_jax.__main__ import main

        model, _ = mosfet
        sources = model.noise_sources
        flicker = [s for s in sources if s.name == "flicker"]  # PSP 103.4 names two so
        assert [(s.index, s.label) for s in flicker] == [(1, "flicker#1"), (2, "flicker#2")]
        assert all(s.label == s.name for s in sources if s.name != "flicker")
        assert len({s.label for s in sources}) == len(sources)
        assert main(["info", str(model.path)]) == 0
        rows = capfd.readouterr().out.split("noise sources\n")[1].splitlines()
        assert [row.split()[-1] for row in rows[1:]] == [s.label for s in sources]

    def test_handler_refuses_mis_shaped_frequencies(self, mosfet):
        model, batch = mosfet
        sources = len(model.noise_sources)
        voltages = mosfet_voltages(model, 2)
        ids = np.array([batch.handle], np.uint64)

        def run(freqs, density_width=None):
            width = freqs.shape[-1] * sources if density_width is None else density_width
            call = raw_noise_call(kj.devices._targets.NOISE_EVAL_HANDLE, width, sources)
            return call(ids, voltages, freqs)

        with pytest.raises(Exception, match=r"OSDI frequencies must have 2 rows like voltages"):
            run(jnp.ones((3, 2)))
        with pytest.raises(Exception, match=r"OSDI frequencies must have rank 2"):
            run(jnp.ones(2))
        with pytest.raises(Exception, match=rf"OSDI result densities must hold 2 x {2 * sources}"):
            run(jnp.ones((2, 2)), density_width=sources)
        assert run(jnp.ones((2, 2)))[0].shape == (2, 2 * sources)

    def test_stateless_handler_refuses_mis_shaped_rows(self, mosfet):
        model, _ = mosfet
        sources = len(model.noise_sources)
        voltages = mosfet_voltages(model, 2)
        ids = np.array([model.model_id], np.uint32)
        run = raw_noise_call(kj.devices._targets.NOISE_EVAL, sources, sources)
        params = jnp.full((2, model.num_params), jnp.nan)
        with pytest.raises(Exception, match=r"OSDI params must have 2 rows like voltages"):
            run(ids, voltages, params[:1], jnp.ones((2, 1)))
        with pytest.raises(Exception, match=r"OSDI voltage width must equal model.num_nodes"):
            run(ids, voltages[:, :3], params, jnp.ones((2, 1)))
        with pytest.raises(Exception, match=r"OSDI frequencies must have 2 rows like voltages"):
            run(ids, voltages, params, jnp.ones((1, 1)))
        np.testing.assert_array_equal(run(ids, voltages, params, jnp.ones((2, 1)))[0],
                                      model.noise(voltages, [1.0]).densities[:, 0])

    @pytest.mark.parametrize("result", ["densities", "power", "exponent"])
    @pytest.mark.parametrize("prepared", [False, True], ids=["stateless", "prepared"])
    def test_handlers_refuse_each_result_of_another_size(self, mosfet, prepared, result):
        model, batch = mosfet
        sources = len(model.noise_sources)
        voltages, freqs = mosfet_voltages(model, 2), jnp.ones((2, 3))
        if prepared:
            target, operands = kj.devices._targets.NOISE_EVAL_HANDLE, (
                np.array([batch.handle], np.uint64), voltages, freqs)
        else:
            target, operands = kj.devices._targets.NOISE_EVAL, (
                np.array([model.model_id], np.uint32), voltages,
                jnp.full((2, model.num_params), jnp.nan), freqs)
        width = 3 * sources if result == "densities" else sources
        for wrong in (width + 1, width - 1):  # too large first: unwritten, not overrun
            run = raw_noise_call(target, 3 * sources, sources, {result: wrong})
            with pytest.raises(Exception, match=rf"OSDI result {result} must hold 2 x {width} = "
                                                rf"{2 * width} elements, got shape \(2, {wrong}\)"):
                jax.block_until_ready(run(*operands))
