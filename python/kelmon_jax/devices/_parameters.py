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
    """One OSDI parameter: its id (column of a parameter row), name, kind and type, and
    what the library says of it: units, description, the default a device set up with
    nothing given holds (NaN where none can be read) and its other names (aliases: the
    SPICE resistor's resistance is also r), by which it can be named as well."""

    index: int
    name: str
    kind: str  # "model", "instance" or "opvar"
    type: str  # "real", "int" or "str"
    units: str = ""
    description: str = ""
    default: float = float("nan")
    aliases: tuple[str, ...] = ()

    @classmethod
    def from_flags(cls, index: int, name: str, flags: int, **metadata) -> "Parameter":
        return cls(index, name, _KINDS[flags >> 30], _TYPES[flags & 3], **metadata)


@dataclass(frozen=True)
class OperatingPointVariable:
    """A value the library computes at an operating point (drain current, gm, vth...)."""

    index: int  # position among the model's operating-point variables
    name: str
    type: str  # "real" or "int"
    units: str = ""
    description: str = ""

    @classmethod
    def from_flags(cls, index: int, name: str, flags: int, **metadata) -> "OperatingPointVariable":
        return cls(index, name, _TYPES[flags & 3], **metadata)


OUT_OF_BOUNDS = 1


@dataclass(frozen=True)
class SetupError:
    """An error a library's set-up reported for one device."""

    device: int
    code: int  # 1: a parameter outside its declared range; other codes are the library's
    parameter: Parameter | None  # for code 1, the parameter
    value: float  # the value the parameter row gave it (NaN: not given)
    payload: int

    @property
    def message(self) -> str:
        if self.code != OUT_OF_BOUNDS or self.parameter is None:
            return f"device {self.device}: set-up error code {self.code} (payload {self.payload})"
        given = "not given" if np.isnan(self.value) else f"{self.value:g}"
        if np.isnan(self.value):
            return (f"device {self.device}: parameter {self.parameter.name!r} ({given}) is out "
                    f"of bounds ({self.parameter.kind} parameter)")
        return (f"device {self.device}: parameter {self.parameter.name!r} = {given} is out of "
                f"bounds ({self.parameter.kind} parameter)")

    def __str__(self) -> str:
        return self.message


class ParameterError(ValueError):
    """Parameter rows the library's set-up refused; .errors holds every SetupError."""

    def __init__(self, errors: tuple[SetupError, ...]):
        self.errors = errors
        shown = "; ".join(error.message for error in errors[:5])
        more = f" (and {len(errors) - 5} more)" if len(errors) > 5 else ""
        super().__init__(shown + more)


class _Spellings:
    """Parameters by one kind of name (their names, or their aliases)."""

    def __init__(self, pairs):
        self._exact: dict[str, Parameter] = {}
        self._folded: dict[str, list[Parameter]] = {}
        for spelling, parameter in pairs:
            self._exact.setdefault(spelling, parameter)
            candidates = self._folded.setdefault(spelling.casefold(), [])
            if parameter not in candidates:
                candidates.append(parameter)

    def find(self, name: str) -> Parameter | None:
        """The parameter spelt so (case-insensitively unless that is ambiguous), None when
        there is none; KeyError when only case tells two apart and name is neither."""
        candidates = self._folded.get(name.casefold(), [])
        if len(candidates) == 1:
            return candidates[0]
        if name in self._exact:
            return self._exact[name]
        if candidates:
            spellings = ", ".join(repr(s) for s in self._exact if s.casefold() == name.casefold())
            raise KeyError(f"parameter name {name!r} is ambiguous: the model has {spellings}, "
                           "which differ only in case; use the exact spelling")
        return None


class ParameterWarning(UserWarning):
    """Set-up errors let through with on_error="warn"."""


class ParameterTable:
    """Resolves names the way netlists write them: case-insensitively, unless two
    parameters differ only in case. A parameter's own name goes before another's alias:
    an alias names a parameter when no parameter's name matches."""

    def __init__(self, parameters: tuple[Parameter, ...]):
        self.parameters = parameters
        self._names = _Spellings((p.name, p) for p in parameters)
        self._aliases = _Spellings((alias, p) for p in parameters for alias in p.aliases)

    def resolve(self, name: str) -> Parameter:
        for spellings in (self._names, self._aliases):
            found = spellings.find(name)
            if found is not None:
                return found
        every = [p.name for p in self.parameters] + [a for p in self.parameters for a in p.aliases]
        close = difflib.get_close_matches(name, every, n=3)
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
