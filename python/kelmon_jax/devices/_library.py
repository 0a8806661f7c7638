"""What a model library says about itself, read before a load."""
from __future__ import annotations

SUPPORTED_VERSIONS = {(0, 3): 3, (0, 4): 4, (0, 5): 5}


def version_to_load(declared: int) -> int:
    """The version to ask the engine for, given the minor version a library declares
    (0: none): one we load, or 0.4, whose refusal then names what the library is."""
    return declared if (0, declared) in SUPPORTED_VERSIONS else 4
