// The four XLA FFI custom-call handlers. They hand XLA's buffers to the engine
// in place. Before that they check the shapes the engine relies on, because
// the engine trusts its row counts and widths: a mis-shaped call must come
// back as an invalid-argument error, never as a read or write outside XLA's
// buffers.
#include "xla_handlers.h"

#include "handler_checks.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

ffi::Error batched_osdi_eval_impl(IdBuffer32 model_id_buf, F64Buffer voltages, F64Buffer params,
                                  F64Buffer old_state, F64Result currents, F64Result conductances,
                                  F64Result charges, F64Result capacitances, F64Result new_state) {
    CallShape shape{};
    if (auto error = check_stateless(model_id_buf, voltages, params, old_state, shape))
        return std::move(*error);
    if (auto error = check_time_stated(model_id_buf.typed_data()[0])) return std::move(*error);
    size_t n = shape.num_pins;
    const ResultCheck results[] = {{"currents", currents->dimensions(), n},
                                   {"conductances", conductances->dimensions(), n * n},
                                   {"charges", charges->dimensions(), n},
                                   {"capacitances", capacitances->dimensions(), n * n},
                                   {"new_state", new_state->dimensions(), shape.num_states}};
    if (auto error = check_results(shape, results)) return std::move(*error);
    advise_huge_pages_for(currents, conductances, charges, capacitances, new_state);
    batched_osdi_eval_ffi(model_id_buf.typed_data()[0], shape.num_devices, n,
                          static_cast<size_t>(params.dimensions()[1]), shape.num_states,
                          voltages.typed_data(), params.typed_data(), old_state.typed_data(),
                          currents->typed_data(), conductances->typed_data(), charges->typed_data(),
                          capacitances->typed_data(), new_state->typed_data());
    return ffi::Error::Success();
}

ffi::Error batched_osdi_residual_eval_impl(IdBuffer32 model_id_buf, F64Buffer voltages,
                                           F64Buffer params, F64Buffer old_state,
                                           F64Result currents, F64Result charges,
                                           F64Result new_state) {
    CallShape shape{};
    if (auto error = check_stateless(model_id_buf, voltages, params, old_state, shape))
        return std::move(*error);
    if (auto error = check_time_stated(model_id_buf.typed_data()[0])) return std::move(*error);
    size_t n = shape.num_pins;
    const ResultCheck results[] = {{"currents", currents->dimensions(), n},
                                   {"charges", charges->dimensions(), n},
                                   {"new_state", new_state->dimensions(), shape.num_states}};
    if (auto error = check_results(shape, results)) return std::move(*error);
    advise_huge_pages_for(currents, charges, new_state);
    batched_osdi_residual_eval_ffi(model_id_buf.typed_data()[0], shape.num_devices, n,
                                   static_cast<size_t>(params.dimensions()[1]), shape.num_states,
                                   voltages.typed_data(), params.typed_data(),
                                   old_state.typed_data(), currents->typed_data(),
                                   charges->typed_data(), new_state->typed_data());
    return ffi::Error::Success();
}

ffi::Error batched_osdi_eval_handle_impl(IdBuffer64 handle_id_buf, F64Buffer voltages,
                                         F64Buffer old_state, F64Result currents,
                                         F64Result conductances, F64Result charges,
                                         F64Result capacitances, F64Result new_state) {
    CallShape shape{};
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    if (auto error = check_time_stated(osdi_handle_model_id(handle_id_buf.typed_data()[0])))
        return std::move(*error);
    size_t n = shape.num_pins;
    const ResultCheck results[] = {{"currents", currents->dimensions(), n},
                                   {"conductances", conductances->dimensions(), n * n},
                                   {"charges", charges->dimensions(), n},
                                   {"capacitances", capacitances->dimensions(), n * n},
                                   {"new_state", new_state->dimensions(), shape.num_states}};
    if (auto error = check_results(shape, results)) return std::move(*error);
    advise_huge_pages_for(currents, conductances, charges, capacitances, new_state);
    batched_osdi_eval_handle_ffi(handle_id_buf.typed_data()[0], shape.num_devices, n,
                                 shape.num_states, voltages.typed_data(), old_state.typed_data(),
                                 currents->typed_data(), conductances->typed_data(),
                                 charges->typed_data(), capacitances->typed_data(),
                                 new_state->typed_data());
    return ffi::Error::Success();
}

ffi::Error batched_osdi_residual_eval_handle_impl(IdBuffer64 handle_id_buf, F64Buffer voltages,
                                                  F64Buffer old_state, F64Result currents,
                                                  F64Result charges, F64Result new_state) {
    CallShape shape{};
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    if (auto error = check_time_stated(osdi_handle_model_id(handle_id_buf.typed_data()[0])))
        return std::move(*error);
    size_t n = shape.num_pins;
    const ResultCheck results[] = {{"currents", currents->dimensions(), n},
                                   {"charges", charges->dimensions(), n},
                                   {"new_state", new_state->dimensions(), shape.num_states}};
    if (auto error = check_results(shape, results)) return std::move(*error);
    advise_huge_pages_for(currents, charges, new_state);
    batched_osdi_residual_eval_handle_ffi(handle_id_buf.typed_data()[0], shape.num_devices, n,
                                          shape.num_states, voltages.typed_data(),
                                          old_state.typed_data(), currents->typed_data(),
                                          charges->typed_data(), new_state->typed_data());
    return ffi::Error::Success();
}

}  // namespace

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalCpu, batched_osdi_eval_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer32>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalCpu, batched_osdi_residual_eval_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer32>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalHandleCpu, batched_osdi_eval_handle_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalHandleCpu, batched_osdi_residual_eval_handle_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());
