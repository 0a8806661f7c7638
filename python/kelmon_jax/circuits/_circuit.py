"""A circuit as data: groups of devices of one model with their terminals by node name,
resistors, capacitors, independent voltage and current sources, and ground. prepare()
sets the devices up, numbers the unknowns and assembles the circuit in the engine.

Unknowns come in this order: the circuit's nodes (in order of first appearance), the
devices' internal nodes that kept their own equations after the devices' set-up, then
one branch current per voltage source. An internal node that the set-up collapsed is no
unknown: its voltage is that of the node it collapsed onto (ground included), and two
terminals a device shorts become one node."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Mapping

import numpy as np

from ..devices._model import Model
from . import _waveforms
from ._prepared import PreparedCircuit

GROUND = "0"


@dataclass(frozen=True)
class DeviceGroup:
    """Devices of one model: terminals (devices, model terminals) node names, parameter
    rows (devices, parameters) with NaN for the model's defaults."""

    name: str
    model: Model
    terminals: np.ndarray
    rows: np.ndarray

    @property
    def num_devices(self) -> int:
        return self.terminals.shape[0]


@dataclass(frozen=True)
class Branches:
    """Two-terminal elements of one kind: names, plus and minus nodes, values (ohms,
    farads, volts or amperes) and, for sources, the small-signal magnitude."""

    names: np.ndarray
    plus: np.ndarray
    minus: np.ndarray
    values: np.ndarray
    ac: np.ndarray

    def __len__(self) -> int:
        return len(self.names)


def _node_names(nodes, what: str) -> np.ndarray:
    """Node names as a numpy string array (ints are names too)."""
    array = np.asarray(nodes)
    if array.dtype.kind not in "UiuSO":
        raise TypeError(f"{what}: node names must be strings or integers, got {array.dtype}")
    return array.astype(str)


def _per_element(values, count: int, what: str) -> np.ndarray:
    array = np.asarray(values, dtype=np.float64)
    try:
        return np.broadcast_to(array, (count,)).copy()
    except ValueError:
        raise ValueError(f"{what}: {array.shape} values do not fit {count} elements") from None


class _BranchList:
    """Elements of one kind added in chunks; names default to prefix + running number."""

    def __init__(self, prefix: str):
        self.prefix = prefix
        self.chunks: list[Branches] = []
        self.count = 0

    def add(self, plus, minus, values, ac, names) -> Branches:
        plus, minus = _node_names(plus, "plus").ravel(), _node_names(minus, "minus").ravel()
        try:
            plus, minus = (np.array(a) for a in np.broadcast_arrays(plus, minus))
        except ValueError:
            raise ValueError(f"plus ({plus.size}) and minus ({minus.size}) nodes differ in "
                             f"number") from None
        count = plus.size
        if names is None:
            names = np.char.add(self.prefix, np.arange(self.count, self.count + count).astype(str))
        names = _node_names(names, "names").ravel()
        if names.size != count:
            raise ValueError(f"{names.size} names for {count} elements")
        chunk = Branches(names, plus, minus, _per_element(values, count, "values"),
                         _per_element(ac, count, "ac"))
        self.chunks.append(chunk)
        self.count += count
        return chunk

    def all(self) -> Branches:
        if not self.chunks:
            empty = np.zeros(0)
            return Branches(empty.astype(str), empty.astype(str), empty.astype(str), empty, empty)
        return Branches(*(np.concatenate([getattr(c, f) for c in self.chunks])
                          for f in ("names", "plus", "minus", "values", "ac")))


class Circuit:
    """Builds a circuit from arrays. Every add_* method takes one element or many (arrays
    of node names and values broadcast against each other) and returns nothing but
    checks what it can at once; prepare() does the rest."""

    def __init__(self, *, ground: str = GROUND):
        self.ground = str(ground)
        self.groups: list[DeviceGroup] = []
        self._resistors = _BranchList("R")
        self._capacitors = _BranchList("C")
        self._voltage_sources = _BranchList("V")
        self._current_sources = _BranchList("I")
        # Time waveforms by source name, for the transient analysis.
        self.waveforms: dict[str, dict] = {"voltage_sources": {}, "current_sources": {}}

    def add_devices(self, model: Model, terminals, params=None, *, name: str | None = None
                    ) -> str:
        """Devices of one model: terminals (devices, model.num_terminals) node names, or one
        device's names; params: a mapping of parameter names to scalars or one value per
        device, or rows (devices, model.num_params); None for the defaults. Returns the
        group's name (default: the module's name and a number), by which solutions and
        gradients refer to these devices."""
        terminals = np.atleast_2d(_node_names(terminals, "terminals"))
        if terminals.ndim != 2 or terminals.shape[1] != model.num_terminals:
            raise ValueError(f"terminals must be (devices, {model.num_terminals}) node names "
                             f"for {model.module_name or 'this model'}, got shape "
                             f"{terminals.shape}")
        rows = self._parameter_rows(model, params, terminals.shape[0])
        name = name or f"{model.module_name or 'device'}{len(self.groups)}"
        if any(group.name == name for group in self.groups):
            raise ValueError(f"a device group named {name!r} exists already")
        self.groups.append(DeviceGroup(name, model, terminals, rows))
        return name

    @staticmethod
    def _parameter_rows(model: Model, params, count: int) -> np.ndarray:
        if params is None or isinstance(params, Mapping):
            return model.params(count, **dict(params or {}))
        rows = np.asarray(params, dtype=np.float64)
        rows = np.broadcast_to(rows, (count, model.num_params)) if rows.ndim == 1 else rows
        if rows.shape != (count, model.num_params):
            raise ValueError(f"parameter rows must be ({count}, {model.num_params}), got "
                             f"{rows.shape}")
        return np.ascontiguousarray(rows)

    def add_resistors(self, plus, minus, ohms, *, names=None) -> None:
        values = np.asarray(ohms, dtype=np.float64)
        if np.any(values == 0) or not np.all(np.isfinite(values)):
            raise ValueError("resistances must be finite and nonzero (a short is one node)")
        self._resistors.add(plus, minus, values, 0.0, names)

    def add_capacitors(self, plus, minus, farads, *, names=None) -> None:
        self._capacitors.add(plus, minus, farads, 0.0, names)

    def add_voltage_sources(self, plus, minus, dc, *, ac=0.0, names=None) -> None:
        """Independent voltage sources V(plus) - V(minus) = dc; their branch currents
        (flowing from plus through the source to minus) are unknowns. ac: small-signal
        magnitude (phase 0). dc may be a time waveform (kj.Pulse, kj.Sine, kj.Pwl) or a
        list mixing numbers and waveforms, one per source: the transient follows it, the
        operating point takes its value at t = 0."""
        self._add_sources(self._voltage_sources, "voltage_sources", plus, minus, dc, ac, names)

    def add_current_sources(self, plus, minus, dc, *, ac=0.0, names=None) -> None:
        """Independent current sources: dc amperes flow from plus through the source to
        minus (out of the plus node). dc: numbers or waveforms, as for voltage sources."""
        self._add_sources(self._current_sources, "current_sources", plus, minus, dc, ac, names)

    def _add_sources(self, branches: _BranchList, kind: str, plus, minus, dc, ac, names):
        dc, waveforms = _waveforms.split(dc, _node_names(plus, "plus").size)
        chunk = branches.add(plus, minus, dc, ac, names)
        self.waveforms[kind].update({str(name): w for name, w in zip(chunk.names, waveforms)
                                     if w is not None})

    @property
    def resistors(self) -> Branches:
        return self._resistors.all()

    @property
    def capacitors(self) -> Branches:
        return self._capacitors.all()

    @property
    def voltage_sources(self) -> Branches:
        return self._voltage_sources.all()

    @property
    def current_sources(self) -> Branches:
        return self._current_sources.all()

    def prepare(self, *, on_error: str = "raise") -> PreparedCircuit:
        """Sets every device up (on_error as in Model.prepare), numbers the unknowns and
        assembles the circuit in the engine. Close the result (or use a with block)."""
        return PreparedCircuit(self, on_error=on_error)
