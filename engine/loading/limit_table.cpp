// The limit table: the library names the functions its $limit calls use, with their
// argument counts; the host writes the address of its own implementation next to each.
#include "limit_table.h"

#include <dlfcn.h>

#include "../evaluation/limit_functions.h"
#include "../text.h"
#include "utf8.h"

namespace kelmon {
namespace {

// For entries the host cannot serve: the value passes unchanged. The extra
// arguments are ignored, which the calling convention allows for any count.
double unlimited_value(bool, bool *, double vnew, double) {
    return vnew;
}

void *symbol_of(void *library, const char *name) {
    ::dlerror();
    return ::dlsym(library, name);
}

// A repeated load shares the image a running evaluation may be calling through:
// store only what differs.
void store_function(OsdiLimFunction &slot, void *function) {
    if (slot.func_ptr != function) slot.func_ptr = function;
}

std::string entry_name(const OsdiLimFunction &slot) {
    return slot.name != nullptr ? decode_utf8_lossy(slot.name) : std::string("(unnamed)");
}

std::string fill_entries(OsdiLimFunction *table, uint32_t length) {
    std::string problem;
    for (uint32_t k = 0; k < length; ++k) {
        OsdiLimFunction &slot = table[k];
        const HostLimitFunction *found =
            slot.name != nullptr ? find_limit_function(slot.name, slot.num_args) : nullptr;
        store_function(slot, found != nullptr ? found->function
                                              : reinterpret_cast<void *>(&unlimited_value));
        if (found == nullptr && problem.empty())
            problem = concat("the model's limit function '", entry_name(slot), "' with ",
                             slot.num_args, " arguments is not one kelmon provides (pnjlim/2, "
                             "fetlim/1, limvds/0, limitlog/1)");
    }
    return problem;
}

std::string check_state_indices(const DescriptorFields &fields, LoadedOsdi &entry) {
    if (fields.num_states == 0) return {};
    const uint64_t end = uint64_t{fields.state_idx_off} + 4 * uint64_t{fields.num_states};
    if (end > fields.instance_size)
        return concat("the state index array (offset ", fields.state_idx_off, ", ",
                      fields.num_states, " states) does not fit in the ", fields.instance_size,
                      "-byte instance data block");
    entry.state_index_offset = fields.state_idx_off;
    entry.writes_state_indices = true;
    return {};
}

}  // namespace

std::string fill_limit_table(void *library, const DescriptorFields &fields, LoadedOsdi &entry) {
    entry.load_limit_rhs_resist = fields.load_limit_rhs_resist;
    entry.load_limit_rhs_react = fields.load_limit_rhs_react;
    std::string problem = check_state_indices(fields, entry);
    auto *table = static_cast<OsdiLimFunction *>(symbol_of(library, "OSDI_LIM_TABLE"));
    auto *length = static_cast<const uint32_t *>(symbol_of(library, "OSDI_LIM_TABLE_LEN"));
    if (table == nullptr) return problem;
    if (length == nullptr)
        return problem.empty() ? "the library exports OSDI_LIM_TABLE without OSDI_LIM_TABLE_LEN"
                               : problem;
    std::string table_problem = fill_entries(table, *length);
    return problem.empty() ? table_problem : problem;
}

}  // namespace kelmon
