"""What a model library says about itself, read before and after a load."""
from __future__ import annotations

import ctypes
import os

SUPPORTED_VERSIONS = {(0, 3): 3, (0, 4): 4}
# Routines whose absence the engine reports on standard error only, in its order, by version.
_REQUIRED_ROUTINES = {
    3: (("load_residual_resist", 0xA8), ("load_jacobian_resist", 0xD8), ("access", 0x80)),
    4: (("load_residual_resist", 0xA8), ("write_jacobian_array_resist", 0x108), ("access", 0x80)),
}


def _open(path: str):
    try:
        return ctypes.CDLL(os.fspath(path), mode=os.RTLD_LAZY | os.RTLD_LOCAL)
    except OSError:
        return None


def declared_version(path: str) -> tuple[int, int] | None:
    """(major, minor) from OSDI_VERSION_MAJOR/MINOR, or None when the library has no such symbols."""
    library = _open(path)
    if library is None:
        return None
    try:
        major = ctypes.c_uint32.in_dll(library, "OSDI_VERSION_MAJOR").value
        minor = ctypes.c_uint32.in_dll(library, "OSDI_VERSION_MINOR").value
    except ValueError:
        return None
    return major, minor


def missing_routine(path: str, version: int) -> str | None:
    """The engine's message for a required routine the descriptor leaves null, if any."""
    library = _open(path)
    if library is None:
        return None
    try:
        descriptor = ctypes.c_void_p.in_dll(library, "OSDI_DESCRIPTORS")
    except ValueError:
        return None
    base = ctypes.addressof(descriptor)
    for name, offset in _REQUIRED_ROUTINES.get(version, ()):
        if ctypes.c_void_p.from_address(base + offset).value is None:
            return f"OSDI: {name} fn is null"
    return None
