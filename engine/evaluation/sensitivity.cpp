// Parameter sensitivities: d currents / d p and d charges / d p of every device by
// differences of devices set up again with the parameter stepped. The libraries give
// no parameter derivatives, and a parameter can act anywhere in set-up (derived model
// values, node collapsing), so each step is a complete set-up in the thread's scratch;
// the devices a caller prepared are never touched.
#include "sensitivity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "handles.h"
#include "parallel.h"

namespace kelmon {
namespace {

// cbrt(DBL_EPSILON): balances the truncation error of central differences against
// the rounding of the difference. A parameter whose value is zero is stepped as if
// its magnitude were one.
constexpr double RELATIVE_STEP = 6.0554544523933395e-06;
constexpr double ZERO_VALUE_MAGNITUDE = 1.0;
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// The work arrays of one device's steps; they only grow, like the eval scratch.
struct StepScratch {
    std::vector<double> row;
    std::vector<unsigned char> base_map;  // the unstepped device's node mapping
    std::vector<double> samples;     // SIDE_POINTS x (currents, charges) x num_nodes
    std::vector<double> values;      // each listed parameter's unstepped value
    std::vector<double> derivative;  // (currents, charges) x num_nodes
    std::vector<unsigned char> model_block;  // the unstepped device's set-up model block
};

StepScratch &step_scratch() {
    thread_local StepScratch SCRATCH;
    return SCRATCH;
}

enum class Sample { Ok, OutOfBounds, CollapseChanged };

// Everything one device's steps share.
struct DeviceStep {
    const LoadedOsdi &entry;
    const double *voltages;
    size_t seed;  // the device's index as its set-up saw it (the entity seed)
    size_t num_params;
};

bool reported_out_of_bounds(SetupErrorLog &log, uint32_t param) {
    return std::any_of(log.errors.begin(), log.errors.end(), [&](const SetupError &error) {
        return error.code == INIT_ERR_OUT_OF_BOUNDS && error.parameter_id == param;
    });
}

// The node mapping of the device set up in the scratch, as raw bytes.
const unsigned char *node_map_of(const LoadedOsdi &entry, const EvalScratch &scratch) {
    return scratch.instance_buf.data() + entry.node_mapping_offset;
}

// Sets the device up from the step's row (one value per model parameter) in the
// thread's scratch.
void setup_in_scratch(const DeviceStep &step, SetupErrorLog *log) {
    EvalScratch &scratch = thread_scratch();
    const std::vector<double> &row = step_scratch().row;
    scratch.model_buf.assign(step.entry.model_size, 0);
    scratch.instance_buf.assign(step.entry.instance_size, 0);
    setup_device(step.entry, row.data(), row.size(), scratch.model_buf.data(),
                 scratch.instance_buf.data(), scratch, log, step.seed);
}

// A stepped instance parameter leaves the model block as the unstepped set-up made
// it: only the instance is set up again (a compact model's model set-up is the
// larger part).
void setup_instance_in_scratch(const DeviceStep &step, SetupErrorLog *log) {
    EvalScratch &scratch = thread_scratch();
    const StepScratch &steps = step_scratch();
    scratch.model_buf.assign(steps.model_block.begin(), steps.model_block.end());
    scratch.instance_buf.assign(step.entry.instance_size, 0);
    setup_instance_block(step.entry, steps.row.data(), steps.row.size(), scratch.model_buf.data(),
                         scratch.instance_buf.data(), scratch, log, step.seed);
}

bool is_instance_parameter(const LoadedOsdi &entry, uint32_t param) {
    return (entry.param_flags[param] & PARA_KIND_MASK) == PARA_KIND_INST;
}

// The device with parameter `param` at `value`: its currents and charges into
// out[0, n) and out[n, 2n), unless the set-up refuses the value or collapses
// nodes differently than the unstepped device.
Sample sample_at(const DeviceStep &step, uint32_t param, double value, double *out) {
    StepScratch &steps = step_scratch();
    steps.row[param] = value;
    SetupErrorLog log;
    if (is_instance_parameter(step.entry, param))
        setup_instance_in_scratch(step, &log);
    else
        setup_in_scratch(step, &log);
    if (reported_out_of_bounds(log, param)) return Sample::OutOfBounds;
    EvalScratch &scratch = thread_scratch();
    const size_t n = step.entry.num_nodes;
    if (std::memcmp(steps.base_map.data(), node_map_of(step.entry, scratch),
                    steps.base_map.size()) != 0)
        return Sample::CollapseChanged;
    std::fill_n(out, 2 * n, 0.0);
    DeviceRows rows{out, nullptr, out + n, nullptr};
    eval_device_from_setup(step.entry, scratch.model_buf.data(), scratch.instance_buf.data(),
                           step.voltages, rows, true, scratch);
    return Sample::Ok;
}

constexpr size_t SIDE_POINTS = 4;  // one-sided differences of third order

// The weight of sample i in the derivative at offset 0 of the polynomial through the
// samples at offsets t[0..SIDE_POINTS).
double derivative_weight(const double (&t)[SIDE_POINTS], size_t i) {
    double weight = 0.0;
    for (size_t m = 0; m < SIDE_POINTS; ++m) {
        if (m == i) continue;
        double term = 1.0 / (t[i] - t[m]);
        for (size_t j = 0; j < SIDE_POINTS; ++j)
            if (j != i && j != m) term *= (0.0 - t[j]) / (t[i] - t[j]);
        weight += term;
    }
    return weight;
}

// One side of the value: samples at value + k step for k = 0..3, each of which the
// set-up must accept with the node collapsing of the unstepped device.
SensitivityStatus try_side(const DeviceStep &step, uint32_t param, double value, double signed_step,
                           double *out) {
    const size_t width = 2 * step.entry.num_nodes;
    double *f = step_scratch().samples.data();
    double offsets[SIDE_POINTS];
    for (size_t k = 0; k < SIDE_POINTS; ++k) {
        const double stepped = value + static_cast<double>(k) * signed_step;
        offsets[k] = stepped - value;
        Sample sample = sample_at(step, param, stepped, f + k * width);
        if (sample == Sample::CollapseChanged) return SensitivityStatus::CollapseChanged;
        if (sample == Sample::OutOfBounds) return SensitivityStatus::NoSide;
    }
    std::fill_n(out, width, 0.0);
    for (size_t k = 0; k < SIDE_POINTS; ++k) {
        const double weight = derivative_weight(offsets, k);
        for (size_t e = 0; e < width; ++e) out[e] += weight * f[k * width + e];
    }
    return signed_step > 0 ? SensitivityStatus::Upwards : SensitivityStatus::Downwards;
}

// Central differences, or one side where a step crosses a declared bound. out gets
// the currents' then the charges' derivatives (NaN when there are none).
SensitivityStatus differentiate(const DeviceStep &step, uint32_t param, double value,
                                double *out) {
    const size_t width = 2 * step.entry.num_nodes;
    const double h = RELATIVE_STEP * (value != 0.0 ? std::fabs(value) : ZERO_VALUE_MAGNITUDE);
    double *f = step_scratch().samples.data();
    const double up = value + h, down = value - h;
    Sample upper = sample_at(step, param, up, f);
    if (upper == Sample::CollapseChanged) return SensitivityStatus::CollapseChanged;
    Sample lower = sample_at(step, param, down, f + width);
    if (lower == Sample::CollapseChanged) return SensitivityStatus::CollapseChanged;
    if (upper == Sample::Ok && lower == Sample::Ok) {
        for (size_t k = 0; k < width; ++k) out[k] = (f[k] - f[width + k]) / (up - down);
        return SensitivityStatus::Central;
    }
    if (upper == Sample::Ok) return try_side(step, param, value, h, out);
    if (lower == Sample::Ok) return try_side(step, param, value, -h, out);
    return SensitivityStatus::NoSide;
}

// Half of a sample (its currents or its charges) agrees with another's within
// `tolerance` of its largest value; NaN agrees with nothing.
bool agrees(const double *a, const double *b, size_t count, double tolerance) {
    double largest = 0.0, difference = 0.0;
    for (size_t k = 0; k < count; ++k) {
        if (std::isnan(a[k]) || std::isnan(b[k])) return false;
        largest = std::max(largest, std::fabs(a[k]));
        difference = std::max(difference, std::fabs(a[k] - b[k]));
    }
    return difference <= tolerance * largest;
}

bool sample_agrees(const double *a, const double *b, size_t n, double tolerance) {
    return agrees(a, b, n, tolerance) && agrees(a + n, b + n, n, tolerance);
}

// Steps of a parameter left at its default start from the value its set-up read back.
// That is the value the device uses only if giving it reproduces the device and the
// steps around it move the device a little: some models read back a marker for "not
// given" (BSIM4: -12345789), treat that very value as not given and compute the one they
// use elsewhere, and stepping the marker would give a silently wrong derivative. The
// midpoint of the two steps differs from the value's own sample by the second-order
// term, about 1e-11 of the sample for a smooth model.
bool default_reproduced(const DeviceStep &step, uint32_t param, double value) {
    const size_t n = step.entry.num_nodes, width = 2 * n;
    double *f = step_scratch().samples.data();
    if (sample_at(step, param, NOT_A_NUMBER, f) != Sample::Ok) return false;
    if (sample_at(step, param, value, f + width) != Sample::Ok) return false;
    if (!sample_agrees(f, f + width, n, 1e-9)) return false;
    const double h = RELATIVE_STEP * (value != 0.0 ? std::fabs(value) : ZERO_VALUE_MAGNITUDE);
    if (sample_at(step, param, value + h, f + 2 * width) != Sample::Ok) return true;
    if (sample_at(step, param, value - h, f + 3 * width) != Sample::Ok) return true;
    for (size_t k = 0; k < width; ++k) f[k] = 0.5 * (f[2 * width + k] + f[3 * width + k]);
    return sample_agrees(f, f + width, n, 1e-6);
}

// How a listed parameter is differentiated (the derivative into out).
SensitivityStatus differentiate_listed(const DeviceStep &step, uint32_t param, double given,
                                       double value, double *out) {
    if (!std::isfinite(value)) return SensitivityStatus::NoValue;
    if (std::isnan(given) && !default_reproduced(step, param, value))
        return SensitivityStatus::DefaultNotGiven;
    return differentiate(step, param, value, out);
}

// The value the device was set up with: the row's, or the default its set-up chose.
double value_in_setup(const LoadedOsdi &entry, uint32_t param, double given) {
    if (!std::isnan(given)) return given;
    EvalScratch &scratch = thread_scratch();
    const uint32_t flags = entry.param_flags[param];
    const uint32_t access_flags = is_instance_parameter(entry, param) ? ACCESS_FLAG_INSTANCE : 0u;
    void *storage =
        entry.access(scratch.instance_buf.data(), scratch.model_buf.data(), param, access_flags);
    return read_parameter_storage(storage, flags);
}

struct Columns {
    double *currents;  // n values
    double *charges;   // n values
    uint32_t *status;
};

void write_column(const Columns &columns, size_t n, SensitivityStatus status, const double *out) {
    const bool has_value =
        status == SensitivityStatus::Central || status == SensitivityStatus::Upwards ||
        status == SensitivityStatus::Downwards;
    for (size_t k = 0; k < n; ++k) {
        columns.currents[k] = has_value ? out[k] : NOT_A_NUMBER;
        columns.charges[k] = has_value ? out[n + k] : NOT_A_NUMBER;
    }
    *columns.status = static_cast<uint32_t>(status);
}

// One device, every listed parameter: the unstepped set-up gives each parameter's
// value and the node collapsing every step must keep.
void differentiate_device(const DeviceStep &step, const double *params,
                          const SensitivityRows &rows, const SensitivityRequest &request,
                          const SensitivityOutputs &outputs, size_t row) {
    const size_t n = step.entry.num_nodes;
    StepScratch &steps = step_scratch();
    // Values past the model's parameters are ignored by set-up; missing ones are defaults.
    const size_t count = step.entry.param_flags.size();
    steps.row.assign(count, NOT_A_NUMBER);
    std::copy_n(params, std::min(count, step.num_params), steps.row.begin());
    for (size_t k = 0; k < rows.num_set; ++k)
        if (rows.set[k] < count) steps.row[rows.set[k]] = rows.values[row * rows.num_set + k];
    steps.samples.resize(SIDE_POINTS * 2 * n);
    setup_in_scratch(step, nullptr);
    steps.model_block.assign(thread_scratch().model_buf.begin(), thread_scratch().model_buf.end());
    const unsigned char *base_map = node_map_of(step.entry, thread_scratch());
    steps.base_map.assign(base_map, base_map + n * sizeof(uint32_t));
    steps.values.resize(request.count);
    for (size_t k = 0; k < request.count; ++k)
        steps.values[k] = value_in_setup(step.entry, request.wrt[k], steps.row[request.wrt[k]]);
    steps.derivative.resize(2 * n);
    double *out = steps.derivative.data();
    for (size_t k = 0; k < request.count; ++k) {
        const uint32_t param = request.wrt[k];
        const double original = steps.row[param];
        SensitivityStatus status =
            differentiate_listed(step, param, original, steps.values[k], out);
        steps.row[param] = original;
        const size_t column = row * request.count + k;
        write_column({outputs.d_currents + column * n, outputs.d_charges + column * n,
                      outputs.status + column},
                     n, status, out);
    }
}

}  // namespace

std::string parameter_refusal(const LoadedOsdi &entry, uint32_t param) {
    if (param >= entry.param_flags.size())
        return concat("no parameter with index ", param, " (the model has ",
                      entry.param_flags.size(), ")");
    const uint32_t flags = entry.param_flags[param];
    const uint32_t type = flags & PARA_TY_MASK;
    const std::string &name = entry.param_names[param];
    if (type == PARA_TY_INT)
        return concat("parameter '", name, "' is an integer: only real parameters have derivatives");
    if (type == PARA_TY_STR)
        return concat("parameter '", name, "' is a string: only real parameters have derivatives");
    return {};
}

bool refuse_parameters(const LoadedOsdi &entry, const SensitivityRequest &request,
                       const SensitivityOutputs &outputs, size_t num_rows) {
    for (size_t k = 0; k < request.count; ++k) {
        std::string refusal = parameter_refusal(entry, request.wrt[k]);
        if (refusal.empty()) continue;
        write_stderr_line(concat("osdi param-sensitivity: ", refusal));
        const size_t n = entry.num_nodes;
        std::fill_n(outputs.d_currents, num_rows * request.count * n, NOT_A_NUMBER);
        std::fill_n(outputs.d_charges, num_rows * request.count * n, NOT_A_NUMBER);
        std::fill_n(outputs.status, num_rows * request.count,
                    static_cast<uint32_t>(SensitivityStatus::Refused));
        return true;
    }
    return false;
}

void run_sensitivities(const LoadedOsdi &entry, const SensitivityRows &rows,
                       const SensitivityRequest &request, const SensitivityOutputs &outputs) {
    if (refuse_parameters(entry, request, outputs, rows.num_rows)) return;
    const size_t n = entry.num_nodes;
    for_each_device(rows.num_rows, use_parallel(rows.num_rows), [&](size_t i) {
        const size_t device = i % rows.row_period;
        DeviceStep step{entry, rows.voltages + i * n, device, rows.num_params};
        differentiate_device(step, rows.params + device * rows.num_params, rows, request,
                             outputs, i);
    });
}

// Why rows cannot be differentiated as asked (empty when they can): the width must be
// the model's node count, the row count a multiple of the devices the rows cycle through.
std::string rows_refusal(const LoadedOsdi &entry, size_t num_nodes, size_t num_rows,
                         size_t row_period) {
    if (num_nodes != entry.num_nodes)
        return concat("osdi param-sensitivity: num_nodes=", num_nodes, " but the model has ",
                      entry.num_nodes);
    if (row_period == 0 || num_rows % row_period != 0)
        return concat("osdi param-sensitivity: num_devices=", num_rows,
                      " must be a positive multiple of handle.num_devices=", row_period);
    return {};
}

void differentiate_rows(const LoadedOsdi &entry, size_t num_nodes, const SensitivityRows &rows,
                        const SensitivityRequest &request, const SensitivityOutputs &outputs) {
    if (rows.num_rows == 0 || request.count == 0) return;
    std::string refusal = rows_refusal(entry, num_nodes, rows.num_rows, rows.row_period);
    if (!refusal.empty()) {
        write_stderr_line(refusal);
        return;
    }
    run_sensitivities(entry, rows, request, outputs);
}

}  // namespace kelmon

using kelmon::SensitivityOutputs;
using kelmon::SensitivityRequest;
using kelmon::SensitivityRows;

KELMON_API void batched_osdi_param_sensitivity_ffi(uint32_t model_id, size_t num_devices,
                                                   size_t num_nodes, size_t num_params,
                                                   const double *voltages, const double *params,
                                                   const uint32_t *wrt, size_t num_wrt,
                                                   double *d_currents, double *d_charges,
                                                   uint32_t *status) {
    kelmon::guard_boundary_void("batched_osdi_param_sensitivity_ffi", [&] {
        kelmon::with_model(model_id, [&](const kelmon::LoadedOsdi *entry) {
            if (entry == nullptr) {
                kelmon::write_stderr_line(
                    kelmon::concat("osdi param-sensitivity: unknown model_id=", model_id));
                return;
            }
            kelmon::differentiate_rows(
                *entry, num_nodes,
                SensitivityRows{num_devices, num_devices, num_params, voltages, params},
                SensitivityRequest{wrt, num_wrt}, SensitivityOutputs{d_currents, d_charges, status});
        });
    });
}

namespace {

// The handle's rows differentiated (where `set` is given, at values of their own), or a
// line on standard error naming the handle or model that is gone.
void differentiate_handle(uint64_t handle_id, size_t num_devices, size_t num_nodes,
                          const double *voltages, const SensitivityRequest &request,
                          const SensitivityOutputs &outputs, const uint32_t *set = nullptr,
                          size_t num_set = 0, const double *values = nullptr) {
    kelmon::with_handle(handle_id, [&](const kelmon::OsdiBatchHandle *handle) {
        if (handle == nullptr) {
            kelmon::write_stderr_line(
                kelmon::concat("osdi param-sensitivity: unknown handle_id=", handle_id));
            return;
        }
        kelmon::with_model(handle->model_id, [&](const kelmon::LoadedOsdi *entry) {
            if (entry == nullptr) {
                kelmon::write_stderr_line(kelmon::concat("osdi param-sensitivity: model ",
                                                         handle->model_id, " gone"));
                return;
            }
            kelmon::differentiate_rows(
                *entry, num_nodes,
                SensitivityRows{num_devices, handle->num_devices, handle->num_params, voltages,
                                handle->params.data(), set, num_set, values},
                request, outputs);
        });
    });
}

}  // namespace

KELMON_API void batched_osdi_param_sensitivity_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                          size_t num_nodes, const double *voltages,
                                                          const uint32_t *wrt, size_t num_wrt,
                                                          double *d_currents, double *d_charges,
                                                          uint32_t *status) {
    kelmon::guard_boundary_void("batched_osdi_param_sensitivity_handle_ffi", [&] {
        differentiate_handle(handle_id, num_devices, num_nodes, voltages,
                             SensitivityRequest{wrt, num_wrt},
                             SensitivityOutputs{d_currents, d_charges, status});
    });
}

KELMON_API void batched_osdi_param_sensitivity_handle_at_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, const double *voltages,
    const uint32_t *wrt, size_t num_wrt, size_t num_set, const uint32_t *set,
    const double *values, double *d_currents, double *d_charges, uint32_t *status) {
    kelmon::guard_boundary_void("batched_osdi_param_sensitivity_handle_at_ffi", [&] {
        differentiate_handle(handle_id, num_devices, num_nodes, voltages,
                             SensitivityRequest{wrt, num_wrt},
                             SensitivityOutputs{d_currents, d_charges, status}, set, num_set,
                             values);
    });
}

KELMON_API size_t osdi_param_sensitivity_refusal(uint32_t model_id, uint32_t idx, uint8_t *buf,
                                                 size_t cap) {
    return kelmon::guard_boundary("osdi_param_sensitivity_refusal", size_t{0}, [&] {
        return kelmon::with_model(model_id, [&](const kelmon::LoadedOsdi *entry) -> size_t {
            std::string refusal = entry == nullptr
                                      ? kelmon::concat("unknown model_id=", model_id)
                                      : kelmon::parameter_refusal(*entry, idx);
            if (buf != nullptr) std::memcpy(buf, refusal.data(), std::min(cap, refusal.size()));
            return refusal.size();
        });
    });
}
