#include "descriptor.h"

namespace kelmon {
namespace {

DescriptorFields read_v04(const OsdiDescriptor &d) {
    return DescriptorFields{
        .num_nodes = d.num_nodes,
        .num_terminals = d.num_terminals,
        .num_jacobian_entries = d.num_jacobian_entries,
        .jacobian_entries = d.jacobian_entries,
        .num_collapsible = d.num_collapsible,
        .collapsible = d.collapsible,
        .collapsed_offset = d.collapsed_offset,
        .num_params = d.num_params,
        .param_opvar = d.param_opvar,
        .node_mapping_offset = d.node_mapping_offset,
        .num_states = d.num_states,
        .instance_size = d.instance_size,
        .model_size = d.model_size,
        .access = d.access,
        .setup_model = d.setup_model,
        .setup_instance = d.setup_instance,
        .eval = d.eval,
        .load_residual_resist = d.load_residual_resist,
        .load_residual_react = d.load_residual_react,
        .given_flag_model = d.given_flag_model,
        .given_flag_instance = d.given_flag_instance,
        .num_resistive_jacobian_entries = d.num_resistive_jacobian_entries,
        .num_reactive_jacobian_entries = d.num_reactive_jacobian_entries,
        .write_jacobian_array_resist = d.write_jacobian_array_resist,
        .write_jacobian_array_react = d.write_jacobian_array_react,
    };
}

}  // namespace

DescriptorFields read_descriptor(const void *descriptors, OsdiVersion version) {
    (void)version;  // 0.4 is the only layout read so far
    return read_v04(*static_cast<const OsdiDescriptor *>(descriptors));
}

}  // namespace kelmon
