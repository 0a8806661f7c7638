// The one place where a model library's descriptor is read.
#pragma once

#include <cstdint>

#include "osdi_abi.h"
#include "registry.h"

namespace kelmon {

// The descriptor fields the engine uses, whatever interface version laid them out.
// A 0.3 descriptor has no given-flag or write_jacobian_array routines (null
// here) and hands Jacobian values over through pointers in the instance block.
struct DescriptorFields {
    OsdiVersion version;
    uint32_t num_nodes;
    uint32_t num_terminals;
    uint32_t num_jacobian_entries;
    const OsdiJacobianEntry *jacobian_entries;
    uint32_t num_collapsible;
    const OsdiNodePair *collapsible;
    uint32_t collapsed_offset;
    uint32_t num_params;
    uint32_t num_opvars;
    const OsdiParamOpvar *param_opvar;
    uint32_t node_mapping_offset;
    uint32_t num_states;
    uint32_t instance_size;
    uint32_t model_size;
    OsdiAccessFn access;
    OsdiSetupModelFn setup_model;
    OsdiSetupInstanceFn setup_instance;
    OsdiEvalFn eval;
    OsdiLoadNoiseFn load_noise;
    OsdiLoadVectorFn load_residual_resist;
    OsdiLoadVectorFn load_residual_react;
    OsdiGivenFlagFn given_flag_model;
    OsdiGivenFlagFn given_flag_instance;
    uint32_t num_resistive_jacobian_entries;
    uint32_t num_reactive_jacobian_entries;
    OsdiLoadVectorFn write_jacobian_array_resist;
    OsdiLoadVectorFn write_jacobian_array_react;
    uint32_t jacobian_ptr_resist_offset;
    OsdiLoadJacobianFn load_jacobian_resist;
    OsdiLoadJacobianScaledFn load_jacobian_react;
    const char *name;
    const OsdiNode *nodes;
    uint32_t num_noise_src;
    const OsdiNoiseSource *noise_sources;
    // 0.5 only (null or zero before): natures of nodes and residuals, noise source
    // types, what the module needs from its host.
    const OsdiNatureRef *unknown_nature;
    const OsdiNatureRef *residual_nature;
    const uint32_t *noise_source_type;
    OsdiLoadNoiseParamsFn load_noise_params;
    uint32_t module_flags;
    uint32_t absdelay_count;
    uint32_t transition_count;  // zero when the declared size does not reach it
    // Voltage limiting: where the instance keeps its state indices, the limited right-hand sides.
    uint32_t state_idx_off;
    OsdiLoadVectorFn load_limit_rhs_resist;
    OsdiLoadVectorFn load_limit_rhs_react;
    // Where eval leaves the largest time step the module asks for ($bound_step), a double
    // in the instance block; OSDI_NO_INDEX when the module never bounds its step.
    uint32_t bound_step_offset;
};

// The bytes of a 0.5 descriptor the engine reads; a library declaring less is refused.
inline constexpr uint32_t V05_DESCRIPTOR_SIZE = sizeof(OsdiDescriptorV05);

// Reads element 0 of the library's descriptor array for the given version; a 0.5
// descriptor's declared size says which of its later fields exist.
DescriptorFields read_descriptor(const void *descriptors, OsdiVersion version,
                                 uint32_t declared_size);

}  // namespace kelmon
