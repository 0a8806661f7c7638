// Prepared batches: devices set up once, kept until the caller frees them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "setup.h"

namespace kelmon {

struct FreeDeleter {
    void operator()(void *memory) const noexcept { std::free(memory); }
};
using BlockBuffer = std::unique_ptr<unsigned char[], FreeDeleter>;

struct OsdiBatchHandle {
    BlockBuffer model_data;     // num_devices blocks of model_size bytes
    BlockBuffer instance_data;  // num_devices blocks of instance_size bytes
    size_t num_devices = 0;
    uint32_t model_id = 0;
    std::vector<SetupError> setup_errors;  // what the library reported, by device
    // The rows the devices were set up from, to set them up again with a parameter
    // stepped (parameter sensitivities).
    std::vector<double> params;
    size_t num_params = 0;
};

struct HandleMap {
    std::shared_mutex mutex;
    std::unordered_map<uint64_t, OsdiBatchHandle> handles;
};

// HANDLES, created on first use. Wherever it is held together with the model
// registry, it is taken first.
HandleMap &handle_map();

// Calls use(handle) with the handle map's read lock held for the whole call;
// handle is null for an unknown id.
template <class Use>
auto with_handle(uint64_t handle_id, Use &&use) {
    HandleMap &map = handle_map();
    std::shared_lock lock(map.mutex);
    auto found = map.handles.find(handle_id);
    return use(found == map.handles.end() ? nullptr : &found->second);
}

// The model a handle was prepared for, or null. The caller holds the registry's read
// lock already: taking it again on the same thread could wait behind a writer.
inline const LoadedOsdi *model_of(const OsdiBatchHandle &handle) {
    const auto &models = osdi_registry().models;
    auto found = models.find(handle.model_id);
    return found == models.end() ? nullptr : found->second.get();
}

// Copies device `slot`'s set-up blocks into the thread's scratch, where an evaluation
// may change them without touching the handle.
inline void copy_device_blocks(const LoadedOsdi &entry, const OsdiBatchHandle &handle,
                               size_t slot, EvalScratch &scratch) {
    const unsigned char *model_block = handle.model_data.get() + slot * entry.model_size;
    const unsigned char *instance_block = handle.instance_data.get() + slot * entry.instance_size;
    scratch.model_buf.assign(model_block, model_block + entry.model_size);
    scratch.instance_buf.assign(instance_block, instance_block + entry.instance_size);
}

}  // namespace kelmon
