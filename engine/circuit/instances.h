// Instances of a circuit: the values of chosen device parameters per instance, and the
// workspaces whose devices are set up at them. The structure of a circuit (its models,
// connections and which nodes collapse) is fixed when it is created; the values are an
// input of every call, and a call sets up again exactly the devices whose values differ
// from those their workspace was last set up with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "circuit.h"

namespace kelmon {

// The parameter columns of a call: column c is parameter columns[2 c + 1] of batch
// columns[2 c], one value per device of that batch; an instance's row of `values` holds
// the columns one after the other (as many values as their batches have devices).
struct ParameterColumns {
    size_t count = 0;
    const uint32_t *columns = nullptr;
    const double *values = nullptr;
};

// Why an instance cannot be set up: which instance, batch, device and column (-1 where
// none applies), for the caller to name.
struct InstanceRefusal {
    int64_t instance = -1, batch = -1, device = -1, column = -1;
};

// The values an instance row holds for these columns on this circuit (0 when a column
// names no batch), to check a caller's arrays against.
size_t column_width(const OsdiCircuit &circuit, size_t count, const uint32_t *columns);

// The refusal as the C interface hands it out: instance, batch, device, column.
inline void write_refusal(const InstanceRefusal &where, int64_t *out) {
    if (out == nullptr) return;
    out[0] = where.instance, out[1] = where.batch, out[2] = where.device, out[3] = where.column;
}

// Makes workspaces 0 .. count - 1 of the leased circuit ready, instance k's devices set up
// at row k of the columns' values and at the set-up rows elsewhere, on the pool. Returns
// KELMON_CIRCUIT_DONE, or why not with one line on standard error under `who`:
// KELMON_CIRCUIT_BAD_COLUMNS (a column names no batch, no parameter of its model, a
// string parameter, or a parameter twice), KELMON_CIRCUIT_COLLAPSE_CHANGED (a value
// changes which nodes of a device collapse: the pattern was made for the set-up's) or
// KELMON_CIRCUIT_SETUP_REFUSED (the model's set-up reports an error for the values),
// with the first such instance, batch, device and column in `refusal`.
uint32_t ready_instances(const CircuitLease &lease, uint64_t circuit_id, const char *who,
                         size_t count, const ParameterColumns &columns, InstanceRefusal &refusal);

}  // namespace kelmon
