#include "device_eval.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "../text.h"
#include "setup.h"

namespace kelmon {
namespace {

uint32_t eval_flags(const LoadedOsdi &entry, bool residual_only, bool operating_point) {
    uint32_t flags = entry.analysis == 0   ? ANALYSIS_DC | ANALYSIS_STATIC
                     : entry.analysis == 1 ? ANALYSIS_AC | ANALYSIS_STATIC
                                           : ANALYSIS_TRAN;
    if (operating_point) flags |= CALC_OP;
    if (entry.num_resistive_jacobian_entries > 0) {
        flags |= entry.calc_flags[0];
        if (!residual_only) flags |= entry.calc_flags[2];
    }
    if (entry.analysis != 0 && entry.num_reactive_jacobian_entries > 0)
        flags |= entry.calc_flags[1] | entry.calc_flags[3];
    return flags;
}

// The voltage map is the identity with the ground slot last (see the loader), so a
// residual's node part is its first num_nodes values.
void copy_residual(const LoadedOsdi &entry, const std::vector<double> &residual, double *row) {
    std::copy_n(residual.begin(), entry.num_nodes, row);
}

void scatter_jacobian(const LoadedOsdi &entry, const std::vector<OsdiNodePair> &pairs,
                      const EvalScratch &scratch, double *matrix) {
    size_t n = entry.num_nodes;
    size_t count = std::min(pairs.size(), scratch.jacobian_buf.size());
    for (size_t k = 0; k < count; ++k) {
        int32_t r = row_position(entry, scratch.node_map_buf, pairs[k].node_1);
        int32_t c = row_position(entry, scratch.node_map_buf, pairs[k].node_2);
        if (r >= 0 && c >= 0) matrix[static_cast<size_t>(r) * n + c] += scratch.jacobian_buf[k];
    }
}

void point_at(unsigned char *instance, size_t offset, double *target) {
    std::memcpy(instance + offset, &target, sizeof target);
}

// OSDI 0.3: the library adds each entry's value through a pointer in the
// instance block. Point them at zeroed slots of the scratch, call the loader,
// read the slots back in entry order and clear the pointers again, so that
// nothing in the block refers to scratch memory after the call.
void load_jacobian_through_pointers(const LoadedOsdi &entry, unsigned char *inst, void *model,
                                    bool reactive, EvalScratch &scratch) {
    std::vector<double> &slots = scratch.jacobian_slots;
    std::vector<double> &values = scratch.jacobian_buf;
    if (!reactive) {
        slots.assign(entry.num_jacobian_entries, 0.0);
        for (size_t k = 0; k < slots.size(); ++k)
            point_at(inst, entry.jacobian_ptr_resist_offset + k * sizeof(double *), &slots[k]);
        entry.load_jacobian_resist(inst, model);
        values.resize(entry.resist_entries.size());
        for (size_t i = 0; i < values.size(); ++i) values[i] = slots[entry.resist_entries[i]];
        std::memset(inst + entry.jacobian_ptr_resist_offset, 0, slots.size() * sizeof(double *));
        return;
    }
    slots.assign(entry.react_ptr_offsets.size(), 0.0);
    for (size_t i = 0; i < slots.size(); ++i) point_at(inst, entry.react_ptr_offsets[i], &slots[i]);
    entry.load_jacobian_react(inst, model, 1.0);
    values.assign(slots.begin(), slots.end());
    for (uint32_t offset : entry.react_ptr_offsets) point_at(inst, offset, nullptr);
}

// The values of the entries with a resistive (or reactive) part, in descriptor
// order, into scratch.jacobian_buf: the one step where interface versions differ.
void load_jacobian_values(const LoadedOsdi &entry, unsigned char *inst, void *model, bool reactive,
                          EvalScratch &scratch) {
    if (entry.version == OsdiVersion::V03) {
        load_jacobian_through_pointers(entry, inst, model, reactive, scratch);
        return;
    }
    scratch.jacobian_buf.assign(
        reactive ? entry.num_reactive_jacobian_entries : entry.num_resistive_jacobian_entries, 0.0);
    (reactive ? entry.write_jacobian_array_react : entry.write_jacobian_array_resist)(
        inst, model, scratch.jacobian_buf.data());
}

bool has_reactive_jacobian(const LoadedOsdi &entry) {
    return entry.version == OsdiVersion::V03 ? entry.load_jacobian_react != nullptr
                                             : entry.write_jacobian_array_react != nullptr;
}

// A 0.4 or 0.5 library whose entry counts agree with its entry table writes its values
// straight into a sparse row.
bool writes_entries_directly(const LoadedOsdi &entry, bool reactive) {
    const size_t pairs = reactive ? entry.react_jac_pairs.size() : entry.resist_jac_pairs.size();
    const uint32_t written =
        reactive ? entry.num_reactive_jacobian_entries : entry.num_resistive_jacobian_entries;
    return entry.version != OsdiVersion::V03 && written == pairs;
}

// The values in entry order: straight into the row where the library can;
// otherwise through the scratch, copying at most the row's length (the rest
// stays zero).
void write_entry_values(const LoadedOsdi &entry, unsigned char *inst, void *model, bool reactive,
                        double *row, EvalScratch &scratch) {
    const size_t pairs = reactive ? entry.react_jac_pairs.size() : entry.resist_jac_pairs.size();
    if (writes_entries_directly(entry, reactive)) {
        (reactive ? entry.write_jacobian_array_react : entry.write_jacobian_array_resist)(
            inst, model, row);
        return;
    }
    load_jacobian_values(entry, inst, model, reactive, scratch);
    std::copy_n(scratch.jacobian_buf.begin(), std::min(pairs, scratch.jacobian_buf.size()), row);
}

void load_jacobian_into(const LoadedOsdi &entry, unsigned char *inst, void *model, bool reactive,
                        const DeviceRows &rows, EvalScratch &scratch) {
    double *row = reactive ? rows.capacitances : rows.conductances;
    if (rows.layout == JacobianLayout::Entries) {
        write_entry_values(entry, inst, model, reactive, row, scratch);
        return;
    }
    load_jacobian_values(entry, inst, model, reactive, scratch);
    scatter_jacobian(entry, reactive ? entry.react_jac_pairs : entry.resist_jac_pairs, scratch,
                     row);
}

void load_resistive(const LoadedOsdi &entry, unsigned char *inst, void *model,
                    const DeviceRows &rows, bool residual_only, EvalScratch &scratch) {
    scratch.residual_buf.assign(entry.solution_len, 0.0);
    entry.load_residual_resist(inst, model, scratch.residual_buf.data());
    copy_residual(entry, scratch.residual_buf, rows.currents);
    if (residual_only) return;
    load_jacobian_into(entry, inst, model, false, rows, scratch);
}

void load_reactive(const LoadedOsdi &entry, unsigned char *inst, void *model,
                   const DeviceRows &rows, bool residual_only, EvalScratch &scratch) {
    if (entry.load_residual_react != nullptr) {
        scratch.residual_buf.assign(entry.solution_len, 0.0);
        entry.load_residual_react(inst, model, scratch.residual_buf.data());
        copy_residual(entry, scratch.residual_buf, rows.charges);
    }
    if (residual_only || !has_reactive_jacobian(entry)) return;
    load_jacobian_into(entry, inst, model, true, rows, scratch);
}

// The collapse equations' entries: 1 at (j, j) and -1 at (j, m) for a node j
// merged into m (0 when tied to ground), in the order of the model's list of
// nodes that may collapse; zeros for a node that kept its own slot.
void write_collapse_entries(const LoadedOsdi &entry, double *row,
                            const std::vector<uint32_t> &node_map) {
    double *values = row + entry.resist_jac_pairs.size();
    const size_t n = entry.num_nodes;
    for (uint32_t j : entry.collapse_equation_nodes) {
        size_t m = node_map[j];
        bool collapsed = m != j && m <= n;
        values[0] = collapsed ? 1.0 : 0.0;
        values[1] = collapsed && m != n ? -1.0 : 0.0;
        values += 2;
    }
}

// Whether evaluation writes every value of a sparse row itself, so that zeroing it
// first would only double the memory traffic of the outputs.
bool entry_row_written_in_full(const LoadedOsdi &entry, bool reactive) {
    if (!writes_entries_directly(entry, reactive)) return false;
    if (!reactive) return entry.num_resistive_jacobian_entries > 0;
    return entry.analysis != 0 && entry.num_reactive_jacobian_entries > 0 &&
           has_reactive_jacobian(entry);
}

// A collapsed node keeps an equation of its own: V_j = 0 when tied to
// ground, V_j - V_m = 0 when merged into node m.
void write_collapsed_rows(const LoadedOsdi &entry, const double *voltages, const DeviceRows &rows,
                          bool residual_only, const std::vector<uint32_t> &node_map) {
    size_t n = entry.num_nodes;
    const bool dense = rows.layout == JacobianLayout::Dense;
    // Only nodes of collapsible pairs can have been merged away.
    for (size_t j : entry.collapse_equation_nodes) {
        size_t m = node_map[j];
        if (m == j || m > n) continue;
        rows.currents[j] = m == n ? voltages[j] : voltages[j] - voltages[m];
        rows.charges[j] = 0.0;
        if (residual_only || !dense) continue;
        rows.conductances[j * n + j] = 1.0;
        if (m != n) rows.conductances[j * n + m] = -1.0;
    }
    if (!residual_only && !dense && rows.collapse_entries)
        write_collapse_entries(entry, rows.conductances, node_map);
}

// Operating-point variables come after the parameters, read with the instance
// flag and without the set flag.
void read_opvars(const LoadedOsdi &entry, unsigned char *instance_data, unsigned char *model_data,
                 double *out) {
    const uint32_t first = static_cast<uint32_t>(entry.param_flags.size());
    for (size_t k = 0; k < entry.opvar_flags.size(); ++k) {
        void *storage = entry.access(instance_data, model_data, first + static_cast<uint32_t>(k),
                                     ACCESS_FLAG_INSTANCE);
        out[k] = read_parameter_storage(storage, entry.opvar_flags[k]);
    }
}

// The states the model reads, in the first half of the scratch's state array, and the
// indices it addresses them by (state k at slot k), which the host assigns. Written into
// the evaluation's copy of the instance only, so evaluations that carry no states see
// the blocks exactly as set-up left them.
void load_old_states(const LoadedOsdi &entry, unsigned char *inst, const StepRows *step,
                     EvalScratch &scratch) {
    if (step == nullptr) return;
    if (entry.writes_state_indices)
        for (uint32_t k = 0; k < entry.num_states; ++k)
            std::memcpy(inst + entry.state_index_offset + k * sizeof k, &k, sizeof k);
    if (step->old_state != nullptr)
        std::copy_n(step->old_state, entry.num_states, scratch.state_buf.begin());
}

void load_limit_rhs(const LoadedOsdi &entry, unsigned char *inst, void *model,
                    OsdiLoadVectorFn load, double *row, EvalScratch &scratch) {
    if (load == nullptr || row == nullptr) return;
    scratch.residual_buf.assign(entry.solution_len, 0.0);
    load(inst, model, scratch.residual_buf.data());
    copy_residual(entry, scratch.residual_buf, row);
}

// A model writes its $bound_step only where its code reaches one: the slot starts at no
// bound, so a bound left from an earlier call or from set-up is never read back.
void clear_bound_step(const LoadedOsdi &entry, unsigned char *inst) {
    if (entry.bound_step_offset == OSDI_NO_INDEX) return;
    const double none = std::numeric_limits<double>::infinity();
    std::memcpy(inst + entry.bound_step_offset, &none, sizeof none);
}

double read_bound_step(const LoadedOsdi &entry, const unsigned char *inst) {
    double bound = std::numeric_limits<double>::infinity();
    if (entry.bound_step_offset != OSDI_NO_INDEX)
        std::memcpy(&bound, inst + entry.bound_step_offset, sizeof bound);
    return bound;
}

// What a state-carrying evaluation hands back besides the ordinary rows.
void finish_step(const LoadedOsdi &entry, unsigned char *inst, void *model, uint32_t returned,
                 const StepRows &step, EvalScratch &scratch) {
    *step.eval_flags = returned;
    if (step.new_state != nullptr)
        std::copy_n(scratch.state_buf.begin() + static_cast<std::ptrdiff_t>(entry.num_states),
                    entry.num_states, step.new_state);
    if (step.sim_flags & CALC_RESIST_LIM_RHS)
        load_limit_rhs(entry, inst, model, entry.load_limit_rhs_resist, step.limit_rhs_resist,
                       scratch);
    if (step.sim_flags & CALC_REACT_LIM_RHS)
        load_limit_rhs(entry, inst, model, entry.load_limit_rhs_react, step.limit_rhs_react,
                       scratch);
}

}  // namespace

int32_t row_position(const LoadedOsdi &entry, std::span<const uint32_t> node_map, uint32_t node) {
    if (node >= entry.num_nodes) return -1;
    uint32_t slot = node_map[node];
    return slot < entry.solution_len ? entry.voltage_map[slot] : -1;
}

void zero_device_rows(const DeviceRows &rows, size_t num_nodes, const LoadedOsdi &entry) {
    const bool dense = rows.layout == JacobianLayout::Dense;
    std::fill_n(rows.currents, num_nodes, 0.0);
    std::fill_n(rows.charges, num_nodes, 0.0);
    if (dense) {
        if (rows.conductances != nullptr)
            std::fill_n(rows.conductances, num_nodes * num_nodes, 0.0);
        if (rows.capacitances != nullptr)
            std::fill_n(rows.capacitances, num_nodes * num_nodes, 0.0);
        return;
    }
    // The collapse entries after the resistive values are always written.
    if (rows.conductances != nullptr && !entry_row_written_in_full(entry, false))
        std::fill_n(rows.conductances, entry.resist_jac_pairs.size(), 0.0);
    if (rows.capacitances != nullptr && !entry_row_written_in_full(entry, true))
        std::fill_n(rows.capacitances, entry.sparse_react_len, 0.0);
}

OsdiSimInfo sim_info_for(const LoadedOsdi &entry, const double *voltages, EvalScratch &scratch,
                         const EvalTime *time) {
    const size_t n = entry.num_nodes;
    scratch.solve_buf.resize(entry.solution_len);
    std::copy_n(voltages, n, scratch.solve_buf.begin());
    scratch.solve_buf[n] = 0.0;  // the ground slot
    OsdiSimInfo info{};
    info.paras = sim_paras_of(entry);
    info.prev_solve = scratch.solve_buf.data();
    if (time != nullptr) {
        info.abstime = time->abstime;
        // Libraries before 0.5 end their record at flags.
        if (entry.version == OsdiVersion::V05) info.dt = time->dt;
    }
    if (entry.num_states > 0) {
        scratch.state_buf.assign(2 * entry.num_states, 0.0);
        info.prev_state = scratch.state_buf.data();
        info.next_state = scratch.state_buf.data() + entry.num_states;
    }
    return info;
}

void eval_device_from_setup(const LoadedOsdi &entry, unsigned char *model_data,
                            unsigned char *instance_data, const double *voltages,
                            const DeviceRows &rows, bool residual_only, EvalScratch &scratch,
                            const StepRows *step, const EvalTime *time) {
    size_t n = entry.num_nodes;
    scratch.node_map_buf.resize(n);
    std::memcpy(scratch.node_map_buf.data(), instance_data + entry.node_mapping_offset,
                n * sizeof(uint32_t));
    OsdiSimInfo info = sim_info_for(entry, voltages, scratch, time);
    if (entry.num_states > 0) load_old_states(entry, instance_data, step, scratch);
    if (rows.bound_step != nullptr) clear_bound_step(entry, instance_data);
    info.flags = eval_flags(entry, residual_only, rows.opvars != nullptr);
    if (step != nullptr) info.flags |= step->sim_flags;
    const uint32_t returned = entry.eval(nullptr, instance_data, model_data, &info);
    if (rows.opvars != nullptr) read_opvars(entry, instance_data, model_data, rows.opvars);
    if (entry.num_resistive_jacobian_entries > 0)
        load_resistive(entry, instance_data, model_data, rows, residual_only, scratch);
    if (entry.analysis != 0 && entry.num_reactive_jacobian_entries > 0)
        load_reactive(entry, instance_data, model_data, rows, residual_only, scratch);
    if (step != nullptr) finish_step(entry, instance_data, model_data, returned, *step, scratch);
    if (rows.bound_step != nullptr) *rows.bound_step = read_bound_step(entry, instance_data);
    write_collapsed_rows(entry, voltages, rows, residual_only, scratch.node_map_buf);
}

void eval_one_device(const LoadedOsdi &entry, const double *params, size_t params_count,
                     const double *voltages, const DeviceRows &rows, bool residual_only,
                     size_t device, const StepRows *step, const EvalTime *time) {
    EvalScratch &scratch = thread_scratch();
    scratch.model_buf.assign(entry.model_size, 0);
    scratch.instance_buf.assign(entry.instance_size, 0);
    setup_device(entry, params, params_count, scratch.model_buf.data(), scratch.instance_buf.data(),
                 scratch, nullptr, device);
    eval_device_from_setup(entry, scratch.model_buf.data(), scratch.instance_buf.data(), voltages,
                           rows, residual_only, scratch, step, time);
}

bool needs_stated_time(const LoadedOsdi &entry) {
    return entry.analysis == 2 && (entry.module_flags & MODULE_USES_ABSTIME) != 0;
}

std::string unstated_time_refusal(const LoadedOsdi &entry) {
    return concat("module '", entry.module_name,
                  "' reads $abstime and is loaded for the transient analysis: evaluate it with "
                  "the time (the *_timed_ffi entry points, or time=(t, dt) in kelmon_jax)");
}

EvalScratch &thread_scratch() {
    thread_local EvalScratch SCRATCH;
    return SCRATCH;
}

}  // namespace kelmon
