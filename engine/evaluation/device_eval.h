// Evaluating one set-up device into its dense rows of the batch outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "../loading/registry.h"
#include "scratch.h"

namespace kelmon {

// How a device's Jacobians are laid out: dense num_nodes x num_nodes rows, or
// one value per sparse entry in the model's fixed entry order (the resistive
// entries, then the collapse equations; the reactive entries).
enum class JacobianLayout { Dense, Entries };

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
                      out.layout,           row(out.opvars, entry.opvar_flags.size())};
}

// Runs the library's eval on the blocks (which it may change) and scatters
// residuals and Jacobian entries into the rows; collapsed nodes get their own
// equations last.
void eval_device_from_setup(const LoadedOsdi &entry, unsigned char *model_data,
                            unsigned char *instance_data, const double *voltages,
                            const DeviceRows &rows, bool residual_only, EvalScratch &scratch);

// Sets device `device` of a batch up afresh from its parameter row in the thread's
// scratch and evaluates it.
void eval_one_device(const LoadedOsdi &entry, const double *params, size_t params_count,
                     const double *voltages, const DeviceRows &rows, bool residual_only,
                     size_t device);

// Row (or column) position a Jacobian node lands on under a device's node map
// (the slots read from its instance block), or -1 when it has none (ground).
int32_t row_position(const LoadedOsdi &entry, std::span<const uint32_t> node_map, uint32_t node);

// Sets every element of the device's rows to zero.
void zero_device_rows(const DeviceRows &rows, size_t num_nodes, const LoadedOsdi &entry);

}  // namespace kelmon
