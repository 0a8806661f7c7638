// Sparse Jacobian outputs of prepared batches: one value per Jacobian entry in
// the model's fixed order instead of dense rows, and each device's pattern
// (where every entry lands after collapsing), which a batch keeps for life.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "../boundary.h"
#include "../kelmon.h"
#include "device_eval.h"
#include "handle_eval.h"
#include "handles.h"

namespace kelmon {
namespace {

// Writes, for pair k, the row after collapsing of each of its two nodes, as the device's node_map
// places them. The result lands at index k, so rows and cols each need room for pairs.size()
// values.
void write_pairs(const LoadedOsdi &entry, const std::vector<OsdiNodePair> &pairs,
                 std::span<const uint32_t> node_map, int32_t *rows, int32_t *cols) {
    for (size_t k = 0; k < pairs.size(); ++k) {
        rows[k] = row_position(entry, node_map, pairs[k].node_1);
        cols[k] = row_position(entry, node_map, pairs[k].node_2);
    }
}

// (j, j) and (j, m) for a node merged into m, (j, -1) for one tied to ground,
// both (-1, -1) while the node keeps its own slot: the values are zero there.
void write_collapse_pattern(const LoadedOsdi &entry, std::span<const uint32_t> node_map,
                            int32_t *rows, int32_t *cols) {
    // Writes two entries per collapse equation node, in collapse_equation_nodes order. The map
    // value n (num_nodes) stands for ground here. Example with n = 4: node 2 mapped to 1 gives
    // rows (2, 2) and cols (2, 1); mapped to 4 gives cols (2, -1); mapped to 2 gives -1 in all
    // four.
    const size_t n = entry.num_nodes;
    for (uint32_t j : entry.collapse_equation_nodes) {
        size_t m = node_map[j];
        // m == j means the node kept its own slot. A value above n lies outside the node range and
        // is treated the same way.
        bool collapsed = m != j && m <= n;
        int32_t own = collapsed ? static_cast<int32_t>(j) : -1;
        rows[0] = rows[1] = cols[0] = own;
        // The second entry's column is the merge target, or -1 when the node kept its slot or went
        // to ground (m == n).
        cols[1] = !collapsed || m == n ? -1 : static_cast<int32_t>(m);
        // Each node uses exactly two slots, whichever case it falls in.
        rows += 2, cols += 2;
    }
}

// Writes every device of the batch at its own offset; device d's instance block starts at d *
// instance_size. An unknown handle or model returns without touching the output buffers.
void write_handle_pattern(uint64_t handle_id, const PatternRows &out) {
    with_handle(handle_id, [&](const OsdiBatchHandle *handle) {
        if (handle == nullptr) return;
        with_model(handle->model_id, [&](const LoadedOsdi *entry) {
            if (entry == nullptr) return;
            for (size_t d = 0; d < handle->num_devices; ++d)
                write_device_pattern(*entry, handle->instance_data.get() + d * entry->instance_size,
                                     d, out);
        });
    });
}

// Per device and node the node whose row it lands on after the device's collapsing
// (itself when it kept its own), -1 for ground.
void write_handle_node_targets(uint64_t handle_id, int32_t *targets) {
    // targets needs num_devices * num_nodes values, with device d's starting at d * num_nodes.
    // Null targets, an unknown handle or an unknown model write nothing.
    with_handle(handle_id, [&](const OsdiBatchHandle *handle) {
        if (handle == nullptr || targets == nullptr) return;
        with_model(handle->model_id, [&](const LoadedOsdi *entry) {
            if (entry == nullptr) return;
            // One buffer is reused for every device. Each device's mapping is copied out of its
            // instance block at node_mapping_offset before row_position reads it.
            std::vector<uint32_t> node_map(entry->num_nodes);
            for (size_t d = 0; d < handle->num_devices; ++d) {
                std::memcpy(node_map.data(),
                            handle->instance_data.get() + d * entry->instance_size +
                                entry->node_mapping_offset,
                            node_map.size() * sizeof(uint32_t));
                for (uint32_t j = 0; j < entry->num_nodes; ++j)
                    *targets++ = row_position(*entry, node_map, j);
            }
        });
    });
}

// Gives the per-device length of one sparse output kind. An unknown model gives 0, which a caller
// cannot tell apart from a model with no entries.
size_t sparse_len(uint32_t model_id, bool reactive) {
    return with_model(model_id, [&](const LoadedOsdi *entry) -> size_t {
        if (entry == nullptr) return 0;
        return reactive ? entry->sparse_react_len : entry->sparse_resist_len;
    });
}

// Shared by both sparse entry points; the untimed one passes a null time.
void run_sparse(uint64_t handle_id, size_t num_devices, size_t num_nodes,
                const double *voltages, const BatchOutputs &outputs, const EvalTime *time) {
    HandleBatch batch{num_devices, num_nodes, 0, voltages, outputs, nullptr};
    batch.time = time;
    run_timed_handle_eval(handle_id, batch, false);
}

}  // namespace

// Copies the device's collapsed node mapping out of its instance block, then fills that device's
// slice of each requested kind. Resistive slices start at device * sparse_resist_len and reactive
// ones at device * sparse_react_len. A kind is written only when both its row and its column
// pointer are given, so a caller may ask for one kind alone.
void write_device_pattern(const LoadedOsdi &entry, const unsigned char *instance, size_t device,
                          const PatternRows &out) {
    std::vector<uint32_t> node_map(entry.num_nodes);
    std::memcpy(node_map.data(), instance + entry.node_mapping_offset,
                node_map.size() * sizeof(uint32_t));
    const size_t resist = entry.sparse_resist_len, react = entry.sparse_react_len;
    if (out.resist_rows != nullptr && out.resist_cols != nullptr) {
        int32_t *rows = out.resist_rows + device * resist,
                *cols = out.resist_cols + device * resist;
        write_pairs(entry, entry.resist_jac_pairs, node_map, rows, cols);
        // The collapse entries follow directly after the resistive pairs; the reactive slice gets
        // no collapse entries.
        const size_t pairs = entry.resist_jac_pairs.size();
        write_collapse_pattern(entry, node_map, rows + pairs, cols + pairs);
    }
    if (out.react_rows != nullptr && out.react_cols != nullptr)
        write_pairs(entry, entry.react_jac_pairs, node_map, out.react_rows + device * react,
                    out.react_cols + device * react);
}

}  // namespace kelmon

// 0 is returned for an unknown model and is also guard_boundary's fallback value.
KELMON_API size_t get_sparse_resist_len(uint32_t model_id) {
    return kelmon::guard_boundary("get_sparse_resist_len", size_t{0},
                                  [&] { return kelmon::sparse_len(model_id, false); });
}

KELMON_API size_t get_sparse_react_len(uint32_t model_id) {
    return kelmon::guard_boundary("get_sparse_react_len", size_t{0},
                                  [&] { return kelmon::sparse_len(model_id, true); });
}

// Each non-null buffer needs num_devices times the matching per-device length.
KELMON_API void osdi_handle_sparse_pattern_ffi(uint64_t handle_id, int32_t *resist_rows,
                                               int32_t *resist_cols, int32_t *react_rows,
                                               int32_t *react_cols) {
    kelmon::guard_boundary_void("osdi_handle_sparse_pattern_ffi", [&] {
        kelmon::write_handle_pattern(handle_id, {resist_rows, resist_cols, react_rows, react_cols});
    });
}

KELMON_API void osdi_handle_node_targets_ffi(uint64_t handle_id, int32_t *targets) {
    kelmon::guard_boundary_void("osdi_handle_node_targets_ffi",
                                [&] { kelmon::write_handle_node_targets(handle_id, targets); });
}

// The Entries layout writes one conductance and one capacitance value per Jacobian entry instead
// of dense rows.
KELMON_API void batched_osdi_sparse_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                    size_t num_nodes, const double *voltages,
                                                    double *currents, double *conductance_values,
                                                    double *charges, double *capacitance_values) {
    kelmon::guard_boundary_void("batched_osdi_sparse_eval_handle_ffi", [&] {
        kelmon::run_sparse(handle_id, num_devices, num_nodes, voltages,
                           {currents, conductance_values, charges, capacitance_values,
                            kelmon::JacobianLayout::Entries},
                           nullptr);
    });
}

// Same as the untimed call, but abstime and dt form the eval time and bound_step is handed to the
// outputs.
KELMON_API void batched_osdi_sparse_eval_handle_timed_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, const double *voltages,
    double *currents, double *conductance_values, double *charges, double *capacitance_values,
    double abstime, double dt, double *bound_step) {
    kelmon::guard_boundary_void("batched_osdi_sparse_eval_handle_timed_ffi", [&] {
        const kelmon::EvalTime time{abstime, dt};
        kelmon::BatchOutputs outputs{currents, conductance_values, charges, capacitance_values,
                                     kelmon::JacobianLayout::Entries};
        outputs.bound_step = bound_step;
        kelmon::run_sparse(handle_id, num_devices, num_nodes, voltages, outputs, &time);
    });
}
