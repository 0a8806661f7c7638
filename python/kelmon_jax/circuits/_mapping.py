"""vmap of the engine's calls: folded into the count of instances a call takes (one
engine call for all), or a loop of calls where what they share is mapped. The engine's
id is every call's first operand, never a constant the traced function closes over: a
closed-over array becomes a constant of the call's traced function, which vmap may
broadcast (a cond whose predicate is mapped broadcasts everything) and JAX may keep with
a cached trace."""
from __future__ import annotations

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap


def _broadcast(args, in_batched, axis_size):
    return [a if batched else jnp.broadcast_to(a, (axis_size, *jnp.shape(a)))
            for a, batched in zip(args, in_batched)]


def unmapped_ids(args, in_batched):
    """A custom_vmap rule's operands with the leading engine id unmapped: it is the same in
    every instance, and arrives mapped only where vmap broadcast everything (a cond whose
    predicate is mapped)."""
    if not in_batched[0]:
        return list(args), list(in_batched)
    return [args[0][0], *args[1:]], [False, *in_batched[1:]]


def folded(call, shared: int = 1):
    """vmap of a call whose first `shared` operands (the engine's id first) are the same
    for every instance and whose others lead with a count of instances: the mapped axis
    folded into that count, one engine call for all (a loop of calls where a shared
    operand is mapped)."""

    @custom_vmap
    def folded(*args):
        return call(*args)

    @folded.def_vmap
    def rule(axis_size, in_batched, *args):
        args, in_batched = unmapped_ids(args, in_batched)
        if any(in_batched[:shared]):
            out = jax.lax.map(lambda row: folded(*row),
                              tuple(_broadcast(args, in_batched, axis_size)))
            return out, jax.tree.map(lambda _: True, out)
        mapped = _broadcast(args[shared:], in_batched[shared:], axis_size)
        count = mapped[0].shape[1]
        out = folded(*args[:shared], *[a.reshape(axis_size * count, *a.shape[2:])
                                       for a in mapped])
        out = jax.tree.map(lambda o: o.reshape(axis_size, count, *o.shape[1:]), out)
        return out, jax.tree.map(lambda _: True, out)

    return folded
