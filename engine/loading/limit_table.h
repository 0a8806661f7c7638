// Handing a library the host's limit functions at load.
#pragma once

#include <string>

#include "descriptor.h"
#include "registry.h"

namespace kelmon {

// One entry of a library's OSDI_LIM_TABLE as the library lays it out.
struct OsdiLimFunction {
    char *name;
    uint32_t num_args;
    void *func_ptr;
};

// Writes the host's function into every entry of the library's limit table, and
// records in the entry where the instance keeps its state indices. Returns why
// limiting is unavailable for the model, empty when it is available. Entries the
// host has no function for get one that returns the value unchanged, so that no
// call through the table ever lands on null.
std::string fill_limit_table(void *library, const DescriptorFields &fields, LoadedOsdi &entry);

}  // namespace kelmon
