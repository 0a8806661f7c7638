"""Registration of kelmon's XLA handlers with JAX, once per process."""
from __future__ import annotations

import contextlib
import contextvars
import threading

import jax
import numpy as np

import kelmon

EVAL = "kelmon_osdi_eval"
RESIDUAL_EVAL = "kelmon_osdi_residual_eval"
EVAL_HANDLE = "kelmon_osdi_eval_handle"
RESIDUAL_EVAL_HANDLE = "kelmon_osdi_residual_eval_handle"
SPARSE_EVAL_HANDLE = "kelmon_osdi_sparse_eval_handle"
OPVARS_HANDLE = "kelmon_osdi_opvars_handle"
# voltage limiting and eval's return flags
LIMITED_EVAL = "kelmon_osdi_limited_eval"
LIMITED_EVAL_HANDLE = "kelmon_osdi_limited_eval_handle"
LIMITED_SPARSE_EVAL_HANDLE = "kelmon_osdi_limited_sparse_eval_handle"
# parameter sensitivities
PARAM_SENSITIVITY = "kelmon_osdi_param_sensitivity"
PARAM_SENSITIVITY_HANDLE = "kelmon_osdi_param_sensitivity_handle"
PARAM_SENSITIVITY_HANDLE_AT = "kelmon_osdi_param_sensitivity_handle_at"
# noise evaluation
NOISE_EVAL = "kelmon_osdi_noise_eval"
NOISE_EVAL_HANDLE = "kelmon_osdi_noise_eval_handle"
# circuits
CIRCUIT_EVAL = "kelmon_osdi_circuit_eval"
CIRCUIT_SOLVE = "kelmon_osdi_circuit_solve"
CIRCUIT_SOLVE_COMPLEX = "kelmon_osdi_circuit_solve_complex"
CIRCUIT_NEWTON = "kelmon_osdi_circuit_newton"
CIRCUIT_TRANSIENT = "kelmon_osdi_circuit_transient"
# instances of a circuit at their parameter values
CIRCUIT_INSTANCES_EVAL = "kelmon_osdi_circuit_instances_eval"
CIRCUIT_INSTANCES_NEWTON = "kelmon_osdi_circuit_instances_newton"
CIRCUIT_INSTANCES_TRANSIENT = "kelmon_osdi_circuit_instances_transient"
# time in the evaluation: each untimed target's name with "_timed"
TIMED = {name: name + "_timed" for name in (
    EVAL, RESIDUAL_EVAL, EVAL_HANDLE, RESIDUAL_EVAL_HANDLE, SPARSE_EVAL_HANDLE, LIMITED_EVAL,
    LIMITED_EVAL_HANDLE, LIMITED_SPARSE_EVAL_HANDLE)}

_CAPSULES = {
    EVAL: kelmon.batched_osdi_eval,
    RESIDUAL_EVAL: kelmon.batched_osdi_residual_eval,
    EVAL_HANDLE: kelmon.batched_osdi_eval_handle,
    RESIDUAL_EVAL_HANDLE: kelmon.batched_osdi_residual_eval_handle,
    SPARSE_EVAL_HANDLE: kelmon.batched_osdi_sparse_eval_handle,
    OPVARS_HANDLE: kelmon.batched_osdi_opvars_handle,
    # voltage limiting and eval's return flags
    LIMITED_EVAL: kelmon.batched_osdi_limited_eval,
    LIMITED_EVAL_HANDLE: kelmon.batched_osdi_limited_eval_handle,
    LIMITED_SPARSE_EVAL_HANDLE: kelmon.batched_osdi_limited_sparse_eval_handle,
    # parameter sensitivities
    PARAM_SENSITIVITY: kelmon.batched_osdi_param_sensitivity,
    PARAM_SENSITIVITY_HANDLE: kelmon.batched_osdi_param_sensitivity_handle,
    PARAM_SENSITIVITY_HANDLE_AT: kelmon.batched_osdi_param_sensitivity_handle_at,
    NOISE_EVAL: kelmon.batched_osdi_noise_eval,
    NOISE_EVAL_HANDLE: kelmon.batched_osdi_noise_eval_handle,
    CIRCUIT_EVAL: kelmon.batched_osdi_circuit_eval,
    CIRCUIT_SOLVE: kelmon.batched_osdi_circuit_solve,
    CIRCUIT_SOLVE_COMPLEX: kelmon.batched_osdi_circuit_solve_complex,
    CIRCUIT_NEWTON: kelmon.batched_osdi_circuit_newton,
    CIRCUIT_TRANSIENT: kelmon.batched_osdi_circuit_transient,
    CIRCUIT_INSTANCES_EVAL: kelmon.batched_osdi_circuit_instances_eval,
    CIRCUIT_INSTANCES_NEWTON: kelmon.batched_osdi_circuit_instances_newton,
    CIRCUIT_INSTANCES_TRANSIENT: kelmon.batched_osdi_circuit_instances_transient,
    # time in the evaluation
    TIMED[EVAL]: kelmon.batched_osdi_eval_timed,
    TIMED[RESIDUAL_EVAL]: kelmon.batched_osdi_residual_eval_timed,
    TIMED[EVAL_HANDLE]: kelmon.batched_osdi_eval_handle_timed,
    TIMED[RESIDUAL_EVAL_HANDLE]: kelmon.batched_osdi_residual_eval_handle_timed,
    TIMED[SPARSE_EVAL_HANDLE]: kelmon.batched_osdi_sparse_eval_handle_timed,
    TIMED[LIMITED_EVAL]: kelmon.batched_osdi_limited_eval_timed,
    TIMED[LIMITED_EVAL_HANDLE]: kelmon.batched_osdi_limited_eval_handle_timed,
    TIMED[LIMITED_SPARSE_EVAL_HANDLE]: kelmon.batched_osdi_limited_sparse_eval_handle_timed,
}
_lock = threading.Lock()
_registered = False


def ensure_registered() -> None:
    """Registers the handlers for the CPU platform the first time anything needs them."""
    global _registered
    if _registered:
        return
    with _lock:
        if not _registered:
            for name, capsule in _CAPSULES.items():
                jax.ffi.register_ffi_target(name, capsule(), platform="cpu")
            _registered = True


# Engine ids that a trace takes as operands instead of constants: {(kind, id): operand}.
_bound: contextvars.ContextVar = contextvars.ContextVar("kelmon_bound_ids", default=None)


@contextlib.contextmanager
def bound_ids(mapping: dict):
    """Within the block, the engine calls traced for the ids in mapping ({("circuit" or
    "handle", id): a traced uint64 array of one}) take that operand, so that one
    compiled function serves every circuit of the same structure; an id the mapping
    lacks is refused (it would be baked in as a constant)."""
    token = _bound.set(mapping)
    try:
        yield
    finally:
        _bound.reset(token)


def id_operand(kind: str, value: int):
    """The id operand of an engine call on a circuit or a prepared batch: the constant, or
    the operand bound for it (see bound_ids)."""
    mapping = _bound.get()
    if mapping is None:
        return np.array([value], np.uint64)
    if (kind, value) not in mapping:
        raise RuntimeError(f"kelmon: {kind} {value} is used by a trace that binds its ids but "
                           f"is not among them (a structure key that misses it)")
    return mapping[kind, value]
