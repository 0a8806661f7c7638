"""Loaded models as JAX users expect them: parameter rows by name, stateless evaluation under
jit, vmap and grad, and prepare() for batches set up once."""
from __future__ import annotations

import functools
import os
import sys
import threading
import warnings
from typing import Iterable, Mapping

import jax
import jax.numpy as jnp
import numpy as np

import kelmon

from ..compiler import _compile
from . import _calls, _library, _limiting, _noise, _sensitivity, _structure, _time
from ._arrays import (ANALYSES, NOT_DIFFERENTIABLE, analysis_code, broadcast_rows, float64,
                      refusing)
from ._batch import Batch
from ._calls import Evaluation, Residual
from ._limiting import LimitedEvaluation
from ._noise import Noise
from ._parameters import (OperatingPointVariable, Parameter, ParameterError, ParameterTable,
                          ParameterWarning, SetupError)
from ._sensitivity import Sensitivities

_COMPILE_DEFAULTS = {"defines": None, "include_paths": (), "compiler": None, "cache": True}


class LoadError(RuntimeError):
    """A model library could not be loaded; the message is the engine's."""


def _named_values(values: Mapping[str, object] | None,
                  named: Mapping[str, object]) -> Mapping[str, object]:
    """A mapping of values and keyword values as one (a name in both is an error)."""
    if not values:
        return named
    if not named:
        return values
    twice = sorted(set(values) & set(named))
    if twice:
        raise ValueError(f"parameter {twice[0]!r} is given twice (in the mapping and as a "
                         "keyword)")
    return {**values, **named}


def load(path: str | os.PathLike, *, temperature: float = 300.0, analysis: str | int = "ac",
         simparams: Mapping[str, float] | None = None, version: int | None = None,
         defines: _compile.Defines = None, include_paths: Iterable[str | os.PathLike] = (),
         compiler: str | os.PathLike | None = None, cache: bool = True) -> "Model":
    """Loads a compiled OSDI model library; raises LoadError with the engine's reason.
    version: 3, 4 or 5 (OSDI 0.3, 0.4, 0.5); by default the one the library declares.
    A Verilog-A source (.va, .vams) is compiled first, by kj.compile with defines,
    include_paths, compiler and cache (raises CompileError)."""
    path = _library_path(path, defines=defines, include_paths=tuple(include_paths),
                         compiler=compiler, cache=cache)
    code = analysis_code(analysis)
    settings = (float(temperature), code, dict(simparams or {}))
    if version is None:
        # Read after the engine's own file checks, before anything is loaded or printed.
        version = _library.version_to_load(kelmon.get_declared_version(path))
    return Model(_load_quietly(path, version, *settings), path, float(temperature), code,
                 settings[2])


def _load_quietly(path: str, version: int, temperature: float, analysis: int,
                  simparams: Mapping[str, float]) -> kelmon.ModelMetadata:
    """The engine's load, raising its reason as a LoadError; the engine does not also
    print it (callers of the raw module still see it printed)."""
    meta = kelmon.load_osdi_library(path, version, temperature, analysis, simparams, quiet=True)
    if not meta.success:
        raise LoadError(kelmon.get_last_error())
    return meta


def _library_path(path: str | os.PathLike, **options) -> str:
    """The library to load: a Verilog-A source compiled first; options that only a
    compile takes are refused for a library, rather than silently left unused."""
    if _compile.is_source(path):
        return os.fspath(_compile.compile(path, **options))
    given = [name for name, value in options.items() if value != _COMPILE_DEFAULTS[name]]
    if given:
        raise ValueError(f"{', '.join(given)} apply to Verilog-A sources (.va, .vams) only, "
                         f"and {os.fspath(path)!r} is a compiled library")
    return os.fspath(path)


def _describe(model_id: int):
    """(parameters, operating-point variables) with the library's units, descriptions and
    the parameters' defaults."""
    flags = kelmon.get_param_flags(model_id)
    names, units, descriptions = (kelmon.get_param_texts(model_id, field) for field in (0, 1, 2))
    defaults = kelmon.get_param_defaults(model_id)
    aliases = kelmon.get_param_aliases(model_id)
    parameters = tuple(
        Parameter.from_flags(i, names[i], word, units=units[i], description=descriptions[i],
                             default=defaults[i], aliases=aliases[i])
        for i, word in enumerate(flags))
    first = len(flags)
    opvars = tuple(
        OperatingPointVariable.from_flags(k, names[first + k], word, units=units[first + k],
                                          description=descriptions[first + k])
        for k, word in enumerate(kelmon.get_opvar_flags(model_id)))
    return parameters, opvars


class Model:
    """A loaded model. Evaluation is stateless: every call sets the devices up from
    their parameter rows; use prepare() to set them up once."""

    def __init__(self, meta: kelmon.ModelMetadata, path: str, temperature: float, analysis: int,
                 simparams: Mapping[str, float] | None = None):
        self.path = path
        self.model_id = meta.model_id
        self.num_terminals = meta.num_pins
        self.num_nodes = meta.num_nodes
        self.num_states = meta.num_states
        self.osdi_version = meta.osdi_version
        self.temperature = temperature
        self.analysis = analysis
        self.simparams = dict(simparams or {})
        self._other_analyses: dict[int, Model] = {}
        self._lock = threading.Lock()
        self.parameters, self.operating_point_variables = _describe(self.model_id)
        self._table = ParameterTable(self.parameters)
        self.resist_jac_pairs = tuple(kelmon.get_resist_jac_pairs(self.model_id))
        self.react_jac_pairs = tuple(kelmon.get_react_jac_pairs(self.model_id))
        self.collapsible_pairs = tuple(kelmon.get_collapsible_pairs(self.model_id))
        self.resistive_mask = tuple(kelmon.get_resistive_mask(self.model_id))
        self.module_name = kelmon.get_module_name(self.model_id)
        self.module_flags = kelmon.get_module_flags(self.model_id)
        # A model that reads $abstime needs the time in a transient (see _time).
        self.reads_abstime = _time.reads_abstime(self.module_flags)
        self.nodes = _structure.nodes_of(self.model_id)
        self.noise_sources = _structure.noise_sources_of(self.model_id)
        full = _calls.model_call(self.model_id, self.num_nodes, self.num_states, True)
        residual = _calls.model_call(self.model_id, self.num_nodes, self.num_states, False)
        full = _calls.fold_vmap(full)
        self._evaluate = _calls.differentiable(full, full)
        self._residual = _calls.differentiable(full, _calls.fold_vmap(residual))
        self._in_parameters: dict[tuple[int, ...], tuple] = {}

    @property
    def num_params(self) -> int:
        return len(self.parameters)

    def __repr__(self) -> str:
        return (f"Model({os.path.basename(self.path)!r}, id={self.model_id}, "
                f"terminals={self.num_terminals}, nodes={self.num_nodes}, "
                f"params={self.num_params})")

    def parameter(self, name: str) -> Parameter:
        """The parameter of that name (case-insensitive unless that is ambiguous)."""
        return self._table.resolve(name)

    def params(self, num_devices: int | Mapping[str, object] | None = None,
               values: Mapping[str, object] | None = None, /, **named) -> np.ndarray:
        """Parameter rows by name, from a mapping (params(3, {"is": 1e-14}): names that are
        Python keywords, or any names) and keywords (params(3, Rs=5.0)), matched
        case-insensitively unless two parameters differ only in case: scalars broadcast,
        arrays give one value per device, everything not given is NaN (the model's
        default). The mapping may come first: params({"is": 1e-14})."""
        if isinstance(num_devices, Mapping):
            if values is not None:
                raise TypeError("give the device count first, then the mapping of values")
            num_devices, values = None, num_devices
        return self._table.rows(_named_values(values, named), num_devices)

    def _rows(self, params, lead: tuple[int, ...]) -> jax.Array:
        if params is None:
            params = {}
        if isinstance(params, Mapping):
            return self._mapping_rows(params, lead)
        params = float64(params, "parameter rows")
        if params.ndim == 0 or params.shape[-1] != self.num_params:
            raise ValueError(f"parameter rows must have {self.num_params} values (one per "
                             f"parameter), got shape {params.shape}")
        return params

    def _mapping_rows(self, params: Mapping, lead: tuple[int, ...]) -> jax.Array:
        """Rows from values by name; JAX arrays (traced ones too: values being
        differentiated) are set into the rows as they are."""
        count = int(np.prod(lead, dtype=np.int64))
        arrays = {name: value for name, value in params.items() if isinstance(value, jax.Array)}
        fixed = {name: value for name, value in params.items() if name not in arrays}
        rows = float64(self._table.rows(fixed, count).reshape(*lead, self.num_params),
                        "parameter rows")
        given = {self._table.settable(name).index for name in fixed}
        for name, value in arrays.items():
            index = self._table.settable(name).index
            if index in given:
                raise ValueError(f"parameter {self.parameters[index].name!r} is given twice")
            given.add(index)
            value = float64(value, f"values of {name!r}")
            column = value.reshape(lead) if value.ndim == 1 else jnp.broadcast_to(value, lead)
            rows = rows.at[..., index].set(column)
        return rows

    def _wrt(self, names) -> tuple[int, ...]:
        """The indices of the parameters named, refusing what has no derivative by name."""
        if isinstance(names, str):
            names = (names,)
        indices = []
        for name in names:
            parameter = self._table.settable(name)
            if parameter.type != "real":
                raise TypeError(f"{parameter.name!r} is an {parameter.type} parameter: only "
                                "real parameters have derivatives")
            if parameter.index in indices:
                raise ValueError(f"parameter {parameter.name!r} is named twice")
            indices.append(parameter.index)
        if not indices:
            raise ValueError("name at least one parameter to differentiate with respect to")
        return tuple(indices)

    def _functions_in(self, names) -> tuple:
        """(evaluate, residual, sensitivities) differentiable in the named parameters."""
        wrt = self._wrt(names)
        with self._lock:
            if wrt not in self._in_parameters:
                self._in_parameters[wrt] = _sensitivity.model_functions(
                    self.model_id, self.num_nodes, self.num_states, wrt)
            return self._in_parameters[wrt]

    def _voltages(self, voltages) -> jax.Array:
        voltages = float64(voltages, "voltages")
        if voltages.ndim == 0 or voltages.shape[-1] != self.num_nodes:
            raise ValueError(f"voltages must end in an axis of {self.num_nodes} node voltages "
                             f"(terminals and internal nodes), got shape {voltages.shape}")
        return voltages

    def for_analysis(self, analysis: str | int) -> "Model":
        """This model set up for another analysis ("dc", "ac", "tran"): the library loaded
        again with the same settings, once, and kept."""
        code = analysis_code(analysis)
        if code == self.analysis:
            return self
        with self._lock:
            if code not in self._other_analyses:
                meta = _load_quietly(self.path, self.osdi_version, self.temperature, code,
                                     self.simparams)
                self._other_analyses[code] = Model(meta, self.path, self.temperature, code,
                                                   self.simparams)
            return self._other_analyses[code]

    def _run(self, function, voltages, params):
        voltages = self._voltages(voltages)
        lead = voltages.shape[:-1]
        count = int(np.prod(lead, dtype=np.int64))
        rows = broadcast_rows(self._rows(params, lead), lead).reshape(count, self.num_params)
        out = function(voltages.reshape(count, self.num_nodes), rows)
        return type(out)(*(x.reshape(*lead, *x.shape[1:]) for x in out))

    @functools.cached_property
    def _timed(self) -> tuple:
        """(evaluate, residual, bound step) taking a time [abstime, dt] after the rows."""
        def call(full, bound_step=False):
            return _time.fold_vmap_shared(_calls.model_call(
                self.model_id, self.num_nodes, self.num_states, full, True, bound_step), 1)

        full = call(True)
        return (_calls.differentiable(full, full), _calls.differentiable(full, call(False)),
                call(False, bound_step=True))

    def _run_at(self, which: int, voltages, params, wrt, time):
        """_run of an evaluation (0) or residual (1): timed where a time is given."""
        time = _time.operand(self, time)
        if time is None:
            function = self._functions_in(wrt)[which] if wrt else \
                (self._evaluate, self._residual)[which]
            return self._run(function, voltages, params)
        if wrt:
            raise ValueError(_time.NO_WRT)
        return self._run(lambda v, rows: self._timed[which](v, rows, time), voltages, params)

    def evaluate(self, voltages, params=None, *, analysis: str | int | None = None,
                 wrt=(), time=None) -> Evaluation:
        """Currents, conductances, charges and capacitances of every device. voltages:
        (..., nodes); params: rows (..., num_params) broadcast against voltages, a mapping of
        names to values (JAX arrays among them may be traced), or None for the defaults.
        analysis: evaluate as in that analysis instead of the one loaded for (see
        for_analysis). wrt: names of real parameters to differentiate with respect to
        (jvp, vjp, grad, jacfwd, jacrev); the other columns are constants. The
        Jacobians' own derivatives are not followed (first derivatives only). time: the
        absolute time and step handed to the model, (t, dt) or t (dt = 0), traced values
        allowed (a loop over time steps changes them without compiling again); without
        it t = 0, dt = 0, as at an operating point, and a model that reads $abstime is
        refused in the transient analysis."""
        model = self.for_analysis(analysis) if analysis is not None else self
        return model._run_at(0, voltages, params, wrt, time)

    def residual(self, voltages, params=None, *, analysis: str | int | None = None,
                 wrt=(), time=None) -> Residual:
        """Currents and charges only (cheaper; derivatives still available, in the
        parameters named by wrt as well); time as in evaluate."""
        model = self.for_analysis(analysis) if analysis is not None else self
        return model._run_at(1, voltages, params, wrt, time)

    def bound_step(self, voltages, params=None, *, time,
                   analysis: str | int | None = None) -> jax.Array:
        """The largest time step each device asks its host for at these voltages and this
        time ($bound_step), (...,); +inf where the model sets none."""
        model = self.for_analysis(analysis) if analysis is not None else self
        time = _time.required(model, time)
        step = refusing(lambda v, rows: _time.BoundStep(model._timed[2](v, rows, time)),
                        NOT_DIFFERENTIABLE["bound_step"])
        out = model._run(step, voltages, params)
        return out.bound_step

    def parameter_sensitivities(self, voltages, params, names, *,
                                analysis: str | int | None = None) -> Sensitivities:
        """d currents / d p and d charges / d p (..., len(names), nodes) for the named
        real parameters, by differences of devices set up again with each one stepped;
        status says how each was taken and why one is NaN (Sensitivities.reasons)."""
        model = self.for_analysis(analysis) if analysis is not None else self
        return model._run(refusing(model._functions_in(names)[2],
                                   NOT_DIFFERENTIABLE["sensitivities"]), voltages, params)

    @functools.cached_property
    def _noise_call(self):
        return _calls.fold_vmap(_noise.noise_call(self.model_id, len(self.noise_sources)))

    def noise(self, voltages, frequencies, params=None, *,
              analysis: str | int | None = None) -> Noise:
        """The density of every noise source at each frequency (..., frequencies, sources),
        and (OSDI 0.5) each source's power and frequency exponent, at these voltages. One
        evaluation per voltage row serves all its frequencies; frequencies (F,) apply to
        every row, (..., F) give each row its own. Works under jit and vmap; not
        differentiable."""
        model = self.for_analysis(analysis) if analysis is not None else self
        voltages = model._voltages(voltages)
        freqs = _noise.frequency_rows(frequencies, voltages.shape[:-1])
        return model._run(refusing(lambda v, rows: model._noise_call(v, rows, freqs),
                                   NOT_DIFFERENTIABLE["noise"]), voltages, params)

    def noise_nodes(self, params=None, /, *, on_error: str = "raise", **values) -> np.ndarray:
        """(devices, sources, 2): the nodes each noise source's current leaves and enters
        after the collapsing of devices set up from these parameter rows (rows, a mapping or
        keywords as for prepare; -1: ground), as Batch.noise_nodes; which nodes collapse
        depends on the parameters. The devices are set up for this and freed again."""
        with self.prepare(params, on_error=on_error, **values) as batch:
            return batch.noise_nodes

    def _prepared_rows(self, params, values) -> np.ndarray:
        if params is None or isinstance(params, Mapping):
            return self._table.rows(_named_values(params, values))
        if values:
            raise TypeError("give parameter rows or values by name (a mapping, keywords), "
                            "not both")
        rows = np.ascontiguousarray(np.atleast_2d(np.asarray(params, dtype=np.float64)))
        if rows.ndim != 2 or rows.shape[1] != self.num_params:
            raise ValueError(f"parameter rows must have shape (devices, {self.num_params}), "
                             f"got {rows.shape}")
        return rows

    def _setup_errors(self, triples, rows: np.ndarray) -> tuple[SetupError, ...]:
        errors = []
        for device, code, payload in triples:
            parameter = self.parameters[payload] if code == 1 and payload < self.num_params \
                else None
            value = float(rows[device, payload]) if parameter is not None else float("nan")
            errors.append(SetupError(int(device), int(code), parameter, value, int(payload)))
        return tuple(errors)

    def check(self, params=None, /, **values) -> tuple[SetupError, ...]:
        """The errors the library's set-up reports for these parameter rows (a parameter
        outside its declared range, ...), without keeping or evaluating any device."""
        rows = self._prepared_rows(params, values)
        triples = kelmon.osdi_check_params(self.model_id, rows.shape[0], rows.shape[1],
                                           rows.ctypes.data)
        return self._setup_errors(triples, rows)

    def prepare(self, params=None, /, *, on_error: str = "raise", **values) -> "Batch":
        """Sets the devices up once and returns a Batch that evaluates from voltages alone.
        When the library's set-up reports errors (see check), on_error decides: "raise"
        a ParameterError, "warn" with a ParameterWarning, or "ignore" them; the library
        then evaluates with whatever it fell back to. Batch.setup_errors keeps them."""
        if on_error not in ("raise", "warn", "ignore"):
            raise ValueError(f'on_error must be "raise", "warn" or "ignore", got {on_error!r}')
        rows = self._prepared_rows(params, values)
        handle = kelmon.osdi_setup_batch(self.model_id, rows.shape[0], rows.shape[1],
                                         rows.ctypes.data)
        if handle == 0:
            raise RuntimeError("kelmon could not prepare the batch (see standard error)")
        errors = self._setup_errors(kelmon.osdi_handle_setup_errors(handle), rows)
        if errors and on_error == "raise":
            kelmon.osdi_free_handle(handle)
            raise ParameterError(errors)
        if errors and on_error == "warn":
            warnings.warn(str(ParameterError(errors)), ParameterWarning, stacklevel=2)
        return Batch(self, handle, rows, errors)

    # ---- voltage limiting and eval's return flags (see _limiting) ----

    @functools.cached_property
    def limiting_problem(self) -> str:
        """Why voltage limiting is unavailable for this model; empty when it is available."""
        return _limiting.unavailable_reason(self.model_id)

    @property
    def limiting_available(self) -> bool:
        return not self.limiting_problem

    @functools.cached_property
    def _step_call(self):
        return _limiting.fold_vmap_rows(
            _limiting.model_step_call(self.model_id, self.num_nodes, self.num_states))

    @functools.cached_property
    def _timed_step_call(self):
        return _time.fold_vmap_shared(_limiting.model_step_call(
            self.model_id, self.num_nodes, self.num_states, timed=True), 2)

    def evaluate_limited(self, voltages, states=None, params=None, *, limiting: bool = True,
                         first_iteration=False, analysis: str | int | None = None,
                         time=None) -> LimitedEvaluation:
        """One Newton iteration's evaluation: states (..., num_states) as the previous
        evaluation returned them (None: zeros), voltage limiting on unless limiting=False,
        first_iteration (may be traced) on a run's first iteration; time as in evaluate.
        Works under jit and vmap; raises when a device runs $fatal; not differentiable
        (differentiate evaluate)."""
        model = self.for_analysis(analysis) if analysis is not None else self
        time = _time.operand(model, time)
        call = model._step_call if time is None else model._timed_step_call
        return _limiting.run_model_step(model, refusing(call, NOT_DIFFERENTIABLE["limited"]),
                                        voltages, states, params, limiting, first_iteration,
                                        time)

    def report(self) -> None:
        """Prints the engine's report of this model to standard output."""
        sys.stdout.flush()
        kelmon.dump_model_info(self.model_id)
