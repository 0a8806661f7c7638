// Parameter sensitivities of device rows and prepared batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../loading/registry.h"
#include "device_eval.h"

namespace kelmon {

// How a derivative was taken, per device and parameter (the C interface's status codes).
enum class SensitivityStatus : uint32_t {
    Central = 0,          // central differences
    Upwards = 1,          // one side, above the value: a step below crosses a declared bound
    Downwards = 2,        // one side, below the value: a step above crosses a declared bound
    CollapseChanged = 3,  // a step changes the device's node collapsing: NaN
    NoSide = 4,           // the set-up refuses steps on both sides: NaN
    Refused = 5,          // not a real parameter of the model: NaN for the whole call
    NoValue = 6,          // the parameter's value cannot be read back from the set-up: NaN
    DefaultNotGiven = 7,  // given the default it read back, the device computes otherwise: NaN
};

// The rows to differentiate: row i is device i mod row_period, set up from
// params + (i mod row_period) * num_params.
struct SensitivityRows {
    size_t num_rows, row_period, num_params;
    const double *voltages;
    const double *params;
    // Parameters whose values replace the rows' own: num_set of them, num_rows x num_set
    // values (NaN: the model's default).
    const uint32_t *set = nullptr;
    size_t num_set = 0;
    const double *values = nullptr;
};

struct SensitivityRequest {
    const uint32_t *wrt;  // parameter indices
    size_t count;
};

// num_rows x count x num_nodes derivatives each, and num_rows x count statuses.
struct SensitivityOutputs {
    double *d_currents;
    double *d_charges;
    uint32_t *status;
};

// Why a parameter cannot be differentiated (not a parameter, an integer, a string),
// or empty when it can.
std::string parameter_refusal(const LoadedOsdi &entry, uint32_t param);

// Differentiates every row on the pool; a refused parameter prints one line and
// makes the whole call NaN with status Refused.
void run_sensitivities(const LoadedOsdi &entry, const SensitivityRows &rows,
                       const SensitivityRequest &request, const SensitivityOutputs &outputs);

}  // namespace kelmon
