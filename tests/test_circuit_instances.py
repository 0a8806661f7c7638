"""Device parameters as an input of a prepared circuit's analyses, and many instances in one
engine call: values other than the set-up's honoured (concrete and traced; instance and
model parameters; each device its own), the set-up's answer again once the values return,
a value that changes which nodes collapse refused by name, vmap over parameters, sources,
resistors and starts equal to a loop of single analyses (DC and transient), gradients at
the values given against central differences of whole solves, AC, noise and evaluations
at the values given, and the refusals of malformed params."""
import numpy as np
import pytest

import jax
import jax.numpy as jnp

import kelmon_jax as kj
import zoo

pytestmark = pytest.mark.jax
jax.config.update("jax_enable_x64", True)

TIGHT = dict(reltol=1e-12, vntol=1e-13, abstol=1e-16)
SETTINGS = dict(temperature=300.15, simparams={"gmin": 1e-12})
NMOS = {"TYPE": 1, "W": 1e-6, "L": 1e-7, "TOXO": 2e-9}
PMOS = {"TYPE": -1, "W": 2e-6, "L": 1e-7}
DIODE = {"Is": 1e-14, "Rs": 10.0, "Cjo": 1e-9}


@pytest.fixture(scope="module")
def psp():
    return kj.load(zoo.library("psp103v4.osdi"), analysis="dc", **SETTINGS)


@pytest.fixture(scope="module")
def diode():
    return kj.load(zoo.library("diode.osdi"), analysis="dc", **SETTINGS)


def inverters(psp, nmos=NMOS, pmos=PMOS, vin=0.55) -> kj.Circuit:
    """Two CMOS inverters in a row, the second pulled up by a resistor."""
    circuit = kj.Circuit()
    circuit.add_devices(psp, [["n1", "in", "0", "0"], ["n2", "n1", "0", "0"]], nmos, name="mn")
    circuit.add_devices(psp, [["n1", "in", "vdd", "vdd"], ["n2", "n1", "vdd", "vdd"]], pmos,
                        name="mp")
    circuit.add_resistors("n2", "vdd", 1e5)
    circuit.add_voltage_sources(["vdd", "in"], "0", [1.2, vin], ac=[0.0, 1.0],
                                names=["vdd", "vin"])
    return circuit


def diodes(diode, card=DIODE) -> kj.Circuit:
    """Two diodes, each behind its own resistor from one source; a card for both, or one
    value per device."""
    circuit = kj.Circuit()
    circuit.add_devices(diode, [["a", "0"], ["b", "0"]], card, name="d")
    circuit.add_resistors(["in", "in"], ["a", "b"], [1e3, 2e3])
    circuit.add_voltage_sources("in", "0", 1.0)
    return circuit


def prepared_with(make, model, group_values):
    """The circuit prepared with the values in its rows, solved tightly."""
    with make(model, group_values).prepare() as other:
        return np.asarray(other.solve_dc(**TIGHT).x)


CHANGES = [  # (group, parameter, value, the description with it)
    ("mn", "W", [1.3e-6, 0.7e-6], lambda psp, w: inverters(psp, nmos={**NMOS, "W": w})),
    ("mp", "L", 1.2e-7, lambda psp, length: inverters(psp, pmos={**PMOS, "L": length})),
    ("mn", "TOXO", [2.3e-9, 1.8e-9], lambda psp, t: inverters(psp, nmos={**NMOS, "TOXO": t})),
]


@pytest.mark.parametrize("traced", [False, True], ids=["concrete", "traced"])
@pytest.mark.parametrize("group, name, value, make", CHANGES, ids=["W", "L", "model TOXO"])
def test_values_other_than_the_set_up_are_honoured(psp, traced, group, name, value, make):
    """The solve at the values given is that of the circuit prepared with them (instance
    parameters and a model parameter given per device), and with no values again the
    set-up's, to the bit."""
    with inverters(psp).prepare() as pc:
        before = np.asarray(pc.solve_dc(**TIGHT).x)

        def solve(v):
            return pc.solve_dc(params={group: {name: v}}, **TIGHT).x

        moved = np.asarray(jax.jit(solve)(jnp.asarray(value)) if traced else solve(value))
        np.testing.assert_allclose(moved, prepared_with(make, psp, value), rtol=0, atol=1e-12)
        assert np.abs(moved - before).max() > 1e-3  # the change is seen
        np.testing.assert_array_equal(np.asarray(pc.solve_dc(**TIGHT).x), before)


def test_each_device_has_its_own_model_parameters(diode):
    """Two diodes of one card (one model block, shared) given two saturation currents and
    series resistances: each solves as if prepared with its own card."""
    with diodes(diode).prepare() as pc:
        values = {"Is": [2e-14, 5e-15], "Rs": [5.0, 20.0]}
        moved = np.asarray(pc.solve_dc(params={"d": values}, **TIGHT).x)
        expected = prepared_with(lambda d, v: diodes(d, {**DIODE, **v}), diode, values)
        np.testing.assert_allclose(moved, expected, rtol=0, atol=1e-13)


@pytest.mark.parametrize("traced", [False, True], ids=["concrete", "traced"])
def test_a_value_that_changes_collapsing_is_refused_by_name(diode, traced):
    """Rs = 0 ties a diode's inner anode to its anode: the unknowns were numbered with it
    apart. The refusal names the group, the device, the parameter and the value, inside
    jit too; the circuit solves afterwards at values it accepts."""
    with diodes(diode).prepare() as pc:
        def solve(rs):
            return pc.solve_dc(params={"d": {"Rs": rs}}).x

        with pytest.raises(Exception, match=r"d\[1\]: Rs = 0 changes which of the device's "
                                            r"nodes collapse.*prepare the circuit"):
            rs = jnp.asarray([10.0, 0.0])
            np.asarray(jax.jit(solve)(rs) if traced else solve(rs))
        values = {"Rs": [10.0, 20.0]}
        np.testing.assert_allclose(
            np.asarray(pc.solve_dc(params={"d": values}, **TIGHT).x),
            prepared_with(lambda d, v: diodes(d, {**DIODE, **v}), diode, values), atol=1e-13)


MAPPED = {  # what a vmap maps: (keyword, values of 4 instances, a node they move or None)
    "params": ("params", lambda: {"mn": {"W": jnp.linspace(0.6e-6, 1.6e-6, 4)[:, None]
                                         * jnp.ones(2)}}, "n1"),
    "voltages": ("voltages", lambda: jnp.stack([jnp.full(4, 1.2),
                                                jnp.linspace(0.45, 0.65, 4)], axis=1), "n1"),
    "resistances": ("resistances", lambda: jnp.linspace(2e3, 2e4, 4)[:, None], "n2"),
    "x0": ("x0", lambda: jnp.linspace(0.0, 1.2, 4)[:, None] * jnp.ones(14), None),
}


@pytest.mark.parametrize("solver", ["dense", "klu"])
@pytest.mark.parametrize("mapped", list(MAPPED))
def test_vmap_of_solve_dc_equals_a_loop(psp, mapped, solver):
    """Four operating points in one vmap, each instance in its own workspace in parallel,
    against four solves one after the other. The dense solver keeps nothing between
    solves: the same bits. KLU keeps each workspace's pivots, which a loop shares: the
    same solution to rounding."""
    keyword, make, node = MAPPED[mapped]
    values = make()
    with inverters(psp).prepare() as pc:
        assert pc.num_unknowns == 14  # 5 nodes, 2 internal per transistor, 2 branches

        def solve(v):
            out = pc.solve_dc(**{keyword: v}, solver=solver, **TIGHT)
            return out.x, out.iterations, out.status

        x, iterations, status = jax.jit(jax.vmap(solve))(values)
        loop = [jax.jit(solve)(jax.tree.map(lambda a, k=k: a[k], values)) for k in range(4)]
        assert (np.asarray(status) == 0).all()
        if solver == "dense":
            np.testing.assert_array_equal(np.asarray(x), np.stack([one[0] for one in loop]))
            assert np.asarray(iterations).tolist() == [int(one[1]) for one in loop]
        else:
            np.testing.assert_allclose(np.asarray(x), np.stack([one[0] for one in loop]),
                                       rtol=0, atol=1e-11)
        if node is None:  # other starts, one operating point: their runs differ
            assert len(set(np.asarray(iterations).tolist())) > 1
        else:
            assert np.ptp(np.asarray(x)[:, pc.unknown(node)]) > 1e-3


def bridge(diode) -> kj.Circuit:
    """A diode bridge rectifying a 1 kHz sine into an RC load."""
    circuit = kj.Circuit()
    circuit.add_devices(diode, [["inp", "outp"], ["inn", "outp"], ["outn", "inp"],
                                ["outn", "inn"]], DIODE, name="d")
    circuit.add_resistors(["inp", "inn", "outp"], ["0", "0", "outn"], [1e9, 1e9, 1e3])
    circuit.add_capacitors("outp", "outn", 1e-6)
    circuit.add_voltage_sources("inp", "inn", kj.Sine(0.0, 5.0, 1e3), names=["vs"])
    return circuit


def test_vmap_of_transients_equals_a_loop(diode):
    """Five bridges with their own diodes (a model parameter per device) and load
    capacitors in one vmap against five transients one after the other: the same points to
    the bit (dense solves keep nothing between steps that a loop would share)."""
    saturation = 1e-14 * np.array([[1, 1, 1, 1], [2, 2, 2, 2], [1, 3, 1, 3], [5, 1, 1, 1],
                                   [1, 1, 1, 9]], float)
    farads = np.array([[1e-6], [2e-6], [0.5e-6], [1e-6], [3e-6]])
    with bridge(diode).prepare() as pc:
        def run(is_, c):
            out = kj.transient(pc, 2e-3, params={"d": {"Is": is_}}, capacitances=c,
                               outputs=["outp", "outn"], solver="dense", max_points=2000)
            return out.times, out.values, out.count, out.status

        mapped = jax.jit(jax.vmap(run))(saturation, farads)
        loop = [jax.jit(run)(s, c) for s, c in zip(saturation, farads)]
        for k, name in enumerate(("times", "values", "count", "status")):
            np.testing.assert_array_equal(np.asarray(mapped[k]),
                                          np.stack([np.asarray(one[k]) for one in loop]),
                                          err_msg=name)
        assert (np.asarray(mapped[3]) == kj.TransientResult.COMPLETED).all()
        ripple = [np.ptp(np.asarray(v[c // 2:c, 0] - v[c // 2:c, 1]))
                  for v, c in zip(mapped[1], np.asarray(mapped[2]))]
        assert ripple[1] < ripple[0]  # a larger capacitor smooths more: the instances differ


DERIVATIVES = [  # (make, group, parameter, values to differentiate at, output, step)
    (inverters, "mn", "W", [1.4e-6, 0.8e-6], "n1", 1e-10),
    (inverters, "mp", "L", [1.1e-7, 1.3e-7], "n1", 1e-12),
    (diodes, "d", "Is", [3e-14, 2e-15], "a", 1e-19),
    (diodes, "d", "Rs", [15.0, 7.0], "b", 1e-4),
]


@pytest.mark.parametrize("make, group, name, at, output, step", DERIVATIVES,
                         ids=["W", "L", "model Is", "model Rs"])
def test_gradients_at_the_values_given_agree_with_central_differences(
        psp, diode, make, group, name, at, output, step):
    """d V(output) / d p of each device at values that are not the set-up's: reverse mode
    equal to forward mode, and each against central differences of whole solves at those
    values (the sensitivities are taken at the values given, not at the set-up's)."""
    model = psp if make is inverters else diode
    with make(model).prepare() as pc:
        def voltage(values):
            return pc.solve_dc(params={group: {name: values}}, **TIGHT).voltage(output)

        at = jnp.asarray(at)
        gradient = np.asarray(jax.jit(jax.grad(voltage))(at))
        np.testing.assert_allclose(gradient, np.asarray(jax.jacfwd(voltage)(at)), rtol=1e-10)
        for k in range(len(at)):
            h = jnp.zeros_like(at).at[k].set(step)
            central = (float(voltage(at + h)) - float(voltage(at - h))) / (2 * step)
            assert gradient[k] == pytest.approx(central, rel=2e-5, abs=1e-9 * abs(central)), k


def test_an_integer_parameter_takes_values_but_no_derivative(psp):
    """TYPE = -1 makes the n-channel devices p-channel ones, as a circuit prepared so; its
    derivative is refused by name."""
    with inverters(psp).prepare() as pc:
        moved = np.asarray(pc.solve_dc(params={"mn": {"TYPE": -1}}, **TIGHT).x)
        np.testing.assert_allclose(
            moved, prepared_with(lambda m, t: inverters(m, nmos={**NMOS, "TYPE": t}), psp, -1),
            atol=1e-12)
        with pytest.raises(TypeError, match="'TYPE' is an int parameter: only real"):
            jax.grad(lambda t: pc.solve_dc(params={"mn": {"TYPE": t}}).voltage("n1"))(-1.0)


def test_ac_noise_and_evaluations_at_the_values_given(psp):
    """The small-signal response and the output noise at other widths are those of the
    circuit prepared with them; evaluations at four widths in one vmap equal single
    evaluations."""
    widths = {"W": [1.3e-6, 0.9e-6]}
    frequencies = [1e3, 1e9]
    with inverters(psp).prepare() as pc, \
            inverters(psp, nmos={**NMOS, **widths}).prepare() as other:
        params = {"mn": widths}
        dc = pc.solve_dc(params=params, **TIGHT)
        reference = other.solve_dc(**TIGHT)
        np.testing.assert_allclose(np.asarray(pc.ac(dc, frequencies, params=params).x),
                                   np.asarray(other.ac(reference, frequencies).x), rtol=1e-9)
        noise = pc.noise(dc, frequencies, "n2", params=params)
        expected = other.noise(reference, frequencies, "n2")
        np.testing.assert_allclose(np.asarray(noise.output), np.asarray(expected.output),
                                   rtol=1e-9)
        np.testing.assert_allclose(np.asarray(noise.devices["mn"]),
                                   np.asarray(expected.devices["mn"]), rtol=1e-9)
        ws = jnp.linspace(0.5e-6, 2e-6, 4)

        def currents(w):
            return pc.evaluate(dc.x, params={"mn": {"W": w}}).currents

        single = np.stack([np.asarray(currents(w)) for w in ws])
        np.testing.assert_array_equal(np.asarray(jax.jit(jax.vmap(currents))(ws)), single)
        assert np.ptp(single[:, 0]) > 0


@pytest.mark.parametrize("params, error, words", [
    ({"nope": {"W": 1e-6}}, KeyError, "no device group named 'nope'"),
    ({"mn": {"WW": 1e-6}}, KeyError, "WW"),
    ({"mn": {"W": [1e-6, 2e-6, 3e-6]}}, ValueError, "one value per device \\(2\\) or one for all"),
    ({"mn": {"W": 1e-6, "w": 2e-6}}, ValueError, "'W' is given twice"),
    ({"mn": 1e-6}, TypeError, "must map parameter names to values"),
    ([1e-6], TypeError, "params must map device groups"),
])
def test_malformed_params_are_refused_before_anything_runs(psp, params, error, words):
    with inverters(psp).prepare() as pc:
        with pytest.raises(error, match=words):
            pc.solve_dc(params=params)


def _small_signal(pc, which, params):
    """|V(n2)| at 1 GHz per volt of the input, or the output noise at n2 there."""
    dc = pc.solve_dc(params=params, **TIGHT)
    if which == "gain":
        return jnp.abs(pc.ac(dc, [1e9], params=params).voltage("n2")[0])
    return pc.noise(dc, [1e9], "n2", params=params).output[0]


@pytest.mark.parametrize("traced", [False, True], ids=["concrete", "traced"])
@pytest.mark.parametrize("which", ["gain", "noise"])
def test_ac_and_noise_derivatives_at_the_values_given(psp, which, traced):
    """d/dW of the gain and of the output noise at widths the devices were not set up with,
    against central differences of whole analyses on circuits prepared at the stepped
    widths: the device terms are taken at the values given, not at the set-up's."""
    at, step = np.array([1.3e-6, 0.7e-6]), 1e-10
    with inverters(psp).prepare() as pc:
        def response(w):
            return _small_signal(pc, which, {"mn": {"W": w}})

        differentiate = jax.jit(jax.grad(response)) if traced else jax.grad(response)
        gradient = np.asarray(differentiate(jnp.asarray(at)))
    expected = []
    for k in range(len(at)):
        sides = []
        for sign in (1, -1):
            moved = at.copy()
            moved[k] += sign * step
            with inverters(psp, nmos={**NMOS, "W": moved}).prepare() as other:
                sides.append(float(_small_signal(other, which, None)))
        expected.append((sides[0] - sides[1]) / (2 * step))
    np.testing.assert_allclose(gradient, expected, rtol=1e-4)
    assert np.all(np.abs(gradient) > 0)


def test_a_transient_at_other_values_after_one_at_the_set_up(psp):
    """A transient at the set-up's widths, then one at others on the same prepared circuit
    (bypass on, its kept outputs from the first run), equals the transient of the circuit
    prepared with the others: no device is bypassed on outputs of its old parameters."""
    edge = kj.Pulse(0.0, 1.2, 1e-11, 2e-11, 2e-11, 1e-10)
    widths = {"W": [1.6e-6, 0.6e-6]}

    def waveforms(pc, params=None):
        result = kj.transient(pc, 1.5e-10, outputs=("n1", "n2"), params=params, bypass=1.0)
        assert result.status == kj.TransientResult.COMPLETED
        return np.asarray(result.times), np.asarray(result.values)

    with inverters(psp, vin=edge).prepare() as pc, \
            inverters(psp, nmos={**NMOS, **widths}, vin=edge).prepare() as other:
        at_set_up = waveforms(pc)
        times, values = waveforms(pc, {"mn": widths})
        expected_times, expected = waveforms(other)
    np.testing.assert_array_equal(times, expected_times)
    np.testing.assert_allclose(values, expected, rtol=0, atol=1e-12)
    assert not np.array_equal(times, at_set_up[0])  # the widths moved the waveform
