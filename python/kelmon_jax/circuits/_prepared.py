"""A circuit set up and assembled: its prepared batches, its numbering, its linear
entries and sources, and one engine circuit per analysis (the devices set up for it),
all on one sparsity pattern. One engine call per Newton iteration evaluates every device
and returns circuit-sized sums only."""
from __future__ import annotations

import dataclasses
import functools
import threading
import weakref
from typing import Mapping, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

import kelmon

from ..devices import _targets
from ..devices._arrays import ANALYSES, analysis_code, float64, refusing
from ..devices._limiting import mode as limiting_mode
from . import _ac, _cache, _dc, _gradient, _klu, _numbering, _waveforms
from ._columns import Columns
from ._mapping import folded as _folded

_EVALUATE = (
    "PreparedCircuit.evaluate is one engine call that returns the Jacobians as values and "
    "does not differentiate: differentiate solve_dc, ac or noise (whose derivatives kelmon "
    "defines), or evaluate one group's devices with Batch.evaluate (differentiable in the "
    "voltages) at the voltages pc.numbering.node_maps gives them")
_SIZES = {"unknowns": 0, "known": 1, "nonzeros": 2, "states": 3, "devices": 4, "linear": 5}


class CircuitEvaluation(NamedTuple):
    """One evaluation of every device and linear element at x, summed: G and C values on
    the circuit's pattern, residual currents and charges per unknown (without the
    independent sources), the limited right-hand sides, per unknown the largest current
    summed into it, the devices' new states and the summary (eval flags or-ed, devices
    that limited, first device with $fatal, first with a value that is not finite)."""

    g: jax.Array
    c: jax.Array
    currents: jax.Array
    charges: jax.Array
    limit_rhs: jax.Array
    limit_rhs_charges: jax.Array
    scale: jax.Array
    states: jax.Array
    bound_step: jax.Array  # the smallest $bound_step of any device (+inf: none)
    summary: jax.Array


class _EngineCircuit:
    """The engine's circuit of one analysis; freed with close() or when dropped. Its calls
    take instances (a leading axis on every operand after the shared ones), each at its
    own device parameter values (Columns: which; the values an operand), and fold a vmap
    into that axis: one engine call for all instances, run in parallel, each in its own
    workspace."""

    def __init__(self, batches, node_maps, num_unknowns: int, linear_rows, linear_cols):
        maps = [np.ascontiguousarray(m, np.int32) for m in node_maps]
        self.circuit_id = kelmon.osdi_circuit_create(
            [b.handle for b in batches], [m.ctypes.data for m in maps], num_unknowns, 0,
            len(linear_rows), linear_rows.ctypes.data, linear_cols.ctypes.data)
        if self.circuit_id == 0:
            raise RuntimeError("kelmon could not assemble the circuit (see standard error)")
        self._finalizer = weakref.finalize(self, kelmon.osdi_circuit_free, self.circuit_id)
        self.sizes = {name: kelmon.osdi_circuit_size(self.circuit_id, code)
                      for name, code in _SIZES.items()}
        self._calls: dict = {}

    def ids(self):
        """The circuit's id as the operand of its engine calls (see _targets.bound_ids)."""
        return _targets.id_operand("circuit", self.circuit_id)

    def pattern(self):
        nnz, unknowns = self.sizes["nonzeros"], self.sizes["unknowns"]
        rows, cols = np.zeros(nnz, np.int32), np.zeros(nnz, np.int32)
        diagonal = np.zeros(unknowns, np.int32)
        linear_slots = np.zeros(self.sizes["linear"], np.int32)
        kelmon.osdi_circuit_pattern(self.circuit_id, rows.ctypes.data, cols.ctypes.data,
                                    diagonal.ctypes.data, linear_slots.ctypes.data)
        return rows, cols, diagonal, linear_slots

    def _cached(self, key, make):
        if key not in self._calls:
            self._calls[key] = make()
        return self._calls[key]

    def call(self, columns: Columns):
        """(mode, values, time, x, linear_g, linear_c, states) -> CircuitEvaluation, the
        instances leading every operand after the mode (see osdi_circuit_instances_eval_ffi)."""
        folded = self._cached(("eval", columns), lambda: _folded(
            functools.partial(self._call, columns), shared=2))
        return functools.partial(folded, self.ids())

    def newton(self, columns: Columns):
        """(settings, values, sources, linear_g, linear_c, alpha, history, time, first, x0,
        states0) -> (x, states, charges, bound_step, outcome (status, problem,
        iterations)), one run per row of the leading axis of everything but settings."""
        folded = self._cached(("newton", columns), lambda: _folded(
            functools.partial(self._newton, columns), shared=2))
        return functools.partial(folded, self.ids())

    def transient(self, max_points: int, columns: Columns):
        """The transient call with buffers of max_points: (settings, targets, outputs,
        values, waveforms, points, linear_g, linear_c, x0, states0, active) -> (times,
        values, methods, x_end, problem_value, counters), one transient per row of x0's
        leading axis; the operands but targets and outputs have a row per instance or one
        for all (see osdi_circuit_instances_transient_ffi). Under vmap the instances go to
        the engine together."""
        return functools.partial(self._transient, max_points, columns, self.ids())

    def _ffi(self, target, shapes, ids, *operands, columns: Columns, **options):
        _targets.ensure_registered()
        return jax.ffi.ffi_call(target, shapes, **options)(ids, *operands, names=columns.text)

    def _call(self, columns, ids, mode, values, time, x, linear_g, linear_c,
              states) -> CircuitEvaluation:
        s, count = self.sizes, x.shape[0]

        def f64(width):
            return jax.ShapeDtypeStruct((count, width), jnp.float64)

        shapes = [f64(s["nonzeros"]), f64(s["nonzeros"])] + [f64(s["unknowns"])] * 5 + [
            f64(s["states"]), jax.ShapeDtypeStruct((count,), jnp.float64),
            jax.ShapeDtypeStruct((count, 4), jnp.int64)]
        out = self._ffi(_targets.CIRCUIT_INSTANCES_EVAL, shapes, ids, mode, columns.operand(),
                        values, time, x, linear_g, linear_c, states, columns=columns)
        return CircuitEvaluation(*out)

    def _newton(self, columns, ids, settings, values, sources, linear_g, linear_c, alpha,
                history, time, first, x0, states0):
        _klu.load()
        s = self.sizes
        count = alpha.shape[0]

        def f64(*shape):
            return jax.ShapeDtypeStruct(shape, jnp.float64)

        shapes = (f64(count, s["unknowns"]), f64(count, s["states"]), f64(count, s["unknowns"]),
                  f64(count), jax.ShapeDtypeStruct((count, 3), jnp.int64))
        return self._ffi(_targets.CIRCUIT_INSTANCES_NEWTON, shapes, ids, settings,
                         columns.operand(), values, sources, linear_g, linear_c, alpha, history,
                         time, first, x0, states0, columns=columns)

    def _transient(self, max_points: int, columns, ids, settings, targets, outputs, values,
                   waveforms, points, linear_g, linear_c, x0, states0, active):
        _klu.load()
        count = x0.shape[0]
        f64 = jnp.float64
        shapes = (jax.ShapeDtypeStruct((count, max_points), f64),
                  jax.ShapeDtypeStruct((count, max_points, outputs.shape[0]), f64),
                  jax.ShapeDtypeStruct((count, max_points), f64),
                  jax.ShapeDtypeStruct((count, self.sizes["unknowns"]), f64),
                  jax.ShapeDtypeStruct((count,), f64), jax.ShapeDtypeStruct((count, 8), jnp.int64))
        # Mapped, the engine takes the instances together: it reads one copy of what they
        # share and gives each its own run. (A custom batching rule would not do: the call
        # sits inside the transient's custom derivative.)
        return self._ffi(_targets.CIRCUIT_INSTANCES_TRANSIENT, shapes, ids, settings,
                         columns.operand(), values, waveforms, targets, points, linear_g,
                         linear_c, x0, states0, outputs, active, columns=columns,
                         vmap_method="expand_dims")

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def close(self) -> None:
        self._finalizer()


def _point(solution) -> jax.Array:
    """The unknowns of a DcSolution, or unknowns given as they are."""
    return float64(getattr(solution, "x", solution), "operating point")


class _Linear(NamedTuple):
    """The linear entries (rows, cols) and how their values follow from the elements."""

    rows: np.ndarray
    cols: np.ndarray
    signs: np.ndarray  # per entry +1 / -1
    kinds: tuple[int, int, int]  # entries of resistors, capacitors, voltage sources
    shunts: int  # then one diagonal entry per voltage unknown: a shunt to ground


def _stamp(plus, minus) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Rows, columns and signs of a two-terminal conductance: +(p,p) -(p,m) -(m,p) +(m,m)."""
    rows = np.stack([plus, plus, minus, minus], axis=1).ravel()
    cols = np.stack([plus, minus, plus, minus], axis=1).ravel()
    signs = np.tile([1.0, -1.0, -1.0, 1.0], len(plus))
    return rows, cols, signs


def _linear_entries(numbering: _numbering.Numbering) -> _Linear:
    (rp, rm), (cp, cm) = numbering.ends["resistors"], numbering.ends["capacitors"]
    vp, vm = numbering.ends["voltage_sources"]
    b = numbering.branches
    voltages = np.arange(numbering.num_unknowns - len(b))
    parts = [_stamp(rp, rm), _stamp(cp, cm),
             (np.stack([vp, vm, b, b], axis=1).ravel(), np.stack([b, b, vp, vm], axis=1).ravel(),
              np.tile([1.0, -1.0, 1.0, -1.0], len(b))),
             (voltages, voltages, np.ones(len(voltages)))]
    rows, cols, signs = (np.concatenate([p[i] for p in parts]) for i in range(3))
    return _Linear(rows.astype(np.int32), cols.astype(np.int32), signs,
                   (4 * len(rp), 4 * len(cp), 4 * len(b)), len(voltages))


class PreparedCircuit:
    """A Circuit with its devices set up and its unknowns numbered (see Circuit.prepare).
    Everything that evaluates works under jit; close() frees the devices and the engine's
    circuits (a with block does it too)."""

    # circuit: the Circuit described (not imported: Circuit.prepare makes this, so the
    # arrow points from there to here).
    def __init__(self, circuit, *, on_error: str = "raise"):
        self.circuit = circuit
        self.batches = {}
        try:
            for group in circuit.groups:
                self.batches[group.name] = group.model.prepare(group.rows, on_error=on_error)
            self.elements = {"resistors": circuit.resistors, "capacitors": circuit.capacitors,
                             "voltage_sources": circuit.voltage_sources,
                             "current_sources": circuit.current_sources}
            self.numbering = _numbering.number(circuit, list(self.batches.values()),
                                               self.elements)
            _numbering.check_source_loops(self.numbering, self.elements["voltage_sources"])
            self._linear = _linear_entries(self.numbering)
            self._engines: dict[int, _EngineCircuit] = {}
            self._solvers: dict[int, _klu.SparseLU] = {}
            # What derivatives of the small-signal quantities reuse: the devices' geometry
            # and devices set up with a parameter stepped (see _small_signal).
            self._derivatives: dict = {}
            self._lock = threading.Lock()
            self.rows, self.cols, self.diagonal, self.linear_slots = \
                self._engine(ANALYSES["dc"]).pattern()
        except BaseException:
            self.close()
            raise

    # ---- sizes and names ----

    @property
    def num_unknowns(self) -> int:
        return self.numbering.num_unknowns

    @property
    def num_nonzeros(self) -> int:
        return len(self.rows)

    @property
    def num_devices(self) -> int:
        return sum(b.num_devices for b in self.batches.values())

    @functools.cached_property
    def unknown_names(self) -> tuple[str, ...]:
        """Circuit nodes by name, internal nodes as '<group>[<device>]:<node>', voltage-source
        branch currents as '<source>:branch'."""
        names, groups = list(self.batches), list(self.batches.values())
        internal = [f"{names[g]}[{d}]:{groups[g].model.nodes[j].name}"
                    for g, d, j in self.numbering.internal]
        branches = [f"{name}:branch" for name in self.elements["voltage_sources"].names]
        return (*self.numbering.node_names, *internal, *branches)

    @functools.cached_property
    def _index(self) -> dict[str, int]:
        return {name: k for k, name in enumerate(self.unknown_names)}

    def unknown(self, name: str) -> int:
        """The unknown of a node ('out'), an internal node or a source's branch ('vdd' or
        'vdd:branch' for the current through voltage source vdd)."""
        given, name = name, self.numbering.aliases.get(name, name)
        if name == self.circuit.ground:
            raise KeyError(f"{given!r} is ground: its voltage is 0, not an unknown")
        for key in (name, f"{name}:branch"):
            if key in self._index:
                return self._index[key]
        raise KeyError(f"no node, internal node or voltage source named {name!r}")

    @property
    def num_voltage_unknowns(self) -> int:
        """Unknowns that are voltages (nodes and internal nodes); branch currents follow."""
        return self.num_unknowns - len(self.numbering.branches)

    # ---- the engine's circuits ----

    def _engine(self, analysis: int) -> _EngineCircuit:
        with self._lock:
            if analysis not in self._engines:
                batches = [b.for_analysis(analysis) for b in self.batches.values()]
                engine = _EngineCircuit(batches, self.numbering.node_maps, self.num_unknowns,
                                        self._linear.rows, self._linear.cols)
                if self._engines and not np.array_equal(engine.pattern()[0], self.rows):
                    engine.close()
                    raise RuntimeError("the devices set up for another analysis collapse "
                                       "other nodes; the circuit cannot share one pattern")
                self._engines[analysis] = engine
            return self._engines[analysis]

    def _live(self) -> None:
        if any(b.closed for b in self.batches.values()) or any(
                e.closed for e in self._engines.values()):
            raise RuntimeError("this circuit is closed (or one of its batches was): prepare it "
                               "again")

    # ---- values of the linear elements and sources ----

    def linear_values(self, resistances=None, capacitances=None, shunt=0.0):
        """(linear G values, linear C values) for the linear entries, from the resistors'
        ohms, the capacitors' farads (the circuit's own when None) and a shunt conductance
        from every voltage unknown to ground (gshunt, gmin stepping); all may be traced."""
        ohms = self.elements["resistors"].values if resistances is None else resistances
        farads = self.elements["capacitors"].values if capacitances is None else capacitances
        ohms, farads = jnp.asarray(ohms, jnp.float64), jnp.asarray(farads, jnp.float64)
        nr, nc, nv = self._linear.kinds
        shunts = self._linear.shunts
        signs = jnp.asarray(self._linear.signs)
        g = jnp.concatenate([jnp.repeat(1.0 / ohms, 4), jnp.zeros(nc), jnp.ones(nv),
                             jnp.broadcast_to(jnp.asarray(shunt, jnp.float64), (shunts,))])
        c = jnp.concatenate([jnp.zeros(nr), jnp.repeat(farads, 4), jnp.zeros(nv + shunts)])
        return g * signs, c * signs

    def with_shunt(self, linear_g, shunt):
        """linear_g with the shunt entries set to shunt (see linear_values)."""
        return linear_g.at[len(self._linear.rows) - self._linear.shunts:].set(shunt)

    def source_vector(self, voltages=None, currents=None) -> jax.Array:
        """The independent sources' part of the residual (U,): -V on each voltage source's
        branch row, +I / -I at a current source's plus / minus node. None: the dc values."""
        vs, cs = self.elements["voltage_sources"], self.elements["current_sources"]
        volts = jnp.asarray(vs.values if voltages is None else voltages, jnp.float64)
        amps = jnp.asarray(cs.values if currents is None else currents, jnp.float64)
        plus, minus = self.numbering.ends["current_sources"]
        size = self.num_unknowns
        out = jnp.zeros(size).at[self.numbering.branches].add(-volts)
        out = out.at[np.where(plus < 0, size, plus)].add(amps, mode="drop")
        return out.at[np.where(minus < 0, size, minus)].add(-amps, mode="drop")

    @functools.cached_property
    def source_table(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The sources as the engine's transient takes them: (targets (S, 2): the rows where
        each source adds +value and -value, -1 for none; waveform rows (S, 8); points
        (P, 2) of the piecewise-linear ones), voltage sources first."""
        vs, cs = self.elements["voltage_sources"], self.elements["current_sources"]
        plus, minus = self.numbering.ends["current_sources"]
        targets = np.concatenate([
            np.stack([np.full(len(vs), -1), self.numbering.branches], axis=1),
            np.stack([plus, minus], axis=1)]).astype(np.int32).reshape(-1, 2)
        waveforms = self.circuit.waveforms
        rows, points = _waveforms.table([
            (vs.names, vs.values, waveforms["voltage_sources"]),
            (cs.names, cs.values, waveforms["current_sources"])])
        return targets, rows, points

    def ac_excitation(self) -> np.ndarray:
        """The right-hand side of the small-signal system for the sources' ac magnitudes."""
        out = np.zeros(self.num_unknowns + 1, complex)
        vs, cs = self.elements["voltage_sources"], self.elements["current_sources"]
        out[self.numbering.branches] += vs.ac
        plus, minus = self.numbering.ends["current_sources"]
        np.add.at(out, plus, -cs.ac)
        np.add.at(out, minus, cs.ac)
        return out[:-1]

    # ---- evaluation ----

    def evaluate(self, x, *, states=None, limiting: bool = False, first_iteration=False,
                 analysis: str | int = "dc", time=(0.0, 0.0), resistances=None,
                 capacitances=None, params=None) -> CircuitEvaluation:
        """Every device and linear element at the unknowns x, summed onto the pattern (see
        CircuitEvaluation). states: the devices' states from the previous evaluation (None:
        zeros); limiting and first_iteration as in Model.evaluate_limited; time: (t, dt)
        handed to the models (may be traced; DC and AC run at 0); params: device parameter
        values as in solve_dc. Works under jit; under vmap the points go to the engine in
        one call and are evaluated in parallel; not differentiable (a derivative is refused
        with a message saying what to use instead)."""
        self._live()
        columns, values, _ = self._parameters(params)
        return self._evaluate(x, states, limiting, first_iteration, analysis, time,
                              resistances, capacitances, columns, values)

    def _evaluate(self, x, states, limiting, first_iteration, analysis, time, resistances,
                  capacitances, columns: Columns, values) -> CircuitEvaluation:
        engine = self._engine(analysis_code(analysis))
        x = float64(x, "unknowns")
        if x.shape != (self.num_unknowns,):
            raise ValueError(f"x must have shape ({self.num_unknowns},), got {x.shape}")
        states = jnp.zeros(engine.sizes["states"]) if states is None else float64(states, "states")
        g, c = self.linear_values(resistances, capacitances)
        time = jnp.broadcast_to(jnp.asarray(time, jnp.float64), (2,))
        out = refusing(engine.call(columns), _EVALUATE)(
            limiting_mode(limiting, first_iteration), values[None], time[None], x[None],
            g[None], c[None], states[None])
        return jax.tree.map(lambda o: o[0], out)

    def dense(self, values) -> jax.Array:
        """Pattern values (nnz,) as the dense (U, U) matrix: for small circuits and checks."""
        size = self.num_unknowns
        return jnp.zeros((size, size), jnp.result_type(values)).at[self.rows, self.cols].set(values)

    def solver(self, analysis: str | int = "dc") -> _klu.SparseLU:
        """Sparse LU solves with matrices on the pattern (KLU in the engine; its
        factorizations kept per analysis, so that a Newton run and an AC sweep each reuse
        their own pivots). The solutions differentiate in the values and the right-hand
        side, the adjoint being a transposed solve."""
        code = analysis_code(analysis)
        engine = self._engine(code)
        with self._lock:
            if code not in self._solvers:
                self._solvers[code] = _klu.SparseLU(engine.circuit_id, self.num_unknowns,
                                                    self.num_nonzeros, self.rows, self.cols)
            return self._solvers[code]

    @property
    def lu(self) -> _klu.SparseLU:
        """The DC solver (see solver)."""
        return self.solver("dc")

    # ---- analyses ----

    @functools.cached_property
    def _structure(self) -> str:
        """What an analysis traces from the circuit itself (see _cache)."""
        return _cache.structure(self)

    def solve_dc(self, x0=None, *, voltages=None, currents=None, resistances=None,
                 params=None, **options) -> "_dc.DcSolution":
        """The DC operating point (see DcOptions for the options: tolerances, max_step,
        gshunt, limiting, stepping, solver). x0: the start (zeros); voltages, currents: the
        sources' dc values (the circuit's when None), resistances: the linear resistors'
        ohms; params: device parameters {group: {parameter: one value per device, or one
        for all}} at any values (the set-up's when not given); all may be traced, and a
        vmap over any of them solves the instances in one engine call per Newton run, in
        parallel. Works under jit; the result says whether it converged and, if not, why
        (DcSolution.message()). A parameter value that changes which of a device's nodes
        collapse is refused, naming the device: the unknowns were numbered for the set-up's.

        The solution's x is differentiable (jvp, vjp, grad, and again: the derivative of
        a derivative; implicitly, one sparse solve) with respect to voltages, currents,
        resistances and the real parameters in params, at the values given, e.g.
        jax.grad(lambda w: circuit.solve_dc(params={"mn": {"W": w}}).voltage("out"))(
        circuit.parameter_values("mn", "W")). The solution keeps the resistances and
        params it was solved with: ac and noise at it take them by default."""
        self._live()
        options.setdefault("limiting", all(b.model.limiting_available
                                           for b in self.batches.values()))
        settings = _dc.DcOptions(**options)
        given = (x0, voltages, currents, resistances, params)
        x0 = jnp.zeros(self.num_unknowns) if x0 is None else float64(x0, "x0")
        if x0.shape != (self.num_unknowns,):
            raise ValueError(f"x0 must have shape ({self.num_unknowns},), got {x0.shape}")
        volts, amps, ohms = self._values(voltages, currents, resistances)
        params, wrt = self._given(params)
        if _cache.concrete(given):
            out = _cache.run(self, "dc", (settings, wrt), (("circuit", 0),),
                             functools.partial(_solve_dc, settings, wrt), x0, volts, amps,
                             ohms, params)
        else:
            out = _solve_dc(settings, wrt, self, x0, volts, amps, ohms, params)
        return dataclasses.replace(out, circuit=self)

    def _values(self, voltages, currents, resistances):
        """The sources' and resistors' values as float64 arrays (the circuit's when None)."""
        given = {"voltage_sources": voltages, "current_sources": currents,
                 "resistors": resistances}
        return [self._values_of(kind, values) for kind, values in given.items()]

    def _values_of(self, kind: str, values):
        """One kind of element's values as a float64 array (the circuit's when None)."""
        own = self.elements[kind].values
        values = own if values is None else values
        values = float64(values, kind.replace("_", " "))
        try:
            return jnp.broadcast_to(values, own.shape)
        except ValueError:
            raise ValueError(f"{kind.replace('_', ' ')}: {values.shape} values do not fit "
                             f"{len(own)} elements") from None

    def parameter_values(self, group: str, name: str) -> np.ndarray:
        """A device parameter's values in a group as the devices were set up (NaN where
        left to the model's default: give it a value to differentiate with respect to it)."""
        batch = self.batches[group]
        return np.asarray(batch._rows[:, batch.model.parameter(name).index])

    def _parameters(self, params):
        """(columns, values, by group) of params={group: {parameter: values}}: the static
        columns, their values one after the other (devices of each), and {group: {name of
        the parameter: values (devices,)}}; the values may be traced."""
        if params is None:
            return Columns(), jnp.zeros(0), {}
        if not isinstance(params, Mapping):
            raise TypeError("params must map device groups to {parameter: values}, got "
                            f"{type(params).__name__}")
        groups = list(self.batches)
        pairs, group_names, names, columns, by_group = [], [], [], [], {}
        for group, given in params.items():
            if group not in self.batches:
                raise KeyError(f"no device group named {group!r}; the circuit has "
                               f"{', '.join(map(repr, groups))}")
            if not isinstance(given, Mapping):
                raise TypeError(f"params[{group!r}] must map parameter names to values, got "
                                f"{type(given).__name__}")
            batch = self.batches[group]
            for name, values in given.items():
                parameter = batch.model._table.settable(name)
                if parameter.type not in ("real", "int"):
                    raise TypeError(f"{group}: {parameter.name!r} is a {parameter.type} "
                                    f"parameter: only numbers can be given as values")
                if (groups.index(group), parameter.index) in pairs:
                    raise ValueError(f"{group}: parameter {parameter.name!r} is given twice")
                column = float64(values, f"{group}: {parameter.name}")
                if column.ndim > 1 or column.size not in (1, batch.num_devices):
                    raise ValueError(f"{group}: {parameter.name} takes one value per device "
                                     f"({batch.num_devices}) or one for all, got shape "
                                     f"{column.shape}")
                column = jnp.broadcast_to(column.reshape(-1), (batch.num_devices,))
                pairs.append((groups.index(group), parameter.index))
                group_names.append(group)
                names.append(parameter.name)
                columns.append(column)
                by_group.setdefault(group, {})[parameter.name] = column
        values = jnp.concatenate(columns) if columns else jnp.zeros(0)
        return Columns(tuple(pairs), tuple(group_names), tuple(names)), values, by_group

    def _given(self, params):
        """(values, wrt) of params={group: {parameter: values}}: {group: {name: values
        (devices,)}} by the parameters' own names, and the static (group, names) pairs."""
        _, _, by_group = self._parameters(params)
        return by_group, tuple((group, tuple(names)) for group, names in by_group.items())

    def _columns_of(self, by_group) -> tuple[Columns, jax.Array]:
        """The engine's columns and their values for parameter values by group (see
        _given; traced values too)."""
        groups = list(self.batches)
        pairs, group_names, names, values = [], [], [], []
        for group, given in by_group.items():
            model = self.batches[group].model
            for name, column in given.items():
                pairs.append((groups.index(group), model.parameter(name).index))
                group_names.append(group)
                names.append(name)
                values.append(jnp.asarray(column, jnp.float64))
        values = jnp.concatenate(values) if values else jnp.zeros(0)
        return Columns(tuple(pairs), tuple(group_names), tuple(names)), values

    def _small_signal_inputs(self, solution, resistances, capacitances, params):
        """(x, ohms, farads, params, wrt) of an analysis at solution: the resistances and
        params the solution was solved with unless given."""
        x = _point(solution)
        if x.shape != (self.num_unknowns,):
            raise ValueError(f"the operating point must have shape ({self.num_unknowns},), "
                             f"got {x.shape}")
        if resistances is None:
            resistances = getattr(solution, "resistances", None)
        if params is None:
            params = getattr(solution, "params", None)
        ohms = self._values_of("resistors", resistances)
        farads = self._values_of("capacitors", capacitances)
        params, wrt = self._given(params)
        return x, ohms, farads, params, wrt

    def ac(self, solution, frequencies, *, excitation=None, resistances=None,
           capacitances=None, params=None, solver: str = "klu"):
        """The small-signal response at the operating point (a DcSolution or unknowns x) to
        the sources' ac magnitudes (or excitation: a right-hand side per unknown), at every
        frequency: AcSolution with x (frequencies, unknowns) complex. The devices are
        evaluated as loaded for AC at that point; G + jwC shares the DC pattern and its
        symbolic analysis. resistances, capacitances: the linear elements' values (a
        DcSolution's resistances by default, then the circuit's); params as in solve_dc (a
        DcSolution's by default).

        Differentiable (jvp, grad; first derivatives) with respect to the operating point
        (so, through a DcSolution, to the sources' values), the linear elements, the
        device parameters in params, the frequencies and the excitation: the adjoint is
        one transposed complex solve per frequency, and the devices' G and C move with the
        point and the parameters by central differences of their own derivatives (see
        kelmon_jax.circuits._small_signal). Maps under vmap."""
        self._live()
        given = (solution, frequencies, excitation, resistances, capacitances, params)
        x, ohms, farads, params, wrt = self._small_signal_inputs(solution, resistances,
                                                                 capacitances, params)
        rhs = self.ac_excitation() if excitation is None else excitation
        rhs = jnp.broadcast_to(jnp.asarray(rhs, jnp.complex128), (self.num_unknowns,))
        frequencies = _ac.frequencies(frequencies)
        if _cache.concrete(given):
            out = _cache.run(self, "ac", (solver, wrt), (("circuit", _ac.AC),),
                             functools.partial(_ac_analysis, solver, wrt), x, frequencies, rhs,
                             ohms, farads, params)
        else:
            out = _ac_analysis(solver, wrt, self, x, frequencies, rhs, ohms, farads, params)
        return dataclasses.replace(out, circuit=self)

    def noise(self, solution, frequencies, output: str, *, temperature: float | None = None,
              resistances=None, capacitances=None, params=None, solver: str = "klu"):
        """The noise density at `output` (a node, or a source's branch current) per
        frequency, with each device's and each linear resistor's contribution, by one
        transposed solve per frequency. temperature: of the linear resistors' thermal noise
        (4kT/R), by default the first model's; resistances, capacitances, params as in ac.
        Differentiable as ac is (the devices' noise densities move with the point and the
        parameters too; not with the frequencies)."""
        self._live()
        given = (solution, frequencies, resistances, capacitances, params)
        if temperature is None:
            temperature = next((b.model.temperature for b in self.batches.values()), 300.15)
        x, ohms, farads, params, wrt = self._small_signal_inputs(solution, resistances,
                                                                 capacitances, params)
        frequencies = _ac.frequencies(frequencies)
        static = (self.unknown(output), float(temperature), solver, wrt)
        excitation = jnp.asarray(self.ac_excitation())
        if _cache.concrete(given):
            roles = (("circuit", _ac.AC),) + tuple(
                ("handle", k, _ac.AC) for k, batch in enumerate(self.batches.values())
                if batch.model.noise_sources)
            return _cache.run(self, "noise", static, roles,
                              functools.partial(_noise_analysis, *static), x, frequencies, ohms,
                              farads, excitation, params)
        return _noise_analysis(*static, self, x, frequencies, ohms, farads, excitation, params)

    def device_name(self, device: int) -> str:
        """A device by its index in circuit order: '<group>[<index>]' and its terminals."""
        for (name, batch), group in zip(self.batches.items(), self.circuit.groups):
            if device < batch.num_devices:
                return f"{name}[{device}] ({', '.join(group.terminals[device])})"
            device -= batch.num_devices
        return f"device {device}"

    def explain(self, solution) -> str:
        """A solution's status in words, naming the unknown or device concerned."""
        status, problem = int(solution.status), int(solution.problem)
        steps = (f" (after {int(solution.gmin_steps)} gmin steps and "
                 f"{int(solution.source_steps)} source steps)")
        done = f"{int(solution.iterations)} Newton iterations" + steps
        if status == _dc.CONVERGED:
            return "converged in " + done
        if status == _dc.SINGULAR:
            return (f"singular matrix: unknown {self.unknown_names[problem]!r} floats (its row "
                    f"or column of the Jacobian is empty) after " + done)
        if status in (_dc.NOT_FINITE, _dc.FATAL) and problem >= 0:
            return (f"{_dc.STATUS_TEXT[status]}: {self.device_name(problem)} after " + done)
        if status == _dc.NO_CONVERGENCE and 0 <= problem < self.num_unknowns:
            return (f"{_dc.STATUS_TEXT[status]} (unknown {self.unknown_names[problem]!r} "
                    f"moves most, at {float(solution.x[problem]):.4g}) after " + done)
        return f"{_dc.STATUS_TEXT[status]} after " + done

    # ---- lifetime ----

    def close(self) -> None:
        for key, entry in getattr(self, "_derivatives", {}).items():
            if key[0] == "stepped":
                entry[0].close()
                entry[1].close()
        for engine in getattr(self, "_engines", {}).values():
            engine.close()
        for batch in self.batches.values():
            batch.close()

    def __enter__(self) -> "PreparedCircuit":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"PreparedCircuit(unknowns={self.num_unknowns}, devices={self.num_devices}, "
                f"nonzeros={self.num_nonzeros})")


# ---- the analyses' bodies: what _cache compiles once per structure ----------------------------

def _solve_dc(settings, wrt, pc, x0, volts, amps, ohms, params):
    # The solution does not move with its start: no derivative flows from x0.
    states = jnp.zeros(pc._engine(0).sizes["states"])
    g, c = pc.linear_values(jax.lax.stop_gradient(ohms))
    columns, values = pc._columns_of(jax.lax.stop_gradient(params))
    solution = _dc.solve(pc, settings, jax.lax.stop_gradient(x0), jax.lax.stop_gradient(
        pc.source_vector(volts, amps)), g, c, states, columns, values)
    x = _gradient.implicit_solution(pc, wrt, solution.x, volts, amps, ohms, params)
    return dataclasses.replace(solution, x=x, resistances=ohms, params=params, circuit=None)


def _ac_analysis(solver, wrt, pc, x, frequencies, rhs, ohms, farads, params):
    out = _ac.ac(pc, x, frequencies, rhs, solver, pc.linear_values(ohms, farads), params, wrt)
    return dataclasses.replace(out, circuit=None)


def _noise_analysis(output, temperature, solver, wrt, pc, x, frequencies, ohms, farads,
                    excitation, params):
    return _ac.noise(pc, x, frequencies, output, temperature, solver,
                     pc.linear_values(ohms, farads), ohms, excitation, params, wrt)
