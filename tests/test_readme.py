"""Every fenced Python block of README.md runs as written, so that the README cannot drift
from the code. The conventions, which the README's "Tests" section states for its authors:

- a ```python block runs in a fresh interpreter (this test's Python), in an empty temporary
  working folder;
- the line `<!-- readme: continues the block above -->` right before a block runs it after
  the block above, in the same interpreter, with what that block defined (a chain);
- the line `<!-- readme: not run: REASON -->` right before a block leaves it out;
- a ```output block right after a Python block is what that block prints, compared
  verbatim: numbers quoted in the README come from these runs.

A failure names the block's README line; tracebacks give README.md line numbers."""
from __future__ import annotations

import json
import pathlib
import re
import subprocess
import sys
from dataclasses import dataclass, field

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
MARKER = re.compile(r"^\s*<!--\s*readme:\s*(.*?)\s*-->\s*$")
CONTINUES = "continues the block above"
NOT_RUN = re.compile(r"not run: \S.*")
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")

# Runs a chain's blocks in one namespace; each block's code keeps its README line numbers.
DRIVER = r"""
import json, sys, traceback
namespace = {"__name__": "__main__"}
for block in json.load(sys.stdin):
    print(f"\x00{block['line']}", flush=True)
    code = compile("\n" * (block["line"] - 1) + block["code"], "README.md", "exec")
    try:
        exec(code, namespace)
    except BaseException:
        sys.stdout.flush()
        traceback.print_exc()
        sys.exit(1)
    sys.stdout.flush()
"""


@dataclass
class Block:
    line: int  # README line of the block's first code line
    code: str
    output: str | None = None  # what it must print, from an ```output block after it


@dataclass
class Chain:
    blocks: list[Block] = field(default_factory=list)


def _fenced(lines: list[str], start: int) -> tuple[str, int]:
    """The text of the fenced block opening at lines[start], dedented by the fence's
    indentation, and the index of its closing fence."""
    indent = len(FENCE.match(lines[start]).group(1))
    end = start + 1
    while end < len(lines) and lines[end].strip() != "```":
        end += 1
    if end == len(lines):
        raise ValueError(f"README.md line {start + 1}: the block is never closed")
    body = [line[indent:] for line in lines[start + 1:end]]
    return "\n".join(body) + "\n", end


def _marker(lines: list[str], fence: int) -> str | None:
    """The readme marker on the last non-blank line before a fence, if any; an unknown
    marker is an error (the vocabulary is kept tiny on purpose)."""
    before = fence - 1
    while before >= 0 and not lines[before].strip():
        before -= 1
    match = MARKER.match(lines[before]) if before >= 0 else None
    if match is None:
        return None
    said = match.group(1)
    if said != CONTINUES and not NOT_RUN.fullmatch(said):
        raise ValueError(f"README.md line {before + 1}: unknown marker {said!r}; use "
                         f"'<!-- readme: {CONTINUES} -->' or '<!-- readme: not run: REASON -->'")
    return said


def chains(text: str) -> list[Chain]:
    """The README's Python blocks grouped into chains, in order, with expected outputs."""
    lines = text.splitlines()
    found: list[Chain] = []
    last: Block | None = None  # the Python block an ```output block may follow
    index = 0
    while index < len(lines):
        fence = FENCE.match(lines[index])
        if fence is None:
            if lines[index].strip():
                last = last if MARKER.match(lines[index]) else None
            index += 1
            continue
        language = fence.group(2)
        body, end = _fenced(lines, index)
        if language == "output":
            if last is None:
                raise ValueError(f"README.md line {index + 1}: an output block must follow "
                                 "a Python block that runs")
            last.output = body
            last = None
        elif language == "python":
            said = _marker(lines, index)
            last = None
            if said is None or said == CONTINUES:
                if said == CONTINUES and not found:
                    raise ValueError(f"README.md line {index + 1}: no block above to continue")
                if said is None:
                    found.append(Chain())
                last = Block(index + 2, body)
                found[-1].blocks.append(last)
        else:
            last = None
        index = end + 1
    return found


def _outputs(stdout: str) -> dict[int, str]:
    """What each block printed, by its line."""
    parts = stdout.split("\x00")[1:]
    printed = {}
    for part in parts:
        line, _, text = part.partition("\n")
        printed[int(line)] = text
    return printed


def run_chain(chain: Chain, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    payload = json.dumps([{"line": b.line, "code": b.code} for b in chain.blocks])
    return subprocess.run([sys.executable, "-c", DRIVER], input=payload, capture_output=True,
                          text=True, cwd=cwd, timeout=600)


def check_chain(chain: Chain, cwd: pathlib.Path) -> None:
    done = run_chain(chain, cwd)
    printed = _outputs(done.stdout)
    if done.returncode != 0:
        failed = max(printed, default=chain.blocks[0].line)
        pytest.fail(f"README.md: the block at line {failed} fails as written:\n"
                    f"{done.stdout[-3000:]}\n{done.stderr[-5000:]}".replace("\x00", "--- line "))
    for block in chain.blocks:
        if block.output is not None and printed.get(block.line) != block.output:
            pytest.fail(f"README.md: the block at line {block.line} prints\n"
                        f"{printed.get(block.line)}where the README quotes\n{block.output}")


README_CHAINS = chains(README.read_text())


@pytest.mark.jax
@pytest.mark.parametrize("chain", README_CHAINS,
                         ids=[f"line{chain.blocks[0].line}" for chain in README_CHAINS])
def test_readme_block_runs_as_written(chain, tmp_path):
    check_chain(chain, tmp_path)


def test_every_python_block_of_the_readme_runs_or_says_why_not():
    text = README.read_text()
    fences = len(re.findall(r"^\s*```python\s*$", text, re.M))
    not_run = len(re.findall(r"^\s*<!--\s*readme:\s*not run: .*-->\s*$", text, re.M))
    assert sum(len(chain.blocks) for chain in README_CHAINS) == fences - not_run > 0


SAMPLE = """\
Intro.

```python
x = 2
print(x)
```

```output
2
```

- and in a list item:
  <!-- readme: continues the block above -->
  ```python
  print(x * 3)
  ```
  ```output
  6
  ```

<!-- readme: not run: needs two machines -->
```python
raise SystemExit(1)
```

```bash
echo not python
```

```python
print("alone")
```
"""


def test_conventions_chains_markers_and_outputs():
    found = chains(SAMPLE)
    assert [[(b.line, b.code, b.output) for b in chain.blocks] for chain in found] == [
        [(4, "x = 2\nprint(x)\n", "2\n"), (15, "print(x * 3)\n", "6\n")],
        [(31, 'print("alone")\n', None)],
    ]


@pytest.mark.parametrize("text, message", [
    ("<!-- readme: continue -->\n```python\npass\n```\n", "unknown marker 'continue'"),
    ("<!-- readme: not run -->\n```python\npass\n```\n", "unknown marker 'not run'"),
    ("<!-- readme: continues the block above -->\n```python\npass\n```\n", "no block above"),
    ("text\n```output\n1\n```\n", "must follow a Python block"),
    ("```python\npass\n", "never closed"),
])
def test_convention_mistakes_are_refused(text, message):
    with pytest.raises(ValueError, match=message):
        chains(text)


@pytest.mark.parametrize("code, output, failure", [
    ("print(1 + 1)\n", "3\n", "prints\n2\nwhere the README quotes\n3"),
    ("x = 1\n\nraise RuntimeError('as written')\n", None,
     'File "README.md", line 4'),
])
def test_a_drifted_block_fails_with_its_line(tmp_path, code, output, failure):
    with pytest.raises(BaseException) as caught:  # pytest.fail or an assertion
        check_chain(Chain([Block(2, code, output)]), tmp_path)
    assert failure in str(caught.value)
    assert "line 2" in str(caught.value)
