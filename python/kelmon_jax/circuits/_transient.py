"""The transient analysis of a prepared circuit, inside one jit: the operating point (or
given initial values) as the start, then a jax.lax.while_loop over time steps, each an
implicit integration step solved by the circuit's Newton run (the devices set up for the
transient, evaluated at the step's time), its size chosen from the local truncation error
of the charges, landing on the sources' corners and never longer than the models ask for
($bound_step). Accepted points go into output buffers of a fixed size with a count.

Integration: each unknown's summed charge q (devices and linear capacitors) enters the
residual as dq/dt ~ alpha q + history, the companion model of the method:

    backward Euler  (q - q_n) / h                                        order 1
    trapezoidal     2 (q - q_n) / h - qdot_n                             order 2
    Gear 2          a0 q + a1 q_n + a2 q_{n-1} (variable step)           order 2

Backward Euler takes the first step and every first step after a corner, where the
derivatives jump and a second-order formula would carry the jump on. The error of a step
is estimated per unknown from divided differences of its charge over the last points
since the last corner: C h^(k+1) q^(k+1) with C = 1/2, 1/12, 2/9 for the three methods.

Every piece works on its own for an integrator of one's own: source_values and
breakpoints (the sources), integration (a method's alpha and history), step (one implicit
step by Newton; kj.transient_step), truncation_factor (the error estimate and the next
step)."""
from __future__ import annotations

import dataclasses
import functools
from typing import ClassVar, NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np

from . import _waveforms
from ._newton import (CONVERGED, RUNNING, SINGULAR, STATUS_TEXT, NewtonOptions, System,
                              newton)
from ..devices._arrays import float64
from ..devices._limiting import mode as limiting_mode

METHODS = {"be": 0, "trap": 1, "gear2": 2}
_ORDER = jnp.array([1, 2, 2])
_ERROR_CONSTANT = jnp.array([1 / 2, 1 / 12, 2 / 9])
TRANSIENT = 2  # the analysis code of the devices set up for a transient
_replace = dataclasses.replace

# Why a transient stopped.
COMPLETED = 0
STEP_TOO_SMALL = 1  # Newton failed down to the smallest step: newton_status says why
OUT_OF_POINTS = 2  # the output buffers are full
OUT_OF_STEPS = 3  # max_steps steps were tried
NO_OPERATING_POINT = 4  # the start did not converge: newton_status says why
TRANSIENT_TEXT = {COMPLETED: "completed", STEP_TOO_SMALL: "the time step became too small",
                  OUT_OF_POINTS: "the output buffers are full (raise max_points)",
                  OUT_OF_STEPS: "max_steps steps were tried",
                  NO_OPERATING_POINT: "no operating point to start from"}


@dataclasses.dataclass(frozen=True)
class TransientOptions:
    """method: "trap", "gear2" or "be". reltol, vntol, abstol: Newton's tolerances (see
    NewtonOptions) and the truncation error's: a step is accepted when its estimated charge
    error is at most trtol times max(reltol max(|q|, chgtol), h (reltol |dq/dt| + abstol))
    on every unknown. max_iterations: Newton iterations per step; a step whose Newton fails
    is tried again at an eighth. max_voltage_step: Newton's bound per iteration (volts).
    max_points: the output buffers' length (the start included); max_steps: steps tried,
    accepted or not, before giving up."""

    method: str = "trap"
    reltol: float = 1e-3
    vntol: float = 1e-6
    abstol: float = 1e-12
    chgtol: float = 1e-14
    trtol: float = 7.0
    max_iterations: int = 20
    max_voltage_step: float = 0.5
    limiting: bool = True
    solver: str = "klu"
    max_points: int = 10_000
    max_steps: int = 100_000

    def __post_init__(self):
        if self.method not in METHODS:
            raise ValueError(f"method must be one of {', '.join(METHODS)}, got {self.method!r}")
        for name in ("chgtol", "trtol"):
            if not getattr(self, name) > 0:
                raise ValueError(f"{name} must be positive, got {getattr(self, name)}")
        if self.max_points < 2:
            raise ValueError(f"max_points must be at least 2, got {self.max_points}")
        self.newton  # checks Newton's settings now, not inside a trace

    @functools.cached_property
    def newton(self) -> NewtonOptions:
        return NewtonOptions(self.reltol, self.vntol, self.abstol, self.max_voltage_step,
                             self.max_iterations, self.limiting, self.solver)


@jax.tree_util.register_dataclass
@dataclasses.dataclass(frozen=True)
class TransientResult:
    """times (max_points,) and values (max_points, outputs): the accepted points, the first
    `count` of them valid (the start is the first); x: the unknowns at the last accepted
    point. accepted, rejected (by the error estimate), failed (Newton failed; tried again
    smaller), iterations (Newton's, the start's included). status: COMPLETED,
    STEP_TOO_SMALL, OUT_OF_POINTS, OUT_OF_STEPS or NO_OPERATING_POINT; newton_status and
    problem: the last failed Newton run's status and the unknown or device it concerns."""

    times: jax.Array
    values: jax.Array
    count: jax.Array
    x: jax.Array
    accepted: jax.Array
    rejected: jax.Array
    failed: jax.Array
    iterations: jax.Array
    status: jax.Array
    newton_status: jax.Array
    problem: jax.Array
    outputs: tuple = dataclasses.field(metadata=dict(static=True), default=())
    circuit: object = dataclasses.field(metadata=dict(static=True), default=None)

    COMPLETED: ClassVar[int] = COMPLETED
    STEP_TOO_SMALL: ClassVar[int] = STEP_TOO_SMALL
    OUT_OF_POINTS: ClassVar[int] = OUT_OF_POINTS
    OUT_OF_STEPS: ClassVar[int] = OUT_OF_STEPS
    NO_OPERATING_POINT: ClassVar[int] = NO_OPERATING_POINT

    @property
    def completed(self) -> jax.Array:
        return self.status == COMPLETED

    def waveform(self, name: str) -> tuple[np.ndarray, np.ndarray]:
        """(times, values) of an output by the name it was asked for (outside jit)."""
        if name not in self.outputs:
            raise KeyError(f"{name!r} is not among the outputs: {', '.join(self.outputs)}")
        count = int(self.count)
        return (np.asarray(self.times[:count]),
                np.asarray(self.values[:count, self.outputs.index(name)]))

    def message(self) -> str:
        """What happened, in words (outside jit)."""
        status = int(self.status)
        counts = (f"{int(self.accepted)} steps accepted, {int(self.rejected)} rejected, "
                  f"{int(self.failed)} failed to converge, {int(self.iterations)} Newton "
                  f"iterations")
        text = TRANSIENT_TEXT[status]
        if status in (STEP_TOO_SMALL, NO_OPERATING_POINT):
            text += f" at t = {float(self.times[int(self.count) - 1]):.6g} s: " + \
                _newton_text(self.circuit, int(self.newton_status), int(self.problem))
        return f"{text} ({counts})"


def _newton_text(pc, status: int, problem: int) -> str:
    text = STATUS_TEXT.get(status, "did not converge")
    if problem < 0 or pc is None:
        return text
    if status == SINGULAR:  # names an unknown; the other statuses a device
        return f"{text} (unknown {pc.unknown_names[problem]!r})"
    return f"{text} ({pc.device_name(problem)})"


# ---- the sources ----------------------------------------------------------------------------

def source_values(pc, t) -> tuple[jax.Array, jax.Array]:
    """(voltages, currents) of the circuit's independent sources at time t (may be traced):
    their dc values, a waveform's value where a source has one. Feed them to
    pc.source_vector."""
    waveforms = pc.circuit.waveforms
    return tuple(_waveforms.source_values(pc.elements[kind].names, pc.elements[kind].values,
                                          waveforms[kind], t)
                 for kind in ("voltage_sources", "current_sources"))


def breakpoints(pc, stop: float) -> np.ndarray:
    """The sources' corners in (0, stop), sorted, then stop."""
    waveforms = [w for kind in pc.circuit.waveforms.values() for w in kind.values()]
    return np.append(_waveforms.corners(waveforms, stop), float(stop))


# ---- the pieces of one step ----------------------------------------------------------------

def integration(method, h, h_prev, q_n, q_prev, qdot_n) -> tuple[jax.Array, jax.Array]:
    """(alpha, history) with dq/dt ~ alpha q + history over a step h from the last point
    (q_n, its derivative qdot_n; q_prev one step h_prev before it) by method: "be",
    "trap", "gear2" or its code in METHODS (which may be traced)."""
    method = METHODS[method] if isinstance(method, str) else method
    ratio = h / h_prev
    gear = ((1 + 2 * ratio) / (h * (1 + ratio)),
            (-(1 + ratio) * q_n + ratio ** 2 / (1 + ratio) * q_prev) / h)
    coefficients = [(1 / h, -q_n / h), (2 / h, -2 * q_n / h - qdot_n), gear]
    alpha = jnp.stack([c[0] for c in coefficients])[method]
    history = jnp.stack([c[1] for c in coefficients])[method]
    return alpha, history


class Step(NamedTuple):
    """One implicit step: the Newton run's result (x, states, status, problem, iterations
    k, and the last evaluation's charges and bound_step), and the dq/dt it implies."""

    run: object
    qdot: jax.Array


def step(pc, options: TransientOptions, t, h, x_start, states, alpha, history, sources,
         linear_g, linear_c) -> Step:
    """Solves one implicit step to time t (h: the step, handed to the models) from
    x_start: currents + sources + alpha q + history = 0 (sources: pc.source_vector at t;
    linear_g, linear_c: pc.linear_values())."""
    system = System(sources, linear_g, linear_c, jnp.asarray(1.0), jnp.asarray(0.0), alpha,
                    history, jnp.stack([t, h]))
    run = newton(pc, options.newton, TRANSIENT, system, x_start, states, False)
    return Step(run, alpha * run.charges + history)


def divided_differences(times, charges, qdot_last, corner):
    """The second and third divided differences of charges (points, U) at times
    (points,), newest first. Right after a corner (corner true) the points before it do
    not count: the second one then takes the last point twice, with its derivative
    qdot_last, which is continuous there while the higher ones jump."""
    first = [(charges[i] - charges[i + 1]) / (times[i] - times[i + 1]) for i in range(3)]
    second = [(first[i] - first[i + 1]) / (times[i] - times[i + 2]) for i in range(2)]
    third = (second[0] - second[1]) / (times[0] - times[3])
    hermite = (first[0] - qdot_last) / (times[0] - times[1])
    return jnp.where(corner, hermite, second[0]), third


def truncation_factor(options: TransientOptions, order, h, times, charges, qdots, corner):
    """The factor by which to scale the step just taken: at least 1 within the error
    bound. order: the order of the estimate, 1 or 2 (may be traced); times (4,) and charges
    (4, U): the new point and three before it, newest first; qdots (2, U) the derivatives
    at the first two; corner: whether the step started at a corner (see
    divided_differences). Between 1/8 and 2."""
    second, third = divided_differences(times, charges, qdots[1], corner)
    # q^(k+1) = (k+1)! times the (k+1)-th divided difference.
    error = jnp.where(order == 1, _ERROR_CONSTANT[0] * 2 * jnp.abs(second) * h ** 2,
                      _ERROR_CONSTANT[METHODS[options.method]] * 6 * jnp.abs(third) * h ** 3)
    charge = options.reltol * jnp.maximum(jnp.abs(charges[:2]).max(axis=0), options.chgtol)
    flow = h * (options.reltol * jnp.abs(qdots).max(axis=0) + options.abstol)
    ratio = options.trtol * jnp.maximum(charge, flow) / jnp.maximum(error, 1e-300)
    factor = jnp.min(ratio, initial=jnp.inf) ** (1.0 / (order + 1))
    return jnp.clip(factor, 0.125, 2.0)


# ---- the loop --------------------------------------------------------------------------------

class _Loop(NamedTuple):
    """The loop's state: where the integration stands, and the result so far (its x: the
    unknowns at the last accepted point)."""

    t: jax.Array
    h: jax.Array  # the next step to try
    x_prev: jax.Array
    states: jax.Array
    times: jax.Array  # (4,): the accepted points' times, newest first
    charges: jax.Array  # (4, U)
    qdots: jax.Array  # (2, U)
    fresh: jax.Array  # accepted points since the last corner, that one included (1..3)
    corner: jax.Array  # index of the next corner
    bound: jax.Array  # the models' step bound at the last accepted point
    result: TransientResult


def _shift(history, newest):
    return jnp.concatenate([newest[None], history[:-1]])


def _next_step_size(loop: _Loop, corners, max_step):
    """(step, whether it lands on the next corner): at most max_step and the models'
    bound, landing on the corner rather than leaving a sliver before it."""
    corner = corners[jnp.minimum(loop.corner, corners.shape[0] - 1)]
    gap = corner - loop.t
    h = jnp.minimum(jnp.minimum(loop.h, max_step), loop.bound)
    h = jnp.where(h >= gap, gap, jnp.where(2 * h > gap, gap / 2, h))
    return h, h == gap


def _attempt(pc, options: TransientOptions, loop: _Loop, corners, max_step, min_step,
             outputs, linear_g, linear_c) -> _Loop:
    """One step tried from loop.t: accepted, rejected by its error (again smaller) or
    failed (again at an eighth)."""
    method = jnp.where(loop.fresh == 1, METHODS["be"], METHODS[options.method])
    h, lands = _next_step_size(loop, corners, max_step)
    t = jnp.where(lands, corners[jnp.minimum(loop.corner, corners.shape[0] - 1)], loop.t + h)
    h_prev = loop.times[0] - loop.times[1]
    alpha, history = integration(method, h, h_prev, loop.charges[0], loop.charges[1],
                                 loop.qdots[0])
    # A straight line through the last two points, except across a corner.
    slope = jnp.where(loop.fresh > 1, h / h_prev, 0.0)
    x = loop.result.x
    voltages, currents = source_values(pc, t)
    done = step(pc, options, t, h, x + slope * (x - loop.x_prev), loop.states, alpha, history,
                pc.source_vector(voltages, currents), linear_g, linear_c)
    run = done.run
    converged = run.status == CONVERGED
    times = jnp.concatenate([t[None], loop.times[:3]])
    charges = _shift(loop.charges, run.charges)
    qdots = _shift(loop.qdots, done.qdot)
    # The order the points since the last corner can estimate: k + 2 points for order k
    # (right after it, its derivative stands in for a point).
    order = jnp.clip(loop.fresh - 1, 1, _ORDER[method])
    factor = truncation_factor(options, order, h, times, charges, qdots, loop.fresh == 1)
    accept = converged & (factor >= 0.9)
    loop = loop._replace(result=_replace(loop.result, iterations=loop.result.iterations + run.k))
    rejected = _rejected(loop, converged, h, factor, min_step, run)
    accepted = _accepted(loop, t, h, factor, lands, corners, run, times, charges, qdots)
    chosen = jax.tree.map(lambda a, r: jnp.where(accept, a, r), accepted, rejected)
    return chosen._replace(result=_recorded(chosen.result, loop.result.count, accept, t,
                                            run.x[outputs]))


def _recorded(result: TransientResult, slot, accept, t, values) -> TransientResult:
    """result with the point (t, values) written at slot when accepted: past the buffers'
    end (dropped) otherwise, so that the buffers are not chosen between as a whole on
    every step."""
    slot = jnp.where(accept, slot, result.times.shape[0])
    return _replace(result, times=result.times.at[slot].set(t, mode="drop"),
                    values=result.values.at[slot].set(values, mode="drop"))


def _rejected(loop: _Loop, converged, h, factor, min_step, run) -> _Loop:
    smaller = jnp.where(converged, h * jnp.minimum(factor, 0.9), h / 8)
    too_small = ~converged & (smaller < min_step)
    result = loop.result
    return loop._replace(h=smaller, result=_replace(
        result, rejected=result.rejected + converged, failed=result.failed + ~converged,
        status=jnp.where(too_small, STEP_TOO_SMALL, result.status),
        newton_status=jnp.where(converged, result.newton_status, run.status),
        problem=jnp.where(converged, result.problem, run.problem)))


def _accepted(loop: _Loop, t, h, factor, lands, corners, run, times, charges, qdots) -> _Loop:
    nxt = jnp.minimum(loop.corner + lands, corners.shape[0] - 1)
    # After a corner: a tenth of what is left to the next one, at most the last step.
    after_corner = jnp.minimum(h, 0.1 * (corners[nxt] - t))
    result = loop.result
    count = result.count + 1
    finished = lands & (loop.corner == corners.shape[0] - 1)
    full = count >= result.times.shape[0]
    return loop._replace(
        t=t, h=jnp.where(lands, after_corner, h * factor), x_prev=result.x, states=run.states,
        times=times, charges=charges, qdots=qdots,
        fresh=jnp.where(lands, 1, jnp.minimum(loop.fresh + 1, 3)), corner=loop.corner + lands,
        bound=run.bound_step, result=_replace(
            result, count=count, x=run.x, accepted=result.accepted + 1,
            status=jnp.where(finished, COMPLETED, jnp.where(full, OUT_OF_POINTS,
                                                            result.status))))


def _start(pc, options: TransientOptions, first_step, linear_g, linear_c, states0,
           result: TransientResult) -> _Loop:
    """The loop's state at t = 0 (result.x), the past taken as flat (an operating point
    does not move); the models' step bound from an evaluation there."""
    x0 = result.x
    ev = pc._engine(TRANSIENT).call(x0, limiting_mode(False, False), jnp.zeros(2), linear_g,
                                    linear_c, states0)
    size = pc.num_unknowns
    return _Loop(jnp.asarray(0.0), first_step, x0, states0, -first_step * jnp.arange(4.0),
                 jnp.broadcast_to(ev.charges, (4, size)), jnp.zeros((2, size)),
                 jnp.asarray(1), jnp.asarray(0), ev.bound_step, result)


def _empty_result(options: TransientOptions, names, outputs, x0, status, iterations,
                  newton_status, problem, pc) -> TransientResult:
    """The result before the first step: the start as the first point."""
    zero = jnp.asarray(0)
    times = jnp.full(options.max_points, jnp.nan).at[0].set(0.0)
    values = jnp.full((options.max_points, len(outputs)), jnp.nan).at[0].set(x0[outputs])
    return TransientResult(times, values, zero + 1, x0, zero, zero, zero, iterations,
                           jnp.asarray(status), jnp.asarray(newton_status),
                           jnp.asarray(problem, jnp.int64), names, pc)


def integrate(pc, options: TransientOptions, outputs: np.ndarray, corners, first_step,
              max_step, min_step, states0, linear_g, linear_c,
              result: TransientResult) -> TransientResult:
    """The loop from result.x at t = 0 (result.status RUNNING, or why not to start) until
    the last corner (stop), a failure or full buffers."""
    loop = _start(pc, options, first_step, linear_g, linear_c, states0, result)

    def body(loop: _Loop) -> _Loop:
        return _attempt(pc, options, loop, corners, max_step, min_step, outputs, linear_g,
                        linear_c)

    def going(loop: _Loop):
        r = loop.result
        return (r.status == RUNNING) & (r.accepted + r.rejected + r.failed < options.max_steps)

    result = jax.lax.while_loop(going, body, loop).result
    return _replace(result, status=jnp.where(result.status == RUNNING, OUT_OF_STEPS,
                                             result.status))


# ---- the analysis ------------------------------------------------------------------------------

def _output_indices(pc, outputs) -> tuple[tuple[str, ...], np.ndarray]:
    if outputs is None:
        outputs = pc.numbering.node_names
    names = (outputs,) if isinstance(outputs, str) else tuple(outputs)
    return names, np.array([pc.unknown(name) for name in names], np.int32)


def transient(pc, stop: float, *, step=None, max_step=None, method: str = "trap",
              outputs: Sequence[str] | str | None = None, initial=None, guess=None,
              **options) -> TransientResult:
    """The transient of prepared circuit pc from t = 0 to stop (see the module's docstring
    and TransientOptions for the options). step: the first step (stop / 1000 by default);
    max_step: the longest (stop / 50 by default); both may be traced. outputs: node names,
    internal nodes, '<source>:branch' currents (default: every circuit node). initial: the
    unknowns at t = 0 instead of the operating point; guess: where the operating point's
    Newton starts (zeros by default; logic levels help a large digital circuit). Runs as one jit; under a jit of one's
    own, stop and the sources' waveforms must be static. The result says whether it
    completed (TransientResult.message())."""
    pc._live()
    settings = TransientOptions(method=method, **options)
    names, indices = _output_indices(pc, outputs)
    stop = float(stop)
    if not stop > 0:
        raise ValueError(f"stop must be a positive time, got {stop}")
    step = stop / 1000 if step is None else step
    max_step = stop / 50 if max_step is None else max_step
    initial, guess = (_unknowns(pc, values, what) for values, what in ((initial, "initial"),
                                                                       (guess, "guess")))
    return _analysis(pc, settings, names, tuple(indices.tolist()), jnp.asarray(
        breakpoints(pc, stop)), jnp.asarray(step, jnp.float64),
        jnp.asarray(max_step, jnp.float64), initial, guess)


def _unknowns(pc, values, what: str):
    if values is None:
        return None
    values = float64(values, what)
    if values.shape != (pc.num_unknowns,):
        raise ValueError(f"{what} must have shape ({pc.num_unknowns},), got {values.shape}")
    return values


@functools.partial(jax.jit, static_argnums=(0, 1, 2, 3))
def _analysis(pc, options: TransientOptions, names, indices, corners, step, max_step, initial,
              guess):
    outputs = np.array(indices, np.int32)
    linear_g, linear_c = pc.linear_values()
    states = jnp.zeros(pc._engine(TRANSIENT).sizes["states"])
    if initial is None:
        dc = pc.solve_dc(guess, reltol=options.reltol, vntol=options.vntol,
                         abstol=options.abstol, limiting=options.limiting,
                         solver=options.solver)
        x0, iterations = dc.x, dc.iterations
        status = jnp.where(dc.converged, RUNNING, NO_OPERATING_POINT)
        newton_status, problem = dc.status, dc.problem
        if dc.states.shape == states.shape:
            states = dc.states
    else:
        x0, iterations = initial, jnp.asarray(0)
        status, newton_status, problem = jnp.asarray(RUNNING), jnp.asarray(0), \
            jnp.asarray(-1, jnp.int64)
    first = jnp.minimum(jnp.minimum(step, max_step), 0.1 * corners[0])
    result = _empty_result(options, names, outputs, x0, status, iterations, newton_status,
                           problem, pc)
    return integrate(pc, options, outputs, corners, first, max_step, max_step * 1e-9, states,
                     linear_g, linear_c, result)
