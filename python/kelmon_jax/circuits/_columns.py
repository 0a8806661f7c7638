"""Device parameters whose values a call sets: the static part (which parameter of which
batch) that selects an engine call, apart from the values, which are operands."""
from __future__ import annotations

from typing import NamedTuple

import jax.numpy as jnp
import numpy as np


class Columns(NamedTuple):
    """Device parameters whose values a call sets: per column its batch and parameter (by
    index) and, for the engine's messages, its group's and parameter's names. The values
    come in this order, one per device of the column's group."""

    pairs: tuple[tuple[int, int], ...] = ()
    groups: tuple[str, ...] = ()
    names: tuple[str, ...] = ()

    def operand(self) -> np.ndarray:
        return np.array(self.pairs, np.uint32).reshape(-1, 2)

    @property
    def text(self) -> str:
        return "\n".join(f"{g}\t{n}" for g, n in zip(self.groups, self.names))


NONE = Columns()


def no_values():
    """The values of no columns."""
    return jnp.zeros(0)
