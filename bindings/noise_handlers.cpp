// The XLA handlers of noise evaluation, stateless and of prepared batches: one row
// of frequencies per voltage row; densities (rows, freqs, sources), powers and
// exponents (rows, sources).
#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

struct NoiseResults {
    F64Result densities, power, exponent;
};

// Frequencies of rank 2 with the voltages' rows; results of exactly the size written.
std::optional<ffi::Error> check_noise(const CallShape &shape, F64Buffer &freqs, size_t sources,
                                      NoiseResults &out) {
    // The rank check runs first because the column count is read from dimension 1 below, which
    // exists only for rank 2.
    if (auto error = require_rank2("frequencies", freqs.dimensions())) return error;
    // Frequencies need exactly one row per voltage row, so each device gets its own frequency
    // list.
    if (auto error = require_rows("frequencies", freqs.dimensions(),
                                  static_cast<int64_t>(shape.num_devices)))
        return error;
    // All rows share this frequency count, which is the second dimension of the rank-2 buffer.
    const size_t num_freqs = static_cast<size_t>(freqs.dimensions()[1]);
    // Each entry pairs a result with its width per voltage row. For example, 10 frequencies and 3
    // sources give densities 30 values a row, while power and exponent get 3 each.
    const ResultCheck results[] = {{"densities", out.densities->dimensions(), num_freqs * sources},
                                   {"power", out.power->dimensions(), sources},
                                   {"exponent", out.exponent->dimensions(), sources}};
    // check_results compares every entry against the shape's rows and returns the first mismatch,
    // if any.
    return check_results(shape, results);
}

// The stateless variant takes the model id and a parameter row per device, and runs the engine
// only once every buffer has passed its check.
ffi::Error batched_osdi_noise_eval_impl(IdBuffer32 model_id_buf, F64Buffer voltages,
                                        F64Buffer params, F64Buffer freqs, F64Result densities,
                                        F64Result power, F64Result exponent) {
    // The row checks fill shape, and its num_devices and num_pins size every later check and the
    // engine call.
    CallShape shape{};
    if (auto error = check_stateless_rows(model_id_buf, voltages, params, shape))
        return std::move(*error);
    // The model id is the first element of its buffer. The source count depends on it, so the
    // noise checks must come after the row checks.
    const uint32_t model_id = model_id_buf.typed_data()[0];
    NoiseResults out{densities, power, exponent};
    // The number of noise sources comes from the model, so the required result widths change with
    // the model id.
    if (auto error = check_noise(shape, freqs, get_noise_source_len(model_id), out))
        return std::move(*error);
    // The parameter width and frequency count are both taken from dimension 1, which the checks
    // above have already made valid.
    batched_osdi_noise_eval_ffi(model_id, shape.num_devices, shape.num_pins,
                                static_cast<size_t>(params.dimensions()[1]),
                                voltages.typed_data(), params.typed_data(),
                                static_cast<size_t>(freqs.dimensions()[1]), freqs.typed_data(),
                                densities->typed_data(), power->typed_data(),
                                exponent->typed_data());
    return ffi::Error::Success();
}

// The prepared-batch variant has no parameter buffer; the handle supplies the parameters and,
// through them, the model.
ffi::Error batched_osdi_noise_eval_handle_impl(IdBuffer64 handle_id_buf, F64Buffer voltages,
                                               F64Buffer freqs, F64Result densities,
                                               F64Result power, F64Result exponent) {
    CallShape shape{};
    if (auto error = check_handle_voltages(handle_id_buf, voltages, shape))
        return std::move(*error);
    // The handle id is read only after check_handle_voltages has accepted its buffer.
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    NoiseResults out{densities, power, exponent};
    // The source count is found through the model the handle was prepared for.
    const size_t sources = get_noise_source_len(osdi_handle_model_id(handle_id));
    if (auto error = check_noise(shape, freqs, sources, out)) return std::move(*error);
    batched_osdi_noise_eval_handle_ffi(handle_id, shape.num_devices, shape.num_pins,
                                       voltages.typed_data(),
                                       static_cast<size_t>(freqs.dimensions()[1]),
                                       freqs.typed_data(), densities->typed_data(),
                                       power->typed_data(), exponent->typed_data());
    return ffi::Error::Success();
}

}  // namespace

// The binding order must match the impl's parameter order: the id, voltages, parameters and
// frequencies, then the three results.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiNoiseEvalCpu, batched_osdi_noise_eval_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer32>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

// Same as the stateless binding but without the parameter argument, matching the handle impl.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiNoiseEvalHandleCpu, batched_osdi_noise_eval_handle_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());
