// Evaluations that carry the models' states from one Newton iteration to the next,
// with voltage limiting on request, and hand back what each device's eval returned.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "device_eval.h"
#include "handle_eval.h"
#include "parallel.h"

namespace kelmon {
namespace {

// The call's own arrays and mode: the same for every layout.
struct StepRequest {
    // Sizes per call: device d's limiting right-hand sides take num_nodes entries from d *
    // num_nodes, and eval_flags holds one entry per device.
    size_t num_devices, num_nodes, num_states;
    // Only two bits are read here: KELMON_LIMIT_ENABLE, and KELMON_LIMIT_FIRST_ITERATION, which
    // counts only when the enable bit is also set.
    uint32_t mode;
    const double *old_state;
    double *new_state, *limit_rhs_resist, *limit_rhs_react;
    uint32_t *eval_flags;
    const EvalTime *time = nullptr;  // null: t = 0, refused for a model that needs the time
};

// Both refusal and limiting_sim_flags use this test, so a mode without this bit never asks for
// limiting, whatever else it carries.
bool limiting_requested(uint32_t mode) {
    return (mode & KELMON_LIMIT_ENABLE) != 0;
}

// Why the model cannot take this request, or nothing when it can.
std::optional<std::string> refusal(const LoadedOsdi *entry, const StepRequest &request) {
    // Checks run in order and the first failure is the reason. For example, a model with 4 nodes
    // given num_nodes=3 gives "num_nodes=3 must equal the model's 4". Zero nodes is refused even
    // when the model reports zero.
    if (entry == nullptr) return std::string("unknown model");
    if (request.num_nodes != entry->num_nodes || request.num_nodes == 0)
        return concat("num_nodes=", request.num_nodes, " must equal the model's ",
                      entry->num_nodes);
    if (request.num_states != entry->num_states)
        return concat("num_states=", request.num_states, " must equal the model's ",
                      entry->num_states);
    // eval_flags is written for every call, because prepare_step zeroes it without checking, so it
    // can never be null.
    if (request.eval_flags == nullptr) return std::string("eval_flags is null");
    // num_states must already match the model exactly, so null state arrays are allowed only for a
    // model with no states.
    if (request.num_states > 0 && (request.old_state == nullptr || request.new_state == nullptr))
        return std::string("old_state and new_state are needed for a model with states");
    // The same model is still accepted when the enable bit is clear; only a request for limiting
    // is refused.
    if (limiting_requested(request.mode) && !entry->limiting_problem.empty())
        return concat("limiting is unavailable for this model: ", entry->limiting_problem);
    // Checked last: an untimed call reaches here only when everything else fits.
    if (request.time == nullptr && needs_stated_time(*entry)) return unstated_time_refusal(*entry);
    return std::nullopt;
}

// Which limiting right-hand sides are asked for follows only from which arrays the caller passed
// as non-null.
uint32_t sim_flags_of(const LoadedOsdi &entry, const StepRequest &request) {
    return limiting_sim_flags(entry, request.mode, request.limit_rhs_resist != nullptr,
                              request.limit_rhs_react != nullptr);
}

// Zeroes what a device may leave unwritten and returns the batch's step arrays.
StepArrays prepare_step(const LoadedOsdi &entry, const StepRequest &request) {
    // For example, 10 devices of 4 nodes each give 40 entries zeroed in each right-hand-side array
    // that is given. eval_flags is always zeroed, one entry per device.
    const size_t rows = request.num_devices * request.num_nodes;
    if (request.limit_rhs_resist != nullptr) std::fill_n(request.limit_rhs_resist, rows, 0.0);
    if (request.limit_rhs_react != nullptr) std::fill_n(request.limit_rhs_react, rows, 0.0);
    std::fill_n(request.eval_flags, request.num_devices, 0u);
    // The same pointers and one set of sim flags for the whole batch; step_rows later cuts each
    // device's slice out of these.
    return StepArrays{request.num_states,      request.old_state,       request.new_state,
                      request.limit_rhs_resist, request.limit_rhs_react, request.eval_flags,
                      sim_flags_of(entry, request)};
}

// Logs the reason after the caller's label and returns true when the model refuses. The caller
// then returns before anything is zeroed or evaluated.
bool refused(const char *what, const LoadedOsdi *entry, const StepRequest &request) {
    std::optional<std::string> reason = refusal(entry, request);
    if (reason) write_stderr_line(concat(what, ": ", *reason));
    return reason.has_value();
}

// Runs under with_model, so the entry stays valid for the whole batch. Device d reads params from
// d * num_params and voltages from d * num_nodes.
void run_stateless_step(uint32_t model_id, const StepRequest &request, size_t num_params,
                        const double *voltages, const double *params, const BatchOutputs &out) {
    with_model(model_id, [&](const LoadedOsdi *entry) {
        if (refused("osdi limited eval", entry, request)) return;
        const StepArrays step = prepare_step(*entry, request);
        const size_t n = request.num_nodes;
        // Each device's output rows are zeroed before its evaluation, so whatever a device leaves
        // unwritten reads as zero.
        for_each_device(request.num_devices, use_parallel(request.num_devices), [&](size_t d) {
            DeviceRows rows = device_rows(out, d, n, *entry);
            zero_device_rows(rows, n, *entry);
            const StepRows device_step = step_rows(step, d, n);
            eval_one_device(*entry, params + d * num_params, num_params, voltages + d * n, rows,
                            false, d, &device_step, request.time);
        });
    });
}

void run_handle_step(uint64_t handle_id, const StepRequest &request, const double *voltages,
                     const BatchOutputs &out) {
    // Checked and prepared under the registry's lock, which is let go before the
    // handle evaluation takes the handle map's and the registry's locks in their order.
    const uint32_t model_id = osdi_handle_model_id(handle_id);
    // osdi_handle_model_id returns 0 for a handle it does not know, and that is refused here
    // before any model is looked up.
    if (model_id == 0) {
        write_stderr_line(concat("osdi limited handle-eval: unknown handle_id=", handle_id));
        return;
    }
    // The optional stays empty when the request is refused, so a refused call zeroes none of the
    // caller's arrays.
    std::optional<StepArrays> step =
        with_model(model_id, [&](const LoadedOsdi *entry) {
            std::optional<StepArrays> prepared;
            if (!refused("osdi limited handle-eval", entry, request))
                prepared = prepare_step(*entry, request);
            return prepared;
        });
    if (!step) return;
    // step and request.time are locals of this call and its caller, so their pointers in the batch
    // stay valid until run_handle_eval returns.
    HandleBatch batch{request.num_devices, request.num_nodes, 0, voltages, out, nullptr, &*step,
                      request.time};
    run_handle_eval(handle_id, batch, false);
}

// Outputs as the entry points hand them over, with the bound step of the timed ones.
BatchOutputs outputs_of(double *currents, double *conductances, double *charges,
                        double *capacitances, JacobianLayout layout, double *bound_step) {
    // Only the timed entry points go through here; the others build BatchOutputs from the four
    // arrays alone and never set bound_step.
    BatchOutputs out{currents, conductances, charges, capacitances, layout};
    out.bound_step = bound_step;
    return out;
}

// An empty string means limiting is available, the same test osdi_limiting_available makes. An
// unknown model gives "unknown model" instead.
std::string limiting_problem_of(uint32_t model_id) {
    return with_model(model_id, [](const LoadedOsdi *entry) {
        return entry == nullptr ? std::string("unknown model") : entry->limiting_problem;
    });
}

}  // namespace

// For example, a mode with both limit bits, both right-hand-side arrays given and a model loaded
// with analysis 0 gives ENABLE_LIM | INIT_LIM | CALC_RESIST_LIM_RHS. The reactive right-hand side
// is added only when analysis is not 0.
uint32_t limiting_sim_flags(const LoadedOsdi &entry, uint32_t mode, bool resist_rhs,
                            bool react_rhs) {
    if (!limiting_requested(mode)) return 0;
    uint32_t flags = ENABLE_LIM;
    if (mode & KELMON_LIMIT_FIRST_ITERATION) flags |= INIT_LIM;
    if (resist_rhs) flags |= CALC_RESIST_LIM_RHS;
    if (react_rhs && entry.analysis != 0) flags |= CALC_REACT_LIM_RHS;
    return flags;
}

}  // namespace kelmon

// Returns 1 only for a known model with no recorded limiting problem. An unknown model gives 0,
// the same value passed to guard_boundary.
KELMON_API uint32_t osdi_limiting_available(uint32_t model_id) {
    return kelmon::guard_boundary("osdi_limiting_available", uint32_t{0}, [&] {
        return kelmon::with_model(model_id, [](const kelmon::LoadedOsdi *entry) {
            return entry != nullptr && entry->limiting_problem.empty() ? 1u : 0u;
        });
    });
}

// Returns 0 both for an unknown model and for a model without states, so 0 alone does not show
// that the model exists.
KELMON_API size_t osdi_model_num_states(uint32_t model_id) {
    return kelmon::guard_boundary("osdi_model_num_states", size_t{0}, [&] {
        return kelmon::with_model(model_id, [](const kelmon::LoadedOsdi *entry) {
            return entry == nullptr ? size_t{0} : entry->num_states;
        });
    });
}

// Used with get_limiting_problem_ffi: take this length, give a buffer of that many bytes, then
// copy.
KELMON_API size_t get_limiting_problem_len(uint32_t model_id) {
    return kelmon::guard_boundary("get_limiting_problem_len", size_t{0},
                                  [&] { return kelmon::limiting_problem_of(model_id).size(); });
}

KELMON_API void get_limiting_problem_ffi(uint32_t model_id, uint8_t *out) {
    kelmon::guard_boundary_void("get_limiting_problem_ffi", [&] {
        const std::string problem = kelmon::limiting_problem_of(model_id);
        // Copies the bytes with no terminator, and copies nothing when out is null.
        if (out != nullptr) std::memcpy(out, problem.data(), problem.size());
    });
}

// Untimed: request.time stays null, so a model that needs the time is refused with
// unstated_time_refusal's reason.
KELMON_API void batched_osdi_limited_eval_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    uint32_t mode, const double *voltages, const double *params, const double *old_state,
    double *currents, double *conductances, double *charges, double *capacitances,
    double *new_state, double *limit_rhs_resist, double *limit_rhs_react, uint32_t *eval_flags) {
    kelmon::guard_boundary_void("batched_osdi_limited_eval_ffi", [&] {
        kelmon::run_stateless_step(model_id,
                                   {num_devices, num_nodes, num_states, mode, old_state, new_state,
                                    limit_rhs_resist, limit_rhs_react, eval_flags},
                                   num_params, voltages, params,
                                   {currents, conductances, charges, capacitances});
    });
}

// Handle form: the handle's devices already hold their parameters, so no params are passed.
KELMON_API void batched_osdi_limited_eval_handle_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states, uint32_t mode,
    const double *voltages, const double *old_state, double *currents, double *conductances,
    double *charges, double *capacitances, double *new_state, double *limit_rhs_resist,
    double *limit_rhs_react, uint32_t *eval_flags) {
    kelmon::guard_boundary_void("batched_osdi_limited_eval_handle_ffi", [&] {
        kelmon::run_handle_step(handle_id,
                                {num_devices, num_nodes, num_states, mode, old_state, new_state,
                                 limit_rhs_resist, limit_rhs_react, eval_flags},
                                voltages, {currents, conductances, charges, capacitances});
    });
}

// Same as the dense handle call, except the conductance and capacitance arrays are taken in the
// Entries layout.
KELMON_API void batched_osdi_limited_sparse_eval_handle_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states, uint32_t mode,
    const double *voltages, const double *old_state, double *currents,
    double *conductance_values, double *charges, double *capacitance_values, double *new_state,
    double *limit_rhs_resist, double *limit_rhs_react, uint32_t *eval_flags) {
    kelmon::guard_boundary_void("batched_osdi_limited_sparse_eval_handle_ffi", [&] {
        kelmon::run_handle_step(handle_id,
                                {num_devices, num_nodes, num_states, mode, old_state, new_state,
                                 limit_rhs_resist, limit_rhs_react, eval_flags},
                                voltages,
                                {currents, conductance_values, charges, capacitance_values,
                                 kelmon::JacobianLayout::Entries});
    });
}

KELMON_API void batched_osdi_limited_eval_timed_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    uint32_t mode, const double *voltages, const double *params, const double *old_state,
    double *currents, double *conductances, double *charges, double *capacitances,
    double *new_state, double *limit_rhs_resist, double *limit_rhs_react, uint32_t *eval_flags,
    double abstime, double dt, double *bound_step) {
    kelmon::guard_boundary_void("batched_osdi_limited_eval_timed_ffi", [&] {
        // time lives until the step returns; the request holds only its address.
        const kelmon::EvalTime time{abstime, dt};
        kelmon::run_stateless_step(model_id,
                                   {num_devices, num_nodes, num_states, mode, old_state, new_state,
                                    limit_rhs_resist, limit_rhs_react, eval_flags, &time},
                                   num_params, voltages, params,
                                   kelmon::outputs_of(currents, conductances, charges, capacitances,
                                                      kelmon::JacobianLayout::Dense, bound_step));
    });
}

KELMON_API void batched_osdi_limited_eval_handle_timed_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states, uint32_t mode,
    const double *voltages, const double *old_state, double *currents, double *conductances,
    double *charges, double *capacitances, double *new_state, double *limit_rhs_resist,
    double *limit_rhs_react, uint32_t *eval_flags, double abstime, double dt,
    double *bound_step) {
    kelmon::guard_boundary_void("batched_osdi_limited_eval_handle_timed_ffi", [&] {
        // Timed dense handle call: the time and bound_step travel the same way as in the stateless
        // timed call.
        const kelmon::EvalTime time{abstime, dt};
        kelmon::run_handle_step(handle_id,
                                {num_devices, num_nodes, num_states, mode, old_state, new_state,
                                 limit_rhs_resist, limit_rhs_react, eval_flags, &time},
                                voltages,
                                kelmon::outputs_of(currents, conductances, charges, capacitances,
                                                   kelmon::JacobianLayout::Dense, bound_step));
    });
}

KELMON_API void batched_osdi_limited_sparse_eval_handle_timed_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states, uint32_t mode,
    const double *voltages, const double *old_state, double *currents,
    double *conductance_values, double *charges, double *capacitance_values, double *new_state,
    double *limit_rhs_resist, double *limit_rhs_react, uint32_t *eval_flags, double abstime,
    double dt, double *bound_step) {
    kelmon::guard_boundary_void("batched_osdi_limited_sparse_eval_handle_timed_ffi", [&] {
        // Timed sparse handle call: Entries layout, with bound_step passed along.
        const kelmon::EvalTime time{abstime, dt};
        kelmon::run_handle_step(handle_id,
                                {num_devices, num_nodes, num_states, mode, old_state, new_state,
                                 limit_rhs_resist, limit_rhs_react, eval_flags, &time},
                                voltages,
                                kelmon::outputs_of(currents, conductance_values, charges,
                                                   capacitance_values,
                                                   kelmon::JacobianLayout::Entries, bound_step));
    });
}

// 1 means an untimed limited eval of this model is refused. An unknown model gives 0.
KELMON_API uint32_t osdi_model_needs_time(uint32_t model_id) {
    return kelmon::guard_boundary("osdi_model_needs_time", uint32_t{0}, [&] {
        return kelmon::with_model(model_id, [](const kelmon::LoadedOsdi *entry) {
            return entry != nullptr && kelmon::needs_stated_time(*entry) ? 1u : 0u;
        });
    });
}
