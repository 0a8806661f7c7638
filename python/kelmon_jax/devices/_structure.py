"""What a module says of its own structure: its nodes (names, units, natures) and its
noise sources."""
from __future__ import annotations

from collections import Counter
from dataclasses import dataclass

import kelmon

_NOISE_TYPES = {0: "white", 1: "flicker", 2: "table"}
_MODULE_FLAGS = {1: "abstime", 2: "hidden state", 4: "initial step", 8: "final step",
                 16: "compact model"}


@dataclass(frozen=True)
class Node:
    """A node of the model, in the order of voltage rows (terminals first). The unknown
    is the node's potential, or a branch flow (is_flow: an inductor's current, say); the
    residual is what the node's equation balances. Natures and disciplines come from
    OSDI 0.5 libraries (empty before)."""

    index: int
    name: str
    units: str
    residual_units: str
    is_flow: bool
    discipline: str = ""
    nature: str = ""
    residual_nature: str = ""


@dataclass(frozen=True)
class NoiseSource:
    """A noise source of the model, between two of its nodes (-1: ground); type "white",
    "flicker" or "table" (None for libraries before OSDI 0.5, which do not say). label is
    the name where it is the module's only source of that name, else the name with its
    place among them ("flicker#1", "flicker#2"): compact models reuse a name (PSP 103.4
    has two sources called "flicker"), and index or label tells them apart."""

    index: int
    name: str
    nodes: tuple[int, int]
    type: str | None
    label: str = ""


def nodes_of(model_id: int) -> tuple[Node, ...]:
    name, units, residual_units, discipline, nature, residual_nature = (
        kelmon.get_node_texts(model_id, field) for field in range(6))
    flows = kelmon.get_node_flows(model_id)
    return tuple(Node(j, name[j], units[j], residual_units[j], flows[j], discipline[j], nature[j],
                      residual_nature[j]) for j in range(len(flows)))


def noise_sources_of(model_id: int) -> tuple[NoiseSource, ...]:
    sources = kelmon.get_noise_sources(model_id)
    labels = distinct_labels([name for name, *_ in sources])
    return tuple(NoiseSource(k, name, (first, second), _NOISE_TYPES.get(kind), labels[k])
                 for k, (name, first, second, kind) in enumerate(sources))


def distinct_labels(names: list[str]) -> list[str]:
    """Each name, numbered from 1 among the names it shares its spelling with."""
    totals = Counter(names)
    seen: Counter[str] = Counter()
    labels = []
    for name in names:
        seen[name] += 1
        labels.append(f"{name}#{seen[name]}" if totals[name] > 1 else name)
    return labels


def module_flag_names(flags: int) -> tuple[str, ...]:
    """The module flags set in the word, by name (unknown bits by value)."""
    named = tuple(name for bit, name in _MODULE_FLAGS.items() if flags & bit)
    unknown = flags & ~sum(_MODULE_FLAGS)
    return named + ((f"0x{unknown:x}",) if unknown else ())
