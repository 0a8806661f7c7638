// The XLA handler of operating points: the checks of the handle handlers, with a
// result as wide as the model's operating-point variables.
#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

// Currents and charges are one value per pin, and opvars is as wide as the operating-point
// variable count of the handle's model.
ffi::Error batched_osdi_opvars_handle_impl(IdBuffer64 handle_id_buf, F64Buffer voltages,
                                           F64Result currents, F64Result charges,
                                           F64Result opvars) {
    // check_handle_voltages fills shape, whose row and pin counts are used for every result check.
    CallShape shape{};
    if (auto error = check_handle_voltages(handle_id_buf, voltages, shape))
        return std::move(*error);
    // Read after the handle checks so that the id buffer has already been accepted.
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    // The pin count from the voltages sets the width of both currents and charges. For example, 4
    // pins means 4 values per row each.
    const size_t n = shape.num_pins;
    const ResultCheck results[] = {
        {"currents", currents->dimensions(), n},
        {"charges", charges->dimensions(), n},
        {"opvars", opvars->dimensions(), get_opvar_len(osdi_handle_model_id(handle_id))}};
    // The first mismatched result stops the call before the engine writes anything.
    if (auto error = check_results(shape, results)) return std::move(*error);
    batched_osdi_opvars_handle_ffi(handle_id, shape.num_devices, n, voltages.typed_data(),
                                   currents->typed_data(), charges->typed_data(),
                                   opvars->typed_data());
    return ffi::Error::Success();
}

}  // namespace

// Arguments and results are bound in the impl's order: handle id and voltages, then currents,
// charges and opvars.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiOpvarsHandleCpu, batched_osdi_opvars_handle_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());
