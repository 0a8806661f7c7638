"""A slice of the benchmark's array multiplier (4 x 4 bits, 392 PSP 103.4 transistors)
solved by kelmon's circuit path and by the package's simulator on the same netlist: the
operating point and the small-signal response from one input agree on every node a
logic level holds (elsewhere a node floats on leakage, and each simulator stops where its
tolerances let it)."""
import pathlib
import sys

import numpy as np
import pytest

import jax

import kelmon_jax as kj
import simulator_host as host
import zoo
import zoo_circuits as zc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import cmos_circuits as cmos  # noqa: E402
import vacask_side  # noqa: E402

pytestmark = pytest.mark.jax
jax.config.update("jax_enable_x64", True)

EXCITED = "vb0"  # the input source that carries the small signal
FREQUENCIES = (1e3, 1e10, 2)  # start, stop, points per decade


def as_zoo_circuit(circuit: cmos.CmosCircuit) -> zc.Circuit:
    """The same circuit in the description the simulator host writes netlists from."""
    devices = tuple(
        zc.Device(str(name), cmos.LIBRARY, cmos.MODULE, tuple(str(n) for n in terminals),
                  {"TYPE": int(kind)}, {"W": float(w), "L": float(l)})
        for name, kind, terminals, w, l in zip(circuit.names, circuit.kind, circuit.terminals,
                                               circuit.w, circuit.l))
    sources = tuple(zc.VoltageSource(s.name, s.plus, s.minus, s.dc,
                                     ac=1.0 if s.name == EXCITED else 0.0)
                    for s in circuit.sources)
    return zc.Circuit(circuit.title, devices, sources, circuit.temperature,
                      dict(circuit.simparams))


def as_kelmon_circuit(circuit: cmos.CmosCircuit, model: kj.Model) -> kj.Circuit:
    description = kj.Circuit()
    description.add_devices(model, circuit.terminals, circuit.params(), name="m")
    for source in circuit.sources:
        description.add_voltage_sources(source.plus, source.minus, source.dc,
                                        ac=1.0 if source.name == EXCITED else 0.0,
                                        names=[source.name])
    return description


@pytest.fixture(scope="module")
def both():
    circuit = cmos.array_multiplier(4, a=0b1011, b=0b0110)
    model = kj.load(zoo.library(cmos.LIBRARY), analysis="dc", temperature=circuit.temperature,
                    simparams=circuit.simparams)
    theirs = host.simulate(as_zoo_circuit(circuit), FREQUENCIES,
                           options=vacask_side.AGREEMENT_OPTIONS, timeout=300)
    with as_kelmon_circuit(circuit, model).prepare() as prepared:
        default = prepared.solve_dc()
        # From the solution at the default tolerances, to the simulator's reltol.
        ours = prepared.solve_dc(default.x, reltol=1e-12, vntol=1e-9, abstol=1e-15)
        ac = prepared.ac(ours, theirs.frequencies)
        firm = sorted(cmos.firmly_driven(circuit) & set(prepared.numbering.node_names))
        yield circuit, prepared, default, ours, ac, theirs, firm


def test_the_operating_points_agree(both):
    circuit, prepared, default, ours, _, theirs, firm = both
    assert bool(default.converged) and bool(ours.converged), ours.message()
    assert len(firm) > 0.7 * len(prepared.numbering.node_names)
    for node in firm:
        value = float(ours.voltage(node))
        assert abs(value - theirs.op[node]) <= 1e-9 * abs(theirs.op[node]) + 1e-12, node
    for node, level in circuit.expected.items():  # the product, at the default tolerances
        assert abs(float(default.voltage(node)) - level * circuit.vdd) < 1e-3
    supply = float(ours.current("vdd"))
    assert supply == pytest.approx(theirs.op["vdd:flow(br)"], rel=1e-9)


def test_the_small_signal_responses_agree(both):
    _, prepared, _, _, ac, theirs, firm = both
    ours = np.stack([np.asarray(ac.voltage(node)) for node in firm])
    reference = np.stack([theirs.ac[node] for node in firm])
    assert np.abs(reference).max() > 1e-3  # the input reaches some nodes: a real comparison
    assert np.abs(ours - reference).max() <= 1e-9 * np.abs(reference).max()
