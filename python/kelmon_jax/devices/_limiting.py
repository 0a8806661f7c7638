"""Evaluations that carry the models' states between Newton iterations, with voltage
limiting on request, and report what each device's eval returned.

A model limits junction and FET voltages against the previous iteration's limited
values, which it keeps in its states: pass the `states` an evaluation returned to the
next one. With limiting the residuals and Jacobians are those at the limited voltages
v_lim, and `limit_rhs` holds J(v_lim) (v - v_lim) per node, so that currents + limit_rhs
is the value at v of the model's linearisation about v_lim: the Newton step solves
G dx = -(currents + limit_rhs) summed over the circuit."""
from __future__ import annotations

from typing import Callable, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_batching import custom_vmap

import kelmon

from . import _sparse, _targets
from ._arrays import broadcast_rows

# eval's return flags, per device.
LIMITED = 1  # a voltage was limited: the iteration has not converged
FATAL = 2  # the model ran $fatal (the evaluation raises)
FINISH = 4  # the model ran $finish
STOP = 8  # the model ran $stop

_ENABLE, _FIRST_ITERATION = 1, 2


class LimitedEvaluation(NamedTuple):
    """Dense outputs at the limited voltages, the states to pass to the next iteration,
    the limited right-hand sides and eval's return flags."""

    currents: jax.Array  # (devices, nodes)
    conductances: jax.Array  # (devices, nodes, nodes)
    charges: jax.Array  # (devices, nodes)
    capacitances: jax.Array  # (devices, nodes, nodes)
    states: jax.Array  # (devices, num_states): the model's new states
    limit_rhs: jax.Array  # (devices, nodes): conductances . (v - v_lim)
    limit_rhs_charges: jax.Array  # (devices, nodes): capacitances . (v - v_lim); 0 in DC
    flags: jax.Array  # (devices,) uint32: LIMITED | FATAL | FINISH | STOP


class SparseLimitedEvaluation(NamedTuple):
    """The same with Jacobian values per entry (see Batch.pattern)."""

    currents: jax.Array
    conductance_values: jax.Array
    charges: jax.Array
    capacitance_values: jax.Array
    states: jax.Array
    limit_rhs: jax.Array
    limit_rhs_charges: jax.Array
    flags: jax.Array


def limited(flags) -> jax.Array:
    """True where a device limited a voltage (its iteration has not converged)."""
    return (jnp.asarray(flags) & LIMITED) != 0


def mode(limiting, first_iteration) -> jax.Array:
    """The engine's mode word as a (1,) uint32 array; limiting and first_iteration may be
    traced."""
    if limiting is False:
        return jnp.zeros((1,), jnp.uint32)
    first = jnp.asarray(first_iteration, bool).reshape(())
    word = jnp.where(first, _ENABLE | _FIRST_ITERATION, _ENABLE)
    if limiting is not True:
        word = jnp.where(jnp.asarray(limiting, bool).reshape(()), word, 0)
    return word.astype(jnp.uint32).reshape(1)


def unavailable_reason(model_id: int) -> str:
    """Why limiting is unavailable for a model; empty when it is available."""
    return kelmon.get_limiting_problem(model_id)


def _step_shapes(rows: int, nodes: int, states: int, widths: tuple[int, int],
                 timed: bool = False):
    def f64(width):
        return jax.ShapeDtypeStruct((rows, width), jnp.float64)

    bound = (jax.ShapeDtypeStruct((rows,), jnp.float64),) if timed else ()
    return (f64(nodes), f64(widths[0]), f64(nodes), f64(widths[1]), f64(states), f64(nodes),
            f64(nodes), jax.ShapeDtypeStruct((rows,), jnp.uint32), *bound)


def _dense(outs, rows: int, nodes: int) -> LimitedEvaluation:
    currents, conductances, charges, capacitances, *rest = outs
    return LimitedEvaluation(currents, conductances.reshape(rows, nodes, nodes), charges,
                             capacitances.reshape(rows, nodes, nodes), *rest)


def model_step_call(model_id: int, nodes: int, states: int, timed: bool = False) -> Callable:
    """(voltages (n, nodes), params (n, P), states (n, S), mode) -> LimitedEvaluation;
    timed: a time [abstime, dt] after the mode."""
    ids = np.array([model_id], np.uint32)
    target = _targets.TIMED[_targets.LIMITED_EVAL] if timed else _targets.LIMITED_EVAL

    def call(voltages, params, old_states, mode_word, *time):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        shapes = _step_shapes(rows, nodes, states, (nodes * nodes, nodes * nodes), timed)
        outs = jax.ffi.ffi_call(target, shapes)(ids, mode_word, *time, voltages, params,
                                                old_states)
        return _dense(outs[:8], rows, nodes)

    return call


def handle_step_call(handle_id: int, model_id: int, nodes: int, states: int,
                     sparse: bool, timed: bool = False) -> Callable:
    """(voltages (n, nodes), states (n, S), mode) -> LimitedEvaluation, or
    SparseLimitedEvaluation with sparse; timed: a time [abstime, dt] after the mode."""
    ids = np.array([handle_id], np.uint64)
    widths = _sparse.entry_counts(model_id) if sparse else (nodes * nodes, nodes * nodes)
    target = _targets.LIMITED_SPARSE_EVAL_HANDLE if sparse else _targets.LIMITED_EVAL_HANDLE
    target = _targets.TIMED[target] if timed else target

    def call(voltages, old_states, mode_word, *time):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        outs = jax.ffi.ffi_call(target, _step_shapes(rows, nodes, states, widths, timed))(
            ids, mode_word, *time, voltages, old_states)
        return SparseLimitedEvaluation(*outs[:8]) if sparse else _dense(outs[:8], rows, nodes)

    return call


_MAPPED_MODE = ("the iteration mode (limiting, first_iteration) must be the same for every "
                "entry of a vmap")


def fold_vmap_rows(call: Callable) -> Callable:
    """vmap of call(*row_arrays, mode) as one engine call: the mapped axis folded into the
    device axis of every row array; the mode is shared and must not be mapped."""

    @custom_vmap
    def folded(*args):
        return call(*args)

    @folded.def_vmap
    def rule(axis_size, in_batched, *args):
        *row_args, mode_word = args
        if in_batched[-1]:
            raise ValueError(_MAPPED_MODE)
        row_args = [a if batched else jnp.broadcast_to(a, (axis_size, *a.shape))
                    for a, batched in zip(row_args, in_batched)]
        rows = row_args[0].shape[1]
        out = folded(*(a.reshape(axis_size * rows, *a.shape[2:]) for a in row_args), mode_word)
        out = jax.tree.map(lambda x: x.reshape(axis_size, rows, *x.shape[1:]), out)
        return out, jax.tree.map(lambda _: True, out)

    return folded


def states_or_zeros(states, lead: tuple[int, ...], num_states: int) -> jax.Array:
    """The states as (..., num_states) float64 matching the voltages' leading shape; None
    is all zeros (a cold start)."""
    if states is None:
        return jnp.zeros((*lead, num_states))
    states = jnp.asarray(states, jnp.float64)
    if states.shape != (*lead, num_states):
        raise ValueError(f"states must have shape {(*lead, num_states)} (the voltages' leading "
                         f"shape and the model's {num_states} states), got {states.shape}")
    return states


def require_available(model_id: int, limiting) -> None:
    if limiting is not False and (reason := unavailable_reason(model_id)):
        raise ValueError(f"voltage limiting is unavailable for this model: {reason}")


def _unflatten(out, lead: tuple[int, ...]):
    return type(out)(*(x.reshape(*lead, *x.shape[1:]) for x in out))


def run_model_step(model, call: Callable, voltages, states, params, limiting: bool,
                   first_iteration, time=None):
    """model's stateless step over voltages (..., nodes) with states (..., num_states);
    time: the [abstime, dt] operand of a timed call, or None."""
    require_available(model.model_id, limiting)
    voltages = model._voltages(voltages)
    lead = voltages.shape[:-1]
    count = int(np.prod(lead, dtype=np.int64))
    rows = broadcast_rows(model._rows(params, lead), lead).reshape(count, model.num_params)
    states = states_or_zeros(states, lead, model.num_states).reshape(count, model.num_states)
    out = call(voltages.reshape(count, model.num_nodes), rows, states,
               mode(limiting, first_iteration), *([] if time is None else [time]))
    return _unflatten(out, lead)


def run_batch_step(batch, call: Callable, voltages, states, limiting: bool, first_iteration,
                   time=None):
    """batch's step over voltages (..., nodes) with states (..., num_states); time: the
    [abstime, dt] operand of a timed call, or None."""
    model = batch.model
    batch.handle  # noqa: B018  (raises once closed)
    require_available(model.model_id, limiting)
    voltages = model._voltages(voltages)
    lead = voltages.shape[:-1]
    count = int(np.prod(lead, dtype=np.int64))
    if count % batch.num_devices:
        raise ValueError(f"voltage rows ({count}) must be a multiple of the batch's "
                         f"{batch.num_devices} devices")
    states = states_or_zeros(states, lead, model.num_states).reshape(count, model.num_states)
    out = call(voltages.reshape(count, model.num_nodes), states, mode(limiting, first_iteration),
               *([] if time is None else [time]))
    return _unflatten(out, lead)
