/*
 * Turns one model library descriptor into a DescriptorFields, whichever of three layouts it uses.
 * read_descriptor casts the raw pointer according to the version. read_shared copies the fields
 * common to all layouts, read_v04 adds the given-flag and write_jacobian_array routines, and
 * read_v05 wraps a 0.4 read and adds the 0.5 fields. read_v03 derives the resistive and reactive
 * entry counts itself. Any field a layout lacks keeps its zero or null value.
 */
#include "descriptor.h"

#include <cstddef>

namespace kelmon {
namespace {

// The fields both layouts share, at the same offsets.
template <class Descriptor>
DescriptorFields read_shared(const Descriptor &d) {
    // Value-initialising here is what leaves every field a layout does not set as zero or null,
    // for example the given-flag routines of a 0.3 descriptor.
    DescriptorFields fields{};
    fields.num_nodes = d.num_nodes;
    fields.num_terminals = d.num_terminals;
    fields.num_jacobian_entries = d.num_jacobian_entries;
    fields.jacobian_entries = d.jacobian_entries;
    fields.num_collapsible = d.num_collapsible;
    fields.collapsible = d.collapsible;
    fields.collapsed_offset = d.collapsed_offset;
    fields.num_params = d.num_params;
    fields.num_opvars = d.num_opvars;
    fields.param_opvar = d.param_opvar;
    fields.node_mapping_offset = d.node_mapping_offset;
    fields.num_states = d.num_states;
    fields.instance_size = d.instance_size;
    fields.model_size = d.model_size;
    fields.access = d.access;
    fields.setup_model = d.setup_model;
    fields.setup_instance = d.setup_instance;
    fields.eval = d.eval;
    fields.load_noise = d.load_noise;
    fields.load_residual_resist = d.load_residual_resist;
    fields.load_residual_react = d.load_residual_react;
    fields.jacobian_ptr_resist_offset = d.jacobian_ptr_resist_offset;
    fields.load_jacobian_resist = d.load_jacobian_resist;
    fields.load_jacobian_react = d.load_jacobian_react;
    fields.name = d.name;
    fields.nodes = d.nodes;
    fields.num_noise_src = d.num_noise_src;
    fields.noise_sources = d.noise_sources;
    fields.state_idx_off = d.state_idx_off;
    fields.load_limit_rhs_resist = d.load_limit_rhs_resist;
    fields.load_limit_rhs_react = d.load_limit_rhs_react;
    fields.bound_step_offset = d.bound_step_offset;
    return fields;
}

DescriptorFields read_v04(const OsdiDescriptor &d) {
    DescriptorFields fields = read_shared(d);
    fields.version = OsdiVersion::V04;
    fields.given_flag_model = d.given_flag_model;
    fields.given_flag_instance = d.given_flag_instance;
    fields.num_resistive_jacobian_entries = d.num_resistive_jacobian_entries;
    fields.num_reactive_jacobian_entries = d.num_reactive_jacobian_entries;
    fields.write_jacobian_array_resist = d.write_jacobian_array_resist;
    fields.write_jacobian_array_react = d.write_jacobian_array_react;
    return fields;
}

// The 0.4 part is read as a 0.4 descriptor; what is appended exists only as far
// as the declared size reaches.
DescriptorFields read_v05(const OsdiDescriptorV05 &d, uint32_t declared_size) {
    // A 0.5 descriptor starts with a whole 0.4 descriptor, so that part goes through the 0.4
    // reader and only the version is overwritten.
    DescriptorFields fields = read_v04(d.v04);
    fields.version = OsdiVersion::V05;
    fields.unknown_nature = d.unknown_nature;
    fields.residual_nature = d.residual_nature;
    fields.noise_source_type = d.noise_source_type;
    fields.load_noise_params = d.load_noise_params;
    fields.module_flags = d.module_flags;
    fields.absdelay_count = d.absdelay_count;
    // The field is read only if the declared size covers all four of its bytes. Otherwise
    // transition_count stays zero.
    const size_t transitions_end =
        offsetof(OsdiDescriptorV05Later, transition_count) + sizeof(uint32_t);
    if (declared_size >= transitions_end)
        fields.transition_count = reinterpret_cast<const OsdiDescriptorV05Later &>(d).transition_count;
    return fields;
}

// Counts the entries whose flags contain the given bit. An entry flagged both ways counts toward
// both totals, so flags RESIST, RESIST|REACT and REACT give 2 resistive and 2 reactive.
uint32_t count_entries_with(const OsdiDescriptorV03 &d, uint32_t part) {
    uint32_t count = 0;
    for (uint32_t k = 0; k < d.num_jacobian_entries; ++k)
        count += (d.jacobian_entries[k].flags & part) != 0;
    return count;
}

// Nothing past load_jacobian_tran exists in a 0.3 descriptor, so nothing past it
// is read; the given-flag and write_jacobian_array routines stay null.
DescriptorFields read_v03(const OsdiDescriptorV03 &d) {
    DescriptorFields fields = read_shared(d);
    fields.version = OsdiVersion::V03;
    fields.num_resistive_jacobian_entries = count_entries_with(d, JACOBIAN_ENTRY_RESIST);
    fields.num_reactive_jacobian_entries = count_entries_with(d, JACOBIAN_ENTRY_REACT);
    return fields;
}

}  // namespace

// Any version other than V03 or V05 is read with the 0.4 layout. declared_size matters only for
// V05.
DescriptorFields read_descriptor(const void *descriptors, OsdiVersion version,
                                 uint32_t declared_size) {
    if (version == OsdiVersion::V03)
        return read_v03(*static_cast<const OsdiDescriptorV03 *>(descriptors));
    if (version == OsdiVersion::V05)
        return read_v05(*static_cast<const OsdiDescriptorV05 *>(descriptors), declared_size);
    return read_v04(*static_cast<const OsdiDescriptor *>(descriptors));
}

}  // namespace kelmon
