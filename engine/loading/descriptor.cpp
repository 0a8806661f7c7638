#include "descriptor.h"

namespace kelmon {
namespace {

// The fields both layouts share, at the same offsets.
template <class Descriptor>
DescriptorFields read_shared(const Descriptor &d) {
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
    fields.load_residual_resist = d.load_residual_resist;
    fields.load_residual_react = d.load_residual_react;
    fields.jacobian_ptr_resist_offset = d.jacobian_ptr_resist_offset;
    fields.load_jacobian_resist = d.load_jacobian_resist;
    fields.load_jacobian_react = d.load_jacobian_react;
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

DescriptorFields read_descriptor(const void *descriptors, OsdiVersion version) {
    if (version == OsdiVersion::V03)
        return read_v03(*static_cast<const OsdiDescriptorV03 *>(descriptors));
    return read_v04(*static_cast<const OsdiDescriptor *>(descriptors));
}

}  // namespace kelmon
