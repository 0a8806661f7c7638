"""Device outputs into a circuit's system: each device node is an unknown of the circuit
or has a known voltage (ground, a source); equations of known nodes are dropped."""
from __future__ import annotations

import jax.numpy as jnp
import numpy as np
from jax.experimental import sparse as jsparse

from ._sparse import SparsePattern


class Assembler:
    """Stamps per-device outputs into a circuit of num_unknowns unknowns.

    node_index: (devices, nodes) ints, the unknown each device node is, or -1 for a node
    whose voltage is known. pattern: a Batch's sparse pattern, for matrices from entry
    values (Batch.sparse); without it, matrices come from dense (devices, n, n) Jacobians.
    Rows may repeat the batch's devices (row i uses device i mod devices)."""

    def __init__(self, node_index, num_unknowns: int, pattern: SparsePattern | None = None):
        self.node_index = np.asarray(node_index, dtype=np.int64)
        if self.node_index.ndim != 2:
            raise ValueError(f"node_index must be (devices, nodes), got {self.node_index.shape}")
        if self.node_index.max(initial=-1) >= num_unknowns or self.node_index.min(initial=0) < -1:
            raise ValueError(f"node_index values must be -1 (known voltage) or 0..{num_unknowns - 1}")
        self.num_unknowns = int(num_unknowns)
        devices, nodes = self.node_index.shape
        if pattern is not None:
            if devices % pattern.conductance_rows.shape[0]:
                raise ValueError(f"node_index rows ({devices}) must be a multiple of the batch's "
                                 f"{pattern.conductance_rows.shape[0]} devices")
            pattern = pattern.tiled(devices)
            self._entries = {False: self._targets(pattern.conductance_rows,
                                                  pattern.conductance_cols),
                             True: self._targets(pattern.capacitance_rows,
                                                 pattern.capacitance_cols)}
        else:
            rows = np.broadcast_to(np.repeat(np.arange(nodes), nodes), (devices, nodes * nodes))
            cols = np.broadcast_to(np.tile(np.arange(nodes), nodes), (devices, nodes * nodes))
            self._entries = dict.fromkeys((False, True), self._targets(rows, cols))
        self._vector_target = np.where(self.node_index < 0, self.num_unknowns, self.node_index)

    def _targets(self, rows: np.ndarray, cols: np.ndarray):
        """(flat index into the U x U matrix or U*U when dropped, kept mask) per entry."""
        devices = np.arange(rows.shape[0])[:, None]
        unknown_row = np.where(rows < 0, -1, self.node_index[devices, np.maximum(rows, 0)])
        unknown_col = np.where(cols < 0, -1, self.node_index[devices, np.maximum(cols, 0)])
        kept = (unknown_row >= 0) & (unknown_col >= 0)
        size = self.num_unknowns
        flat = np.where(kept, unknown_row * size + unknown_col, size * size)
        return flat, kept

    def node_voltages(self, x, known=0.0):
        """(devices, nodes) voltages: x[unknown] where a node is an unknown, else `known`
        (a scalar or (devices, nodes) array of the known voltages)."""
        x = jnp.asarray(x)
        gathered = x[np.maximum(self.node_index, 0)]
        return jnp.where(self.node_index >= 0, gathered, known)

    def vector(self, per_node):
        """(num_unknowns,) sums of per-device node values (currents, charges)."""
        per_node = jnp.asarray(per_node)
        out = jnp.zeros(self.num_unknowns, per_node.dtype)
        return out.at[self._vector_target].add(per_node, mode="drop")

    def matrix(self, values, *, reactive: bool = False, sparse: bool = False):
        """The circuit matrix from per-device Jacobians: entry values (devices, entries)
        with a pattern, or dense (devices, nodes, nodes) without one. reactive picks the
        capacitance entries' pattern. sparse=True gives a jax.experimental.sparse BCOO
        matrix (duplicates not summed), otherwise a dense (U, U) array."""
        values = jnp.asarray(values)
        values = values.reshape(values.shape[0], -1)
        flat, kept = self._entries[reactive]
        if values.shape != flat.shape:
            raise ValueError(f"values of shape {values.shape} do not match the pattern's "
                             f"{flat.shape}")
        size = self.num_unknowns
        if sparse:
            positions = np.flatnonzero(kept)
            indices = np.stack(np.divmod(flat.reshape(-1)[positions], size), axis=1)
            data = values.reshape(-1)[positions]
            return jsparse.BCOO((data, jnp.asarray(indices, jnp.int32)), shape=(size, size))
        out = jnp.zeros(size * size, values.dtype)
        return out.at[flat.reshape(-1)].add(values.reshape(-1), mode="drop").reshape(size, size)
