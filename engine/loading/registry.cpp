/*
 * Holds the process-wide model registry and the model id counter. Load code takes an id from
 * take_model_id, builds a LoadedOsdi and passes it to register_model, which stores it under the
 * registry's write lock. Boundary functions such as osdi_model_num_nodes read entries through
 * with_model, which holds the read lock.
 */
#include "registry.h"

#include <dlfcn.h>

#include "../boundary.h"
#include "../kelmon.h"

namespace kelmon {

void LibraryCloser::operator()(void *library) const noexcept {
    if (library != nullptr) ::dlclose(library);
}

ModelRegistry &osdi_registry() {
    static ModelRegistry OSDI_REGISTRY;
    return OSDI_REGISTRY;
}

uint32_t take_model_id() {
    struct Counter {
        std::shared_mutex mutex;
        uint32_t next = 1;
    };
    static Counter NEXT_MODEL_ID;
    std::unique_lock lock(NEXT_MODEL_ID.mutex);
    return NEXT_MODEL_ID.next++;
}

void register_model(uint32_t model_id, std::unique_ptr<LoadedOsdi> entry) {
    ModelRegistry &registry = osdi_registry();
    std::unique_lock lock(registry.mutex);
    // Registering an id that is already present replaces the old entry and destroys it, and its
    // library handle is closed through LibraryCloser.
    registry.models[model_id] = std::move(entry);
}

}  // namespace kelmon

KELMON_API size_t osdi_model_num_nodes(uint32_t model_id) {
    return kelmon::guard_boundary("osdi_model_num_nodes", size_t{0}, [&] {
        return kelmon::with_model(model_id, [](const kelmon::LoadedOsdi *entry) {
            return entry == nullptr ? size_t{0} : entry->num_nodes;
        });
    });
}
