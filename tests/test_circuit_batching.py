"""vmap of the circuit analyses against a loop over the instances (the DC operating point
over sources, resistors and starts; AC and noise over the point and the linear elements;
the transient over its start, guess, sources and linear elements), each Newton run one
engine call for all instances; and the analyses called outside jit compiled once per
circuit structure: a second call, and a second circuit of the same structure with other
values and device parameters, trace nothing and give that circuit's own results."""
import numpy as np
import pytest

import jax
import jax.numpy as jnp

import kelmon_jax as kj
import zoo
import zoo_circuits as zc
from kelmon_jax.circuits import _ac, _dc, _transient

pytestmark = pytest.mark.jax
jax.config.update("jax_enable_x64", True)

SETTINGS = dict(temperature=300.15, simparams={"gmin": 1e-12})


@pytest.fixture(scope="module")
def vbic():
    return kj.load(zoo.library("vbic_1p3.osdi"), analysis="dc", **SETTINGS)


def common_emitter(vbic, rcx=10.0, ohms=1e3, low=0.8, capacitors=2) -> kj.Circuit:
    """The base driven by a pulse from `low` to 0.9 V; its Jacobian is not symmetric."""
    circuit = kj.Circuit()
    circuit.add_devices(vbic, [["c", "b", "0"]], {**zc.VBIC_NPN, "rcx": rcx}, name="q1")
    circuit.add_resistors(["bb", "vcc"], ["b", "c"], [ohms, 470.0])
    circuit.add_capacitors(["c", "c", "b"][:capacitors], ["b", "0", "0"][:capacitors],
                           [1e-13, 2e-13, 1e-14][:capacitors])
    circuit.add_voltage_sources(["vcc", "bb"], ["0", "0"],
                                [3.0, kj.Pulse(low, 0.9, 1e-9, 1e-10, 1e-10, 1e-9)],
                                ac=[0.0, 1.0], names=["vcc", "vb"])
    return circuit


@pytest.fixture(scope="module")
def stage(vbic):
    with common_emitter(vbic).prepare() as prepared:
        yield prepared


BASES = jnp.array([0.8, 0.85, 0.9])
OHMS = jnp.array([[1e3, 470.0], [2e3, 470.0], [1.5e3, 330.0]])
FARADS = jnp.array([[1e-13, 2e-13], [2e-13, 2e-13], [3e-13, 1e-13]])


def _instances(stage):
    """Per instance: (voltages, resistances, capacitances, a start)."""
    x0 = jnp.stack([jnp.zeros(stage.num_unknowns), jnp.full(stage.num_unknowns, 0.3),
                    jnp.full(stage.num_unknowns, -0.2)])
    return (jnp.stack([jnp.full(3, 3.0), BASES], axis=1), OHMS, FARADS, x0)


ANALYSES = {
    "dc": lambda pc, v, r, c, x0: pc.solve_dc(x0, voltages=v, resistances=r).x,
    "ac": lambda pc, v, r, c, x0: pc.ac(pc.solve_dc(voltages=v, resistances=r),
                                        [1e6, 1e9], capacitances=c).x,
    "noise": lambda pc, v, r, c, x0: pc.noise(pc.solve_dc(voltages=v, resistances=r),
                                              [1e6, 1e9], "c", capacitances=c).output,
    "ac at a point": lambda pc, v, r, c, x0: pc.ac(pc.solve_dc(x0 + 0.1).x + 0.01 * v[1],
                                                   [1e6, 1e9]).x,
    "transient": lambda pc, v, r, c, x0: kj.transient(
        pc, 3e-9, voltages=v, resistances=r, capacitances=c, outputs="c",
        max_points=300).values,
    "transient from a start": lambda pc, v, r, c, x0: kj.transient(
        pc, 3e-9, initial=pc.solve_dc(voltages=v).x, outputs=("c", "b"),
        max_points=300).values,
    "transient from a guess": lambda pc, v, r, c, x0: kj.transient(
        pc, 3e-9, guess=x0, outputs="c", max_points=300).values,
}


@pytest.mark.parametrize("analysis", list(ANALYSES))
def test_vmap_equals_a_loop_over_the_instances(stage, analysis):
    function = ANALYSES[analysis]
    args = _instances(stage)
    mapped = np.asarray(jax.jit(jax.vmap(lambda *a: function(stage, *a)))(*args))
    for k in range(len(BASES)):
        alone = np.asarray(function(stage, *(a[k] for a in args)))
        np.testing.assert_allclose(mapped[k], alone, rtol=1e-12, atol=0.0, equal_nan=True)
    assert np.isfinite(mapped.reshape(len(BASES), -1)[:, 0]).all()


def _jaxprs(value):
    """The jaxprs a parameter of an equation holds (itself, or in a tuple)."""
    values = value if isinstance(value, (tuple, list)) else (value,)
    out = []
    for item in values:
        item = getattr(item, "jaxpr", item)
        if hasattr(item, "eqns"):
            out.append(item)
    return out


def _engine_calls(jaxpr, target: str, inside_loop=False, found=None):
    """For every FFI call to target, through every sub-jaxpr: whether it sits inside a
    scan (a loop of calls over the instances)."""
    found = [] if found is None else found
    for eqn in jaxpr.eqns:
        if eqn.primitive.name == "ffi_call" and eqn.params.get("target_name") == target:
            found.append(inside_loop)
        for value in eqn.params.values():
            for sub in _jaxprs(value):
                _engine_calls(sub, target, inside_loop or eqn.primitive.name == "scan", found)
    return found


def test_each_newton_run_is_one_engine_call_for_all_instances(stage):
    """Under vmap the DC solve's Newton runs (its first and those of its loop) are folded
    into the engine's count of instances: no loop over them."""
    voltages = _instances(stage)[0]
    jaxpr = jax.make_jaxpr(jax.vmap(lambda v: stage.solve_dc(voltages=v).x))(voltages).jaxpr
    calls = _engine_calls(jaxpr, "kelmon_osdi_circuit_instances_newton")
    assert len(calls) == 2 and not any(calls)


# ---- compiled once per structure ------------------------------------------------------------------

@pytest.fixture
def traces(monkeypatch):
    """Counts the traces of each analysis' body."""
    counts = {"dc": 0, "ac": 0, "noise": 0, "transient": 0}

    def counting(name, function):
        def counted(*args, **kwargs):
            counts[name] += 1
            return function(*args, **kwargs)
        return counted

    monkeypatch.setattr(_dc, "solve", counting("dc", _dc.solve))
    monkeypatch.setattr(_ac, "ac", counting("ac", _ac.ac))
    monkeypatch.setattr(_ac, "noise", counting("noise", _ac.noise))
    monkeypatch.setattr(_transient, "_analysis", counting("transient", _transient._analysis))
    return counts


def _run(prepared):
    dc = prepared.solve_dc()
    return (dc.x, prepared.ac(dc, [1e6, 1e9]).x, prepared.noise(dc, [1e6, 1e9], "c").output,
            kj.transient(prepared, 3e-9, outputs="c", max_points=300).values)


def _inline(prepared):
    """The same analyses traced inline, under a jit of the caller's."""
    own = jnp.asarray(prepared.elements["voltage_sources"].values)

    def run(volts):
        dc = prepared.solve_dc(voltages=volts)
        return (dc.x, prepared.ac(dc, [1e6, 1e9]).x,
                prepared.noise(dc, [1e6, 1e9], "c").output,
                kj.transient(prepared, 3e-9, voltages=volts, outputs="c",
                             max_points=300).values)

    return jax.jit(run)(own)


def test_a_second_call_and_a_second_circuit_of_the_structure_trace_nothing(vbic, traces):
    """Three capacitors: a structure no other test compiles. The second circuit differs
    in a device parameter, a resistor and a source's waveform, and gets its own results."""
    first = common_emitter(vbic, capacitors=3).prepare()
    second = common_emitter(vbic, rcx=20.0, ohms=2e3, low=0.85, capacitors=3).prepare()
    with first, second:
        results = [_run(first)]
        assert traces == {"dc": 2, "ac": 1, "noise": 1, "transient": 1}  # the transient's own DC
        results.append(_run(first))
        results.append(_run(second))
        assert traces == {"dc": 2, "ac": 1, "noise": 1, "transient": 1}
        assert all(result.circuit is second for result in (second.solve_dc(),
                                                           second.ac(second.solve_dc(), 1e6)))
        for circuit, result in ((first, results[1]), (second, results[2])):
            for ours, inline in zip(result, _inline(circuit)):
                np.testing.assert_allclose(ours, inline, rtol=1e-13, atol=0.0, equal_nan=True)
        np.testing.assert_array_equal(results[0][0], results[1][0])
        assert not np.allclose(results[1][0], results[2][0])
