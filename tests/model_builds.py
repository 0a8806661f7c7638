"""Compiles the hand-written OSDI test models (models/*.c, one model per file) into
shared libraries, one per variant, cached by source and flags."""
from __future__ import annotations

import hashlib
import os
import pathlib
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODELS_DIR = ROOT / "models"
HEADER_DIR = ROOT / "engine" / "loading"
SCAFFOLDING = (MODELS_DIR / "osdi_model.h", HEADER_DIR / "osdi_abi.h")

LINEAR = ["KELMON_MODEL_LINEAR"]
DIODE = ["KELMON_MODEL_DIODE"]
WIDE = ["KELMON_MODEL_WIDE"]
MOSFET = ["KELMON_MODEL_MOSFET"]

VARIANTS: dict[str, list[str]] = {
    "linear": LINEAR,
    "diode": DIODE,
    "heavy": DIODE + ["KELMON_DIODE_REPEAT=60"],
    "wide": WIDE,
    "mosfet": MOSFET,
    "mosfet_v03": MOSFET + ["KELMON_OSDI_V03"],
    "linear_library_error": LINEAR + ["KELMON_LIBRARY_ERROR_CODE=7"],
    "no_descriptors": LINEAR + ["KELMON_NO_DESCRIPTORS"],
    "null_access": LINEAR + ["KELMON_NULL_ACCESS"],
    "null_residual_resist": LINEAR + ["KELMON_NULL_RESIDUAL_RESIST"],
    "null_jacobian_resist": LINEAR + ["KELMON_NULL_WRITE_JACOBIAN_RESIST"],
    "null_setup_model": LINEAR + ["KELMON_NULL_SETUP_MODEL"],
    "null_setup_instance": LINEAR + ["KELMON_NULL_SETUP_INSTANCE"],
    "null_eval": LINEAR + ["KELMON_NULL_EVAL"],
    "fallback_setup_model": LINEAR + ["KELMON_NULL_SETUP_MODEL", "KELMON_EXPORT_FALLBACKS"],
    "fallback_setup_instance": LINEAR + ["KELMON_NULL_SETUP_INSTANCE", "KELMON_EXPORT_FALLBACKS"],
    "fallback_eval": LINEAR + ["KELMON_NULL_EVAL", "KELMON_EXPORT_FALLBACKS"],
    "fallback_all": DIODE + ["KELMON_NULL_SETUP_MODEL", "KELMON_NULL_SETUP_INSTANCE",
                             "KELMON_NULL_EVAL", "KELMON_EXPORT_FALLBACKS"],
    "no_osdi_log": LINEAR + ["KELMON_NO_OSDI_LOG"],
    "multi_descriptors": LINEAR + ["KELMON_MULTI_DESCRIPTORS"],
    "null_given_flags": LINEAR + ["KELMON_NULL_GIVEN_FLAGS"],
    "null_reactive": DIODE + ["KELMON_NULL_REACTIVE"],
    "version_0_3": LINEAR + ["KELMON_VERSION_MINOR=3"],
    "no_version_symbols": LINEAR + ["KELMON_NO_VERSION_SYMBOLS"],
    "version_1_5": LINEAR + ["KELMON_OSDI_V05", "KELMON_VERSION_MAJOR=1"],
    "bad_node_mapping": DIODE + ["KELMON_BAD_NODE_MAPPING"],
    "bad_collapsed": DIODE + ["KELMON_BAD_COLLAPSED"],
    "linear_v03": LINEAR + ["KELMON_OSDI_V03"],
    "diode_v03": DIODE + ["KELMON_OSDI_V03"],
    "v03_null_jacobian_resist": LINEAR + ["KELMON_OSDI_V03", "KELMON_NULL_WRITE_JACOBIAN_RESIST"],
    "v03_null_reactive": DIODE + ["KELMON_OSDI_V03", "KELMON_NULL_REACTIVE"],
    "v03_bad_jacobian_pointers": DIODE + ["KELMON_OSDI_V03", "KELMON_BAD_JACOBIAN_POINTERS"],
    "v03_fallbacks": DIODE + ["KELMON_OSDI_V03", "KELMON_NULL_SETUP_MODEL", "KELMON_NULL_EVAL",
                              "KELMON_EXPORT_FALLBACKS"],
    "linear_v05": LINEAR + ["KELMON_OSDI_V05"],
    "diode_v05": DIODE + ["KELMON_OSDI_V05"],
    "mosfet_v05": MOSFET + ["KELMON_OSDI_V05"],
    "v05_short_descriptor": LINEAR + ["KELMON_OSDI_V05", "KELMON_DESCRIPTOR_SIZE=312"],
    "v05_no_descriptor_size": LINEAR + ["KELMON_OSDI_V05", "KELMON_NO_DESCRIPTOR_SIZE"],
    "v05_later_revision": LINEAR + ["KELMON_OSDI_V05", "KELMON_DESCRIPTOR_SIZE=400"],
    "v05_absdelays": LINEAR + ["KELMON_OSDI_V05", "KELMON_ABSDELAYS=2"],
    "v05_transitions": LINEAR + ["KELMON_OSDI_V05", "KELMON_DESCRIPTOR_SIZE=400",
                                 "KELMON_TRANSITIONS=3"],
    # Transitions beyond the declared size do not exist: a size ending with their count
    # declares them (380), one a byte short does not.
    "v05_transitions_undeclared": LINEAR + ["KELMON_OSDI_V05", "KELMON_TRANSITIONS=3"],
    "v05_transitions_exact": LINEAR + ["KELMON_OSDI_V05", "KELMON_DESCRIPTOR_SIZE=380",
                                       "KELMON_TRANSITIONS=3"],
    "v05_transitions_cut": LINEAR + ["KELMON_OSDI_V05", "KELMON_DESCRIPTOR_SIZE=379",
                                     "KELMON_TRANSITIONS=3"],
    "v05_hidden_state": LINEAR + ["KELMON_OSDI_V05", "KELMON_MODULE_FLAGS=2"],
    "v05_initial_step": LINEAR + ["KELMON_OSDI_V05", "KELMON_MODULE_FLAGS=4"],
    "v05_final_step": LINEAR + ["KELMON_OSDI_V05", "KELMON_MODULE_FLAGS=8"],
    "v05_abstime_compact": LINEAR + ["KELMON_OSDI_V05", "KELMON_MODULE_FLAGS=17"],
    # noise evaluation
    "linear_noise": LINEAR + ["KELMON_NOISE"],
    "linear_noise_v03": LINEAR + ["KELMON_NOISE", "KELMON_OSDI_V03"],
}


def wide_variant(nodes: int = 8, params: int = 3, pairs: int | None = None,
                 collapsible: str | None = None, terminals: int = 2) -> list[str]:
    """Flags of a synthetic wide model; collapsible is a C initializer like '{{2,1}}'."""
    flags = WIDE + [f"KELMON_WIDE_NODES={nodes}", f"KELMON_WIDE_PARAMS={params}",
                    f"KELMON_WIDE_TERMINALS={terminals}"]
    if pairs is not None:
        flags.append(f"KELMON_WIDE_PAIRS={pairs}")
    if collapsible is not None:
        flags.append(f"KELMON_WIDE_COLLAPSIBLE={collapsible}")
    return flags


def cache_dir() -> pathlib.Path:
    folder = pathlib.Path(os.environ.get("KELMON_MODEL_CACHE",
                                         pathlib.Path(tempfile.gettempdir()) / "kelmon-test-models"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def source_of(flags: list[str]) -> pathlib.Path:
    """The model file a flag list names: KELMON_MODEL_DIODE -> models/diode.c."""
    for flag in flags:
        if flag.startswith("KELMON_MODEL_"):
            return MODELS_DIR / f"{flag.removeprefix('KELMON_MODEL_').lower()}.c"
    raise ValueError(f"no KELMON_MODEL_* flag in {flags}")


def build(name: str, flags: list[str] | None = None) -> pathlib.Path:
    """Path of the compiled variant (built on first use)."""
    flags = VARIANTS[name] if flags is None else flags
    source = source_of(flags)
    # Sanitizer runs build the models instrumented as well.
    extra = os.environ.get("KELMON_MODEL_CFLAGS", "").split()
    content = b"".join(path.read_bytes() for path in (source, *SCAFFOLDING))
    key = hashlib.sha256(content + "\0".join(flags + extra).encode()).hexdigest()[:16]
    target = cache_dir() / f"{name}-{key}.osdi"
    if not target.exists():
        partial = target.with_suffix(f".{os.getpid()}.tmp")
        command = [os.environ.get("CC", "cc"), "-std=c11", "-O2", "-shared", "-fPIC",
                   "-fvisibility=hidden", *extra, f"-I{HEADER_DIR}",
                   *(f"-D{flag}" for flag in flags),
                   str(source), "-o", str(partial), "-lm"]
        subprocess.run(command, check=True)
        partial.rename(target)
    return target
