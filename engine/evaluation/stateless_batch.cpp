// Stateless batches: each device is set up from its parameter row and
// evaluated anew on every call.
#include <algorithm>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "device_eval.h"
#include "parallel.h"

namespace kelmon {
namespace {

// Holds one call's arguments. Device d reads num_params values from params + d * num_params and
// num_nodes voltages from voltages + d * num_nodes.
struct StatelessBatch {
    size_t num_devices, num_nodes, num_params, num_states;
    const double *voltages, *params;
    BatchOutputs outputs;
    // Holds num_devices * num_states values, zeroed before any device runs.
    double *new_state;
    const EvalTime *time = nullptr;  // null: t = 0, refused for a model that needs the time
};

// An unknown model, or a missing time that the model needs, is reported on stderr and leaves every
// output untouched. Otherwise each device's rows are zeroed, then the device is set up from its
// own parameter row and evaluated, across threads when use_parallel says so.
void run_stateless(uint32_t model_id, const StatelessBatch &batch, bool residual_only) {
    with_model(model_id, [&](const LoadedOsdi *entry) {
        if (entry == nullptr) {
            write_stderr_line("Unknown OSDI model ID");
            return;
        }
        // Checked before anything is written, so a refused call leaves new_state as it was.
        if (batch.time == nullptr && needs_stated_time(*entry)) {
            write_stderr_line(concat("osdi eval: ", unstated_time_refusal(*entry)));
            return;
        }
        const size_t n = batch.num_nodes;
        if (n == 0) return;  // rows of width 0 cannot be cut
        // Skipped when there is no state, so new_state is not written then.
        if (batch.num_states > 0)
            std::fill_n(batch.new_state, batch.num_devices * batch.num_states, 0.0);
        for_each_device(batch.num_devices, use_parallel(batch.num_devices), [&](size_t d) {
            DeviceRows rows = device_rows(batch.outputs, d, n, *entry);
            // Each call starts the device's rows from zero rather than from the previous call's
            // values.
            zero_device_rows(rows, n, *entry);
            eval_one_device(*entry, batch.params + d * batch.num_params, batch.num_params,
                            batch.voltages + d * n, rows, residual_only, d, nullptr, batch.time);
        });
    });
}

// The dense and the residual-only entry points, with or without a time.
void run_stateless_call(uint32_t model_id, size_t num_devices, size_t num_nodes,
                        size_t num_params, size_t num_states, const double *voltages,
                        const double *params, const BatchOutputs &outputs, double *new_state,
                        const EvalTime *time, bool residual_only) {
    // Packs the flat arguments. Every exported entry below comes through here, differing only in
    // which outputs are given, the time and residual_only.
    run_stateless(model_id,
                  {num_devices, num_nodes, num_params, num_states, voltages, params, outputs,
                   new_state, time},
                  residual_only);
}

}  // namespace
}  // namespace kelmon

// Dense eval with no time, so models that need a stated time are refused.
KELMON_API void batched_osdi_eval_ffi(uint32_t model_id, size_t num_devices, size_t num_nodes,
                                      size_t num_params, size_t num_states, const double *voltages,
                                      const double *params, const double *, double *currents,
                                      double *conductances, double *charges, double *capacitances,
                                      double *new_state) {
    kelmon::guard_boundary_void("batched_osdi_eval_ffi", [&] {
        kelmon::run_stateless_call(model_id, num_devices, num_nodes, num_params, num_states,
                                   voltages, params,
                                   {currents, conductances, charges, capacitances}, new_state,
                                   nullptr, false);
    });
}

// Residual-only eval: the conductance and capacitance outputs are passed as null and residual_only
// is set.
KELMON_API void batched_osdi_residual_eval_ffi(uint32_t model_id, size_t num_devices,
                                               size_t num_nodes, size_t num_params,
                                               size_t num_states, const double *voltages,
                                               const double *params, const double *,
                                               double *currents, double *charges,
                                               double *new_state) {
    kelmon::guard_boundary_void("batched_osdi_residual_eval_ffi", [&] {
        kelmon::run_stateless_call(model_id, num_devices, num_nodes, num_params, num_states,
                                   voltages, params, {currents, nullptr, charges, nullptr},
                                   new_state, nullptr, true);
    });
}

// abstime and dt form the eval time, so models that need it run. bound_step is handed to the
// outputs.
KELMON_API void batched_osdi_eval_timed_ffi(uint32_t model_id, size_t num_devices,
                                            size_t num_nodes, size_t num_params,
                                            size_t num_states, const double *voltages,
                                            const double *params, const double *,
                                            double *currents, double *conductances,
                                            double *charges, double *capacitances,
                                            double *new_state, double abstime, double dt,
                                            double *bound_step) {
    kelmon::guard_boundary_void("batched_osdi_eval_timed_ffi", [&] {
        const kelmon::EvalTime time{abstime, dt};
        kelmon::BatchOutputs outputs{currents, conductances, charges, capacitances};
        outputs.bound_step = bound_step;
        kelmon::run_stateless_call(model_id, num_devices, num_nodes, num_params, num_states,
                                   voltages, params, outputs, new_state, &time, false);
    });
}

// Timed residual call: null Jacobian outputs, with the time and bound_step as in the dense timed
// call.
KELMON_API void batched_osdi_residual_eval_timed_ffi(uint32_t model_id, size_t num_devices,
                                                     size_t num_nodes, size_t num_params,
                                                     size_t num_states, const double *voltages,
                                                     const double *params, const double *,
                                                     double *currents, double *charges,
                                                     double *new_state, double abstime,
                                                     double dt, double *bound_step) {
    kelmon::guard_boundary_void("batched_osdi_residual_eval_timed_ffi", [&] {
        const kelmon::EvalTime time{abstime, dt};
        kelmon::BatchOutputs outputs{currents, nullptr, charges, nullptr};
        outputs.bound_step = bound_step;
        kelmon::run_stateless_call(model_id, num_devices, num_nodes, num_params, num_states,
                                   voltages, params, outputs, new_state, &time, true);
    });
}
