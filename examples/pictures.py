"""How the examples draw: matplotlib without a display, and every picture announced with
the path it was written to."""
from __future__ import annotations

import pathlib


def pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def save(figure, output: pathlib.Path, name: str, what: str) -> None:
    """Writes the figure to output/name, closes it and says where it went."""
    output.mkdir(parents=True, exist_ok=True)
    path = output / name
    figure.savefig(path, dpi=120, bbox_inches="tight")
    pyplot().close(figure)
    print(f"{what} saved to {path}")
