// Evaluating an assembled circuit: every device of every batch at the circuit's
// unknowns, then each slot of the pattern and each unknown summed from the devices'
// values. Devices run on the pool in any order; every sum runs over its fixed list of
// sources, so the bits never depend on the thread count or on how the work was split.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "../boundary.h"
#include "../evaluation/device_eval.h"
#include "../evaluation/handles.h"
#include "../evaluation/parallel.h"
#include "../kelmon.h"
#include "../loading/osdi_abi.h"
#include "../text.h"
#include "circuit.h"
#include "instances.h"

namespace kelmon {
namespace {

double voltage_at(const double *x, int32_t index) {
    return index < 0 ? 0.0 : x[index];
}

// The batch a circuit-wide device index falls in.
size_t batch_of(const std::vector<LiveBatch> &live, size_t device) {
    auto after = std::upper_bound(live.begin(), live.end(), device,
                                  [](size_t i, const LiveBatch &b) { return i < b.batch->first_device; });
    return static_cast<size_t>(after - live.begin()) - 1;
}

// Device d's model block in a workspace: its own once a model parameter was set apart,
// else the batch's shared copy.
unsigned char *model_block(const CircuitBatch &batch, const WorkspaceBatch &own,
                           const LoadedOsdi &entry, size_t d) {
    if (own.models) return own.models.get() + d * entry.model_size;
    return batch.models.get() + batch.model_of[d] * entry.model_size;
}

// Device d's entries (len of them) summed per distinct slot, in entry order.
void sum_per_slot(const SlotCompaction &slots, size_t len, size_t d, const double *row,
                  double *all_sums) {
    double *sums = all_sums + slots.starts[d];
    std::fill(sums, all_sums + slots.starts[d + 1], 0.0);
    const int16_t *local = slots.local.data() + d * len;
    for (size_t k = 0; k < len; ++k)
        if (local[k] >= 0) sums[local[k]] += row[k];
}

double largest_magnitude(const double *values, size_t count) {
    double largest = 0.0;
    for (size_t k = 0; k < count; ++k) largest = std::max(largest, std::fabs(values[k]));
    return largest;
}

// What a device writes that no sum reads as it is: its voltages, its resistive and
// reactive entries (summed per slot) and, loaded for DC, its charges. Kept in the
// thread's cache rather than written out for every device of every call.
struct DeviceScratch {
    std::vector<double> voltages, entries, react_entries, charges;
};

// Whether the device may keep the outputs of its last evaluation (see CircuitCall): they
// depend on its voltages alone, and those have not moved beyond the call's tolerance.
bool keeps_its_outputs(const CircuitBuffers &buffers, const LiveBatch &live, size_t device,
                       const double *voltages, const double *before, size_t n,
                       const CircuitCall &call) {
    if (call.bypass <= 0.0 || !buffers.kept[device] || live.batch->num_states > 0 ||
        live.sim_flags != 0 || (live.entry->module_flags & MODULE_USES_ABSTIME))
        return false;
    for (size_t j = 0; j < n; ++j) {
        const double magnitude = std::max(std::fabs(voltages[j]), std::fabs(before[j]));
        if (std::fabs(voltages[j] - before[j]) > call.bypass * (call.reltol * magnitude + call.vntol))
            return false;
    }
    return true;
}

// values (a device's node rows) = kept + the device's summed entries of one kind times
// the voltages' moves since they were evaluated: its outputs carried along its Jacobian.
void carry_along(const SlotCompaction &slots, size_t d, const double *sums, const double *kept,
                 const double *voltages, const double *before, size_t n, double *values) {
    std::copy_n(kept, n, values);
    const uint32_t first = slots.starts[0];
    for (uint32_t k = slots.starts[d]; k != slots.starts[d + 1]; ++k) {
        const uint16_t col = slots.col_node[k - first];
        values[slots.row_node[k - first]] += sums[k] * (voltages[col] - before[col]);
    }
}

// A kept device's outputs at its voltages now, from its last evaluation: to first order,
// so that Newton sees the device as the linear model it last evaluated (a step of its
// own, not a residual that stays put while the unknowns move).
void carry_kept_outputs(CircuitBuffers &buffers, const CircuitBatch &batch, size_t d,
                        const double *voltages, const double *before) {
    const size_t n = batch.num_nodes, node_row = batch.node_rows + d * n;
    carry_along(batch.resist_slots, d, buffers.resist_sums.data(),
                buffers.kept_currents.data() + node_row, voltages, before, n,
                buffers.currents.data() + node_row);
    if (batch.reactive)
        carry_along(batch.react_slots, d, buffers.react_sums.data(),
                    buffers.kept_charges.data() + node_row, voltages, before, n,
                    buffers.charges.data() + node_row);
}

void eval_circuit_device(Workspace &workspace, const LiveBatch &live, WorkspaceBatch &own,
                         size_t device, const CircuitCall &call) {
    const CircuitBatch &batch = *live.batch;
    const LoadedOsdi &entry = *live.entry;
    const size_t n = batch.num_nodes, d = device - batch.first_device;
    CircuitBuffers &buffers = workspace.buffers;
    const size_t node_row = batch.node_rows + d * n;
    thread_local DeviceScratch scratch;
    scratch.voltages.resize(n), scratch.entries.resize(batch.resist_len), scratch.charges.resize(n);
    scratch.react_entries.resize(batch.react_len);
    const int32_t *map = batch.node_map.data() + d * n;
    for (size_t j = 0; j < n; ++j) scratch.voltages[j] = voltage_at(call.x, map[j]);
    double *before = buffers.evaluated_at.data() + node_row;
    if (keeps_its_outputs(buffers, live, device, scratch.voltages.data(), before, n, call)) {
        carry_kept_outputs(buffers, batch, d, scratch.voltages.data(), before);
        return;
    }
    std::copy_n(scratch.voltages.data(), n, before);
    buffers.kept[device] = 1;
    // Loaded for DC, a model computes no charges: its reactive row stays out of the sums.
    double *react = batch.reactive ? scratch.react_entries.data() : nullptr;
    const DeviceRows rows{buffers.currents.data() + node_row,
                          scratch.entries.data(),
                          batch.reactive ? buffers.charges.data() + node_row : scratch.charges.data(),
                          react,
                          JacobianLayout::Entries,
                          nullptr,
                          buffers.bound_step.data() + device,
                          false};
    zero_device_rows(rows, n, entry);
    double *limit_rhs = buffers.limit_rhs.data() + node_row;
    double *limit_rhs_charges = buffers.limit_rhs_charges.data() + node_row;
    if (live.sim_flags != 0) {
        std::fill_n(limit_rhs, n, 0.0);
        std::fill_n(limit_rhs_charges, n, 0.0);
    }
    const size_t state = batch.first_state + d * batch.num_states;
    const bool has_states = batch.num_states > 0;
    const StepRows step{has_states ? call.old_states + state : nullptr,
                        has_states ? call.new_states + state : nullptr,
                        limit_rhs,
                        limit_rhs_charges,
                        buffers.eval_flags.data() + device,
                        live.sim_flags};
    eval_device_from_setup(entry, model_block(batch, own, entry, d),
                           own.instances.get() + d * entry.instance_size, scratch.voltages.data(),
                           rows, false, thread_scratch(), &step, &call.time);
    buffers.through[device] = largest_magnitude(rows.currents, entry.num_terminals);
    sum_per_slot(batch.resist_slots, batch.resist_len, d, rows.conductances,
                 buffers.resist_sums.data());
    if (react != nullptr)
        sum_per_slot(batch.react_slots, batch.react_len, d, react, buffers.react_sums.data());
    std::copy_n(rows.currents, n, buffers.kept_currents.data() + node_row);
    if (batch.reactive) std::copy_n(rows.charges, n, buffers.kept_charges.data() + node_row);
}

// Sums are far cheaper than devices: the pool takes them once there are enough to
// outweigh handing the work out.
template <class PerItem>
void for_each_item(size_t count, PerItem &&per_item) {
    constexpr size_t worth_splitting = 4096;
    for_each_device(count, count >= worth_splitting && use_parallel(count),
                    std::forward<PerItem>(per_item));
}

// device_values null: only the linear entries (the devices computed none of these).
void sum_slots(const OsdiCircuit &circuit, const GatherList &device_sources,
               const double *device_values, const double *linear_values, double *out,
               std::atomic<bool> &not_finite) {
    const GatherList &linear = circuit.linear_to_slot;
    for_each_item(circuit.rows.size(), [&](size_t s) {
        double sum = 0.0;
        if (device_values != nullptr)
            for (uint32_t k = device_sources.starts[s]; k != device_sources.starts[s + 1]; ++k)
                sum += device_values[device_sources.sources[k]];
        for (uint32_t k = linear.starts[s]; k != linear.starts[s + 1]; ++k)
            sum += linear_values[linear.sources[k]];
        out[s] = sum;
        if (!std::isfinite(sum)) not_finite.store(true, std::memory_order_relaxed);
    });
}

// The largest current through unknown u from its devices. A model's value at a node is
// its net current there, which cancels to nothing at a solved internal node however
// much flows through it: what flows through an internal node is what flows in at its
// device's terminals.
double largest_device_current(const OsdiCircuit &circuit, const CircuitBuffers &buffers, size_t u,
                              const double *node_values) {
    const GatherList &nodes = circuit.nodes_to_unknown;
    double largest = 0.0;
    for (uint32_t k = nodes.starts[u]; k != nodes.starts[u + 1]; ++k) {
        const uint32_t row = nodes.sources[k];
        const int32_t inner = circuit.inner_device[row];
        largest = std::max(largest, inner >= 0 ? buffers.through[inner]
                                               : std::fabs(node_values[row]));
    }
    return largest;
}

// The residual of one unknown: the devices' node values (none when node_values is null),
// then value x voltage of the linear entries in its row; scale (when given) gets the
// largest current through it.
double sum_unknown(const OsdiCircuit &circuit, const CircuitBuffers &buffers, size_t u,
                   const double *node_values, const double *linear_values, const double *x,
                   double *scale) {
    const GatherList &nodes = circuit.nodes_to_unknown, &linear = circuit.linear_to_unknown;
    double sum = 0.0, largest = 0.0;
    if (node_values != nullptr) {
        for (uint32_t k = nodes.starts[u]; k != nodes.starts[u + 1]; ++k)
            sum += node_values[nodes.sources[k]];
        if (scale != nullptr) largest = largest_device_current(circuit, buffers, u, node_values);
    }
    if (linear_values != nullptr)
        for (uint32_t k = linear.starts[u]; k != linear.starts[u + 1]; ++k) {
            const uint32_t e = linear.sources[k];
            const double value = linear_values[e] * voltage_at(x, circuit.linear_cols[e]);
            sum += value, largest = std::max(largest, std::fabs(value));
        }
    if (scale != nullptr) *scale = largest;
    return sum;
}

// Which device sums a call needs: charges only from models that compute them, limited
// right-hand sides only with limiting.
struct SumsWanted {
    bool reactive, limited;
};

void sum_unknowns(const OsdiCircuit &circuit, const CircuitBuffers &b, const CircuitCall &call,
                  SumsWanted wanted, std::atomic<bool> &not_finite) {
    const double *charges = wanted.reactive ? b.charges.data() : nullptr;
    for_each_item(circuit.num_unknowns, [&](size_t u) {
        call.f[u] = sum_unknown(circuit, b, u, b.currents.data(), call.linear_g, call.x,
                                call.f_scale + u);
        call.q[u] = sum_unknown(circuit, b, u, charges, call.linear_c, call.x, nullptr);
        call.f_lim[u] = wanted.limited ? sum_unknown(circuit, b, u, b.limit_rhs.data(), nullptr,
                                                     call.x, nullptr)
                                       : 0.0;
        call.q_lim[u] = wanted.limited && wanted.reactive
                            ? sum_unknown(circuit, b, u, b.limit_rhs_charges.data(), nullptr,
                                          call.x, nullptr)
                            : 0.0;
        if (!std::isfinite(call.f[u] + call.q[u]))
            not_finite.store(true, std::memory_order_relaxed);
    });
}

bool all_finite(const double *values, size_t count) {
    for (size_t k = 0; k < count; ++k)
        if (!std::isfinite(values[k])) return false;
    return true;
}

bool sums_finite(const SlotCompaction &slots, size_t d, const std::vector<double> &all_sums) {
    return all_finite(all_sums.data() + slots.starts[d], slots.starts[d + 1] - slots.starts[d]);
}

// The first device with a value that is not finite, looked for only when a sum is not
// (an entry that is not finite makes its slot's sum so).
int64_t first_nonfinite_device(const OsdiCircuit &circuit, const CircuitBuffers &buffers) {
    for (const CircuitBatch &batch : circuit.batches)
        for (size_t d = 0; d < batch.num_devices; ++d) {
            const size_t nodes = batch.node_rows + d * batch.num_nodes;
            if (!all_finite(buffers.currents.data() + nodes, batch.num_nodes) ||
                !sums_finite(batch.resist_slots, d, buffers.resist_sums) ||
                (batch.reactive && (!all_finite(buffers.charges.data() + nodes, batch.num_nodes) ||
                                    !sums_finite(batch.react_slots, d, buffers.react_sums))))
                return static_cast<int64_t>(batch.first_device + d);
        }
    return -1;
}

void summarize(const OsdiCircuit &circuit, const CircuitBuffers &buffers, const CircuitCall &call,
               bool not_finite) {
    int64_t flags = 0, limited = 0, fatal = -1;
    const std::vector<uint32_t> &eval_flags = buffers.eval_flags;
    for (size_t i = 0; i < eval_flags.size(); ++i) {
        flags |= eval_flags[i];
        if (eval_flags[i] & KELMON_EVAL_LIMITED) ++limited;
        if ((eval_flags[i] & KELMON_EVAL_FATAL) && fatal < 0) fatal = static_cast<int64_t>(i);
    }
    call.summary[0] = flags, call.summary[1] = limited, call.summary[2] = fatal;
    call.summary[3] = not_finite ? first_nonfinite_device(circuit, buffers) : -1;
    const std::vector<double> &bounds = buffers.bound_step;
    call.bound_step[0] = bounds.empty() ? std::numeric_limits<double>::infinity()
                                        : *std::min_element(bounds.begin(), bounds.end());
}

// Resolves every batch under the held locks; the reason and the batch when one is gone
// or cannot limit.
uint32_t resolve_batches(const OsdiCircuit &circuit, const HandleMap &handles, uint32_t mode,
                         std::vector<LiveBatch> &live, size_t &failed) {
    live.clear();
    for (size_t b = 0; b < circuit.batches.size(); ++b) {
        const CircuitBatch &batch = circuit.batches[b];
        failed = b;
        auto found = handles.handles.find(batch.handle_id);
        if (found == handles.handles.end()) return KELMON_CIRCUIT_BATCH_CLOSED;
        const LoadedOsdi *entry = model_of(found->second);
        if (entry == nullptr) return KELMON_CIRCUIT_BATCH_CLOSED;
        if ((mode & KELMON_LIMIT_ENABLE) && !entry->limiting_problem.empty())
            return KELMON_CIRCUIT_NO_LIMITING;
        // A model without states keeps no previous iterate to limit against: the flags
        // would only cost it the limited right-hand sides' work.
        const uint32_t sim_flags =
            entry->num_states > 0 ? limiting_sim_flags(*entry, mode, true, true) : 0u;
        live.push_back({&batch, &found->second, entry, sim_flags});
    }
    return KELMON_CIRCUIT_DONE;
}

void report_refusal(const char *who, uint64_t circuit_id, uint32_t status,
                    const OsdiCircuit &circuit, size_t failed) {
    const uint64_t handle_id = circuit.batches[failed].handle_id;
    if (status == KELMON_CIRCUIT_BATCH_CLOSED)
        write_stderr_line(concat(who, ": circuit ", circuit_id, ": batch ", failed, " (handle ",
                                 handle_id, ") was closed"));
    else
        write_stderr_line(concat(who, ": circuit ", circuit_id, ": batch ", failed, " (handle ",
                                 handle_id, "): limiting is unavailable for its model"));
}

}  // namespace

uint32_t lease_circuit(uint64_t circuit_id, uint32_t mode, const char *who,
                       CircuitLease &lease) {
    CircuitMap &map = circuit_map();
    lease.circuits = std::shared_lock(map.mutex);
    auto found = map.circuits.find(circuit_id);
    if (found == map.circuits.end()) {
        write_stderr_line(concat(who, ": unknown circuit_id=", circuit_id));
        return KELMON_CIRCUIT_UNKNOWN;
    }
    lease.circuit = found->second.get();
    lease.calls = std::unique_lock(lease.circuit->call_mutex);
    HandleMap &handles = handle_map();
    lease.handles = std::shared_lock(handles.mutex);
    lease.models = std::shared_lock(osdi_registry().mutex);
    const uint32_t status =
        resolve_batches(*lease.circuit, handles, mode, lease.live, lease.failed_batch);
    if (status != KELMON_CIRCUIT_DONE)
        report_refusal(who, circuit_id, status, *lease.circuit, lease.failed_batch);
    return status;
}

void evaluate_circuit(const CircuitLease &lease, Workspace &workspace, const CircuitCall &call) {
    const OsdiCircuit &circuit = *lease.circuit;
    const std::vector<LiveBatch> &live = lease.live;
    const CircuitBuffers &buffers = workspace.buffers;
    for_each_device(circuit.num_devices, use_parallel(circuit.num_devices), [&](size_t i) {
        const size_t b = batch_of(live, i);
        eval_circuit_device(workspace, live[b], workspace.batches[b], i, call);
    });
    const bool reactive = std::any_of(circuit.batches.begin(), circuit.batches.end(),
                                      [](const CircuitBatch &b) { return b.reactive; });
    std::atomic<bool> not_finite{false};
    sum_slots(circuit, circuit.resist_to_slot, buffers.resist_sums.data(), call.linear_g, call.g,
              not_finite);
    sum_slots(circuit, circuit.react_to_slot, reactive ? buffers.react_sums.data() : nullptr,
              call.linear_c, call.c, not_finite);
    const bool limited = std::any_of(live.begin(), live.end(),
                                     [](const LiveBatch &b) { return b.sim_flags != 0; });
    sum_unknowns(circuit, buffers, call, {reactive, limited}, not_finite);
    summarize(circuit, buffers, call, not_finite.load());
}

// ---- the calls ----

namespace {

// The arrays of an evaluation of count instances, each instance's after the one before.
struct EvalArrays {
    uint32_t mode;
    size_t count;
    const double *time;  // count x 2 (abstime, dt)
    const double *x, *linear_g, *linear_c, *old_states;
    double *g, *c, *f, *q, *f_lim, *q_lim, *f_scale, *new_states, *bound_step;
    int64_t *summary;  // count x 4
};

template <class Value>
Value *at(Value *values, size_t offset) {
    return values == nullptr ? nullptr : values + offset;
}

CircuitCall instance_call(const OsdiCircuit &circuit, const EvalArrays &a, size_t k) {
    const size_t n = circuit.num_unknowns, nnz = circuit.rows.size();
    const size_t linear = circuit.linear_rows.size(), states = circuit.num_states;
    return {a.mode,
            {a.time[2 * k], a.time[2 * k + 1]},
            a.x + k * (n + circuit.num_known),
            at(a.linear_g, k * linear),
            at(a.linear_c, k * linear),
            at(a.old_states, k * states),
            a.g + k * nnz,
            a.c + k * nnz,
            a.f + k * n,
            a.q + k * n,
            a.f_lim + k * n,
            a.q_lim + k * n,
            a.f_scale + k * n,
            at(a.new_states, k * states),
            a.bound_step + k,
            a.summary + 4 * k};
}

uint32_t evaluate_instances(uint64_t circuit_id, const char *who, const ParameterColumns &columns,
                            const EvalArrays &a, InstanceRefusal &refusal) {
    CircuitLease lease;
    const uint32_t status = lease_circuit(circuit_id, a.mode, who, lease);
    if (status != KELMON_CIRCUIT_DONE) {
        if (status != KELMON_CIRCUIT_UNKNOWN) refusal.batch = static_cast<int64_t>(lease.failed_batch);
        return status;
    }
    const uint32_t ready = ready_instances(lease, circuit_id, who, a.count, columns, refusal);
    if (ready != KELMON_CIRCUIT_DONE) return ready;
    OsdiCircuit &circuit = *lease.circuit;
    for_each_instance(a.count, [&](size_t k) {
        evaluate_circuit(lease, *circuit.workspaces[k], instance_call(circuit, a, k));
    });
    return KELMON_CIRCUIT_DONE;
}

}  // namespace
}  // namespace kelmon

KELMON_API uint32_t osdi_circuit_eval_ffi(uint64_t circuit_id, uint32_t mode, double abstime,
                                          double dt, const double *x, const double *linear_g,
                                          const double *linear_c, const double *old_states,
                                          double *g, double *c, double *f, double *q,
                                          double *f_lim, double *q_lim, double *f_scale,
                                          double *new_states, double *bound_step,
                                          int64_t *summary) {
    return kelmon::guard_boundary("osdi_circuit_eval_ffi", uint32_t{KELMON_CIRCUIT_UNKNOWN}, [&] {
        const double time[2] = {abstime, dt};
        kelmon::InstanceRefusal refusal;
        const uint32_t status = kelmon::evaluate_instances(
            circuit_id, "osdi circuit-eval", {},
            {mode, 1, time, x, linear_g, linear_c, old_states, g, c, f, q, f_lim, q_lim, f_scale,
             new_states, bound_step, summary},
            refusal);
        if (status == KELMON_CIRCUIT_BATCH_CLOSED || status == KELMON_CIRCUIT_NO_LIMITING)
            summary[2] = refusal.batch;
        return status;
    });
}

KELMON_API uint32_t osdi_circuit_instances_eval_ffi(
    uint64_t circuit_id, uint32_t mode, size_t count, size_t num_columns, const uint32_t *columns,
    const double *values, const double *time, const double *x, const double *linear_g,
    const double *linear_c, const double *old_states, double *g, double *c, double *f, double *q,
    double *f_lim, double *q_lim, double *f_scale, double *new_states, double *bound_step,
    int64_t *summary, int64_t *refusal) {
    return kelmon::guard_boundary("osdi_circuit_instances_eval_ffi", uint32_t{KELMON_CIRCUIT_UNKNOWN}, [&] {
        kelmon::InstanceRefusal where;
        const uint32_t status = kelmon::evaluate_instances(
            circuit_id, "osdi circuit-instances-eval", {num_columns, columns, values},
            {mode, count, time, x, linear_g, linear_c, old_states, g, c, f, q, f_lim, q_lim,
             f_scale, new_states, bound_step, summary},
            where);
        kelmon::write_refusal(where, refusal);
        return status;
    });
}

