// Read-only copies of a model's tables, with the two-call protocol: a _len
// call for the count, then an _ffi call that copies exactly that many.
#include <cstring>

#include "../boundary.h"
#include "../kelmon.h"
#include "../loading/registry.h"

namespace kelmon {
namespace {

using PairTable = std::vector<OsdiNodePair> LoadedOsdi::*;

// A pointer to member picks which of the model's pair tables is counted, so one function serves
// all three; an unknown model gives 0.
size_t pair_count(uint32_t model_id, PairTable table) {
    return with_model(model_id, [&](const LoadedOsdi *entry) {
        return entry == nullptr ? size_t{0} : (entry->*table).size();
    });
}

// Writes two values per pair, node_1 then node_2, so out needs twice the _len count. An unknown
// model writes nothing.
void copy_pairs(uint32_t model_id, PairTable table, uint32_t *out) {
    with_model(model_id, [&](const LoadedOsdi *entry) {
        if (entry == nullptr) return;
        for (const OsdiNodePair &pair : entry->*table) {
            *out++ = pair.node_1;
            *out++ = pair.node_2;
        }
    });
}

// The name of parameter idx, or null when the model or index is unknown.
template <class Use>
void with_param_name(uint32_t model_id, size_t idx, Use &&use) {
    // Reaches only parameter names, not operating-point variables. An index past param_names calls
    // nothing, so the caller sees length 0.
    with_model(model_id, [&](const LoadedOsdi *entry) {
        if (entry != nullptr && idx < entry->param_names.size()) use(entry->param_names[idx]);
    });
}

}  // namespace
}  // namespace kelmon

using kelmon::guard_boundary;
using kelmon::guard_boundary_void;
using kelmon::LoadedOsdi;
using kelmon::with_model;

// Gives one entry per resistive_mask element; an unknown model gives 0.
KELMON_API size_t get_resistive_mask_len(uint32_t model_id) {
    return guard_boundary("get_resistive_mask_len", size_t{0}, [&] {
        return with_model(model_id, [](const LoadedOsdi *entry) {
            return entry == nullptr ? size_t{0} : entry->resistive_mask.size();
        });
    });
}

// Writes one byte per mask element, 1 for resistive and 0 otherwise.
KELMON_API void get_resistive_mask_ffi(uint32_t model_id, uint8_t *out) {
    guard_boundary_void("get_resistive_mask_ffi", [&] {
        with_model(model_id, [&](const LoadedOsdi *entry) {
            if (entry == nullptr) return;
            for (bool resistive : entry->resistive_mask) *out++ = resistive ? 1 : 0;
        });
    });
}

// Counted in pairs; the matching _ffi call writes twice this many values.
KELMON_API size_t get_resist_jac_pairs_len(uint32_t model_id) {
    return guard_boundary("get_resist_jac_pairs_len", size_t{0}, [&] {
        return kelmon::pair_count(model_id, &LoadedOsdi::resist_jac_pairs);
    });
}

KELMON_API void get_resist_jac_pairs_ffi(uint32_t model_id, uint32_t *out) {
    guard_boundary_void("get_resist_jac_pairs_ffi",
                        [&] { kelmon::copy_pairs(model_id, &LoadedOsdi::resist_jac_pairs, out); });
}

KELMON_API size_t get_react_jac_pairs_len(uint32_t model_id) {
    return guard_boundary("get_react_jac_pairs_len", size_t{0}, [&] {
        return kelmon::pair_count(model_id, &LoadedOsdi::react_jac_pairs);
    });
}

KELMON_API void get_react_jac_pairs_ffi(uint32_t model_id, uint32_t *out) {
    guard_boundary_void("get_react_jac_pairs_ffi",
                        [&] { kelmon::copy_pairs(model_id, &LoadedOsdi::react_jac_pairs, out); });
}

// Counted in pairs, like the Jacobian tables.
KELMON_API size_t get_collapsible_pairs_len(uint32_t model_id) {
    return guard_boundary("get_collapsible_pairs_len", size_t{0}, [&] {
        return kelmon::pair_count(model_id, &LoadedOsdi::collapsible_pairs);
    });
}

KELMON_API void get_collapsible_pairs_ffi(uint32_t model_id, uint32_t *out) {
    guard_boundary_void("get_collapsible_pairs_ffi",
                        [&] { kelmon::copy_pairs(model_id, &LoadedOsdi::collapsible_pairs, out); });
}

// One flag word per parameter.
KELMON_API size_t get_param_flags_len(uint32_t model_id) {
    return guard_boundary("get_param_flags_len", size_t{0}, [&] {
        return with_model(model_id, [](const LoadedOsdi *entry) {
            return entry == nullptr ? size_t{0} : entry->param_flags.size();
        });
    });
}

KELMON_API void get_param_flags_ffi(uint32_t model_id, uint32_t *out) {
    guard_boundary_void("get_param_flags_ffi", [&] {
        with_model(model_id, [&](const LoadedOsdi *entry) {
            // An empty table or an unknown model returns before memcpy, so out is not touched.
            if (entry == nullptr || entry->param_flags.empty()) return;
            std::memcpy(out, entry->param_flags.data(),
                        entry->param_flags.size() * sizeof(uint32_t));
        });
    });
}

// Byte length without a terminator. An unknown model or index gives 0, the same as an empty name.
KELMON_API size_t get_param_name_len(uint32_t model_id, size_t idx) {
    return guard_boundary("get_param_name_len", size_t{0}, [&] {
        size_t length = 0;
        kelmon::with_param_name(model_id, idx,
                                [&](const std::string &name) { length = name.size(); });
        return length;
    });
}

KELMON_API void get_param_name_ffi(uint32_t model_id, size_t idx, uint8_t *out) {
    guard_boundary_void("get_param_name_ffi", [&] {
        kelmon::with_param_name(model_id, idx, [&](const std::string &name) {
            // Copies exactly the name's bytes with no terminating zero, so out must hold
            // get_param_name_len bytes.
            if (!name.empty()) std::memcpy(out, name.data(), name.size());
        });
    });
}
