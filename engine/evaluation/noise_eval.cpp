// Noise of devices at given voltages: each device evaluated once with the noise
// flag, the density of every noise source read at every frequency of its row, and,
// where the library has it (OSDI 0.5), each source's power and frequency exponent.
// Also where each device's sources land after its collapsing.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "device_eval.h"
#include "handles.h"
#include "parallel.h"
#include "setup.h"

namespace kelmon {
namespace {

// Marks power and exponent that the library cannot give, so they are never mistaken for a real 0.
constexpr double NOT_GIVEN = std::numeric_limits<double>::quiet_NaN();

// The outputs of a noise batch, one row per device: num_freqs frequencies in, then
// num_freqs x sources densities, and sources powers and exponents (either may be null).
struct NoiseRows {
    // Device i's frequencies start at i * num_freqs. Its densities start at i * num_freqs *
    // sources, frequency-major. For example, with 3 frequencies and 2 sources, device 1 starts at
    // 6, and its frequency 2, source 1 is entry 6 + 2 * 2 + 1 = 11.
    size_t num_freqs;
    const double *freqs;
    double *densities;
    double *power;
    double *exponent;
};

// voltages holds num_nodes values per device, starting at d * num_nodes.
struct NoiseBatch {
    size_t num_devices, num_nodes;
    const double *voltages;
    NoiseRows rows;
};

// The analysis the model was loaded for, with the noise quantities and the
// resistive residual (whose bias-dependent quantities the noise is built from).
uint32_t noise_eval_flags(const LoadedOsdi &entry) {
    // analysis 0 gives DC | STATIC, 1 gives AC | STATIC, and any other value gives TRAN.
    const uint32_t analysis = entry.analysis == 0   ? ANALYSIS_DC | ANALYSIS_STATIC
                              : entry.analysis == 1 ? ANALYSIS_AC | ANALYSIS_STATIC
                                                    : ANALYSIS_TRAN;
    return analysis | CALC_RESIST_RESIDUAL | CALC_NOISE;
}

void eval_for_noise(const LoadedOsdi &entry, unsigned char *model_data,
                    unsigned char *instance_data, const double *voltages, EvalScratch &scratch) {
    OsdiSimInfo info = sim_info_for(entry, voltages, scratch);
    info.flags = noise_eval_flags(entry);
    // The eval's return value is not read here; only the instance state it leaves behind is used
    // by read_noise.
    entry.eval(nullptr, instance_data, model_data, &info);
}

// Device i's densities at each of its frequencies, and its powers and exponents
// (NaN where the library has no load_noise_params).
void read_noise(const LoadedOsdi &entry, unsigned char *model_data, unsigned char *instance_data,
                const NoiseRows &rows, size_t i) {
    const size_t sources = entry.noise_sources.size();
    if (rows.densities != nullptr) {
        double *row = rows.densities + i * rows.num_freqs * sources;
        // Zeroed first, so a library without load_noise leaves the row all zeros rather than stale
        // data.
        std::fill_n(row, rows.num_freqs * sources, 0.0);
        // When load_noise is null the loop runs no frequency at all.
        for (size_t f = 0; f < rows.num_freqs && entry.load_noise != nullptr; ++f)
            entry.load_noise(instance_data, model_data, rows.freqs[i * rows.num_freqs + f],
                             row + f * sources);
    }
    // Both arrays must be given; when either is null, neither is written.
    if (rows.power == nullptr || rows.exponent == nullptr) return;
    double *power = rows.power + i * sources, *exponent = rows.exponent + i * sources;
    if (entry.load_noise_params == nullptr) {
        std::fill_n(power, sources, NOT_GIVEN);
        std::fill_n(exponent, sources, NOT_GIVEN);
        return;
    }
    // Zeroed first, so a source the library leaves unwritten reads as 0.
    std::fill_n(power, sources, 0.0);
    std::fill_n(exponent, sources, 0.0);
    entry.load_noise_params(instance_data, model_data, power, exponent);
}

void noise_of_device(const LoadedOsdi &entry, unsigned char *model_data,
                     unsigned char *instance_data, const NoiseBatch &batch, size_t i,
                     EvalScratch &scratch) {
    // The eval must come first, since read_noise reads densities from the instance state this
    // evaluation leaves.
    eval_for_noise(entry, model_data, instance_data, batch.voltages + i * batch.num_nodes,
                   scratch);
    read_noise(entry, model_data, instance_data, batch.rows, i);
}

// A mismatch logs the reason and the caller drops the whole batch, writing no outputs.
bool nodes_fit(const LoadedOsdi &entry, const NoiseBatch &batch) {
    if (batch.num_nodes == entry.num_nodes) return true;
    write_stderr_line(concat("osdi noise-eval: num_nodes=", batch.num_nodes,
                             " must equal the model's ", entry.num_nodes));
    return false;
}

// Each device is set up from its own parameter row in the thread's scratch and then discarded, so
// nothing is kept between calls.
void run_stateless_noise(uint32_t model_id, size_t num_params, const double *params,
                         const NoiseBatch &batch) {
    with_model(model_id, [&](const LoadedOsdi *entry) {
        if (entry == nullptr) {
            write_stderr_line("Unknown OSDI model ID");
            return;
        }
        if (!nodes_fit(*entry, batch)) return;
        for_each_device(batch.num_devices, use_parallel(batch.num_devices), [&](size_t d) {
            EvalScratch &scratch = thread_scratch();
            // assign zeroes the whole buffer, so a thread's scratch reused from an earlier device
            // carries nothing over.
            scratch.model_buf.assign(entry->model_size, 0);
            scratch.instance_buf.assign(entry->instance_size, 0);
            setup_device(*entry, params + d * num_params, num_params, scratch.model_buf.data(),
                         scratch.instance_buf.data(), scratch, nullptr, d);
            noise_of_device(*entry, scratch.model_buf.data(), scratch.instance_buf.data(), batch,
                            d, scratch);
        });
    });
}

// Row i uses device i mod the handle's count, on a per-thread copy of its blocks.
void handle_noise_rows(const LoadedOsdi &entry, const OsdiBatchHandle &handle,
                       const NoiseBatch &batch) {
    // For example, a handle with 4 devices and a batch of 12 rows: rows 0, 4 and 8 each evaluate a
    // copy of device 0. Copying keeps the handle's own blocks untouched and keeps the threads
    // apart.
    for_each_device(batch.num_devices, use_parallel(batch.num_devices), [&](size_t i) {
        EvalScratch &scratch = thread_scratch();
        copy_device_blocks(entry, handle, i % handle.num_devices, scratch);
        noise_of_device(entry, scratch.model_buf.data(), scratch.instance_buf.data(), batch, i,
                        scratch);
    });
}

void run_handle_noise(uint64_t handle_id, const NoiseBatch &batch) {
    // The handle is looked up first and the model inside it, so both stay valid across the rows.
    with_handle(handle_id, [&](const OsdiBatchHandle *handle) {
        if (handle == nullptr) {
            write_stderr_line(concat("osdi noise-eval: unknown handle_id=", handle_id));
            return;
        }
        with_model(handle->model_id, [&](const LoadedOsdi *entry) {
            if (entry == nullptr) {
                write_stderr_line(concat("osdi noise-eval: model ", handle->model_id, " gone"));
                return;
            }
            // The zero check keeps the modulo from dividing by zero. A batch of 0 devices passes
            // and evaluates nothing.
            if (handle->num_devices == 0 || batch.num_devices % handle->num_devices != 0) {
                write_stderr_line(concat("osdi noise-eval: num_devices=", batch.num_devices,
                                         " must be a positive multiple of handle.num_devices=",
                                         handle->num_devices));
                return;
            }
            if (nodes_fit(*entry, batch)) handle_noise_rows(*entry, *handle, batch);
        });
    });
}

// Per device and source, the rows its current leaves and enters after the device's
// collapsing (-1 for ground).
void write_noise_nodes(uint64_t handle_id, int32_t *out) {
    // out must hold num_devices * sources * 2 entries. Nothing is written when the handle or its
    // model is unknown.
    with_handle(handle_id, [&](const OsdiBatchHandle *handle) {
        if (handle == nullptr) return;
        with_model(handle->model_id, [&](const LoadedOsdi *entry) {
            if (entry == nullptr) return;
            std::vector<uint32_t> node_map(entry->num_nodes);
            for (size_t d = 0; d < handle->num_devices; ++d) {
                const unsigned char *instance =
                    handle->instance_data.get() + d * entry->instance_size;
                // Each device has its own node map inside its instance data, read at
                // node_mapping_offset through memcpy rather than a cast pointer.
                std::memcpy(node_map.data(), instance + entry->node_mapping_offset,
                            node_map.size() * sizeof(uint32_t));
                for (const NoiseSourceDescription &source : entry->noise_sources) {
                    *out++ = row_position(*entry, node_map, source.nodes.node_1);
                    *out++ = row_position(*entry, node_map, source.nodes.node_2);
                }
            }
        });
    });
}

// 1 when power and exponent will hold real values rather than NaN.
uint32_t has_noise_params(uint32_t model_id) {
    return with_model(model_id, [&](const LoadedOsdi *entry) -> uint32_t {
        return entry != nullptr && entry->load_noise_params != nullptr ? 1 : 0;
    });
}

}  // namespace
}  // namespace kelmon

KELMON_API uint32_t osdi_model_has_noise_params(uint32_t model_id) {
    return kelmon::guard_boundary("osdi_model_has_noise_params", uint32_t{0},
                                  [&] { return kelmon::has_noise_params(model_id); });
}

KELMON_API void osdi_handle_noise_nodes_ffi(uint64_t handle_id, int32_t *nodes) {
    kelmon::guard_boundary_void("osdi_handle_noise_nodes_ffi",
                                [&] { kelmon::write_noise_nodes(handle_id, nodes); });
}

KELMON_API void batched_osdi_noise_eval_ffi(uint32_t model_id, size_t num_devices,
                                            size_t num_nodes, size_t num_params,
                                            const double *voltages, const double *params,
                                            size_t num_freqs, const double *freqs,
                                            double *densities, double *power, double *exponent) {
    kelmon::guard_boundary_void("batched_osdi_noise_eval_ffi", [&] {
        // Untimed, stateless noise: each device is set up from params row d at num_params values
        // per row.
        kelmon::run_stateless_noise(
            model_id, num_params, params,
            {num_devices, num_nodes, voltages, {num_freqs, freqs, densities, power, exponent}});
    });
}

KELMON_API void batched_osdi_noise_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                   size_t num_nodes, const double *voltages,
                                                   size_t num_freqs, const double *freqs,
                                                   double *densities, double *power,
                                                   double *exponent) {
    kelmon::guard_boundary_void("batched_osdi_noise_eval_handle_ffi", [&] {
        // Handle noise: rows reuse the handle's devices in turn, so num_devices must be a multiple
        // of the handle's count.
        kelmon::run_handle_noise(
            handle_id,
            {num_devices, num_nodes, voltages, {num_freqs, freqs, densities, power, exponent}});
    });
}
