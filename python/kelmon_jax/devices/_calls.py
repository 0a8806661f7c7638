"""The engine calls as JAX functions: one custom call per evaluation, vmap folded
into the device axis, derivatives with respect to voltages from the returned
Jacobians."""
from __future__ import annotations

from typing import Callable, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_batching import custom_vmap
from jax.custom_derivatives import SymbolicZero

from . import _targets


class Evaluation(NamedTuple):
    """Per-device results; node order is the model's (terminals first)."""

    currents: jax.Array  # (devices, nodes)
    conductances: jax.Array  # (devices, nodes, nodes): d currents[r] / d voltages[c]
    charges: jax.Array  # (devices, nodes)
    capacitances: jax.Array  # (devices, nodes, nodes): d charges[r] / d voltages[c]


class Residual(NamedTuple):
    currents: jax.Array
    charges: jax.Array


def _shapes(rows: int, nodes: int, states: int, full: bool, timed: bool = False):
    """Result shapes as the handlers see them: every array (rows, width); the timed
    handlers add each device's bound step."""
    def f64(*shape):
        return jax.ShapeDtypeStruct(shape, jnp.float64)

    bound = (f64(rows),) if timed else ()
    if full:
        return (f64(rows, nodes), f64(rows, nodes * nodes), f64(rows, nodes),
                f64(rows, nodes * nodes), f64(rows, states), *bound)
    return (f64(rows, nodes), f64(rows, nodes), f64(rows, states), *bound)


def _results(outs, rows: int, nodes: int, full: bool):
    if full:
        currents, conductances, charges, capacitances, *_ = outs
        return Evaluation(currents, conductances.reshape(rows, nodes, nodes), charges,
                          capacitances.reshape(rows, nodes, nodes))
    return Residual(outs[0], outs[1])


def target_of(name: str, timed: bool) -> str:
    return _targets.TIMED[name] if timed else name


def model_call(model_id: int, nodes: int, states: int, full: bool, timed: bool = False,
               bound_step: bool = False) -> Callable:
    """(voltages (n, nodes), params (n, P)) -> Evaluation or Residual, stateless; timed:
    (voltages, params, time [abstime, dt]), and with bound_step the devices' bound steps
    (n,) instead."""
    ids = np.array([model_id], np.uint32)
    target = target_of(_targets.EVAL if full else _targets.RESIDUAL_EVAL, timed)

    def call(voltages, params, *time):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        outs = jax.ffi.ffi_call(target, _shapes(rows, nodes, states, full, timed))(
            ids, *time, voltages, params, jnp.zeros((rows, states)))
        return outs[-1] if bound_step else _results(outs, rows, nodes, full)

    return call


def handle_call(handle_id: int, nodes: int, states: int, full: bool, timed: bool = False,
                bound_step: bool = False) -> Callable:
    """voltages (n, nodes) -> Evaluation or Residual of a prepared batch; timed: (voltages,
    time [abstime, dt]), and with bound_step the devices' bound steps (n,) instead."""
    ids = np.array([handle_id], np.uint64)
    target = target_of(_targets.EVAL_HANDLE if full else _targets.RESIDUAL_EVAL_HANDLE, timed)

    def call(voltages, *time):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        outs = jax.ffi.ffi_call(target, _shapes(rows, nodes, states, full, timed))(
            ids, *time, voltages, jnp.zeros((rows, states)))
        return outs[-1] if bound_step else _results(outs, rows, nodes, full)

    return call


def fold_vmap(call: Callable) -> Callable:
    """Makes vmap of call one engine call: the mapped axis is folded into the device
    axis (row b*n + i holds device i of map entry b) and unfolded afterwards."""

    @custom_vmap
    def folded(*args):
        return call(*args)

    @folded.def_vmap
    def rule(axis_size, in_batched, *args):
        args = [a if batched else jnp.broadcast_to(a, (axis_size, *a.shape))
                for a, batched in zip(args, in_batched)]
        rows = args[0].shape[1]
        out = folded(*(a.reshape(axis_size * rows, *a.shape[2:]) for a in args))
        out = jax.tree.map(lambda x: x.reshape(axis_size, rows, *x.shape[1:]), out)
        return out, jax.tree.map(lambda _: True, out)

    return folded


_NOT_DIFFERENTIABLE = ("this evaluation differentiates in the voltages only: pass wrt=(\"W\",) "
                       "(the names of real parameters) to Model.evaluate/residual to "
                       "differentiate with respect to device parameters as well")


def differentiable(full_call: Callable, result_call: Callable) -> Callable:
    """f(voltages, *fixed) -> result_call's result, with a JVP in voltages built from
    full_call's Jacobians: d currents = conductances . dv, d charges = capacitances . dv.
    The Jacobians themselves are treated as constants (first derivatives only)."""

    @jax.custom_jvp
    def evaluate(voltages, *fixed):
        return result_call(voltages, *fixed)

    def jvp(primals, tangents):
        voltages, *fixed = primals
        dv, *dfixed = tangents
        if not all(isinstance(t, SymbolicZero) for t in dfixed):
            raise TypeError(_NOT_DIFFERENTIABLE)
        full = full_call(voltages, *fixed)
        if isinstance(dv, SymbolicZero):
            dv = jnp.zeros(voltages.shape, voltages.dtype)
        d_currents = jnp.einsum("...rc,...c->...r", full.conductances, dv)
        d_charges = jnp.einsum("...rc,...c->...r", full.capacitances, dv)
        if result_call is full_call:
            return full, Evaluation(d_currents, jnp.zeros_like(full.conductances), d_charges,
                                    jnp.zeros_like(full.capacitances))
        return Residual(full.currents, full.charges), Residual(d_currents, d_charges)

    evaluate.defjvp(jvp, symbolic_zeros=True)
    return evaluate
