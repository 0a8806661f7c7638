"""Sparse Jacobians of batch handles through the C interface: entry values scattered
through each device's pattern are the dense outputs bit for bit, on every model, with
devices collapsed differently inside one batch."""
import numpy as np
import pytest

import kelmon_c
from kelmon_c import UNTOUCHED, lib

NAN = np.nan
MOSFET_FIRST_INST = 520  # instance parameters follow the 520 model parameters
MOSFET = {"RD": 8, "RS": 9, "RG": 10, "RB": 11, "RGATEMOD": MOSFET_FIRST_INST + 6}


def collapsing_rows(name, meta):
    """Parameter rows whose devices collapse differently: none, some, all pairs."""
    rows = np.full((5, meta.num_params), NAN)
    if name.startswith("mosfet"):
        rows[1, MOSFET["RD"]] = 0.0
        rows[2, [MOSFET["RS"], MOSFET["RB"]]] = 0.0
        rows[3, MOSFET["RGATEMOD"]] = 0
        rows[4, [MOSFET["RD"], MOSFET["RS"], MOSFET["RG"], MOSFET["RB"]]] = 0.0
    elif name.startswith("diode"):
        rows[1, 2] = 0.0  # Rs = 0: inner anode merges into the anode
        rows[2, 8] = 1  # bulk tied to ground
        rows[3, [2, 8]] = [0.0, 1]
    return rows


def bits(array):
    return np.ascontiguousarray(array).view(np.uint64)


def prepared(load_model, name, analysis):
    meta, _ = load_model(name, version=3 if name.endswith("v03") else 4, analysis=analysis)
    rows = collapsing_rows(name, meta)
    handle = kelmon_c.setup_batch(meta.model_id, rows)
    return meta, handle, rows.shape[0]


@pytest.mark.parametrize("name", ["linear", "diode", "diode_v03", "mosfet", "mosfet_v03"])
@pytest.mark.parametrize("analysis", [0, 1, 2])
def test_scattered_entries_equal_dense_outputs(load_model, name, analysis):
    meta, handle, devices = prepared(load_model, name, analysis)
    n = meta.num_nodes
    voltages = np.random.default_rng(analysis).uniform(-0.4, 1.1, (2 * devices, n))
    dense = kelmon_c.eval_handle(handle, voltages, meta.num_states)
    sparse = kelmon_c.eval_handle_sparse(handle, meta.model_id, voltages)
    pattern = kelmon_c.sparse_pattern(handle, meta.model_id, devices)
    twice = {key: np.concatenate([value, value]) for key, value in pattern.items()}
    conductances = kelmon_c.scatter_entries(sparse["conductance_values"], twice["resist_rows"],
                                            twice["resist_cols"], n)
    capacitances = kelmon_c.scatter_entries(sparse["capacitance_values"], twice["react_rows"],
                                            twice["react_cols"], n)
    np.testing.assert_array_equal(bits(conductances), bits(dense["conductances"]))
    np.testing.assert_array_equal(bits(capacitances), bits(dense["capacitances"]))
    for name in ("currents", "charges"):
        np.testing.assert_array_equal(bits(sparse[name]), bits(dense[name]))
    lib.osdi_free_handle_ffi(handle)


def test_pattern_follows_each_devices_collapsing(load_model):
    meta, handle, devices = prepared(load_model, "diode", 1)
    pattern = kelmon_c.sparse_pattern(handle, meta.model_id, devices)
    # Resistive entries: (0,0) (0,2) (2,0) (2,2) (2,1) (1,2) (1,1) (1,3) (3,1) (3,3), then the
    # collapse equations of nodes 0, 2 and 3 (the members of the pairs (2,0), (3,ground)).
    assert lib.get_sparse_resist_len(meta.model_id) == 10 + 2 * 3
    rows, cols = pattern["resist_rows"], pattern["resist_cols"]
    # Device 0 collapses nothing: entries land where the descriptor says; collapse slots unused.
    assert list(zip(rows[0][:10], cols[0][:10])) == [(0, 0), (0, 2), (2, 0), (2, 2), (2, 1), (1, 2),
                                                     (1, 1), (1, 3), (3, 1), (3, 3)]
    assert list(zip(rows[0][10:], cols[0][10:])) == [(-1, -1)] * 6
    # Device 1: node 2 merged into node 0 -> its entries move to row/column 0, and node 2
    # gets the equation V2 - V0 = 0.
    assert list(zip(rows[1][:4], cols[1][:4])) == [(0, 0), (0, 0), (0, 0), (0, 0)]
    assert list(zip(rows[1][10:], cols[1][10:])) == [(-1, -1), (-1, -1), (2, 2), (2, 0),
                                                     (-1, -1), (-1, -1)]
    # Device 2: bulk tied to ground -> entries in row/column 3 land on ground, V3 = 0.
    assert (rows[2][7], cols[2][7]) == (1, -1) and (rows[2][9], cols[2][9]) == (-1, -1)
    assert list(zip(rows[2][14:], cols[2][14:])) == [(3, 3), (3, -1)]
    # Reactive entries carry no collapse equations.
    assert lib.get_sparse_react_len(meta.model_id) == 4
    assert list(zip(pattern["react_rows"][1], pattern["react_cols"][1])) == [(0, 0), (0, 1), (1, 0),
                                                                            (1, 1)]


def test_multiples_use_device_i_mod_count(load_model):
    meta, handle, devices = prepared(load_model, "mosfet", 1)
    base = np.random.default_rng(5).uniform(0.0, 1.0, (devices, meta.num_nodes))
    once = kelmon_c.eval_handle_sparse(handle, meta.model_id, base)
    thrice = kelmon_c.eval_handle_sparse(handle, meta.model_id, np.concatenate([base] * 3))
    for name, values in once.items():
        np.testing.assert_array_equal(thrice[name], np.concatenate([values] * 3))


def test_pool_and_calling_thread_agree(load_model, threshold):
    meta, _ = load_model("mosfet")
    rows = np.repeat(collapsing_rows("mosfet", meta), 20, axis=0)
    handle = kelmon_c.setup_batch(meta.model_id, rows)
    voltages = np.random.default_rng(2).uniform(0.0, 1.0, (rows.shape[0], meta.num_nodes))
    results = []
    for setting in ("0", "100000000"):
        threshold(setting)
        results.append(kelmon_c.eval_handle_sparse(handle, meta.model_id, voltages))
    for name in results[0]:
        np.testing.assert_array_equal(bits(results[0][name]), bits(results[1][name]))


class TestRefusals:
    def test_unknown_ids_give_neutral_results(self, capfd):
        assert lib.get_sparse_resist_len(999999) == 0 and lib.get_sparse_react_len(999999) == 0
        assert lib.osdi_handle_model_id(10**15) == 0
        pattern = {"resist_rows": np.full((1, 3), -7, np.int32)}
        pointer = pattern["resist_rows"].ctypes.data_as(kelmon_c.POINTER(kelmon_c.c_int32))
        lib.osdi_handle_sparse_pattern_ffi(10**15, pointer, pointer, None, None)
        assert np.all(pattern["resist_rows"] == -7)
        assert capfd.readouterr().err == ""

    @pytest.mark.parametrize("rows, nodes, message", [
        (3, 4, "osdi handle-eval: num_devices=3 must be a positive multiple of "
               "handle.num_devices=5\n"),
        (5, 0, "osdi handle-eval: num_nodes=0\n"),
    ])
    def test_bad_calls_write_nothing(self, capfd, load_model, rows, nodes, message):
        meta, handle, _ = prepared(load_model, "diode", 1)
        capfd.readouterr()
        out = kelmon_c.eval_handle_sparse(handle, meta.model_id, np.zeros((rows, 4)),
                                          num_nodes=nodes)
        assert capfd.readouterr().err == message
        assert all(np.all(array == UNTOUCHED) for array in out.values())

    def test_freed_handle(self, capfd, load_model):
        meta, handle, devices = prepared(load_model, "diode", 1)
        lib.osdi_free_handle_ffi(handle)
        capfd.readouterr()
        out = kelmon_c.eval_handle_sparse(handle, meta.model_id, np.zeros((devices, 4)))
        assert capfd.readouterr().err == f"osdi handle-eval: unknown handle_id={handle}\n"
        assert all(np.all(array == UNTOUCHED) for array in out.values())
        pattern = kelmon_c.sparse_pattern(handle, meta.model_id, devices)
        assert all(np.all(array == -7) for array in pattern.values())
