// The XLA handlers of state-carrying evaluations with voltage limiting: the checks of
// the other handlers, the iteration's mode as a one-element input (it changes inside a
// traced Newton loop), and a device whose model ran $fatal turned into an error. Each
// is bound untimed and timed over one implementation.
#include <string>

#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

// Where the Jacobians go: n x n per device, or the model's sparse entries.
struct JacobianResults {
    // Both references are bound to a binding's by-value result parameters, so a JacobianResults is
    // valid only during that one call. resistive receives the conductances and reactive the
    // capacitances, in whichever layout the handler's width check expects.
    F64Result &resistive, &reactive;
};

// The limited evaluations check the time after everything else: without one, a model
// that needs it is refused; with one, its two values and then the bound_step result.
std::optional<ffi::Error> check_step_time(uint32_t model_id, const CallShape &shape,
                                          const OptionalTime &time) {
    // The untimed bindings pass an empty OptionalTime, so for them the only time check is whether
    // the model can run without a time, and no bound_step result is examined.
    if (!time.stated()) return check_time_stated(model_id);
    // The time pointer is dereferenced only here, after stated() has confirmed it was given.
    if (auto error = check_time_input(*time.time)) return error;
    // The bound_step result is checked after the time's own values, so a malformed time input is
    // reported before any complaint about the result it pairs with.
    return check_bound_step(shape, time);
}

// Evaluates a batch by model id with an explicit params operand. The steps run in a fixed order:
// operand shapes (check_stateless), then mode and result widths (check_step), then the time. The
// evaluation runs only after every check passes, and the eval flags are inspected last. Any
// failure returns before evaluate runs, so no results are written on a refused call.
ffi::Error limited_eval(IdBuffer32 &model_id_buf, U32Buffer &mode, F64Buffer &voltages,
                        F64Buffer &params, F64Buffer &old_state, const StepResults &out,
                        const JacobianResults &jacobians, const OptionalTime &time) {
    // Value-initialised; check_stateless fills num_pins, num_devices and num_states, which every
    // later step reads.
    CallShape shape{};
    if (auto error = check_stateless(model_id_buf, voltages, params, old_state, shape))
        return std::move(*error);
    // The id is read only after check_stateless has accepted the operands, and it is needed for
    // the per-model checks that follow.
    const uint32_t model_id = model_id_buf.typed_data()[0];
    // The dense Jacobian width follows from the pin count; for example, 3 pins give 3 * 3 = 9
    // conductance entries per device.
    const size_t n = shape.num_pins;
    // Each entry gives a name for the error message, the result's actual dimensions and the
    // expected per-device width. Here both Jacobians must be n * n wide.
    const ResultCheck widths[] = {{"conductances", jacobians.resistive->dimensions(), n * n},
                                  {"capacitances", jacobians.reactive->dimensions(), n * n}};
    // check_step covers the mode input and every step result, including the two Jacobians through
    // widths. Its errors therefore take precedence over time errors.
    if (auto error = check_step(model_id, shape, mode, out, widths)) return std::move(*error);
    if (auto error = check_step_time(model_id, shape, time)) return std::move(*error);
    // evaluate picks the untimed or timed engine function from whether time was stated. The
    // parameter count passed is the params buffer's second dimension. The argument order must
    // match the engine's, where each charge array follows its conductances.
    evaluate(batched_osdi_limited_eval_ffi, batched_osdi_limited_eval_timed_ffi, time, model_id,
             shape.num_devices, n, static_cast<size_t>(params.dimensions()[1]), shape.num_states,
             mode.typed_data()[0], voltages.typed_data(), params.typed_data(),
             old_state.typed_data(), out.currents->typed_data(), jacobians.resistive->typed_data(),
             out.charges->typed_data(), jacobians.reactive->typed_data(),
             out.new_state->typed_data(), out.limit_rhs_resist->typed_data(),
             out.limit_rhs_react->typed_data(), out.eval_flags->typed_data());
    // Runs after the outputs are written. It scans eval_flags for num_devices devices and turns a
    // device whose model ran $fatal into an error for the whole call.
    return fatal_or_success(out.eval_flags, shape.num_devices);
}

// The handle variant has no params operand, because the parameters belong to the prepared batch
// behind the handle. The model id comes from the handle rather than from an input.
ffi::Error limited_eval_handle(IdBuffer64 &handle_id_buf, U32Buffer &mode, F64Buffer &voltages,
                               F64Buffer &old_state, const StepResults &out,
                               const JacobianResults &jacobians, const OptionalTime &time) {
    CallShape shape{};
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    // The model id is derived from the handle so that the same per-model checks (mode, widths,
    // time) can run as in the model-id variant.
    const uint32_t model_id = osdi_handle_model_id(handle_id);
    const size_t n = shape.num_pins;
    const ResultCheck widths[] = {{"conductances", jacobians.resistive->dimensions(), n * n},
                                  {"capacitances", jacobians.reactive->dimensions(), n * n}};
    if (auto error = check_step(model_id, shape, mode, out, widths)) return std::move(*error);
    if (auto error = check_step_time(model_id, shape, time)) return std::move(*error);
    // The arguments are the same as in limited_eval minus the params pointer and parameter count.
    // The engine is addressed by handle_id, not model_id.
    evaluate(batched_osdi_limited_eval_handle_ffi, batched_osdi_limited_eval_handle_timed_ffi, time,
             handle_id, shape.num_devices, n, shape.num_states, mode.typed_data()[0],
             voltages.typed_data(), old_state.typed_data(), out.currents->typed_data(),
             jacobians.resistive->typed_data(), out.charges->typed_data(),
             jacobians.reactive->typed_data(), out.new_state->typed_data(),
             out.limit_rhs_resist->typed_data(), out.limit_rhs_react->typed_data(),
             out.eval_flags->typed_data());
    return fatal_or_success(out.eval_flags, shape.num_devices);
}

// This is the same as limited_eval_handle except for the Jacobian layout: each device gets the
// model's sparse entries instead of an n x n block.
ffi::Error limited_sparse_eval_handle(IdBuffer64 &handle_id_buf, U32Buffer &mode,
                                      F64Buffer &voltages, F64Buffer &old_state,
                                      const StepResults &out, const JacobianResults &jacobians,
                                      const OptionalTime &time) {
    CallShape shape{};
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    const uint32_t model_id = osdi_handle_model_id(handle_id);
    // The expected widths come from the model's sparse entry counts rather than n * n. This is why
    // the result names here differ from the dense handlers' names.
    const ResultCheck widths[] = {
        {"conductance_values", jacobians.resistive->dimensions(), get_sparse_resist_len(model_id)},
        {"capacitance_values", jacobians.reactive->dimensions(), get_sparse_react_len(model_id)}};
    if (auto error = check_step(model_id, shape, mode, out, widths)) return std::move(*error);
    if (auto error = check_step_time(model_id, shape, time)) return std::move(*error);
    // The pin count is still passed, because the sparse Jacobians change only the conductance and
    // capacitance layouts, not the voltage or current arrays.
    evaluate(batched_osdi_limited_sparse_eval_handle_ffi,
             batched_osdi_limited_sparse_eval_handle_timed_ffi, time, handle_id, shape.num_devices,
             shape.num_pins, shape.num_states, mode.typed_data()[0], voltages.typed_data(),
             old_state.typed_data(), out.currents->typed_data(), jacobians.resistive->typed_data(),
             out.charges->typed_data(), jacobians.reactive->typed_data(),
             out.new_state->typed_data(), out.limit_rhs_resist->typed_data(),
             out.limit_rhs_react->typed_data(), out.eval_flags->typed_data());
    return fatal_or_success(out.eval_flags, shape.num_devices);
}

// ---- the bindings: each twin's operands and results, in XLA's order ----

ffi::Error limited_eval_untimed(IdBuffer32 model_id_buf, U32Buffer mode, F64Buffer voltages,
                                F64Buffer params, F64Buffer old_state, F64Result currents,
                                F64Result conductances, F64Result charges, F64Result capacitances,
                                F64Result new_state, F64Result limit_rhs_resist,
                                F64Result limit_rhs_react, U32Result eval_flags) {
    // Regroups XLA's flat result list: the two Jacobians go into JacobianResults and the rest into
    // StepResults. The empty {} marks the call as untimed.
    return limited_eval(
        model_id_buf, mode, voltages, params, old_state,
        {currents, charges, new_state, limit_rhs_resist, limit_rhs_react, eval_flags},
        {conductances, capacitances}, {});
}

// The time operand comes third and bound_step last, matching the timed registration. Their
// addresses point at this function's own parameters, which stay alive until limited_eval returns.
ffi::Error limited_eval_timed(IdBuffer32 model_id_buf, U32Buffer mode, F64Buffer time,
                              F64Buffer voltages, F64Buffer params, F64Buffer old_state,
                              F64Result currents, F64Result conductances, F64Result charges,
                              F64Result capacitances, F64Result new_state,
                              F64Result limit_rhs_resist, F64Result limit_rhs_react,
                              U32Result eval_flags, F64Result bound_step) {
    return limited_eval(
        model_id_buf, mode, voltages, params, old_state,
        {currents, charges, new_state, limit_rhs_resist, limit_rhs_react, eval_flags},
        {conductances, capacitances}, {&time, &bound_step});
}

// This is the handle counterpart of limited_eval_untimed. It has no params operand, and the first
// operand is a 64-bit handle id.
ffi::Error limited_eval_handle_untimed(IdBuffer64 handle_id_buf, U32Buffer mode, F64Buffer voltages,
                                       F64Buffer old_state, F64Result currents,
                                       F64Result conductances, F64Result charges,
                                       F64Result capacitances, F64Result new_state,
                                       F64Result limit_rhs_resist, F64Result limit_rhs_react,
                                       U32Result eval_flags) {
    // As in the other untimed bindings, the empty {} tells check_step_time and evaluate that no
    // time was given.
    return limited_eval_handle(
        handle_id_buf, mode, voltages, old_state,
        {currents, charges, new_state, limit_rhs_resist, limit_rhs_react, eval_flags},
        {conductances, capacitances}, {});
}

// The time is again the third operand and bound_step the last result, the same positions as in
// limited_eval_timed.
ffi::Error limited_eval_handle_timed(IdBuffer64 handle_id_buf, U32Buffer mode, F64Buffer time,
                                     F64Buffer voltages, F64Buffer old_state, F64Result currents,
                                     F64Result conductances, F64Result charges,
                                     F64Result capacitances, F64Result new_state,
                                     F64Result limit_rhs_resist, F64Result limit_rhs_react,
                                     U32Result eval_flags, F64Result bound_step) {
    // The time and bound_step addresses are valid only for the duration of this forwarding call.
    return limited_eval_handle(
        handle_id_buf, mode, voltages, old_state,
        {currents, charges, new_state, limit_rhs_resist, limit_rhs_react, eval_flags},
        {conductances, capacitances}, {&time, &bound_step});
}

// The parameter names say values because these results hold the model's sparse entries; their
// expected lengths come from get_sparse_resist_len and get_sparse_react_len.
ffi::Error limited_sparse_eval_handle_untimed(IdBuffer64 handle_id_buf, U32Buffer mode,
                                              F64Buffer voltages, F64Buffer old_state,
                                              F64Result currents, F64Result conductance_values,
                                              F64Result charges, F64Result capacitance_values,
                                              F64Result new_state, F64Result limit_rhs_resist,
                                              F64Result limit_rhs_react, U32Result eval_flags) {
    // The grouping is identical to the dense bindings, so StepResults and the checks are shared
    // unchanged.
    return limited_sparse_eval_handle(
        handle_id_buf, mode, voltages, old_state,
        {currents, charges, new_state, limit_rhs_resist, limit_rhs_react, eval_flags},
        {conductance_values, capacitance_values}, {});
}

// This is the timed sparse binding, laid out the same way as the other timed twins.
ffi::Error limited_sparse_eval_handle_timed(IdBuffer64 handle_id_buf, U32Buffer mode,
                                            F64Buffer time, F64Buffer voltages, F64Buffer old_state,
                                            F64Result currents, F64Result conductance_values,
                                            F64Result charges, F64Result capacitance_values,
                                            F64Result new_state, F64Result limit_rhs_resist,
                                            F64Result limit_rhs_react, U32Result eval_flags,
                                            F64Result bound_step) {
    // The time and bound_step are forwarded by address, as in the other timed bindings.
    return limited_sparse_eval_handle(
        handle_id_buf, mode, voltages, old_state,
        {currents, charges, new_state, limit_rhs_resist, limit_rhs_react, eval_flags},
        {conductance_values, capacitance_values}, {&time, &bound_step});
}

}  // namespace

// Registers the untimed model-id handler with 5 operands and 8 results. The Arg and Ret order must
// match limited_eval_untimed's parameters one for one; a mismatch would bind buffers to the wrong
// roles.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedEvalCpu, limited_eval_untimed,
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

// The timed twin has 6 operands, with the time inserted third, and 9 results, with bound_step
// appended after eval_flags.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedEvalTimedCpu, limited_eval_timed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer32>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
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
                                  .Ret<U32Buffer>()
                                  .Ret<F64Buffer>());

// The untimed handle handler has 4 operands (handle, mode, voltages, old state) and the same 8
// results.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedEvalHandleCpu, limited_eval_handle_untimed,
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

// The timed handle handler adds the time as its third operand and bound_step as a ninth result.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedEvalHandleTimedCpu, limited_eval_handle_timed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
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
                                  .Ret<U32Buffer>()
                                  .Ret<F64Buffer>());

// The sparse handle handler has the same signature as the dense handle one. Only the expected
// Jacobian widths differ, and those are checked at run time rather than here.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedSparseEvalHandleCpu, limited_sparse_eval_handle_untimed,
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

// The timed sparse handler has 5 operands and 9 results, ordered like the other timed twins.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedSparseEvalHandleTimedCpu, limited_sparse_eval_handle_timed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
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
                                  .Ret<U32Buffer>()
                                  .Ret<F64Buffer>());
