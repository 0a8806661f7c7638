"""Every library of the compiled model zoo under every part of the engine: loading and
structure, the report, stateless, prepared, sparse and operating-point evaluation,
Jacobians against differences of the residuals, conservation, set-up errors."""
import numpy as np
import pytest

import kelmon
import kelmon_c
from kelmon_c import lib
from test_sparse import bits
from zoo import EVALUATED, REFUSED, library

NAN = np.nan
STEP = 1e-6  # volts, for central differences
# Entries the libraries put in their Jacobians without loading the matching residual: a
# noise network's node that no current depends on. The compiler's doing, the same in any
# host; every other entry must be the derivative.
NOT_DERIVATIVES = {"psp103v4.osdi": {("D", "flow(NOII)"), ("S", "flow(NOII)")},
                   "bsimbulk106.osdi": {("N2", "N2")}}
# Nodes whose equations reference ground by design (noise and excess-phase networks,
# thermal networks drawn as electrical nodes): their currents leave the device, so they
# stay out of its sums.
VDMOS_THERMAL = {"t", "tc", "t_int"}
GROUND_REFERENCED = {"psp103v4.osdi": {"NOI"}, "bsimbulk106.osdi": {"N2"},
                     "spice/vdmos.osdi": VDMOS_THERMAL, "spice/full/vdmos.osdi": VDMOS_THERMAL,
                     "vbic_1p3.osdi": {"xf1", "xf2"}, "vbic_1p3_4t.osdi": {"xf1", "xf2"},
                     "vbic_1p3_5t.osdi": {"xf1", "xf2"}}
BEHAVIOURAL = {"opamp.osdi"}  # a macro model whose output is driven from ground


class Loaded:
    """A zoo library loaded for transient analysis, with its default device."""

    def __init__(self, name):
        self.name = name
        self.meta = kelmon_c.load(library(name), version=5, analysis=2)
        assert self.meta.success, kelmon_c.last_error_text()
        self.id = self.meta.model_id
        self.n = self.meta.num_nodes
        self.node_names = kelmon.get_node_texts(self.id, 0)

    def rows(self, count):
        return np.full((count, self.meta.num_params), NAN)

    def biases(self, count=3, seed=0):
        return np.random.default_rng(seed).uniform(-0.3, 0.9, (count, self.n))

    def collapsed_nodes(self, handle):
        """Nodes the device's set-up collapsed: those whose collapse entries are in use."""
        pattern = kelmon_c.sparse_pattern(handle, self.id, 1)
        first = len(kelmon.get_resist_jac_pairs(self.id))
        return {int(row) for row in pattern["resist_rows"][0, first:] if row >= 0}


@pytest.fixture(scope="module", params=EVALUATED)
def zoo_model(request):
    return Loaded(request.param)


def test_structure_and_report(zoo_model, capfd):
    model = zoo_model
    assert model.meta.osdi_version == 5 and kelmon.get_module_flags(model.id) == 0
    assert len(model.node_names) == model.n and all(model.node_names)
    natures = zip(*(kelmon.get_node_texts(model.id, field) for field in (3, 4, 5)),
                  kelmon.get_node_flows(model.id))
    for discipline, nature, residual_nature, is_flow in natures:
        if discipline == "electrical":
            assert nature == ("Current" if is_flow else "Voltage")
        if discipline == "electrical" and not is_flow:  # a node's residual: the current into it
            assert residual_nature == "Current"
    for _name, first, second, kind in kelmon.get_noise_sources(model.id):
        assert 0 <= first < model.n and -1 <= second < model.n and kind in (0, 1, 2)
    lib.dump_model_info(model.id)
    report = capfd.readouterr().out.splitlines()
    assert report[:2] == [f"=== Model {model.id} ===",
                          f"  num_nodes={model.n} num_terminals={model.meta.num_pins}"]
    # The descriptor's own counts; a dozen of the zoo's libraries declare one entry more
    # than they flag, which the engine reads past safely (the Jacobian test shows the rest).
    assert report[4].startswith("  num_resist_jac=")


def test_stateless_prepared_sparse_and_operating_point_agree(zoo_model):
    model = zoo_model
    voltages, rows = model.biases(), model.rows(3)
    states = model.meta.num_states
    stateless = kelmon_c.eval_stateless(model.id, voltages, rows, states)
    handle = kelmon_c.setup_batch(model.id, rows)
    try:
        prepared = kelmon_c.eval_handle(handle, voltages, states)
        sparse = kelmon_c.eval_handle_sparse(handle, model.id, voltages)
        pattern = kelmon_c.sparse_pattern(handle, model.id, 3)
        opvars = np.full((3, lib.get_opvar_len(model.id)), 12345.5)
        op = {"currents": np.empty((3, model.n)), "charges": np.empty((3, model.n))}
        lib.batched_osdi_opvars_handle_ffi(handle, 3, model.n, kelmon_c._ptr(voltages),
                                           kelmon_c._ptr(op["currents"]),
                                           kelmon_c._ptr(op["charges"]), kelmon_c._ptr(opvars))
    finally:
        lib.osdi_free_handle_ffi(handle)
    for key in ("currents", "conductances", "charges", "capacitances"):
        np.testing.assert_array_equal(bits(prepared[key]), bits(stateless[key]), err_msg=key)
    for key, part in (("conductances", "resist"), ("capacitances", "react")):
        values = sparse["conductance_values" if part == "resist" else "capacitance_values"]
        scattered = kelmon_c.scatter_entries(values, pattern[f"{part}_rows"],
                                             pattern[f"{part}_cols"], model.n)
        np.testing.assert_array_equal(bits(scattered), bits(prepared[key]), err_msg=key)
    for key in ("currents", "charges"):
        np.testing.assert_array_equal(bits(sparse[key]), bits(prepared[key]))
        np.testing.assert_array_equal(bits(op[key]), bits(prepared[key]))
    assert not np.any(opvars == 12345.5)
    assert np.all(np.isfinite(prepared["currents"])) and np.all(np.isfinite(prepared["charges"]))


def central_differences(model, bias):
    """(dI/dV, dQ/dV) of one device by central differences, in one batched call."""
    shifted = np.repeat(bias[None], 2 * model.n, axis=0)
    for j in range(model.n):
        shifted[2 * j, j] += STEP
        shifted[2 * j + 1, j] -= STEP
    out = kelmon_c.eval_stateless(model.id, shifted, model.rows(2 * model.n),
                                  model.meta.num_states, residual_only=True)
    return tuple(np.stack([(out[key][2 * j] - out[key][2 * j + 1]) / (2 * STEP)
                           for j in range(model.n)], axis=1) for key in ("currents", "charges"))


def test_jacobians_are_derivatives_of_the_residuals(zoo_model):
    model = zoo_model
    skipped = {(model.node_names.index(r), model.node_names.index(c))
               for r, c in NOT_DERIVATIVES.get(model.name, ())}
    for bias in model.biases(seed=1):
        out = kelmon_c.eval_stateless(model.id, bias[None], model.rows(1), model.meta.num_states)
        for analytic, numeric in zip((out["conductances"][0], out["capacitances"][0]),
                                     central_differences(model, bias)):
            error = np.abs(analytic - numeric)
            for entry in skipped:
                error[entry] = 0.0
            scale = np.abs(analytic).max()
            assert error.max() <= 1e-6 * scale + 1e-15, (model.name, np.unravel_index(
                error.argmax(), error.shape))


def test_currents_and_charges_are_conserved(zoo_model):
    model = zoo_model
    if model.name in BEHAVIOURAL:
        pytest.skip("behavioural model driven from ground")
    handle = kelmon_c.setup_batch(model.id, model.rows(1))
    collapsed = model.collapsed_nodes(handle)
    lib.osdi_free_handle_ffi(handle)
    disciplines, flows = kelmon.get_node_texts(model.id, 3), kelmon.get_node_flows(model.id)
    aside = GROUND_REFERENCED.get(model.name, set())
    kept = [j for j in range(model.n) if disciplines[j] == "electrical" and not flows[j]
            and j not in collapsed and model.node_names[j] not in aside]
    out = kelmon_c.eval_stateless(model.id, model.biases(seed=2), model.rows(3),
                                  model.meta.num_states)
    for key in ("currents", "charges"):
        values = out[key][:, kept]
        assert np.all(np.abs(values.sum(axis=1)) <= 1e-6 * np.abs(values).max(axis=1)), key


@pytest.mark.parametrize("name, reason", REFUSED.items())
def test_modules_needing_a_transient_host_are_refused(capfd, name, reason):
    meta = kelmon_c.load(library(name), version=5)
    assert not meta.success
    assert reason in kelmon_c.last_error_text()


@pytest.mark.parametrize("name, parameter, value, kind", [
    ("resistor.osdi", "r", -1.0, "instance"),
    ("capacitor.osdi", "c", -1.0, "instance"),
    ("diode.osdi", "area", -1.0, "instance"),
    ("psp103v4.osdi", "W", -1e-6, "instance"),
    ("psp103v4.osdi", "TOXO", -1e-9, "model"),
    ("bsimbulk106.osdi", "L", -1e-6, "instance"),
    ("vbic_1p3.osdi", "rcx", -1.0, "model"),
])
def test_setup_errors_of_real_models(name, parameter, value, kind):
    model = Loaded(name)
    names = kelmon.get_param_names(model.id)
    rows = model.rows(3)
    rows[1, names.index(parameter)] = value
    errors = np.zeros((4, 3), np.uint64)
    count = lib.osdi_check_params_ffi(model.id, 3, rows.shape[1], kelmon_c._ptr(rows),
                                      errors.ctypes.data_as(kelmon_c.POINTER(kelmon_c.c_uint64)), 4)
    assert count == 1
    assert errors[0].tolist() == [1, 1, names.index(parameter)]
    flags = kelmon.get_param_flags(model.id)[names.index(parameter)]
    assert (flags >> 30) == (1 if kind == "instance" else 0)
