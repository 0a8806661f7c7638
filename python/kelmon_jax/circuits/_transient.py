"""The transient analysis of a prepared circuit: the operating point (or given initial
values) as the start, then every time step inside the engine, in one call: each step
predicts the unknowns from the last accepted points, solves the implicit integration
step by the circuit's Newton run (the devices set up for the transient, evaluated at the
step's time), estimates its local truncation error, and is accepted, tried again shorter
(its error too large) or at an eighth (Newton failed); steps land on the sources' corners
and are never longer than max_step or than the models ask for ($bound_step). Accepted
points of the chosen unknowns go into output buffers of a fixed size with a count.

Why the loop is the engine's rather than a jax.lax.while_loop (or diffrax's loop): a loop
in XLA costs several microseconds of its own per step, more than a whole step of a small
circuit (a pulse into an RC takes a million of them); the engine's costs what the step's
one or two Newton iterations cost. The pieces below (source_values, breakpoints,
integration, step, truncation_factor) are the same formulas in JAX, for an integrator of
one's own.

Integration: each unknown's summed charge q (devices and linear capacitors) enters the
residual as dq/dt ~ alpha q + history, the companion model of the method:

    backward Euler  (q - q_n) / h                                        order 1
    trapezoidal     2 (q - q_n) / h - qdot_n                             order 2
    Gear 2          a0 q + a1 q_n + a2 q_{n-1} (variable step)           order 2

Backward Euler takes the first step and every first step after a corner, where the
derivatives jump and a second-order formula would carry the jump on. The error of a step
is estimated per voltage from the divided differences of the voltages over the new point
and the points before it since the last corner: C h^(k+1) x^(k+1) with C = 1/2, 1/12,
2/9 for the three methods, and a step is accepted when it is at most trtol (reltol
max(|v_n|, |v_n+1|) + vntol) on every voltage. A start given with initial= need not be
consistent: the first step absorbs the jump and the error estimate starts after it."""
from __future__ import annotations

import dataclasses
import functools
from typing import ClassVar, NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np

from ..devices._arrays import float64
from . import _adjoint, _cache, _waveforms
from ._newton import (CONVERGED, NO_CONVERGENCE, SINGULAR, STATUS_TEXT, NewtonOptions, System,
                      newton)

METHODS = {"be": 0, "trap": 1, "gear2": 2}
_ERROR_CONSTANT = jnp.array([1 / 2, 1 / 12, 2 / 9])
TRANSIENT = 2  # the analysis code of the devices set up for a transient
_LIMITING, _DENSE = 1, 2  # the engine's flags (KELMON_NEWTON_*)

# Why a transient stopped.
COMPLETED = 0
STEP_TOO_SMALL = 1  # Newton failed down to the smallest step: newton_status says why
OUT_OF_POINTS = 2  # the output buffers are full
OUT_OF_STEPS = 3  # max_steps steps were tried
NO_OPERATING_POINT = 4  # the start did not converge: newton_status says why
RUNAWAY = 5  # as newton_status: the step became too small with `problem` run away
TRANSIENT_TEXT = {COMPLETED: "completed", STEP_TOO_SMALL: "the time step became too small",
                  OUT_OF_POINTS: "the output buffers are full (raise max_points)",
                  OUT_OF_STEPS: "max_steps steps were tried",
                  NO_OPERATING_POINT: "no operating point to start from"}


@dataclasses.dataclass(frozen=True)
class TransientOptions:
    """method: "trap", "gear2" or "be". reltol, vntol, abstol: Newton's tolerances (see
    NewtonOptions) and, with trtol, the truncation error's: a step is accepted when its
    estimated error is at most trtol (reltol max(|v_n|, |v_n+1|) + vntol) on every voltage.
    max_iterations: Newton iterations per step; a step whose Newton fails is tried again at
    an eighth. max_voltage_step: Newton's bound per iteration (volts; inf, the default: none,
    the models' limiting at work); start_voltage_step: the bound on the first step from a
    start given with initial=, which may be far from consistent (0.5 V). bypass: a device
    that keeps no states and does not read $abstime, whose voltages moved by at most bypass
    times (reltol |v| + vntol) since it was last evaluated, is not evaluated again but
    carried along its last Jacobian (0: every device at every iteration): a large
    circuit's idle gates then cost nothing.
    max_points: the output buffers' length (the start included; None, the default: as many
    as 2^27 bytes of the outputs' values hold, between 10 000 and 1 000 000); max_steps: steps tried,
    accepted or not, before giving up."""

    method: str = "trap"
    reltol: float = 1e-3
    vntol: float = 1e-6
    abstol: float = 1e-12
    trtol: float = 1.0
    max_iterations: int = 20
    max_voltage_step: float = float("inf")
    start_voltage_step: float = 0.5
    bypass: float = 1.0
    limiting: bool = True
    solver: str = "klu"
    max_points: int | None = None
    max_steps: int = 1_000_000

    def __post_init__(self):
        if self.method not in METHODS:
            raise ValueError(f"method must be one of {', '.join(METHODS)}, got {self.method!r}")
        for name in ("trtol", "start_voltage_step"):
            if not getattr(self, name) > 0:
                raise ValueError(f"{name} must be positive, got {getattr(self, name)}")
        if self.max_points is not None and self.max_points < 2:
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
    problem: the last failed Newton run's status and the unknown or device it concerns;
    problem_value: that unknown's value where Newton did not converge (NaN otherwise)."""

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
    problem_value: jax.Array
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
                _newton_text(self.circuit, int(self.newton_status), int(self.problem),
                             float(self.problem_value))
        if status == NO_OPERATING_POINT:
            text += ("; a node without a DC path to ground (only capacitors, or a current "
                     "source) has none: start from initial= instead (zeros, or the x of "
                     "pc.solve_dc(gshunt=1e-12)), or give the node that path")
        return f"{text} ({counts})"


def _newton_text(pc, status: int, problem: int, value: float) -> str:
    if status == RUNAWAY and pc is not None:
        return (f"unknown {pc.unknown_names[problem]!r} ran away to {value:.4g} (a node that "
                f"little holds, swung by its neighbours' edges: give it capacitance to "
                f"ground, e.g. the junctions' areas)")
    text = STATUS_TEXT.get(status, "did not converge")
    if problem < 0 or pc is None:
        return text
    if status == SINGULAR:  # names an unknown; the others but one a device
        return f"{text} (unknown {pc.unknown_names[problem]!r})"
    if status == NO_CONVERGENCE:
        where = f"unknown {pc.unknown_names[problem]!r} moves most"
        return f"{text} ({where}, at {value:.4g})" if np.isfinite(value) else \
            f"{text} ({where})"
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
    k, the charges at x and bound_step), and the dq/dt it implies."""

    run: object
    qdot: jax.Array


def step(pc, options: TransientOptions, t, h, x_start, states, alpha, history, sources,
         linear_g, linear_c) -> Step:
    """Solves one implicit step to time t (h: the step, handed to the models) from
    x_start: currents + sources + alpha q + history = 0 (sources: pc.source_vector at t;
    linear_g, linear_c: pc.linear_values())."""
    system = System(sources, linear_g, linear_c, jnp.asarray(1.0), jnp.asarray(0.0), alpha,
                    history, jnp.stack([jnp.asarray(t, jnp.float64), jnp.asarray(h, jnp.float64)]))
    run = newton(pc, options.newton, TRANSIENT, system, x_start, states, False)
    return Step(run, alpha * run.charges + history)


def truncation_factor(options: TransientOptions, order, times, xs, num_voltages=None):
    """The factor by which to scale the step just taken, as the analysis takes it: at
    least 1 within the error bound, between 1/8 and 2. order: the order of the estimate, 1
    or 2 (may be traced); times (4,) and xs (4, U): the new point and the three before it,
    newest first (order 1 reads three); num_voltages: the unknowns estimated (the first
    ones; all by default)."""
    xs = jnp.asarray(xs, jnp.float64)
    if num_voltages is not None:
        xs = xs[:, :num_voltages]
    d01 = (xs[0] - xs[1]) / (times[0] - times[1])
    d12 = (xs[1] - xs[2]) / (times[1] - times[2])
    d23 = (xs[2] - xs[3]) / (times[2] - times[3])
    d012 = (d01 - d12) / (times[0] - times[2])
    d0123 = (d012 - (d12 - d23) / (times[1] - times[3])) / (times[0] - times[3])
    h = times[0] - times[1]
    # x^(k+1) = (k+1)! times the (k+1)-th divided difference.
    constant = _ERROR_CONSTANT[METHODS[options.method]] * 6
    error = jnp.where(order == 1, h ** 2 * jnp.abs(d012), constant * h ** 3 * jnp.abs(d0123))
    tolerance = options.reltol * jnp.maximum(jnp.abs(xs[0]), jnp.abs(xs[1])) + options.vntol
    ratio = jnp.max(error / (options.trtol * tolerance), initial=0.0)
    factor = 0.9 * ratio ** (-1.0 / (order + 1))
    return jnp.where(ratio > 0, jnp.clip(factor, 0.125, 2.0), 2.0)


# ---- the analysis ------------------------------------------------------------------------------

def _output_indices(pc, outputs) -> tuple[tuple[str, ...], np.ndarray]:
    if outputs is None:
        outputs = pc.numbering.node_names
    names = (outputs,) if isinstance(outputs, str) else tuple(outputs)
    return names, np.array([pc.unknown(name) for name in names], np.int32)


def transient(pc, stop: float, *, step=None, max_step=None, method: str = "trap",
              outputs: Sequence[str] | str | None = None, initial=None, guess=None,
              voltages=None, currents=None, resistances=None, capacitances=None, params=None,
              **options) -> TransientResult:
    """The transient of prepared circuit pc from t = 0 to stop (see the module's docstring
    and TransientOptions for the options). step: the first step (stop / 1000 by default);
    max_step: the longest (stop / 50 by default); both may be traced. outputs: node names,
    internal nodes, '<source>:branch' currents (default: every circuit node). initial: the
    unknowns at t = 0 instead of the operating point; guess: where the operating point's
    Newton starts (zeros by default; logic levels help a large digital circuit).
    voltages, currents: the sources' values at t = 0 (the circuit's when None), as
    solve_dc takes them; a source with a waveform has its whole waveform moved by the
    difference to its own value at t = 0. resistances, capacitances: the linear elements'
    values; params: device parameters at any values, as solve_dc takes them. All of these
    may be traced and mapped by vmap (the instances run in one engine call, in parallel).
    Runs as one jit; under a jit of one's own, stop must be static. The result says
    whether it completed (TransientResult.message()).

    Reverse-mode derivatives (jax.grad, jax.vjp) of the outputs at the accepted points and
    of x with respect to initial, voltages, currents, resistances, capacitances and the
    real parameters in params are the discrete adjoint of the steps taken (see _adjoint):
    the accepted step sequence held fixed, one transposed sparse solve per point, the
    trajectory kept in memory (max_points x unknowns values: past 4 GiB the derivative is
    refused until max_points is given). Forward mode (jax.jvp, jax.jacfwd) is refused."""
    pc._live()
    if "chgtol" in options:
        raise TypeError("chgtol no longer applies: the step control bounds the error of the "
                        "voltages (reltol |v| + vntol, times trtol); leave it out")
    settings = TransientOptions(method=method, **options)
    names, indices = _output_indices(pc, outputs)
    if settings.max_points is None:
        settings = dataclasses.replace(settings, max_points=_default_points(len(names)))
    stop = float(stop)
    if not stop > 0:
        raise ValueError(f"stop must be a positive time, got {stop}")
    step = stop / 1000 if step is None else step
    max_step = stop / 50 if max_step is None else max_step
    given = (step, max_step, initial, guess, voltages, currents, resistances, capacitances,
             params)
    initial, guess = (_unknowns(pc, values, what) for values, what in ((initial, "initial"),
                                                                       (guess, "guess")))
    volts, amps, ohms = pc._values(voltages, currents, resistances)
    farads = pc._values_of("capacitors", capacitances)
    params, _ = pc._given(params)
    _, waveforms, points = pc.source_table
    own = np.concatenate([pc.elements[kind].values
                          for kind in ("voltage_sources", "current_sources")])
    static = (settings, names, tuple(indices.tolist()), stop)
    operands = (jnp.asarray(step, jnp.float64), jnp.asarray(max_step, jnp.float64), initial,
                guess, volts, amps, ohms, farads, jnp.asarray(waveforms), jnp.asarray(points),
                jnp.asarray(own), params)
    if _cache.concrete(given):
        roles = (("circuit", TRANSIENT),) + ((("circuit", 0),) if initial is None else ())
        out = _cache.run(pc, "transient", static, roles, functools.partial(_analysis, *static),
                         *operands)
    else:
        out = _analysis(*static, pc, *operands)
    return dataclasses.replace(out, circuit=pc)


def _default_points(outputs: int) -> int:
    """Buffers of 2^27 bytes of values: a few outputs get room for a million points, every
    node of a large circuit for ten thousand."""
    return int(np.clip(2 ** 27 // (8 * max(outputs, 1)), 10_000, 1_000_000))


def _unknowns(pc, values, what: str):
    if values is None:
        return None
    values = float64(values, what)
    if values.shape != (pc.num_unknowns,):
        raise ValueError(f"{what} must have shape ({pc.num_unknowns},), got {values.shape}")
    return values


def _settings(pc, options: TransientOptions, stop: float, step, max_step, given: bool):
    """The engine's settings operand (see osdi_circuit_transient_ffi)."""
    flags = (_LIMITING if options.limiting else 0) | (_DENSE if options.solver == "dense" else 0)
    head = jnp.asarray([METHODS[options.method], options.reltol, options.vntol, options.abstol,
                        options.trtol, options.max_iterations, options.max_voltage_step, flags,
                        pc.num_voltage_unknowns], jnp.float64)
    return jnp.concatenate([head, jnp.stack([step, max_step, max_step * 1e-9]),
                            jnp.asarray([stop, options.max_steps, 1.0 if given else 0.0,
                                         options.start_voltage_step, options.bypass],
                                        jnp.float64)])


class _Layout(NamedTuple):
    """What a run records (static): the outputs' unknowns and the buffers' length."""

    outputs: tuple
    max_points: int


class _Table(NamedTuple):
    """The engine's waveform rows and piecewise-linear points, already moved to the
    sources' given values (the derivatives with respect to those values are the adjoint's,
    through Inputs, so the table itself takes none), and whether the run has a start (1.0;
    0.0: an operating point that did not converge, and the engine leaves it out)."""

    rows: jax.Array
    points: jax.Array
    active: jax.Array


def _engine_run(pc, layout: _Layout, outputs: np.ndarray, settings, states, table: _Table,
                inputs: _adjoint.Inputs):
    """The engine's transient with the given recorded unknowns: (times, values, methods,
    x_end, problem_value, counters)."""
    targets, _, _ = pc.source_table
    linear_g, linear_c = pc.linear_values(inputs.ohms, inputs.farads)
    columns, values = pc._columns_of(inputs.params)
    run = pc._engine(TRANSIENT).transient(layout.max_points, columns)
    out = run(settings, jnp.asarray(targets), jnp.asarray(outputs), values[None],
              table.rows[None], table.points[None], linear_g[None], linear_c[None],
              inputs.x0[None], states[None], table.active.astype(jnp.uint32).reshape(1))
    return tuple(o[0] for o in out)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1))
def _run(pc, layout: _Layout, settings, states, table: _Table, inputs: _adjoint.Inputs):
    return _engine_run(pc, layout, np.array(layout.outputs, np.int32), settings, states, table,
                       inputs)


def _run_forward(pc, layout: _Layout, settings, states, table: _Table, inputs: _adjoint.Inputs):
    """The run recording every unknown: the trajectory the adjoint goes back along."""
    _check_trajectory_memory(pc, layout.max_points)
    everything = np.arange(pc.num_unknowns, dtype=np.int32)
    times, xs, methods, x_end, value, counters = _engine_run(pc, layout, everything, settings,
                                                             states, table, inputs)
    values = xs[:, np.array(layout.outputs, np.int32)]
    trajectory = _adjoint.Trajectory(times, xs, methods, counters[0])
    saved = (trajectory, inputs, settings, states, table)
    return (times, values, methods, x_end, value, counters), saved


# Bytes of trajectory the adjoint may keep before max_points must be given: a default
# max_points sized for a few outputs would ask every unknown of a large circuit for a
# million points (160 GB for 20 000 unknowns), and fail far from the cause.
TRAJECTORY_BYTES = 2 ** 32


def _check_trajectory_memory(pc, max_points: int) -> None:
    wanted = 8 * max_points * pc.num_unknowns
    if wanted > TRAJECTORY_BYTES:
        raise ValueError(
            f"kelmon: the transient's reverse-mode derivative keeps every unknown at every "
            f"accepted point, max_points ({max_points}) x unknowns ({pc.num_unknowns}) = "
            f"{wanted / 2 ** 30:.1f} GiB; give kj.transient max_points= a little above the "
            f"points the run takes (a forward run's result.count), at most "
            f"{TRAJECTORY_BYTES // (8 * pc.num_unknowns)} here")


def _run_backward(pc, layout: _Layout, saved, cotangents):
    trajectory, inputs, settings, states, table = saved
    _, d_values, _, d_end, _, _ = cotangents
    valid = (jnp.arange(layout.max_points) < trajectory.count)[:, None]
    d_inputs = _adjoint.backward(pc, trajectory, inputs, np.array(layout.outputs, np.int32),
                                 jnp.where(valid, d_values, 0.0), d_end)
    return (jnp.zeros_like(settings), jnp.zeros_like(states),
            jax.tree.map(jnp.zeros_like, table), d_inputs)


_run.defvjp(_run_forward, _run_backward)


_FORWARD_MODE = (
    "kj.transient differentiates in reverse mode only (the adjoint of the steps taken): "
    "take jax.grad, jax.vjp or jax.jacrev rather than jax.jvp or jax.jacfwd")


def _analysis(options: TransientOptions, names, indices, stop: float, pc, step, max_step,
              initial, guess, volts, amps, ohms, farads, waveforms, points, own, params):
    """The transient (see transient) with the circuit's values as operands: the sources'
    (volts, amps at t = 0; their table of waveforms and points, and their own values at
    t = 0, from which the given ones move them), the linear elements' and the device
    parameters' (the values the devices run at)."""
    states = jnp.zeros(pc._engine(TRANSIENT).sizes["states"])
    if initial is None:
        dc = pc.solve_dc(guess, voltages=volts, currents=amps, resistances=ohms, params=params,
                         reltol=options.reltol, vntol=options.vntol, abstol=options.abstol,
                         limiting=options.limiting, solver=options.solver)
        x0, iterations, ready = dc.x, dc.iterations, dc.converged
        newton_status, problem = dc.status, dc.problem
        if dc.states.shape == states.shape:
            states = dc.states
    else:
        x0, iterations, ready = initial, jnp.asarray(0), jnp.asarray(True)
        newton_status, problem = jnp.asarray(0), jnp.asarray(-1, jnp.int64)
    _, kinds, _ = pc.source_table
    table = _Table(*_waveforms.shifted(kinds, waveforms, points,
                                       jnp.concatenate([volts, amps]) - own),
                   ready.astype(jnp.float64))
    settings = _settings(pc, options, stop, step, max_step, initial is not None)
    outputs = np.array(indices, np.int32)
    layout = _Layout(indices, options.max_points)
    inputs = _adjoint.Inputs(x0, volts, amps, ohms, farads, params)
    # No cond around the engine's call: under vmap it would run both branches with every
    # operand mapped. An instance without a start is left out by the engine instead.
    try:
        times, recorded, _, x_end, value, counters = _run(pc, layout, settings, states, table,
                                                          inputs)
    except TypeError as error:  # JAX's own words name a custom_vjp the caller never wrote
        if "forward-mode" not in str(error):
            raise
        raise TypeError(_FORWARD_MODE) from None
    not_started = jnp.asarray([1, 0, 0, 0, 0, NO_OPERATING_POINT, 0, -1], jnp.int64)
    not_started = not_started.at[6].set(newton_status).at[7].set(problem)
    times = jnp.where(ready, times, times.at[0].set(0.0))
    recorded = jnp.where(ready, recorded, recorded.at[0].set(x0[outputs]))
    counters = jnp.where(ready, counters, not_started)
    return TransientResult(times, recorded, counters[0], x_end, counters[1], counters[2],
                           counters[3], counters[4] + iterations, counters[5], counters[6],
                           counters[7], value, names)
