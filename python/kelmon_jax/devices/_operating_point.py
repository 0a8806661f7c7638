"""Operating points of prepared batches: each device evaluated with the operating-point
flag, and the library's operating-point variables read back, in one engine call."""
from __future__ import annotations

import difflib
import functools
from typing import Callable, Iterator, Mapping, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

from . import _targets


class Outputs(NamedTuple):
    currents: jax.Array  # (devices, nodes)
    charges: jax.Array  # (devices, nodes)
    values: jax.Array  # (devices, operating-point variables)


@jax.tree_util.register_pytree_node_class
class OperatingPoint(Mapping[str, jax.Array]):
    """The library's operating-point variables of every voltage row, as one array:
    `array` (..., variables) with the columns named by `names`. A jitted function returns
    it as that one array however many variables there are (one output slice per variable
    would make XLA compile for seconds). As a mapping, `point["ids"]` is the column of
    that name, sliced when asked for; `select("ids", "gm")` keeps a few columns."""

    def __init__(self, array: jax.Array, names: tuple[str, ...]):
        self.array = array
        self.names = names

    @functools.cached_property
    def _columns(self) -> dict[str, int]:
        return {name: column for column, name in enumerate(self.names)}

    def _column(self, name: str) -> int:
        try:
            return self._columns[name]
        except KeyError:
            close = difflib.get_close_matches(name, self.names, n=3)
            hint = f"; close: {', '.join(close)}" if close else ""
            raise KeyError(f"no operating-point variable {name!r}{hint}") from None

    def __getitem__(self, name: str) -> jax.Array:
        return self.array[..., self._column(name)]

    def __iter__(self) -> Iterator[str]:
        return iter(self.names)

    def __len__(self) -> int:
        return len(self.names)

    def select(self, *names: str) -> OperatingPoint:
        """Only these variables, in this order (one gather, inside jit as well)."""
        columns = np.array([self._column(name) for name in names], dtype=np.int64)
        return OperatingPoint(self.array[..., columns], tuple(names))

    def __repr__(self) -> str:
        return f"OperatingPoint({len(self.names)} variables, array of shape {self.array.shape})"

    def tree_flatten(self) -> tuple[tuple[jax.Array], tuple[str, ...]]:
        return (self.array,), self.names

    @classmethod
    def tree_unflatten(cls, names: tuple[str, ...], children) -> OperatingPoint:
        return cls(children[0], names)


def opvars_handle_call(handle_id: int, nodes: int, count: int) -> Callable:
    """voltages (n, nodes) -> Outputs of a prepared batch."""
    ids = np.array([handle_id], np.uint64)

    def call(voltages):
        _targets.ensure_registered()
        rows = voltages.shape[0]
        shapes = [jax.ShapeDtypeStruct((rows, width), jnp.float64)
                  for width in (nodes, nodes, count)]
        return Outputs(*jax.ffi.ffi_call(_targets.OPVARS_HANDLE, shapes)(ids, voltages))

    return call
