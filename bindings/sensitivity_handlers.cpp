// The XLA handlers of parameter sensitivities: the checks of the evaluation handlers,
// the listed parameters checked by name before the engine runs, and results as wide
// as the parameters times the nodes.
#include <string>

#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

using U32Result = ffi::ResultBuffer<ffi::U32>;

// Rejects an empty list, then asks the engine for each listed parameter whether it refuses a
// sensitivity. The loop stops at the first refusal, and its message becomes the error.
std::optional<ffi::Error> check_parameters(uint32_t model_id, IdBuffer32 &wrt) {
    // With nothing listed there would be no result columns, so an empty list is an error rather
    // than a no-op.
    if (wrt.element_count() == 0)
        return ffi::Error::InvalidArgument("OSDI param-sensitivity: no parameters listed");
    for (size_t k = 0; k < wrt.element_count(); ++k) {
        const uint32_t idx = wrt.typed_data()[k];
        // A first call with no buffer and zero capacity yields the length of the refusal message.
        // The string is sized to that length, and zero means the parameter is accepted.
        std::string refusal(osdi_param_sensitivity_refusal(model_id, idx, nullptr, 0), '\0');
        if (refusal.empty()) continue;
        // The second call writes the message into the string's own storage, using the length found
        // by the first call.
        osdi_param_sensitivity_refusal(model_id, idx, reinterpret_cast<uint8_t *>(refusal.data()),
                                       refusal.size());
        return ffi::Error::InvalidArgument("OSDI param-sensitivity: " + refusal);
    }
    // Reached only when every listed parameter is accepted.
    return std::nullopt;
}

// Each listed parameter gets one derivative per pin for both currents and charges, plus one status
// value. For example, 2 parameters and 3 pins give widths 6, 6 and 2 per row.
std::optional<ffi::Error> check_sensitivity_results(const CallShape &shape, size_t num_wrt,
                                                    F64Result &d_currents, F64Result &d_charges,
                                                    U32Result &status) {
    const size_t n = shape.num_pins;
    const ResultCheck results[] = {{"d_currents", d_currents->dimensions(), num_wrt * n},
                                   {"d_charges", d_charges->dimensions(), num_wrt * n},
                                   {"status", status->dimensions(), num_wrt}};
    return check_results(shape, results);
}

// The stateless variant checks the shapes against the voltages and parameters, then checks the
// listed parameters with the model before sizing the results.
ffi::Error param_sensitivity_impl(IdBuffer32 model_id_buf, F64Buffer voltages, F64Buffer params,
                                  IdBuffer32 wrt, F64Result d_currents, F64Result d_charges,
                                  U32Result status) {
    CallShape shape{};
    // Copying params here lets the same buffer satisfy the state argument as well.
    F64Buffer no_state = params;  // check_stateless wants a state of the voltage rows
    // The check fills shape, whose row and pin counts size all the following checks.
    if (auto error = check_stateless(model_id_buf, voltages, params, no_state, shape))
        return std::move(*error);
    const uint32_t model_id = model_id_buf.typed_data()[0];
    // The parameter check runs before the result checks, so a refused parameter is reported even
    // when the result shapes are also wrong.
    if (auto error = check_parameters(model_id, wrt)) return std::move(*error);
    // This count is the number of derivative columns per pin and the width of status.
    const size_t num_wrt = wrt.element_count();
    if (auto error = check_sensitivity_results(shape, num_wrt, d_currents, d_charges, status))
        return std::move(*error);
    // The parameter width comes from dimension 1 of params, and the listed indices go to the
    // engine with their count.
    batched_osdi_param_sensitivity_ffi(
        model_id, shape.num_devices, shape.num_pins, static_cast<size_t>(params.dimensions()[1]),
        voltages.typed_data(), params.typed_data(), wrt.typed_data(), num_wrt,
        d_currents->typed_data(), d_charges->typed_data(), status->typed_data());
    return ffi::Error::Success();
}

// The prepared-batch variant takes the parameter values from the handle and checks the listed
// parameters against the handle's model.
ffi::Error param_sensitivity_handle_impl(IdBuffer64 handle_id_buf, F64Buffer voltages,
                                         IdBuffer32 wrt, F64Result d_currents,
                                         F64Result d_charges, U32Result status) {
    CallShape shape{};
    if (auto error = check_handle_voltages(handle_id_buf, voltages, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    // The model is found through the handle, so the refusals are those of the model the handle was
    // prepared for.
    if (auto error = check_parameters(osdi_handle_model_id(handle_id), wrt))
        return std::move(*error);
    const size_t num_wrt = wrt.element_count();
    // Result widths follow the same rule as in the stateless variant.
    if (auto error = check_sensitivity_results(shape, num_wrt, d_currents, d_charges, status))
        return std::move(*error);
    batched_osdi_param_sensitivity_handle_ffi(handle_id, shape.num_devices, shape.num_pins,
                                              voltages.typed_data(), wrt.typed_data(), num_wrt,
                                              d_currents->typed_data(), d_charges->typed_data(),
                                              status->typed_data());
    return ffi::Error::Success();
}

// At values other than the handle's: the parameters `set`, one row of values per voltage
// row.
ffi::Error param_sensitivity_handle_at_impl(IdBuffer64 handle_id_buf, F64Buffer voltages,
                                            IdBuffer32 wrt, IdBuffer32 set, F64Buffer values,
                                            F64Result d_currents, F64Result d_charges,
                                            U32Result status) {
    CallShape shape{};
    if (auto error = check_handle_voltages(handle_id_buf, voltages, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    if (auto error = check_parameters(osdi_handle_model_id(handle_id), wrt))
        return std::move(*error);
    const size_t num_wrt = wrt.element_count(), num_set = set.element_count();
    // Only the element count is compared, so any layout holding rows times set-count values
    // passes. For example, 4 rows and 2 set parameters need 8 values.
    if (values.element_count() != shape.num_devices * num_set)
        return ffi::Error::InvalidArgument(
            "OSDI param-sensitivity: values must hold " + std::to_string(shape.num_devices) +
            " x " + std::to_string(num_set) + " values (one per voltage row and parameter set), "
            "got shape " + shape_text(values.dimensions()));
    // The result checks come last, after the values count, so a bad values buffer is reported
    // first.
    if (auto error = check_sensitivity_results(shape, num_wrt, d_currents, d_charges, status))
        return std::move(*error);
    // The set indices and their per-row values go to the engine together with the listed
    // parameters.
    batched_osdi_param_sensitivity_handle_at_ffi(
        handle_id, shape.num_devices, shape.num_pins, voltages.typed_data(), wrt.typed_data(),
        num_wrt, num_set, set.typed_data(), values.typed_data(), d_currents->typed_data(),
        d_charges->typed_data(), status->typed_data());
    return ffi::Error::Success();
}

}  // namespace

// The status result is bound as a U32 buffer to match the U32Result alias used by the impl.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiParamSensitivityCpu, param_sensitivity_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer32>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<IdBuffer32>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::U32>>());

// The binding order is handle id, voltages and listed parameters, then the two derivative results
// and status.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiParamSensitivityHandleCpu, param_sensitivity_handle_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<IdBuffer32>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::U32>>());

// Two extra arguments, the set indices and their values, come between the listed parameters and
// the results, as in the impl.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiParamSensitivityHandleAtCpu, param_sensitivity_handle_at_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<IdBuffer32>()
                                  .Arg<IdBuffer32>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::U32>>());
