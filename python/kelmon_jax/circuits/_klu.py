"""Sparse LU solves with a circuit's matrices, by KLU inside the engine.

KLU comes with the klujax package, whose shared library exports KLU's C interface; the
engine loads it from there and drives it itself rather than through klujax's JAX
functions, for three reasons found on CMOS circuits of PSP 103.4: klujax stops the whole
computation with an error on an exactly zero pivot (identical devices at identical
voltages, a cold start, cancel exactly), which a solve inside jit cannot catch; its
refactorization cannot tell when the kept pivots no longer suit the values (factoring
with fresh pivots at every Newton iteration instead costs 25 ms on 5 000 unknowns where
a refactorization costs 0.3 ms, as pivots leave the weak diagonals and fill grows); and
its public functions sort the indices again on every call. The engine refactors while
the pivots work, refines, factors afresh when they do not, and reports a singular
matrix with the unknown whose equation fails."""
from __future__ import annotations

import functools

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_batching import custom_vmap

import kelmon

from ..devices import _targets

SOLVED, SINGULAR = 0, 1
_TRANSPOSE = 1


@functools.cache
def load() -> None:
    """Loads KLU from klujax's library into the engine, once per process."""
    try:
        import klujax_cpp  # the compiled part of klujax; its Python part is not needed
    except ImportError as error:  # a dependency of kelmon: a broken install
        raise ImportError("kelmon's circuit solves need klujax: pip install "
                          "'klujax>=0.5.3,<0.6'") from error
    reason = kelmon.load_klu(klujax_cpp.__file__)
    if reason:
        raise ImportError(f"kelmon cannot use the KLU of klujax ({klujax_cpp.__file__}): "
                          f"{reason}")


class SparseLU:
    """Solves with matrices on one circuit's pattern; values arrive per call, real or
    complex, one matrix per right-hand side. The solution differentiates in the values
    and the right-hand side (any order, forward and reverse) by the implicit function of
    A x = b: the tangent is one more solve, the adjoint a transposed one, and nothing
    differentiates through the factorization."""

    def __init__(self, circuit_id: int, n: int, nnz: int, rows: np.ndarray, cols: np.ndarray):
        load()
        self.circuit_id = circuit_id
        self.n, self.nnz = int(n), int(nnz)
        self.rows, self.cols = np.asarray(rows, np.int32), np.asarray(cols, np.int32)
        self._solves: dict = {}

    def solve_with_status(self, values, b, *, transpose: bool = False):
        """(x, status) with A x = b (A^T x = b with transpose, never the conjugate) for
        values (nnz,) or (k, nnz) and b (n,) or (k, n) broadcast against each other; status
        (..., 2): (SOLVED, -1), or (SINGULAR, the unknown whose equation fails) with x NaN.
        Under vmap the mapped systems go to the engine in one call."""
        complex_ = jnp.iscomplexobj(values) or jnp.iscomplexobj(b)
        dtype = jnp.complex128 if complex_ else jnp.float64
        values, b = jnp.asarray(values, dtype), jnp.asarray(b, dtype)
        lead = jnp.broadcast_shapes(values.shape[:-1], b.shape[:-1])
        b = jnp.broadcast_to(b, (*lead, self.n))
        forward, backward = self._batched(transpose), self._batched(not transpose)
        ids = _targets.id_operand("circuit", self.circuit_id)
        return jax.lax.custom_linear_solve(
            lambda v: self.product(values, v, transpose), b,
            solve=lambda _, r: forward(ids, values, r),
            transpose_solve=lambda _, r: backward(ids, values, r), has_aux=True)

    def product(self, values, v, transpose: bool = False):
        """A v (A^T v with transpose) for values (..., nnz) and v (..., n)."""
        rows, cols = (self.cols, self.rows) if transpose else (self.rows, self.cols)
        terms = values * v[..., cols]
        return jnp.zeros(terms.shape[:-1] + (self.n,), terms.dtype).at[..., rows].add(terms)

    def _batched(self, transpose: bool):
        if transpose not in self._solves:
            self._solves[transpose] = self._mapped(transpose)
        return self._solves[transpose]

    def _mapped(self, transpose: bool):
        @custom_vmap
        def solve(ids, values, b):
            return self._call(ids, values, b, transpose)

        @solve.def_vmap
        def rule(axis_size, in_batched, ids, values, b):
            # The id is the same in every instance (mapped only where vmap broadcast all).
            ids = ids[0] if in_batched[0] else ids
            values = values if in_batched[1] else jnp.broadcast_to(values, (axis_size,
                                                                            *values.shape))
            b = b if in_batched[2] else jnp.broadcast_to(b, (axis_size, *b.shape))
            out = solve(ids, values, b)
            return out, (True, True)

        return solve

    def _call(self, ids, values, b, transpose: bool):
        _targets.ensure_registered()
        complex_ = jnp.iscomplexobj(values)
        lead = jnp.broadcast_shapes(values.shape[:-1], b.shape[:-1])
        count = int(np.prod(lead, dtype=np.int64))
        values = jnp.broadcast_to(values, (*lead, self.nnz)).reshape(count, self.nnz)
        b = jnp.broadcast_to(b, (*lead, self.n)).reshape(count, self.n)
        target = _targets.CIRCUIT_SOLVE_COMPLEX if complex_ else _targets.CIRCUIT_SOLVE
        shapes = (jax.ShapeDtypeStruct((count, self.n), values.dtype),
                  jax.ShapeDtypeStruct((count, 2), jnp.int64))
        flags = np.array([_TRANSPOSE if transpose else 0], np.uint32)
        x, status = jax.ffi.ffi_call(target, shapes)(ids, flags, values, b)
        return x.reshape(*lead, self.n), status.reshape(*lead, 2)

    def solve(self, values, b, *, transpose: bool = False):
        """x alone (see solve_with_status)."""
        return self.solve_with_status(values, b, transpose=transpose)[0]


def empty_line(values, rows: np.ndarray, cols: np.ndarray, n: int):
    """The first index whose row or column holds only zeros, -1 when none: the matrix is
    then singular for want of an equation (or of an unknown), and the unknown there is
    what floats."""
    magnitude = jnp.abs(values)
    row_max = jax.ops.segment_max(magnitude, rows, num_segments=n, indices_are_sorted=True)
    col_max = jax.ops.segment_max(magnitude, cols, num_segments=n)
    empty = (row_max <= 0) | (col_max <= 0)
    return jnp.where(empty.any(), jnp.argmax(empty), -1)
