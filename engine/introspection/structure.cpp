// A module's own description of itself: its name and flags, its nodes (names,
// units, disciplines and natures) and its noise sources, with the two-call
// protocol for texts and tables.
#include <cstring>

#include "../boundary.h"
#include "../kelmon.h"
#include "../loading/registry.h"

namespace kelmon {
namespace {

// find(entry) gives the text or null; an unknown model has none.
template <class Find>
size_t text_length(uint32_t model_id, Find &&find) {
    // Gives the byte length of whatever text find picks out, or 0 when the model is unknown or
    // find returns null. It is the first of the two calls: a caller sizes out from this result,
    // then calls copy_text with the same model and finder.
    return with_model(model_id, [&](const LoadedOsdi *entry) {
        const std::string *text = entry != nullptr ? find(*entry) : nullptr;
        return text != nullptr ? text->size() : size_t{0};
    });
}

// Copies the text without a terminator and without a bound check, so out must hold at least the
// length text_length gave for the same model and finder. An empty or missing text leaves out
// untouched.
template <class Find>
void copy_text(uint32_t model_id, uint8_t *out, Find &&find) {
    with_model(model_id, [&](const LoadedOsdi *entry) {
        const std::string *text = entry != nullptr ? find(*entry) : nullptr;
        if (text != nullptr && !text->empty()) std::memcpy(out, text->data(), text->size());
    });
}

// Builds the finder for one text field of one node. A node past the model's node list, or a field
// at or above NodeDescription::TEXT_COUNT, yields null, so the length is 0 and nothing is copied.
// For example, node 5 of a three-node model gives length 0.
auto node_text(size_t node, uint32_t field) {
    return [=](const LoadedOsdi &entry) -> const std::string * {
        if (node >= entry.nodes.size() || field >= NodeDescription::TEXT_COUNT) return nullptr;
        return &entry.nodes[node].texts[field];
    };
}

// Builds the finder for one noise source's name. An index at or past the number of sources yields
// null, so the length is 0.
auto noise_source_name(size_t idx) {
    return [=](const LoadedOsdi &entry) -> const std::string * {
        return idx < entry.noise_sources.size() ? &entry.noise_sources[idx].name : nullptr;
    };
}

// A known entry always has a module name, so only an empty name gives length 0 here.
const std::string *module_name(const LoadedOsdi &entry) {
    return &entry.module_name;
}

}  // namespace
}  // namespace kelmon

using kelmon::guard_boundary;
using kelmon::guard_boundary_void;
using kelmon::LoadedOsdi;
using kelmon::with_model;

KELMON_API size_t get_module_name_len(uint32_t model_id) {
    return guard_boundary("get_module_name_len", size_t{0},
                          [&] { return kelmon::text_length(model_id, kelmon::module_name); });
}

KELMON_API void get_module_name_ffi(uint32_t model_id, uint8_t *out) {
    guard_boundary_void("get_module_name_ffi",
                        [&] { kelmon::copy_text(model_id, out, kelmon::module_name); });
}

// An unknown model reports 0, the same as a module whose flags are 0, so a caller cannot tell
// those two cases apart from this value.
KELMON_API uint32_t get_module_flags(uint32_t model_id) {
    return guard_boundary("get_module_flags", uint32_t{0}, [&] {
        return with_model(model_id, [](const LoadedOsdi *entry) {
            return entry == nullptr ? uint32_t{0} : entry->module_flags;
        });
    });
}

KELMON_API size_t get_node_text_len(uint32_t model_id, size_t node, uint32_t field) {
    return guard_boundary("get_node_text_len", size_t{0}, [&] {
        return kelmon::text_length(model_id, kelmon::node_text(node, field));
    });
}

KELMON_API void get_node_text_ffi(uint32_t model_id, size_t node, uint32_t field, uint8_t *out) {
    guard_boundary_void("get_node_text_ffi", [&] {
        kelmon::copy_text(model_id, out, kelmon::node_text(node, field));
    });
}

// Writes one byte per entry of the model's node list, 1 where the node's unknown is a flow. There
// is no length call of its own, so out must be sized to the node count. An unknown model writes
// nothing.
KELMON_API void get_node_flow_ffi(uint32_t model_id, uint8_t *out) {
    guard_boundary_void("get_node_flow_ffi", [&] {
        with_model(model_id, [&](const LoadedOsdi *entry) {
            if (entry == nullptr) return;
            for (const kelmon::NodeDescription &node : entry->nodes) *out++ = node.is_flow ? 1 : 0;
        });
    });
}

// Counts sources, not values: get_noise_sources_ffi writes three values per source.
KELMON_API size_t get_noise_source_len(uint32_t model_id) {
    return guard_boundary("get_noise_source_len", size_t{0}, [&] {
        return with_model(model_id, [](const LoadedOsdi *entry) {
            return entry == nullptr ? size_t{0} : entry->noise_sources.size();
        });
    });
}

// Writes node_1, node_2 and type for each source in order, so two sources fill six values. An
// unknown model writes nothing.
KELMON_API void get_noise_sources_ffi(uint32_t model_id, uint32_t *out) {
    guard_boundary_void("get_noise_sources_ffi", [&] {
        with_model(model_id, [&](const LoadedOsdi *entry) {
            if (entry == nullptr) return;
            for (const kelmon::NoiseSourceDescription &source : entry->noise_sources) {
                *out++ = source.nodes.node_1;
                *out++ = source.nodes.node_2;
                *out++ = source.type;
            }
        });
    });
}

// Each source's name has its own length, fetched by index before the copy.
KELMON_API size_t get_noise_source_name_len(uint32_t model_id, size_t idx) {
    return guard_boundary("get_noise_source_name_len", size_t{0}, [&] {
        return kelmon::text_length(model_id, kelmon::noise_source_name(idx));
    });
}

KELMON_API void get_noise_source_name_ffi(uint32_t model_id, size_t idx, uint8_t *out) {
    guard_boundary_void("get_noise_source_name_ffi", [&] {
        kelmon::copy_text(model_id, out, kelmon::noise_source_name(idx));
    });
}
