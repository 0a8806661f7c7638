"""Sparse LU from JAX through klujax (KLU): one symbolic analysis per pattern, kept as
long as the circuit; numeric factorizations inside the traced solves.

klujax's primitives are used directly, with the indices already sorted by row and
column once at assembly: its public functions sort them again on every call, which
costs more than the factorization itself on a large circuit. KLU refuses a matrix with
a zero pivot by raising inside the computation, so callers look for an empty row or
column first and keep pivots off zero (see guarded)."""
from __future__ import annotations

import functools

import jax
import jax.numpy as jnp
import numpy as np


@functools.cache
def klujax():
    """klujax, imported without the JAX settings its import changes (it turns on 64-bit
    mode and the CPU platform for the whole process): kelmon's own float64 checks keep
    saying what to do when 64-bit mode is off."""
    settings = {name: jax.config.values.get(name) for name in ("jax_enable_x64",
                                                               "jax_platform_name")}
    try:
        import klujax as module
    except ImportError as error:  # a dependency of kelmon: a broken install
        raise ImportError("kelmon's circuit solves need klujax: pip install 'klujax>=0.5.3,<0.6'"
                          ) from error
    finally:
        for name, value in settings.items():
            jax.config.update(name, value)
    return module


class SparseLU:
    """Solves with matrices of one fixed pattern (rows, cols sorted by row, then column,
    no duplicates) of size n; values arrive per call, real or complex."""

    def __init__(self, rows: np.ndarray, cols: np.ndarray, n: int):
        self.n = int(n)
        self.rows = np.ascontiguousarray(rows, np.int32)
        self.cols = np.ascontiguousarray(cols, np.int32)
        # Owns the analysis: KLU frees it when this object goes. Done now even when first
        # asked for inside a traced function: the pattern is fixed.
        with jax.ensure_compile_time_eval():
            self._symbolic = klujax().analyze(self.rows, self.cols, self.n)

    @property
    def _handle(self):
        return jnp.asarray(self._symbolic.raw, jnp.uint64)

    def _primitive(self, name: str, values):
        kind = "c128" if jnp.iscomplexobj(values) else "f64"
        return getattr(klujax(), f"{name}_{kind}")

    @staticmethod
    def _columns(b):
        """b (n,) or (k, n) as klujax's (k, n, 1)."""
        return b.reshape(-1, b.shape[-1], 1)

    @staticmethod
    def _matrices(values):
        return values.reshape(-1, values.shape[-1])

    def solve(self, values, b, *, transpose: bool = False):
        """x with A x = b (A^T x = b with transpose) for values (nnz,) or (k, nnz) and b
        (n,) or (k, n): a factorization of its own (with pivoting) per matrix."""
        dtype = jnp.result_type(values, b)
        name = "tsolve_with_symbol" if transpose else "solve_with_symbol"
        values, b = jnp.asarray(values, dtype), jnp.asarray(b, dtype)
        x = self._primitive(name, values).bind(jnp.asarray(self.rows), jnp.asarray(self.cols),
                                               self._matrices(values), self._columns(b),
                                               self._handle)
        return x.reshape(jnp.broadcast_shapes(values.shape[:-1], b.shape[:-1]) + (self.n,))

    def factor(self, values):
        """A numeric factorization (with pivoting) to refactor later; free it with free()."""
        return self._primitive("factor", values).bind(jnp.asarray(self.rows),
                                                      jnp.asarray(self.cols),
                                                      self._matrices(values), self._handle)

    def refactor_and_solve(self, values, b, numeric):
        """x with A x = b, refactoring `numeric` in place with A's values (the pivots of
        its factorization kept); returns (x, the numeric handle to use next)."""
        x, numeric = self._primitive("refactor_and_solve", values).bind(
            jnp.asarray(self.rows), jnp.asarray(self.cols), self._matrices(values),
            self._columns(b), self._handle, numeric)
        return x.reshape(b.shape), numeric

    @staticmethod
    def free(numeric, *after):
        """Frees a factorization once everything in `after` (its consumers) is computed."""
        return klujax().free_numeric_p.bind(numeric, *jax.tree.leaves(after))


# KLU stops with an error on an exactly zero pivot. Identical devices at identical
# voltages (a cold start of a digital circuit) cancel each other exactly in elimination,
# and a nearly floating node then leaves a pivot of 0 where one of 1e-9 would be the
# honest answer. Raising each diagonal by this fraction of its row's largest entry keeps
# the pivot off zero; it changes only the Newton direction, by far less than any
# tolerance, never the residual, so a converged solution is the same.
PIVOT_GUARD = 2.0 ** -44


def guarded(values, rows: np.ndarray, cols: np.ndarray, diagonal: np.ndarray, n: int):
    """(values with the pivot guard on the diagonal, the first index whose row or column
    holds only zeros or -1): with an empty row or column the matrix is singular, and the
    unknown there is what floats."""
    magnitude = jnp.abs(values)
    row_max = jax.ops.segment_max(magnitude, rows, num_segments=n, indices_are_sorted=True)
    col_max = jax.ops.segment_max(magnitude, cols, num_segments=n)
    empty = (row_max <= 0) | (col_max <= 0)
    floating = jnp.where(empty.any(), jnp.argmax(empty), -1)
    return values.at[diagonal].add(PIVOT_GUARD * jnp.maximum(row_max, 0.0)), floating
