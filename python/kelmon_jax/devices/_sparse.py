"""Sparse evaluation of prepared batches: Jacobian values per entry in the model's fixed
entry order, and each device's pattern (row and column of every entry after its
collapsing, -1 where it lands on ground or nowhere), read once per batch."""
from __future__ import annotations

from typing import Callable, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_derivatives import SymbolicZero

import kelmon

from . import _targets


class SparsePattern(NamedTuple):
    """Where each device's entries land: (devices, entries) int32 arrays of node rows and
    columns in the model's node order; -1 drops the entry (ground, unused)."""

    conductance_rows: np.ndarray
    conductance_cols: np.ndarray
    capacitance_rows: np.ndarray
    capacitance_cols: np.ndarray

    def tiled(self, rows: int) -> "SparsePattern":
        """The pattern of `rows` evaluated rows (row i uses device i mod devices)."""
        repeat = rows // self.conductance_rows.shape[0]
        return SparsePattern(*(np.tile(part, (repeat, 1)) for part in self))


class SparseEvaluation(NamedTuple):
    """Residuals per node, Jacobian values per entry; scatter-add the values through the
    pattern (entries on the same place add up) to get the dense Jacobians."""

    currents: jax.Array  # (devices, nodes)
    conductance_values: jax.Array  # (devices, resistive entries)
    charges: jax.Array  # (devices, nodes)
    capacitance_values: jax.Array  # (devices, reactive entries)


def entry_counts(model_id: int) -> tuple[int, int]:
    return tuple(kelmon.get_sparse_jacobian_len(model_id))


def read_pattern(handle: int, model_id: int, devices: int) -> SparsePattern:
    resist, react = entry_counts(model_id)
    parts = [np.full((devices, width), -1, np.int32) for width in (resist, resist, react, react)]
    kelmon.osdi_handle_sparse_pattern(handle, *(part.ctypes.data for part in parts))
    for part in parts:
        part.setflags(write=False)
    return SparsePattern(*parts)


def sparse_handle_call(handle_id: int, model_id: int, nodes: int,
                       timed: bool = False) -> Callable:
    """voltages (n, nodes) -> SparseEvaluation of a prepared batch; timed: (voltages, time
    [abstime, dt])."""
    ids = np.array([handle_id], np.uint64)
    resist, react = entry_counts(model_id)
    target = _targets.TIMED[_targets.SPARSE_EVAL_HANDLE] if timed else _targets.SPARSE_EVAL_HANDLE

    def call(voltages, *time):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        shapes = [jax.ShapeDtypeStruct((rows, width), jnp.float64)
                  for width in (nodes, resist, nodes, react)]
        bound = [jax.ShapeDtypeStruct((rows,), jnp.float64)] if timed else []
        outs = jax.ffi.ffi_call(target, shapes + bound)(ids, *time, voltages)
        return SparseEvaluation(*outs[:4])

    return call


def apply_entries(values, rows: np.ndarray, cols: np.ndarray, dv):
    """Per device: the Jacobian given by its entries times dv, (devices, nodes)."""
    devices, nodes = dv.shape
    repeat = devices // rows.shape[0]
    rows, cols = np.tile(rows, (repeat, 1)), np.tile(cols, (repeat, 1))
    dropped = (rows < 0) | (cols < 0)
    gather = np.where(dropped, nodes, cols)
    target = np.where(dropped, nodes, rows)
    padded = jnp.concatenate([dv, jnp.zeros((devices, 1), dv.dtype)], axis=1)
    contributions = values * jnp.take_along_axis(padded, jnp.asarray(gather), axis=1)
    out = jnp.zeros((devices, nodes + 1), dv.dtype)
    out = out.at[np.arange(devices)[:, None], target].add(contributions)
    return out[:, :nodes]


def differentiable_sparse(call: Callable, pattern: SparsePattern) -> Callable:
    """call(voltages, *fixed) with a JVP in voltages from its own entry values (Jacobians
    as constants; the fixed arguments, a time, have none)."""

    @jax.custom_jvp
    def evaluate(voltages, *fixed):
        return call(voltages, *fixed)

    def jvp(primals, tangents):
        (voltages, *fixed), (dv, *_) = primals, tangents
        out = call(voltages, *fixed)
        if isinstance(dv, SymbolicZero):
            dv = jnp.zeros(voltages.shape, voltages.dtype)
        d_currents = apply_entries(out.conductance_values, pattern.conductance_rows,
                                   pattern.conductance_cols, dv)
        d_charges = apply_entries(out.capacitance_values, pattern.capacitance_rows,
                                  pattern.capacitance_cols, dv)
        return out, SparseEvaluation(d_currents, jnp.zeros_like(out.conductance_values), d_charges,
                                     jnp.zeros_like(out.capacitance_values))

    evaluate.defjvp(jvp, symbolic_zeros=True)
    return evaluate
