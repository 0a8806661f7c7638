// Turning one parameter row into one set-up device of a loaded model.
#pragma once

#include <cstddef>

#include "../loading/registry.h"
#include "scratch.h"

namespace kelmon {

// Fills the zeroed model and instance blocks through the library's own
// routines and writes the collapsed node mapping. NaN in the row means "not
// given"; values past the model's parameter count are ignored. The scratch
// lends its collapse work array.
void setup_device(const LoadedOsdi &entry, const double *params, size_t params_count,
                  unsigned char *model_data, unsigned char *instance_data, EvalScratch &scratch);

// The simulator parameters as the library's set-up and eval routines take them.
OsdiSimParas sim_paras_of(const LoadedOsdi &entry);

}  // namespace kelmon
