"""The Python module's own behaviour: a thin, exact layer over the C interface."""
import ctypes
import os
import pathlib
import subprocess
import threading

import pytest

import kelmon
import kelmon_c

EXPECTED_ATTRIBUTES = [
    "ModelMetadata", "load_osdi_library", "batched_osdi_eval", "batched_osdi_residual_eval",
    "batched_osdi_eval_handle", "batched_osdi_residual_eval_handle", "osdi_setup_batch",
    "osdi_free_handle", "osdi_handle_num_devices", "dump_model_info", "get_last_error",
    "get_resistive_mask", "get_resist_jac_pairs", "get_react_jac_pairs", "get_collapsible_pairs",
    "get_param_flags", "get_param_name", "get_param_names",
    "batched_osdi_sparse_eval_handle", "get_sparse_jacobian_len", "osdi_handle_sparse_pattern",
    "osdi_handle_setup_errors", "osdi_check_params", "batched_osdi_opvars_handle",
    "get_opvar_flags", "get_param_texts", "get_param_aliases", "get_param_defaults",
    "get_declared_version",
    "get_module_name", "get_module_flags", "get_node_texts", "get_node_flows", "get_noise_sources",
    # voltage limiting and eval's return flags
    "batched_osdi_limited_eval", "batched_osdi_limited_eval_handle",
    "batched_osdi_limited_sparse_eval_handle", "osdi_limiting_available", "get_limiting_problem",
    # parameter sensitivities
    "batched_osdi_param_sensitivity", "batched_osdi_param_sensitivity_handle",
    "batched_osdi_param_sensitivity_handle_at", "get_param_sensitivity_refusal",
    # noise evaluation
    "batched_osdi_noise_eval", "batched_osdi_noise_eval_handle", "osdi_model_has_noise_params",
    "osdi_handle_noise_nodes",
    # circuits and the pool's size
    "osdi_circuit_create", "osdi_circuit_free", "osdi_circuit_size", "osdi_circuit_pattern",
    "osdi_handle_node_targets", "batched_osdi_circuit_eval", "batched_osdi_circuit_solve",
    "batched_osdi_circuit_solve_complex", "batched_osdi_circuit_newton",
    "batched_osdi_circuit_transient",
    # instances of a circuit at their parameter values
    "batched_osdi_circuit_instances_eval", "batched_osdi_circuit_instances_newton",
    "batched_osdi_circuit_instances_transient", "load_klu",
    "set_num_threads", "get_num_threads",
    # time in the evaluation
    "batched_osdi_eval_timed", "batched_osdi_residual_eval_timed", "batched_osdi_eval_handle_timed",
    "batched_osdi_residual_eval_handle_timed", "batched_osdi_sparse_eval_handle_timed",
    "batched_osdi_limited_eval_timed", "batched_osdi_limited_eval_handle_timed",
    "batched_osdi_limited_sparse_eval_handle_timed", "osdi_model_needs_time",
]
PROPERTIES = ["model_id", "num_pins", "num_nodes", "num_params", "num_states", "osdi_version",
              "success"]


def test_module_surface():
    assert kelmon.__doc__ == "OSDI Batched Evaluator for JAX"
    public = [name for name in vars(kelmon) if not name.startswith("__")]
    assert public == EXPECTED_ATTRIBUTES
    assert [name for name in vars(kelmon.ModelMetadata) if not name.startswith("_")] == PROPERTIES
    with pytest.raises(TypeError):
        kelmon.ModelMetadata()


def test_metadata_is_a_read_only_detached_copy(model_path):
    meta = kelmon.load_osdi_library(str(model_path("diode")))
    assert (meta.num_pins, meta.num_nodes, meta.num_params, meta.num_states, meta.osdi_version,
            meta.success) == (2, 4, 10, 2, 4, True)
    assert isinstance(meta.success, bool) and isinstance(meta.model_id, int)
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(meta, name, 1)


def test_load_defaults_and_sorted_simparams(model_path):
    path = str(model_path("linear"))
    library = kelmon_c.ModelLibrary(path)
    meta = kelmon.load_osdi_library(path, simparams={"zeta": 2.0, "gmin": 0.25, "alpha": 1.0})
    assert meta.success and meta.osdi_version == 4
    import numpy as np
    out = kelmon_c.eval_stateless(meta.model_id, [[1.0, 0.0]], np.full((1, 7), np.nan))
    assert out["currents"][0, 0] == pytest.approx(1e-3 + 0.25)
    assert library.var(ctypes.c_char * 32, "kelmon_test_first_simparam").value == b"alpha"
    assert library.var(ctypes.c_uint32, "kelmon_test_last_simparam_count").value == 3
    assert library.var(ctypes.c_double, "kelmon_test_last_temperature").value == 300.0
    assert library.var(ctypes.c_uint32, "kelmon_test_last_eval_flags").value & 0xF800 == 0x9000
    keyword = kelmon.load_osdi_library(path=path, version=4, temperature=310.5, analysis=0,
                                       simparams={})
    assert keyword.success and keyword.model_id == meta.model_id + 1


@pytest.mark.parametrize("name", ["", "a\0b"])
def test_bad_simulator_parameter_names(model_path, name):
    path = str(model_path("linear"))
    before = kelmon.load_osdi_library(path).model_id
    with pytest.raises(ValueError, match="^Simulator parameter names must be nonempty and contain no NUL$"):
        kelmon.load_osdi_library(path, simparams={"ok": 1.0, name: 2.0})
    assert kelmon.load_osdi_library(path).model_id == before + 1


@pytest.mark.parametrize("arguments", [
    dict(path=b"/x.osdi"), dict(path=pathlib.Path("/x.osdi")), dict(path="/x", version=-1),
    dict(path="/x", analysis=2**32), dict(path="/x", simparams={1: 2.0}),
    dict(path="/x", simparams={"a": "b"}), dict(path="/x\udcff"),
])
def test_unconvertible_arguments_raise_type_error(arguments):
    with pytest.raises(TypeError):
        kelmon.load_osdi_library(**arguments)


def test_failures_are_results_not_exceptions(model_path):
    meta = kelmon.load_osdi_library(str(model_path("linear")), analysis=3)
    assert [getattr(meta, name) for name in PROPERTIES] == [0, 0, 0, 0, 0, 0, False]
    assert kelmon.get_last_error() == "OSDI: unknown analysis mode"
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("fresh", kelmon.get_last_error()))
    thread.start()
    thread.join()
    assert result["fresh"] == ""
    unknown = 4000000
    assert kelmon.osdi_setup_batch(unknown, 1, 1, 0) == 0
    assert kelmon.osdi_handle_num_devices(unknown) == 0
    kelmon.osdi_free_handle(unknown)
    for reader in (kelmon.get_resistive_mask, kelmon.get_resist_jac_pairs,
                   kelmon.get_react_jac_pairs, kelmon.get_collapsible_pairs,
                   kelmon.get_param_flags, kelmon.get_param_names):
        assert reader(unknown) == []
    assert kelmon.get_param_name(unknown, 0) == ""


@pytest.mark.parametrize("variant, message", [
    ("null_access", "OSDI: access fn is null"),
    ("version_0_3", "OSDI: library '{path}' implements OSDI 0.3, not 0.4"),
])
def test_a_failed_load_prints_unless_quiet(capfd, model_path, variant, message):
    path = str(model_path(variant))
    message = message.format(path=path)
    assert not kelmon.load_osdi_library(path).success
    assert capfd.readouterr().err == message + "\n"  # callers of the raw module rely on it
    assert not kelmon.load_osdi_library(path, quiet=True).success
    assert capfd.readouterr().err == ""
    assert kelmon.get_last_error() == message


def test_tables_through_the_module(model_path):
    meta = kelmon.load_osdi_library(str(model_path("diode")))
    assert kelmon.get_collapsible_pairs(meta.model_id) == [(2, 0), (3, -1)]
    assert kelmon.get_react_jac_pairs(meta.model_id) == [(2, 2), (2, 1), (1, 2), (1, 1)]
    assert kelmon.get_resistive_mask(meta.model_id) == [True] * 4
    assert kelmon.get_param_flags(meta.model_id)[-3:] == [0x40000000, 0x40000001, 0x80000000]
    assert kelmon.get_param_names(meta.model_id)[:3] == ["Is", "N", "Rs"]
    assert kelmon.get_param_name(meta.model_id, 9) == "id"
    assert kelmon.get_param_name(meta.model_id, 10) == ""


def test_batch_handles_through_the_module(model_path):
    import numpy as np
    meta = kelmon.load_osdi_library(str(model_path("diode")))
    params = np.full((3, 10), np.nan)
    handle = kelmon.osdi_setup_batch(meta.model_id, 3, 10, params.ctypes.data)
    assert handle > 0 and kelmon.osdi_handle_num_devices(handle) == 3
    kelmon.osdi_free_handle(handle)
    assert kelmon.osdi_handle_num_devices(handle) == 0


def test_replaced_names_read_back(model_path):
    import model_builds
    flags = model_builds.wide_variant(nodes=3, params=4) + ["KELMON_WIDE_ODD_NAMES"]
    meta = kelmon.load_osdi_library(str(model_path("wide", flags)))
    # The engine already replaced the invalid byte, so reading succeeds.
    assert kelmon.get_param_names(meta.model_id) == ["p\ufffd0", "", "", "p3"]


def test_report_through_the_module(capfd, model_path):
    meta = kelmon.load_osdi_library(str(model_path("linear")))
    kelmon.dump_model_info(meta.model_id)
    assert capfd.readouterr().out.startswith(f"=== Model {meta.model_id} ===\n")


CAPSULE_FUNCTIONS = {
    "batched_osdi_eval": "OsdiEvalCpu",
    "batched_osdi_residual_eval": "OsdiResidualEvalCpu",
    "batched_osdi_eval_handle": "OsdiEvalHandleCpu",
    "batched_osdi_residual_eval_handle": "OsdiResidualEvalHandleCpu",
    "batched_osdi_sparse_eval_handle": "OsdiSparseEvalHandleCpu",
    "batched_osdi_opvars_handle": "OsdiOpvarsHandleCpu",
    # voltage limiting and eval's return flags
    "batched_osdi_limited_eval": "OsdiLimitedEvalCpu",
    "batched_osdi_limited_eval_handle": "OsdiLimitedEvalHandleCpu",
    "batched_osdi_limited_sparse_eval_handle": "OsdiLimitedSparseEvalHandleCpu",
    # parameter sensitivities
    "batched_osdi_param_sensitivity": "OsdiParamSensitivityCpu",
    "batched_osdi_param_sensitivity_handle": "OsdiParamSensitivityHandleCpu",
    "batched_osdi_param_sensitivity_handle_at": "OsdiParamSensitivityHandleAtCpu",
    # noise evaluation
    "batched_osdi_noise_eval": "OsdiNoiseEvalCpu",
    "batched_osdi_noise_eval_handle": "OsdiNoiseEvalHandleCpu",
    # circuits
    "batched_osdi_circuit_eval": "OsdiCircuitEvalCpu",
    "batched_osdi_circuit_solve": "OsdiCircuitSolveCpu",
    "batched_osdi_circuit_solve_complex": "OsdiCircuitSolveComplexCpu",
    "batched_osdi_circuit_newton": "OsdiCircuitNewtonCpu",
    "batched_osdi_circuit_transient": "OsdiCircuitTransientCpu",
    "batched_osdi_circuit_instances_eval": "OsdiCircuitInstancesEvalCpu",
    "batched_osdi_circuit_instances_newton": "OsdiCircuitInstancesNewtonCpu",
    "batched_osdi_circuit_instances_transient": "OsdiCircuitInstancesTransientCpu",
    # time in the evaluation
    "batched_osdi_eval_timed": "OsdiEvalTimedCpu",
    "batched_osdi_residual_eval_timed": "OsdiResidualEvalTimedCpu",
    "batched_osdi_eval_handle_timed": "OsdiEvalHandleTimedCpu",
    "batched_osdi_residual_eval_handle_timed": "OsdiResidualEvalHandleTimedCpu",
    "batched_osdi_sparse_eval_handle_timed": "OsdiSparseEvalHandleTimedCpu",
    "batched_osdi_limited_eval_timed": "OsdiLimitedEvalTimedCpu",
    "batched_osdi_limited_eval_handle_timed": "OsdiLimitedEvalHandleTimedCpu",
    "batched_osdi_limited_sparse_eval_handle_timed": "OsdiLimitedSparseEvalHandleTimedCpu",
}


@pytest.mark.parametrize("function, symbol", CAPSULE_FUNCTIONS.items())
def test_capsules(function, symbol):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    first, second = getattr(kelmon, function)(), getattr(kelmon, function)()
    assert first is not second
    assert get_name(first) == b"xla._CUSTOM_CALL_TARGET"
    address = ctypes.cast(getattr(kelmon_c.lib, symbol), ctypes.c_void_p).value
    assert get_pointer(first, b"xla._CUSTOM_CALL_TARGET") == get_pointer(
        second, b"xla._CUSTOM_CALL_TARGET") == address


def test_only_the_interface_is_exported():
    listing = subprocess.run(["nm", "-D", "--defined-only", kelmon.__file__], capture_output=True,
                             text=True, check=True).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    c_functions = {name for name, _ in kelmon_c._SIGNATURES.items()}
    handlers = set(CAPSULE_FUNCTIONS.values())
    assert exported == c_functions | handlers | {"PyInit_kelmon"}


@pytest.mark.skipif("KELMON_SANITIZER_RUN" in os.environ,
                    reason="sanitizer builds do not generate stubs")
def test_signatures_and_type_stubs():
    assert kelmon.load_osdi_library.__doc__ == (
        "load_osdi_library(path: str, version: int = 4, temperature: float = 300.0, "
        "analysis: int = 1, simparams: collections.abc.Mapping[str, float] = {}, "
        "quiet: bool = False) -> kelmon.ModelMetadata")
    assert kelmon.batched_osdi_eval.__doc__ == "batched_osdi_eval() -> typing_extensions.CapsuleType"
    assert kelmon.get_param_names.__doc__ == "get_param_names(model_id: int) -> list"
    stub = (pathlib.Path(kelmon.__file__).with_name("kelmon-stubs") / "__init__.pyi").read_text()
    assert ("def load_osdi_library(path: str, version: int = 4, temperature: float = 300.0, "
            "analysis: int = 1, simparams: Mapping[str, float] = {}, quiet: bool = False) -> "
            "ModelMetadata: ...") in stub
    assert "def osdi_free_handle(handle_id: int) -> None: ..." in stub
