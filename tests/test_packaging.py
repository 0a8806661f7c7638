"""What a new user meets before the first evaluation: the JAX releases kelmon_jax accepts
(declared, and enforced at import), the types a checker sees for kelmon and kelmon_jax, and,
run by scripts/check-wheel.sh, the installed wheel itself."""
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import textwrap
import tomllib
import zipfile

import pytest

from kelmon_jax import _versions

ROOT = pathlib.Path(__file__).resolve().parent.parent
FLOOR = ".".join(map(str, _versions.MINIMUM))


def test_pyproject_declares_the_floor_the_import_enforces():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    for requirements in (project["project"]["dependencies"], project["build-system"]["requires"]):
        assert {f"jax>={FLOOR}", f"jaxlib>={FLOOR}"} <= set(requirements)


@pytest.mark.parametrize("jax, jaxlib, refused", [
    ("0.12.0", "0.12.0", ""),
    ("0.12.0.1", "0.12.1", ""),
    ("1.0.0", "0.13.0rc1", ""),
    ("0.11.2", "0.11.2", "jax 0.11.2, jaxlib 0.11.2"),
    ("0.12.1", "0.5.0", "jax 0.12.1, jaxlib 0.5.0"),
    ("0.4.35", "0.4.35", "jax 0.4.35, jaxlib 0.4.35"),
])
def test_older_jax_is_refused_with_the_way_out(jax, jaxlib, refused):
    if not refused:
        _versions.require_supported({"jax": jax, "jaxlib": jaxlib})
        return
    with pytest.raises(ImportError) as caught:
        _versions.require_supported({"jax": jax, "jaxlib": jaxlib})
    message = str(caught.value)
    assert f"needs jax and jaxlib {FLOOR} or newer" in message
    assert f"this environment has {refused}." in message
    assert f'pip install --upgrade "jax>={FLOOR}" "jaxlib>={FLOOR}"' in message


@pytest.mark.jax
def test_import_checks_the_jax_it_finds():
    script = "import jax, jaxlib; jax.__version__ = jaxlib.__version__ = '0.11.0'; import kelmon_jax"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.rstrip().splitlines()[-1] == (
        f"ImportError: kelmon_jax needs jax and jaxlib {FLOOR} or newer (older XLA refuses "
        f"kelmon's handlers); this environment has jax 0.11.0, jaxlib 0.11.0. Upgrade with: "
        f'pip install --upgrade "jax>={FLOOR}" "jaxlib>={FLOOR}"')


USES = '''
import kelmon
import kelmon_jax as kj

reveal_type(kelmon.load_osdi_library)
reveal_type(kj.load)
reveal_type(kj.Batch.operating_point)
meta = kelmon.load_osdi_library("model.osdi")
wrong: str = meta.model_id
'''


def test_type_checker_sees_both_modules_and_the_examples_check(tmp_path):
    """mypy over the examples, and over a use of both modules: the installed types are
    found (revealed signatures, a wrong use caught), not taken as Any."""
    uses = tmp_path / "uses.py"
    uses.write_text(textwrap.dedent(USES))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--check-untyped-defs", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), str(ROOT / "examples"), str(uses)],
        capture_output=True, text=True)
    # Older mypy releases spell builtins.str where newer ones say str.
    lines = [re.sub(r"^.*uses\.py:", "uses.py:", line).replace("builtins.", "")
             for line in done.stdout.splitlines()]
    assert lines == [
        'uses.py:5: note: Revealed type is "def (path: str, version: int =, temperature: float =, '
        'analysis: int =, simparams: typing.Mapping[str, float] =, quiet: bool =) -> '
        'kelmon.ModelMetadata"',
        'uses.py:6: note: Revealed type is "def (path: str | os.PathLike[Any], *, temperature: '
        'float =, analysis: str | int =, simparams: typing.Mapping[str, float] | None =, '
        'version: int | None =, defines: typing.Mapping[str, object] | typing.Iterable[str] | '
        'None =, include_paths: typing.Iterable[str | os.PathLike[Any]] =, compiler: str | '
        'os.PathLike[Any] | None =, cache: bool =) -> kelmon_jax.devices._model.Model"',
        'uses.py:7: note: Revealed type is "def (self: kelmon_jax.devices._batch.Batch, voltages: Any, *, '
        'analysis: str | int | None =) -> kelmon_jax.devices._operating_point.OperatingPoint"',
        'uses.py:9: error: Incompatible types in assignment (expression has type "int", variable '
        'has type "str")  [assignment]',
    ]
    assert done.returncode == 1


@pytest.mark.skipif("KELMON_WHEEL" not in os.environ,
                    reason="checks an installed wheel (scripts/check-wheel.sh sets KELMON_WHEEL)")
def test_kelmon_here_is_the_wheels_and_uses_the_tbb_wheel():
    import kelmon
    import kelmon_jax

    site = pathlib.Path(sysconfig.get_paths()["platlib"])
    assert pathlib.Path(kelmon.__file__).parent == site
    assert pathlib.Path(kelmon_jax.__file__).parent == site / "kelmon_jax"
    with zipfile.ZipFile(os.environ["KELMON_WHEEL"]) as wheel:
        files = [name for name in wheel.namelist()
                 if ".dist-info/" not in name and not name.endswith("/")]
        assert {"kelmon-stubs/__init__.pyi", "kelmon_jax/py.typed",
                "kelmon_jax/models/diode.osdi"} <= set(files)
        for name in files:
            assert (site / name).read_bytes() == wheel.read(name), name
    # oneTBB is the tbb wheel's, not a copy of the wheel's own: one runtime per process.
    mapped = {line.split()[-1] for line in pathlib.Path("/proc/self/maps").read_text().splitlines()
              if "/libtbb.so" in line}
    assert mapped == {os.path.realpath(pathlib.Path(sys.prefix) / "lib" / "libtbb.so.12")}


def _imports(package: pathlib.Path) -> dict[str, set[str]]:
    """{module: the package's modules it imports, anywhere in its code}, without the
    arrows from a module up to the packages that hold it (their __init__ runs first)."""
    import ast

    def name_of(path):
        parts = list(path.relative_to(package.parent).with_suffix("").parts)
        return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)

    modules = {name_of(path): path for path in package.rglob("*.py")}
    graph = {}
    for module, path in modules.items():
        here = module.split(".") if path.name == "__init__.py" else module.split(".")[:-1]
        found = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom):
                base = here[:len(here) - node.level + 1] if node.level else []
                target = ".".join(base + ([node.module] if node.module else []))
                for alias in node.names:
                    full = f"{target}.{alias.name}"
                    found.add(full if full in modules else target)
            elif isinstance(node, ast.Import):
                found.update(alias.name for alias in node.names)
        graph[module] = {m for m in found & modules.keys()
                         if m != module and not module.startswith(m + ".")}
    return graph


def test_the_package_has_no_import_circle_and_the_devices_floor_stands_alone():
    """Two floors: kelmon_jax.circuits may import kelmon_jax.devices, never the reverse,
    and no module comes back to itself through its imports (lazy ones included)."""
    graph = _imports(ROOT / "python" / "kelmon_jax")
    assert {"kelmon_jax.devices._model", "kelmon_jax.circuits._prepared"} <= graph.keys()
    circles, state = [], {}

    def visit(module, path):
        state[module] = "open"
        for target in sorted(graph[module]):
            if state.get(target) == "open":
                circles.append(path[path.index(target):] + [target])
            elif target not in state:
                visit(target, path + [target])
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module, [module])
    assert circles == []
    upward = sorted((m, t) for m, targets in graph.items() if m.startswith("kelmon_jax.devices")
                    for t in targets if t.startswith("kelmon_jax.circuits"))
    assert upward == []
