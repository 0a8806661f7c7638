"""The README commands skip kelmon's build and install when nothing that goes into it has
changed (scripts/install-stamp.sh, which setup-venv.sh sources): the decision, in a copy
of a source tree as a git checkout and as a plain folder, after each kind of change."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
FILES = {"engine/a.cpp": "int a;\n", "bindings/b.cpp": "int b;\n",
         "python/kelmon_jax/__init__.py": "x = 1\n", "models/m.c": "int m;\n",
         "CMakeLists.txt": "project(k)\n", "pyproject.toml": "[project]\n",
         "scripts/setup-venv.sh": "# stand-in\n", ".gitignore": "build/\n__pycache__/\n",
         "README.md": "words\n"}


def bash(tree: pathlib.Path, script: str, **environment) -> str:
    """script run with install-stamp.sh sourced for tree (KELMON_EXTRAS test unless given)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("KELMON_REBUILD", "CC", "CXX", "CFLAGS", "CXXFLAGS", "CMAKE_ARGS")}
    env.update({"KELMON_ROOT": str(tree), "VENV": str(tree / ".venv"),
                "KELMON_EXTRAS": "test", **environment})
    done = subprocess.run(["bash", "-c", f'set -euo pipefail\nsource '
                           f'"$KELMON_ROOT/scripts/install-stamp.sh"\n{script}'],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def state(tree: pathlib.Path, **environment) -> str:
    return bash(tree, 'install_is_current "$(install_key)" && echo current || echo stale',
                **environment)


def install(tree: pathlib.Path, **environment) -> None:
    """What setup-venv.sh does around a successful install."""
    bash(tree, 'key=$(install_key)\nbegin_install\nrecord_install "$key"', **environment)


def git(tree, *arguments):
    subprocess.run(["git", "-C", str(tree), *arguments], check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t",
                        "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t"})


def new_venv(tree: pathlib.Path) -> None:
    config = tree / ".venv" / "pyvenv.cfg"
    if config.exists():
        shutil.rmtree(config.parent)
    config.parent.mkdir()
    config.write_text("home = /usr/bin\n")


@pytest.fixture(params=["git checkout", "plain folder"])
def tree(request, tmp_path):
    root = tmp_path / "kelmon"
    for name, text in FILES.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    shutil.copy(ROOT / "scripts" / "install-stamp.sh", root / "scripts")
    if request.param == "git checkout":
        git(root, "init", "-q")
        git(root, "add", "-A")
        git(root, "commit", "-q", "-m", "sources")
    new_venv(root)
    return root


CHANGES = {  # what happens after an install, whether the next run installs again
    "nothing": (lambda t: None, "current"),
    "a file touched, its bytes the same": (lambda t: os.utime(t / "engine/a.cpp"), "current"),
    "an engine file edited": (lambda t: (t / "engine/a.cpp").write_text("int a2;\n"), "stale"),
    "a Python file edited": (lambda t: (t / "python/kelmon_jax/__init__.py").write_text("x=2\n"),
                             "stale"),
    "pyproject.toml edited": (lambda t: (t / "pyproject.toml").write_text("[tool]\n"), "stale"),
    "CMakeLists.txt edited": (lambda t: (t / "CMakeLists.txt").write_text("project(j)\n"),
                              "stale"),
    "a new source file": (lambda t: (t / "engine/new.cpp").write_text("int n;\n"), "stale"),
    "a source file removed": (lambda t: (t / "bindings/b.cpp").unlink(), "stale"),
    "a source file renamed": (lambda t: (t / "models/m.c").rename(t / "models/n.c"), "stale"),
    "the README edited": (lambda t: (t / "README.md").write_text("more\n"), "current"),
    "a bytecode cache written": (lambda t: ((t / "python/kelmon_jax/__pycache__").mkdir(),
                                            (t / "python/kelmon_jax/__pycache__/x.pyc")
                                            .write_bytes(b"\0")), "current"),
    "the venv made anew": (new_venv, "stale"),
    "a fresh clone (no build/)": (lambda t: shutil.rmtree(t / "build"), "stale"),
    "an install begun and not finished": (lambda t: bash(t, "begin_install"), "stale"),
}


@pytest.mark.parametrize("change", CHANGES)
def test_after_an_install(tree, change):
    assert state(tree) == "stale"  # never installed
    install(tree)
    assert state(tree) == "current"
    act, expected = CHANGES[change]
    act(tree)
    assert state(tree) == expected


@pytest.mark.parametrize("environment", [{"KELMON_EXTRAS": "demo"}, {"KELMON_REBUILD": "1"},
                                         {"CXX": "clang++"}, {"CMAKE_ARGS": "-DX=1"}])
def test_other_extras_a_forced_rebuild_or_another_compiler_install_again(tree, environment):
    install(tree)
    assert state(tree, **environment) == "stale" and state(tree) == "current"


def test_the_extras_of_one_sources_state_add_up_until_it_changes(tree):
    install(tree, KELMON_EXTRAS="demo")
    install(tree)
    assert state(tree) == state(tree, KELMON_EXTRAS="demo") == "current"
    (tree / "engine/a.cpp").write_text("int a3;\n")
    install(tree)
    assert state(tree) == "current" and state(tree, KELMON_EXTRAS="demo") == "stale"
