"""What every layer checks its inputs with: float64 arrays (kelmon evaluates in float64
alone), parameter rows broadcast against voltages, and the analyses by name or code."""
from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_derivatives import SymbolicZero

ANALYSES = {"dc": 0, "ac": 1, "tran": 2}

_NOT_X64 = ("kelmon evaluates in float64, and JAX is in 32-bit mode (it would hand the "
            "engine float32): call jax.config.update(\"jax_enable_x64\", True) at start-up "
            "or set JAX_ENABLE_X64=1; float32 inputs are then converted")


def float64(values, what: str) -> jax.Array:
    """values as a float64 array; a TypeError saying what to do where JAX would make it
    float32 (the handlers then refuse it with a message about operand types)."""
    if jax.dtypes.canonicalize_dtype(jnp.float64) != np.float64:
        raise TypeError(f"{what}: {_NOT_X64}")
    return jnp.asarray(values, dtype=jnp.float64)


def broadcast_rows(rows: jax.Array, lead: tuple[int, ...]) -> jax.Array:
    """Parameter rows (..., P) broadcast to the voltages' leading shape, or a ValueError."""
    try:
        fits = np.broadcast_shapes(rows.shape[:-1], lead) == lead
    except ValueError:
        fits = False
    if not fits:
        raise ValueError(f"parameter rows of shape {rows.shape} do not broadcast against "
                         f"voltages whose leading shape is {lead}: give one row for all "
                         f"devices or one per voltage row")
    return jnp.broadcast_to(rows, (*lead, rows.shape[-1]))


def analysis_code(analysis: str | int) -> int:
    """An analysis by name ("dc", "ac", "tran") or code as its code."""
    if isinstance(analysis, str):
        try:
            return ANALYSES[analysis.lower()]
        except KeyError:
            raise ValueError(f"analysis must be one of {sorted(ANALYSES)} or 0, 1, 2; "
                             f"got {analysis!r}") from None
    return int(analysis)


def is_zero(tangent) -> bool:
    """Whether a tangent (a pytree under a custom_jvp rule with symbolic zeros) is zero."""
    return all(isinstance(t, SymbolicZero) for t in jax.tree.leaves(
        tangent, is_leaf=lambda t: isinstance(t, SymbolicZero)))


# What the engine's calls that have no derivative say when differentiated.
NOT_DIFFERENTIABLE = {
    "noise": "the noise densities do not differentiate here: a circuit's output noise does "
             "(PreparedCircuit.noise), or take central differences of the densities",
    "bound_step": "$bound_step is the step a device asks for and has no derivative",
    "operating_point": "the operating-point variables do not differentiate: differentiate "
                       "the currents and charges of Batch.evaluate / Model.evaluate instead",
    "sensitivities": "parameter sensitivities are derivatives already and do not "
                     "differentiate again: differentiate Model.evaluate with wrt= the "
                     "parameters' names, or a circuit's solve_dc with params=",
    "limited": "a limited evaluation (one Newton iteration's, with its states) does not "
               "differentiate: differentiate Model.evaluate / Batch.evaluate, the same "
               "devices without limiting",
}


def refusing(function, message: str):
    """function(*args) for any use but differentiation: a derivative with respect to any
    argument raises TypeError(message), which says what to do instead (JAX's own error
    names an FFI call the caller never made)."""

    @jax.custom_jvp
    def refused(*args):
        return function(*args)

    def jvp(primals, tangents):
        if not all(is_zero(t) for t in tangents):
            raise TypeError(message)
        out = refused(*primals)
        return out, jax.tree.map(_zero_tangent, out)

    refused.defjvp(jvp, symbolic_zeros=True)
    return refused


def _zero_tangent(value):
    value = jnp.asarray(value)
    if jnp.issubdtype(value.dtype, jnp.inexact):
        return jnp.zeros_like(value)
    return np.zeros(value.shape, jax.dtypes.float0)
