"""Model paths are file paths: what is not a complete shared library is refused before the
system loader sees it (instead of hanging on a pipe or dying of SIGBUS on a truncated copy),
and a bare name is the file in the working folder. Every load runs in a child process, so
that a crash or a hang fails the test instead of the run."""
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
CHILD = """
import json, sys
import kelmon_c
meta = kelmon_c.load(sys.argv[1].encode())
print(json.dumps({"success": bool(meta.success), "nodes": meta.num_nodes,
                  "error": "" if meta.success else kelmon_c.last_error_text()}))
"""
CHILD_JAX = """
import json, sys
import kelmon_jax as kj
try:
    model = kj.load(sys.argv[1])
    print(json.dumps({"success": True, "nodes": model.num_nodes, "error": ""}))
except kj.LoadError as error:
    print(json.dumps({"success": False, "nodes": 0, "error": str(error)}))
"""


def load_in_child(path, cwd=None, env=None, script=CHILD):
    environment = dict(os.environ, **(env or {}))
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(TESTS)] + [os.path.abspath(p) for p in environment.get("PYTHONPATH", "").split(os.pathsep)
                        if p])
    done = subprocess.run([sys.executable, "-c", script, str(path)], cwd=cwd, env=environment,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"child died ({done.returncode}): {done.stderr[-2000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def program_headers(data: bytes):
    """(table end, [(offset, file size) of every loadable segment]) of an ELF64 file."""
    phoff, = struct.unpack_from("<Q", data, 32)
    entry_size, count = struct.unpack_from("<HH", data, 54)
    segments = []
    for k in range(count):
        kind, = struct.unpack_from("<I", data, phoff + k * entry_size)
        offset, = struct.unpack_from("<Q", data, phoff + k * entry_size + 8)
        size, = struct.unpack_from("<Q", data, phoff + k * entry_size + 32)
        if kind == 1:  # PT_LOAD
            segments.append((offset, size))
    return phoff + count * entry_size, segments


@pytest.fixture(scope="module")
def library(model_path):
    return model_path("linear").read_bytes()


def write(folder, name, data: bytes):
    path = folder / name
    path.write_bytes(data)
    return path


def refused(result, path, reason):
    assert result == {"success": False, "nodes": 0,
                      "error": f"OSDI load error for '{path}': {reason}"}


@pytest.mark.parametrize("name, content, reason", [
    ("empty.osdi", b"", "not an ELF shared object (the file is empty)"),
    ("random.osdi", bytes((k * 151 + 7) % 256 for k in range(4096)), "not an ELF shared object (no ELF header)"),
    ("text.osdi", b"module resistor(p, n);\n", "not an ELF shared object (no ELF header)"),
    ("short.osdi", b"\x7fEL", "not an ELF shared object (no ELF header)"),
    ("ident.osdi", b"\x7fELF\x02\x01\x01" + bytes(20),
     "the file ends at byte 27 inside its ELF header, which needs 64"),
])
def test_files_that_are_no_library(tmp_path, name, content, reason):
    path = write(tmp_path, name, content)
    refused(load_in_child(path), path, reason)


def test_elf_header_alone(tmp_path, library):
    path = write(tmp_path, "header.osdi", library[:64])
    table_end, _ = program_headers(library)
    refused(load_in_child(path), path,
            f"the file ends at byte 64 inside its program headers, which need {table_end}")


def test_copy_cut_at_the_end_of_its_program_headers(tmp_path, library):
    """The headers are whole: what is missing is the first segment that reaches past them."""
    table_end, segments = program_headers(library)
    path = write(tmp_path, "headers-only.osdi", library[:table_end])
    needing_more = next(offset + size for offset, size in segments if offset + size > table_end)
    refused(load_in_child(path), path, f"the file ends at byte {table_end} inside a segment that "
                                       f"needs {needing_more}")


@pytest.mark.parametrize("fraction", [1 / 3, 1 / 2, 2 / 3, 3 / 4, 9 / 10])
def test_truncated_copies(tmp_path, library, fraction):
    cut = int(len(library) * fraction)
    path = write(tmp_path, "cut.osdi", library[:cut])
    result = load_in_child(path)
    _, segments = program_headers(library)
    needing_more = [offset + size for offset, size in segments if offset + size > cut]
    if needing_more:
        refused(result, path, f"the file ends at byte {cut} inside a segment that needs "
                              f"{needing_more[0]}")
    else:  # only section data is missing: the system loader takes it, as before
        assert result == {"success": True, "nodes": 2, "error": ""}


def test_copy_cut_after_its_last_segment_still_works(tmp_path, library):
    _, segments = program_headers(library)
    end = max(offset + size for offset, size in segments)
    assert end < len(library)
    path = write(tmp_path, "sections-missing.osdi", library[:end])
    assert load_in_child(path) == {"success": True, "nodes": 2, "error": ""}


@pytest.mark.parametrize("kind, cc_flags", [
    ("an object file not yet linked", ["-c"]),
    ("an executable", ["-no-pie"]),
])
def test_objects_and_executables(tmp_path, kind, cc_flags):
    source = write(tmp_path, "main.c", b"int main(void) { return 0; }\n")
    path = tmp_path / "built.osdi"
    subprocess.run([os.environ.get("CC", "cc"), *cc_flags, str(source), "-o", str(path)],
                   check=True)
    refused(load_in_child(path), path, f"not an ELF shared object ({kind})")


@pytest.mark.parametrize("kind, make", [
    ("a named pipe", lambda path: os.mkfifo(path)),
    ("a directory", lambda path: path.mkdir()),
])
def test_special_files(tmp_path, kind, make):
    path = tmp_path / "special.osdi"
    make(path)
    refused(load_in_child(path), path, f"not a regular file ({kind})")


class TestBareNames:
    @pytest.fixture
    def folders(self, tmp_path, model_path):
        here, elsewhere = tmp_path / "here", tmp_path / "on-search-path"
        here.mkdir(), elsewhere.mkdir()
        shutil.copy(model_path("linear"), here / "model.osdi")  # 2 nodes
        shutil.copy(model_path("diode"), elsewhere / "model.osdi")  # 4 nodes
        return here, elsewhere, {"LD_LIBRARY_PATH": str(elsewhere)}

    def test_the_file_in_the_working_folder(self, folders):
        here, _, search_path = folders
        assert load_in_child("model.osdi", cwd=here, env=search_path) == {
            "success": True, "nodes": 2, "error": ""}

    def test_never_one_on_the_search_path(self, folders, tmp_path):
        _, _, search_path = folders
        empty = tmp_path / "empty"
        empty.mkdir()
        result = load_in_child("model.osdi", cwd=empty, env=search_path)
        assert result["error"] == ("OSDI load error for 'model.osdi': ./model.osdi: cannot open "
                                   "shared object file: No such file or directory")

    def test_through_kelmon_jax(self, folders, tmp_path):
        here, _, search_path = folders
        assert load_in_child("model.osdi", cwd=here, env=search_path, script=CHILD_JAX) == {
            "success": True, "nodes": 2, "error": ""}
        pipe = tmp_path / "pipe.osdi"
        os.mkfifo(pipe)
        refused(load_in_child(pipe, script=CHILD_JAX), pipe, "not a regular file (a named pipe)")

    def test_through_kelmon_jax_a_library_failing_a_routine_check(self, folders, model_path):
        """The engine only prints this failure; kelmon_jax reads the reason from the file the
        engine opened (the one in the working folder), not from one on the search path."""
        here, _, search_path = folders
        shutil.copy(model_path("null_residual_resist"), here / "no-residual.osdi")
        shutil.copy(model_path("linear"), search_path["LD_LIBRARY_PATH"] + "/no-residual.osdi")
        assert load_in_child("no-residual.osdi", cwd=here, env=search_path, script=CHILD_JAX) == {
            "success": False, "nodes": 0, "error": "OSDI: load_residual_resist fn is null"}
