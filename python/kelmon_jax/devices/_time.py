"""Time in the evaluation: the absolute time ($abstime) and the step (dt) handed to the
models, as one traced operand of two float64 values, so that a loop over time steps
(lax.scan, while_loop) changes it without compiling again.

Without a time the engine evaluates at t = 0, dt = 0, as SPICE hosts do at an operating
point (DC, AC). A model that reads $abstime, evaluated for the transient analysis, is
refused without one: t = 0 there would be silently wrong."""
from __future__ import annotations

from typing import Callable, NamedTuple

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap

from ._arrays import float64

_TRANSIENT = 2
_READS_ABSTIME = 1  # the module flag
NO_WRT = ("derivatives in device parameters (wrt) are taken without a time; evaluate with "
          "time= or with wrt, not both")


class BoundStep(NamedTuple):
    bound_step: jax.Array  # (devices,): the largest step each asks for, +inf: none


def reads_abstime(module_flags: int) -> bool:
    return bool(module_flags & _READS_ABSTIME)


def _refusal(model) -> str:
    return (f"module {model.module_name!r} reads $abstime and is evaluated for the transient "
            f"analysis: pass the time, time=(t, dt) or time=t (dt = 0), traced values allowed; "
            f"without it the model would see t = 0")


def operand(model, time) -> jax.Array | None:
    """time as the handlers' operand [abstime, dt], or None for an evaluation without one
    (refused where the model needs it). time: (t, dt), a scalar t (dt = 0) or an array of
    the two values; any of them may be traced."""
    if time is None:
        if model.analysis == _TRANSIENT and reads_abstime(model.module_flags):
            raise ValueError(_refusal(model))
        return None
    if isinstance(time, (tuple, list)):
        if len(time) != 2:
            raise ValueError(f"time must be (t, dt) or t, got {len(time)} values")
        return jnp.stack([float64(value, "time").reshape(()) for value in time])
    time = float64(time, "time")
    if time.shape == ():
        return jnp.stack([time, jnp.zeros((), jnp.float64)])
    if time.shape != (2,):
        raise ValueError(f"time must be (t, dt), t or an array [t, dt], got shape {time.shape}")
    return time


def required(model, time) -> jax.Array:
    """operand(model, time) where the call makes no sense without a time."""
    if time is None:
        raise ValueError("the bound step is asked for at a time: pass time=(t, dt) or time=t")
    return operand(model, time)


def fold_vmap_shared(call: Callable, shared: int) -> Callable:
    """vmap of call(*row_arrays, *shared_args) as one engine call: the mapped axis is folded
    into the device axis of every row array, the last `shared` arguments (a time, an
    iteration mode) are passed as they are. Where one of those is mapped too (a time per map
    entry), each entry is its own engine call, in a loop."""

    @custom_vmap
    def folded(*args):
        return call(*args)

    @folded.def_vmap
    def rule(axis_size, in_batched, *args):
        end = len(args) - shared
        row_args = [a if batched else jnp.broadcast_to(a, (axis_size, *a.shape))
                    for a, batched in zip(args[:end], in_batched[:end])]
        if any(in_batched[end:]):
            out = _call_per_entry(folded, row_args, args[end:], in_batched[end:])
        else:
            rows = row_args[0].shape[1]
            out = folded(*(a.reshape(axis_size * rows, *a.shape[2:]) for a in row_args),
                         *args[end:])
            out = jax.tree.map(lambda x: x.reshape(axis_size, rows, *x.shape[1:]), out)
        return out, jax.tree.map(lambda _: True, out)

    return folded


def _call_per_entry(folded: Callable, row_args, shared_args, shared_mapped):
    """folded over the map entries one at a time, each with its own shared arguments."""
    mapped = [a for a, is_mapped in zip(shared_args, shared_mapped) if is_mapped]

    def entry(inputs):
        rows, picked = inputs
        picked = iter(picked)
        shared = [next(picked) if is_mapped else a
                  for a, is_mapped in zip(shared_args, shared_mapped)]
        return folded(*rows, *shared)

    return jax.lax.map(entry, (row_args, mapped))
