"""The devices' small-signal quantities at an operating point, differentiable once with
respect to the unknowns x and the device parameters named in params=: G and C on the
circuit's pattern (the Jacobian of DC, the matrices of AC) and the noise sources'
densities.

The libraries give currents, charges and their first derivatives (G, C), never the
derivatives of G, C or the densities, so those come from central differences of the
devices' own evaluations, every device at once. A device's entries depend only on its
own node voltages: stepping, in every device together, the model nodes that sit on the
device's k-th distinct unknown gives each device's derivative in that unknown, so that
2 K evaluations of every device (K: the most unknowns one device touches, 4 to 6 for a
MOSFET) give dG/dx for the whole circuit; dx then enters through one gather and one
scatter, and the reverse mode is their transpose. A parameter is stepped by devices set
up once more on either side of the value they were set up with (prepared on first use
and kept with the circuit): two evaluations give dG/dp of every device.

What the central differences cannot give, second derivatives of these quantities (the
third of the currents), is refused with a message."""
from __future__ import annotations

import functools
from typing import NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

from ..devices import _noise, _targets
from ..devices._arrays import is_zero as _is_zero, refusing
from ._mapping import folded

# Volts: the truncation error of a central difference of an exponential device at its
# thermal voltage, (h / 26 mV)^2 / 6, is 1e-9; its rounding about 1e-16 vt / h.
VOLTAGE_STEP = 2e-6
# cbrt(DBL_EPSILON), as the engine steps parameters for their sensitivities.
RELATIVE_STEP = 6.0554544523933395e-06

THIRD_ORDER = (
    "kelmon differentiates the devices' small-signal matrices and noise densities once (by "
    "central differences of the devices' own first derivatives): a second derivative of an "
    "AC or noise result with respect to the operating point or the device parameters is not "
    "available. Differentiate once, or take a central difference of the first derivative "
    "over whole analyses")


def _constant(function):
    """function(*arrays) whose derivative is refused (see THIRD_ORDER)."""
    return refusing(function, THIRD_ORDER)


class Geometry(NamedTuple):
    """Where one group's devices sit: per device its distinct unknowns (D, K), padded with
    the unknowns' count; per k the model nodes on the k-th (K, D, N) as 1.0; the pattern
    slot of every resistive (D, Eg) and reactive (D, Ec) entry, nnz where it drops."""

    unknowns: np.ndarray
    masks: np.ndarray
    g_slots: np.ndarray
    c_slots: np.ndarray


def _slots(pc, node_map: np.ndarray, rows: np.ndarray, cols: np.ndarray) -> np.ndarray:
    size, nnz = pc.num_unknowns, pc.num_nonzeros
    devices = np.arange(node_map.shape[0])[:, None]
    r = np.where(rows >= 0, node_map[devices, np.maximum(rows, 0)], -1)
    c = np.where(cols >= 0, node_map[devices, np.maximum(cols, 0)], -1)
    kept = (rows >= 0) & (cols >= 0) & (r >= 0) & (c >= 0)
    keys = pc.rows.astype(np.int64) * size + pc.cols
    wanted = np.where(kept, r.astype(np.int64) * size + c, 0)
    slots = np.searchsorted(keys, wanted)
    found = kept & (slots < nnz) & (keys[np.minimum(slots, nnz - 1)] == wanted)
    if not np.array_equal(found, kept):
        raise RuntimeError("kelmon: a device entry is missing from the circuit's pattern")
    return np.where(kept, slots, nnz).astype(np.int32)


def geometry(pc, group: int, analysis: int) -> Geometry:
    key = ("geometry", group, analysis)
    if key not in pc._derivatives:
        node_map = np.asarray(pc.numbering.node_maps[group])
        batch = list(pc.batches.values())[group].for_analysis(analysis)
        devices, nodes = node_map.shape
        distinct = [np.unique(row[row >= 0]) for row in node_map]
        width = max((len(d) for d in distinct), default=0)
        unknowns = np.full((devices, width), pc.num_unknowns, np.int32)
        masks = np.zeros((width, devices, nodes))
        for d, values in enumerate(distinct):
            unknowns[d, :len(values)] = values
            for k, value in enumerate(values):
                masks[k, d] = node_map[d] == value
        pattern = batch.pattern
        pc._derivatives[key] = Geometry(
            unknowns, masks, _slots(pc, node_map, pattern.conductance_rows,
                                    pattern.conductance_cols),
            _slots(pc, node_map, pattern.capacitance_rows, pattern.capacitance_cols))
    return pc._derivatives[key]


def device_voltages(pc, group: int, x) -> jax.Array:
    node_map = pc.numbering.node_maps[group]
    return jnp.where(node_map >= 0, x[np.maximum(node_map, 0)], 0.0)


def _voltage_differences(quantity, geo: Geometry, voltages):
    """Per k: (quantity(voltages + h mask_k) - quantity(voltages - h mask_k)) / 2h, every
    shift in one evaluation of all devices (quantity takes (M, D, N))."""
    steps = VOLTAGE_STEP * jnp.asarray(geo.masks)
    out = quantity(jnp.concatenate([voltages + steps, voltages - steps]))
    width = geo.masks.shape[0]
    return jax.tree.map(lambda o: (o[:width] - o[width:]) / (2 * VOLTAGE_STEP), out)


def stepped(pc, group: str, analysis: int, name: str):
    """(devices set up at p + h, at p - h, the central steps' widths (D,), the forward
    steps' widths (D,)) for parameter name of a group, p being the value each device was
    set up with; prepared once per circuit."""
    key = ("stepped", group, analysis, name)
    with pc._lock:
        if key in pc._derivatives:
            return pc._derivatives[key]
    base = pc.batches[group]
    model = base.model.for_analysis(analysis)
    index = model.parameter(name).index
    values = np.asarray(base._rows[:, index])
    if np.isnan(values).any():
        raise ValueError(f"{group}: {name} is left to the model's default in some devices; give "
                         f"it a value when describing the circuit to differentiate with respect "
                         f"to it")
    h = RELATIVE_STEP * np.where(values != 0, np.abs(values), 1.0)
    sides, own = [], base.for_analysis(analysis)
    for sign in (1.0, -1.0):
        rows = base._rows.copy()
        rows[:, index] = values + sign * h
        batch = model.prepare(rows, on_error="ignore")
        sides.append(batch)
        if len(batch.setup_errors) > len(own.setup_errors) or not np.array_equal(
                batch.node_targets, own.node_targets):
            for side in sides:
                side.close()
            raise ValueError(f"{group}: a step of {name} by {RELATIVE_STEP:.1e} of its value "
                             f"crosses a bound or changes how a device collapses its nodes: no "
                             f"derivative there")
    entry = (sides[0], sides[1], (values + h) - (values - h), (values + h) - values)
    with pc._lock:
        kept = pc._derivatives.setdefault(key, entry)
    if kept is not entry:  # another thread prepared them first
        for side in sides:
            side.close()
    return kept


class _SparseValues(NamedTuple):
    conductance_values: jax.Array
    capacitance_values: jax.Array


class Devices(NamedTuple):
    """A group's devices for the differences here (evaluate, sparse, noise): its prepared
    batch (the values it was set up with) or, where parameters are given values, devices
    set up from rows holding them in every evaluation (slower; traced values too). Which
    one serves is decided when the values are known: at trace time when they are
    concrete, else at run time (same: whether they are the set-up's). The rows are built
    only where they serve: a group's rows are megabytes, and building them at every
    evaluation costs more than the devices' evaluation at the set-up's values."""

    batch: object  # the prepared batch for the analysis
    model: object  # its model, for the evaluations from rows
    given: dict | None  # {name: values} given; None: none given
    same: object  # True, False or a traced bool: the values given are the set-up's

    @property
    def operand(self):
        return () if self.given is None else (self.given, jnp.asarray(self.same))

    def at(self, operand):
        """These devices with their arrays from operand (see at_values)."""
        if self.given is None:
            return self
        given, same = operand
        return self._replace(given=given, same=self.same if isinstance(self.same, bool) else same)

    def rows(self) -> jax.Array:
        """The set-up rows with the values given."""
        rows = jnp.asarray(self.batch._rows)
        for name, values in self.given.items():
            rows = rows.at[:, self.model.parameter(name).index].set(values)
        return rows

    def either(self, prepared, from_rows):
        """prepared(batch) or from_rows(model, rows), as the values given decide."""
        if self.given is None or self.same is True:
            return prepared(self.batch)
        if self.same is False:
            return from_rows(self.model, self.rows())
        return jax.lax.cond(self.same, lambda: prepared(self.batch),
                            lambda: from_rows(self.model, self.rows()))

    def evaluate(self, voltages):
        return self.either(lambda b: b.evaluate(voltages),
                           lambda m, rows: m.evaluate(voltages, rows))

    def sparse(self, voltages):
        pattern = self.batch.pattern

        def from_rows(model, rows):
            out = model.evaluate(voltages, rows)
            return _SparseValues(
                _pattern_entries(out.conductances, pattern.conductance_rows,
                                 pattern.conductance_cols),
                _pattern_entries(out.capacitances, pattern.capacitance_rows,
                                 pattern.capacitance_cols))

        def prepared(batch):
            out = batch.sparse(voltages)
            return _SparseValues(out.conductance_values, out.capacitance_values)

        return self.either(prepared, from_rows)

    def sparse_at(self, voltages, time) -> "Sparse":
        """Currents, charges (D, N) and the pattern's entries (D, E) at voltages and time."""
        pattern = self.batch.pattern

        def from_rows(model, rows):
            out = model.evaluate(voltages, rows, time=time)
            return Sparse(out.currents, out.charges,
                          _pattern_entries(out.conductances, pattern.conductance_rows,
                                           pattern.conductance_cols),
                          _pattern_entries(out.capacitances, pattern.capacitance_rows,
                                           pattern.capacitance_cols))

        def prepared(batch):
            out = batch.sparse(voltages, time=time)
            return Sparse(out.currents, out.charges, out.conductance_values,
                          out.capacitance_values)

        return self.either(prepared, from_rows)

    def residual(self, voltages, time):
        """Currents and charges (D, N) at voltages and time ((t, dt) as Model.evaluate)."""
        out = self.either(lambda b: b.residual(voltages, time=time),
                          lambda m, rows: m.residual(voltages, rows, time=time))
        return out.currents, out.charges

    def noise(self, voltages, frequencies):
        return self.either(lambda b: b.noise(voltages, frequencies),
                           lambda m, rows: m.noise(voltages, frequencies, rows))


class Sparse(NamedTuple):
    """A group's devices at one point: their own outputs, before any summing."""

    currents: jax.Array  # (D, N)
    charges: jax.Array  # (D, N)
    conductance_values: jax.Array  # (D, Eg)
    capacitance_values: jax.Array  # (D, Ec)


def _pattern_entries(matrices, rows: np.ndarray, cols: np.ndarray):
    """Each device's (.., D, N, N) matrix at its own pattern's entries (D, E), so that the
    entries scatter-added through the pattern give the matrix back: entries that
    collapsing put on one place share it, so the place's value goes to the first of them
    and the others hold zero (each holding it would count it once per entry)."""
    nodes = matrices.shape[-1]
    flat = matrices.reshape(*matrices.shape[:-2], nodes * nodes)
    index = np.maximum(rows, 0) * nodes + np.maximum(cols, 0)
    values = jnp.take_along_axis(
        flat, jnp.asarray(index.reshape((1,) * (flat.ndim - 2) + index.shape)), axis=-1)
    return jnp.where(_first_on_their_place(rows, cols, nodes), values, 0.0)


def _first_on_their_place(rows: np.ndarray, cols: np.ndarray, nodes: int) -> np.ndarray:
    """(D, E) bools: entry e is the first of device d's entries at its (row, column) and
    lands somewhere (not -1)."""
    places = np.where((rows >= 0) & (cols >= 0), rows * nodes + cols, -1)
    order = np.argsort(places, axis=1, kind="stable")
    ordered = np.take_along_axis(places, order, axis=1)
    leads = np.ones(places.shape, bool)
    leads[:, 1:] = ordered[:, 1:] != ordered[:, :-1]
    first = np.zeros(places.shape, bool)
    np.put_along_axis(first, order, leads, axis=1)
    return first & (places >= 0)


def _same_as_setup(batch, given):
    """Whether the values given are those the batch's devices were set up with: a bool
    when every value is concrete, else a traced one."""
    checks = []
    for name, values in given.items():
        own = np.asarray(batch._rows[:, batch.model.parameter(name).index])
        if isinstance(values, jax.core.Tracer):
            checks.append(jnp.all((values == own) | (jnp.isnan(values) & np.isnan(own))))
        elif not np.array_equal(np.broadcast_to(np.asarray(values, float), own.shape), own,
                                equal_nan=True):
            return False
    return jnp.all(jnp.stack(checks)) if checks else True


def devices(pc, group: str, analysis: int, given=None) -> Devices:
    """A group's devices for `analysis` at the parameter values given ({name: values}; the
    set-up's when None or empty); see Devices."""
    batch = pc.batches[group]
    own = batch.for_analysis(analysis)
    model = batch.model.for_analysis(analysis)
    if not given:
        return Devices(own, model, None, True)
    return Devices(own, model, {name: jnp.asarray(values, jnp.float64)
                                for name, values in given.items()}, _same_as_setup(batch, given))


def at_values(function, group_devices: Devices, voltages):
    """function(devices, voltages) with its derivative refused (see THIRD_ORDER), the
    devices' arrays operands rather than closed-over values."""
    return _constant(lambda v, operand: function(group_devices.at(operand), v))(
        voltages, group_devices.operand)


def parameter_differences(pc, group: str, analysis: int, name: str, quantity, voltages,
                          side: Devices, base=None):
    """d quantity / d parameter name per device (quantity(devices, voltages); side: the
    group's devices), by central differences: of devices set up once on either side of
    their set-up values (prepared with the circuit), or of devices set up from rows on
    either side of the values given. With base (quantity at the values themselves, which
    the caller has from an evaluation it needed anyway), by forward differences from it:
    one evaluation instead of two."""

    def widened(a, b, widths):
        return (a - b) / widths.reshape(-1, *([1] * (a.ndim - 1)))

    def difference(up, down, widths):
        if base is None:
            return jax.tree.map(lambda a, b: widened(a, b, widths), up(), down())
        return jax.tree.map(lambda a, b: widened(a, b, widths), up(), base)

    def prepared(_):
        up, down, central, forward = stepped(pc, group, analysis, name)
        return difference(lambda: quantity(Devices(up, side.model, None, True), voltages),
                          lambda: quantity(Devices(down, side.model, None, True), voltages),
                          central if base is None else forward)

    def from_rows(model, rows):
        values = rows[:, model.parameter(name).index]
        h = RELATIVE_STEP * jnp.where(values != 0, jnp.abs(values), 1.0)

        def at(sign):
            return lambda: quantity(Devices(side.batch, model,
                                            {**side.given, name: values + sign * h}, False),
                                    voltages)

        return difference(at(1.0), at(-1.0),
                          (values + h) - (values - h) if base is None else (values + h) - values)

    if side.same is not False and side.given is not None:
        try:
            stepped(pc, group, analysis, name)
        except ValueError:  # no stepped devices at the set-up: the values given decide
            if side.same is True:
                raise
            return from_rows(side.model, side.rows())
    return side.either(prepared, from_rows)


# ---- G and C on the pattern --------------------------------------------------------------------

def _entries(batch, voltages):
    out = batch.sparse(voltages)
    return out.conductance_values, out.capacitance_values


@functools.partial(jax.custom_jvp, nondiff_argnums=(0, 1, 2))
def matrices(pc, analysis: int, wrt, x, params, linear_g, linear_c):
    """(G, C) values on the pattern at x, the devices set up for `analysis` plus the linear
    entries: differentiable in x, the parameters wrt names ((group, names) pairs; params
    their values by group and name) and the linear values."""
    engine = pc._engine(analysis)
    columns, values = pc._columns_of(params)
    out = jax.tree.map(lambda o: o[0], engine.call(columns)(
        jnp.zeros((1,), jnp.uint32), values[None], jnp.zeros((1, 2)), x[None],
        linear_g[None], linear_c[None], jnp.zeros((1, engine.sizes["states"]))))
    return out.g, out.c


def scatter(pc, slots: np.ndarray, values):
    """values summed onto the pattern at slots (nnz: dropped)."""
    return jnp.zeros(pc.num_nonzeros + 1, values.dtype).at[slots].add(values)[:-1]


def _matrices_jvp(pc, analysis, wrt, primals, tangents):
    x, params, linear_g, linear_c = primals
    dx, dparams, d_linear_g, d_linear_c = tangents
    g, c = matrices(pc, analysis, wrt, x, params, linear_g, linear_c)
    slots = np.where(pc.linear_slots >= 0, pc.linear_slots, pc.num_nonzeros)
    dg = jnp.zeros_like(g) if _is_zero(d_linear_g) else scatter(pc, slots, d_linear_g)
    dc = jnp.zeros_like(c) if _is_zero(d_linear_c) else scatter(pc, slots, d_linear_c)
    names = dict(wrt)
    for k, (group, batch) in enumerate(pc.batches.items()):
        wanted = [] if _is_zero(dparams) else names.get(group, ())
        if _is_zero(dx) and not wanted:
            continue
        own = devices(pc, group, analysis, params.get(group))
        geo = geometry(pc, k, analysis)
        voltages = device_voltages(pc, k, x)
        d_entries_g = jnp.zeros(geo.g_slots.shape)
        d_entries_c = jnp.zeros(geo.c_slots.shape)
        if not _is_zero(dx):
            t_g, t_c = at_values(lambda d, v: _voltage_differences(
                lambda shifted: _entries(d, shifted), geo, v), own, voltages)
            moved = jnp.concatenate([dx, jnp.zeros(1)])[geo.unknowns]  # (D, K)
            d_entries_g += jnp.einsum("kde,dk->de", t_g, moved)
            d_entries_c += jnp.einsum("kde,dk->de", t_c, moved)
        for name in wanted:
            step = dparams[group][name]
            if _is_zero(step):
                continue
            t_g, t_c = at_values(lambda d, v: parameter_differences(
                pc, group, analysis, name, _entries, v, d), own, voltages)
            d_entries_g += t_g * step[:, None]
            d_entries_c += t_c * step[:, None]
        dg += scatter(pc, geo.g_slots.ravel(), d_entries_g.ravel())
        dc += scatter(pc, geo.c_slots.ravel(), d_entries_c.ravel())
    return (g, c), (dg, dc)


matrices.defjvp(_matrices_jvp, symbolic_zeros=True)


# ---- noise densities ---------------------------------------------------------------------------

def _densities(frequencies):
    def quantity(batch, voltages):
        return batch.noise(voltages, frequencies).densities
    return quantity


@functools.partial(jax.custom_jvp, nondiff_argnums=(0, 1, 2))
def densities(pc, analysis: int, wrt, x, params, frequencies):
    """Per device group with noise sources: the densities (D, F, S) at x, differentiable
    in x and the parameters wrt names (see matrices); not in the frequencies."""
    out = {}
    for k, (group, batch) in enumerate(pc.batches.items()):
        if not batch.model.noise_sources:
            continue
        own = devices(pc, group, analysis, params.get(group))
        voltages = device_voltages(pc, k, x)
        rows = _noise.frequency_rows(frequencies, (batch.num_devices,))
        call = _noise_call(len(batch.model.noise_sources))
        out[group] = own.either(
            lambda b: call(_targets.id_operand("handle", b.handle), voltages, rows).densities,
            lambda model, params: model.noise(voltages, frequencies, params).densities)
    return out


@functools.cache
def _noise_call(sources: int):
    """The devices' noise with their batch's handle an operand (see _mapping)."""
    return folded(_noise.noise_id_call(sources))


def _densities_jvp(pc, analysis, wrt, primals, tangents):
    x, params, frequencies = primals
    dx, dparams, d_frequencies = tangents
    if not _is_zero(d_frequencies):
        raise TypeError("kelmon does not differentiate the noise densities with respect to "
                        "the frequencies: differentiate with respect to the operating point, "
                        "the linear elements or the device parameters")
    out = densities(pc, analysis, wrt, x, params, frequencies)
    names = dict(wrt)
    tangent = {}
    for k, (group, batch) in enumerate(pc.batches.items()):
        if group not in out:
            continue
        own = devices(pc, group, analysis, params.get(group))
        quantity = _densities(frequencies)
        voltages = device_voltages(pc, k, x)
        d = jnp.zeros_like(out[group])
        if not _is_zero(dx):
            geo = geometry(pc, k, analysis)
            t = at_values(lambda devs, v: _voltage_differences(
                lambda shifted: quantity(devs, shifted), geo, v), own, voltages)
            moved = jnp.concatenate([dx, jnp.zeros(1)])[geo.unknowns]
            d += jnp.einsum("kdfs,dk->dfs", t, moved)
        for name in ([] if _is_zero(dparams) else names.get(group, ())):
            step = dparams[group][name]
            if _is_zero(step):
                continue
            # Forward differences from the densities already at hand: one evaluation of
            # the stepped devices rather than two.
            t = at_values(lambda devs, v, base=out[group]: parameter_differences(
                pc, group, analysis, name, quantity, v, devs, base=base), own, voltages)
            d += t * step[:, None, None]
        tangent[group] = d
    return out, tangent


densities.defjvp(_densities_jvp, symbolic_zeros=True)
