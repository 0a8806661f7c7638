"""Small circuits a circuit designer recognises, simulated with kelmon_jax: the DC operating
point (models in their DC analysis), the small-signal AC response around it (G + jwC from
the models in their AC analysis) and transient waveforms (backward Euler and the
trapezoidal rule in a jitted lax.scan). The demo plots them; the tests check them against
closed forms and exact recurrences.

The two-terminal linear model stands for both passives: a resistor is R with C = 0, a
capacitor C with R = inf (no conductance at all). Nodes with known voltages (ground,
sources) have index -1 in the Assembler's node maps; a voltage source driving an unknown
node is stamped by hand (modified nodal analysis)."""
from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

import kelmon_jax as kj

jax.config.update("jax_enable_x64", True)


def resistor(linear, ohms: float, **more):
    return linear.prepare(R=ohms, C=0.0, **more)


def capacitor(linear, farads: float):
    return linear.prepare(R=np.inf, C=farads)


# ---- AC ------------------------------------------------------------------------------------

def solve_ac(G, C, source_node: int, frequencies):
    """Node voltages per frequency for a 1 V AC source at source_node (an unknown held by a
    voltage-source branch): [[G + jwC, e], [e^T, 0]] x = [0, 1]."""
    size = G.shape[0]
    e = jnp.zeros(size).at[source_node].set(1.0)
    w = 2 * jnp.pi * jnp.asarray(frequencies)
    Y = G[None] + 1j * w[:, None, None] * C[None]
    top = jnp.concatenate([Y, jnp.broadcast_to(e[None, :, None], (len(w), size, 1))], axis=2)
    bottom = jnp.broadcast_to(jnp.concatenate([e, jnp.zeros(1)])[None, None], (len(w), 1, size + 1))
    A = jnp.concatenate([top, bottom.astype(top.dtype)], axis=1)
    b = jnp.zeros(size + 1, complex).at[size].set(1.0)
    return jnp.linalg.solve(A, jnp.broadcast_to(b, (len(w), size + 1))[..., None])[..., :size, 0]


def rc_lowpass_ac(linear, frequencies, ohms=1e3, farads=1e-9):
    """v(out)/v(in) of in -R- out -C- ground, from the models' AC Jacobians."""
    with resistor(linear, ohms) as r, capacitor(linear, farads) as c:
        parts = [(r, np.array([[0, 1]])), (c, np.array([[1, -1]]))]
        G, C = jnp.zeros((2, 2)), jnp.zeros((2, 2))
        for batch, nodes in parts:
            system = kj.Assembler(nodes, 2)
            out = batch.evaluate(system.node_voltages(jnp.zeros(2)), analysis="ac")
            G += system.matrix(out.conductances)
            C += system.matrix(out.capacitances, reactive=True)
        return np.asarray(solve_ac(G, C, 0, frequencies)[:, 1])


def diode_operating_point(diode, linear, bias: float, ohms: float, iterations=60):
    """The anode voltage of bias -R- anode -|>|- ground, by Newton's method with the
    models in their DC analysis (diode: Rs = 0, bulk tied to ground)."""
    with resistor(linear, ohms) as r, diode.prepare(Rs=0.0, bulk_grounded=1) as d:
        # unknown 0: the anode (and the diode's inner anode, collapsed onto it)
        parts = [(r, np.array([[-1, 0]]), np.array([[bias, 0.0]])),
                 (d, np.array([[0, -1, 0, -1]]), 0.0)]

        def residual_and_jacobian(x):
            f, J = jnp.zeros(1), jnp.zeros((1, 1))
            for batch, nodes, known in parts:
                system = kj.Assembler(nodes, 1)
                out = batch.evaluate(system.node_voltages(x, known), analysis="dc")
                f += system.vector(out.currents)
                J += system.matrix(out.conductances)
            return f, J

        def step(x, _):
            f, J = residual_and_jacobian(x)
            dx = -f / J[0, 0]
            return x + jnp.clip(dx, -0.1, 0.1), jnp.abs(f[0])

        x, residuals = jax.jit(lambda x0: jax.lax.scan(step, x0, None, length=iterations))(
            jnp.zeros(1))
        return float(x[0]), np.asarray(residuals)


def diode_ac(diode, linear, bias: float, ohms: float, frequencies):
    """v(anode)/v(source) of the biased diode: operating point in DC, then G and C of both
    devices at that point from the models in their AC analysis."""
    anode, _ = diode_operating_point(diode, linear, bias, ohms)
    with resistor(linear, ohms) as r, diode.prepare(Rs=0.0, bulk_grounded=1) as d:
        # unknowns: 0 source node, 1 anode
        x = jnp.array([bias, anode])
        G, C = jnp.zeros((2, 2)), jnp.zeros((2, 2))
        for batch, nodes in ((r, np.array([[0, 1]])), (d, np.array([[1, -1, 1, -1]]))):
            system = kj.Assembler(nodes, 2)
            out = batch.evaluate(system.node_voltages(x), analysis="ac")
            G += system.matrix(out.conductances)
            C += system.matrix(out.capacitances, reactive=True)
        return anode, np.asarray(solve_ac(G, C, 0, frequencies)[:, 1])


# ---- transient -------------------------------------------------------------------------------

METHODS = ("backward-euler", "trapezoidal")


def transient(parts, unknowns: int, step: float, steps: int, method: str,
              newton_iterations=8, limit=None):
    """Node voltages over time. parts: (batch, node_index, known(t)) per device group, where
    known(t) gives the voltages of nodes with index -1 at time t. Each step solves
    (q(x) - q_prev)/h + i(x) = 0 (backward Euler) or (q(x) - q_prev)/h + (i(x) + i_prev)/2 = 0
    (trapezoidal rule) by Newton's method inside a jitted lax.scan."""
    if method not in METHODS:
        raise ValueError(f"method must be one of {METHODS}")
    theta = 1.0 if method == "backward-euler" else 0.5
    systems = [(batch, kj.Assembler(nodes, unknowns), known) for batch, nodes, known in parts]

    def evaluate(x, t):
        i, q = jnp.zeros(unknowns), jnp.zeros(unknowns)
        G, C = jnp.zeros((unknowns, unknowns)), jnp.zeros((unknowns, unknowns))
        for batch, system, known in systems:
            out = batch.evaluate(system.node_voltages(x, known(t)), analysis="tran")
            i += system.vector(out.currents)
            q += system.vector(out.charges)
            G += system.matrix(out.conductances)
            C += system.matrix(out.capacitances, reactive=True)
        return i, q, G, C

    def advance(state, n):
        x, q_prev, i_prev = state
        t = (n + 1) * step

        def newton(x, _):
            i, q, G, C = evaluate(x, t)
            f = (q - q_prev) / step + theta * i + (1 - theta) * i_prev
            dx = jnp.linalg.solve(C / step + theta * G, -f)
            if limit is not None:
                dx = jnp.clip(dx, -limit, limit)
            return x + dx, jnp.max(jnp.abs(f))

        x, residuals = jax.lax.scan(newton, x, None, length=newton_iterations)
        i, q, _, _ = evaluate(x, t)
        f = (q - q_prev) / step + theta * i + (1 - theta) * i_prev
        return (x, q, i), (x, jnp.max(jnp.abs(f)))

    @jax.jit
    def run(x0):
        i0, q0, _, _ = evaluate(x0, 0.0)
        _, (xs, residuals) = jax.lax.scan(advance, (x0, q0, i0), jnp.arange(steps))
        return xs, residuals

    xs, residuals = run(jnp.zeros(unknowns))
    return np.asarray(xs), np.asarray(residuals)


def rc_step(linear, method: str, ohms=1e3, farads=1e-9, volts=1.0, step=2e-7, steps=40):
    """v(out) of in -R- out -C- ground after in steps from 0 to `volts` at t = 0."""
    with resistor(linear, ohms) as r, capacitor(linear, farads) as c:
        parts = [(r, np.array([[-1, 0]]), lambda t: jnp.array([[volts, 0.0]])),
                 (c, np.array([[0, -1]]), lambda t: 0.0)]
        xs, residuals = transient(parts, 1, step, steps, method, newton_iterations=2)
        return xs[:, 0], residuals


def rc_step_exact(method: str, ohms=1e3, farads=1e-9, volts=1.0, step=2e-7, steps=40):
    """The exact recurrence of each method for the RC step (v_0 = 0)."""
    g, c = 1.0 / ohms, farads / step
    v, out = 0.0, []
    for _ in range(steps):
        if method == "backward-euler":
            v = (c * v + g * volts) / (c + g)
        else:
            v = ((c - g / 2) * v + g * volts) / (c + g / 2)
        out.append(v)
    return np.array(out)


def half_wave_rectifier(diode, linear, peak=5.0, hertz=50.0, farads=100e-6, load=1e3,
                        periods=3, steps_per_period=200):
    """v(out) of source -|>|- out, with C and R_load from out to ground (backward Euler)."""
    step = 1.0 / (hertz * steps_per_period)
    with diode.prepare(Rs=0.0, bulk_grounded=1) as d, capacitor(linear, farads) as c, \
            resistor(linear, load) as r:
        source = lambda t: peak * jnp.sin(2 * jnp.pi * hertz * t)  # noqa: E731
        parts = [(d, np.array([[-1, 0, -1, -1]]),
                  lambda t: jnp.array([[source(t), 0.0, source(t), 0.0]])),
                 (c, np.array([[0, -1]]), lambda t: 0.0),
                 (r, np.array([[0, -1]]), lambda t: 0.0)]
        xs, residuals = transient(parts, 1, step, periods * steps_per_period,
                                  "backward-euler", newton_iterations=30, limit=0.2)
        times = step * np.arange(1, periods * steps_per_period + 1)
        return times, np.asarray(source(times)), xs[:, 0], residuals
