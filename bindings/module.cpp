// The Python module: a thin layer over the engine's C interface. Engine
// failures come back as plain results (success false, 0, empty lists); the
// only exception of its own is the simulator parameter name check.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelmon.h"
#include "xla_handlers.h"

namespace nb = nanobind;

namespace {

// quiet: the failure is not printed (the caller raises it), and its reason is always the
// last error.
ModelMetadata load_library(const std::string &path, uint32_t version, double temperature,
                           uint32_t analysis, const std::map<std::string, double> &simparams,
                           bool quiet) {
    // Holds pointers into the map's own keys, which stay valid because simparams outlives the load
    // call.
    std::vector<const char *> names;
    std::vector<double> values;
    for (const auto &[name, value] : simparams) {
        // A C string would stop at the first NUL, so such a name would reach the engine shortened.
        // Empty names are refused here as well.
        if (name.empty() || name.find('\0') != std::string::npos)
            throw nb::value_error("Simulator parameter names must be nonempty and contain no NUL");
        names.push_back(name.c_str());
        values.push_back(value);
    }
    // With no simulator parameters, null arrays are passed instead of the empty vectors' data,
    // together with a count of 0.
    bool any = !names.empty();
    // Both loaders take the same arguments, so a function pointer chosen by quiet lets a single
    // call serve both cases.
    auto load = quiet ? load_osdi_library_quietly : load_osdi_library_with_simparams;
    return load(path.c_str(), version, temperature, analysis, any ? names.data() : nullptr,
                any ? values.data() : nullptr, names.size());
}

// Wraps the handler's address in a capsule under the name JAX's FFI target registration accepts.
// Each call builds a new capsule around the same function.
nb::capsule handler_capsule(XLA_FFI_Error *(*handler)(XLA_FFI_CallFrame *)) {
    return nb::capsule(reinterpret_cast<void *>(handler), "xla._CUSTOM_CALL_TARGET");
}

// Pair tables come back as signed 32-bit values so that the ground marker reads -1.
nb::list read_pairs(uint32_t model_id, size_t (*count_of)(uint32_t),
                    void (*copy)(uint32_t, uint32_t *)) {
    nb::list pairs;
    // Uses the two-call protocol: first the pair count, then a copy into a buffer of 2 * count
    // words. With a count of 0 the copy is never called.
    size_t count = count_of(model_id);
    if (count == 0) return pairs;
    std::vector<uint32_t> flat(2 * count, 0);
    copy(model_id, flat.data());
    // Pair k occupies flat[2k] and flat[2k+1]. Casting to int32_t turns 0xFFFFFFFF into -1.
    for (size_t k = 0; k < count; ++k)
        pairs.append(nb::make_tuple(static_cast<int32_t>(flat[2 * k]),
                                    static_cast<int32_t>(flat[2 * k + 1])));
    return pairs;
}

// Reads a table with the two-call protocol and converts each element.
template <class Element, class Convert>
nb::list read_table(uint32_t model_id, size_t (*count_of)(uint32_t),
                    void (*copy)(uint32_t, Element *), Convert convert) {
    nb::list items;
    size_t count = count_of(model_id);
    if (count == 0) return items;
    // The buffer is sized from the count query, so the copy must write exactly count elements.
    std::vector<Element> elements(count, 0);
    copy(model_id, elements.data());
    for (Element element : elements) items.append(convert(element));
    return items;
}

nb::list resistive_mask(uint32_t model_id) {
    // Each nonzero byte reads as True.
    return read_table<uint8_t>(model_id, get_resistive_mask_len, get_resistive_mask_ffi,
                               [](uint8_t byte) { return nb::bool_(byte != 0); });
}

nb::list param_flags(uint32_t model_id) {
    return read_table<uint32_t>(model_id, get_param_flags_len, get_param_flags_ffi,
                                [](uint32_t word) { return nb::int_(word); });
}

nb::str param_name(uint32_t model_id, size_t idx) {
    // A length of 0 returns "" without calling the copy function. Otherwise the string is built
    // from exactly length bytes, so no terminator is needed.
    size_t length = get_param_name_len(model_id, idx);
    if (length == 0) return nb::str("");
    std::vector<uint8_t> bytes(length, 0);
    get_param_name_ffi(model_id, idx, bytes.data());
    return nb::str(reinterpret_cast<const char *>(bytes.data()), length);
}

nb::list param_names(uint32_t model_id) {
    nb::list names;
    // The parameter count is taken from the flags table's length, so the names line up index for
    // index with get_param_flags.
    size_t total = get_param_flags_len(model_id);
    for (size_t i = 0; i < total; ++i) names.append(param_name(model_id, i));
    return names;
}

// Every parameter's and operating-point variable's text of one field (0 name, 1 units,
// 2 description).
nb::list param_texts(uint32_t model_id, uint32_t field) {
    nb::list texts;
    // The indices span the parameters and the operating-point variables together; for example, 5
    // parameters and 2 opvars give 7 texts.
    size_t total = get_param_flags_len(model_id) + get_opvar_len(model_id);
    for (size_t i = 0; i < total; ++i) {
        // An empty text skips the copy but still appends "", so the list keeps one entry per
        // index.
        std::vector<uint8_t> bytes(get_param_text_len(model_id, i, field), 0);
        if (!bytes.empty()) get_param_text_ffi(model_id, i, field, bytes.data());
        texts.append(nb::str(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    }
    return texts;
}

// Every parameter's and operating-point variable's aliases, a tuple of names each.
nb::list param_aliases(uint32_t model_id) {
    nb::list aliases;
    size_t total = get_param_flags_len(model_id) + get_opvar_len(model_id);
    for (size_t i = 0; i < total; ++i) {
        nb::list names;
        // The alias count is queried again on every loop test. Each alias's length is queried
        // separately before its copy.
        for (size_t k = 0; k < get_param_alias_count(model_id, i); ++k) {
            std::vector<uint8_t> bytes(get_param_alias_len(model_id, i, k), 0);
            if (!bytes.empty()) get_param_alias_ffi(model_id, i, k, bytes.data());
            names.append(nb::str(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        }
        // Even an entry with no aliases gets an empty tuple, keeping the list aligned with
        // param_texts.
        aliases.append(nb::tuple(names));
    }
    return aliases;
}

// A text read with the two-call protocol, given as (length query, copy).
template <class Length, class Copy>
nb::str read_text(Length length_of, Copy copy) {
    // length_of is called once, and copy only when the length is nonzero. The string is built from
    // exactly that many bytes.
    std::vector<uint8_t> bytes(length_of(), 0);
    if (!bytes.empty()) copy(bytes.data());
    return nb::str(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// One text field of every node (0 name, 1 units, 2 residual units, 3 discipline,
// 4 nature of the unknown, 5 nature of the residual).
nb::list node_texts(uint32_t model_id, uint32_t field) {
    nb::list texts;
    // The node count is re-queried on each loop test. Each node's text is read with its own length
    // query.
    for (size_t j = 0; j < osdi_model_num_nodes(model_id); ++j)
        texts.append(read_text([&] { return get_node_text_len(model_id, j, field); },
                               [&](uint8_t *out) { get_node_text_ffi(model_id, j, field, out); }));
    return texts;
}

nb::list node_flows(uint32_t model_id) {
    nb::list flows;
    // Reads one byte per node, with nonzero meaning True. A model with no nodes gives an empty
    // list and no copy call.
    std::vector<uint8_t> bytes(osdi_model_num_nodes(model_id), 0);
    if (!bytes.empty()) get_node_flow_ffi(model_id, bytes.data());
    for (uint8_t byte : bytes) flows.append(nb::bool_(byte != 0));
    return flows;
}

// (name, node_1, node_2, type) per noise source; ground and an unknown type read -1.
nb::list noise_sources(uint32_t model_id) {
    nb::list sources;
    const size_t count = get_noise_source_len(model_id);
    // Each source occupies three words: node_1, node_2 and type.
    std::vector<uint32_t> flat(3 * count, 0);
    if (count != 0) get_noise_sources_ffi(model_id, flat.data());
    for (size_t k = 0; k < count; ++k) {
        // The names are not part of the flat table, so each one is read separately with its own
        // length query.
        nb::str name =
            read_text([&] { return get_noise_source_name_len(model_id, k); },
                      [&](uint8_t *out) { get_noise_source_name_ffi(model_id, k, out); });
        sources.append(nb::make_tuple(name, static_cast<int32_t>(flat[3 * k]),
                                      static_cast<int32_t>(flat[3 * k + 1]),
                                      static_cast<int32_t>(flat[3 * k + 2])));
    }
    return sources;
}

nb::list param_defaults(uint32_t model_id) {
    nb::list defaults;
    // The count comes from the parameter flags table, so the defaults align with get_param_flags
    // and get_param_names.
    std::vector<double> values(get_param_flags_len(model_id), 0.0);
    if (values.empty()) return defaults;
    get_param_defaults_ffi(model_id, values.data());
    for (double value : values) defaults.append(nb::float_(value));
    return defaults;
}

// (device, code, payload) triples.
nb::list error_triples(const std::vector<uint64_t> &flat) {
    nb::list errors;
    // The test k + 2 < size accepts only whole triples; for example, 7 words give triples at k = 0
    // and 3, and the last word is ignored.
    for (size_t k = 0; k + 2 < flat.size(); k += 3)
        errors.append(nb::make_tuple(flat[k], flat[k + 1], flat[k + 2]));
    return errors;
}

nb::list handle_setup_errors(uint64_t handle_id) {
    // Three words per error, sized from the handle's error count. With no errors the copy is
    // skipped.
    std::vector<uint64_t> flat(3 * osdi_handle_setup_errors_len(handle_id), 0);
    if (!flat.empty()) osdi_handle_setup_errors_ffi(handle_id, flat.data());
    return error_triples(flat);
}

nb::list check_params(uint32_t model_id, size_t num_devices, size_t num_params,
                      uintptr_t params_addr) {
    // The address comes from Python as an integer and must point at the parameter array the engine
    // reads.
    const auto *params = reinterpret_cast<const double *>(params_addr);
    // The first attempt leaves room for one error per device, since the engine's return value is
    // taken as the total error count even when not all of them fit.
    std::vector<uint64_t> flat(3 * num_devices, 0);
    size_t count =
        osdi_check_params_ffi(model_id, num_devices, num_params, params, flat.data(), num_devices);
    // For example, 2 devices with 5 errors: the first call has room for 2 and returns 5, so the
    // buffer grows to 15 words and the call repeats.
    if (count > num_devices) {  // more than one error per device: ask again with room
        flat.assign(3 * count, 0);
        count =
            osdi_check_params_ffi(model_id, num_devices, num_params, params, flat.data(), count);
    }
    // Trims the buffer to the errors actually reported, never more than it can hold, so unused
    // zeroed triples are not returned.
    flat.resize(3 * std::min(count, flat.size() / 3));
    return error_triples(flat);
}

nb::str last_error() {
    // The null buffer with capacity 0 asks only for the length. A length of 0 means there is no
    // error text.
    size_t length = get_last_osdi_error(nullptr, 0);
    if (length == 0) return nb::str("");
    std::vector<uint8_t> bytes(length, 0);
    get_last_osdi_error(bytes.data(), length);
    // The string is built from exactly the queried length.
    return nb::str(reinterpret_cast<const char *>(bytes.data()), length);
}

}  // namespace

// Each entry point either forwards to the engine's C interface or returns a handler capsule that
// JAX registers as an FFI target.
NB_MODULE(kelmon, m) {
    m.doc() = "OSDI Batched Evaluator for JAX";

    // The metadata is exposed read-only. Callers check success, since a failed load returns a
    // result rather than raising.
    nb::class_<ModelMetadata>(m, "ModelMetadata")
        .def_prop_ro("model_id", [](const ModelMetadata &meta) { return meta.model_id; })
        .def_prop_ro("num_pins", [](const ModelMetadata &meta) { return meta.num_pins; })
        .def_prop_ro("num_nodes", [](const ModelMetadata &meta) { return meta.num_nodes; })
        .def_prop_ro("num_params", [](const ModelMetadata &meta) { return meta.num_params; })
        .def_prop_ro("num_states", [](const ModelMetadata &meta) { return meta.num_states; })
        .def_prop_ro("osdi_version", [](const ModelMetadata &meta) { return meta.osdi_version; })
        .def_prop_ro("success", [](const ModelMetadata &meta) { return meta.success; });

    // The defaults are OSDI version 4, 300.0 for temperature, analysis 1, no simulator parameters,
    // and failures printed.
    m.def("load_osdi_library", &load_library, nb::arg("path"), nb::arg("version") = 4,
          nb::arg("temperature") = 300.0, nb::arg("analysis") = 1,
          nb::arg("simparams") = std::map<std::string, double>{}, nb::arg("quiet") = false);
    // Each of these entry points returns a new capsule on every call; the handler it points to is
    // fixed.
    m.def("batched_osdi_eval", [] { return handler_capsule(OsdiEvalCpu); });
    m.def("batched_osdi_residual_eval", [] { return handler_capsule(OsdiResidualEvalCpu); });
    m.def("batched_osdi_eval_handle", [] { return handler_capsule(OsdiEvalHandleCpu); });
    m.def("batched_osdi_residual_eval_handle",
          [] { return handler_capsule(OsdiResidualEvalHandleCpu); });
    m.def(
        "osdi_setup_batch",
        [](uint32_t model_id, size_t num_devices, size_t num_params, uintptr_t params_addr) {
            // The parameter array is passed by raw address, so the caller must keep it alive and
            // at least num_devices by num_params in size.
            return osdi_setup_batch_ffi(model_id, num_devices, num_params,
                                        reinterpret_cast<const double *>(params_addr));
        },
        nb::arg("model_id"), nb::arg("num_devices"), nb::arg("num_params"), nb::arg("params_addr"));
    m.def("osdi_free_handle", &osdi_free_handle_ffi, nb::arg("handle_id"));
    m.def("osdi_handle_num_devices", &osdi_handle_num_devices, nb::arg("handle_id"));
    m.def("dump_model_info", &dump_model_info, nb::arg("model_id"));
    m.def("get_last_error", &last_error);
    m.def("get_resistive_mask", &resistive_mask, nb::arg("model_id"));
    m.def(
        "get_resist_jac_pairs",
        [](uint32_t model_id) {
            // Pair tables use the int32 reading from read_pairs, so ground shows as -1.
            return read_pairs(model_id, get_resist_jac_pairs_len, get_resist_jac_pairs_ffi);
        },
        nb::arg("model_id"));
    m.def(
        "get_react_jac_pairs",
        [](uint32_t model_id) {
            return read_pairs(model_id, get_react_jac_pairs_len, get_react_jac_pairs_ffi);
        },
        nb::arg("model_id"));
    m.def(
        "get_collapsible_pairs",
        [](uint32_t model_id) {
            return read_pairs(model_id, get_collapsible_pairs_len, get_collapsible_pairs_ffi);
        },
        nb::arg("model_id"));
    m.def("get_param_flags", &param_flags, nb::arg("model_id"));
    m.def("get_param_name", &param_name, nb::arg("model_id"), nb::arg("idx"));
    m.def("get_param_names", &param_names, nb::arg("model_id"));

    // Beyond the original seventeen: sparse Jacobians of batch handles, set-up errors,
    // operating points and parameter metadata.
    m.def("batched_osdi_sparse_eval_handle",
          [] { return handler_capsule(OsdiSparseEvalHandleCpu); });
    m.def(
        "get_sparse_jacobian_len",
        [](uint32_t model_id) {
            // Returns (resistive, reactive) sparse entry counts, which are the widths the sparse
            // handlers check their Jacobian results against.
            return nb::make_tuple(get_sparse_resist_len(model_id), get_sparse_react_len(model_id));
        },
        nb::arg("model_id"));
    m.def(
        "osdi_handle_sparse_pattern",
        [](uint64_t handle_id, uintptr_t resist_rows_addr, uintptr_t resist_cols_addr,
           uintptr_t react_rows_addr, uintptr_t react_cols_addr) {
            // Each address is taken as an int32 array that the engine writes into. The caller
            // allocates and owns all four.
            auto at = [](uintptr_t address) { return reinterpret_cast<int32_t *>(address); };
            osdi_handle_sparse_pattern_ffi(handle_id, at(resist_rows_addr), at(resist_cols_addr),
                                           at(react_rows_addr), at(react_cols_addr));
        },
        nb::arg("handle_id"), nb::arg("resist_rows_addr"), nb::arg("resist_cols_addr"),
        nb::arg("react_rows_addr"), nb::arg("react_cols_addr"));
    m.def("osdi_handle_setup_errors", &handle_setup_errors, nb::arg("handle_id"));
    m.def("osdi_check_params", &check_params, nb::arg("model_id"), nb::arg("num_devices"),
          nb::arg("num_params"), nb::arg("params_addr"));
    m.def("batched_osdi_opvars_handle", [] { return handler_capsule(OsdiOpvarsHandleCpu); });
    m.def(
        "get_opvar_flags",
        [](uint32_t model_id) {
            // Opvar flags use the same two-call table reader as the parameter flags, with the
            // opvar count as the length.
            return read_table<uint32_t>(model_id, get_opvar_len, get_opvar_flags_ffi,
                                        [](uint32_t word) { return nb::int_(word); });
        },
        nb::arg("model_id"));
    m.def("get_param_texts", &param_texts, nb::arg("model_id"), nb::arg("field"));
    m.def("get_param_aliases", &param_aliases, nb::arg("model_id"));
    m.def("get_param_defaults", &param_defaults, nb::arg("model_id"));

    // The module's own description (nodes, natures, noise sources) and the version a
    // library declares.
    m.def(
        "get_declared_version",
        [](const std::string &path) {
            // A path cut at an embedded NUL would name another file.
            if (path.find('\0') != std::string::npos) return uint32_t{0};
            // The engine receives the path only after the NUL check has passed.
            return osdi_library_declared_version(path.c_str());
        },
        nb::arg("path"));
    m.def(
        "get_module_name",
        [](uint32_t model_id) {
            // The module name is read with the two-call text protocol: length first, then a copy
            // only when nonzero.
            return read_text([&] { return get_module_name_len(model_id); },
                             [&](uint8_t *out) { get_module_name_ffi(model_id, out); });
        },
        nb::arg("model_id"));
    m.def("get_module_flags", &get_module_flags, nb::arg("model_id"));
    m.def("get_node_texts", &node_texts, nb::arg("model_id"), nb::arg("field"));
    m.def("get_node_flows", &node_flows, nb::arg("model_id"));
    m.def("get_noise_sources", &noise_sources, nb::arg("model_id"));

    // Voltage limiting and eval's return flags.
    m.def("batched_osdi_limited_eval", [] { return handler_capsule(OsdiLimitedEvalCpu); });
    m.def("batched_osdi_limited_eval_handle",
          [] { return handler_capsule(OsdiLimitedEvalHandleCpu); });
    m.def("batched_osdi_limited_sparse_eval_handle",
          [] { return handler_capsule(OsdiLimitedSparseEvalHandleCpu); });
    m.def("osdi_limiting_available", &osdi_limiting_available, nb::arg("model_id"));
    m.def(
        "get_limiting_problem",
        [](uint32_t model_id) {
            // An empty string comes back when the length query reports 0.
            return read_text([&] { return get_limiting_problem_len(model_id); },
                             [&](uint8_t *out) { get_limiting_problem_ffi(model_id, out); });
        },
        nb::arg("model_id"));
    // Parameter sensitivities.
    m.def("batched_osdi_param_sensitivity",
          [] { return handler_capsule(OsdiParamSensitivityCpu); });
    m.def("batched_osdi_param_sensitivity_handle",
          [] { return handler_capsule(OsdiParamSensitivityHandleCpu); });
    m.def("batched_osdi_param_sensitivity_handle_at",
          [] { return handler_capsule(OsdiParamSensitivityHandleAtCpu); });
    m.def(
        "get_param_sensitivity_refusal",
        [](uint32_t model_id, uint32_t idx) {
            // The length query passes a null buffer and a capacity of 0. The copy then writes into
            // a buffer sized by that query.
            return read_text(
                [&] { return osdi_param_sensitivity_refusal(model_id, idx, nullptr, 0); },
                [&](uint8_t *out) {
                    osdi_param_sensitivity_refusal(model_id, idx, out, SIZE_MAX);
                });
        },
        nb::arg("model_id"), nb::arg("idx"));

    // Noise evaluation: the handlers, whether a library gives powers and exponents, and
    // where a prepared batch's noise sources land.
    m.def("batched_osdi_noise_eval", [] { return handler_capsule(OsdiNoiseEvalCpu); });
    m.def("batched_osdi_noise_eval_handle", [] { return handler_capsule(OsdiNoiseEvalHandleCpu); });
    m.def("osdi_model_has_noise_params", &osdi_model_has_noise_params, nb::arg("model_id"));
    m.def(
        "osdi_handle_noise_nodes",
        [](uint64_t handle_id, uintptr_t nodes_addr) {
            // The engine writes the noise node indices into the caller's int32 array at this
            // address.
            osdi_handle_noise_nodes_ffi(handle_id, reinterpret_cast<int32_t *>(nodes_addr));
        },
        nb::arg("handle_id"), nb::arg("nodes_addr"));

    // Circuits: prepared batches assembled into one sparse system, and the pool's size.
    m.def(
        "osdi_circuit_create",
        [](const std::vector<uint64_t> &handle_ids, const std::vector<uintptr_t> &node_map_addrs,
           size_t num_unknowns, size_t num_known, size_t num_linear, uintptr_t linear_rows_addr,
           uintptr_t linear_cols_addr) {
            // One node map is needed per handle, and the check runs before any address is
            // converted or passed on.
            if (handle_ids.size() != node_map_addrs.size())
                throw nb::value_error("one node map is needed per batch handle");
            std::vector<const int32_t *> maps;
            for (uintptr_t address : node_map_addrs)
                maps.push_back(reinterpret_cast<const int32_t *>(address));
            // The maps vector keeps the converted pointers alive through the call. The handle and
            // map arrays are passed with the same count.
            return osdi_circuit_create_ffi(handle_ids.size(), handle_ids.data(), maps.data(),
                                           num_unknowns, num_known, num_linear,
                                           reinterpret_cast<const int32_t *>(linear_rows_addr),
                                           reinterpret_cast<const int32_t *>(linear_cols_addr));
        },
        nb::arg("handle_ids"), nb::arg("node_map_addrs"), nb::arg("num_unknowns"),
        nb::arg("num_known"), nb::arg("num_linear"), nb::arg("linear_rows_addr"),
        nb::arg("linear_cols_addr"));
    m.def("osdi_circuit_free", &osdi_circuit_free_ffi, nb::arg("circuit_id"));
    m.def("osdi_circuit_size", &osdi_circuit_size, nb::arg("circuit_id"), nb::arg("what"));
    m.def(
        "osdi_circuit_pattern",
        [](uint64_t circuit_id, uintptr_t rows_addr, uintptr_t cols_addr, uintptr_t diagonal_addr,
           uintptr_t linear_slots_addr) {
            // All four addresses are int32 arrays that the engine fills with the circuit's
            // pattern.
            auto at = [](uintptr_t address) { return reinterpret_cast<int32_t *>(address); };
            osdi_circuit_pattern_ffi(circuit_id, at(rows_addr), at(cols_addr), at(diagonal_addr),
                                     at(linear_slots_addr));
        },
        nb::arg("circuit_id"), nb::arg("rows_addr"), nb::arg("cols_addr"),
        nb::arg("diagonal_addr"), nb::arg("linear_slots_addr"));
    m.def(
        "osdi_handle_node_targets",
        [](uint64_t handle_id, uintptr_t targets_addr) {
            osdi_handle_node_targets_ffi(handle_id, reinterpret_cast<int32_t *>(targets_addr));
        },
        nb::arg("handle_id"), nb::arg("targets_addr"));
    m.def("batched_osdi_circuit_eval", [] { return handler_capsule(OsdiCircuitEvalCpu); });
    m.def("batched_osdi_circuit_solve", [] { return handler_capsule(OsdiCircuitSolveCpu); });
    m.def("batched_osdi_circuit_solve_complex",
          [] { return handler_capsule(OsdiCircuitSolveComplexCpu); });
    m.def("batched_osdi_circuit_newton", [] { return handler_capsule(OsdiCircuitNewtonCpu); });
    m.def("batched_osdi_circuit_transient",
          [] { return handler_capsule(OsdiCircuitTransientCpu); });
    m.def("batched_osdi_circuit_instances_eval",
          [] { return handler_capsule(OsdiCircuitInstancesEvalCpu); });
    m.def("batched_osdi_circuit_instances_newton",
          [] { return handler_capsule(OsdiCircuitInstancesNewtonCpu); });
    m.def("batched_osdi_circuit_instances_transient",
          [] { return handler_capsule(OsdiCircuitInstancesTransientCpu); });
    m.def(
        "load_klu",
        [](const std::string &path) {
            // A NUL would cut the C string, so the engine would see a different path.
            if (path.find('\0') != std::string::npos)
                throw nb::value_error("the KLU library's path contains a NUL");
            // The first call, with no buffer, returns the length of the failure reason. An empty
            // result from it is returned as an empty string, and a nonzero length triggers a
            // second call that fills the string.
            std::string reason(kelmon_load_klu(path.c_str(), nullptr, 0), '\0');
            if (!reason.empty())
                kelmon_load_klu(path.c_str(), reinterpret_cast<uint8_t *>(reason.data()),
                                reason.size());
            return reason;
        },
        nb::arg("path"));
    // Exposed directly; the pool size is read back with get_num_threads.
    m.def("set_num_threads", &kelmon_set_num_threads, nb::arg("num_threads"));
    m.def("get_num_threads", &kelmon_num_threads);
    // Time in the evaluation: the timed handlers, and whether a model must be given the time.
    m.def("batched_osdi_eval_timed", [] { return handler_capsule(OsdiEvalTimedCpu); });
    m.def("batched_osdi_residual_eval_timed",
          [] { return handler_capsule(OsdiResidualEvalTimedCpu); });
    m.def("batched_osdi_eval_handle_timed", [] { return handler_capsule(OsdiEvalHandleTimedCpu); });
    m.def("batched_osdi_residual_eval_handle_timed",
          [] { return handler_capsule(OsdiResidualEvalHandleTimedCpu); });
    m.def("batched_osdi_sparse_eval_handle_timed",
          [] { return handler_capsule(OsdiSparseEvalHandleTimedCpu); });
    m.def("batched_osdi_limited_eval_timed", [] { return handler_capsule(OsdiLimitedEvalTimedCpu); });
    m.def("batched_osdi_limited_eval_handle_timed",
          [] { return handler_capsule(OsdiLimitedEvalHandleTimedCpu); });
    m.def("batched_osdi_limited_sparse_eval_handle_timed",
          [] { return handler_capsule(OsdiLimitedSparseEvalHandleTimedCpu); });
    // Callers can use this to choose between an untimed handler and a timed one, since the untimed
    // handlers refuse a model that needs the time.
    m.def("osdi_model_needs_time", &osdi_model_needs_time, nb::arg("model_id"));
}
