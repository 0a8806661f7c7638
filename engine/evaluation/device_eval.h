// Evaluating one set-up device into its dense rows of the batch outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "../loading/registry.h"
#include "scratch.h"

namespace kelmon {

// How a device's Jacobians are laid out: dense num_nodes x num_nodes rows, or
// one value per sparse entry in the model's fixed entry order (the resistive
// entries, then the collapse equations; the reactive entries).
enum class JacobianLayout { Dense, Entries };

// The time of a transient evaluation: the absolute time ($abstime) and the step that led
// to it (handed only to OSDI 0.5 libraries, the first whose host record has it).
// Evaluations without one run at t = 0, dt = 0, as a SPICE host's operating point does.
struct EvalTime {
    double abstime = 0.0;
    double dt = 0.0;
};

// One device's output rows: num_nodes doubles for currents and charges, the
// Jacobians in the given layout (null when only residuals are wanted). Every
// row must be zero on entry.
struct DeviceRows {
    double *currents;
    double *conductances;
    double *charges;
    double *capacitances;
    JacobianLayout layout = JacobianLayout::Dense;
    double *opvars = nullptr;  // when given: the operating-point variables, computed and read
    double *bound_step = nullptr;  // when given: the device's $bound_step, +inf where it set none
    // Entries layout: whether the collapse equations' entries follow the model's own (a
    // circuit that merges collapsed nodes has no use for them).
    bool collapse_entries = true;
};

// The four output arrays of a batch, one row per device; the Jacobians are null
// in residual-only calls.
struct BatchOutputs {
    double *currents;
    double *conductances;
    double *charges;
    double *capacitances;
    JacobianLayout layout = JacobianLayout::Dense;
    double *opvars = nullptr;  // one row of the model's operating-point variables per device
    double *bound_step = nullptr;  // one per device (see DeviceRows)
};

// Device i's rows of a batch's outputs, n values per node row as the caller cut them.
inline DeviceRows device_rows(const BatchOutputs &out, size_t i, size_t n,
                              const LoadedOsdi &entry) {
    const bool dense = out.layout == JacobianLayout::Dense;
    const size_t resist_width = dense ? n * n : entry.sparse_resist_len;
    const size_t react_width = dense ? n * n : entry.sparse_react_len;
    auto row = [&](double *rows, size_t width) { return rows ? rows + i * width : nullptr; };
    return DeviceRows{out.currents + i * n, row(out.conductances, resist_width),
                      out.charges + i * n,  row(out.capacitances, react_width),
                      out.layout,           row(out.opvars, entry.opvar_flags.size()),
                      row(out.bound_step, 1)};
}

// One device's part in an evaluation that carries states and reports what the
// library's eval returned (limiting happened, $fatal, $finish, $stop).
struct StepRows {
    const double *old_state;   // num_states values the model reads (null when it has none)
    double *new_state;         // num_states values it wrote
    double *limit_rhs_resist;  // num_nodes values, or null when not wanted
    double *limit_rhs_react;   // num_nodes values, or null when not wanted
    uint32_t *eval_flags;      // the value eval returned
    uint32_t sim_flags;        // ENABLE_LIM, INIT_LIM and the CALC_*_LIM_RHS flags to add
};

// The state-carrying arrays of a whole batch, one row per device.
struct StepArrays {
    size_t num_states;
    const double *old_state;   // devices x num_states (null when num_states is 0)
    double *new_state;         // devices x num_states (null when num_states is 0)
    double *limit_rhs_resist;  // devices x num_nodes, or null
    double *limit_rhs_react;   // devices x num_nodes, or null
    uint32_t *eval_flags;      // one per device
    uint32_t sim_flags;
};

// The flags a state-carrying evaluation adds to eval's for the limiting mode word
// (KELMON_LIMIT_*; 0 without limiting), with the limited right-hand sides wanted.
uint32_t limiting_sim_flags(const LoadedOsdi &entry, uint32_t mode, bool resist_rhs,
                            bool react_rhs);

inline StepRows step_rows(const StepArrays &arrays, size_t i, size_t n) {
    auto row = [&](double *rows, size_t width) { return rows ? rows + i * width : nullptr; };
    const double *old = arrays.old_state ? arrays.old_state + i * arrays.num_states : nullptr;
    return StepRows{old,
                    row(arrays.new_state, arrays.num_states),
                    row(arrays.limit_rhs_resist, n),
                    row(arrays.limit_rhs_react, n),
                    arrays.eval_flags + i,
                    arrays.sim_flags};
}

// The host record of one evaluation at these voltages and this time (flags left zero;
// null time: t = 0, dt = 0): the solution vector, with the ground slot, and zeroed state
// arrays live in the scratch.
OsdiSimInfo sim_info_for(const LoadedOsdi &entry, const double *voltages, EvalScratch &scratch,
                         const EvalTime *time = nullptr);

// Runs the library's eval on the blocks (which it may change) and scatters
// residuals and Jacobian entries into the rows; collapsed nodes get their own
// equations last.
void eval_device_from_setup(const LoadedOsdi &entry, unsigned char *model_data,
                            unsigned char *instance_data, const double *voltages,
                            const DeviceRows &rows, bool residual_only, EvalScratch &scratch,
                            const StepRows *step = nullptr, const EvalTime *time = nullptr);

// Sets device `device` of a batch up afresh from its parameter row in the thread's
// scratch and evaluates it.
void eval_one_device(const LoadedOsdi &entry, const double *params, size_t params_count,
                     const double *voltages, const DeviceRows &rows, bool residual_only,
                     size_t device, const StepRows *step = nullptr,
                     const EvalTime *time = nullptr);

// Row (or column) position a Jacobian node lands on under a device's node map
// (the slots read from its instance block), or -1 when it has none (ground).
int32_t row_position(const LoadedOsdi &entry, std::span<const uint32_t> node_map, uint32_t node);

// Where each of a device's sparse entries lands after its collapsing: node rows and
// columns in the model's order, -1 on ground (or, for an unused collapse entry,
// nowhere). The resistive rows hold sparse_resist_len entries per device, the reactive
// ones sparse_react_len; a null pair of pointers is skipped.
struct PatternRows {
    int32_t *resist_rows, *resist_cols, *react_rows, *react_cols;
};
void write_device_pattern(const LoadedOsdi &entry, const unsigned char *instance, size_t device,
                          const PatternRows &out);
// Whether evaluating this model without a time would be wrong: it reads $abstime and is
// loaded for the transient analysis, where t = 0 is no stand-in for the time.
bool needs_stated_time(const LoadedOsdi &entry);

// Why an evaluation of this model without a time is refused (see needs_stated_time).
std::string unstated_time_refusal(const LoadedOsdi &entry);

// Sets every element of the device's rows to zero.
void zero_device_rows(const DeviceRows &rows, size_t num_nodes, const LoadedOsdi &entry);

}  // namespace kelmon
