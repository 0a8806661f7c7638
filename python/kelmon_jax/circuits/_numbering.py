"""Numbering a circuit's unknowns once its devices are set up: circuit nodes, the internal
nodes that kept their own equations, voltage-source branches. A device node that its
set-up collapsed takes the unknown of the node it collapsed onto; terminals a device
shorts together become one node."""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np


@dataclass(frozen=True)
class Numbering:
    """node_names: the circuit's nodes (unknowns 0 .. len - 1, shorted ones named by their
    first name); node_maps: per device group (devices, model nodes) unknown or -1 for
    ground; internal: per internal unknown (group, device, model node); branches: the
    unknown of each voltage source's branch current; plus/minus: per element kind the
    unknowns of its nodes (-1 ground)."""

    node_names: tuple[str, ...]
    node_maps: tuple[np.ndarray, ...]
    internal: np.ndarray  # (internal unknowns, 3)
    branches: np.ndarray
    ends: dict[str, tuple[np.ndarray, np.ndarray]] = field(default_factory=dict)
    aliases: dict[str, str] = field(default_factory=dict)  # shorted node -> its node or ground

    @property
    def num_nodes(self) -> int:
        return len(self.node_names)

    @property
    def num_unknowns(self) -> int:
        return self.num_nodes + len(self.internal) + len(self.branches)


class _Shorts:
    """Union-find over node ids for terminals that a device's collapsing shorts; id
    `ground` stands for ground and always represents its set."""

    def __init__(self, count: int, ground: int):
        self.parent = np.arange(count + 1)
        self.ground = ground

    def find(self, i: int) -> int:
        while self.parent[i] != i:
            self.parent[i] = self.parent[self.parent[i]]
            i = self.parent[i]
        return int(i)

    def join(self, a: int, b: int) -> None:
        a, b = self.find(a), self.find(b)
        if a == b:
            return
        if b == self.ground or (a != self.ground and b < a):
            a, b = b, a
        self.parent[b] = a  # the root: ground when either is, else the first node


def _node_ids(circuit, groups_terminals, ends):
    """Every node name's id in order of first appearance; ground's id is the count."""
    names = np.concatenate([t.ravel() for t in groups_terminals] +
                           [e for pair in ends.values() for e in pair] + [np.zeros(0, str)])
    unique, first, inverse = np.unique(names, return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty(len(unique), np.int64)
    rank[order] = np.arange(len(unique))
    ids = rank[inverse]
    ordered = unique[order]
    is_ground = ordered == circuit.ground
    # ground moves to the end; the other ids close up
    new_id = np.cumsum(~is_ground) - 1
    new_id[is_ground] = len(ordered) - is_ground.sum()
    ground = int((~is_ground).sum())
    return ordered[~is_ground], new_id[ids], ground


def _split(ids: np.ndarray, sizes: list[int]) -> list[np.ndarray]:
    return np.split(ids, np.cumsum(sizes)[:-1]) if sizes else []


def number(circuit, batches, elements) -> Numbering:
    """batches: the prepared Batch of each device group (their node_targets); elements:
    kind -> Branches (resistors, capacitors, voltage and current sources)."""
    groups = circuit.groups
    terminals = [g.terminals for g in groups]
    ends = {kind: (b.plus, b.minus) for kind, b in elements.items()}
    names, ids, ground = _node_ids(circuit, terminals, ends)
    sizes = [t.size for t in terminals] + [e.size for pair in ends.values() for e in pair]
    pieces = _split(ids, sizes)
    terminal_ids = [p.reshape(t.shape) for p, t in zip(pieces, terminals)]
    end_ids = iter(pieces[len(terminals):])
    end_ids = {kind: (next(end_ids), next(end_ids)) for kind in ends}

    shorts = _Shorts(len(names), ground)
    targets = [b.node_targets for b in batches]
    for group, target, term in zip(groups, targets, terminal_ids):
        count = group.model.num_terminals
        own = target[:, :count]
        devices, nodes = np.nonzero(own != np.arange(count))
        for d, j in zip(devices, nodes):  # a device shorting its terminals: rare
            to = own[d, j]
            shorts.join(int(term[d, j]), ground if to < 0 else int(term[d, to]))
    return _finish(names, ground, circuit.ground, shorts, groups, targets, terminal_ids, end_ids,
                   elements)


def _finish(names, ground, ground_name, shorts, groups, targets, terminal_ids, end_ids,
            elements) -> Numbering:
    representative = np.array([shorts.find(i) for i in range(len(names) + 1)])
    kept = np.flatnonzero((representative == np.arange(len(names) + 1))[:-1])
    unknown_of_id = np.full(len(names) + 1, -1, np.int64)
    unknown_of_id[kept] = np.arange(len(kept))
    unknown_of_id = unknown_of_id[representative]  # shorted ids and ground follow their set
    node_names = tuple(str(name) for name in names[kept])
    # A node shorted to ground is named as ground, not as no node at all.
    aliases = {str(names[i]): ground_name if representative[i] == ground
               else str(names[representative[i]])
               for i in range(len(names)) if representative[i] != i}

    next_unknown = len(kept)
    node_maps, internal = [], []
    for g, (group, target, term) in enumerate(zip(groups, targets, terminal_ids)):
        count = group.model.num_terminals
        devices, nodes = target.shape
        node_map = np.full((devices, nodes), -1, np.int64)
        node_map[:, :count] = unknown_of_id[term]
        own = target[:, count:] == np.arange(count, nodes)
        d_own, j_own = np.nonzero(own)
        node_map[d_own, count + j_own] = next_unknown + np.arange(len(d_own))
        internal.append(np.stack([np.full(len(d_own), g), d_own, count + j_own], axis=1))
        next_unknown += len(d_own)
        collapsed = (target[:, count:] != np.arange(count, nodes))
        d_col, j_col = np.nonzero(collapsed)
        onto = target[d_col, count + j_col]
        node_map[d_col, count + j_col] = np.where(onto < 0, -1, node_map[d_col, np.maximum(onto, 0)])
        node_maps.append(node_map.astype(np.int32))
    sources = elements["voltage_sources"]
    branches = next_unknown + np.arange(len(sources))
    ends = {kind: tuple(unknown_of_id[e] for e in pair) for kind, pair in end_ids.items()}
    return Numbering(node_names, tuple(node_maps),
                     np.concatenate(internal) if internal else np.zeros((0, 3), np.int64),
                     branches, ends, aliases)


def source_loops(numbering: Numbering) -> list[list[int]]:
    """Every loop that voltage sources close (ground included), as the sources around it
    in order, the closing one last: a source whose two ends are one node, or one whose
    ends the sources before it already connect. Each source closes one loop at most."""
    plus, minus = numbering.ends["voltage_sources"]
    ground = numbering.num_nodes
    ends = np.where(np.stack([plus, minus], axis=1) < 0, ground, np.stack([plus, minus], axis=1))
    joined = _Shorts(ground, ground)
    tree: dict[int, list[tuple[int, int]]] = {}
    loops = []
    for k, (p, m) in enumerate(ends.tolist()):
        if joined.find(p) == joined.find(m):
            loops.append(_path(tree, p, m) + [k])
            continue
        joined.join(p, m)
        tree.setdefault(p, []).append((m, k))
        tree.setdefault(m, []).append((p, k))
    return loops


def _path(tree: dict[int, list[tuple[int, int]]], start: int, end: int) -> list[int]:
    """The sources on the path from node start to node end through the tree of sources."""
    came_from: dict[int, tuple[int, int]] = {start: (start, -1)}
    frontier = [start]
    while end not in came_from:  # breadth first: the tree holds a path
        reached = []
        for node in frontier:
            for neighbour, k in tree.get(node, ()):
                if neighbour not in came_from:
                    came_from[neighbour] = (node, k)
                    reached.append(neighbour)
        frontier = reached
    sources = []
    while end != start:
        end, k = came_from[end]
        sources.append(k)
    return sources


def _source_text(sources, k: int) -> str:
    return f"{sources.names[k]} (between {sources.plus[k]} and {sources.minus[k]})"


def _shorted(numbering: Numbering, sources, loop: list[int]) -> list[str]:
    """The loop's nodes that a device shorts onto another node, as 'b is a'."""
    nodes = dict.fromkeys(str(n) for k in loop for n in (sources.plus[k], sources.minus[k]))
    return [f"{node} is {numbering.aliases[node]}" for node in nodes if node in numbering.aliases]


def check_source_loops(numbering: Numbering, sources) -> None:
    """Raises a ValueError naming every loop of voltage sources with its sources and their
    nodes: no solve can succeed, and the solver would only find its matrix singular."""
    loops = source_loops(numbering)
    if not loops:
        return
    texts = []
    for loop in loops:
        text = ", ".join(_source_text(sources, k) for k in loop)
        shorted = _shorted(numbering, sources, loop)
        if shorted:
            text += f" (a device shorts nodes together: {', '.join(shorted)})"
        texts.append(text)
    what = "a loop" if len(loops) == 1 else f"{len(loops)} loops"
    raise ValueError(
        f"voltage sources form {what}: {'; '.join(texts)}. Around a loop the sources' "
        f"voltages must add up to zero and nothing decides their currents, so the circuit "
        f"has no solution: remove a source from each loop, or put a resistor in series "
        f"with one")
