"""The JAX releases kelmon works with. kelmon's XLA handlers are built against the FFI
headers of the jaxlib of the build (FFI API 0.5 since jaxlib 0.12.0); the XLA of jax and
jaxlib before 0.12.0 refuses them when the first evaluation registers them, and older jax
has no jax.ffi at all. An environment that already holds an older jax would install kelmon
cleanly and fail later: say so at import. CI runs the JAX tests on MINIMUM itself."""
from __future__ import annotations

import re

MINIMUM = (0, 12, 0)


def release(version: str) -> tuple[int, ...]:
    """The first three numbers of a version string: "0.12.0.1" -> (0, 12, 0)."""
    return tuple(int(number) for number in re.findall(r"\d+", version)[:3])


def too_old(versions: dict[str, str]) -> dict[str, str]:
    return {name: version for name, version in versions.items() if release(version) < MINIMUM}


def require_supported(versions: dict[str, str]) -> None:
    """Raises ImportError naming every package older than MINIMUM."""
    old = too_old(versions)
    if not old:
        return
    floor = ".".join(map(str, MINIMUM))
    found = ", ".join(f"{name} {version}" for name, version in versions.items())
    raise ImportError(
        f"kelmon_jax needs jax and jaxlib {floor} or newer (older XLA refuses kelmon's "
        f"handlers); this environment has {found}. Upgrade with: "
        f"pip install --upgrade \"jax>={floor}\" \"jaxlib>={floor}\"")


def installed() -> dict[str, str]:
    import jax
    import jaxlib

    return {"jax": jax.__version__, "jaxlib": jaxlib.__version__}
