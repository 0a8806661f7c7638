// Parameter rows checked without keeping or evaluating anything: each device is set
// up in the thread's scratch, and what the library's set-up routines report is kept.
#include <algorithm>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "parallel.h"
#include "setup.h"

namespace kelmon {
namespace {

// Devices may run in parallel, each logging into the shared SetupErrorLog; the errors come back
// sorted.
std::vector<SetupError> check_rows(const LoadedOsdi &entry, size_t num_devices, size_t num_params,
                                   const double *params) {
    SetupErrorLog errors;
    for_each_device(num_devices, use_parallel(num_devices), [&](size_t d) {
        EvalScratch &scratch = thread_scratch();
        // Fresh zeroed buffers for every device, so one row's setup never sees another's.
        scratch.model_buf.assign(entry.model_size, 0);
        scratch.instance_buf.assign(entry.instance_size, 0);
        setup_device(entry, params + d * num_params, num_params, scratch.model_buf.data(),
                     scratch.instance_buf.data(), scratch, &errors, d);
    });
    return std::move(errors).sorted();
}

size_t check_params(uint32_t model_id, size_t num_devices, size_t num_params, const double *params,
                    uint64_t *out, size_t capacity) {
    return with_model(model_id, [&](const LoadedOsdi *entry) -> size_t {
        if (entry == nullptr) {
            write_stderr_line(concat("osdi_check_params: unknown model_id=", model_id));
            return 0;
        }
        std::vector<SetupError> errors = check_rows(*entry, num_devices, num_params, params);
        // Three words per error: device, code, parameter_id. At most capacity errors are copied,
        // but the full count is returned. For example, 5 errors with capacity 2 write 6 words and
        // return 5, so the caller can tell the list was cut and ask again.
        for (size_t k = 0; k < std::min(capacity, errors.size()); ++k) {
            out[3 * k] = errors[k].device;
            out[3 * k + 1] = errors[k].code;
            out[3 * k + 2] = errors[k].parameter_id;
        }
        return errors.size();
    });
}

}  // namespace
}  // namespace kelmon

// Returns 0 both for an unknown model and for rows with no errors.
KELMON_API size_t osdi_check_params_ffi(uint32_t model_id, size_t num_devices, size_t num_params,
                                        const double *params, uint64_t *out, size_t capacity) {
    return kelmon::guard_boundary("osdi_check_params_ffi", size_t{0}, [&] {
        return kelmon::check_params(model_id, num_devices, num_params, params, out, capacity);
    });
}
