"""Model parameters by name, and parameter rows built from keyword values."""
from __future__ import annotations

import difflib
from dataclasses import dataclass
from typing import Mapping

import numpy as np

_KINDS = {0: "model", 1: "instance", 2: "opvar", 3: "unknown"}
_TYPES = {0: "real", 1: "int", 2: "str", 3: "unknown"}


@dataclass(frozen=True)
class Parameter:
    """One OSDI parameter: its id (column of a parameter row), name, kind and type."""

    index: int
    name: str
    kind: str  # "model", "instance" or "opvar"
    type: str  # "real", "int" or "str"

    @classmethod
    def from_flags(cls, index: int, name: str, flags: int) -> "Parameter":
        return cls(index, name, _KINDS[flags >> 30], _TYPES[flags & 3])


class ParameterTable:
    """Resolves names the way netlists write them: case-insensitively, unless two
    parameters differ only in case."""

    def __init__(self, parameters: tuple[Parameter, ...]):
        self.parameters = parameters
        self._exact = {p.name: p for p in parameters}
        self._folded: dict[str, list[Parameter]] = {}
        for p in parameters:
            self._folded.setdefault(p.name.casefold(), []).append(p)

    def resolve(self, name: str) -> Parameter:
        candidates = self._folded.get(name.casefold(), [])
        if len(candidates) == 1:
            return candidates[0]
        if name in self._exact:
            return self._exact[name]
        if candidates:
            spellings = ", ".join(repr(p.name) for p in candidates)
            raise KeyError(f"parameter name {name!r} is ambiguous: the model has {spellings}, "
                           "which differ only in case; use the exact spelling")
        close = difflib.get_close_matches(name, [p.name for p in self.parameters], n=3)
        hint = f"; did you mean {', '.join(map(repr, close))}?" if close else ""
        raise KeyError(f"the model has no parameter {name!r}{hint}")

    def settable(self, name: str) -> Parameter:
        parameter = self.resolve(name)
        if parameter.kind == "opvar":
            raise ValueError(f"{parameter.name!r} is an operating-point output (opvar) and "
                             "cannot be set")
        if parameter.type == "str":
            raise TypeError(f"{parameter.name!r} is a string parameter; kelmon sets numeric "
                            "parameters only")
        return parameter

    def rows(self, values: Mapping[str, object], num_devices: int | None = None) -> np.ndarray:
        """(num_devices, num_params) float64 rows: NaN where nothing is given, scalars
        broadcast, one-dimensional arrays give one value per device."""
        columns: dict[int, np.ndarray] = {}
        for name, value in values.items():
            parameter = self.settable(name)
            if parameter.index in columns:
                raise ValueError(f"parameter {parameter.name!r} is given twice")
            column = np.asarray(value, dtype=np.float64)
            if column.ndim > 1:
                raise ValueError(f"values of {parameter.name!r} must be a scalar or one per device")
            columns[parameter.index] = column
        lengths = {column.shape[0] for column in columns.values() if column.ndim == 1}
        if len(lengths) > 1 or (num_devices is not None and lengths - {num_devices}):
            raise ValueError(f"per-device parameter arrays disagree on the device count: "
                             f"{sorted(lengths | ({num_devices} if num_devices else set()))}")
        count = num_devices if num_devices is not None else (lengths.pop() if lengths else 1)
        rows = np.full((count, len(self.parameters)), np.nan)
        for index, column in columns.items():
            rows[:, index] = column
        return rows
