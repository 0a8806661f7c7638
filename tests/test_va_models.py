"""Our own Verilog-A models, compiled by the package's compiler in the test run: what a
compiler emits for a series resistance that collapses, bounded parameters, an
operating-point variable and noise sources, checked against closed forms."""
import numpy as np
import pytest

import kelmon_c
from kelmon_c import lib
from zoo import compile_va

jax = pytest.importorskip("jax")
jax.config.update("jax_enable_x64", True)
import kelmon_jax as kj  # noqa: E402

pytestmark = pytest.mark.jax
VT = 1.3806488e-23 * 300.0 / 1.602176565e-19  # the compiler's thermal voltage at 300 K
IS, N = 2e-14, 1.3


@pytest.fixture(scope="module")
def diode_path():
    return compile_va("diode_rs")


@pytest.fixture(scope="module")
def diode(diode_path):
    return kj.load(diode_path, analysis="tran", temperature=300.0)


def junction(v, area=1.0):
    return area * IS * (np.exp(v / (N * VT)) - 1.0)


def test_structure(diode):
    assert diode.osdi_version == 5 and diode.module_name == "kelmon_diode"
    assert [node.name for node in diode.nodes] == ["a", "c", "ai"]
    assert {(node.discipline, node.nature, node.residual_nature) for node in diode.nodes} == {
        ("electrical", "Voltage", "Current")}
    assert diode.collapsible_pairs == ((0, 2),)
    assert [(s.name, s.nodes, s.type) for s in diode.noise_sources] == [
        ("shot", (2, 1), "white"), ("flicker", (2, 1), "flicker"), ("thermal", (0, 2), "white")]
    assert [v.name for v in diode.operating_point_variables] == ["ijunction"]
    assert diode.parameter("rs").units == "Ohm" and diode.parameter("area").kind == "instance"


@pytest.mark.parametrize("entry", ["check", "prepare", "noise_nodes", "evaluate"])
def test_every_entry_takes_values_by_name_in_a_mapping(diode, entry):
    """`is` is a Python keyword: a mapping, alone or with keywords, is the way to name it."""
    values = {"is": IS, "N": N, "rs": [-1.0, 10.0]}
    rows = diode.params(values, area=2.0)
    assert rows[0, diode.parameter("is").index] == IS
    assert (rows[:, diode.parameter("area").index] == 2.0).all()
    run = {"check": lambda given, **kw: diode.check(given, **kw),
           "prepare": lambda given, **kw: diode.prepare(given, on_error="ignore", **kw).setup_errors,
           "noise_nodes": lambda given, **kw: diode.noise_nodes(given, on_error="ignore", **kw),
           "evaluate": lambda given, **kw: diode.evaluate(np.array([[0.7, 0.0, 0.6]] * 2),
                                                          dict(given, **kw) if kw else given
                                                          ).currents}[entry]
    by_mapping, by_rows = run(values, area=2.0), run(rows)
    if entry in ("check", "prepare"):
        assert [(e.device, e.parameter.name, e.value) for e in by_mapping] == [(0, "rs", -1.0)]
        assert by_mapping == by_rows
    else:
        np.testing.assert_array_equal(by_mapping, by_rows)
    if entry != "evaluate":
        with pytest.raises(TypeError, match="not both"):
            run(rows, area=2.0)


@pytest.mark.parametrize("rs, area", [(0.0, 1.0), (0.0, 2.5), (10.0, 1.0), (10.0, 0.5)])
def test_currents_and_conductances_follow_the_closed_form(diode, rs, area):
    va, vc, vi = 0.65, 0.05, 0.58
    rows = diode.params(1, **{"is": IS, "n": N, "rs": rs, "area": area})
    out = diode.evaluate(np.array([[va, vc, vi]]), rows)
    currents, g = np.asarray(out.currents[0]), np.asarray(out.conductances[0])
    if rs == 0.0:  # inner anode collapsed: the junction sees va - vc, the inner row says so
        i = junction(va - vc, area)
        np.testing.assert_allclose(currents[:2], [i, -i], rtol=1e-12)
        assert currents[2] == pytest.approx(vi - va, abs=1e-15)
        np.testing.assert_array_equal(g[2], [-1.0, 0.0, 1.0])
    else:
        i, r = junction(vi - vc, area), (va - vi) * area / rs
        np.testing.assert_allclose(currents, [r, -i, i - r], rtol=1e-12)
        gd = i / (N * VT) + area * IS / (N * VT)
        np.testing.assert_allclose(g[1], [0.0, gd, -gd], rtol=1e-9)


def test_operating_point_variable(diode):
    rows = diode.params(3, **{"is": IS, "n": N, "rs": 5.0})
    voltages = np.array([[0.6, 0.0, 0.55], [0.3, 0.1, 0.25], [-0.2, 0.0, -0.2]])
    with diode.prepare(rows) as batch:
        op = batch.operating_point(voltages)
    np.testing.assert_allclose(np.asarray(op["ijunction"]), junction(voltages[:, 2] - voltages[:, 1]),
                               rtol=1e-12)


@pytest.mark.parametrize("values, parameter", [
    ({"is": -1e-14}, "is"), ({"n": 20.0}, "n"), ({"rs": -1.0}, "rs"), ({"area": 0.0}, "area")])
def test_bounds_are_reported(diode, values, parameter):
    errors = diode.check(**values)
    assert [(e.device, e.parameter.name) for e in errors] == [(0, parameter)]


def test_collapse_follows_the_series_resistance(diode):
    rows = diode.params(2, rs=np.array([0.0, 10.0]))
    with diode.prepare(rows) as batch:
        pattern = batch.pattern
    collapse = np.asarray(pattern.conductance_rows)[:, len(diode.resist_jac_pairs):]
    # two entries per node of the pair; only the inner anode gets its collapse equation
    assert collapse.tolist() == [[-1, -1, 2, 2], [-1, -1, -1, -1]]


def test_c_interface_loads_it_as_0_5(diode_path):
    assert lib.osdi_library_declared_version(str(diode_path).encode()) == 5
    assert not kelmon_c.load(diode_path, version=4).success
    assert kelmon_c.load(diode_path, version=5).success
