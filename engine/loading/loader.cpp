// Opening, checking and registering a model library. The checks run in a
// fixed order and the first failure ends the load; ids are taken only once
// everything has passed, so a failed load leaves no trace but its message.
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "descriptor.h"
#include "last_error.h"
#include "library_file.h"
#include "limit_table.h"
#include "registry.h"
#include "structure.h"
#include "utf8.h"

namespace kelmon {
namespace {

// Check is empty when a step passes and holds the first failure otherwise; every caller below
// returns a filled Check at once, so no later step runs after a failure.
struct LoadFailure {
    std::string message;
    bool to_last_error = true;  // three library-shape failures only print
};
using Check = std::optional<LoadFailure>;

// Drops every message the model logs. Its address is also the marker silence_model_log compares
// the library's log slot against, so a second load of the same library finds the slot already set
// and writes nothing.
void discard_model_log(void *, char *, uint32_t) {}
// Answers 0 for any block and id; resolve_routines installs it in place of a null given-flag
// routine, so callers never have to test those pointers for null.
uint32_t given_flag_fallback(void *, uint32_t) {
    return 0;
}

// dlerror hands back the pending message and clears it. When nothing is pending, as when a symbol
// exists but its value is null, the given text is used instead, so a failure message is never
// empty.
std::string take_dlerror(const char *when_silent) {
    const char *text = ::dlerror();
    return decode_utf8_lossy(text != nullptr ? text : when_silent);
}

// Clearing the error first means a following take_dlerror reports this lookup and not an earlier,
// unrelated one.
void *find_symbol(void *library, const char *name) {
    ::dlerror();
    return ::dlsym(library, name);
}

// With count 0 the arrays may be null and nothing is copied. Otherwise each name must be non-null,
// non-empty and unique and each value finite; names {"gmin","gmin"} fail on the second. The names
// and values vectors grow together, so index i in one matches index i in the other.
Check copy_sim_params(const char *const *names, const double *values, size_t count,
                      LoadedOsdi &entry) {
    if (count != 0 && (names == nullptr || values == nullptr))
        return LoadFailure{"OSDI: missing simulator parameter arrays"};
    for (size_t i = 0; i < count; ++i) {
        if (names[i] == nullptr || !std::isfinite(values[i]))
            return LoadFailure{"OSDI: invalid simulator parameter"};
        std::string_view name = names[i];
        bool seen = false;
        // A linear scan over the names kept so far, so the whole copy costs time quadratic in
        // count.
        for (const std::string &kept : entry.sim_param_names) seen = seen || kept == name;
        if (name.empty() || seen)
            return LoadFailure{"OSDI: empty or duplicate simulator parameter name"};
        entry.sim_param_names.emplace_back(name);
        entry.sim_param_values.push_back(values[i]);
    }
    return std::nullopt;
}

// Analysis values 0, 1 and 2 pass. A NaN temperature fails isfinite, and !(t > 0) rejects 0 and
// negative values. The version must equal one of the three enum values, so 6 fails with "unknown
// version 6".
Check check_settings(uint32_t version, double temperature, uint32_t analysis) {
    if (analysis > 2) return LoadFailure{"OSDI: unknown analysis mode"};
    if (!std::isfinite(temperature) || !(temperature > 0.0))
        return LoadFailure{"OSDI: temperature must be finite and positive (kelvin)"};
    if (version != static_cast<uint32_t>(OsdiVersion::V05) &&
        version != static_cast<uint32_t>(OsdiVersion::V04) &&
        version != static_cast<uint32_t>(OsdiVersion::V03))
        return LoadFailure{concat("OSDI: unknown version ", version)};
    return std::nullopt;
}

Check check_path(const char *path) {
    if (path == nullptr) return LoadFailure{"OSDI: path is null"};
    if (!is_valid_utf8(path)) return LoadFailure{"OSDI: path is not valid UTF-8"};
    return std::nullopt;
}

// library_file_problem runs before dlopen, so a file that cannot be a complete library is refused
// with a plain reason rather than the loader's text. Messages quote the caller's path, not the
// rewritten one. RTLD_LAZY defers binding each function until its first call. entry.library owns
// the handle from here on.
Check open_library(const std::string &path, LoadedOsdi &entry) {
    const std::string file = loader_path(path);
    if (std::optional<std::string> problem = library_file_problem(file))
        return LoadFailure{concat("OSDI load error for '", path, "': ", *problem)};
    entry.library.reset(::dlopen(file.c_str(), RTLD_LAZY));
    if (!entry.library)
        return LoadFailure{
            concat("OSDI load error for '", path,
                   "': ", take_dlerror("dlopen failed, but system did not report the error"))};
    return std::nullopt;
}

// On success the descriptor address is written through the out parameter; no field is read here.
Check find_descriptors(void *library, const void *&descriptors) {
    descriptors = find_symbol(library, "OSDI_DESCRIPTORS");
    if (descriptors == nullptr)
        return LoadFailure{concat("OSDI missing descriptor symbol: ",
                                  take_dlerror("OSDI_DESCRIPTORS resolves to null"))};
    return std::nullopt;
}

// A library built for another interface version has a descriptor of another
// shape: reading it with this layout would run off its end. Compiled models
// export their version, so refuse them before any field is read.
Check check_version_symbols(void *library, const std::string &path, OsdiVersion version) {
    // A library that exports neither symbol, or only one, passes: its descriptor is then read with
    // the layout of the requested version. Requesting 4 from a library that exports 0 and 5 fails
    // with "implements OSDI 0.5, not 0.4".
    auto *major = static_cast<const uint32_t *>(find_symbol(library, "OSDI_VERSION_MAJOR"));
    auto *minor = static_cast<const uint32_t *>(find_symbol(library, "OSDI_VERSION_MINOR"));
    if (major == nullptr || minor == nullptr) return std::nullopt;
    const uint32_t requested_minor = static_cast<uint32_t>(version);  // V03 = 3, ... V05 = 5
    if (*major == 0 && *minor == requested_minor) return std::nullopt;
    return LoadFailure{concat("OSDI: library '", path, "' implements OSDI ", *major, ".", *minor,
                              ", not 0.", requested_minor)};
}

std::string text_or_empty(const char *text) {
    return text != nullptr ? decode_utf8_lossy(text) : std::string();
}

// A 0.5 descriptor may grow with every revision of the interface: the library says
// how large its own is, and everything kelmon reads must lie within that.
Check check_descriptor_size(void *library, const std::string &path, OsdiVersion version,
                            uint32_t &declared_size) {
    // For 0.3 and 0.4 the size stays 0 and read_descriptor receives that 0.
    if (version != OsdiVersion::V05) return std::nullopt;
    auto *size = static_cast<const uint32_t *>(find_symbol(library, "OSDI_DESCRIPTOR_SIZE"));
    if (size == nullptr)
        return LoadFailure{concat("OSDI: library '", path, "' declares no OSDI_DESCRIPTOR_SIZE")};
    declared_size = *size;
    // A larger size than kelmon's 0.5 layout is accepted; only a smaller one is refused.
    if (declared_size < V05_DESCRIPTOR_SIZE)
        return LoadFailure{concat("OSDI: library '", path, "' declares a ", declared_size,
                                  "-byte descriptor; OSDI 0.5 descriptors have at least ",
                                  V05_DESCRIPTOR_SIZE)};
    return std::nullopt;
}

// Each of these needs a transient host that calls the module between time steps or
// keeps signals over time; evaluated without one, the module would compute wrong values.
Check check_hosted_features(const DescriptorFields &fields) {
    // The checks run in the order shown and only the first hit is reported, so a module with both
    // absolute delays and hidden state is refused for its delays.
    const std::string module = concat("OSDI: module '", text_or_empty(fields.name), "' ");
    const char *not_hosted = ", which kelmon does not host";
    if (fields.absdelay_count != 0)
        return LoadFailure{concat(module, "uses ", fields.absdelay_count,
                                  " absolute delays (absdelay)", not_hosted)};
    if (fields.transition_count != 0)
        return LoadFailure{concat(module, "uses ", fields.transition_count,
                                  " transition filters", not_hosted)};
    if (fields.module_flags & MODULE_HAS_HIDDEN_STATE)
        return LoadFailure{concat(module, "keeps hidden state", not_hosted)};
    if (fields.module_flags & MODULE_NEEDS_INITIAL_STEP)
        return LoadFailure{concat(module, "needs a call at the initial time step", not_hosted)};
    if (fields.module_flags & MODULE_NEEDS_FINAL_STEP)
        return LoadFailure{concat(module, "needs a call at the final time step", not_hosted)};
    return std::nullopt;
}

Check check_residual_routines(const DescriptorFields &fields) {
    if (fields.load_residual_resist == nullptr)
        return LoadFailure{"OSDI: load_residual_resist fn is null", false};
    if (fields.version == OsdiVersion::V03) {
        if (fields.load_jacobian_resist == nullptr)
            return LoadFailure{"OSDI: load_jacobian_resist fn is null", false};
    } else if (fields.write_jacobian_array_resist == nullptr) {
        return LoadFailure{"OSDI: write_jacobian_array_resist fn is null", false};
    }
    return std::nullopt;
}

// The names after a parameter's first: a null one (which a library should not hand out)
// is left out rather than read.
std::vector<std::string> alias_names(const OsdiParamOpvar &param) {
    std::vector<std::string> names;
    if (param.name == nullptr) return names;
    // name[0] is the primary name, so aliases are name[1] through name[num_alias]; num_alias 2
    // reads name[1] and name[2]. The k != 0 test ends the loop if k wraps past UINT32_MAX.
    for (uint32_t k = 1; k <= param.num_alias && k != 0; ++k)
        if (param.name[k] != nullptr) names.push_back(text_or_empty(param.name[k]));
    return names;
}

// param_opvar holds the num_params parameters first and the opvars after them. Flags and names go
// to separate per-kind tables, while units, descriptions and aliases are one table over both, so
// opvar j sits at index num_params + j there.
void build_param_tables(const DescriptorFields &fields, LoadedOsdi &entry) {
    for (uint32_t i = 0; i < fields.num_params; ++i) {
        const OsdiParamOpvar &param = fields.param_opvar[i];
        entry.param_flags.push_back(param.flags);
        entry.param_names.push_back(text_or_empty(param.name != nullptr ? param.name[0] : nullptr));
    }
    // Adding in 64 bits keeps two large 32-bit counts from wrapping to a small end.
    const uint64_t described = uint64_t{fields.num_params} + fields.num_opvars;
    for (uint64_t i = fields.num_params; i < described; ++i) {
        const OsdiParamOpvar &opvar = fields.param_opvar[i];
        entry.opvar_flags.push_back(opvar.flags);
        entry.opvar_names.push_back(text_or_empty(opvar.name != nullptr ? opvar.name[0] : nullptr));
    }
    for (uint64_t i = 0; i < described; ++i) {
        entry.units.push_back(text_or_empty(fields.param_opvar[i].units));
        entry.descriptions.push_back(text_or_empty(fields.param_opvar[i].description));
        entry.aliases.push_back(alias_names(fields.param_opvar[i]));
    }
}

// Every device of a model has the same number of sparse entries, whichever of
// its nodes its parameters collapse.
void build_sparse_layout(uint32_t num_nodes, LoadedOsdi &entry) {
    // Node indices at or past num_nodes, such as OSDI_GROUND_NODE, are skipped, so only real nodes
    // are listed as collapsible.
    std::vector<bool> may_collapse(num_nodes, false);
    for (const OsdiNodePair &pair : entry.collapsible_pairs)
        for (uint32_t node : {pair.node_1, pair.node_2})
            if (node < num_nodes) may_collapse[node] = true;
    for (uint32_t j = 0; j < num_nodes; ++j)
        if (may_collapse[j]) entry.collapse_equation_nodes.push_back(j);
    // Each collapsible node adds two resistive slots. With 5 resistive pairs and collapsible pairs
    // (0,1) and (1,ground), nodes 0 and 1 are listed, giving 5 + 2·2 = 9.
    entry.sparse_resist_len =
        entry.resist_jac_pairs.size() + 2 * entry.collapse_equation_nodes.size();
    entry.sparse_react_len = entry.react_jac_pairs.size();
}

// An entry flagged both resistive and reactive is added to both lists; resist_entries keeps its
// index k in descriptor order.
void build_node_tables(const DescriptorFields &fields, LoadedOsdi &entry) {
    for (uint32_t k = 0; k < fields.num_jacobian_entries; ++k) {
        const OsdiJacobianEntry &jac = fields.jacobian_entries[k];
        if (jac.flags & JACOBIAN_ENTRY_RESIST) {
            entry.resist_jac_pairs.push_back(jac.nodes);
            entry.resist_entries.push_back(k);
        }
        if (jac.flags & JACOBIAN_ENTRY_REACT) {
            entry.react_jac_pairs.push_back(jac.nodes);
            entry.react_ptr_offsets.push_back(jac.react_ptr_off);
        }
    }
    entry.collapsible_pairs.assign(fields.collapsible, fields.collapsible + fields.num_collapsible);
    // Both maps start as identity; voltage_map gets one extra -1 slot, giving it num_nodes + 1
    // entries, the same count as solution_len.
    for (uint32_t j = 0; j < fields.num_nodes; ++j) {
        entry.node_mapping_template.push_back(static_cast<int32_t>(j));
        entry.voltage_map.push_back(static_cast<int32_t>(j));
    }
    entry.voltage_map.push_back(-1);
    // A node counts as resistive when it is the first node of a resistive Jacobian pair or either
    // member of a collapsible pair.
    entry.resistive_mask.assign(fields.num_nodes, false);
    auto mark = [&](uint32_t node) {
        if (node < fields.num_nodes) entry.resistive_mask[node] = true;
    };
    for (const OsdiNodePair &pair : entry.resist_jac_pairs) mark(pair.node_1);
    for (const OsdiNodePair &pair : entry.collapsible_pairs) {
        mark(pair.node_1);
        mark(pair.node_2);
    }
    // Runs last because it reads collapsible_pairs and resist_jac_pairs filled above.
    build_sparse_layout(fields.num_nodes, entry);
}

// Runs only after check_instance_layout has passed, so every offset copied into the entry lies
// within instance_size.
void copy_descriptor(const DescriptorFields &fields, LoadedOsdi &entry) {
    entry.setup_model = fields.setup_model;
    entry.setup_instance = fields.setup_instance;
    entry.eval = fields.eval;
    entry.load_residual_resist = fields.load_residual_resist;
    entry.write_jacobian_array_resist = fields.write_jacobian_array_resist;
    entry.access = fields.access;
    entry.given_flag_model = fields.given_flag_model;
    entry.given_flag_instance = fields.given_flag_instance;
    entry.instance_size = fields.instance_size;
    entry.model_size = fields.model_size;
    entry.node_mapping_offset = fields.node_mapping_offset;
    entry.collapsed_offset = fields.collapsed_offset;
    entry.load_residual_react = fields.load_residual_react;
    entry.write_jacobian_array_react = fields.write_jacobian_array_react;
    entry.solution_len = size_t{fields.num_nodes} + 1;
    entry.num_nodes = fields.num_nodes;
    entry.num_states = fields.num_states;
    entry.num_terminals = fields.num_terminals;
    entry.num_nodes_u32 = fields.num_nodes;
    entry.num_resistive_jacobian_entries = fields.num_resistive_jacobian_entries;
    entry.num_reactive_jacobian_entries = fields.num_reactive_jacobian_entries;
    entry.version = fields.version;
    entry.jacobian_ptr_resist_offset = fields.jacobian_ptr_resist_offset;
    entry.num_jacobian_entries = fields.num_jacobian_entries;
    entry.load_jacobian_resist = fields.load_jacobian_resist;
    entry.load_jacobian_react = fields.load_jacobian_react;
    entry.load_noise = fields.load_noise;
    entry.load_noise_params = fields.load_noise_params;
    entry.bound_step_offset = fields.bound_step_offset;
}

// A 0.3 evaluation places Jacobian pointers inside the instance block; every
// one of them must lie inside it.
Check check_jacobian_pointer_layout(const DescriptorFields &fields) {
    // Example: offset 200 and 10 entries end at 200 + 8·10 = 280, which needs instance_size ≥ 280.
    // With no entries the array check is skipped. 64-bit sums cannot wrap.
    const uint64_t pointer = sizeof(double *);
    uint64_t array_end =
        uint64_t{fields.jacobian_ptr_resist_offset} + pointer * fields.num_jacobian_entries;
    if (fields.num_jacobian_entries != 0 && array_end > fields.instance_size)
        return LoadFailure{concat("OSDI: Jacobian pointer array (offset ",
                                  fields.jacobian_ptr_resist_offset, ", ",
                                  fields.num_jacobian_entries, " entries) does not fit in the ",
                                  fields.instance_size, "-byte instance data block")};
    for (uint32_t k = 0; k < fields.num_jacobian_entries; ++k) {
        const OsdiJacobianEntry &jac = fields.jacobian_entries[k];
        // Only entries flagged reactive carry a pointer slot; each needs its 8 bytes inside the
        // block.
        if ((jac.flags & JACOBIAN_ENTRY_REACT) &&
            uint64_t{jac.react_ptr_off} + pointer > fields.instance_size)
            return LoadFailure{concat("OSDI: reactive Jacobian pointer of entry ", k, " (offset ",
                                      jac.react_ptr_off, ") does not fit in the ",
                                      fields.instance_size, "-byte instance data block")};
    }
    return std::nullopt;
}

// Set-up writes the node mapping and reads the collapsed flags at the
// descriptor's offsets; a descriptor whose offsets point past the instance
// block would make every set-up write outside memory we allocated.
Check check_instance_layout(const DescriptorFields &fields) {
    // Each node's mapping slot is 4 bytes: offset 64 with 3 nodes ends at 76.
    uint64_t mapping_end = uint64_t{fields.node_mapping_offset} + 4 * uint64_t{fields.num_nodes};
    if (fields.num_nodes != 0 && mapping_end > fields.instance_size)
        return LoadFailure{concat("OSDI: node mapping array (offset ", fields.node_mapping_offset,
                                  ", ", fields.num_nodes, " nodes) does not fit in the ",
                                  fields.instance_size, "-byte instance data block")};
    // One byte per collapsible pair.
    uint64_t flags_end = uint64_t{fields.collapsed_offset} + fields.num_collapsible;
    if (fields.num_collapsible != 0 && flags_end > fields.instance_size)
        return LoadFailure{concat("OSDI: collapsed flags (offset ", fields.collapsed_offset, ", ",
                                  fields.num_collapsible, " pairs) do not fit in the ",
                                  fields.instance_size, "-byte instance data block")};
    // The time-taking evaluations read the step bound back from there.
    if (fields.bound_step_offset != OSDI_NO_INDEX &&
        uint64_t{fields.bound_step_offset} + sizeof(double) > fields.instance_size)
        return LoadFailure{concat("OSDI: the bound step (offset ", fields.bound_step_offset,
                                  ") does not fit in the ", fields.instance_size,
                                  "-byte instance data block")};
    // Only 0.3 places Jacobian pointers in the instance block, so only 0.3 gets that check.
    if (fields.version == OsdiVersion::V03) return check_jacobian_pointer_layout(fields);
    return std::nullopt;
}

// Looks up the named export only when the descriptor's routine is null, then converts the symbol
// to the field's own function-pointer type. A present routine is never replaced.
template <class Routine>
Check resolve_fallback(void *library, Routine &routine, const char *fallback_name) {
    if (routine != nullptr) return std::nullopt;
    void *symbol = find_symbol(library, fallback_name);
    if (symbol == nullptr)
        return LoadFailure{concat("OSDI missing '", fallback_name,
                                  "': ", take_dlerror("symbol resolves to null"))};
    routine = reinterpret_cast<Routine>(symbol);
    return std::nullopt;
}

// The given-flag routines cannot fail; the three others are resolved in order and the first
// missing one ends the load.
Check resolve_routines(void *library, LoadedOsdi &entry) {
    if (entry.given_flag_model == nullptr) entry.given_flag_model = given_flag_fallback;
    if (entry.given_flag_instance == nullptr) entry.given_flag_instance = given_flag_fallback;
    if (Check failed = resolve_fallback(library, entry.setup_model, "setup_model_0")) return failed;
    if (Check failed = resolve_fallback(library, entry.setup_instance, "setup_instance_0"))
        return failed;
    return resolve_fallback(library, entry.eval, "eval_0");
}

// Loading a library again shares the image a running evaluation may be using:
// store only when the logger is not ours yet, so that a repeated load writes nothing.
void silence_model_log(void *library) {
    // osdi_log is a variable holding a function pointer, so the symbol's address is the slot to
    // overwrite.
    auto *log_slot = static_cast<OsdiLogFn *>(find_symbol(library, "osdi_log"));
    if (log_slot != nullptr && *log_slot != discard_model_log) *log_slot = discard_model_log;
}

// The descriptor is only read after the version and size checks, since a wrong layout would read
// past its end. The tables are built into the entry before the access and layout checks; if those
// fail the caller discards the entry. A limiting problem is stored, not returned, so the load
// still succeeds.
Check open_and_read(const std::string &path, OsdiVersion version, LoadedOsdi &entry) {
    if (Check failed = open_library(path, entry)) return failed;
    void *library = entry.library.get();
    const void *descriptors = nullptr;
    if (Check failed = find_descriptors(library, descriptors)) return failed;
    if (Check failed = check_version_symbols(library, path, version)) return failed;
    uint32_t declared_size = 0;
    if (Check failed = check_descriptor_size(library, path, version, declared_size)) return failed;
    DescriptorFields fields = read_descriptor(descriptors, version, declared_size);
    if (Check failed = check_hosted_features(fields)) return failed;
    if (Check failed = check_residual_routines(fields)) return failed;
    build_param_tables(fields, entry);
    build_node_tables(fields, entry);
    build_structure_tables(fields, library, entry);
    if (fields.access == nullptr) return LoadFailure{"OSDI: access fn is null", false};
    if (Check failed = check_instance_layout(fields)) return failed;
    copy_descriptor(fields, entry);
    // After copy_descriptor, since it patches the entry's copied routines, not the descriptor.
    if (Check failed = resolve_routines(library, entry)) return failed;
    silence_model_log(library);
    entry.limiting_problem = fill_limit_table(library, fields, entry);
    return std::nullopt;
}

// Parameters, settings and path are checked before anything is opened. The name pointers are
// collected only after every name has been added, so sim_param_names no longer grows and each
// pointer stays valid; the list ends with a null.
Check prepare_model(const char *path, uint32_t version, double temperature, uint32_t analysis,
                    const char *const *names, const double *values, size_t count,
                    LoadedOsdi &entry) {
    if (Check failed = copy_sim_params(names, values, count, entry)) return failed;
    if (Check failed = check_settings(version, temperature, analysis)) return failed;
    if (Check failed = check_path(path)) return failed;
    entry.temperature = temperature;
    entry.analysis = analysis;
    if (Check failed = open_and_read(path, static_cast<OsdiVersion>(version), entry)) return failed;
    for (std::string &name : entry.sim_param_names)
        entry.sim_param_name_ptrs.push_back(name.data());
    entry.sim_param_name_ptrs.push_back(nullptr);
    return std::nullopt;
}

// A quiet load's caller raises the reason itself, so every reason goes to the last
// error and none is printed; a loud load keeps the engine's printing as it always was.
void report_failure(LoadFailure failed, bool quiet) {
    if (quiet)
        remember_last_error(std::move(failed.message));
    else if (failed.to_last_error)
        set_last_error(std::move(failed.message));
    else
        write_stderr_line(failed.message);
}

// On failure the metadata is value-initialized and the entry is dropped. On success the entry is
// moved into the registry under the new id.
ModelMetadata load_model(const char *path, uint32_t version, double temperature, uint32_t analysis,
                         const char *const *names, const double *values, size_t count,
                         bool quiet) {
    auto entry = std::make_unique<LoadedOsdi>();
    if (Check failed =
            prepare_model(path, version, temperature, analysis, names, values, count, *entry)) {
        report_failure(std::move(*failed), quiet);
        return ModelMetadata{};  // the entry's destructor closes the library
    }
    ModelMetadata loaded{};
    loaded.num_pins = entry->num_terminals;
    loaded.num_nodes = entry->num_nodes;
    // Counts parameters only; opvars are not included.
    loaded.num_params = entry->param_flags.size();
    loaded.num_states = entry->num_states;
    // Echoes the version the caller asked for.
    loaded.osdi_version = version;
    loaded.model_id = take_model_id();
    loaded.success = true;
    register_model(loaded.model_id, std::move(entry));
    return loaded;
}

// Opens the library only to read its version symbols: the same file checks as a
// load, nothing registered, nothing printed.
uint32_t declared_version(const char *path) {
    // Returns 0 for a bad path, a file that does not open, a missing symbol or a major version
    // other than 0; otherwise the minor version. The library closes when probe goes out of scope.
    if (check_path(path)) return 0;
    LoadedOsdi probe;
    if (open_library(path, probe)) return 0;
    auto *major = static_cast<const uint32_t *>(find_symbol(probe.library.get(), "OSDI_VERSION_MAJOR"));
    auto *minor = static_cast<const uint32_t *>(find_symbol(probe.library.get(), "OSDI_VERSION_MINOR"));
    if (major == nullptr || minor == nullptr || *major != 0) return 0;
    return *minor;
}

}  // namespace
}  // namespace kelmon

// guard_boundary receives the entry point's name and the value 0 to return in its place.
KELMON_API uint32_t osdi_library_declared_version(const char *path) {
    return kelmon::guard_boundary("osdi_library_declared_version", uint32_t{0},
                                  [&] { return kelmon::declared_version(path); });
}

KELMON_API ModelMetadata load_osdi_library_with_simparams(const char *path, uint32_t version,
                                                          double temperature, uint32_t analysis,
                                                          const char *const *names,
                                                          const double *values, size_t count) {
    return kelmon::guard_boundary("load_osdi_library", ModelMetadata{}, [&] {
        return kelmon::load_model(path, version, temperature, analysis, names, values, count,
                                  false);
    });
}

KELMON_API ModelMetadata load_osdi_library_quietly(const char *path, uint32_t version,
                                                   double temperature, uint32_t analysis,
                                                   const char *const *names, const double *values,
                                                   size_t count) {
    return kelmon::guard_boundary("load_osdi_library_quietly", ModelMetadata{}, [&] {
        return kelmon::load_model(path, version, temperature, analysis, names, values, count,
                                  true);
    });
}

// The shorter entry points fill in 300 K, analysis 1 and no simulator parameters, and all load
// loudly.
KELMON_API ModelMetadata load_osdi_library(const char *path, uint32_t version) {
    return load_osdi_library_with_simparams(path, version, 300.0, 1, nullptr, nullptr, 0);
}

KELMON_API ModelMetadata load_osdi_library_at_temperature(const char *path, uint32_t version,
                                                          double temperature) {
    return load_osdi_library_with_simparams(path, version, temperature, 1, nullptr, nullptr, 0);
}

KELMON_API ModelMetadata load_osdi_library_with_analysis(const char *path, uint32_t version,
                                                         double temperature, uint32_t analysis) {
    return load_osdi_library_with_simparams(path, version, temperature, analysis, nullptr, nullptr,
                                            0);
}
