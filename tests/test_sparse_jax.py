"""Sparse evaluation through JAX: the XLA handler, Batch.sparse under jit, vmap and
derivatives, and the Assembler that stamps device outputs into a circuit's system."""
import re

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import kelmon
import kelmon_c
import kelmon_jax as kj
from test_sparse import bits, collapsing_rows

jax.config.update("jax_enable_x64", True)
pytestmark = pytest.mark.jax


@pytest.fixture(scope="module")
def mosfet(model_path):
    model = kj.load(model_path("mosfet"), analysis="tran")
    batch = model.prepare(collapsing_rows("mosfet", model))
    yield model, batch
    batch.close()


def voltages_for(model, rows, seed=0):
    return np.random.default_rng(seed).uniform(-0.2, 1.0, (rows, model.num_nodes))


class TestHandler:
    def test_equals_the_c_interface(self, mosfet):
        model, batch = mosfet
        voltages = voltages_for(model, 10)
        got = jax.jit(batch.sparse)(voltages)
        expected = kelmon_c.eval_handle_sparse(batch.handle, model.model_id, voltages)
        for name, value in expected.items():
            np.testing.assert_array_equal(bits(np.asarray(getattr(got, name))), bits(value))

    def test_refusals(self, mosfet):
        model, batch = mosfet
        resist, react = kelmon.get_sparse_jacobian_len(model.model_id)
        ids = np.array([batch.handle], np.uint64)
        voltages = voltages_for(model, 5)

        def run(shapes, operands=(ids, voltages)):
            shapes = [jax.ShapeDtypeStruct(s, jnp.float64) for s in shapes]
            kj.devices._targets.ensure_registered()
            call = jax.ffi.ffi_call(kj.devices._targets.SPARSE_EVAL_HANDLE, shapes)
            return jax.jit(lambda *a: call(*a))(*operands)

        n = model.num_nodes
        good = [(5, n), (5, resist), (5, n), (5, react)]
        cases = [
            (rf"OSDI result conductance_values must hold 5 x {resist} = {5 * resist} elements, "
             rf"got shape \(5, {resist - 1}\)", good[:1] + [(5, resist - 1)] + good[2:], None),
            (rf"OSDI result capacitance_values must hold 5 x {react}", good[:3] + [(5, n)], None),
            (r"OSDI voltages rows \(4\) must be a multiple of the handle's device count \(5\)",
             [(4, w) for _, w in good], (ids, voltages[:4])),
            ("OSDI voltage width must equal handle model.num_nodes", good,
             (ids, voltages[:, :4])),
            ("OSDI handle_id_buf must hold at least one id", good,
             (np.zeros(0, np.uint64), voltages)),
        ]
        for message, shapes, operands in cases:
            with pytest.raises(Exception, match=message):
                run(shapes, operands or (ids, voltages))
        np.testing.assert_array_equal(run(good)[0], batch.sparse(voltages).currents)


class TestBatchSparse:
    def test_pattern_is_the_engines_and_read_only(self, mosfet):
        model, batch = mosfet
        raw = kelmon_c.sparse_pattern(batch.handle, model.model_id, batch.num_devices)
        pattern = batch.pattern
        np.testing.assert_array_equal(pattern.conductance_rows, raw["resist_rows"])
        np.testing.assert_array_equal(pattern.capacitance_cols, raw["react_cols"])
        assert batch.pattern is pattern
        with pytest.raises(ValueError):
            pattern.conductance_rows[0, 0] = 3

    def test_scattered_values_equal_evaluate(self, mosfet):
        model, batch = mosfet
        voltages = voltages_for(model, 15, seed=1)
        sparse, dense = jax.jit(batch.sparse)(voltages), jax.jit(batch.evaluate)(voltages)
        pattern = batch.pattern.tiled(15)
        conductances = kelmon_c.scatter_entries(np.asarray(sparse.conductance_values),
                                                pattern.conductance_rows,
                                                pattern.conductance_cols, model.num_nodes)
        np.testing.assert_array_equal(bits(conductances), bits(np.asarray(dense.conductances)))

    def test_vmap_is_one_engine_call(self, mosfet):
        model, batch = mosfet
        sweeps = jnp.stack([voltages_for(model, 5, seed=k) for k in range(3)])
        mapped = jax.jit(jax.vmap(batch.sparse))
        assert mapped.lower(sweeps).as_text().count("custom_call") == 1
        got = mapped(sweeps)
        for k in range(3):
            np.testing.assert_array_equal(got.conductance_values[k],
                                          batch.sparse(sweeps[k]).conductance_values)

    def test_jvp_equals_the_dense_one(self, mosfet):
        model, batch = mosfet
        voltages = voltages_for(model, 10, seed=2)
        tangent = np.random.default_rng(3).normal(size=voltages.shape)
        for part in ("currents", "charges"):
            _, sparse = jax.jvp(lambda v: getattr(batch.sparse(v), part), (voltages,), (tangent,))
            _, dense = jax.jvp(lambda v: getattr(batch.evaluate(v), part), (voltages,), (tangent,))
            np.testing.assert_allclose(sparse, dense, rtol=1e-12, atol=1e-12 * np.abs(dense).max())
        mapped = jax.vmap(lambda v, t: jax.jvp(lambda x: batch.sparse(x).currents, (v,), (t,))[1])
        twice = mapped(jnp.stack([voltages, voltages]), jnp.stack([tangent, -tangent]))
        np.testing.assert_allclose(twice[1], -twice[0], rtol=1e-15)

    def test_jacfwd_reproduces_the_conductances(self, mosfet):
        model, batch = mosfet
        voltages = voltages_for(model, 5, seed=4)
        jacobian = jax.jacfwd(lambda v: batch.sparse(v).currents)(voltages)
        per_device = jnp.stack([jacobian[d, :, d, :] for d in range(5)])
        np.testing.assert_allclose(per_device, batch.evaluate(voltages).conductances, rtol=1e-13,
                                   atol=1e-15)

    def test_closed_batch(self, model_path):
        model = kj.load(model_path("diode"))
        batch = model.prepare(Rs=0.0)
        compiled = jax.jit(batch.sparse)
        compiled(np.zeros((1, 4)))
        batch.close()
        with pytest.raises(RuntimeError, match="closed"):
            batch.sparse(np.zeros((1, 4)))
        with pytest.raises(Exception, match="is not a live batch handle: its batch was closed"):
            compiled(np.zeros((1, 4))).currents.block_until_ready()


class TestAssembler:
    @pytest.fixture
    def circuit(self, mosfet):
        """Two rows per device whose nodes share the circuit's 97 unknowns in a scrambled
        way; gates and bodies sit at known voltages."""
        model, batch = mosfet
        index = (np.arange(10 * model.num_nodes).reshape(10, model.num_nodes) * 7) % 97
        index[:, [1, 3]] = -1
        return model, batch, index, 97

    @pytest.mark.parametrize("reactive", [False, True])
    def test_matrices_from_entries_equal_the_dense_path(self, circuit, reactive):
        model, batch, index, unknowns = circuit
        voltages = voltages_for(model, 10, seed=6)
        sparse, dense = batch.sparse(voltages), batch.evaluate(voltages)
        from_entries = kj.Assembler(index, unknowns, batch.pattern)
        from_dense = kj.Assembler(index, unknowns)
        values = sparse.capacitance_values if reactive else sparse.conductance_values
        full = dense.capacitances if reactive else dense.conductances
        expected = np.zeros((unknowns, unknowns))
        for d in range(10):
            keep = index[d] >= 0
            expected[np.ix_(index[d][keep], index[d][keep])] += np.asarray(full[d])[np.ix_(keep, keep)]
        scale = np.abs(expected).max()
        for got in (from_entries.matrix(values, reactive=reactive),
                    from_entries.matrix(values, reactive=reactive, sparse=True).todense(),
                    from_dense.matrix(full, reactive=reactive)):
            np.testing.assert_allclose(got, expected, rtol=0, atol=1e-15 * scale)

    def test_vectors_and_node_voltages(self, circuit):
        model, batch, index, unknowns = circuit
        assembler = kj.Assembler(index, unknowns, batch.pattern)
        x = np.arange(unknowns, dtype=float)
        known = np.full(index.shape, -5.0)
        voltages = assembler.node_voltages(x, known)
        np.testing.assert_array_equal(voltages, np.where(index >= 0, index, -5.0))
        per_node = np.ones(index.shape)
        np.testing.assert_array_equal(assembler.vector(per_node), np.bincount(
            index[index >= 0], minlength=unknowns))
        # Under jit, everything about the stamping is fixed at trace time.
        solve_step = jax.jit(lambda v: assembler.vector(batch.sparse(v).currents))
        assert solve_step(voltages).shape == (unknowns,)

    @pytest.mark.parametrize("index, unknowns, message", [
        (np.zeros(4, int), 4, r"node_index must be \(devices, nodes\)"),
        (np.full((5, 47), 9), 9, "node_index values must be -1"),
        (np.full((5, 47), -2), 9, "node_index values must be -1"),
        (np.zeros((7, 47), int), 1, "must be a multiple of the batch's 5 devices"),
    ])
    def test_bad_index_maps(self, mosfet, index, unknowns, message):
        _, batch = mosfet
        with pytest.raises(ValueError, match=message):
            kj.Assembler(index, unknowns, batch.pattern)

    def test_values_must_match_the_pattern(self, circuit):
        model, batch, index, unknowns = circuit
        assembler = kj.Assembler(index, unknowns, batch.pattern)
        with pytest.raises(ValueError, match=re.escape("do not match the pattern's")):
            assembler.matrix(np.zeros((10, 3)))
