// Assembling a circuit from prepared batches: the checks of the caller's node maps,
// the one sparsity pattern every call writes onto, and the fixed lists that say which
// device values add up to which slot and unknown. Done once per circuit, so that an
// evaluation only evaluates and sums.
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "../boundary.h"
#include "../evaluation/device_eval.h"
#include "../evaluation/handles.h"
#include "../kelmon.h"
#include "../text.h"
#include "circuit.h"

namespace kelmon {
namespace {

// Ids count up from 1 under a lock, so concurrent creations never share an id. The value 0, which
// osdi_circuit_create_ffi returns on refusal, never names a circuit.
uint64_t take_circuit_id() {
    struct Counter {
        std::mutex mutex;
        uint64_t next = 1;
    };
    static Counter NEXT_CIRCUIT_ID;
    std::lock_guard lock(NEXT_CIRCUIT_ID.mutex);
    return NEXT_CIRCUIT_ID.next++;
}

// Gathers the arguments of osdi_circuit_create_ffi. node_maps[b] holds batch b's devices x nodes
// circuit indices, and each linear array holds num_linear indices.
struct CircuitRequest {
    size_t num_batches;
    const uint64_t *handle_ids;
    const int32_t *const *node_maps;
    size_t num_unknowns, num_known, num_linear;
    const int32_t *linear_rows, *linear_cols;
};

using Refusal = std::optional<std::string>;

// Refuses before any lock is taken: zero unknowns, index totals past int32_t, and null arrays
// whose counts are nonzero. Null arrays with zero counts pass.
Refusal check_sizes(const CircuitRequest &request) {
    constexpr size_t index_limit = std::numeric_limits<int32_t>::max();
    if (request.num_unknowns == 0) return std::string("a circuit needs at least one unknown");
    if (request.num_unknowns + request.num_known > index_limit)
        return concat(request.num_unknowns, " unknowns and ", request.num_known,
                      " known nodes exceed the 32-bit indices of the pattern");
    if (request.num_batches > 0 && (request.handle_ids == nullptr || request.node_maps == nullptr))
        return std::string("handle_ids and node_maps are needed for every batch");
    if (request.num_linear > 0 && (request.linear_rows == nullptr || request.linear_cols == nullptr))
        return std::string("linear_rows and linear_cols are needed for the linear entries");
    return std::nullopt;
}

// A circuit index: -1 ground, below num_unknowns an unknown, then the known nodes.
bool valid_index(int32_t index, const CircuitRequest &request) {
    // Accepts -1 through num_unknowns + num_known - 1. With 3 unknowns and 2 known nodes, index 4
    // gives 5 <= 5 and passes, while 5 gives 6 and is refused.
    return index >= -1 && static_cast<size_t>(index + 1) <= request.num_unknowns +
                                                                request.num_known;
}

// A null map passes only for a batch with no node entries. The first bad entry's position and
// value form the refusal.
Refusal check_node_map(const CircuitRequest &request, size_t b, size_t count) {
    const int32_t *map = request.node_maps[b];
    if (count > 0 && map == nullptr) return concat("batch ", b, ": node map is null");
    for (size_t k = 0; k < count; ++k)
        if (!valid_index(map[k], request))
            return concat("batch ", b, ": node map entry ", k, " is ", map[k],
                          "; circuit indices run from -1 (ground) to ",
                          request.num_unknowns + request.num_known - 1);
    return std::nullopt;
}

// Rows and columns are checked against the same range. Entries on ground or on known nodes pass
// here and leave the matrix later, in linear_keys.
Refusal check_linear(const CircuitRequest &request) {
    for (size_t k = 0; k < request.num_linear; ++k)
        if (!valid_index(request.linear_rows[k], request) ||
            !valid_index(request.linear_cols[k], request))
            return concat("linear entry ", k, " (", request.linear_rows[k], ", ",
                          request.linear_cols[k], ") is outside the circuit's indices -1 .. ",
                          request.num_unknowns + request.num_known - 1);
    return std::nullopt;
}

// The batch's model blocks, equal ones stored once.
Refusal copy_blocks(const LoadedOsdi &entry, const OsdiBatchHandle &handle, CircuitBatch &batch) {
    // Groups devices by the exact bytes of their model blocks. Blocks A, B, A give model_of {0, 1,
    // 0} and two stored blocks, copied from devices 0 and 1. The string_view keys point into the
    // handle's own blocks, so the handle map's read lock must be held throughout.
    const size_t devices = handle.num_devices;
    std::vector<uint32_t> first_of_kind;  // the first device of each distinct model block
    std::unordered_map<std::string_view, uint32_t> kinds;
    batch.model_of.resize(devices);
    const unsigned char *models = handle.model_data.get();
    for (size_t d = 0; d < devices; ++d) {
        std::string_view bytes(reinterpret_cast<const char *>(models + d * entry.model_size),
                               entry.model_size);
        // When these bytes were seen before, emplace keeps the existing index, so found always
        // holds the block index to use.
        auto [found, added] = kinds.emplace(bytes, static_cast<uint32_t>(first_of_kind.size()));
        if (added) first_of_kind.push_back(static_cast<uint32_t>(d));
        batch.model_of[d] = found->second;
    }
    // A null result means count times size overflowed or malloc failed. A zero total still
    // allocates one byte, so success is never null.
    batch.models = circuit_blocks(first_of_kind.size(), entry.model_size);
    if (!batch.models) return std::string("out of memory for its blocks");
    for (size_t k = 0; k < first_of_kind.size(); ++k)
        std::memcpy(batch.models.get() + k * entry.model_size,
                    models + first_of_kind[k] * entry.model_size, entry.model_size);
    return std::nullopt;
}

// Reads each batch's shape from its handle and model and copies its node map. Runs
// with the handle map's and the registry's read locks held.
Refusal describe_batches(const HandleMap &handles, const CircuitRequest &request,
                         OsdiCircuit &circuit) {
    // Batches keep the caller's order, which fixes every offset computed afterwards. The first
    // failing batch ends assembly with its index in the message, and assemble discards the partly
    // filled circuit.
    for (size_t b = 0; b < request.num_batches; ++b) {
        auto found = handles.handles.find(request.handle_ids[b]);
        if (found == handles.handles.end())
            return concat("batch ", b, ": handle ", request.handle_ids[b],
                          " is not a live batch handle");
        const OsdiBatchHandle &handle = found->second;
        const LoadedOsdi *entry = model_of(handle);
        if (entry == nullptr) return concat("batch ", b, ": its model is not loaded");
        CircuitBatch batch;
        batch.handle_id = request.handle_ids[b];
        batch.model_id = handle.model_id;
        batch.num_devices = handle.num_devices;
        batch.num_nodes = entry->num_nodes;
        batch.num_terminals = entry->num_terminals;
        batch.num_states = entry->num_states;
        batch.resist_len = entry->sparse_resist_len;
        batch.react_len = entry->sparse_react_len;
        batch.reactive = entry->analysis != 0;
        const size_t count = batch.num_devices * batch.num_nodes;
        if (Refusal refusal = check_node_map(request, b, count)) return refusal;
        // The node map is copied, so the caller's arrays are not read after creation.
        batch.node_map.assign(request.node_maps[b], request.node_maps[b] + count);
        if (Refusal refusal = copy_blocks(*entry, handle, batch)) return concat("batch ", b, ": ", *refusal);
        circuit.batches.push_back(std::move(batch));
    }
    return std::nullopt;
}

// Offsets of every batch in the circuit's device, state and value buffers.
Refusal lay_out_buffers(OsdiCircuit &circuit) {
    // Each batch's offsets are running totals of the batches before it. Batch A (2 devices of 3
    // nodes) and batch B (1 device of 4 nodes) get node_rows 0 and 6, and the circuit gets 10 node
    // rows.
    size_t devices = 0, states = 0, nodes = 0, resist = 0, react = 0;
    for (CircuitBatch &batch : circuit.batches) {
        batch.first_device = devices, batch.first_state = states;
        batch.node_rows = nodes, batch.resist_rows = resist, batch.react_rows = react;
        devices += batch.num_devices;
        states += batch.num_devices * batch.num_states;
        nodes += batch.num_devices * batch.num_nodes;
        resist += batch.num_devices * batch.resist_len;
        react += batch.num_devices * batch.react_len;
    }
    // The gather lists index node rows and entries as uint32_t, so the largest total must stay
    // below UINT32_MAX. The sum counts are set later, in compact_devices.
    if (std::max({nodes, resist, react}) >= std::numeric_limits<uint32_t>::max())
        return concat("the circuit's ", std::max({nodes, resist, react}),
                      " device values exceed 32-bit indices");
    circuit.num_devices = devices, circuit.num_states = states;
    circuit.num_node_rows = nodes;
    return std::nullopt;
}

// Every entry of the pattern as a 64-bit key (row, column), before sorting.
struct EntryKeys {
    // Keys are row-major. With 4 unknowns, (2, 3) becomes 11, and build_pattern recovers it as 11
    // / 4 = 2 and 11 % 4 = 3, so sorting keys sorts by row, then column. Only pairs that pass
    // in_matrix are ever keyed.
    size_t num_unknowns;
    uint64_t key(int32_t row, int32_t col) const {
        return static_cast<uint64_t>(row) * num_unknowns + static_cast<uint64_t>(col);
    }
    // Ground (-1) and known nodes (num_unknowns and up) fall outside, so their entries never reach
    // the matrix.
    bool in_matrix(int32_t row, int32_t col) const {
        return row >= 0 && col >= 0 && static_cast<size_t>(row) < num_unknowns &&
               static_cast<size_t>(col) < num_unknowns;
    }
};

// A device entry's circuit (row, col) under its node map, or (-1, -1) when it leaves
// the matrix (ground, a known node, an unused collapse entry).
std::pair<int32_t, int32_t> circuit_position(const CircuitBatch &batch, size_t device,
                                             int32_t node_row, int32_t node_col,
                                             const EntryKeys &keys) {
    // A negative model node marks an entry that has no node, such as an unused collapse entry.
    if (node_row < 0 || node_col < 0) return {-1, -1};
    const int32_t *map = batch.node_map.data() + device * batch.num_nodes;
    const int32_t row = map[node_row], col = map[node_col];
    return keys.in_matrix(row, col) ? std::pair{row, col} : std::pair{-1, -1};
}

// Per source value (device entries, then linear entries) the key it lands on, or
// UINT64_MAX when it lands nowhere.
struct SourceKeys {
    std::vector<uint64_t> resist, react, linear;
    // Per device entry its model nodes (row, column), -1 where it has none.
    std::vector<std::pair<int16_t, int16_t>> resist_nodes, react_nodes;
};

constexpr uint64_t NOWHERE = std::numeric_limits<uint64_t>::max();

// A collapse equation (1 at (j, j), -1 at (j, m)) of a node whose unknown is its target's
// lands twice on one diagonal slot: it adds nothing, and summed with the slot's other
// values it would round away everything below 1e-16 of 1 there. Both leave the sums.
void drop_merged_collapse_entries(const LoadedOsdi &entry, uint64_t *resist) {
    // The collapse pairs follow the resist_jac_pairs entries in each device's resistive list, with
    // two keys per collapse equation. Equal keys mean the node and its target map to one unknown;
    // with both on unknown 5, the pair's two values cancel on slot (5, 5).
    uint64_t *pair = resist + entry.resist_jac_pairs.size();
    for (size_t t = 0; t < entry.collapse_equation_nodes.size(); ++t, pair += 2)
        if (pair[0] == pair[1]) pair[0] = pair[1] = NOWHERE;
}

// Totals the entries of one kind over every device, giving the length of the key lists below.
size_t device_entries(const OsdiCircuit &circuit, bool reactive) {
    size_t entries = 0;
    for (const CircuitBatch &batch : circuit.batches)
        entries += batch.num_devices * (reactive ? batch.react_len : batch.resist_len);
    return entries;
}

// Keys every device entry of both kinds at its circuit position. Entries that leave the matrix
// stay NOWHERE but still record their model nodes for compact_devices. Handles are looked up
// unchecked because assemble still holds the read locks under which describe_batches found them.
void device_keys(const HandleMap &handles, const OsdiCircuit &circuit, const EntryKeys &keys,
                 SourceKeys &out) {
    out.resist.assign(device_entries(circuit, false), NOWHERE);
    out.react.assign(device_entries(circuit, true), NOWHERE);
    out.resist_nodes.assign(out.resist.size(), {-1, -1});
    out.react_nodes.assign(out.react.size(), {-1, -1});
    std::vector<int32_t> rr, rc, cr, cc;
    for (const CircuitBatch &batch : circuit.batches) {
        const OsdiBatchHandle &handle = handles.handles.find(batch.handle_id)->second;
        const LoadedOsdi &entry = *model_of(handle);
        rr.assign(batch.resist_len, -1), rc.assign(batch.resist_len, -1);
        cr.assign(batch.react_len, -1), cc.assign(batch.react_len, -1);
        for (size_t d = 0; d < batch.num_devices; ++d) {
            // Fills each entry's model-node row and column from this device's own instance block.
            write_device_pattern(entry, handle.instance_data.get() + d * entry.instance_size, 0,
                                 {rr.data(), rc.data(), cr.data(), cc.data()});
            const size_t resist_at = batch.resist_rows + d * batch.resist_len;
            uint64_t *resist = out.resist.data() + resist_at;
            for (size_t k = 0; k < batch.resist_len; ++k) {
                auto [row, col] = circuit_position(batch, d, rr[k], rc[k], keys);
                if (row >= 0) resist[k] = keys.key(row, col);
                out.resist_nodes[resist_at + k] = {static_cast<int16_t>(rr[k]),
                                                   static_cast<int16_t>(rc[k])};
            }
            // Must run after the loop above, which writes the keys that this step then clears.
            drop_merged_collapse_entries(entry, resist);
            const size_t react_at = batch.react_rows + d * batch.react_len;
            for (size_t k = 0; k < batch.react_len; ++k) {
                auto [row, col] = circuit_position(batch, d, cr[k], cc[k], keys);
                if (row >= 0) out.react[react_at + k] = keys.key(row, col);
                out.react_nodes[react_at + k] = {static_cast<int16_t>(cr[k]),
                                                 static_cast<int16_t>(cc[k])};
            }
        }
    }
}

// Linear entries that touch ground or a known node get NOWHERE, which build_pattern turns into
// linear_slots -1.
void linear_keys(const OsdiCircuit &circuit, const EntryKeys &keys, SourceKeys &out) {
    out.linear.resize(circuit.linear_rows.size());
    for (size_t k = 0; k < out.linear.size(); ++k) {
        const int32_t row = circuit.linear_rows[k], col = circuit.linear_cols[k];
        out.linear[k] = keys.in_matrix(row, col) ? keys.key(row, col) : NOWHERE;
    }
}

// The sorted, duplicate-free union of every key and the diagonal.
std::vector<uint64_t> pattern_keys(const SourceKeys &sources, const EntryKeys &keys) {
    // Every diagonal is added even where no source lands, so each unknown has a diagonal slot.
    // With 2 unknowns and device keys {1, 1}, the list {1, 1, 0, 3} sorts and dedupes to {0, 1,
    // 3}, i.e. (0, 0), (0, 1), (1, 1).
    std::vector<uint64_t> all;
    all.reserve(sources.resist.size() + sources.react.size() + sources.linear.size() +
                keys.num_unknowns);
    for (const auto *list : {&sources.resist, &sources.react, &sources.linear})
        for (uint64_t key : *list)
            if (key != NOWHERE) all.push_back(key);
    for (size_t u = 0; u < keys.num_unknowns; ++u)
        all.push_back(keys.key(static_cast<int32_t>(u), static_cast<int32_t>(u)));
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

// Each device's distinct slots of one kind of entries (resistive or reactive) in order of
// their first entry: every batch's compaction, the layout of the sums, and the keys of
// the sums (what the slots gather from instead of the entries).
Refusal compact_devices(OsdiCircuit &circuit, const std::vector<uint64_t> &entry_keys,
                        const std::vector<std::pair<int16_t, int16_t>> &entry_nodes,
                        bool reactive, std::vector<uint64_t> &compact_keys) {
    // compact_keys holds every device's distinct keys one after another across all batches.
    // starts[d] is device d's first index in it, which is also where its sums go. An entry's local
    // index is its key's place among the device's distinct keys: keys {7, NOWHERE, 9, 7} give
    // distinct {7, 9} and local {0, -1, 1, 0}. Each slot records the model nodes of its first
    // entry.
    compact_keys.clear();
    std::vector<uint64_t> distinct;
    for (CircuitBatch &batch : circuit.batches) {
        const size_t len = reactive ? batch.react_len : batch.resist_len;
        const size_t first = reactive ? batch.react_rows : batch.resist_rows;
        SlotCompaction &slots = reactive ? batch.react_slots : batch.resist_slots;
        // local stores int16_t places, so a model with more entries per device than int16_t can
        // index is refused.
        if (len > static_cast<size_t>(std::numeric_limits<int16_t>::max()))
            return concat("a model with ", len, " Jacobian entries per device");
        slots.local.assign(batch.num_devices * len, -1);
        slots.starts.assign(batch.num_devices + 1, 0);
        slots.row_node.clear(), slots.col_node.clear();
        for (size_t d = 0; d < batch.num_devices; ++d) {
            slots.starts[d] = static_cast<uint32_t>(compact_keys.size());
            distinct.clear();
            const uint64_t *keys = entry_keys.data() + first + d * len;
            const auto *nodes = entry_nodes.data() + first + d * len;
            int16_t *local = slots.local.data() + d * len;
            for (size_t k = 0; k < len; ++k) {
                if (keys[k] == NOWHERE) continue;
                auto seen = std::find(distinct.begin(), distinct.end(), keys[k]);
                // For a new key, seen is end, so this index equals distinct.size(): the place the
                // push below gives it.
                local[k] = static_cast<int16_t>(seen - distinct.begin());
                if (seen != distinct.end()) continue;
                distinct.push_back(keys[k]);
                slots.row_node.push_back(static_cast<uint16_t>(nodes[k].first));
                slots.col_node.push_back(static_cast<uint16_t>(nodes[k].second));
            }
            compact_keys.insert(compact_keys.end(), distinct.begin(), distinct.end());
        }
        // The last start closes the batch's final device. The grand total of distinct slots
        // becomes the sum count, which is the length size_workspace gives resist_sums or
        // react_sums.
        slots.starts[batch.num_devices] = static_cast<uint32_t>(compact_keys.size());
    }
    (reactive ? circuit.num_react_sums : circuit.num_resist_sums) = compact_keys.size();
    return std::nullopt;
}

// pattern_keys put every key other than NOWHERE into the pattern, so lower_bound lands on it
// exactly.
int32_t slot_of(const std::vector<uint64_t> &pattern, uint64_t key) {
    if (key == NOWHERE) return -1;
    return static_cast<int32_t>(std::lower_bound(pattern.begin(), pattern.end(), key) -
                                pattern.begin());
}

// Sources grouped by target in increasing source order (a counting sort): each
// target's sum then runs in one order, whichever thread computes it.
GatherList gather_by_target(const std::vector<int32_t> &target_of_source, size_t num_targets) {
    // Counts sources per target, turns the counts into starts by prefix sums, then places sources
    // in increasing order, skipping negative targets. Targets {2, -1, 0, 2} over 3 targets give
    // starts {0, 1, 1, 3} and sources {2, 0, 3}: target 0 gathers source 2, target 1 gathers
    // nothing, target 2 gathers 0 and 3.
    GatherList list;
    list.starts.assign(num_targets + 1, 0);
    for (int32_t target : target_of_source)
        if (target >= 0) ++list.starts[static_cast<size_t>(target) + 1];
    for (size_t t = 0; t < num_targets; ++t) list.starts[t + 1] += list.starts[t];
    list.sources.resize(list.starts[num_targets]);
    // next[t] is where target t's next source goes, starting at starts[t].
    std::vector<uint32_t> next(list.starts.begin(), list.starts.end() - 1);
    for (size_t s = 0; s < target_of_source.size(); ++s)
        if (target_of_source[s] >= 0)
            list.sources[next[static_cast<size_t>(target_of_source[s])]++] =
                static_cast<uint32_t>(s);
    return list;
}

// The keys passed in are the compacted ones, so each per-device sum, not each raw entry, is
// gathered into its pattern slot.
GatherList slot_gather(const std::vector<uint64_t> &pattern, const std::vector<uint64_t> &keys) {
    std::vector<int32_t> slots(keys.size());
    for (size_t s = 0; s < keys.size(); ++s) slots[s] = slot_of(pattern, keys[s]);
    return gather_by_target(slots, pattern.size());
}

// Raw entry keys feed both the compaction and the pattern. The gather lists then map the compacted
// sums and the linear entries onto slots of the sorted pattern, and linear entries with slot -1
// are left out.
Refusal build_pattern(const HandleMap &handles, OsdiCircuit &circuit) {
    const EntryKeys keys{circuit.num_unknowns};
    SourceKeys sources;
    device_keys(handles, circuit, keys, sources);
    linear_keys(circuit, keys, sources);
    std::vector<uint64_t> resist_keys, react_keys;
    if (Refusal refusal = compact_devices(circuit, sources.resist, sources.resist_nodes, false,
                                          resist_keys))
        return refusal;
    if (Refusal refusal = compact_devices(circuit, sources.react, sources.react_nodes, true,
                                          react_keys))
        return refusal;
    const std::vector<uint64_t> pattern = pattern_keys(sources, keys);
    circuit.rows.resize(pattern.size()), circuit.cols.resize(pattern.size());
    for (size_t s = 0; s < pattern.size(); ++s) {
        circuit.rows[s] = static_cast<int32_t>(pattern[s] / circuit.num_unknowns);
        circuit.cols[s] = static_cast<int32_t>(pattern[s] % circuit.num_unknowns);
    }
    circuit.diagonal.resize(circuit.num_unknowns);
    for (size_t u = 0; u < circuit.num_unknowns; ++u)
        circuit.diagonal[u] =
            slot_of(pattern, keys.key(static_cast<int32_t>(u), static_cast<int32_t>(u)));
    circuit.linear_slots.resize(sources.linear.size());
    for (size_t k = 0; k < sources.linear.size(); ++k)
        circuit.linear_slots[k] = slot_of(pattern, sources.linear[k]);
    circuit.resist_to_slot = slot_gather(pattern, resist_keys);
    circuit.react_to_slot = slot_gather(pattern, react_keys);
    circuit.linear_to_slot = gather_by_target(circuit.linear_slots, pattern.size());
    return std::nullopt;
}

// Which node rows are internal nodes of their own (see OsdiCircuit::inner_device).
std::vector<int32_t> inner_devices(const OsdiCircuit &circuit) {
    // An internal node (index at or past num_terminals) counts when it maps to a non-ground
    // circuit index that none of the same device's terminals maps to. Its row then names the
    // circuit-wide device.
    std::vector<int32_t> inner(circuit.num_node_rows, -1);
    for (const CircuitBatch &batch : circuit.batches)
        for (size_t d = 0; d < batch.num_devices; ++d) {
            const int32_t *map = batch.node_map.data() + d * batch.num_nodes;
            const int32_t *terminals_end = map + batch.num_terminals;
            for (size_t j = batch.num_terminals; j < batch.num_nodes; ++j)
                if (map[j] >= 0 && std::find(map, terminals_end, map[j]) == terminals_end)
                    inner[batch.node_rows + d * batch.num_nodes + j] =
                        static_cast<int32_t>(batch.first_device + d);
        }
    return inner;
}

// Which node rows and linear entries add up to each unknown's residual.
void build_vector_gathers(OsdiCircuit &circuit) {
    circuit.inner_device = inner_devices(circuit);
    // Casting -1 to size_t gives the largest value, so ground fails the test along with the known
    // nodes, and both become -1.
    const auto unknown_or_none = [&](int32_t index) {
        return static_cast<size_t>(index) < circuit.num_unknowns ? index : -1;
    };
    // Node rows on ground or on known nodes feed no unknown's residual.
    std::vector<int32_t> node_targets(circuit.num_node_rows, -1);
    for (const CircuitBatch &batch : circuit.batches)
        for (size_t k = 0; k < batch.node_map.size(); ++k)
            node_targets[batch.node_rows + k] = unknown_or_none(batch.node_map[k]);
    circuit.nodes_to_unknown = gather_by_target(node_targets, circuit.num_unknowns);
    std::vector<int32_t> linear_targets(circuit.linear_rows.size());
    for (size_t k = 0; k < linear_targets.size(); ++k)
        linear_targets[k] = unknown_or_none(circuit.linear_rows[k]);
    circuit.linear_to_unknown = gather_by_target(linear_targets, circuit.num_unknowns);
}

// Checks that need no lock run first. Then the handle map's and the registry's read locks are
// taken, in that order, and held until the circuit is built, so no handle it reads can go away. A
// refusal returns its message and destroys the partly built circuit.
std::variant<std::unique_ptr<OsdiCircuit>, std::string> assemble(const CircuitRequest &request) {
    if (Refusal refusal = check_sizes(request)) return *refusal;
    if (Refusal refusal = check_linear(request)) return *refusal;
    auto circuit = std::make_unique<OsdiCircuit>();
    circuit->num_unknowns = request.num_unknowns;
    circuit->num_known = request.num_known;
    // check_sizes has already refused null arrays with a nonzero count, and a zero count copies
    // nothing.
    circuit->linear_rows.assign(request.linear_rows, request.linear_rows + request.num_linear);
    circuit->linear_cols.assign(request.linear_cols, request.linear_cols + request.num_linear);
    HandleMap &handles = handle_map();
    std::shared_lock handles_lock(handles.mutex);
    std::shared_lock models_lock(osdi_registry().mutex);
    if (Refusal refusal = describe_batches(handles, request, *circuit)) return *refusal;
    if (Refusal refusal = lay_out_buffers(*circuit)) return *refusal;
    if (Refusal refusal = build_pattern(handles, *circuit)) return *refusal;
    build_vector_gathers(*circuit);
    return circuit;
}

// An unknown selector gives 0, the same value osdi_circuit_size returns for an unknown circuit.
size_t circuit_size(const OsdiCircuit &circuit, uint32_t what) {
    switch (what) {
        case KELMON_CIRCUIT_UNKNOWNS: return circuit.num_unknowns;
        case KELMON_CIRCUIT_KNOWN: return circuit.num_known;
        case KELMON_CIRCUIT_NONZEROS: return circuit.rows.size();
        case KELMON_CIRCUIT_STATES: return circuit.num_states;
        case KELMON_CIRCUIT_DEVICES: return circuit.num_devices;
        case KELMON_CIRCUIT_LINEAR: return circuit.linear_rows.size();
        case KELMON_CIRCUIT_BATCHES: return circuit.batches.size();
        default: return 0;
    }
}

// A null destination skips that array. Otherwise the destination must hold the vector's full
// length, which osdi_circuit_size reports as NONZEROS for rows and cols, UNKNOWNS for diagonal and
// LINEAR for linear_slots.
template <class Value>
void copy_out(const std::vector<Value> &values, Value *out) {
    if (out != nullptr) std::copy(values.begin(), values.end(), out);
}

}  // namespace

// Every buffer is zeroed, kept included, so a workspace's first evaluation reuses no device's
// outputs. The lengths come from the counts that lay_out_buffers and compact_devices fixed.
void size_workspace(const OsdiCircuit &circuit, Workspace &workspace) {
    CircuitBuffers &buffers = workspace.buffers;
    for (auto *rows : {&buffers.currents, &buffers.charges, &buffers.limit_rhs,
                       &buffers.limit_rhs_charges})
        rows->assign(circuit.num_node_rows, 0.0);
    buffers.eval_flags.assign(circuit.num_devices, 0u);
    buffers.bound_step.assign(circuit.num_devices, 0.0);
    buffers.through.assign(circuit.num_devices, 0.0);
    buffers.resist_sums.assign(circuit.num_resist_sums, 0.0);
    buffers.react_sums.assign(circuit.num_react_sums, 0.0);
    buffers.evaluated_at.assign(circuit.num_node_rows, 0.0);
    buffers.kept.assign(circuit.num_devices, 0u);
    buffers.kept_currents.assign(circuit.num_node_rows, 0.0);
    buffers.kept_charges.assign(circuit.num_node_rows, 0.0);
}

// A function-local static: the language runs its initialisation once, even when first calls are
// concurrent.
CircuitMap &circuit_map() {
    static CircuitMap CIRCUITS;
    return CIRCUITS;
}

}  // namespace kelmon

// Assembly runs without the circuit map's lock. The id is taken only on success, and the write
// lock is held only for the insertion. Both refusals and exceptions return 0.
KELMON_API uint64_t osdi_circuit_create_ffi(size_t num_batches, const uint64_t *handle_ids,
                                            const int32_t *const *node_maps, size_t num_unknowns,
                                            size_t num_known, size_t num_linear,
                                            const int32_t *linear_rows,
                                            const int32_t *linear_cols) {
    return kelmon::guard_boundary("osdi_circuit_create_ffi", uint64_t{0}, [&]() -> uint64_t {
        auto assembled = kelmon::assemble({num_batches, handle_ids, node_maps, num_unknowns,
                                           num_known, num_linear, linear_rows, linear_cols});
        if (auto *reason = std::get_if<std::string>(&assembled)) {
            kelmon::write_stderr_line(kelmon::concat("osdi_circuit_create: ", *reason));
            return 0;
        }
        const uint64_t circuit_id = kelmon::take_circuit_id();
        kelmon::CircuitMap &map = kelmon::circuit_map();
        std::unique_lock lock(map.mutex);
        map.circuits.emplace(circuit_id,
                             std::move(std::get<std::unique_ptr<kelmon::OsdiCircuit>>(assembled)));
        return circuit_id;
    });
}

// freed is declared before lock, so the circuit is destroyed after the map's write lock is
// released. Taking that lock waits for every holder of the map's read lock, such as with_circuit.
// An unknown id does nothing.
KELMON_API void osdi_circuit_free_ffi(uint64_t circuit_id) {
    kelmon::guard_boundary_void("osdi_circuit_free_ffi", [&] {
        std::unique_ptr<kelmon::OsdiCircuit> freed;
        kelmon::CircuitMap &map = kelmon::circuit_map();
        std::unique_lock lock(map.mutex);
        auto found = map.circuits.find(circuit_id);
        if (found == map.circuits.end()) return;
        freed = std::move(found->second);
        map.circuits.erase(found);
    });
}

// Returns 0 for an unknown id, as for an unknown selector.
KELMON_API size_t osdi_circuit_size(uint64_t circuit_id, uint32_t what) {
    return kelmon::guard_boundary("osdi_circuit_size", size_t{0}, [&] {
        return kelmon::with_circuit(circuit_id, [&](const kelmon::OsdiCircuit *circuit) {
            return circuit == nullptr ? size_t{0} : kelmon::circuit_size(*circuit, what);
        });
    });
}

// Each non-null array receives its full vector; an unknown id writes nothing.
KELMON_API void osdi_circuit_pattern_ffi(uint64_t circuit_id, int32_t *rows, int32_t *cols,
                                         int32_t *diagonal, int32_t *linear_slots) {
    kelmon::guard_boundary_void("osdi_circuit_pattern_ffi", [&] {
        kelmon::with_circuit(circuit_id, [&](const kelmon::OsdiCircuit *circuit) {
            if (circuit == nullptr) return;
            kelmon::copy_out(circuit->rows, rows);
            kelmon::copy_out(circuit->cols, cols);
            kelmon::copy_out(circuit->diagonal, diagonal);
            kelmon::copy_out(circuit->linear_slots, linear_slots);
        });
    });
}
