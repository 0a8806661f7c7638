/*
 * Computes which slot each model node lands in once collapsible pairs are shorted, and which
 * Jacobian entries then fall on terminal slots. Every node starts as its own slot, and each pair
 * merges two groups by overwriting the larger map value with the smaller, so a group always
 * carries its smallest index or ground (-1). model_collapse_view drops pairs touching ground,
 * builds the map and scans both Jacobian lists.
 */
#include "collapse.h"

#include <algorithm>

namespace kelmon {
namespace {

// Kept apart from GROUND_SLOT so that an out-of-range member voids the pair instead of grounding
// the other one.
constexpr int32_t VOID_MEMBER = -2;

int32_t resolve_member(std::span<const int32_t> node_map, uint32_t node) {
    if (node == OSDI_GROUND_NODE) return GROUND_SLOT;
    if (node < node_map.size()) return node_map[node];
    return VOID_MEMBER;
}

std::vector<TerminalJacobianEntry> terminal_entries(std::span<const OsdiNodePair> pairs,
                                                    std::span<const int32_t> node_map,
                                                    uint32_t num_terminals) {
    // Nodes past the map count as -1, so on_terminal rejects them.
    auto slot_of = [&](uint32_t node) { return node < node_map.size() ? node_map[node] : -1; };
    auto on_terminal = [&](int32_t slot) {
        return slot >= 0 && static_cast<uint32_t>(slot) < num_terminals;
    };
    std::vector<TerminalJacobianEntry> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
        int32_t row_slot = slot_of(pairs[i].node_1), column_slot = slot_of(pairs[i].node_2);
        // An entry is kept only when both ends resolve to a slot below num_terminals.
        if (on_terminal(row_slot) && on_terminal(column_slot))
            kept.push_back({i, pairs[i].node_1, pairs[i].node_2, row_slot, column_slot});
    }
    return kept;
}

}  // namespace

void merge_collapsed_pair(std::span<int32_t> node_map, uint32_t node_1, uint32_t node_2) {
    int32_t first = resolve_member(node_map, node_1);
    int32_t second = resolve_member(node_map, node_2);
    if (first == VOID_MEMBER || second == VOID_MEMBER || first == second) return;
    int32_t lo = std::min(first, second), hi = std::max(first, second);
    // Rewriting every occurrence keeps all members pointing straight at the group value, so no
    // chains need following. Example: [0,1,2] with pair (2,1) gives [0,1,1], and then pair (1,
    // ground) gives [0,-1,-1].
    std::replace(node_map.begin(), node_map.end(), hi, lo);
}

std::vector<int32_t> compute_collapse_topology(size_t num_nodes,
                                               std::span<const OsdiNodePair> pairs) {
    std::vector<int32_t> node_map(num_nodes);
    for (size_t j = 0; j < num_nodes; ++j) node_map[j] = static_cast<int32_t>(j);
    for (const OsdiNodePair &pair : pairs) merge_collapsed_pair(node_map, pair.node_1, pair.node_2);
    return node_map;
}

ModelCollapseView model_collapse_view(const LoadedOsdi &entry) {
    std::vector<OsdiNodePair> between_nodes;
    for (const OsdiNodePair &pair : entry.collapsible_pairs)
        if (pair.node_1 < entry.num_nodes && pair.node_2 < entry.num_nodes)
            between_nodes.push_back(pair);
    ModelCollapseView view;
    view.node_map = compute_collapse_topology(entry.num_nodes, between_nodes);
    if (!view.node_map.empty())
        view.num_slots =
            static_cast<size_t>(*std::max_element(view.node_map.begin(), view.node_map.end())) + 1;
    view.resist_terminal_entries =
        terminal_entries(entry.resist_jac_pairs, view.node_map, entry.num_terminals);
    view.react_terminal_entries =
        terminal_entries(entry.react_jac_pairs, view.node_map, entry.num_terminals);
    return view;
}

}  // namespace kelmon
