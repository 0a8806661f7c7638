"""Analyses called outside jit, compiled once per circuit structure and options.

Called with concrete inputs, an analysis (solve_dc, ac, noise, the transient) runs as a
function jitted once per key: the circuit's structure (its models, devices' node maps and
collapsing, pattern, linear entries and sources, not their values), the analysis and its
static options. Everything that differs between two circuits of one structure enters as
an operand: the engine ids of its circuits and prepared batches (bound to the engine calls
through _targets.bound_ids while the function is traced), the sources' and linear
elements' values and the devices' parameters (which live in the engine's set-ups). A
second circuit of the same structure, or a second call, then costs what the compiled
function costs; only a new shape of an input traces again.

Inputs that are tracers (the caller's own jit, vmap or grad) take the analysis inline, so
that derivative and batching rules see the circuit they belong to."""
from __future__ import annotations

import hashlib
import threading
import weakref

import jax
import numpy as np

from ..devices import _targets


def concrete(*trees) -> bool:
    """Whether no leaf of the trees is a tracer."""
    return not any(isinstance(leaf, jax.core.Tracer) for leaf in jax.tree.leaves(trees))


def structure(pc) -> str:
    """A digest of everything an analysis of pc traces from the circuit itself."""
    digest = hashlib.sha256()

    def add(*parts):
        for part in parts:
            if isinstance(part, np.ndarray):
                digest.update(repr((part.dtype.str, part.shape)).encode())
                digest.update(np.ascontiguousarray(part).tobytes())
            else:
                digest.update(repr(part).encode())
            digest.update(b"|")

    numbering, linear = pc.numbering, pc._linear
    add(pc.num_unknowns, pc.num_voltage_unknowns, pc.rows, pc.cols, pc.diagonal,
        pc.linear_slots, linear.rows, linear.cols, linear.signs, linear.kinds, linear.shunts,
        np.asarray(numbering.branches))
    for kind in sorted(numbering.ends):
        add(kind, *(np.asarray(end) for end in numbering.ends[kind]))
    for (name, batch), node_map in zip(pc.batches.items(), numbering.node_maps):
        model = batch.model
        add(name, model.model_id, model.analysis, model.temperature, batch.num_devices,
            np.asarray(node_map), batch.node_targets, model.limiting_available)
    # The sources' kinds, and where each piecewise-linear one's points are; their values
    # are operands.
    targets, waveforms, points = pc.source_table
    pwl = waveforms[:, :1] == 3
    add(targets, waveforms[:, 0], np.where(pwl, waveforms[:, 1:3], 0.0), points.shape)
    return digest.hexdigest()


def _role_id(pc, role) -> tuple[str, int]:
    """(kind, id) of a role: ("circuit", analysis) or ("handle", group index, analysis)."""
    if role[0] == "circuit":
        return "circuit", pc._engine(role[1]).circuit_id
    batch = list(pc.batches.values())[role[1]]
    return "handle", batch.for_analysis(role[2]).handle


class _Entry:
    """One jitted analysis; the circuit it traces with is the caller's of the moment."""

    def __init__(self, body, roles):
        self.lock = threading.Lock()
        self.circuit = None
        self.roles = roles

        def traced(ids, *operands):
            pc = self.circuit()
            mapping = {_role_id(pc, role): ids[k:k + 1] for k, role in enumerate(roles)}
            with _targets.bound_ids(mapping):
                return body(pc, *operands)

        self.function = jax.jit(traced)


_entries: dict = {}
_entries_lock = threading.Lock()


def run(pc, name: str, static, roles: tuple, body, *operands):
    """body(pc, *operands), jitted once per (name, pc's structure, static) and shared by
    every circuit of that structure; roles: the engine circuits and batches body calls
    (see _role_id). body must take every value of the circuit that may differ between
    circuits of one structure from its operands, and return no reference to pc."""
    key = (name, pc._structure, static)
    with _entries_lock:
        entry = _entries.get(key)
        if entry is None:
            entry = _entries[key] = _Entry(body, roles)
    ids = np.array([_role_id(pc, role)[1] for role in roles], np.uint64)
    with entry.lock:
        entry.circuit = weakref.ref(pc)
        try:
            return entry.function(ids, *operands)
        finally:
            entry.circuit = None
