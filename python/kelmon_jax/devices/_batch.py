"""Prepared batches: devices set up once, evaluated from voltages alone, freed with
close(), a with block, or when the last reference goes."""
from __future__ import annotations

import functools
import threading
import weakref

import jax
import jax.numpy as jnp
import numpy as np

import kelmon

from . import _calls, _limiting, _noise, _operating_point, _sensitivity, _sparse, _time
from ._arrays import NOT_DIFFERENTIABLE, float64, refusing
from ._calls import Evaluation, Residual
from ._limiting import LimitedEvaluation, SparseLimitedEvaluation
from ._noise import Noise
from ._operating_point import OperatingPoint
from ._parameters import SetupError
from ._sensitivity import Sensitivities
from ._sparse import SparseEvaluation, SparsePattern


def _wait_for_dispatched() -> None:
    """Blocks until every computation dispatched so far on the CPU has run.

    Which of them use a batch cannot be asked: a compiled function holds the handle as a
    constant and, once cached, runs without passing through this module, so a batch cannot
    track its own results. jax.effects_barrier() waits only for side-effecting computations
    dispatched from the calling thread; marking the batch's calls as side effects would
    also keep XLA from merging repeated evaluations and dropping unused ones, and made a
    jitted evaluation of 1000 diodes three times slower (0.3 ms to 0.9 ms). Every
    computation whose result can still be read has its result arrays among JAX's live
    arrays: waiting for all of them covers every result anyone can see, at about 1 us per
    live array (and at worst some waiting on unrelated work). A computation whose results
    were all dropped may still fail unseen."""
    arrays = jax.live_arrays("cpu")
    try:
        jax.block_until_ready(arrays)
    except Exception:  # noqa: BLE001  one failed or deleted array: wait for the others
        for array in arrays:
            try:
                array.block_until_ready()
            except Exception:  # noqa: BLE001  its own failure shows where it is read
                pass


class Batch:
    """Devices set up once. Evaluate with voltages whose row count is a multiple of the
    device count: row i uses device i mod num_devices. Free with close(), a with block,
    or by dropping the last reference."""

    # model: the Model that set the devices up (not imported: the Model module makes
    # batches, so the arrow points from it to here).
    def __init__(self, model, handle: int, rows: np.ndarray,
                 setup_errors: tuple[SetupError, ...] = ()):
        self.model = model
        self.num_devices = rows.shape[0]
        self.setup_errors = setup_errors
        self._rows = rows.copy()  # to set the same devices up for other analyses
        self._other_analyses: dict[int, Batch] = {}
        self._handle = handle
        self._lock = threading.Lock()
        self._finalizer = weakref.finalize(self, kelmon.osdi_free_handle, handle)
        nodes, states = model.num_nodes, model.num_states
        full = _calls.fold_vmap(_calls.handle_call(handle, nodes, states, True))
        residual = _calls.fold_vmap(_calls.handle_call(handle, nodes, states, False))
        self._evaluate = _calls.differentiable(full, full)
        self._residual = _calls.differentiable(full, residual)

    @property
    def handle(self) -> int:
        if not self._finalizer.alive:
            raise RuntimeError("this Batch is closed; prepare a new one")
        return self._handle

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def close(self) -> None:
        """Frees the devices once the computations already dispatched have run, so that
        one using the batch completes; calls after close() are refused."""
        if self.closed:
            return
        _wait_for_dispatched()
        self._free()

    def _free(self) -> None:
        with self._lock:
            self._finalizer()
            for other in self._other_analyses.values():
                other._free()

    def for_analysis(self, analysis: str | int) -> "Batch":
        """The same devices set up for another analysis ("dc", "ac", "tran"): prepared once,
        on first use, and closed with this batch."""
        model = self.model.for_analysis(analysis)
        if model is self.model:
            return self
        self.handle  # noqa: B018  (raises once closed)
        with self._lock:
            if model.analysis not in self._other_analyses:
                self._other_analyses[model.analysis] = model.prepare(self._rows, on_error="ignore")
            return self._other_analyses[model.analysis]

    def _in(self, analysis) -> "Batch":
        return self if analysis is None else self.for_analysis(analysis)

    def __enter__(self) -> "Batch":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle={self._handle}"
        return f"Batch({self.model!r}, devices={self.num_devices}, {state})"

    def _run(self, function, voltages):
        self.handle  # noqa: B018  (raises once closed)
        voltages = self.model._voltages(voltages)
        lead = voltages.shape[:-1]
        count = int(np.prod(lead, dtype=np.int64))
        if count % self.num_devices:
            raise ValueError(f"voltage rows ({count}) must be a multiple of the batch's "
                             f"{self.num_devices} devices")
        out = function(voltages.reshape(count, self.model.num_nodes))
        return type(out)(*(x.reshape(*lead, *x.shape[1:]) for x in out))

    @functools.cached_property
    def _timed(self) -> tuple:
        """(evaluate, residual, bound step, sparse) taking a time [abstime, dt] after the
        voltages."""
        model = self.model

        def call(full, bound_step=False):
            return _time.fold_vmap_shared(_calls.handle_call(
                self.handle, model.num_nodes, model.num_states, full, True, bound_step), 1)

        full = call(True)
        sparse = _time.fold_vmap_shared(_sparse.sparse_handle_call(
            self.handle, model.model_id, model.num_nodes, timed=True), 1)
        return (_calls.differentiable(full, full), _calls.differentiable(full, call(False)),
                call(False, bound_step=True), _sparse.differentiable_sparse(sparse, self.pattern))

    def _run_at(self, untimed, which: int, voltages, time):
        """_run of the untimed function, or of the timed one (see _timed) at a time."""
        time = _time.operand(self.model, time)
        if time is None:
            return self._run(untimed, voltages)
        return self._run(lambda v: self._timed[which](v, time), voltages)

    def evaluate(self, voltages, *, analysis: str | int | None = None,
                 time=None) -> Evaluation:
        """Dense outputs of every voltage row; analysis: as in another analysis than the
        model's (see for_analysis); time: as in Model.evaluate."""
        batch = self._in(analysis)
        return batch._run_at(batch._evaluate, 0, voltages, time)

    def residual(self, voltages, *, analysis: str | int | None = None, time=None) -> Residual:
        batch = self._in(analysis)
        return batch._run_at(batch._residual, 1, voltages, time)

    def bound_step(self, voltages, *, time, analysis: str | int | None = None) -> jax.Array:
        """As Model.bound_step, for the prepared devices (row i: device i mod num_devices)."""
        batch = self._in(analysis)
        time = _time.required(batch.model, time)
        return batch._run(refusing(lambda v: _time.BoundStep(batch._timed[2](v, time)),
                                   NOT_DIFFERENTIABLE["bound_step"]),
                          voltages).bound_step

    @functools.cached_property
    def pattern(self) -> SparsePattern:
        """Where each device's sparse entries land, read from the engine once."""
        return _sparse.read_pattern(self.handle, self.model.model_id, self.num_devices)

    @functools.cached_property
    def node_targets(self) -> np.ndarray:
        """(devices, nodes): the node each node's equations land on after the device's
        collapsing, in the model's node order: itself when it kept its own, the node it
        collapsed onto, -1 when it was tied to ground."""
        targets = np.zeros((self.num_devices, self.model.num_nodes), np.int32)
        kelmon.osdi_handle_node_targets(self.handle, targets.ctypes.data)
        targets.setflags(write=False)
        return targets

    @functools.cached_property
    def _sparse_call(self):
        call = _sparse.sparse_handle_call(self.handle, self.model.model_id, self.model.num_nodes)
        return _sparse.differentiable_sparse(_calls.fold_vmap(call), self.pattern)

    @functools.cached_property
    def _operating_point_call(self):
        return _calls.fold_vmap(_operating_point.opvars_handle_call(
            self.handle, self.model.num_nodes, len(self.model.operating_point_variables)))

    def operating_point(self, voltages, *, analysis: str | int | None = None) -> OperatingPoint:
        """The library's operating-point variables at these voltages (drain current, gm,
        threshold voltage, capacitances...): one array (..., variables) with their names,
        read by name like a dict (point["ids"]: one value per voltage row). Works under jit
        and vmap; not differentiable."""
        batch = self._in(analysis)
        out = batch._run(refusing(batch._operating_point_call,
                                  NOT_DIFFERENTIABLE["operating_point"]), voltages)
        names = tuple(variable.name for variable in self.model.operating_point_variables)
        return OperatingPoint(out.values, names)

    def parameter_sensitivities(self, voltages, names, *, analysis: str | int | None = None,
                                at=None) -> Sensitivities:
        """As Model.parameter_sensitivities, for the rows the batch was set up from (row i
        of the voltages: device i mod num_devices), or with the parameters in `at`
        ({name: one value per device}, may be traced) at other values; the batch's devices
        stay as they are."""
        batch = self._in(analysis)
        wrt = batch.model._wrt(names)
        refusal = NOT_DIFFERENTIABLE["sensitivities"]
        if not at:
            call = _calls.fold_vmap(_sensitivity.handle_sensitivity_call(
                batch.handle, batch.model.num_nodes, wrt))
            return batch._run(refusing(call, refusal), voltages)
        indices = tuple(batch.model._table.settable(name).index for name in at)
        values = jnp.stack([jnp.broadcast_to(float64(v, f"values of {name!r}"),
                                             (self.num_devices,)) for name, v in at.items()],
                           axis=1)
        call = refusing(_calls.fold_vmap(_sensitivity.handle_sensitivity_at_call(
            batch.handle, batch.model.num_nodes, wrt, indices)), refusal)
        # Row i of the voltages is device i mod num_devices: its values likewise.
        return batch._run(lambda v: call(v, jnp.tile(values, (v.shape[0] // self.num_devices, 1))),
                          voltages)

    def sparse(self, voltages, *, analysis: str | int | None = None,
               time=None) -> SparseEvaluation:
        """Currents and charges per node, Jacobian values per entry (see pattern): the
        same numbers as evaluate() without the zeros of the dense matrices; time as in
        Model.evaluate."""
        batch = self._in(analysis)
        return batch._run_at(batch._sparse_call, 3, voltages, time)

    # ---- voltage limiting and eval's return flags (see _limiting) ----

    @functools.cached_property
    def _step_calls(self):
        """{(sparse, timed): call}: the timed ones take a time [abstime, dt] after the mode."""
        model = self.model

        def fold(call, timed):
            return _time.fold_vmap_shared(call, 2) if timed else _limiting.fold_vmap_rows(call)

        return {(sparse, timed): fold(_limiting.handle_step_call(
            self.handle, model.model_id, model.num_nodes, model.num_states, sparse, timed),
            timed) for sparse in (False, True) for timed in (False, True)}

    def _step(self, sparse: bool, voltages, states, limiting, first_iteration, time):
        time = _time.operand(self.model, time)
        call = refusing(self._step_calls[sparse, time is not None], NOT_DIFFERENTIABLE["limited"])
        return _limiting.run_batch_step(self, call,
                                        voltages, states, limiting, first_iteration, time)

    def evaluate_limited(self, voltages, states=None, *, limiting: bool = True,
                         first_iteration=False, analysis: str | int | None = None,
                         time=None) -> LimitedEvaluation:
        """Model.evaluate_limited on the prepared devices: dense outputs, new states,
        limited right-hand sides and eval's flags per voltage row."""
        return self._in(analysis)._step(False, voltages, states, limiting, first_iteration, time)

    def sparse_limited(self, voltages, states=None, *, limiting: bool = True,
                       first_iteration=False, analysis: str | int | None = None,
                       time=None) -> SparseLimitedEvaluation:
        """evaluate_limited with Jacobian values per entry (see pattern)."""
        return self._in(analysis)._step(True, voltages, states, limiting, first_iteration, time)

    @functools.cached_property
    def noise_nodes(self) -> np.ndarray:
        """(devices, sources, 2): the nodes each noise source's current leaves and enters
        after the device's collapsing, in the model's node order (-1: ground). A source
        whose two nodes collapsed into one is shorted and contributes nothing."""
        return _noise.read_noise_nodes(self.handle, self.num_devices,
                                       len(self.model.noise_sources))

    @functools.cached_property
    def _noise_call(self):
        return _calls.fold_vmap(_noise.noise_handle_call(self.handle,
                                                         len(self.model.noise_sources)))

    def noise(self, voltages, frequencies, *, analysis: str | int | None = None) -> Noise:
        """Densities of every noise source (..., frequencies, sources) at these voltages,
        with powers and exponents (..., sources) where the library gives them (see
        Model.noise); nodes in noise_nodes. One engine call under jit and vmap."""
        batch = self._in(analysis)
        voltages = batch.model._voltages(voltages)
        freqs = _noise.frequency_rows(frequencies, voltages.shape[:-1])
        return batch._run(refusing(lambda v: batch._noise_call(v, freqs),
                                   NOT_DIFFERENTIABLE["noise"]), voltages)
