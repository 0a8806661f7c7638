/*
 * Sets a device up through the library's own functions: the given parameters are written through
 * its accessor and marked given, `setup_model` and then `setup_instance` run with the device's row
 * as seed, and their error lists go into a log shared by the threads of a batch. The instance's
 * node mapping is then rewritten with the collapsed pairs merged. `setup_device` runs both
 * set-ups; `setup_instance_block` runs only the instance part over a model block already set up.
 * In each, the parameters of a kind are written before that kind's set-up call reads them.
 */
#include "setup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "../loading/collapse.h"

namespace kelmon {
namespace {

// Out-of-range values are clamped before the cast, since casting a double outside int32 is
// undefined: 3e9 gives 2147483647 and -2.7 gives -2. NaN never reaches here because `settable`
// rejects it first.
int32_t to_int_parameter(double value) {
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);  // truncates toward zero
}

// Writes one parameter's value through the library's accessor and marks it given.
void apply_parameter(const LoadedOsdi &entry, uint32_t id, double value,
                     unsigned char *model_data, unsigned char *instance_data, bool instance_kind) {
    const uint32_t access_flags =
        instance_kind ? ACCESS_FLAG_SET | ACCESS_FLAG_INSTANCE : ACCESS_FLAG_SET;
    void *storage = entry.access(instance_data, model_data, id, access_flags);
    // A null storage pointer skips the parameter entirely, so it is not marked given either.
    if (storage == nullptr) return;
    // Integer parameters occupy an int32 in the block and real ones a double, so the width written
    // depends on the type flag.
    if ((entry.param_flags[id] & PARA_TY_MASK) == PARA_TY_INT) {
        int32_t stored = to_int_parameter(value);
        std::memcpy(storage, &stored, sizeof stored);
    } else {
        std::memcpy(storage, &value, sizeof value);
    }
    if (instance_kind)
        entry.given_flag_instance(instance_data, id);
    else
        entry.given_flag_model(model_data, id);
}

// NaN means not given and leaves the library's default in place. String parameters are never set
// from a double.
bool settable(uint32_t flags, uint32_t kind, double value) {
    return (flags & PARA_KIND_MASK) == kind && !std::isnan(value) &&
           (flags & PARA_TY_MASK) != PARA_TY_STR;
}

// Writes every given parameter of one kind through the library's accessor, the overrides'
// after the row's.
void apply_parameters(const LoadedOsdi &entry, const double *params, size_t params_count,
                      unsigned char *model_data, unsigned char *instance_data, uint32_t kind,
                      const ParameterOverrides *overrides) {
    const bool instance_kind = kind == PARA_KIND_INST;
    // Row values past the model's parameter count are ignored. A short row leaves the remaining
    // parameters at their defaults.
    size_t count = std::min(params_count, entry.param_flags.size());
    for (size_t i = 0; i < count; ++i)
        if (settable(entry.param_flags[i], kind, params[i]))
            apply_parameter(entry, static_cast<uint32_t>(i), params[i], model_data,
                            instance_data, instance_kind);
    // Overrides are written after the row, so an override of the same id wins. Ids outside the
    // model are skipped.
    if (overrides == nullptr) return;
    for (size_t k = 0; k < overrides->count; ++k) {
        const uint32_t id = overrides->params[k];
        if (id < entry.param_flags.size() &&
            settable(entry.param_flags[id], kind, overrides->values[k]))
            apply_parameter(entry, id, overrides->values[k], model_data, instance_data,
                            instance_kind);
    }
}

// Merges the pairs the device's setup_instance marked and writes the result
// as the instance's node mapping, ground as the slot past the last node.
void write_collapsed_mapping(const LoadedOsdi &entry, unsigned char *instance_data,
                             EvalScratch &scratch) {
    std::vector<int32_t> &node_map = scratch.collapse_buf;
    node_map.assign(entry.node_mapping_template.begin(), entry.node_mapping_template.end());
    const unsigned char *collapsed = instance_data + entry.collapsed_offset;
    // `setup_instance` leaves one byte per collapsible pair in the instance block. Each nonzero
    // byte merges that pair's two nodes.
    for (size_t k = 0; k < entry.collapsible_pairs.size(); ++k)
        if (collapsed[k] != 0)
            merge_collapsed_pair(node_map, entry.collapsible_pairs[k].node_1,
                                 entry.collapsible_pairs[k].node_2);
    unsigned char *mapping = instance_data + entry.node_mapping_offset;
    for (size_t j = 0; j < node_map.size(); ++j) {
        // With 4 nodes, a node merged into ground maps to slot 4, the one past the last node.
        uint32_t slot =
            node_map[j] == GROUND_SLOT ? entry.num_nodes_u32 : static_cast<uint32_t>(node_map[j]);
        std::memcpy(mapping + j * sizeof slot, &slot, sizeof slot);
    }
}

// A model's random functions draw from this seed: the device's row in its batch, so
// that a row draws the same values on every call, stateless or prepared.
uint32_t entity_seed_of(size_t device) {
    return static_cast<uint32_t>(device);
}

struct ErrorListFree {
    void operator()(OsdiInitError *errors) const noexcept { std::free(errors); }
};

// The library allocated the list with the C allocator for its caller to free.
void take_init_errors(const OsdiInitInfo &info, SetupErrorLog *log, size_t device) {
    // The list is owned from here on, so it is freed on every return, including when there is no
    // log or no error.
    std::unique_ptr<OsdiInitError, ErrorListFree> list(info.errors);
    if (list == nullptr || log == nullptr || info.num_errors == 0) return;
    // Devices of a batch may set up in parallel and append to the same log, so appends are
    // serialized.
    std::lock_guard lock(log->mutex);
    for (uint32_t k = 0; k < info.num_errors; ++k)
        log->errors.push_back({device, list.get()[k].code, list.get()[k].parameter_id});
}

}  // namespace

// A stable sort groups the errors by device while keeping each device's model errors ahead of its
// instance errors. The rvalue qualifier means the log is consumed.
std::vector<SetupError> SetupErrorLog::sorted() && {
    std::stable_sort(errors.begin(), errors.end(),
                     [](const SetupError &a, const SetupError &b) { return a.device < b.device; });
    return std::move(errors);
}

double read_parameter_storage(const void *storage, uint32_t flags) {
    const uint32_t type = flags & PARA_TY_MASK;
    // Null storage and string parameters read back as NaN. An int32 converts to double exactly.
    if (storage == nullptr || type == PARA_TY_STR) return std::numeric_limits<double>::quiet_NaN();
    if (type == PARA_TY_INT) {
        int32_t value;
        std::memcpy(&value, storage, sizeof value);
        return value;
    }
    double value;
    std::memcpy(&value, storage, sizeof value);
    return value;
}

OsdiSimParas sim_paras_of(const LoadedOsdi &entry) {
    return OsdiSimParas{const_cast<char **>(entry.sim_param_name_ptrs.data()),
                        const_cast<double *>(entry.sim_param_values.data()), nullptr, nullptr};
}

void setup_device(const LoadedOsdi &entry, const double *params, size_t params_count,
                  unsigned char *model_data, unsigned char *instance_data, EvalScratch &scratch,
                  SetupErrorLog *log, size_t device, const ParameterOverrides *overrides) {
    OsdiSimParas paras = sim_paras_of(entry);
    apply_parameters(entry, params, params_count, model_data, instance_data, PARA_KIND_MODEL,
                     overrides);
    OsdiInitInfo model_info{};
    model_info.entity_seed = entity_seed_of(device);
    // The model-kind parameters are written just before this call, so it sees them. Errors are
    // collected after each of the two set-ups.
    entry.setup_model(nullptr, model_data, &paras, &model_info);
    take_init_errors(model_info, log, device);
    setup_instance_block(entry, params, params_count, model_data, instance_data, scratch, log,
                         device, overrides);
}

void setup_instance_block(const LoadedOsdi &entry, const double *params, size_t params_count,
                          unsigned char *model_data, unsigned char *instance_data,
                          EvalScratch &scratch, SetupErrorLog *log, size_t device,
                          const ParameterOverrides *overrides) {
    // The instance's mapping holds the unmerged template while `setup_instance` runs; the
    // collapsed mapping replaces it afterwards.
    std::memcpy(instance_data + entry.node_mapping_offset, entry.node_mapping_template.data(),
                entry.node_mapping_template.size() * sizeof(int32_t));
    OsdiSimParas paras = sim_paras_of(entry);
    apply_parameters(entry, params, params_count, model_data, instance_data, PARA_KIND_INST,
                     overrides);
    OsdiInitInfo instance_info{};
    instance_info.entity_seed = entity_seed_of(device);
    // Temperature and terminal count come from the entry, so they are the same for every device.
    entry.setup_instance(nullptr, instance_data, model_data, entry.temperature, entry.num_terminals,
                         &paras, &instance_info);
    take_init_errors(instance_info, log, device);
    // This must follow `setup_instance`, because that call sets the collapse bytes read here.
    write_collapsed_mapping(entry, instance_data, scratch);
}

}  // namespace kelmon
