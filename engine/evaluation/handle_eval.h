// Evaluating a prepared batch: the row cutting, locking and checks every output
// layout of a handle evaluation shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device_eval.h"

namespace kelmon {

struct HandleBatch {
    size_t num_devices, num_nodes, num_states;
    const double *voltages;
    BatchOutputs outputs;
    double *new_state;  // num_devices x num_states zeros (may be null when num_states is 0)
    const StepArrays *step = nullptr;  // states carried and eval's flags reported when given
    const EvalTime *time = nullptr;    // null: t = 0, dt = 0
};

// Evaluates every row of the batch with the handle's devices (row i uses device
// i mod the handle's count); an unknown handle, a row count that is not a
// multiple of it or zero nodes print one line and write nothing.
void run_handle_eval(uint64_t handle_id, const HandleBatch &batch, bool residual_only);

// For the evaluations that take no time: prints why and returns true when the handle's
// model must be told the time (see needs_stated_time).
bool refuse_unstated_time(uint64_t handle_id, const char *what);

// run_handle_eval as the evaluating entry points call it: a batch without a time is
// first refused for a model that needs one.
void run_timed_handle_eval(uint64_t handle_id, const HandleBatch &batch, bool residual_only);

}  // namespace kelmon
