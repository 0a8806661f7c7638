"""Derivatives with respect to device parameters: the engine's sensitivities (each
device set up again with a parameter stepped) as JAX functions, and evaluations whose
JVP adds them for the parameters a caller names."""
from __future__ import annotations

from typing import Callable, NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_derivatives import SymbolicZero

from . import _calls, _targets
from ._calls import Evaluation, Residual

STATUS = {
    0: "central differences",
    1: "one-sided above the value (a step below crosses the parameter's declared bound)",
    2: "one-sided below the value (a step above crosses the parameter's declared bound)",
    3: "a step changes the device's node collapsing: no derivative (NaN)",
    4: "the set-up refuses the parameter on both sides of its value: no derivative (NaN)",
    5: "not a real parameter of the model: refused",
    6: "the parameter's value cannot be read back from the set-up: no derivative (NaN)",
    7: "left at its default, and given the value it reads back the device computes otherwise "
       "(the model marks 'not given' by that value): give the parameter a value (NaN)",
}


class Sensitivities(NamedTuple):
    """d currents / d parameter and d charges / d parameter per device and named
    parameter, and how each was taken (see STATUS and reasons())."""

    currents: jax.Array  # (..., parameters, nodes)
    charges: jax.Array  # (..., parameters, nodes)
    status: jax.Array  # (..., parameters) codes of STATUS

    def reasons(self, names: Sequence[str]) -> list[str]:
        """Why derivatives are NaN: one line per device and parameter without one."""
        status = np.asarray(self.status).reshape(-1, len(names))
        return [f"device {d}, {names[k]}: {STATUS.get(int(code), f'status {code}')}"
                for d, row in enumerate(status) for k, code in enumerate(row) if code >= 3]


def _shapes(rows: int, nodes: int, count: int):
    return (jax.ShapeDtypeStruct((rows, count * nodes), jnp.float64),
            jax.ShapeDtypeStruct((rows, count * nodes), jnp.float64),
            jax.ShapeDtypeStruct((rows, count), jnp.uint32))


def _results(outs, rows: int, nodes: int, count: int) -> Sensitivities:
    d_currents, d_charges, status = outs
    return Sensitivities(d_currents.reshape(rows, count, nodes),
                         d_charges.reshape(rows, count, nodes), status)


def model_sensitivity_call(model_id: int, nodes: int, wrt: tuple[int, ...]) -> Callable:
    """(voltages (n, nodes), params (n, P)) -> Sensitivities, stateless."""
    ids = np.array([model_id], np.uint32)
    indices = np.array(wrt, np.uint32)

    def call(voltages, params):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        outs = jax.ffi.ffi_call(_targets.PARAM_SENSITIVITY, _shapes(rows, nodes, len(wrt)))(
            ids, voltages, params, indices)
        return _results(outs, rows, nodes, len(wrt))

    return call


def handle_sensitivity_call(handle_id: int, nodes: int, wrt: tuple[int, ...]) -> Callable:
    """voltages (n, nodes) -> Sensitivities of a prepared batch."""
    ids = np.array([handle_id], np.uint64)
    indices = np.array(wrt, np.uint32)

    def call(voltages):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        outs = jax.ffi.ffi_call(_targets.PARAM_SENSITIVITY_HANDLE,
                                _shapes(rows, nodes, len(wrt)))(ids, voltages, indices)
        return _results(outs, rows, nodes, len(wrt))

    return call


def handle_sensitivity_at_call(handle_id: int, nodes: int, wrt: tuple[int, ...],
                               at: tuple[int, ...]) -> Callable:
    """(voltages (n, nodes), values (n, len(at))) -> Sensitivities of a prepared batch whose
    parameters `at` take the values given (per voltage row) in place of the rows it was set
    up from."""
    ids = np.array([handle_id], np.uint64)
    indices, set_indices = np.array(wrt, np.uint32), np.array(at, np.uint32)

    def call(voltages, values):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        outs = jax.ffi.ffi_call(_targets.PARAM_SENSITIVITY_HANDLE_AT,
                                _shapes(rows, nodes, len(wrt)))(ids, voltages, indices,
                                                                 set_indices, values)
        return _results(outs, rows, nodes, len(wrt))

    return call


def _parameter_tangents(sensitivities: Sensitivities, dparams, wrt: tuple[int, ...]):
    """d currents, d charges from the tangents of the named parameter columns."""
    dp = dparams[..., np.array(wrt)]
    return (jnp.einsum("...kn,...k->...n", sensitivities.currents, dp),
            jnp.einsum("...kn,...k->...n", sensitivities.charges, dp))


def differentiable_in_parameters(full_call: Callable, result_call: Callable,
                                 sensitivity_call: Callable, wrt: tuple[int, ...]) -> Callable:
    """f(voltages, params) -> result_call's result, with a JVP in the voltages from the
    Jacobians and in the parameter columns wrt from the engine's sensitivities. Tangents
    of other parameter columns are not followed (those columns are constants here)."""

    @jax.custom_jvp
    def evaluate(voltages, params):
        return result_call(voltages, params)

    def jvp(primals, tangents):
        voltages, params = primals
        dv, dparams = tangents
        # Without voltage tangents a residual needs no Jacobians.
        needs_jacobians = result_call is full_call or not isinstance(dv, SymbolicZero)
        out = (full_call if needs_jacobians else result_call)(voltages, params)
        d_currents, d_charges = jnp.zeros_like(out.currents), jnp.zeros_like(out.charges)
        if not isinstance(dv, SymbolicZero):
            d_currents = jnp.einsum("...rc,...c->...r", out.conductances, dv)
            d_charges = jnp.einsum("...rc,...c->...r", out.capacitances, dv)
        if not isinstance(dparams, SymbolicZero):
            dp_currents, dp_charges = _parameter_tangents(
                sensitivity_call(voltages, params), dparams, wrt)
            d_currents, d_charges = d_currents + dp_currents, d_charges + dp_charges
        if result_call is full_call:
            return out, Evaluation(d_currents, jnp.zeros_like(out.conductances), d_charges,
                                   jnp.zeros_like(out.capacitances))
        return Residual(out.currents, out.charges), Residual(d_currents, d_charges)

    evaluate.defjvp(jvp, symbolic_zeros=True)
    return evaluate


def model_functions(model_id: int, nodes: int, states: int, wrt: tuple[int, ...]):
    """(evaluate, residual, sensitivities) of a model, differentiable in the columns wrt,
    each one engine call under vmap."""
    full = _calls.fold_vmap(_calls.model_call(model_id, nodes, states, True))
    residual = _calls.fold_vmap(_calls.model_call(model_id, nodes, states, False))
    sensitivities = _calls.fold_vmap(model_sensitivity_call(model_id, nodes, wrt))
    return (differentiable_in_parameters(full, full, sensitivities, wrt),
            differentiable_in_parameters(full, residual, sensitivities, wrt), sensitivities)
