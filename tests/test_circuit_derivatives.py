"""Derivatives of circuit analyses: the sparse solve's (values and right-hand side, real and
complex, plain and transposed) against dense ones; AC responses and output noise of a
VBIC stage (its Jacobian is not symmetric) and a PSP stage in the operating point's
inputs, the linear elements and device parameters, forward and reverse, against central
differences of whole analyses; the derivative of a DC derivative (a five-transistor
OTA's gain in its widths) against central differences over circuits prepared again; and
kelmon's own message for every derivative it cannot give."""
import numpy as np
import pytest

import jax
import jax.numpy as jnp

import kelmon_jax as kj
import zoo
import zoo_circuits as zc

pytestmark = pytest.mark.jax
jax.config.update("jax_enable_x64", True)

SETTINGS = dict(temperature=300.15, simparams={"gmin": 1e-12})
TIGHT = dict(reltol=1e-12, vntol=1e-13, abstol=1e-16)
FREQUENCIES = jnp.array([1e6, 1e9, 3e9])


@pytest.fixture(scope="module")
def vbic():
    return kj.load(zoo.library("vbic_1p3.osdi"), analysis="dc", **SETTINGS)


@pytest.fixture(scope="module")
def psp():
    return kj.load(zoo.library("psp103v4.osdi"), analysis="dc", **SETTINGS)


def common_emitter(vbic, rcx=10.0) -> kj.Circuit:
    circuit = kj.Circuit()
    circuit.add_devices(vbic, [["c", "b", "0"]], {**zc.VBIC_NPN, "rcx": rcx}, name="q1")
    circuit.add_resistors(["bb", "vcc"], ["b", "c"], [1e3, 470.0])
    circuit.add_capacitors(["c", "c"], ["b", "0"], [1e-13, 2e-13])
    circuit.add_voltage_sources(["vcc", "bb"], ["0", "0"], [3.0, 0.9], ac=[0.0, 1.0],
                                names=["vcc", "vb"])
    return circuit


def common_source(psp, width=1e-6) -> kj.Circuit:
    circuit = kj.Circuit()
    circuit.add_devices(psp, [["d", "g", "0", "0"]], {"TYPE": 1, "W": width, "L": 1e-7},
                        name="mn")
    circuit.add_resistors("vdd", "d", 5e3)
    circuit.add_capacitors("d", "0", 1e-15)
    circuit.add_voltage_sources(["vdd", "g"], "0", [1.2, 0.6], ac=[0.0, 1.0],
                                names=["vdd", "vg"])
    return circuit


@pytest.fixture(scope="module")
def stage(vbic):
    with common_emitter(vbic).prepare() as prepared:
        yield prepared


def central(f, x, h):
    return (f(x + h) - f(x - h)) / (2 * h)


# ---- the sparse solve ---------------------------------------------------------------------------

@pytest.mark.parametrize("complex_", [False, True])
@pytest.mark.parametrize("transpose", [False, True])
def test_the_sparse_solve_differentiates_as_a_dense_one(stage, complex_, transpose):
    """Gradients in the matrix values and the right-hand side, and a Hessian in the values,
    equal those of jnp.linalg.solve on the dense matrix (transposed where asked, never
    conjugated)."""
    dc = stage.solve_dc()
    ev = stage.evaluate(dc.x, analysis="ac")
    values = ev.g + 1j * 2e9 * ev.c if complex_ else ev.g
    b = jnp.arange(1.0, stage.num_unknowns + 1) * (1 + 0.5j if complex_ else 1.0)
    lu = stage.solver("ac")

    def dense(v, rhs):
        matrix = stage.dense(v)
        return jnp.linalg.solve(matrix.T if transpose else matrix, rhs)

    def sparse(v, rhs):
        return lu.solve(v, rhs, transpose=transpose)

    def loss(solve):
        return lambda v, rhs: jnp.sum(jnp.abs(solve(v, rhs)[:3]) ** 2)

    for ours, theirs in zip(jax.grad(loss(sparse), argnums=(0, 1))(values, b),
                            jax.grad(loss(dense), argnums=(0, 1))(values, b)):
        np.testing.assert_allclose(ours, theirs, rtol=1e-7, atol=1e-9 * np.abs(theirs).max())
    hessian = [jax.hessian(lambda g: loss(solve)(g + (values - ev.g), b))(ev.g)
               for solve in (sparse, dense)]
    np.testing.assert_allclose(hessian[0], hessian[1], rtol=1e-6,
                               atol=1e-9 * np.abs(hessian[1]).max())


# ---- AC and noise --------------------------------------------------------------------------------

def _analysis(prepared, which, vb=0.9, ohms=1e3, farads=1e-13, rcx=None):
    """|V(c)|^2 summed over the frequencies, or the output noise at c summed, with the
    operating point solved for the inputs given."""
    params = None if rcx is None else {"q1": {"rcx": rcx}}
    dc = prepared.solve_dc(voltages=jnp.array([3.0, vb]), resistances=jnp.array([ohms, 470.0]),
                           params=params, **TIGHT)
    capacitances = jnp.array([farads, 2e-13])
    if which == "gain":
        return jnp.sum(jnp.abs(prepared.ac(dc, FREQUENCIES, capacitances=capacitances)
                               .voltage("c")) ** 2)
    return jnp.sum(prepared.noise(dc, FREQUENCIES, "c", capacitances=capacitances).output)


@pytest.mark.parametrize("which", ["gain", "noise"])
@pytest.mark.parametrize("name, value, step", [("vb", 0.9, 1e-6), ("ohms", 1e3, 1e-1),
                                               ("farads", 1e-13, 1e-17)])
def test_ac_and_noise_in_the_inputs_against_whole_analyses(stage, which, name, value, step):
    """The source through the operating point (whose G and C move with it), a resistor
    (through the point and the AC matrix, and its thermal noise) and a capacitor."""
    def f(v):
        return _analysis(stage, which, **{name: v})

    reverse = float(jax.jit(jax.grad(f))(value))
    forward = float(jax.jacfwd(f)(value))
    assert forward == pytest.approx(reverse, rel=1e-10)
    assert reverse == pytest.approx(central(lambda v: float(f(v)), value, step), rel=1e-5)
    assert reverse != 0.0


@pytest.mark.parametrize("which", ["gain", "noise"])
def test_ac_and_noise_in_a_device_parameter_against_circuits_prepared_again(stage, vbic,
                                                                            which):
    """The collector resistance of the VBIC transistor: through the operating point and
    through the devices' AC matrices and noise densities."""
    rcx = stage.parameter_values("q1", "rcx")
    reverse = jax.grad(lambda p: _analysis(stage, which, rcx=p))(rcx)
    forward = jax.jacfwd(lambda p: _analysis(stage, which, rcx=p))(rcx)
    np.testing.assert_allclose(forward, reverse, rtol=1e-10)

    def prepared_at(value):
        with common_emitter(vbic, rcx=value).prepare() as other:
            return float(_analysis(other, which))

    assert float(reverse[0]) == pytest.approx(central(prepared_at, 10.0, 1e-3), rel=1e-5)


@pytest.mark.parametrize("which", ["gain", "noise"])
def test_a_mosfet_stage_in_its_width_and_supply(psp, which):
    """A PSP common-source stage (flicker and thermal noise, both moving with the bias):
    d/dW and d/dVdd of its gain and output noise."""
    with common_source(psp).prepare() as prepared:
        def f(width, vdd):
            dc = prepared.solve_dc(voltages=jnp.stack([vdd, 0.6]), params={"mn": {"W": width}},
                                   **TIGHT)
            if which == "gain":
                return jnp.sum(jnp.abs(prepared.ac(dc, FREQUENCIES).voltage("d")) ** 2)
            return jnp.sum(jnp.log(prepared.noise(dc, jnp.array([1e3, 1e8]), "d").output))

        width = prepared.parameter_values("mn", "W")
        d_width, d_vdd = jax.jit(jax.grad(f, argnums=(0, 1)))(width, 1.2)
        assert float(d_vdd) == pytest.approx(central(lambda v: float(f(width, v)), 1.2, 1e-5),
                                             rel=1e-5)

    def prepared_at(w):
        with common_source(psp, w).prepare() as other:
            dc = other.solve_dc(**TIGHT)
            if which == "gain":
                return float(jnp.sum(jnp.abs(other.ac(dc, FREQUENCIES).voltage("d")) ** 2))
            return float(jnp.sum(jnp.log(other.noise(dc, jnp.array([1e3, 1e8]), "d").output)))

    assert float(d_width[0]) == pytest.approx(central(prepared_at, 1e-6, 1e-10), rel=1e-5)


def test_a_dc_solutions_resistances_and_parameters_carry_into_ac(stage):
    """ac at a DcSolution takes the resistances it was solved with: the same numbers as
    giving them again, and not the circuit's own."""
    ohms = jnp.array([2e3, 470.0])
    dc = stage.solve_dc(resistances=ohms, **TIGHT)
    carried = stage.ac(dc, FREQUENCIES).x
    np.testing.assert_array_equal(carried, stage.ac(dc.x, FREQUENCIES, resistances=ohms).x)
    assert not np.allclose(carried, stage.ac(dc.x, FREQUENCIES).x)


# ---- a derivative of a derivative ---------------------------------------------------------------

W_OTA = np.array([2e-6, 2e-6, 1e-6, 4e-6, 4e-6])  # m1, m2 (pair), m5 (tail), m3, m4 (mirror)


def ota(psp, widths) -> kj.Circuit:
    """A five-transistor OTA with a 20 kOhm load, out at the mirror's output."""
    circuit = kj.Circuit()
    circuit.add_devices(psp, [["d1", "inp", "tail", "0"], ["out", "inn", "tail", "0"],
                              ["tail", "bias", "0", "0"]],
                        {"TYPE": 1, "W": widths[:3], "L": 2e-7}, name="mn")
    circuit.add_devices(psp, [["d1", "d1", "vdd", "vdd"], ["out", "d1", "vdd", "vdd"]],
                        {"TYPE": -1, "W": widths[3:], "L": 2e-7}, name="mp")
    circuit.add_resistors("out", "0", 2e4)
    circuit.add_voltage_sources(["vdd", "inp", "inn", "bias"], "0", [1.2, 0.6, 0.6, 0.5],
                                names=["vdd", "vinp", "vinn", "vbias"])
    return circuit


def _gain(prepared, params=None):
    def out(v):
        return prepared.solve_dc(voltages=jnp.stack([1.2, v, 0.6, 0.5]), params=params,
                                 **TIGHT).voltage("out")
    return jax.grad(out)(0.6)


@pytest.mark.parametrize("mode", ["grad", "jacfwd"])
def test_the_gain_of_an_ota_in_its_widths(psp, mode):
    """d/dW of jax.grad(V(out))(V(inp)): the implicit rule's own derivative (through the
    operating point and the Jacobian's dependence on it and on W), against the gain of
    circuits prepared with each width stepped; never a silent zero."""
    with ota(psp, W_OTA).prepare() as prepared:
        widths = {g: prepared.parameter_values(g, "W") for g in ("mn", "mp")}

        def gain(wn, wp):
            return _gain(prepared, {"mn": {"W": wn}, "mp": {"W": wp}})

        differentiate = jax.grad if mode == "grad" else jax.jacfwd
        slopes = np.concatenate([np.asarray(d) for d in differentiate(gain, argnums=(0, 1))(
            widths["mn"], widths["mp"])])
        own_gain = float(_gain(prepared))

    def stepped(k, h):
        widths = W_OTA.copy()
        widths[k] += h
        with ota(psp, widths).prepare() as other:
            return float(_gain(other))

    assert own_gain > 1
    for k in range(5):
        h = W_OTA[k] * 1e-5
        assert slopes[k] == pytest.approx((stepped(k, h) - stepped(k, -h)) / (2 * h), rel=1e-4)
    assert np.all(np.abs(slopes) > 0)


@pytest.mark.parametrize("mode", ["grad", "jacfwd"])
def test_a_widths_slope_in_the_gate_voltage(psp, mode):
    """d/dVg of dV(d)/dW of a common-source stage: the parameter term's derivative in the
    operating point (dG/dp from the devices set up with W stepped), against central
    differences of the first derivative."""
    with common_source(psp).prepare() as prepared:
        width = prepared.parameter_values("mn", "W")

        def slope(vg):
            return jax.grad(lambda w: prepared.solve_dc(
                voltages=jnp.stack([1.2, vg]), params={"mn": {"W": w}}, **TIGHT)
                .voltage("d"))(width)[0]

        differentiate = jax.grad if mode == "grad" else jax.jacfwd
        curvature = float(differentiate(slope)(0.6))
        assert curvature == pytest.approx(central(lambda v: float(slope(v)), 0.6, 1e-5),
                                          rel=1e-6)
        assert curvature != 0.0


def test_the_curvature_of_a_diodes_operating_point():
    """d2 V(a) / d Vin^2 of a diode behind a resistor: the Hessian of the solution in a
    source against central differences of its gradient."""
    diode = kj.load(kj.example_model("diode"), analysis="dc")
    circuit = kj.Circuit()
    circuit.add_voltage_sources("in", "0", 1.0, names="vin")
    circuit.add_resistors("in", "a", 1e3)
    circuit.add_devices(diode, [["a", "0"]], {"Is": 1e-14})
    with circuit.prepare() as prepared:
        def anode(v):
            return prepared.solve_dc(voltages=v, **TIGHT).voltage("a")

        curvature = float(jax.jit(jax.hessian(anode))(1.0))
        slope = jax.grad(anode)
        assert curvature == pytest.approx(central(lambda v: float(slope(v)), 1.0, 1e-4),
                                          rel=1e-6)
        assert curvature < 0


# ---- what kelmon refuses -----------------------------------------------------------------------

def _refusals(prepared):
    x = prepared.solve_dc().x
    volts = jnp.asarray(prepared.elements["voltage_sources"].values)
    rcx = prepared.parameter_values("q1", "rcx")
    g, c = prepared.linear_values()
    options = kj.TransientOptions()
    states = prepared.evaluate(x, analysis="tran", time=(0.0, 0.0)).states
    return {
        "evaluate": (lambda x: prepared.evaluate(x).currents.sum(), x,
                     "PreparedCircuit.evaluate is one engine call"),
        "transient in its sources": (
            lambda v: kj.transient(prepared, 1e-9, voltages=v, outputs="c").x.sum(), volts,
            "kj.transient differentiates in reverse mode only"),
        "transient in its start": (
            lambda x0: kj.transient(prepared, 1e-9, initial=x0, outputs="c").x.sum(), x,
            "kj.transient differentiates in reverse mode only"),
        "transient_step": (
            lambda x0: kj.transient_step(prepared, options, 1e-9, 1e-9, x0, states, 1e9, x0 * 0,
                                         prepared.source_vector(), g, c).run.x.sum(), x,
            "a Newton run in the engine"),
        "ac twice in its operating point": (
            lambda v: jax.grad(lambda u: _analysis(prepared, "gain", vb=u))(v), 0.9,
            "differentiates the devices' small-signal matrices and noise densities once"),
        "noise in the frequencies": (
            lambda f: prepared.noise(x, f, "c").output.sum(), FREQUENCIES,
            "does not differentiate the noise densities with respect to the frequencies"),
        "twice in a parameter": (
            lambda p: jax.grad(lambda q: prepared.solve_dc(params={"q1": {"rcx": q}})
                               .voltage("c").sum())(p).sum(), rcx,
            "not twice with respect to device parameters"),
    }


@pytest.mark.parametrize("case", ["evaluate", "transient in its sources", "transient in its start",
                                  "transient_step", "ac twice in its operating point",
                                  "noise in the frequencies", "twice in a parameter"])
def test_a_derivative_kelmon_cannot_give_is_refused_in_its_own_words(stage, case):
    function, at, words = _refusals(stage)[case]
    # The transient's adjoint answers reverse mode; only forward mode is refused.
    modes = (jax.jacfwd,) if case.startswith("transient in") else (jax.grad, jax.jacfwd)
    for differentiate in modes:
        with pytest.raises(TypeError, match=words):
            differentiate(lambda v: jnp.sum(function(v)))(at)


DEVICE_CALLS = {
    "Batch.noise": (lambda b, m, v: b.noise(v, [1e3, 1e6]).densities,
                    "the noise densities do not differentiate here"),
    "Model.noise": (lambda b, m, v: m.noise(v, [1e3, 1e6], {"TYPE": 1}).densities,
                    "the noise densities do not differentiate here"),
    "Batch.operating_point": (lambda b, m, v: b.operating_point(v).array,
                              "the operating-point variables do not differentiate"),
    "Batch.parameter_sensitivities": (
        lambda b, m, v: b.parameter_sensitivities(v, ("W",)).currents,
        "parameter sensitivities are derivatives already"),
    "Model.parameter_sensitivities": (
        lambda b, m, v: m.parameter_sensitivities(v, {"TYPE": 1, "W": 1e-6}, ("W",)).currents,
        "parameter sensitivities are derivatives already"),
    "Batch.evaluate_limited": (lambda b, m, v: b.evaluate_limited(v, limiting=False).currents,
                               "a limited evaluation"),
    "Model.evaluate_limited": (lambda b, m, v: m.evaluate_limited(v, limiting=False).currents,
                               "a limited evaluation"),
    "Model.bound_step": (lambda b, m, v: m.bound_step(v, time=(0.0, 1e-12)),
                         "has no derivative"),
}


@pytest.mark.parametrize("call", list(DEVICE_CALLS))
def test_device_calls_without_a_derivative_say_so(psp, call):
    """The devices' engine calls that have no derivative, differentiated in the voltages:
    kelmon's message, not JAX's about an FFI call."""
    function, words = DEVICE_CALLS[call]
    voltages = jnp.array([[0.8, 0.7, 0.0, 0.0] + [0.0] * (psp.num_nodes - 4)])
    with psp.prepare({"TYPE": 1, "W": 1e-6}) as batch:
        assert np.asarray(function(batch, psp, voltages)).shape[0] == 1  # runs undifferentiated
        for differentiate in (jax.grad, jax.jacfwd):
            with pytest.raises(TypeError, match=words):
                differentiate(lambda v: jnp.sum(function(batch, psp, v)))(voltages)
