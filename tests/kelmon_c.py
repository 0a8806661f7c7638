"""The engine's C interface through ctypes on the installed module's shared
object, plus access to the observation variables of the test models."""
from __future__ import annotations

import ctypes
import os
from ctypes import POINTER, c_bool, c_char_p, c_double, c_int32, c_size_t, c_uint8, c_uint32, c_uint64

import numpy as np

import kelmon


class ModelMetadata(ctypes.Structure):
    _fields_ = [("model_id", c_uint32), ("num_pins", c_size_t), ("num_nodes", c_size_t),
                ("num_params", c_size_t), ("num_states", c_size_t), ("osdi_version", c_uint32),
                ("success", c_bool)]


lib = ctypes.CDLL(kelmon.__file__)
_dp = POINTER(c_double)
_u32p = POINTER(c_uint32)
_SIGNATURES = {
    "load_osdi_library_with_simparams": (ModelMetadata, [c_char_p, c_uint32, c_double, c_uint32,
                                                         POINTER(c_char_p), _dp, c_size_t]),
    "load_osdi_library": (ModelMetadata, [c_char_p, c_uint32]),
    "load_osdi_library_at_temperature": (ModelMetadata, [c_char_p, c_uint32, c_double]),
    "load_osdi_library_with_analysis": (ModelMetadata, [c_char_p, c_uint32, c_double, c_uint32]),
    "osdi_model_num_nodes": (c_size_t, [c_uint32]),
    "get_last_osdi_error": (c_size_t, [POINTER(c_uint8), c_size_t]),
    "batched_osdi_eval_ffi": (None, [c_uint32, c_size_t, c_size_t, c_size_t, c_size_t, _dp, _dp,
                                     _dp, _dp, _dp, _dp, _dp, _dp]),
    "batched_osdi_residual_eval_ffi": (None, [c_uint32, c_size_t, c_size_t, c_size_t, c_size_t,
                                              _dp, _dp, _dp, _dp, _dp, _dp]),
    "osdi_setup_batch_ffi": (c_uint64, [c_uint32, c_size_t, c_size_t, _dp]),
    "osdi_free_handle_ffi": (None, [c_uint64]),
    "osdi_handle_num_devices": (c_size_t, [c_uint64]),
    "osdi_handle_num_nodes": (c_size_t, [c_uint64]),
    "batched_osdi_eval_handle_ffi": (None, [c_uint64, c_size_t, c_size_t, c_size_t, _dp, _dp, _dp,
                                            _dp, _dp, _dp, _dp]),
    "batched_osdi_residual_eval_handle_ffi": (None, [c_uint64, c_size_t, c_size_t, c_size_t, _dp,
                                                     _dp, _dp, _dp, _dp]),
    "get_resistive_mask_len": (c_size_t, [c_uint32]),
    "get_resistive_mask_ffi": (None, [c_uint32, POINTER(c_uint8)]),
    "get_resist_jac_pairs_len": (c_size_t, [c_uint32]),
    "get_resist_jac_pairs_ffi": (None, [c_uint32, _u32p]),
    "get_react_jac_pairs_len": (c_size_t, [c_uint32]),
    "get_react_jac_pairs_ffi": (None, [c_uint32, _u32p]),
    "get_collapsible_pairs_len": (c_size_t, [c_uint32]),
    "get_collapsible_pairs_ffi": (None, [c_uint32, _u32p]),
    "get_param_flags_len": (c_size_t, [c_uint32]),
    "get_param_flags_ffi": (None, [c_uint32, _u32p]),
    "get_param_name_len": (c_size_t, [c_uint32, c_size_t]),
    "get_param_name_ffi": (None, [c_uint32, c_size_t, POINTER(c_uint8)]),
    "dump_model_info": (None, [c_uint32]),
    "osdi_handle_model_id": (c_uint32, [c_uint64]),
    "get_sparse_resist_len": (c_size_t, [c_uint32]),
    "get_sparse_react_len": (c_size_t, [c_uint32]),
    "osdi_handle_sparse_pattern_ffi": (None, [c_uint64] + [POINTER(c_int32)] * 4),
    "batched_osdi_sparse_eval_handle_ffi": (None, [c_uint64, c_size_t, c_size_t, _dp, _dp, _dp,
                                                   _dp, _dp]),
    "osdi_handle_setup_errors_len": (c_size_t, [c_uint64]),
    "osdi_handle_setup_errors_ffi": (None, [c_uint64, POINTER(c_uint64)]),
    "osdi_check_params_ffi": (c_size_t, [c_uint32, c_size_t, c_size_t, _dp, POINTER(c_uint64),
                                         c_size_t]),
    "get_opvar_len": (c_size_t, [c_uint32]),
    "get_opvar_flags_ffi": (None, [c_uint32, _u32p]),
    "batched_osdi_opvars_handle_ffi": (None, [c_uint64, c_size_t, c_size_t, _dp, _dp, _dp, _dp]),
    "get_param_text_len": (c_size_t, [c_uint32, c_size_t, c_uint32]),
    "get_param_text_ffi": (None, [c_uint32, c_size_t, c_uint32, POINTER(c_uint8)]),
    "get_param_defaults_ffi": (None, [c_uint32, _dp]),
    "get_param_alias_count": (c_size_t, [c_uint32, c_size_t]),
    "get_param_alias_len": (c_size_t, [c_uint32, c_size_t, c_size_t]),
    "get_param_alias_ffi": (None, [c_uint32, c_size_t, c_size_t, POINTER(c_uint8)]),
    "osdi_library_declared_version": (c_uint32, [c_char_p]),
    "get_module_name_len": (c_size_t, [c_uint32]),
    "get_module_name_ffi": (None, [c_uint32, POINTER(c_uint8)]),
    "get_module_flags": (c_uint32, [c_uint32]),
    "get_node_text_len": (c_size_t, [c_uint32, c_size_t, c_uint32]),
    "get_node_text_ffi": (None, [c_uint32, c_size_t, c_uint32, POINTER(c_uint8)]),
    "get_node_flow_ffi": (None, [c_uint32, POINTER(c_uint8)]),
    "get_noise_source_len": (c_size_t, [c_uint32]),
    "get_noise_sources_ffi": (None, [c_uint32, _u32p]),
    "get_noise_source_name_len": (c_size_t, [c_uint32, c_size_t]),
    "get_noise_source_name_ffi": (None, [c_uint32, c_size_t, POINTER(c_uint8)]),
    # voltage limiting and eval's return flags
    "osdi_limiting_available": (c_uint32, [c_uint32]),
    "osdi_model_num_states": (c_size_t, [c_uint32]),
    "get_limiting_problem_len": (c_size_t, [c_uint32]),
    "get_limiting_problem_ffi": (None, [c_uint32, POINTER(c_uint8)]),
    "osdi_host_limit": (c_double, [c_char_p, c_uint32, _dp, c_size_t, _u32p]),
    "batched_osdi_limited_eval_ffi": (None, [c_uint32, c_size_t, c_size_t, c_size_t, c_size_t,
                                             c_uint32, _dp, _dp, _dp, _dp, _dp, _dp, _dp, _dp,
                                             _dp, _dp, _u32p]),
    "batched_osdi_limited_eval_handle_ffi": (None, [c_uint64, c_size_t, c_size_t, c_size_t,
                                                    c_uint32, _dp, _dp, _dp, _dp, _dp, _dp, _dp,
                                                    _dp, _dp, _u32p]),
    "batched_osdi_limited_sparse_eval_handle_ffi": (None, [c_uint64, c_size_t, c_size_t, c_size_t,
                                                           c_uint32, _dp, _dp, _dp, _dp, _dp, _dp,
                                                           _dp, _dp, _dp, _u32p]),
    # parameter sensitivities
    "batched_osdi_param_sensitivity_ffi": (None, [c_uint32, c_size_t, c_size_t, c_size_t, _dp,
                                                  _dp, _u32p, c_size_t, _dp, _dp, _u32p]),
    "batched_osdi_param_sensitivity_handle_ffi": (None, [c_uint64, c_size_t, c_size_t, _dp, _u32p,
                                                         c_size_t, _dp, _dp, _u32p]),
    "osdi_param_sensitivity_refusal": (c_size_t, [c_uint32, c_uint32, POINTER(c_uint8), c_size_t]),
    "batched_osdi_param_sensitivity_handle_at_ffi": (None, [c_uint64, c_size_t, c_size_t, _dp,
                                                            _u32p, c_size_t, c_size_t, _u32p,
                                                            _dp, _dp, _dp, _u32p]),
    # noise evaluation
    "osdi_model_has_noise_params": (c_uint32, [c_uint32]),
    "osdi_handle_noise_nodes_ffi": (None, [c_uint64, POINTER(c_int32)]),
    "batched_osdi_noise_eval_ffi": (None, [c_uint32, c_size_t, c_size_t, c_size_t, _dp, _dp,
                                           c_size_t, _dp, _dp, _dp, _dp]),
    "batched_osdi_noise_eval_handle_ffi": (None, [c_uint64, c_size_t, c_size_t, _dp, c_size_t,
                                                  _dp, _dp, _dp, _dp]),
    # circuits and the pool's size
    "osdi_circuit_create_ffi": (c_uint64, [c_size_t, POINTER(c_uint64), POINTER(POINTER(c_int32)),
                                           c_size_t, c_size_t, c_size_t, POINTER(c_int32),
                                           POINTER(c_int32)]),
    "osdi_circuit_free_ffi": (None, [c_uint64]),
    "osdi_circuit_size": (c_size_t, [c_uint64, c_uint32]),
    "osdi_circuit_pattern_ffi": (None, [c_uint64] + [POINTER(c_int32)] * 4),
    "osdi_circuit_eval_ffi": (c_uint32, [c_uint64, c_uint32, c_double, c_double] + [_dp] * 13
                              + [POINTER(ctypes.c_int64)]),
    "osdi_handle_node_targets_ffi": (None, [c_uint64, POINTER(c_int32)]),
    "kelmon_load_klu": (c_size_t, [c_char_p, POINTER(c_uint8), c_size_t]),
    "osdi_circuit_solve_ffi": (c_uint32, [c_uint64, c_uint32, c_size_t, _dp, _dp, _dp,
                                          POINTER(ctypes.c_int64)]),
    "osdi_circuit_newton_ffi": (c_uint32, [c_uint64, _dp, c_size_t] + [_dp] * 10
                                + [POINTER(ctypes.c_int64)]),
    "osdi_circuit_transient_ffi": (c_uint32, [c_uint64, _dp, c_size_t, c_size_t, _dp,
                                              POINTER(c_int32), c_size_t] + [_dp] * 5
                                   + [c_size_t, POINTER(c_int32), c_size_t] + [_dp] * 5
                                   + [POINTER(ctypes.c_int64)]),
    # instances of a circuit at their parameter values
    "osdi_circuit_columns_width": (c_size_t, [c_uint64, c_size_t, _u32p]),
    "osdi_circuit_instances_ready_ffi": (c_uint32, [c_uint64, c_size_t, c_size_t, _u32p, _dp,
                                                    POINTER(ctypes.c_int64)]),
    "osdi_circuit_instances_eval_ffi": (c_uint32, [c_uint64, c_uint32, c_size_t, c_size_t, _u32p]
                                        + [_dp] * 15 + [POINTER(ctypes.c_int64)] * 2),
    "osdi_circuit_instances_newton_ffi": (c_uint32, [c_uint64, _dp, c_size_t, c_size_t, _u32p]
                                          + [_dp] * 7 + [_u32p] + [_dp] * 4
                                          + [POINTER(ctypes.c_int64)] * 2),
    "osdi_circuit_instances_transient_ffi": (
        c_uint32, [c_uint64, _dp, c_size_t, c_size_t, _u32p, _dp, c_size_t, _dp, POINTER(c_int32),
                   c_size_t] + [_dp] * 5 + [c_size_t, POINTER(c_int32), c_size_t, _u32p]
        + [_dp] * 5 + [POINTER(ctypes.c_int64)] * 2),
    "kelmon_set_num_threads": (None, [c_size_t]),
    "kelmon_num_threads": (c_size_t, []),
    # time in the evaluation: the untimed twin's arguments, then abstime, dt, bound_step
    "osdi_model_needs_time": (c_uint32, [c_uint32]),
    # quiet loads
    "load_osdi_library_quietly": (ModelMetadata, [c_char_p, c_uint32, c_double, c_uint32,
                                                  POINTER(c_char_p), _dp, c_size_t]),
}
_TIME = [c_double, c_double, _dp]
_TIMED_TWINS = ["batched_osdi_eval", "batched_osdi_residual_eval", "batched_osdi_eval_handle",
                "batched_osdi_residual_eval_handle", "batched_osdi_sparse_eval_handle",
                "batched_osdi_limited_eval", "batched_osdi_limited_eval_handle",
                "batched_osdi_limited_sparse_eval_handle"]
_SIGNATURES.update({f"{twin}_timed_ffi": (None, _SIGNATURES[f"{twin}_ffi"][1] + _TIME)
                    for twin in _TIMED_TWINS})
for _name, (_restype, _argtypes) in _SIGNATURES.items():
    getattr(lib, _name).restype = _restype
    getattr(lib, _name).argtypes = _argtypes

UNTOUCHED = 12345.5  # sentinel for output elements the engine must not write


def load(path, version=4, temperature=300.0, analysis=1, simparams=None,
         quiet=False) -> ModelMetadata:
    """A load through the C interface; quiet: load_osdi_library_quietly."""
    names = list((simparams or {}).keys())
    values = [float(v) for v in (simparams or {}).values()]
    name_array = (c_char_p * len(names))(*[n.encode() if isinstance(n, str) else n for n in names])
    value_array = (c_double * len(values))(*values)
    raw_path = path if path is None or isinstance(path, bytes) else os.fsencode(path)
    function = lib.load_osdi_library_quietly if quiet else lib.load_osdi_library_with_simparams
    return function(
        raw_path, version, temperature, analysis,
        name_array if names else None, value_array if names else None, len(names))


def last_error(cap: int | None = None) -> tuple[bytes, int, bytes]:
    """(copied bytes, returned full length, the 4 bytes after the copy) of the last error."""
    full = lib.get_last_osdi_error(None, 0)
    size = full if cap is None else cap
    buf = (c_uint8 * max(size + 4, 1))(*([0xAB] * (size + 4)))
    returned = lib.get_last_osdi_error(buf, size)
    return bytes(buf[:size]), returned, bytes(buf[size:size + 4])


def last_error_text() -> str:
    full = lib.get_last_osdi_error(None, 0)
    buf = (c_uint8 * max(full, 1))()
    lib.get_last_osdi_error(buf, full)
    return bytes(buf[:full]).decode()


def _ptr(array: np.ndarray | None):
    return None if array is None else array.ctypes.data_as(_dp)


def outputs(num_devices: int, num_nodes: int, num_states: int, residual_only: bool = False):
    full = lambda *shape: np.full(shape, UNTOUCHED)  # noqa: E731
    out = {"currents": full(num_devices, num_nodes), "charges": full(num_devices, num_nodes),
           "new_state": full(num_devices, max(num_states, 1))}
    if not residual_only:
        out["conductances"] = full(num_devices, num_nodes, num_nodes)
        out["capacitances"] = full(num_devices, num_nodes, num_nodes)
    return out


def eval_stateless(model_id, voltages, params, num_states=0, residual_only=False, num_nodes=None,
                   out=None):
    voltages = np.ascontiguousarray(np.atleast_2d(voltages), dtype=np.float64)
    params = np.ascontiguousarray(np.atleast_2d(params), dtype=np.float64)
    n_dev = voltages.shape[0]
    n_nodes = voltages.shape[1] if num_nodes is None else num_nodes
    out = outputs(n_dev, n_nodes, num_states, residual_only) if out is None else out
    old_state = np.full((n_dev, max(num_states, 1)), 7.0)
    if residual_only:
        lib.batched_osdi_residual_eval_ffi(model_id, n_dev, n_nodes, params.shape[1], num_states,
                                           _ptr(voltages), _ptr(params), _ptr(old_state),
                                           _ptr(out["currents"]), _ptr(out["charges"]),
                                           _ptr(out["new_state"]))
    else:
        lib.batched_osdi_eval_ffi(model_id, n_dev, n_nodes, params.shape[1], num_states,
                                  _ptr(voltages), _ptr(params), _ptr(old_state),
                                  _ptr(out["currents"]), _ptr(out["conductances"]),
                                  _ptr(out["charges"]), _ptr(out["capacitances"]),
                                  _ptr(out["new_state"]))
    return out


def setup_batch(model_id, params) -> int:
    params = np.ascontiguousarray(np.atleast_2d(params), dtype=np.float64)
    return lib.osdi_setup_batch_ffi(model_id, params.shape[0], params.shape[1], _ptr(params))


def eval_handle(handle_id, voltages, num_states=0, residual_only=False, num_nodes=None, out=None):
    voltages = np.ascontiguousarray(np.atleast_2d(voltages), dtype=np.float64)
    n_dev = voltages.shape[0]
    n_nodes = voltages.shape[1] if num_nodes is None else num_nodes
    out = outputs(n_dev, n_nodes, num_states, residual_only) if out is None else out
    old_state = np.full((n_dev, max(num_states, 1)), 7.0)
    if residual_only:
        lib.batched_osdi_residual_eval_handle_ffi(handle_id, n_dev, n_nodes, num_states,
                                                  _ptr(voltages), _ptr(old_state),
                                                  _ptr(out["currents"]), _ptr(out["charges"]),
                                                  _ptr(out["new_state"]))
    else:
        lib.batched_osdi_eval_handle_ffi(handle_id, n_dev, n_nodes, num_states, _ptr(voltages),
                                         _ptr(old_state), _ptr(out["currents"]),
                                         _ptr(out["conductances"]), _ptr(out["charges"]),
                                         _ptr(out["capacitances"]), _ptr(out["new_state"]))
    return out


class ModelLibrary:
    """The observation variables a test model exports (same image the engine loaded)."""

    EVENTS = {1: "access", 2: "given_model", 3: "setup_model", 4: "given_instance",
              5: "setup_instance", 6: "eval", 7: "load_resist", 8: "load_react",
              9: "jac_resist", 10: "jac_react"}

    def __init__(self, path):
        self.dll = ctypes.CDLL(os.fspath(path))

    def var(self, ctype, name):
        return ctype.in_dll(self.dll, name)

    def calls(self, event: str) -> int:
        index = {v: k for k, v in self.EVENTS.items()}[event]
        return (c_uint64 * 11).in_dll(self.dll, "kelmon_test_calls")[index]

    def start_log(self):
        self.var(c_uint32, "kelmon_test_log_len").value = 0
        self.var(c_int32, "kelmon_test_log_enabled").value = 1

    def stop_log(self) -> list[tuple[str, int]]:
        self.var(c_int32, "kelmon_test_log_enabled").value = 0
        length = min(self.var(c_uint32, "kelmon_test_log_len").value, 512)
        log = ((c_uint32 * 2) * 512).in_dll(self.dll, "kelmon_test_log")
        return [(self.EVENTS[log[i][0]], log[i][1]) for i in range(length)]

    def observe_pool(self, sleep_us: int = 0, await_foreign_us: int = 0,
                     await_foreign_react_us: int = 0):
        """Count evaluations off the calling thread; slow each one down; make the
        calling thread's evaluations wait (bounded) until another thread has run one;
        make the calling thread's reactive loads (the linear model's) wait (bounded) until
        another thread has reached one."""
        self.var(ctypes.c_int64, "kelmon_test_caller_tid").value = threading_native_id()
        self.var(c_uint64, "kelmon_test_foreign_evals").value = 0
        self.var(c_uint64, "kelmon_test_foreign_react_loads").value = 0
        self.var(c_uint32, "kelmon_test_eval_sleep_us").value = sleep_us
        self.var(c_uint32, "kelmon_test_await_foreign_us").value = await_foreign_us
        self.var(c_uint32, "kelmon_test_await_foreign_react_us").value = await_foreign_react_us

    def await_foreign_setups(self, await_us: int):
        """From the next batch on, make the calling thread's set-ups wait (bounded) until
        another thread has finished one; 0 turns that off."""
        self.var(ctypes.c_int64, "kelmon_test_caller_tid").value = threading_native_id()
        self.var(c_uint64, "kelmon_test_foreign_setups_done").value = 0
        self.var(c_uint32, "kelmon_test_setup_round").value += 1
        self.var(c_uint32, "kelmon_test_await_foreign_setup_us").value = await_us

    def foreign_setups_done(self) -> int:
        return self.var(c_uint64, "kelmon_test_foreign_setups_done").value

    def hold_evaluations(self, hold: bool):
        """While held, every evaluation waits inside the library after counting itself."""
        if hold:
            self.var(c_uint64, "kelmon_test_evals_entered").value = 0
        self.var(c_int32, "kelmon_test_hold_evals").value = int(hold)

    def evaluations_entered(self) -> int:
        return self.var(c_uint64, "kelmon_test_evals_entered").value

    def foreign_evals(self) -> int:
        return self.var(c_uint64, "kelmon_test_foreign_evals").value


def threading_native_id() -> int:
    import threading
    return threading.get_native_id()


def sparse_pattern(handle_id, model_id, num_devices):
    """{"resist_rows", "resist_cols", "react_rows", "react_cols"}: (devices, entries) int32,
    -7 wherever the engine wrote nothing."""
    widths = {"resist": lib.get_sparse_resist_len(model_id),
              "react": lib.get_sparse_react_len(model_id)}
    out = {f"{part}_{axis}": np.full((num_devices, widths[part]), -7, np.int32)
           for part in widths for axis in ("rows", "cols")}
    pointers = [out[name].ctypes.data_as(POINTER(c_int32))
                for name in ("resist_rows", "resist_cols", "react_rows", "react_cols")]
    lib.osdi_handle_sparse_pattern_ffi(handle_id, *pointers)
    return out


def eval_handle_sparse(handle_id, model_id, voltages, num_nodes=None):
    voltages = np.ascontiguousarray(np.atleast_2d(voltages), dtype=np.float64)
    rows = voltages.shape[0]
    n_nodes = voltages.shape[1] if num_nodes is None else num_nodes
    full = lambda *shape: np.full(shape, UNTOUCHED)  # noqa: E731
    out = {"currents": full(rows, n_nodes), "charges": full(rows, n_nodes),
           "conductance_values": full(rows, lib.get_sparse_resist_len(model_id)),
           "capacitance_values": full(rows, lib.get_sparse_react_len(model_id))}
    lib.batched_osdi_sparse_eval_handle_ffi(handle_id, rows, n_nodes, _ptr(voltages),
                                            _ptr(out["currents"]), _ptr(out["conductance_values"]),
                                            _ptr(out["charges"]), _ptr(out["capacitance_values"]))
    return out


def scatter_entries(values, rows, cols, num_nodes):
    """Dense (devices, n, n) matrices from entry values, summed in entry order; entries
    with a -1 coordinate are dropped."""
    dense = np.zeros((values.shape[0], num_nodes, num_nodes))
    for d in range(values.shape[0]):
        keep = (rows[d] >= 0) & (cols[d] >= 0)
        np.add.at(dense[d], (rows[d][keep], cols[d][keep]), values[d][keep])
    return dense
