// What a module says about its nodes and noise sources, read at load for
// introspection: names, units, natures, disciplines, noise source types.
#pragma once

#include "descriptor.h"
#include "registry.h"

namespace kelmon {

// Fills entry.module_name, entry.nodes, entry.noise_sources and entry.module_flags.
// Nature references are resolved through the library's OSDI_NATURES and
// OSDI_DISCIPLINES tables, within the lengths the library exports.
void build_structure_tables(const DescriptorFields &fields, void *library, LoadedOsdi &entry);

}  // namespace kelmon
