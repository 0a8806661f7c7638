"""What a model library says about itself, read before and after a load."""
from __future__ import annotations

import ctypes
import os
import re

SUPPORTED_VERSIONS = {(0, 3): 3, (0, 4): 4, (0, 5): 5}
# Routines whose absence the engine reports on standard error only, in its order, by version.
_REQUIRED_ROUTINES = {
    3: (("load_residual_resist", 0xA8), ("load_jacobian_resist", 0xD8), ("access", 0x80)),
    4: (("load_residual_resist", 0xA8), ("write_jacobian_array_resist", 0x108), ("access", 0x80)),
}
_REQUIRED_ROUTINES[5] = _REQUIRED_ROUTINES[4]  # 0.5 keeps the 0.4 layout and appends to it


def version_to_load(declared: int) -> int:
    """The version to ask the engine for, given the minor version a library declares
    (0: none): one we load, or 0.4, whose refusal then names what the library is."""
    return declared if (0, declared) in SUPPORTED_VERSIONS else 4


def _open(path: str):
    """The library the engine loaded (it has passed the engine's file checks): a name
    without a slash is the file in the working folder, as for the engine."""
    path = os.fspath(path)
    if "/" not in path:
        path = "./" + path
    try:
        return ctypes.CDLL(path, mode=os.RTLD_LAZY | os.RTLD_LOCAL)
    except OSError:
        return None


def declared_version(path: str, message: str, requested: int = 4) -> int | None:
    """The interface version the engine's refusal of this path (asked for 0.{requested}) says
    the library implements, if it is one we load; None when the message is no such refusal.
    The message may be an older one, left from a failure that does not set it: only one
    that names this very path counts."""
    match = re.fullmatch(rf"OSDI: library '{re.escape(path)}' implements OSDI (\d+)\.(\d+), "
                         rf"not 0\.{requested}", message)
    if match is None:
        return None
    return SUPPORTED_VERSIONS.get((int(match.group(1)), int(match.group(2))), 0)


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
