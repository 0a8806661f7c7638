"""Noise of devices at given voltages: one engine call evaluates every device once with
the noise flag and reads the density of each of its noise sources at each frequency of its
row; OSDI 0.5 libraries also give each source's power and frequency exponent."""
from __future__ import annotations

from typing import Callable, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

import kelmon

from . import _targets


class Noise(NamedTuple):
    """Per voltage row: densities (..., frequencies, sources) in A^2/Hz for current
    sources; power and exponent (..., sources), so that density = power / f**exponent for
    white (exponent 0) and flicker sources (NaN for libraries before OSDI 0.5)."""

    densities: jax.Array
    power: jax.Array
    exponent: jax.Array


def _shapes(rows: int, freqs: int, sources: int):
    return (jax.ShapeDtypeStruct((rows, freqs, sources), jnp.float64),
            jax.ShapeDtypeStruct((rows, sources), jnp.float64),
            jax.ShapeDtypeStruct((rows, sources), jnp.float64))


def noise_call(model_id: int, sources: int) -> Callable:
    """(voltages (n, nodes), params (n, P), frequencies (n, F)) -> Noise, stateless."""
    ids = np.array([model_id], np.uint32)

    def call(voltages, params, frequencies):
        _targets.ensure_registered()
        rows, freqs = frequencies.shape
        return Noise(*jax.ffi.ffi_call(_targets.NOISE_EVAL, _shapes(rows, freqs, sources))(
            ids, voltages, params, frequencies))

    return call


def noise_handle_call(handle_id: int, sources: int) -> Callable:
    """(voltages (n, nodes), frequencies (n, F)) -> Noise of a prepared batch."""
    ids = np.array([handle_id], np.uint64)
    call = noise_id_call(sources)
    return lambda voltages, frequencies: call(ids, voltages, frequencies)


def noise_id_call(sources: int) -> Callable:
    """(ids (1,) uint64: the batch's handle, voltages (n, nodes), frequencies (n, F)) ->
    Noise: the handle an operand, for a trace that takes it as one."""

    def call(ids, voltages, frequencies):
        _targets.ensure_registered()
        rows, freqs = frequencies.shape
        return Noise(*jax.ffi.ffi_call(_targets.NOISE_EVAL_HANDLE, _shapes(rows, freqs, sources))(
            ids, voltages, frequencies))

    return call


def frequency_rows(frequencies, lead: tuple[int, ...]) -> jax.Array:
    """(rows, F): frequencies (F,) for every voltage row, or (..., F) broadcast against the
    voltage rows' lead shape, flattened like the rows."""
    frequencies = jnp.asarray(frequencies, jnp.float64)
    if frequencies.ndim == 0:
        frequencies = frequencies[None]
    count = int(np.prod(lead, dtype=np.int64))
    width = frequencies.shape[-1]
    return jnp.broadcast_to(frequencies, (*lead, width)).reshape(count, width)


def read_noise_nodes(handle: int, devices: int, sources: int) -> np.ndarray:
    """(devices, sources, 2) rows each source's current leaves and enters after the
    device's collapsing, in the model's node order; -1 for ground."""
    nodes = np.full((devices, sources, 2), -1, np.int32)
    if nodes.size:
        kelmon.osdi_handle_noise_nodes(handle, nodes.ctypes.data)
    nodes.setflags(write=False)
    return nodes
