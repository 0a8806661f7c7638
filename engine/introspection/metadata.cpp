// What a model says about its parameters beyond names and flags: units,
// descriptions and defaults, and its operating-point variables.
#include <cmath>
#include <cstring>
#include <limits>

#include "../boundary.h"
#include "../evaluation/scratch.h"
#include "../evaluation/setup.h"
#include "../kelmon.h"
#include "../loading/registry.h"

namespace kelmon {
namespace {

// These are the values callers pass as field; any other value makes param_text return null.
enum TextField : uint32_t { NAME = 0, UNITS = 1, DESCRIPTION = 2 };

// Text `field` of entry idx (parameters, then operating-point variables), or null.
const std::string *param_text(const LoadedOsdi &entry, size_t idx, uint32_t field) {
    // Indices run over parameters first, then operating-point variables. With 10 parameters and 3
    // variables, idx 11 names opvar_names[1] and idx 13 gives null. units and descriptions are
    // read with the combined index, so they must hold one entry per parameter and per variable.
    const size_t params = entry.param_names.size();
    if (idx >= params + entry.opvar_names.size()) return nullptr;
    switch (field) {
        case NAME:
            return idx < params ? &entry.param_names[idx] : &entry.opvar_names[idx - params];
        case UNITS:
            return &entry.units[idx];
        case DESCRIPTION:
            return &entry.descriptions[idx];
        default:
            return nullptr;
    }
}

// Calls use only when the model and the text exist, so a missing one reads as length 0 and copies
// nothing.
template <class Use>
void with_param_text(uint32_t model_id, size_t idx, uint32_t field, Use &&use) {
    with_model(model_id, [&](const LoadedOsdi *entry) {
        if (entry == nullptr) return;
        if (const std::string *text = param_text(*entry, idx, field)) use(*text);
    });
}

// Alias `alias` of entry idx (parameters, then operating-point variables), or null.
template <class Use>
void with_alias(uint32_t model_id, size_t idx, size_t alias, Use &&use) {
    // aliases is indexed by the same combined index. An out-of-range idx or alias calls nothing.
    with_model(model_id, [&](const LoadedOsdi *entry) {
        if (entry == nullptr || idx >= entry->aliases.size()) return;
        if (alias < entry->aliases[idx].size()) use(entry->aliases[idx][alias]);
    });
}

// A device set up from nothing given holds every parameter's default; read each back
// the way the library hands it out (read access, the instance flag for instance ones).
void read_defaults(const LoadedOsdi &entry, double *out) {
    // Uses the calling thread's scratch buffers, resized and zeroed to the model's block sizes
    // because setup_device expects zeroed blocks.
    EvalScratch &scratch = thread_scratch();
    scratch.model_buf.assign(entry.model_size, 0);
    scratch.instance_buf.assign(entry.instance_size, 0);
    // No row and no log: nothing is given, so each parameter keeps what the library's set-up puts
    // there, and set-up errors are dropped.
    setup_device(entry, nullptr, 0, scratch.model_buf.data(), scratch.instance_buf.data(), scratch);
    // out needs one value per param_flags entry, the count get_param_flags_len reports.
    for (size_t i = 0; i < entry.param_flags.size(); ++i) {
        const uint32_t flags = entry.param_flags[i];
        const uint32_t kind = flags & PARA_KIND_MASK;
        // Operating-point variables and any other kind have no default and read as NaN.
        if (kind != PARA_KIND_MODEL && kind != PARA_KIND_INST) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        void *storage = entry.access(scratch.instance_buf.data(), scratch.model_buf.data(),
                                     static_cast<uint32_t>(i),
                                     kind == PARA_KIND_INST ? ACCESS_FLAG_INSTANCE : 0u);
        // Integers come back converted; strings and null storage come back as NaN.
        out[i] = read_parameter_storage(storage, flags);
    }
}

}  // namespace
}  // namespace kelmon

using kelmon::guard_boundary;
using kelmon::guard_boundary_void;
using kelmon::LoadedOsdi;
using kelmon::with_model;

// Number of operating-point variables, counted from their flag table.
KELMON_API size_t get_opvar_len(uint32_t model_id) {
    return guard_boundary("get_opvar_len", size_t{0}, [&] {
        return with_model(model_id, [](const LoadedOsdi *entry) {
            return entry == nullptr ? size_t{0} : entry->opvar_flags.size();
        });
    });
}

KELMON_API void get_opvar_flags_ffi(uint32_t model_id, uint32_t *out) {
    guard_boundary_void("get_opvar_flags_ffi", [&] {
        with_model(model_id, [&](const LoadedOsdi *entry) {
            if (entry == nullptr || entry->opvar_flags.empty()) return;
            std::memcpy(out, entry->opvar_flags.data(),
                        entry->opvar_flags.size() * sizeof(uint32_t));
        });
    });
}

// Byte length of the text; 0 when the model, index or field is unknown.
KELMON_API size_t get_param_text_len(uint32_t model_id, size_t idx, uint32_t field) {
    return guard_boundary("get_param_text_len", size_t{0}, [&] {
        size_t length = 0;
        kelmon::with_param_text(model_id, idx, field,
                                [&](const std::string &text) { length = text.size(); });
        return length;
    });
}

KELMON_API void get_param_text_ffi(uint32_t model_id, size_t idx, uint32_t field, uint8_t *out) {
    guard_boundary_void("get_param_text_ffi", [&] {
        kelmon::with_param_text(model_id, idx, field, [&](const std::string &text) {
            // No terminating zero is written, so out needs get_param_text_len bytes.
            if (!text.empty()) std::memcpy(out, text.data(), text.size());
        });
    });
}

// out needs get_param_flags_len values; an unknown model writes nothing.
KELMON_API void get_param_defaults_ffi(uint32_t model_id, double *out) {
    guard_boundary_void("get_param_defaults_ffi", [&] {
        with_model(model_id, [&](const LoadedOsdi *entry) {
            if (entry != nullptr) kelmon::read_defaults(*entry, out);
        });
    });
}

// Gives 0 for an unknown model or an index past aliases.
KELMON_API size_t get_param_alias_count(uint32_t model_id, size_t idx) {
    return guard_boundary("get_param_alias_count", size_t{0}, [&] {
        return with_model(model_id, [&](const LoadedOsdi *entry) {
            return entry == nullptr || idx >= entry->aliases.size() ? size_t{0}
                                                                     : entry->aliases[idx].size();
        });
    });
}

KELMON_API size_t get_param_alias_len(uint32_t model_id, size_t idx, size_t alias) {
    return guard_boundary("get_param_alias_len", size_t{0}, [&] {
        size_t length = 0;
        // Byte length of one alias, 0 when either index is out of range.
        kelmon::with_alias(model_id, idx, alias, [&](const std::string &text) { length = text.size(); });
        return length;
    });
}

KELMON_API void get_param_alias_ffi(uint32_t model_id, size_t idx, size_t alias, uint8_t *out) {
    guard_boundary_void("get_param_alias_ffi", [&] {
        kelmon::with_alias(model_id, idx, alias, [&](const std::string &text) {
            // Copies the alias bytes without a terminator.
            if (!text.empty()) std::memcpy(out, text.data(), text.size());
        });
    });
}
