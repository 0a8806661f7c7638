// Evaluating prepared batches from voltages alone. Each device works on a
// per-thread copy of its set-up blocks, so a handle never changes and results
// never depend on earlier calls or on how the pool split the work.
#include <algorithm>
#include <cstring>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "handle_eval.h"
#include "handles.h"
#include "parallel.h"

namespace kelmon {
namespace {

// Asks for the cache lines of a sparse device's output rows ahead of their use: the
// model's own work hides the fetch that writing them cold would otherwise wait for.
void prefetch_for_writing(const double *row, size_t count) {
    // A null row is an output the caller did not ask for, so it is skipped. Each step of 8 doubles
    // covers 64 bytes, and the second argument 1 asks for the line in order to write it.
    if (row == nullptr) return;
    for (size_t k = 0; k < count; k += 8) __builtin_prefetch(row + k, 1);
}

void prefetch_entry_rows(const DeviceRows &rows, size_t n, const LoadedOsdi &entry) {
    // Only the Entries layout is fetched ahead; other layouts return at once. Currents and charges
    // hold one value per node (n), while the two Jacobian rows hold the model's sparse entry
    // counts.
    if (rows.layout != JacobianLayout::Entries) return;
    prefetch_for_writing(rows.currents, n);
    prefetch_for_writing(rows.charges, n);
    prefetch_for_writing(rows.conductances, entry.sparse_resist_len);
    prefetch_for_writing(rows.capacitances, entry.sparse_react_len);
}

// Each row i gets its own output rows, which are cleared and then filled from a fresh per-thread
// copy of the handle's device i mod num_devices. Because the handle is only read, rows can run in
// any order on any thread and give the same results.
void eval_rows(const LoadedOsdi &entry, const OsdiBatchHandle &handle, const HandleBatch &batch,
               bool residual_only) {
    const size_t n = batch.num_nodes;
    for_each_device(batch.num_devices, use_parallel(batch.num_devices), [&](size_t i) {
        DeviceRows rows = device_rows(batch.outputs, i, n, entry);
        // The next row's outputs are requested before this row is evaluated, so the fetch overlaps
        // this row's work. The last row has no successor to fetch.
        if (i + 1 < batch.num_devices)
            prefetch_entry_rows(device_rows(batch.outputs, i + 1, n, entry), n, entry);
        // Cleared before each evaluation, so a row's contents come only from this call and never
        // from an earlier batch.
        zero_device_rows(rows, n, entry);
        EvalScratch &scratch = thread_scratch();
        // Example: a handle of 4 devices evaluated over 12 rows gives row 9 device 9 % 4 = 1. The
        // copy lets the evaluation change the blocks while other threads and callers share the
        // handle under the read lock.
        copy_device_blocks(entry, handle, i % handle.num_devices, scratch);
        // Without step arrays, a default StepRows is built and a null pointer is passed in its
        // place.
        const StepRows step = batch.step ? step_rows(*batch.step, i, n) : StepRows{};
        // Row i's voltages start at i * n in the caller's flat array.
        eval_device_from_setup(entry, scratch.model_buf.data(), scratch.instance_buf.data(),
                               batch.voltages + i * n, rows, residual_only, scratch,
                               batch.step ? &step : nullptr, batch.time);
    });
}

}  // namespace

// The handle map's read lock is held for the whole evaluation, so osdi_free_handle_ffi, which
// needs the write lock, waits until every row is done. The model is entered inside that lock,
// which keeps the map-before-registry order.
void run_handle_eval(uint64_t handle_id, const HandleBatch &batch, bool residual_only) {
    HandleMap &map = handle_map();
    std::shared_lock handles_lock(map.mutex);
    auto found = map.handles.find(handle_id);
    if (found == map.handles.end()) {
        write_stderr_line(concat("osdi handle-eval: unknown handle_id=", handle_id));
        return;
    }
    const OsdiBatchHandle &handle = found->second;
    with_model(handle.model_id, [&](const LoadedOsdi *entry) {
        if (entry == nullptr) {
            write_stderr_line(concat("osdi handle-eval: model ", handle.model_id, " gone"));
            return;
        }
        // The zero test comes first so the modulo never divides by zero. Example: with 4 handle
        // devices, a batch of 10 rows leaves 10 % 4 = 2 and is refused, while 8 or 12 rows pass.
        if (handle.num_devices == 0 || batch.num_devices % handle.num_devices != 0) {
            write_stderr_line(
                concat("osdi handle-eval: num_devices=", batch.num_devices,
                       " must be a positive multiple of handle.num_devices=", handle.num_devices));
            return;
        }
        if (batch.num_nodes == 0) {
            write_stderr_line("osdi handle-eval: num_nodes=0");
            return;
        }
        // This runs only after every check has passed, so a refused call writes nothing. When
        // num_states is 0 the count is 0 and a null new_state is never touched.
        std::fill_n(batch.new_state, batch.num_devices * batch.num_states, 0.0);
        eval_rows(*entry, handle, batch, residual_only);
    });
}

// An unknown handle or model returns false rather than true. run_handle_eval then reports the
// unknown id itself instead of a time refusal.
bool refuse_unstated_time(uint64_t handle_id, const char *what) {
    return with_handle(handle_id, [&](const OsdiBatchHandle *handle) {
        return handle != nullptr && with_model(handle->model_id, [&](const LoadedOsdi *entry) {
            if (entry == nullptr || !needs_stated_time(*entry)) return false;
            write_stderr_line(concat(what, ": ", unstated_time_refusal(*entry)));
            return true;
        });
    });
}

void run_timed_handle_eval(uint64_t handle_id, const HandleBatch &batch, bool residual_only) {
    // Only calls without a time are checked. The timed entry points always pass a time and skip
    // the lookup.
    if (batch.time == nullptr && refuse_unstated_time(handle_id, "osdi handle-eval")) return;
    run_handle_eval(handle_id, batch, residual_only);
}

namespace {

// The dense and residual-only entry points, with or without a time.
void run_handle_call(uint64_t handle_id, size_t num_devices, size_t num_nodes,
                     size_t num_states, const double *voltages, const BatchOutputs &outputs,
                     double *new_state, const EvalTime *time, bool residual_only) {
    // step keeps its null default, so these entry points never carry states or flags. time is set
    // afterwards because the brace list fills only the first six fields.
    HandleBatch batch{num_devices, num_nodes, num_states, voltages, outputs, new_state};
    batch.time = time;
    run_timed_handle_eval(handle_id, batch, residual_only);
}

}  // namespace

}  // namespace kelmon

// The unnamed const double * argument is accepted and never read. The null time sends a model that
// needs a stated time to the refusal in run_timed_handle_eval.
KELMON_API void batched_osdi_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                             size_t num_nodes, size_t num_states,
                                             const double *voltages, const double *,
                                             double *currents, double *conductances,
                                             double *charges, double *capacitances,
                                             double *new_state) {
    kelmon::guard_boundary_void("batched_osdi_eval_handle_ffi", [&] {
        kelmon::run_handle_call(handle_id, num_devices, num_nodes, num_states, voltages,
                                {currents, conductances, charges, capacitances}, new_state,
                                nullptr, false);
    });
}

// Null conductance and capacitance rows, together with residual_only set to true, ask for currents
// and charges alone.
KELMON_API void batched_osdi_residual_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                      size_t num_nodes, size_t num_states,
                                                      const double *voltages, const double *,
                                                      double *currents, double *charges,
                                                      double *new_state) {
    kelmon::guard_boundary_void("batched_osdi_residual_eval_handle_ffi", [&] {
        kelmon::run_handle_call(handle_id, num_devices, num_nodes, num_states, voltages,
                                {currents, nullptr, charges, nullptr}, new_state, nullptr, true);
    });
}

KELMON_API void batched_osdi_eval_handle_timed_ffi(uint64_t handle_id, size_t num_devices,
                                                   size_t num_nodes, size_t num_states,
                                                   const double *voltages, const double *,
                                                   double *currents, double *conductances,
                                                   double *charges, double *capacitances,
                                                   double *new_state, double abstime, double dt,
                                                   double *bound_step) {
    kelmon::guard_boundary_void("batched_osdi_eval_handle_timed_ffi", [&] {
        // time lives on this frame for the length of the synchronous call, so passing its address
        // is enough.
        const kelmon::EvalTime time{abstime, dt};
        kelmon::BatchOutputs outputs{currents, conductances, charges, capacitances};
        // bound_step is set after the brace list, which fills only the four output rows.
        outputs.bound_step = bound_step;
        kelmon::run_handle_call(handle_id, num_devices, num_nodes, num_states, voltages, outputs,
                                new_state, &time, false);
    });
}

KELMON_API void batched_osdi_residual_eval_handle_timed_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states,
    const double *voltages, const double *, double *currents, double *charges, double *new_state,
    double abstime, double dt, double *bound_step) {
    kelmon::guard_boundary_void("batched_osdi_residual_eval_handle_timed_ffi", [&] {
        const kelmon::EvalTime time{abstime, dt};
        // Same as the timed dense call, but without the two Jacobian rows.
        kelmon::BatchOutputs outputs{currents, nullptr, charges, nullptr};
        outputs.bound_step = bound_step;
        kelmon::run_handle_call(handle_id, num_devices, num_nodes, num_states, voltages, outputs,
                                new_state, &time, true);
    });
}
