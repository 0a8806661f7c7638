"""Operating points of prepared batches: each device evaluated with the operating-point
flag, and the library's operating-point variables read back, in one engine call."""
from __future__ import annotations

from typing import Callable, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

from . import _targets


class OperatingPoint(NamedTuple):
    currents: jax.Array  # (devices, nodes)
    charges: jax.Array  # (devices, nodes)
    values: jax.Array  # (devices, operating-point variables)


def opvars_handle_call(handle_id: int, nodes: int, count: int) -> Callable:
    """voltages (n, nodes) -> OperatingPoint of a prepared batch."""
    ids = np.array([handle_id], np.uint64)

    def call(voltages):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        shapes = [jax.ShapeDtypeStruct((rows, width), jnp.float64)
                  for width in (nodes, nodes, count)]
        return OperatingPoint(*jax.ffi.ffi_call(_targets.OPVARS_HANDLE, shapes)(ids, voltages))

    return call
