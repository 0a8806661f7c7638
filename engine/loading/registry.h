// The process-wide registry of loaded models and the record kept per model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "osdi_abi.h"

namespace kelmon {

enum class OsdiVersion : uint32_t { V03 = 3, V04 = 4, V05 = 5 };

// Closes a dynamic library when the owning record goes away.
struct LibraryCloser {
    void operator()(void *library) const noexcept;
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// A node as the library describes it. Natures and disciplines come with OSDI 0.5
// (empty before, and where a reference leads nowhere).
struct NodeDescription {
    enum Text : uint32_t {
        NAME,
        UNITS,
        RESIDUAL_UNITS,
        DISCIPLINE,
        UNKNOWN_NATURE,
        RESIDUAL_NATURE,
        TEXT_COUNT
    };
    std::string texts[TEXT_COUNT];
    bool is_flow = false;  // the unknown is a branch flow, not a potential
};

// A noise source: its name, the node pair it sits between (OSDI_GROUND_NODE for
// ground) and its type (NOISE_WHITE, NOISE_FLICKER, NOISE_TABLE; OSDI_NO_INDEX
// before 0.5, whose libraries do not say).
struct NoiseSourceDescription {
    std::string name;
    OsdiNodePair nodes;
    uint32_t type;
};

// Everything later steps need from a model library, copied at load; immutable
// once registered.
struct LoadedOsdi {
    std::vector<std::string> sim_param_names;
    std::vector<char *> sim_param_name_ptrs;  // null-terminated, into sim_param_names
    std::vector<double> sim_param_values;
    std::vector<uint32_t> param_flags;
    std::vector<OsdiNodePair> resist_jac_pairs;
    std::vector<OsdiNodePair> react_jac_pairs;
    std::vector<OsdiNodePair> collapsible_pairs;
    std::vector<bool> resistive_mask;
    std::vector<std::string> param_names;
    std::vector<int32_t> node_mapping_template;
    std::vector<int32_t> voltage_map;
    uint32_t calc_flags[4] = {CALC_RESIST_RESIDUAL, CALC_REACT_RESIDUAL, CALC_RESIST_JACOBIAN,
                              CALC_REACT_JACOBIAN};
    OsdiSetupModelFn setup_model = nullptr;
    OsdiSetupInstanceFn setup_instance = nullptr;
    OsdiEvalFn eval = nullptr;
    OsdiLoadVectorFn load_residual_resist = nullptr;
    OsdiLoadVectorFn write_jacobian_array_resist = nullptr;
    OsdiAccessFn access = nullptr;
    OsdiGivenFlagFn given_flag_model = nullptr;
    OsdiGivenFlagFn given_flag_instance = nullptr;
    double temperature = 0.0;
    LibraryHandle library;
    size_t instance_size = 0;
    size_t model_size = 0;
    size_t node_mapping_offset = 0;
    size_t collapsed_offset = 0;
    OsdiLoadVectorFn load_residual_react = nullptr;
    OsdiLoadVectorFn write_jacobian_array_react = nullptr;
    size_t solution_len = 0;
    size_t num_nodes = 0;
    size_t num_states = 0;
    uint32_t analysis = 0;
    uint32_t num_terminals = 0;
    uint32_t num_nodes_u32 = 0;
    uint32_t num_resistive_jacobian_entries = 0;
    uint32_t num_reactive_jacobian_entries = 0;
    // How Jacobian values are read: 0.4 writes arrays, 0.3 stores through pointers
    // placed in the instance block (one per entry at jacobian_ptr_resist_offset, and
    // one at each reactive entry's react_ptr_off).
    OsdiVersion version = OsdiVersion::V04;
    size_t jacobian_ptr_resist_offset = 0;
    uint32_t num_jacobian_entries = 0;
    std::vector<uint32_t> resist_entries;     // descriptor indices of resistive entries
    std::vector<uint32_t> react_ptr_offsets;  // react_ptr_off of reactive entries, in order
    OsdiLoadJacobianFn load_jacobian_resist = nullptr;
    OsdiLoadJacobianScaledFn load_jacobian_react = nullptr;
    // Sparse outputs: the resistive entries, then two entries per node that a
    // collapse can give an equation of its own (every node of a collapsible pair).
    std::vector<uint32_t> collapse_equation_nodes;
    size_t sparse_resist_len = 0;
    size_t sparse_react_len = 0;
    // Operating-point variables (param_opvar entries after the parameters), and the
    // units and descriptions of parameters and operating-point variables, in that order.
    std::vector<std::string> opvar_names;
    std::vector<uint32_t> opvar_flags;
    std::vector<std::string> units;
    std::vector<std::string> descriptions;
    // Their other names (OSDI lists num_alias more after the first), in the same order.
    std::vector<std::vector<std::string>> aliases;
    // The module's own description of itself.
    std::string module_name;
    std::vector<NodeDescription> nodes;
    std::vector<NoiseSourceDescription> noise_sources;
    uint32_t module_flags = 0;
    // Voltage limiting: the limited right-hand sides, where set-up writes the state
    // indices, and why limiting is unavailable (empty when it is available).
    OsdiLoadVectorFn load_limit_rhs_resist = nullptr;
    OsdiLoadVectorFn load_limit_rhs_react = nullptr;
    size_t state_index_offset = 0;
    bool writes_state_indices = false;
    std::string limiting_problem;
    // Noise densities after an evaluation with CALC_NOISE; each source's power and
    // frequency exponent (0.5 only, null before).
    OsdiLoadNoiseFn load_noise = nullptr;
    OsdiLoadNoiseParamsFn load_noise_params = nullptr;
    // Where eval leaves the module's $bound_step (a double in the instance block), or
    // OSDI_NO_INDEX when it has none.
    uint32_t bound_step_offset = OSDI_NO_INDEX;
};

struct ModelRegistry {
    std::shared_mutex mutex;
    std::unordered_map<uint32_t, std::unique_ptr<LoadedOsdi>> models;
};

// OSDI_REGISTRY, created on first use.
ModelRegistry &osdi_registry();

// Calls use(entry) with the registry's read lock held for the whole call;
// entry is null for an unregistered id.
template <class Use>
auto with_model(uint32_t model_id, Use &&use) {
    ModelRegistry &registry = osdi_registry();
    std::shared_lock lock(registry.mutex);
    auto found = registry.models.find(model_id);
    const LoadedOsdi *entry = found == registry.models.end() ? nullptr : found->second.get();
    return use(entry);
}

// Hands out the next model id (NEXT_MODEL_ID, its own lock).
uint32_t take_model_id();

void register_model(uint32_t model_id, std::unique_ptr<LoadedOsdi> entry);

}  // namespace kelmon
