"""The large test model behaves like the transistor it stands for: its Jacobians are the
derivatives of its currents and charges, it conserves current and charge, and its
parameters switch its collapsible pairs."""
import numpy as np
import pytest

import kelmon_c
from test_sparse import MOSFET, collapsing_rows

NAN = np.nan
COLLAPSED = {0: [], 1: [4], 2: [5, 7], 3: [6], 4: [4, 5, 6, 7]}  # by collapsing_rows' device


def central_differences(meta, voltages, params, step=1e-6):
    n = meta.num_nodes
    d_currents, d_charges = np.zeros((n, n)), np.zeros((n, n))
    for c in range(n):
        up, down = voltages.copy(), voltages.copy()
        up[0, c] += step
        down[0, c] -= step
        hi = kelmon_c.eval_stateless(meta.model_id, up, params)
        lo = kelmon_c.eval_stateless(meta.model_id, down, params)
        d_currents[:, c] = (hi["currents"][0] - lo["currents"][0]) / (2 * step)
        d_charges[:, c] = (hi["charges"][0] - lo["charges"][0]) / (2 * step)
    return d_currents, d_charges


def test_shape_of_a_production_model(load_model):
    meta, _ = load_model("mosfet")
    assert (meta.num_pins, meta.num_nodes, meta.num_params) == (4, 47, 552)
    assert kelmon_c.lib.get_resist_jac_pairs_len(meta.model_id) >= 200
    assert kelmon_c.lib.get_react_jac_pairs_len(meta.model_id) >= 60
    assert kelmon_c.lib.get_collapsible_pairs_len(meta.model_id) == 4


@pytest.mark.parametrize("device", range(5))
@pytest.mark.parametrize("bias", [[1.0, 0.9, 0.0, -0.2], [0.05, 0.3, 0.0, 0.0],
                                  [-0.3, 1.2, 0.2, 0.0]])
def test_jacobians_are_derivatives(load_model, device, bias):
    meta, _ = load_model("mosfet", analysis=2)
    params = collapsing_rows("mosfet", meta)[device:device + 1]
    rng = np.random.default_rng(device)
    voltages = np.zeros((1, meta.num_nodes))
    voltages[0, :4] = bias
    voltages[0, 4:] = rng.uniform(min(bias), max(bias), meta.num_nodes - 4)
    out = kelmon_c.eval_stateless(meta.model_id, voltages, params)
    d_currents, d_charges = central_differences(meta, voltages, params)
    scale = np.abs(out["conductances"]).max()
    np.testing.assert_allclose(out["conductances"][0], d_currents, atol=1e-6 * scale, rtol=1e-5)
    scale = np.abs(out["capacitances"]).max()
    np.testing.assert_allclose(out["capacitances"][0], d_charges, atol=1e-6 * scale, rtol=1e-5)
    # Current and charge are conserved over the nodes that keep their own equations.
    own = np.setdiff1d(np.arange(meta.num_nodes), COLLAPSED[device])
    currents, charges = out["currents"][0][own], out["charges"][0][own]
    assert abs(currents.sum()) < 1e-12 * np.abs(currents).max()
    assert abs(charges.sum()) < 1e-12 * np.abs(charges).max()


def test_saturation_current_follows_the_gate(load_model):
    meta, _ = load_model("mosfet", analysis=0)
    rows = np.full((3, meta.num_params), NAN)
    rows[:, [MOSFET["RD"], MOSFET["RS"], MOSFET["RG"], MOSFET["RB"]]] = 0.0
    handle = kelmon_c.setup_batch(meta.model_id, rows)
    # Drain 1 V, gate 0.2 / 0.6 / 1.0 V; the channel nodes at the solution of a linear ramp
    # are not needed for the sign and order of the drain current.
    voltages = np.zeros((3, meta.num_nodes))
    voltages[:, 0] = 1.0
    voltages[:, 1] = [0.2, 0.6, 1.0]
    voltages[:, 8:] = np.linspace(1.0, 0.0, meta.num_nodes - 8 + 2)[1:-1]
    voltages[:, 4], voltages[:, 6] = 1.0, voltages[:, 1]
    drain = kelmon_c.eval_handle(handle, voltages)["currents"][:, 0]
    assert np.all(drain > 0) and np.all(np.diff(drain) > 0)


def test_parameters_switch_the_collapsible_pairs(load_model):
    meta, _ = load_model("mosfet")
    handle = kelmon_c.setup_batch(meta.model_id, collapsing_rows("mosfet", meta))
    pattern = kelmon_c.sparse_pattern(handle, meta.model_id, 5)
    equations = pattern["resist_rows"][:, -16::2]  # (j, j) of the 8 nodes that may collapse
    # Nodes d g s b di si gi bi: the internal one of each pair takes the equation.
    assert equations.tolist() == [[-1] * 8,
                                  [-1] * 4 + [4, -1, -1, -1],
                                  [-1] * 5 + [5, -1, 7],
                                  [-1] * 6 + [6, -1],
                                  [-1] * 4 + [4, 5, 6, 7]]
