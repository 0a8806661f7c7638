"""Time waveforms of independent sources, as SPICE writes them: PULSE, SIN and PWL. Each
gives its value at a time that may be traced (a transient's step changes it without
compiling again), its value at t = 0 (what the operating point uses), and its corners up
to a stop time: the breakpoints a step control lands on, since the integration formulas
assume smooth waveforms between accepted points."""
from __future__ import annotations

import dataclasses
import math
from typing import Sequence

import jax
import jax.numpy as jnp
import numpy as np


# The engine's waveform kinds (KELMON_WAVEFORM_*); a row is the kind and 7 parameters.
_DC, _PULSE, _SINE, _PWL = 0, 1, 2, 3
_NO_POINTS = np.zeros((0, 2))


class Waveform:
    """A source's value over time; see Pulse, Sine and Pwl."""

    def value(self, t) -> jax.Array:
        """The value at time t (may be traced)."""
        return self._value(jnp.asarray(t, jnp.float64), jnp)

    @property
    def dc(self) -> float:
        """The value at t = 0, which the operating point uses (in numpy: float64 whatever
        JAX's settings)."""
        return float(self._value(np.float64(0.0), np))

    def _value(self, t, xp):
        """The value at t with array module xp (jax.numpy or numpy)."""
        raise NotImplementedError

    def breakpoints(self, stop: float) -> np.ndarray:
        raise NotImplementedError

    def row(self, first_point: int) -> tuple[list[float], np.ndarray]:
        """(the engine's waveform row: kind and parameters, its points (n, 2) for a
        piecewise-linear one, whose first is point first_point of the table)."""
        raise NotImplementedError


def _check(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


@dataclasses.dataclass(frozen=True)
class Pulse(Waveform):
    """SPICE's PULSE(v1 v2 td tr tf pw per): v1 until td, a linear rise over tr to v2,
    v2 for pw, a linear fall over tf back to v1, repeating every per (inf: one pulse).
    A rise or fall of 0 jumps at its corner."""

    v1: float
    v2: float
    td: float = 0.0
    tr: float = 0.0
    tf: float = 0.0
    pw: float = math.inf
    per: float = math.inf

    def __post_init__(self):
        for name in ("td", "tr", "tf", "pw"):
            _check(getattr(self, name) >= 0, f"PULSE {name} must be >= 0, got "
                                              f"{getattr(self, name)}")
        _check(self.per > 0, f"PULSE per must be positive, got {self.per}")

    @staticmethod
    def _ramp(phase, start: float, length: float, xp):
        """0 before start, 1 after start + length, linear between."""
        if length == 0:
            return xp.where(phase > start, 1.0, 0.0)
        return xp.clip((phase - start) / length, 0.0, 1.0)

    def _value(self, t, xp):
        phase = t - self.td
        if math.isfinite(self.per):
            phase = xp.where(phase < 0, phase, xp.mod(phase, self.per))
        up = self._ramp(phase, 0.0, self.tr, xp)
        down = self._ramp(phase, self.tr + self.pw, self.tf, xp) if math.isfinite(self.pw) \
            else 0.0
        level = xp.where(phase < 0, 0.0, up - down)
        return self.v1 + (self.v2 - self.v1) * level

    def row(self, first_point: int) -> tuple[list[float], np.ndarray]:
        return [_PULSE, self.v1, self.v2, self.td, self.tr, self.tf, self.pw, self.per], _NO_POINTS

    def breakpoints(self, stop: float) -> np.ndarray:
        corners = np.array([0.0, self.tr, self.tr + self.pw, self.tr + self.pw + self.tf])
        corners = corners[np.isfinite(corners)]
        periods = 1 if not math.isfinite(self.per) else \
            max(1, int(np.ceil((stop - self.td) / self.per)) + 1)
        starts = self.td + np.arange(periods) * (self.per if periods > 1 else 0.0)
        return _within(np.add.outer(starts, corners).ravel(), stop)


@dataclasses.dataclass(frozen=True)
class Sine(Waveform):
    """SPICE's SIN(vo va freq td theta phase): vo + va sin(phase) until td, then
    vo + va exp(-theta (t - td)) sin(2 pi freq (t - td) + phase); phase in degrees."""

    vo: float
    va: float
    freq: float
    td: float = 0.0
    theta: float = 0.0
    phase: float = 0.0

    def __post_init__(self):
        _check(self.td >= 0, f"SIN td must be >= 0, got {self.td}")

    def _value(self, t, xp):
        since = xp.maximum(t - self.td, 0.0)
        angle = 2 * math.pi * self.freq * since + math.radians(self.phase)
        return self.vo + self.va * xp.exp(-self.theta * since) * xp.sin(angle)

    def row(self, first_point: int) -> tuple[list[float], np.ndarray]:
        return [_SINE, self.vo, self.va, self.freq, self.td, self.theta, self.phase, 0.0], \
            _NO_POINTS

    def breakpoints(self, stop: float) -> np.ndarray:
        return _within(np.array([self.td]), stop)


@dataclasses.dataclass(frozen=True)
class Pwl(Waveform):
    """SPICE's PWL(t1 v1 t2 v2 ...): straight lines between the points, the first value
    before the first time and the last after the last."""

    times: Sequence[float]
    values: Sequence[float]

    def __post_init__(self):
        times, values = np.asarray(self.times, float), np.asarray(self.values, float)
        _check(times.ndim == 1 and times.shape == values.shape and times.size > 0,
               f"PWL needs as many times as values, got {times.shape} and {values.shape}")
        _check(bool(np.all(np.diff(times) > 0)), "PWL times must increase")
        # Tuples, so that the waveform stays hashable and comparable.
        object.__setattr__(self, "times", tuple(times.tolist()))
        object.__setattr__(self, "values", tuple(values.tolist()))

    def _value(self, t, xp):
        return xp.interp(t, xp.asarray(self.times), xp.asarray(self.values))

    def row(self, first_point: int) -> tuple[list[float], np.ndarray]:
        return [_PWL, first_point, len(self.times), 0.0, 0.0, 0.0, 0.0, 0.0], \
            np.stack([self.times, self.values], axis=1)

    def breakpoints(self, stop: float) -> np.ndarray:
        return _within(np.asarray(self.times), stop)


def _within(times: np.ndarray, stop: float) -> np.ndarray:
    return np.unique(times[(times > 0) & (times < stop)])


def split(values, count: int) -> tuple[np.ndarray | float, list[Waveform | None]]:
    """A source's values as given (numbers, one Waveform, or a sequence mixing both, one
    per element): (the dc values, one Waveform or None per element)."""
    if isinstance(values, Waveform):
        return values.dc, [values] * count
    if isinstance(values, (list, tuple)) and any(isinstance(v, Waveform) for v in values):
        _check(len(values) == count, f"{len(values)} values for {count} sources")
        waveforms = [v if isinstance(v, Waveform) else None for v in values]
        return np.array([v.dc if isinstance(v, Waveform) else float(v) for v in values]), \
            waveforms
    return values, [None] * count


def source_values(names: np.ndarray, dc: np.ndarray, waveforms: dict, t) -> jax.Array:
    """The values of sources `names` at time t: dc, but a waveform's value where the
    source has one (waveforms: source name -> Waveform)."""
    out = jnp.asarray(dc, jnp.float64)
    if not waveforms:
        return out
    index = {str(name): k for k, name in enumerate(names)}
    for name, waveform in waveforms.items():
        out = out.at[index[name]].set(waveform.value(t))
    return out


def corners(waveforms, stop: float) -> np.ndarray:
    """Every corner of the waveforms before stop, sorted, without repeats."""
    found = [w.breakpoints(stop) for w in waveforms]
    return np.unique(np.concatenate([np.zeros(0), *found]))


def table(kinds) -> tuple[np.ndarray, np.ndarray]:
    """The engine's waveform rows (sources, 8) and points table (points, 2) for sources of
    kinds: (names, dc values, waveforms by name) each, in order."""
    rows, points, count = [], [], 0
    for names, dc, waveforms in kinds:
        for name, value in zip(names, dc):
            waveform = waveforms.get(str(name))
            if waveform is None:
                rows.append([_DC, float(value), 0, 0, 0, 0, 0, 0])
                continue
            row, own = waveform.row(count)
            rows.append(row)
            points.append(own)
            count += len(own)
    return (np.array(rows, np.float64).reshape(-1, 8),
            np.concatenate([_NO_POINTS, *points]).astype(np.float64))


def shifted(kinds: np.ndarray, rows, points, offsets):
    """(rows, points) of a table (see table; kinds: its rows as built, whose kinds and
    point ranges the structure fixes) with each source's waveform moved by its offset (may
    be traced): a dc value, both levels of a pulse, a sine's offset, every value of a
    piecewise-linear source."""
    kind = kinds[:, 0]
    out = jnp.asarray(rows).at[:, 1].add(jnp.where(kind != _PWL, offsets, 0.0))
    out = out.at[:, 2].add(jnp.where(kind == _PULSE, offsets, 0.0))
    owner = np.zeros(len(points), np.int32)
    for source in np.flatnonzero(kind == _PWL):
        first, count = int(kinds[source, 1]), int(kinds[source, 2])
        owner[first:first + count] = source
    moved = jnp.asarray(points)
    if len(points):
        moved = moved.at[:, 1].add(jnp.asarray(offsets)[owner])
    return out, moved
