// The XLA handler of sparse handle evaluation: the same checks as the dense
// handle handlers, with results as wide as the model's sparse entry counts.
#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

ffi::Error batched_osdi_sparse_eval_handle_impl(IdBuffer64 handle_id_buf, F64Buffer voltages,
                                                F64Result currents, F64Result conductance_values,
                                                F64Result charges, F64Result capacitance_values) {
    CallShape shape{};
    if (auto error = check_handle_voltages(handle_id_buf, voltages, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    const uint32_t model_id = osdi_handle_model_id(handle_id);
    if (auto error = check_time_stated(model_id)) return std::move(*error);
    const size_t n = shape.num_pins;
    const ResultCheck results[] = {
        {"currents", currents->dimensions(), n},
        {"conductance_values", conductance_values->dimensions(), get_sparse_resist_len(model_id)},
        {"charges", charges->dimensions(), n},
        {"capacitance_values", capacitance_values->dimensions(), get_sparse_react_len(model_id)}};
    if (auto error = check_results(shape, results)) return std::move(*error);
    advise_huge_pages_for(currents, conductance_values, charges, capacitance_values);
    batched_osdi_sparse_eval_handle_ffi(handle_id, shape.num_devices, n, voltages.typed_data(),
                                        currents->typed_data(), conductance_values->typed_data(),
                                        charges->typed_data(), capacitance_values->typed_data());
    return ffi::Error::Success();
}

}  // namespace

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiSparseEvalHandleCpu, batched_osdi_sparse_eval_handle_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());
