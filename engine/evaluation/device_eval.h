// Evaluating one set-up device into its dense rows of the batch outputs.
#pragma once

#include <cstddef>

#include "../loading/registry.h"
#include "scratch.h"

namespace kelmon {

// One device's output rows: num_nodes doubles for currents and charges,
// num_nodes squared for the Jacobians (null when only residuals are wanted).
// Every row must be zero on entry.
struct DeviceRows {
    double *currents;
    double *conductances;
    double *charges;
    double *capacitances;
};

// The four output arrays of a batch, one row per device; the Jacobians are null
// in residual-only calls.
struct BatchOutputs {
    double *currents;
    double *conductances;
    double *charges;
    double *capacitances;
};

// Device i's rows of a batch's outputs, num_nodes values per node row.
inline DeviceRows device_rows(const BatchOutputs &out, size_t i, size_t num_nodes) {
    auto matrix = [&](double *rows) { return rows ? rows + i * num_nodes * num_nodes : nullptr; };
    return DeviceRows{out.currents + i * num_nodes, matrix(out.conductances),
                      out.charges + i * num_nodes, matrix(out.capacitances)};
}

// Runs the library's eval on the blocks (which it may change) and scatters
// residuals and Jacobian entries into the rows; collapsed nodes get their own
// equations last.
void eval_device_from_setup(const LoadedOsdi &entry, unsigned char *model_data,
                            unsigned char *instance_data, const double *voltages,
                            const DeviceRows &rows, bool residual_only, EvalScratch &scratch);

// Sets the device up afresh from its parameter row in the thread's scratch and
// evaluates it.
void eval_one_device(const LoadedOsdi &entry, const double *params, size_t params_count,
                     const double *voltages, const DeviceRows &rows, bool residual_only);

// Sets every element of the device's rows to zero.
void zero_device_rows(const DeviceRows &rows, size_t num_nodes);

}  // namespace kelmon
