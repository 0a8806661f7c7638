// Operating points of prepared batches: every device evaluated with the
// operating-point flag, its operating-point variables read back by id.
#include "../boundary.h"
#include "../kelmon.h"
#include "handle_eval.h"

KELMON_API void batched_osdi_opvars_handle_ffi(uint64_t handle_id, size_t num_devices,
                                               size_t num_nodes, const double *voltages,
                                               double *currents, double *charges, double *opvars) {
    kelmon::guard_boundary_void("batched_osdi_opvars_handle_ffi", [&] {
        kelmon::BatchOutputs outputs{
            currents, nullptr, charges, nullptr, kelmon::JacobianLayout::Dense, opvars};
        kelmon::run_handle_eval(handle_id, {num_devices, num_nodes, 0, voltages, outputs, nullptr},
                                true);
    });
}
