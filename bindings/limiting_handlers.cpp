// The XLA handlers of state-carrying evaluations with voltage limiting: the checks of
// the other handlers, the iteration's mode as a one-element input (it changes inside a
// traced Newton loop), and a device whose model ran $fatal turned into an error.
#include <string>

#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

ffi::Error limited_eval_impl(IdBuffer32 model_id_buf, U32Buffer mode, F64Buffer voltages,
                             F64Buffer params, F64Buffer old_state, F64Result currents,
                             F64Result conductances, F64Result charges, F64Result capacitances,
                             F64Result new_state, F64Result limit_rhs_resist,
                             F64Result limit_rhs_react, U32Result eval_flags) {
    CallShape shape{};
    if (auto error = check_stateless(model_id_buf, voltages, params, old_state, shape))
        return std::move(*error);
    const size_t n = shape.num_pins;
    const StepResults out{currents, charges, new_state, limit_rhs_resist, limit_rhs_react,
                          eval_flags};
    const ResultCheck jacobians[] = {{"conductances", conductances->dimensions(), n * n},
                                     {"capacitances", capacitances->dimensions(), n * n}};
    if (auto error = check_step(model_id_buf.typed_data()[0], shape, mode, out, jacobians))
        return std::move(*error);
    if (auto error = check_time_stated(model_id_buf.typed_data()[0])) return std::move(*error);
    batched_osdi_limited_eval_ffi(
        model_id_buf.typed_data()[0], shape.num_devices, n,
        static_cast<size_t>(params.dimensions()[1]), shape.num_states, mode.typed_data()[0],
        voltages.typed_data(), params.typed_data(), old_state.typed_data(),
        currents->typed_data(), conductances->typed_data(), charges->typed_data(),
        capacitances->typed_data(), new_state->typed_data(), limit_rhs_resist->typed_data(),
        limit_rhs_react->typed_data(), eval_flags->typed_data());
    return fatal_or_success(eval_flags, shape.num_devices);
}

ffi::Error limited_eval_handle_impl(IdBuffer64 handle_id_buf, U32Buffer mode, F64Buffer voltages,
                                    F64Buffer old_state, F64Result currents,
                                    F64Result conductances, F64Result charges,
                                    F64Result capacitances, F64Result new_state,
                                    F64Result limit_rhs_resist, F64Result limit_rhs_react,
                                    U32Result eval_flags) {
    CallShape shape{};
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    const size_t n = shape.num_pins;
    const StepResults out{currents, charges, new_state, limit_rhs_resist, limit_rhs_react,
                          eval_flags};
    const ResultCheck jacobians[] = {{"conductances", conductances->dimensions(), n * n},
                                     {"capacitances", capacitances->dimensions(), n * n}};
    const uint32_t model_id = osdi_handle_model_id(handle_id_buf.typed_data()[0]);
    if (auto error = check_step(model_id, shape, mode, out, jacobians)) return std::move(*error);
    if (auto error = check_time_stated(model_id)) return std::move(*error);
    batched_osdi_limited_eval_handle_ffi(
        handle_id_buf.typed_data()[0], shape.num_devices, n, shape.num_states,
        mode.typed_data()[0], voltages.typed_data(), old_state.typed_data(),
        currents->typed_data(), conductances->typed_data(), charges->typed_data(),
        capacitances->typed_data(), new_state->typed_data(), limit_rhs_resist->typed_data(),
        limit_rhs_react->typed_data(), eval_flags->typed_data());
    return fatal_or_success(eval_flags, shape.num_devices);
}

ffi::Error limited_sparse_eval_handle_impl(IdBuffer64 handle_id_buf, U32Buffer mode,
                                           F64Buffer voltages, F64Buffer old_state,
                                           F64Result currents, F64Result conductance_values,
                                           F64Result charges, F64Result capacitance_values,
                                           F64Result new_state, F64Result limit_rhs_resist,
                                           F64Result limit_rhs_react, U32Result eval_flags) {
    CallShape shape{};
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    const uint32_t model_id = osdi_handle_model_id(handle_id);
    const StepResults out{currents, charges, new_state, limit_rhs_resist, limit_rhs_react,
                          eval_flags};
    const ResultCheck jacobians[] = {
        {"conductance_values", conductance_values->dimensions(), get_sparse_resist_len(model_id)},
        {"capacitance_values", capacitance_values->dimensions(), get_sparse_react_len(model_id)}};
    if (auto error = check_step(model_id, shape, mode, out, jacobians)) return std::move(*error);
    if (auto error = check_time_stated(model_id)) return std::move(*error);
    batched_osdi_limited_sparse_eval_handle_ffi(
        handle_id, shape.num_devices, shape.num_pins, shape.num_states, mode.typed_data()[0],
        voltages.typed_data(), old_state.typed_data(), currents->typed_data(),
        conductance_values->typed_data(), charges->typed_data(),
        capacitance_values->typed_data(), new_state->typed_data(),
        limit_rhs_resist->typed_data(), limit_rhs_react->typed_data(), eval_flags->typed_data());
    return fatal_or_success(eval_flags, shape.num_devices);
}

}  // namespace

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedEvalCpu, limited_eval_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer32>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<U32Buffer>());

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedEvalHandleCpu, limited_eval_handle_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<U32Buffer>());

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedSparseEvalHandleCpu, limited_sparse_eval_handle_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<U32Buffer>());
