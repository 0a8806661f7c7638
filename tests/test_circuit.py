"""Circuits assembled in the engine: the description and its numbering, one engine call per
evaluation against the devices' own dense outputs, the same bits for every thread count,
the DC solve (sparse and dense, stepping, failures named), AC, noise and the implicit
gradients of the solution."""
import re

import numpy as np
import pytest

import jax
import jax.numpy as jnp

import kelmon_jax as kj
import zoo
import zoo_circuits as zc

pytestmark = pytest.mark.jax
jax.config.update("jax_enable_x64", True)

TIGHT = dict(reltol=1e-13, vntol=1e-14, abstol=1e-17)
SETTINGS = dict(temperature=300.15, simparams={"gmin": 1e-12})


@pytest.fixture(scope="module")
def psp():
    return kj.load(zoo.library("psp103v4.osdi"), analysis="dc", **SETTINGS)


@pytest.fixture(scope="module")
def vbic():
    return kj.load(zoo.library("vbic_1p3.osdi"), analysis="dc", **SETTINGS)


@pytest.fixture(scope="module")
def diode():
    return kj.load(zoo.library("diode.osdi"), analysis="dc", **SETTINGS)


@pytest.fixture(scope="module")
def switch():
    return kj.load(zoo.compile_va("switch"), analysis="dc", **SETTINGS)


NMOS = {"TYPE": 1, "W": 1e-6, "L": 1e-7}
PMOS = {"TYPE": -1, "W": 2e-6, "L": 1e-7}


def inverter_chain(psp, stages: int, vin=0.0, load=None, nmos=NMOS) -> kj.Circuit:
    """stages CMOS inverters in a row from `in`, outputs n1 .. n<stages>."""
    circuit = kj.Circuit()
    nodes = np.array(["in"] + [f"n{k}" for k in range(1, stages + 1)])
    ground, vdd = np.full(stages, "0"), np.full(stages, "vdd")
    circuit.add_devices(psp, np.stack([nodes[1:], nodes[:-1], ground, ground], 1), nmos, name="mn")
    circuit.add_devices(psp, np.stack([nodes[1:], nodes[:-1], vdd, vdd], 1), PMOS, name="mp")
    circuit.add_voltage_sources(["vdd", "in"], ["0", "0"], [1.2, vin], ac=[0.0, 1.0],
                                names=["vdd", "vin"])
    if load is not None:
        circuit.add_capacitors(nodes[1:], "0", load)
    return circuit


def mixed_circuit(psp, vbic, diode) -> kj.Circuit:
    """Three models, every linear element and both kinds of source, nodes shared."""
    circuit = inverter_chain(psp, 2, vin=0.45, load=2e-15)
    circuit.add_devices(vbic, [["c", "b", "0"]], zc.VBIC_NPN, name="q1")
    circuit.add_devices(diode, [["n2", "d"]], {"Is": 1e-14, "Rs": 10.0, "Cjo": 1e-12}, name="d1")
    circuit.add_resistors(["vdd", "n1", "d", "bb"], ["c", "b", "0", "b"], [470.0, 5e4, 1e3, 1e3])
    circuit.add_current_sources("0", "d", 1e-5)
    circuit.add_voltage_sources("bb", "0", 0.3, names=["vb"])
    return circuit


def dense_reference(prepared: kj.PreparedCircuit, x, analysis="dc"):
    """(f, G, C) from each device's own dense outputs and the linear elements, summed in
    numpy: an assembly that shares nothing with the engine's."""
    size = prepared.num_unknowns
    f, G, C = np.zeros(size), np.zeros((size, size)), np.zeros((size, size))
    for batch, node_map in zip(prepared.batches.values(), prepared.numbering.node_maps):
        voltages = np.where(node_map >= 0, np.asarray(x)[np.maximum(node_map, 0)], 0.0)
        out = batch.evaluate(voltages, analysis=analysis)
        for d, row in enumerate(node_map):
            kept = np.flatnonzero(row >= 0)  # collapsed nodes repeat unknowns: add.at sums them
            np.add.at(f, row[kept], np.asarray(out.currents)[d, kept])
            at = np.ix_(row[kept], row[kept])
            np.add.at(G, at, np.asarray(out.conductances)[d][np.ix_(kept, kept)])
            np.add.at(C, at, np.asarray(out.capacitances)[d][np.ix_(kept, kept)])
    linear_g, linear_c = (np.asarray(v) for v in prepared.linear_values())
    rows, cols = prepared._linear.rows, prepared._linear.cols
    for r, c, g, cap in zip(rows, cols, linear_g, linear_c):
        if r >= 0:
            f[r] += g * (x[c] if c >= 0 else 0.0)
            if c >= 0:
                G[r, c] += g
                C[r, c] += cap
    return f, G, C


@pytest.fixture(scope="module")
def mixed(psp, vbic, diode):
    with mixed_circuit(psp, vbic, diode).prepare() as prepared:
        yield prepared


# ---- the description and its numbering -------------------------------------------------------

def test_unknowns_leave_out_collapsed_internal_nodes(psp):
    """PSP 103.4 with the default card keeps 2 of its 9 internal nodes; the others take the
    unknown of the node they collapsed onto, and no equation of their own is left."""
    with inverter_chain(psp, 3).prepare() as prepared:
        names = prepared.unknown_names
        assert names[:5] == ("n1", "in", "n2", "n3", "vdd")
        assert len(names) == 5 + 6 * 2 + 2 and names[-2:] == ("vdd:branch", "vin:branch")
        assert names[5:7] == ("mn[0]:NOI", "mn[0]:flow(NOII)")
        node_map = prepared.numbering.node_maps[0]
        targets = prepared.batches["mn"].node_targets
        for d in range(3):
            for j in range(psp.num_nodes):
                to = targets[d, j]
                assert node_map[d, j] == (-1 if to < 0 else node_map[d, to])
        assert prepared.unknown("vdd") == 4 and prepared.unknown("vin") == len(names) - 1


def test_a_device_that_shorts_its_terminals_merges_the_nodes(switch):
    circuit = kj.Circuit()
    circuit.add_devices(switch, [["a", "b"], ["b", "c"], ["c", "0"]],
                        {"on": np.array([1, 0, 0]), "g": 1e-2})
    circuit.add_voltage_sources("a", "0", 1.0)
    with circuit.prepare() as prepared:
        assert prepared.numbering.node_names == ("a", "c")
        assert prepared.unknown("b") == prepared.unknown("a")
        solution = prepared.solve_dc(**TIGHT)
        assert float(solution.voltage("b")) == 1.0
        np.testing.assert_allclose(float(solution.voltage("c")), 0.5, rtol=1e-12)


@pytest.mark.parametrize("shorted", [["b", "0"], ["0", "b"]])
def test_a_node_shorted_to_ground_is_ground(switch, shorted):
    """A switch that is on from b to ground, either way round: b is ground (a set of shorted
    nodes that holds ground is ground, not a node of its own), so the circuit has a reference
    and 1 V drives 10 mA through the other switch."""
    circuit = kj.Circuit()
    circuit.add_devices(switch, [["a", "b"], shorted], {"on": np.array([0, 1]), "g": 1e-2})
    circuit.add_voltage_sources("a", "0", 1.0, names="va")
    with circuit.prepare() as prepared:
        assert prepared.numbering.node_names == ("a",)
        with pytest.raises(KeyError, match="'b' is ground"):
            prepared.unknown("b")
        solution = prepared.solve_dc(**TIGHT)
        assert bool(solution.converged), solution.message()
        assert float(solution.voltage("a")) == 1.0
        np.testing.assert_allclose(float(solution.current("va")), -1e-2, rtol=1e-12)


@pytest.mark.parametrize("build, message", [
    (lambda c, m: c.add_devices(m, [["a", "b", "c"]]), "terminals must be"),
    (lambda c, m: c.add_devices(m, [["a", "b"]], np.zeros((2, m.num_params))),
     "parameter rows must be"),
    (lambda c, m: c.add_resistors(["a", "b"], ["0", "a", "b"], 1.0), "differ in number"),
    (lambda c, m: c.add_resistors("a", "0", 0.0), "finite and nonzero"),
    (lambda c, m: c.add_voltage_sources("a", "0", [1.0, 2.0]), "do not fit"),
    (lambda c, m: (c.add_devices(m, [["a", "b"]], name="x"), c.add_devices(m, [["a", "b"]],
                                                                          name="x")),
     "exists already"),
])
def test_bad_descriptions_are_refused_at_once(switch, build, message):
    with pytest.raises(ValueError, match=message):
        build(kj.Circuit(), switch)


LOOP_TAIL = (". Around a loop the sources' voltages must add up to zero and nothing decides "
             "their currents, so the circuit has no solution: remove a source from each "
             "loop, or put a resistor in series with one")
SOURCE_LOOPS = {  # plus, minus, and what the error names (None: a valid circuit)
    "in parallel": (["a", "a"], ["0", "0"],
                    "a loop: V0 (between a and 0), V1 (between a and 0)"),
    "three around ground": (["a", "b", "a"], ["b", "0", "0"],
                            "a loop: V1 (between b and 0), V0 (between a and b), "
                            "V2 (between a and 0)"),
    "both ends on one node": (["a"], ["a"], "a loop: V0 (between a and a)"),
    "two loops": (["a", "a", "b", "b"], ["0", "0", "a", "a"],
                  "2 loops: V0 (between a and 0), V1 (between a and 0); "
                  "V2 (between b and a), V3 (between b and a)"),
    "ends shorted by a device": (["a", "s"], ["0", "0"],
                                 "a loop: V0 (between a and 0), V1 (between s and 0) (a device "
                                 "shorts nodes together: s is a)"),
    "in series": (["a", "b"], ["b", "0"], None),
    "across a device's nodes": (["a", "c"], ["0", "0"], None),
}


@pytest.mark.parametrize("case", SOURCE_LOOPS)
def test_a_loop_of_voltage_sources_is_refused_naming_its_sources(switch, case):
    """A loop of voltage sources (ground included, nodes a device shorts are one) is
    refused when the circuit is prepared; sources in series and sources across nodes that
    devices connect are not."""
    plus, minus, words = SOURCE_LOOPS[case]
    circuit = kj.Circuit()
    circuit.add_devices(switch, [["a", "s"], ["s", "c"]], {"on": np.array([1, 0])})
    circuit.add_voltage_sources(plus, minus, np.arange(1.0, len(plus) + 1))
    if words is None:
        with circuit.prepare() as prepared:
            assert bool(prepared.solve_dc().converged)
        return
    with pytest.raises(ValueError) as refused:
        circuit.prepare()
    assert str(refused.value) == f"voltage sources form {words}{LOOP_TAIL}"


def test_names_that_are_no_unknown(mixed):
    with pytest.raises(KeyError, match="is ground"):
        mixed.unknown("0")
    with pytest.raises(KeyError, match="no node"):
        mixed.unknown("nowhere")


# ---- one engine call ---------------------------------------------------------------------------

@pytest.mark.parametrize("analysis", ["dc", "ac"])
def test_assembled_evaluation_equals_the_dense_assembly(mixed, analysis):
    x = np.random.default_rng(3).uniform(-0.2, 1.2, mixed.num_unknowns)
    out = mixed.evaluate(x, analysis=analysis)
    f, G, C = dense_reference(mixed, x, analysis)
    for ours, theirs in ((mixed.dense(out.g), G), (mixed.dense(out.c), C),
                         (out.currents, f)):
        ours = np.asarray(ours)
        assert np.abs(ours - theirs).max() <= 1e-13 * np.abs(theirs).max()
    assert np.all(np.asarray(out.summary) == [0, 0, -1, -1])


def test_the_pattern_is_sorted_coalesced_and_holds_the_diagonal(mixed):
    keys = mixed.rows.astype(np.int64) * mixed.num_unknowns + mixed.cols
    assert np.all(np.diff(keys) > 0)
    assert np.array_equal(mixed.rows[mixed.diagonal], np.arange(mixed.num_unknowns))
    assert np.array_equal(mixed.cols[mixed.diagonal], np.arange(mixed.num_unknowns))


def test_the_same_bits_for_every_thread_count_and_call_order(psp):
    """Large enough that the devices and the sums go to the pool; a point evaluated again
    after another gives the same bits (no evaluation leaves anything a later one reads)."""
    with inverter_chain(psp, 800).prepare() as prepared:
        points = np.random.default_rng(5).uniform(0.0, 1.2, (2, prepared.num_unknowns))
        evaluate = jax.jit(lambda x: prepared.evaluate(x))
        before = kj.num_threads()
        try:
            results = []
            for threads in (1, 2, 0, 1):
                kj.set_num_threads(threads)
                results.append([jax.tree.map(np.asarray, evaluate(x)) for x in points])
        finally:
            kj.set_num_threads(before)
        for other in results[1:]:
            for ours, theirs in zip(results[0], other):
                for a, b in zip(ours, theirs):
                    assert np.array_equal(a, b)


# ---- the DC operating point --------------------------------------------------------------------

def zoo_models(circuit: zc.Circuit) -> dict:
    return {lib: zc.load_zoo_model(lib, analysis="dc", temperature=circuit.temperature,
                                   simparams=circuit.simparams) for lib in circuit.libraries}


def described(circuit: zc.Circuit, models) -> kj.Circuit:
    """A zoo_circuits description as a kj.Circuit, one group per device."""
    description = kj.Circuit()
    for device in circuit.devices:
        description.add_devices(models[device.library], [list(device.nodes)], device.params,
                                name=device.name)
    for source in circuit.sources:
        description.add_voltage_sources(source.plus, source.minus, source.dc, ac=source.ac,
                                        names=[source.name])
    return description


def test_sparse_and_dense_solves_agree_with_the_nodal_reference(psp):
    circuit = zc.common_source_amplifier(zc.MOS_FAMILIES["psp103"])
    models = zoo_models(circuit)
    with described(circuit, models).prepare() as prepared, zc.NodalSystem(circuit, models) as nodal:
        reference = nodal.node_values(nodal.operating_point())
        frequencies = np.logspace(3, 10, 8)
        solutions = {solver: prepared.solve_dc(solver=solver, **TIGHT)
                     for solver in ("klu", "dense")}
        for solution in solutions.values():
            assert bool(solution.converged), solution.message()
            for name in ("out", "vdd:branch", "vin:branch"):
                value = float(solution.x[prepared.unknown(name)])
                key = name.replace(":branch", ":flow(br)")
                assert value == pytest.approx(reference[key], rel=1e-12, abs=1e-15)
        x = nodal.operating_point()
        ac_reference = nodal.ac(x, frequencies)[:, nodal.nodes.index("out")]
        noise_reference = sum(nodal.noise(x, frequencies, "out").values())
        for solver, solution in solutions.items():
            ac = prepared.ac(solution, frequencies, solver=solver).voltage("out")
            assert np.abs(ac - ac_reference).max() <= 1e-12 * np.abs(ac_reference).max()
            noise = prepared.noise(solution, frequencies, "out", solver=solver)
            assert np.abs(noise.output - noise_reference).max() <= \
                1e-12 * np.abs(noise_reference).max()
            assert set(noise.devices) == {"mn", "rd"}


@pytest.mark.parametrize("output", ["a", "k"])
def test_noise_of_sources_between_two_free_nodes(output):
    """The diode's shot and series-resistance noise flow between unknowns that both carry
    them to the output (with opposite signs): each device's share against the nodal
    reference, for both solvers."""
    circuit = zc.diode_between_resistors(1.5)
    models = zoo_models(circuit)
    frequencies = np.logspace(3, 10, 8)
    with described(circuit, models).prepare() as prepared, zc.NodalSystem(circuit, models) as nodal:
        solution = prepared.solve_dc(**TIGHT)
        assert bool(solution.converged), solution.message()
        reference = nodal.noise(nodal.operating_point(), frequencies, output)
        for solver in ("klu", "dense"):
            noise = prepared.noise(solution, frequencies, output, solver=solver)
            for name, theirs in reference.items():
                ours = np.asarray(noise.devices[name])[:, 0]
                assert np.abs(ours - theirs).max() <= 1e-12 * np.abs(theirs).max(), name
            total = sum(reference.values())
            assert np.abs(noise.output - total).max() <= 1e-12 * np.abs(total).max()


def test_solve_under_jit_reports_iterations_and_agrees_with_klu_and_dense(mixed):
    sparse = jax.jit(lambda: mixed.solve_dc(**TIGHT))()
    dense = mixed.solve_dc(solver="dense", **TIGHT)
    assert bool(sparse.converged) and bool(dense.converged)
    assert int(sparse.iterations) == int(dense.iterations)
    assert np.abs(np.asarray(sparse.x - dense.x)).max() <= 1e-13 * np.abs(np.asarray(dense.x)).max()
    f, _, _ = dense_reference(mixed, np.asarray(sparse.x))
    assert np.abs(f + np.asarray(mixed.source_vector())).max() < 1e-15


def test_a_floating_node_is_named(psp):
    """A node that only drives gates has an empty row in DC: the solve stops and says which."""
    circuit = inverter_chain(psp, 1)
    circuit.add_devices(psp, [["0", "float", "0", "0"]], NMOS, name="gate_only")
    with circuit.prepare() as prepared:
        solution = prepared.solve_dc()
        assert not bool(solution.converged)
        assert int(solution.status) == 2
        assert prepared.unknown_names[int(solution.problem)] == "float"
        assert "'float' floats" in solution.message()


@pytest.mark.parametrize("params, status, words", [
    ({"nan_below_zero": 1}, 3, "a value is not finite: bad[0] (neg, 0)"),
    ({"fatal_above": 0.5}, 4, "a device ran $fatal: bad[0] (pos, 0)"),
])
def test_a_device_that_fails_is_named_in_the_result(switch, params, status, words):
    circuit = kj.Circuit()
    circuit.add_devices(switch, [["pos" if status == 4 else "neg", "0"]], params, name="bad")
    circuit.add_voltage_sources("pos" if status == 4 else "neg", "0", 1.0 if status == 4 else -1.0)
    with circuit.prepare() as prepared:
        solution = jax.jit(lambda: prepared.solve_dc())()  # no exception inside jit
        assert int(solution.status) == status and not bool(solution.converged)
        assert int(solution.problem) == 0 and words in solution.message()


def test_no_convergence_is_reported_not_raised(psp):
    with inverter_chain(psp, 5).prepare() as prepared:
        solution = prepared.solve_dc(max_iterations=2, stepping=False)
        assert not bool(solution.converged) and int(solution.status) == 1
        assert int(solution.iterations) == 2
        assert re.match(r"did not converge \(unknown '\w+' moves most, at \S+\) after 2 "
                        r"Newton iterations", solution.message())


@pytest.mark.parametrize("options, tolerance, gmin, source", [
    ({**TIGHT, "max_iterations": 10}, 1e-15, True, False),
    ({"max_iterations": 4}, 1e-6, True, True),
])
def test_stepping_takes_over_when_plain_newton_fails(psp, options, tolerance, gmin, source):
    """Too few iterations for plain Newton from zero, enough for the steps of gmin stepping
    (from each other's solutions) or, when its first step fails too, of source stepping: the
    continuation reaches the plain solution and says which steps it took."""
    with inverter_chain(psp, 5, vin=0.55).prepare() as prepared:
        settings = {key: value for key, value in options.items() if key != "max_iterations"}
        plain = prepared.solve_dc(**settings)
        stepped = prepared.solve_dc(**options)
        assert bool(plain.converged) and int(plain.iterations) > options["max_iterations"]
        assert bool(stepped.converged), stepped.message()
        assert (int(stepped.gmin_steps) > 0) == gmin and (int(stepped.source_steps) > 0) == source
        assert np.abs(np.asarray(stepped.x - plain.x)).max() <= tolerance


@pytest.mark.parametrize("build", [
    lambda: (kj.load(zoo.library("spice/diode.osdi"), analysis="dc"), {"rs": 10.0}),
    lambda: (kj.load(zoo.compile_va("diode_rs"), analysis="dc"), {"rs": 10.0}),
], ids=["spice diode", "diode_rs.va"])
def test_a_residual_test_at_an_internal_node_scales_with_its_devices_current(build):
    """A diode's series resistance makes an inner anode whose own net current cancels once
    solved; its residual is measured against the current through the diode, so that an
    abstol below what rounding leaves there still converges, to the exact point."""
    model, params = build()
    circuit = kj.Circuit()
    circuit.add_voltage_sources("in", "0", 1.0)
    circuit.add_resistors("in", "a", 100.0)
    circuit.add_devices(model, [["a", "0"]], params, name="d")
    with circuit.prepare() as prepared:
        solution = prepared.solve_dc(abstol=1e-18)
        assert bool(solution.converged), solution.message()
        inner = [k for k, name in enumerate(prepared.unknown_names) if name.startswith("d[0]:")]
        evaluation = prepared.evaluate(solution.x)
        residual = np.asarray(evaluation.currents + prepared.source_vector())
        diode_current = float(-solution.current("V0"))
        assert 1e-3 < diode_current < 1e-2
        np.testing.assert_allclose(np.asarray(evaluation.scale)[inner], diode_current,
                                   rtol=1e-9)
        assert np.abs(residual).max() < 1e-6 * diode_current
        tight = prepared.solve_dc(**TIGHT)
        np.testing.assert_allclose(solution.x, tight.x, rtol=1e-9)


def test_a_closed_batch_or_circuit_is_refused(psp):
    prepared = inverter_chain(psp, 1).prepare()
    evaluate = jax.jit(lambda x: prepared.evaluate(x).currents)
    x = np.zeros(prepared.num_unknowns)
    evaluate(x)
    prepared.batches["mp"].close()
    with pytest.raises(RuntimeError, match="this circuit is closed"):
        prepared.evaluate(x)
    with pytest.raises(Exception, match="batch 1 was closed"):
        np.asarray(evaluate(x))  # traced before the close: the handler names the batch
    prepared.close()
    with pytest.raises(Exception, match="is not a live circuit"):
        np.asarray(evaluate(x))


# ---- implicit gradients ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def common_emitter(vbic):
    """Its Jacobian is not symmetric: a transposed solve in the wrong place shows."""
    circuit = kj.Circuit()
    circuit.add_devices(vbic, [["c", "b", "0"]], zc.VBIC_NPN, name="q1")
    circuit.add_resistors(["bb", "vcc"], ["b", "c"], [1e3, 470.0])
    circuit.add_voltage_sources(["vcc", "bb"], ["0", "0"], [3.0, 0.9], names=["vcc", "vb"])
    with circuit.prepare() as prepared:
        yield prepared


def central(f, x, h):
    return (f(x + h) - f(x - h)) / (2 * h)


@pytest.mark.parametrize("mode", ["forward", "reverse"])
@pytest.mark.parametrize("ohms, slope", [(1e3, -15.13), (3e3, -7.665)])
def test_gradients_in_sources_and_resistors(common_emitter, mode, ohms, slope):
    """At the circuit's own base resistor and at another one given to the solve: the
    derivatives are those of the circuit that was solved. (TIGHT is below what rounding
    lets Newton's steps reach at some of the biases stepped to.)"""
    def collector(vb, r):
        return common_emitter.solve_dc(voltages=jnp.array([3.0, vb]),
                                       resistances=jnp.array([r, 470.0]), reltol=1e-12,
                                       vntol=1e-13, abstol=1e-16).voltage("c")

    differentiate = jax.jacfwd if mode == "forward" else jax.grad
    d_vb, d_r = jax.jit(differentiate(collector, argnums=(0, 1)))(0.9, ohms)
    assert float(d_vb) == pytest.approx(slope, rel=1e-3)
    assert float(d_vb) == pytest.approx(central(lambda v: float(collector(v, ohms)), 0.9, 1e-6),
                                        rel=1e-7)
    assert float(d_r) == pytest.approx(central(lambda r: float(collector(0.9, r)), ohms,
                                               ohms * 1e-6), rel=1e-6)


def test_gradient_in_every_devices_parameter_from_one_adjoint_solve(psp):
    """d V(n1) / d W of every n-channel transistor of a chain, n1 in the middle of its
    swing: the first stage's against whole solves with its width stepped, the later
    stages' nil (n1 does not see them in DC), reverse mode equal to forward mode."""
    with inverter_chain(psp, 3, vin=0.55).prepare() as prepared:
        widths = prepared.parameter_values("mn", "W")

        def output(w):
            return prepared.solve_dc(params={"mn": {"W": w}}, **TIGHT).voltage("n1")

        gradient = np.asarray(jax.jit(jax.grad(output))(widths))
        np.testing.assert_allclose(gradient, np.asarray(jax.jacfwd(output)(widths)), rtol=1e-12)

        def stepped(w):
            again = inverter_chain(psp, 3, vin=0.55, nmos={**NMOS, "W": [w, 1e-6, 1e-6]})
            with again.prepare() as other:
                return float(other.solve_dc(**TIGHT).voltage("n1"))

        assert gradient[0] == pytest.approx(central(stepped, widths[0], 1e-10), rel=1e-5)
        assert np.abs(gradient[1:]).max() <= 1e-9 * abs(gradient[0])
        # Another width is a solve at that width, not at the set-up's.
        wider = inverter_chain(psp, 3, vin=0.55, nmos={**NMOS, "W": 1.1e-6})
        with wider.prepare() as other:
            assert float(output(widths * 1.1)) == pytest.approx(
                float(other.solve_dc(**TIGHT).voltage("n1")), abs=1e-12)
