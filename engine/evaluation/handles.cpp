/*
 * Keeps prepared device batches in one process-wide map, keyed by ids from a counter that starts
 * at 1, so 0 can report a failure. Setup checks the sizes, allocates zeroed model and instance
 * blocks for every device, and sets each device up, possibly in parallel. It then keeps the sorted
 * setup errors and a copy of the parameter rows, and inserts the handle under the map's write
 * lock. Queries read under the shared lock, and freeing erases under the write lock.
 */
#include "handles.h"

#include <mutex>
#include <optional>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "parallel.h"
#include "setup.h"

namespace kelmon {
namespace {

// The counter has its own mutex, separate from the map's lock, so two setups finishing together
// still get distinct ids.
uint64_t take_handle_id() {
    struct Counter {
        std::mutex mutex;
        uint64_t next = 1;
    };
    static Counter NEXT_HANDLE_ID;
    std::lock_guard lock(NEXT_HANDLE_ID.mutex);
    return NEXT_HANDLE_ID.next++;
}

// Zeroed storage for count blocks of block_size bytes; null with a line on
// standard error when the size overflows or memory runs out.
BlockBuffer allocate_blocks(size_t count, size_t block_size, const char *what) {
    // A zero block_size skips the check, so there is no division by zero. Example: a 2^40-byte
    // block with count 2^30 exceeds SIZE_MAX on a 64-bit size_t and is refused.
    if (block_size != 0 && count > SIZE_MAX / block_size) {
        write_stderr_line(concat("osdi_setup_batch: ", count, " devices of ", block_size,
                                 " bytes of ", what, " data exceed the address space"));
        return nullptr;
    }
    size_t bytes = count * block_size;
    // A zero-byte request still allocates 1 byte, so success always means a non-null buffer.
    // calloc zeroes every block, and FreeDeleter releases it with std::free.
    BlockBuffer blocks(static_cast<unsigned char *>(std::calloc(bytes == 0 ? 1 : bytes, 1)));
    if (!blocks)
        write_stderr_line(
            concat("osdi_setup_batch: out of memory for ", bytes, " bytes of ", what, " data"));
    return blocks;
}

std::optional<OsdiBatchHandle> prepare_devices(uint32_t model_id, size_t num_devices,
                                               size_t num_params, const double *params) {
    // All of setup runs inside with_model, so the model's entry is used only while the registry is
    // held.
    return with_model(model_id, [&](const LoadedOsdi *entry) -> std::optional<OsdiBatchHandle> {
        if (entry == nullptr) {
            write_stderr_line(concat("osdi_setup_batch: unknown model_id=", model_id));
            return std::nullopt;
        }
        // This guards the later params + num_devices * num_params, both in the setup loop and in
        // the assign.
        if (num_params != 0 && num_devices > SIZE_MAX / num_params) {
            write_stderr_line(concat("osdi_setup_batch: ", num_devices, " rows of ", num_params,
                                     " parameters exceed the address space"));
            return std::nullopt;
        }
        OsdiBatchHandle handle;
        handle.model_data = allocate_blocks(num_devices, entry->model_size, "model");
        // An early return drops the handle, and BlockBuffer frees any buffer already allocated.
        if (!handle.model_data) return std::nullopt;
        handle.instance_data = allocate_blocks(num_devices, entry->instance_size, "instance");
        if (!handle.instance_data) return std::nullopt;
        handle.num_devices = num_devices;
        handle.model_id = model_id;
        SetupErrorLog errors;
        // Device d reads parameter row d and writes only its own block slices, so parallel devices
        // never write the same bytes.
        for_each_device(num_devices, use_parallel(num_devices), [&](size_t d) {
            setup_device(*entry, params + d * num_params, num_params,
                         handle.model_data.get() + d * entry->model_size,
                         handle.instance_data.get() + d * entry->instance_size, thread_scratch(),
                         &errors, d);
        });
        // Sorting makes the stored list independent of the order in which threads reported their
        // errors.
        handle.setup_errors = std::move(errors).sorted();
        handle.params.assign(params, params + num_devices * num_params);
        handle.num_params = num_params;
        return handle;
    });
}

}  // namespace

// The function-local static is built once, on first call, even if several threads call at the same
// time.
HandleMap &handle_map() {
    static HandleMap HANDLES;
    return HANDLES;
}

}  // namespace kelmon

using kelmon::guard_boundary;
using kelmon::handle_map;

KELMON_API uint64_t osdi_setup_batch_ffi(uint32_t model_id, size_t num_devices, size_t num_params,
                                         const double *params) {
    // Every failure returns 0, which take_handle_id never issues.
    return guard_boundary("osdi_setup_batch_ffi", uint64_t{0}, [&]() -> uint64_t {
        // Preparation runs without the map lock. Only the insert takes the write lock, so a long
        // setup never blocks evaluations of other handles.
        auto prepared = kelmon::prepare_devices(model_id, num_devices, num_params, params);
        if (!prepared) return 0;
        uint64_t handle_id = kelmon::take_handle_id();
        kelmon::HandleMap &map = handle_map();
        std::unique_lock lock(map.mutex);
        map.handles.emplace(handle_id, std::move(*prepared));
        return handle_id;
    });
}

KELMON_API void osdi_free_handle_ffi(uint64_t handle_id) {
    kelmon::guard_boundary_void("osdi_free_handle_ffi", [&] {
        kelmon::HandleMap &map = handle_map();
        std::unique_lock lock(map.mutex);
        // An unknown id erases nothing. The write lock waits for any evaluation holding the read
        // lock, so no device blocks are freed while in use.
        map.handles.erase(handle_id);
    });
}

KELMON_API size_t osdi_handle_num_devices(uint64_t handle_id) {
    // 0 for an unknown id, as in the other queries below.
    return guard_boundary("osdi_handle_num_devices", size_t{0}, [&] {
        return kelmon::with_handle(handle_id, [](const kelmon::OsdiBatchHandle *handle) {
            return handle == nullptr ? size_t{0} : handle->num_devices;
        });
    });
}

KELMON_API uint32_t osdi_handle_model_id(uint64_t handle_id) {
    return guard_boundary("osdi_handle_model_id", uint32_t{0}, [&] {
        return kelmon::with_handle(handle_id, [](const kelmon::OsdiBatchHandle *handle) {
            return handle == nullptr ? uint32_t{0} : handle->model_id;
        });
    });
}

KELMON_API size_t osdi_handle_num_nodes(uint64_t handle_id) {
    return guard_boundary("osdi_handle_num_nodes", size_t{0}, [&] {
        uint32_t model_id = 0;
        {
            kelmon::HandleMap &map = handle_map();
            std::shared_lock lock(map.mutex);
            auto found = map.handles.find(handle_id);
            if (found == map.handles.end()) return size_t{0};
            model_id = found->second.model_id;
        }
        return osdi_model_num_nodes(model_id);
    });
}

KELMON_API size_t osdi_handle_setup_errors_len(uint64_t handle_id) {
    // This is the number of errors. osdi_handle_setup_errors_ffi writes three values for each, so
    // out needs three times this many slots.
    return guard_boundary("osdi_handle_setup_errors_len", size_t{0}, [&] {
        return kelmon::with_handle(handle_id, [](const kelmon::OsdiBatchHandle *handle) {
            return handle == nullptr ? size_t{0} : handle->setup_errors.size();
        });
    });
}

KELMON_API void osdi_handle_setup_errors_ffi(uint64_t handle_id, uint64_t *out) {
    kelmon::guard_boundary_void("osdi_handle_setup_errors_ffi", [&] {
        kelmon::with_handle(handle_id, [&](const kelmon::OsdiBatchHandle *handle) {
            if (handle == nullptr) return;
            // Each error is written as a triple in the order device, code, parameter_id. For
            // example, two errors fill out[0..5].
            for (const kelmon::SetupError &error : handle->setup_errors) {
                *out++ = error.device;
                *out++ = error.code;
                *out++ = error.parameter_id;
            }
        });
    });
}
