// Node collapsing: which slot each node uses once collapsible pairs are shorted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "osdi_abi.h"
#include "registry.h"

namespace kelmon {

// Node map value of a node whose group is tied to ground.
inline constexpr int32_t GROUND_SLOT = -1;

// Applies one pair to a node map: the larger resolved value of the pair is
// replaced everywhere by the smaller one (ground, -1, always wins). A member
// that is neither a node index nor the ground marker voids the pair.
void merge_collapsed_pair(std::span<int32_t> node_map, uint32_t node_1, uint32_t node_2);

std::vector<int32_t> compute_collapse_topology(size_t num_nodes,
                                               std::span<const OsdiNodePair> pairs);

struct TerminalJacobianEntry {
    size_t index;  // position in the resistive (or reactive) pair list
    uint32_t row, column;
    int32_t row_slot, column_slot;
};

// Model-level view for the report: every collapsible pair between two nodes
// applied, pairs touching ground skipped.
struct ModelCollapseView {
    std::vector<int32_t> node_map;
    size_t num_slots = 0;
    std::vector<TerminalJacobianEntry> resist_terminal_entries;
    std::vector<TerminalJacobianEntry> react_terminal_entries;
};

ModelCollapseView model_collapse_view(const LoadedOsdi &entry);

}  // namespace kelmon
