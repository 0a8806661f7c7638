"""Derivatives with respect to device parameters in kelmon_jax: every transform against
the closed form of our Verilog-A diode and of the package's resistor, PSP 103.4 and BSIM4
against Richardson-extrapolated differences of evaluations, and the gradient of whole DC
solves (our diode, the VBIC stage in both solvers and modes) against differences of whole
solves."""
from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import kelmon_jax as kj
import zoo
from zoo_circuits import NodalSystem, load_zoo_model, vbic_common_emitter

pytestmark = pytest.mark.jax
jax.config.update("jax_enable_x64", True)

VT = 1.3806488e-23 * 300.0 / 1.602176565e-19  # the diode's $vt at 300 K
DIODE = {"is": 2e-14, "n": 1.15, "rs": 20.0}
# Nodes a, c, ai: forward-biased junctions (see test_sensitivity_c for why).
DIODE_VOLTAGES = jnp.array([[0.72, 0.0, 0.68], [0.5, 0.05, 0.47], [0.3, 0.0, 0.3]])


@pytest.fixture(scope="module")
def diode():
    return kj.load(zoo.compile_va("diode_rs"), analysis="dc")


def junction_current(v, saturation, emission):
    return saturation * (jnp.exp((v[..., 2] - v[..., 1]) / (emission * VT)) - 1.0)


def closed_form_gradient(v):
    """d I(cathode) / d (is, n, rs): the junction current enters the cathode."""
    x = (v[:, 2] - v[:, 1]) / (DIODE["n"] * VT)
    return np.stack([-(np.exp(x) - 1.0), DIODE["is"] * np.exp(x) * x / DIODE["n"],
                     np.zeros(len(v))], axis=1)


def cathode_current(diode, v, values):
    params = dict(zip(("is", "n", "rs"), values))
    return diode.residual(v, params, wrt=("is", "n", "rs")).currents[..., 1]


TRANSFORMS = {
    "jacfwd": lambda f, p: jax.jacfwd(f)(p),
    "jacrev": lambda f, p: jax.jacrev(f)(p),
    "jit-jacrev": lambda f, p: jax.jit(jax.jacrev(f))(p),
    "rows of grad under vmap": lambda f, p: jax.vmap(
        lambda e: jax.grad(lambda q: f(q) @ e)(p))(jnp.eye(3)),
    "jvp": lambda f, p: jnp.stack([jax.jvp(f, (p,), (e,))[1] for e in jnp.eye(3)], axis=1),
    "vjp": lambda f, p: jax.vmap(jax.vjp(f, p)[1])(jnp.eye(3))[0],
}


@pytest.mark.parametrize("transform", TRANSFORMS)
def test_every_transform_gives_the_closed_form(diode, transform):
    p = jnp.array(list(DIODE.values()))
    jacobian = np.asarray(TRANSFORMS[transform](lambda q: cathode_current(diode, DIODE_VOLTAGES,
                                                                          q), p))
    np.testing.assert_allclose(jacobian, closed_form_gradient(np.asarray(DIODE_VOLTAGES)),
                               rtol=1e-8, atol=0)


def test_grad_under_vmap_of_parameters_and_voltages_together(diode):
    """vmap over devices of both parameters and voltages: one engine call per transform."""
    emissions = jnp.array([1.0, 1.15, 1.4])

    def current(v, n):
        return diode.residual(v, {"is": 2e-14, "n": n, "rs": 20.0}, wrt=("n",)).currents[1]

    grads = jax.jit(jax.vmap(jax.grad(current, argnums=1)))(DIODE_VOLTAGES, emissions)
    x = (DIODE_VOLTAGES[:, 2] - DIODE_VOLTAGES[:, 1]) / (emissions * VT)
    np.testing.assert_allclose(grads, 2e-14 * np.exp(x) * x / emissions, rtol=1e-8)


def test_voltages_and_parameters_differentiate_together(diode):
    def current(v0, n):
        v = DIODE_VOLTAGES.at[0, 2].set(v0)
        return diode.residual(v, {"is": 2e-14, "n": n, "rs": 20.0}, wrt=("n",)).currents[0, 1]

    d_v, d_n = jax.grad(current, argnums=(0, 1))(0.68, 1.15)
    x = 0.68 / (1.15 * VT)
    np.testing.assert_allclose(d_v, -2e-14 * np.exp(x) / (1.15 * VT), rtol=1e-12)
    np.testing.assert_allclose(d_n, 2e-14 * np.exp(x) * x / 1.15, rtol=1e-8)


def test_the_resistors_value_against_the_closed_form():
    resistor = kj.load(zoo.library("resistor.osdi"), analysis="dc")
    v = jnp.array([[1.5, 0.0], [0.2, -0.3], [-2.0, 1.0]])
    r = jnp.array([50.0, 1e3, 2.2e6])

    def current(r):
        return resistor.residual(v, {"r": r}, wrt=("r",)).currents[:, 0]

    drop = v[:, 0] - v[:, 1]
    np.testing.assert_allclose(jnp.diag(jax.jacrev(current)(r)), -drop / r**2, rtol=1e-8)


def test_a_prepared_batch_gives_the_models_sensitivities(diode):
    rows = diode.params(3, **{"is": [1e-14, 2e-14, 3e-14], "n": 1.1, "rs": 10.0})
    with diode.prepare(rows) as batch:
        prepared = batch.parameter_sensitivities(DIODE_VOLTAGES, ("is", "n"))
        before = batch.residual(DIODE_VOLTAGES)
        stateless = diode.parameter_sensitivities(DIODE_VOLTAGES, rows, ("is", "n"))
        np.testing.assert_array_equal(prepared.currents, stateless.currents)
        np.testing.assert_array_equal(batch.residual(DIODE_VOLTAGES).currents, before.currents)
    assert prepared.currents.shape == (3, 2, 3) and (prepared.status == 0).all()


def test_a_nan_derivative_says_why(diode):
    collapsed = {"is": 2e-14, "n": 1.15, "rs": 0.0}  # rs = 0 merges ai into a
    out = diode.parameter_sensitivities(DIODE_VOLTAGES[:1], collapsed, ("rs", "n"))
    assert out.reasons(("rs", "n")) == [
        "device 0, rs: a step changes the device's node collapsing: no derivative (NaN)"]
    grad = jax.grad(lambda rs: diode.residual(
        DIODE_VOLTAGES[:1], {**collapsed, "rs": rs}, wrt=("rs",)).currents[0, 0])(0.0)
    assert np.isnan(grad)


@pytest.mark.parametrize("names, error, message", [
    (("TYPE",), TypeError, "'TYPE' is an int parameter: only real parameters have derivatives"),
    (("W", "w"), ValueError, "named twice"),
    ((), ValueError, "at least one parameter"),
    (("WIDTH",), KeyError, "no parameter 'WIDTH'"),
])
def test_what_has_no_derivative_is_refused_by_name(names, error, message):
    psp = kj.load(zoo.library("psp103v4.osdi"), analysis="dc")
    with pytest.raises(error, match=message):
        psp.parameter_sensitivities(jnp.zeros((1, psp.num_nodes)), None, names)


def test_the_handler_refuses_an_integer_parameter_by_name():
    import kelmon
    from kelmon_jax.devices import _sensitivity

    psp = kj.load(zoo.library("psp103v4.osdi"), analysis="dc")
    call = _sensitivity.model_sensitivity_call(psp.model_id, psp.num_nodes,
                                               (psp.parameter("TYPE").index,))
    with pytest.raises(Exception, match="parameter 'TYPE' is an integer"):
        jax.block_until_ready(call(jnp.zeros((1, psp.num_nodes)),
                                   jnp.full((1, psp.num_params), jnp.nan)))
    assert kelmon.get_param_sensitivity_refusal(psp.model_id, psp.parameter("W").index) == ""


# ---- compact models against Richardson-extrapolated differences ---------------------------

def mos_voltages(model, terminals):
    """Every node at the voltage of the terminal it belongs to (internal nodes follow their
    terminal by the first letter of their name), flows zero."""
    by_terminal = dict(zip("DGSB", terminals))
    values = []
    for node in model.nodes:
        name = node.name.upper()
        key = next((c for c in name if c in "DGSB"), None)
        values.append(0.0 if node.name.startswith("flow") or name.startswith("NOI")
                      else by_terminal.get(key, 0.0))
    return values


MOS = {
    "psp103": ("psp103v4.osdi", {"TYPE": 1, "W": 1e-6, "L": 1e-7},
               ("W", "L", "TOXO", "VFBO", "UO")),
    "bsim4": ("bsim4v8.osdi", {"type": 1, "w": 1e-6, "l": 1e-7, "toxe": 1.8e-9, "vth0": 0.4,
                               "u0": 0.03}, ("w", "l", "toxe", "vth0", "u0")),
}
BIASES = [(1.0, 0.9, 0.0, 0.0), (0.1, 0.6, 0.0, -0.2), (0.8, 0.3, 0.05, 0.0)]


def richardson(residual, rows, index, value):
    """d residual / d parameter by central differences at h and h/2, extrapolated: error
    O(h^4) with h = 1e-3 of the value."""

    def central(h):
        up, down = rows.copy(), rows.copy()
        up[:, index], down[:, index] = value + h, value - h
        return (residual(up) - residual(down)) / (2 * h)

    h = 1e-3 * abs(value)
    return (4 * central(h / 2) - central(h)) / 3


@pytest.mark.parametrize("family", MOS)
def test_compact_models_against_richardson_extrapolation(family):
    library, given, names = MOS[family]
    model = kj.load(zoo.library(library), analysis="ac")
    v = jnp.array([mos_voltages(model, bias) for bias in BIASES])
    rows = np.asarray(model.params(len(BIASES), **given))
    out = model.parameter_sensitivities(v, rows, names)
    assert (out.status == 0).all()

    def residual(rows):
        result = model.residual(v, rows)
        return np.concatenate([np.asarray(result.currents), np.asarray(result.charges)], axis=1)

    values = residual(rows)
    split = model.num_nodes
    for k, name in enumerate(names):
        parameter = model.parameter(name)
        value = given.get(name, parameter.default)
        reference = richardson(residual, rows, parameter.index, value)
        got = np.concatenate([out.currents[:, k], out.charges[:, k]], axis=1)
        for part in (slice(0, split), slice(split, None)):  # currents, charges apart
            scale = comparison_scale(reference[:, part], values[:, part], value)
            assert (np.abs(got[:, part] - reference[:, part]) <= 1e-6 * scale).all(), \
                (name, np.abs(got[:, part] - reference[:, part]).max(), scale.ravel())


def comparison_scale(reference, values, value):
    """Per row: the largest derivative, but no less than 1e-4 |f| / |p|. Differences with
    a step of 6e-6 |p| round to about eps |f| / (6e-6 |p|) = 4e-11 |f| / |p|; a derivative
    far below |f| / |p| (charges hardly move with mobility) is compared at 1e-10 |f| / |p|,
    the precision differences can give it."""
    natural = 1e-4 * np.abs(values).max(axis=1, keepdims=True) / abs(value)
    return np.maximum(np.abs(reference).max(axis=1, keepdims=True), natural)

# ---- the DC solve ----------------------------------------------------------------------------

def diode_behind_resistor(diode, resistor, bias, values):
    """bias -R(1k)- x -|>|- ground: the diode's anode x and inner anode are the unknowns;
    returns the current drawn from the source."""
    params = dict(zip(("is", "n", "rs"), values))

    def residual_at(x):
        d = diode.residual(jnp.stack([x[0], 0.0, x[1]])[None], params,
                           wrt=("is", "n", "rs")).currents[0]
        r = resistor.residual(jnp.stack([bias, x[0]])[None], {"r": 1e3}).currents[0]
        return jnp.stack([d[0] + r[1], d[2]])

    x = kj.solve_dc(residual_at, jnp.array([0.5, 0.5]))
    return (bias - x[0]) / 1e3


def whole_solve_richardson(solve, p, k):
    def central(h):
        e = np.zeros(len(p))
        e[k] = h
        return (solve(p + e) - solve(p - e)) / (2 * h)

    h = 1e-3 * abs(p[k])
    return (4 * central(h / 2) - central(h)) / 3


def test_the_gradient_of_a_dc_solve_against_whole_solves(diode):
    resistor = kj.load(zoo.library("resistor.osdi"), analysis="dc")
    p = np.array([2e-14, 1.15, 20.0])
    solve = jax.jit(lambda q: diode_behind_resistor(diode, resistor, 1.5, q))
    gradient = np.asarray(jax.jit(jax.grad(lambda q: diode_behind_resistor(
        diode, resistor, 1.5, q)))(p))
    reference = np.array([whole_solve_richardson(solve, p, k) for k in range(3)])
    np.testing.assert_allclose(gradient, reference, rtol=1e-5)
    forward = np.asarray(jax.jacfwd(lambda q: diode_behind_resistor(diode, resistor, 1.5, q))(p))
    np.testing.assert_allclose(forward, gradient, rtol=1e-10)


@pytest.fixture(scope="module")
def vbic_stage():
    """The VBIC common-emitter stage: its Jacobian is far from symmetric (the collector
    current follows the base voltage, the base current hardly the collector's)."""
    circuit = vbic_common_emitter(0.9)
    models = {name: load_zoo_model(name, analysis="dc", temperature=circuit.temperature,
                                   simparams=circuit.simparams) for name in circuit.libraries}
    with NodalSystem(circuit, models) as system:
        yield system


def stage_residual(system, x, sources):
    f = system.incidence @ x - sources
    for batch, assembler in zip(system.batches, system.assemblers):
        currents = batch.residual(assembler.node_voltages(x), analysis="dc").currents
        f = f + assembler.vector(currents)
    return f


DC_SOLVERS = {
    "newton_dc": lambda system, sources: kj.newton_dc(
        list(zip(system.batches, system.assemblers)), system.incidence, sources).x,
    "solve_dc": lambda system, sources: kj.solve_dc(
        lambda x: stage_residual(system, x, sources), jnp.zeros(system.size)),
}
DERIVATIVES = {
    "jvp": lambda f, vb: jax.jvp(f, (vb,), (1.0,))[1],
    "jacfwd": lambda f, vb: jax.jacfwd(f)(vb),
    "vjp": lambda f, vb: jax.vjp(f, vb)[1](1.0)[0],
    "grad": lambda f, vb: jax.jit(jax.grad(f))(vb),
}


def stage_collector(system, solver):
    """V(c) of the VBIC stage as a function of the base source's voltage."""
    c = system.nodes.index("c")
    return lambda vb: DC_SOLVERS[solver](system, jnp.asarray(system.source_volts).at[-1].set(vb))[c]


@pytest.fixture(scope="module")
def differenced_gain(vbic_stage):
    """d V(c) / d Vb by central differences of whole solves, once per solver."""
    gains = {}

    def gain(solver):
        if solver not in gains:
            solve, step = jax.jit(stage_collector(vbic_stage, solver)), 1e-4
            gains[solver] = float(solve(0.9 + step) - solve(0.9 - step)) / (2 * step)
        return gains[solver]

    return gain


@pytest.mark.parametrize("derivative", DERIVATIVES)
@pytest.mark.parametrize("solver", DC_SOLVERS)
def test_the_gain_of_a_stage_whose_jacobian_is_not_symmetric(vbic_stage, differenced_gain, solver,
                                                             derivative):
    """d V(c) / d Vb of the VBIC stage in both modes against central differences of whole
    solves: the tangent solves need the Jacobian itself, not its transpose."""
    gain = float(DERIVATIVES[derivative](stage_collector(vbic_stage, solver), 0.9))
    assert gain == pytest.approx(differenced_gain(solver), rel=1e-6)
    assert gain == pytest.approx(-15.13, rel=1e-3)


def test_a_default_the_model_marks_as_not_given_is_not_stepped():
    """BSIM4 reads back -12345789 for vth0 left at its default and computes the threshold
    elsewhere: stepping that value would be a wrong derivative, so it is NaN with a reason;
    given a value, vth0 is differentiated; PSP's defaults reproduce and are stepped."""
    model = kj.load(zoo.library("bsim4v8.osdi"), analysis="ac")
    v = jnp.array([mos_voltages(model, BIASES[0])])
    given = dict(MOS["bsim4"][1])
    del given["vth0"]
    left = model.parameter_sensitivities(v, model.params(1, **given), ("vth0", "u0"))
    assert np.asarray(left.status).tolist() == [[7, 0]]
    assert np.isnan(np.asarray(left.currents)[:, 0]).all()
    assert "give the parameter a value" in left.reasons(("vth0", "u0"))[0]
    assert np.isfinite(np.asarray(left.currents)[:, 1]).all()
    given["vth0"] = 0.4
    set_ = model.parameter_sensitivities(v, model.params(1, **given), ("vth0",))
    assert np.asarray(set_.status).tolist() == [[0]]
