// Turning one parameter row into one set-up device of a loaded model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "../loading/registry.h"
#include "scratch.h"

namespace kelmon {

// An error a library's set-up reported for one device of a batch.
struct SetupError {
    size_t device;
    uint32_t code;          // INIT_ERR_OUT_OF_BOUNDS, or a code of the library's own
    uint32_t parameter_id;  // the payload: the parameter's id for INIT_ERR_OUT_OF_BOUNDS
};

// Collects the set-up errors of a batch; the pool's threads share it (errors are rare).
struct SetupErrorLog {
    std::mutex mutex;
    std::vector<SetupError> errors;
    // The errors by device, each device's in the order the library reported them.
    std::vector<SetupError> sorted() &&;
};

// Values that take the place of a parameter row's own: count parameters and their values,
// none of them NaN (a row's NaN means "not given", which no value written after it undoes).
struct ParameterOverrides {
    const uint32_t *params = nullptr;
    const double *values = nullptr;
    size_t count = 0;
};

// Fills the zeroed model and instance blocks through the library's own
// routines and writes the collapsed node mapping. NaN in the row means "not
// given"; values past the model's parameter count are ignored. The scratch
// lends its collapse work array. The errors setup_model and setup_instance
// report go to the log as device `device` (when there is one); their lists are
// freed either way. The device's index is also the library's entity seed. Overrides (when
// given) are written after the row's values of their kind, so that a device set up again
// at a few values other than its row's needs no copy of the row.
void setup_device(const LoadedOsdi &entry, const double *params, size_t params_count,
                  unsigned char *model_data, unsigned char *instance_data, EvalScratch &scratch,
                  SetupErrorLog *log = nullptr, size_t device = 0,
                  const ParameterOverrides *overrides = nullptr);

// The instance half of setup_device, on a model block set up from the same row: a
// zeroed instance block set up from the row's instance parameters.
void setup_instance_block(const LoadedOsdi &entry, const double *params, size_t params_count,
                          unsigned char *model_data, unsigned char *instance_data,
                          EvalScratch &scratch, SetupErrorLog *log = nullptr, size_t device = 0,
                          const ParameterOverrides *overrides = nullptr);

// The value of a parameter or operating-point variable in the storage `access`
// returned for it, as a double: integers converted, NaN for strings and null.
double read_parameter_storage(const void *storage, uint32_t flags);

// The simulator parameters as the library's set-up and eval routines take them.
OsdiSimParas sim_paras_of(const LoadedOsdi &entry);

}  // namespace kelmon
