"""Circuits through the C interface: creation from batch handles and node maps (known
nodes included) and what it refuses, one evaluation summed onto the pattern, a closed
batch or freed circuit refused by status, the sparse solves by KLU (real, complex,
transposed, singular, pivots that go stale), an evaluation on the pool against the
calling thread's, and the pool's size."""
import ctypes
from ctypes import POINTER, c_int32, c_int64, c_uint8, c_uint64

import numpy as np
import pytest

import kelmon_c
from kelmon_c import _ptr, lib

DONE, UNKNOWN, BATCH_CLOSED = 0, 1, 2
UNKNOWNS, KNOWN, NONZEROS, STATES, DEVICES, LINEAR, BATCHES = range(7)
TRANSPOSE, COMPLEX = 1, 2


@pytest.fixture
def linear(load_model):
    """Three conductances (1, 2 and 4 kOhm, no capacitance in DC) set up in a handle."""
    meta, _ = load_model("linear", analysis=0)
    params = np.full((3, meta.num_params), np.nan)
    params[:, 0] = [1e3, 2e3, 4e3]
    handle = kelmon_c.setup_batch(meta.model_id, params)
    yield meta, handle
    lib.osdi_free_handle_ffi(handle)


def create(handles, maps, unknowns, known=0, linear_rows=(), linear_cols=()):
    maps = [np.ascontiguousarray(m, np.int32) for m in maps]
    pointers = (POINTER(c_int32) * max(len(maps), 1))(
        *[m.ctypes.data_as(POINTER(c_int32)) for m in maps])
    ids = (c_uint64 * max(len(handles), 1))(*handles)
    rows = np.ascontiguousarray(linear_rows, np.int32)
    cols = np.ascontiguousarray(linear_cols, np.int32)
    return lib.osdi_circuit_create_ffi(len(handles), ids, pointers, unknowns, known, len(rows),
                                       rows.ctypes.data_as(POINTER(c_int32)),
                                       cols.ctypes.data_as(POINTER(c_int32)))


def evaluate(circuit, x, linear_g=(), linear_c=()):
    size = lambda what: lib.osdi_circuit_size(circuit, what)  # noqa: E731
    nnz, u = size(NONZEROS), size(UNKNOWNS)
    out = {name: np.full(count, kelmon_c.UNTOUCHED) for name, count in (
        ("g", nnz), ("c", nnz), ("f", u), ("q", u), ("f_lim", u), ("q_lim", u), ("scale", u),
        ("states", 1), ("bound", 1))}
    summary = np.full(4, 99, np.int64)
    x, lg, lc = (np.ascontiguousarray(a, np.float64) for a in (x, linear_g, linear_c))
    status = lib.osdi_circuit_eval_ffi(
        circuit, 0, 0.0, 0.0, _ptr(x), _ptr(lg), _ptr(lc), None, *(_ptr(out[k]) for k in (
            "g", "c", "f", "q", "f_lim", "q_lim", "scale", "states", "bound")),
        summary.ctypes.data_as(POINTER(c_int64)))
    return status, out, summary


def pattern(circuit):
    nnz, u = lib.osdi_circuit_size(circuit, NONZEROS), lib.osdi_circuit_size(circuit, UNKNOWNS)
    rows, cols, diagonal = np.zeros(nnz, np.int32), np.zeros(nnz, np.int32), np.zeros(u, np.int32)
    linear_slots = np.zeros(max(lib.osdi_circuit_size(circuit, LINEAR), 1), np.int32)
    as32 = lambda a: a.ctypes.data_as(POINTER(c_int32))  # noqa: E731
    lib.osdi_circuit_pattern_ffi(circuit, as32(rows), as32(cols), as32(diagonal),
                                 as32(linear_slots))
    return rows, cols, diagonal, linear_slots


def test_a_ladder_with_a_known_node(linear):
    """a -1k- b -2k- c(known, 3 V) and b -4k- ground; a 100 Ohm resistor as a linear entry
    from a to c. Known voltages feed the devices and the linear entries; their equations
    and columns stay out of the matrix."""
    _, handle = linear
    node_map = [[0, 1], [1, 2], [1, -1]]  # a = 0, b = 1, c = known 2
    circuit = create([handle], [node_map], 2, known=1, linear_rows=[0, 0], linear_cols=[0, 2])
    assert circuit != 0
    try:
        assert [lib.osdi_circuit_size(circuit, w) for w in (UNKNOWNS, KNOWN, STATES, DEVICES,
                                                            LINEAR, BATCHES)] == [2, 1, 0, 3, 2, 1]
        rows, cols, diagonal, linear_slots = pattern(circuit)
        assert list(zip(rows, cols)) == [(0, 0), (0, 1), (1, 0), (1, 1)]
        assert list(diagonal) == [0, 3] and list(linear_slots) == [0, -1]
        x = [1.0, 2.0, 3.0]
        status, out, summary = evaluate(circuit, x, [1e-2, -1e-2], [0.0, 0.0])
        assert status == DONE and list(summary) == [0, 0, -1, -1]
        g1, g2, g3 = 1e-3, 5e-4, 2.5e-4
        np.testing.assert_allclose(out["g"], [g1 + 1e-2, -g1, -g1, g1 + g2 + g3], rtol=1e-15)
        np.testing.assert_allclose(out["f"], [g1 * (1 - 2) + 1e-2 * (1 - 3),
                                              g1 * (2 - 1) + g2 * (2 - 3) + g3 * 2], rtol=1e-15)
        np.testing.assert_allclose(out["scale"], [3e-2, 1e-3])  # the largest term, |-1e-2 * 3|
        assert out["f_lim"].tolist() == [0.0, 0.0] and np.isinf(out["bound"][0])
    finally:
        lib.osdi_circuit_free_ffi(circuit)


@pytest.mark.parametrize("node_map, unknowns, entries, words", [
    ([[0, 1], [1, 0], [1, 9]], 2, ([], []), "batch 0: node map entry 5 is 9"),
    ([[0, 1], [1, 2], [1, 0]], 2, ([], []), "batch 0: node map entry 3 is 2"),  # no known
    ([[0, 1], [1, -2], [1, 0]], 2, ([], []), "batch 0: node map entry 3 is -2"),
    ([[0, 1]] * 3, 0, ([], []), "at least one unknown"),
    ([[0, 1]] * 3, 2, ([0], [5]), "linear entry 0 (0, 5) is outside"),
])
def test_creation_refuses_what_does_not_fit(linear, capfd, node_map, unknowns, entries, words):
    _, handle = linear
    assert create([handle], [node_map], unknowns, linear_rows=entries[0],
                  linear_cols=entries[1]) == 0
    assert words in capfd.readouterr().err


def test_a_closed_batch_a_freed_circuit_and_an_unknown_handle(linear, load_model, capfd):
    meta, handle = linear
    other = kelmon_c.setup_batch(meta.model_id, np.full((1, meta.num_params), np.nan))
    circuit = create([handle, other], [[[0, 1], [1, 0], [0, -1]], [[1, -1]]], 2)
    assert create([other + 1000], [[[0, 1]]], 2) == 0
    assert "batch 0: handle" in capfd.readouterr().err
    lib.osdi_free_handle_ffi(other)
    status, out, summary = evaluate(circuit, [1.0, 2.0])
    assert status == BATCH_CLOSED and summary[2] == 1
    assert np.all(out["g"] == kelmon_c.UNTOUCHED)
    assert "batch 1" in capfd.readouterr().err
    lib.osdi_circuit_free_ffi(circuit)
    assert evaluate(circuit, [1.0, 2.0])[0] == UNKNOWN
    assert lib.osdi_circuit_size(circuit, UNKNOWNS) == 0


def klu_path():
    import klujax_cpp
    return klujax_cpp.__file__.encode()


def test_klu_is_loaded_from_klujax_and_refuses_other_files(tmp_path):
    foreign = tmp_path / "not_klu.so"
    foreign.write_bytes(b"\x7fELF" + bytes(60))
    reason = (c_uint8 * 200)()
    assert lib.kelmon_load_klu(str(foreign).encode(), reason, 200) > 0
    assert lib.kelmon_load_klu(klu_path(), None, 0) == 0
    length = lib.kelmon_load_klu(str(foreign).encode(), reason, 200)
    assert b"loaded from" in bytes(reason[:min(length, 200)])


def solve(circuit, values, rhs, flags=0):
    values, rhs = np.atleast_2d(values), np.atleast_2d(rhs)
    count = values.shape[0]
    x = np.zeros_like(rhs)
    status = np.zeros((count, 2), np.int64)
    done = lib.osdi_circuit_solve_ffi(circuit, flags, count,
                                      values.view(np.float64).ctypes.data_as(kelmon_c._dp),
                                      rhs.view(np.float64).ctypes.data_as(kelmon_c._dp),
                                      x.view(np.float64).ctypes.data_as(kelmon_c._dp),
                                      status.ctypes.data_as(POINTER(c_int64)))
    return done, x, status


def test_sparse_solves(linear):
    """On the 2 x 2 pattern of a ladder: plain, transposed, complex and several systems at
    once against numpy; a matrix with an empty row is singular at that unknown."""
    assert lib.kelmon_load_klu(klu_path(), None, 0) == 0
    _, handle = linear
    circuit = create([handle], [[[0, 1], [1, 0], [1, -1]]], 2)
    try:
        rows, cols, _, _ = pattern(circuit)
        matrices = np.array([[4.0, -1.0, -2.0, 3.0], [1.0, 2.0, 0.5, 5.0]])
        rhs = np.array([[1.0, 2.0], [3.0, -1.0]])
        dense = np.zeros((2, 2, 2))
        dense[:, rows, cols] = matrices
        for flags, op in ((0, dense), (TRANSPOSE, dense.transpose(0, 2, 1))):
            done, x, status = solve(circuit, matrices, rhs, flags)
            assert done == DONE and status.tolist() == [[0, -1], [0, -1]]
            np.testing.assert_allclose(x, np.linalg.solve(op, rhs[..., None])[..., 0], rtol=1e-14)
        complex_values = matrices + 1j * np.array([[0.5, 0.0, 0.0, 2.0], [1.0, 0, 0, 1.0]])
        done, x, status = solve(circuit, complex_values, rhs.astype(complex), COMPLEX)
        dense_c = np.zeros((2, 2, 2), complex)
        dense_c[:, rows, cols] = complex_values
        np.testing.assert_allclose(x, np.linalg.solve(dense_c, rhs[..., None])[..., 0], rtol=1e-14)
        done, x, status = solve(circuit, [0.0, 0.0, 1.0, 2.0], [1.0, 1.0])
        assert status.tolist() == [[1, 0]] and np.isnan(x).all()
        done, x, status = solve(circuit, matrices[0], rhs[0])  # and it recovers
        assert status.tolist() == [[0, -1]]
    finally:
        lib.osdi_circuit_free_ffi(circuit)
    assert solve(circuit, matrices[0], rhs[0])[0] == UNKNOWN


@pytest.mark.parametrize("flags", [0, TRANSPOSE, COMPLEX, COMPLEX | TRANSPOSE])
def test_kept_pivots_that_go_stale_are_replaced(linear, flags):
    """One matrix after another on the full 3 x 3 pattern of a triangle, its (0, 0) entry
    falling from 1 to 1e-20 while the others stay: the first factorization pivots on it,
    and a refactorization that keeps that pivot loses the rest of the matrix to its
    inverse until no refinement helps. The matrices are well conditioned throughout
    (condition numbers below 14): every solution agrees with numpy's as closely as the
    solver's backward error bound (2^-40) allows."""
    assert lib.kelmon_load_klu(klu_path(), None, 0) == 0
    _, handle = linear
    circuit = create([handle], [[[0, 1], [1, 2], [0, 2]]], 3)
    try:
        rows, cols, _, _ = pattern(circuit)
        kind = complex if flags & COMPLEX else float
        dense = np.zeros((41, 3, 3), kind)
        dense[:] = [[0.0, 1.0, 1.0], [1.0, 1.0, 2.0], [1.0, 2.0, 1.0]]
        if flags & COMPLEX:
            dense += 0.5j * np.array([[0, 0, 1], [0, 1, 0], [1, 0, 0]])
        dense[:, 0, 0] = np.logspace(0, -20, 41) * (1 - 0.5j if flags & COMPLEX else 1.0)
        rhs = np.array([1.0, -3.0, 2.0], kind)
        op = dense.transpose(0, 2, 1) if flags & TRANSPOSE else dense
        values = np.ascontiguousarray(dense[:, rows, cols])
        for matrix, system in zip(values, op):  # one call each: the pivots kept between
            done, x, status = solve(circuit, matrix, rhs, flags)
            assert done == DONE and status.tolist() == [[0, -1]], matrix
            np.testing.assert_allclose(x[0], np.linalg.solve(system, rhs), rtol=1e-10,
                                       atol=1e-15, err_msg=f"(0, 0) = {system[0, 0]}")
    finally:
        lib.osdi_circuit_free_ffi(circuit)


def test_pool_threads_evaluate_with_their_own_scratch(load_model, threshold):
    """Eight conductances with capacitances in a chain, each across its own voltage,
    evaluated by the calling thread alone and then on a pool of two that splits even this
    small circuit. The calling thread's first device waits between writing its entries and
    summing them until a pool thread has written another's (bounded by a minute, never
    reached on a working machine), so that the two overlap however busy the machine is: a
    device's voltages and entries are its thread's own, and the bits those of the serial
    evaluation. (Under ThreadSanitizer the overlap is seen as such.)"""
    meta, library = load_model("linear", analysis=1)
    params = np.full((8, meta.num_params), np.nan)
    params[:, 0] = 1e3 * np.arange(1, 9)
    handle = kelmon_c.setup_batch(meta.model_id, params)
    node_map = [[k, k + 1] for k in range(7)] + [[7, -1]]
    circuit = create([handle], [node_map], 8)
    x = np.linspace(0.5, 4.0, 8) ** 2
    before = lib.kelmon_num_threads()
    try:
        lib.kelmon_set_num_threads(1)
        status, serial, summary = evaluate(circuit, x)
        assert status == DONE and list(summary) == [0, 0, -1, -1]
        through = np.diff(np.append(x, 0.0)) / params[:, 0]  # from each node to the next
        np.testing.assert_allclose(serial["f"], np.append(0.0, through[:-1]) - through,
                                   rtol=1e-14, atol=1e-18)
        lib.kelmon_set_num_threads(2)
        threshold("0")
        library.observe_pool(await_foreign_react_us=60_000_000)
        try:
            status, pooled, summary = evaluate(circuit, x)
            foreign = library.foreign_evals()
        finally:
            library.observe_pool()
        assert status == DONE and list(summary) == [0, 0, -1, -1] and foreign > 0
        for name in serial:
            assert np.array_equal(pooled[name], serial[name]), name
    finally:
        lib.kelmon_set_num_threads(before)
        lib.osdi_circuit_free_ffi(circuit)
        lib.osdi_free_handle_ffi(handle)


def test_the_pools_size_is_a_setting():
    before = lib.kelmon_num_threads()
    try:
        lib.kelmon_set_num_threads(1)
        assert lib.kelmon_num_threads() == 1
        lib.kelmon_set_num_threads(3)
        assert lib.kelmon_num_threads() == 3
    finally:
        lib.kelmon_set_num_threads(before)
