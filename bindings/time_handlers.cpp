// The XLA handlers of the timed evaluations: each takes its untimed twin's inputs with the
// time as one more input of two float64 values (abstime, dt), an operand like the
// voltages so that it can change on every step of a traced loop without compiling
// again, and returns one more result, each device's $bound_step (+inf where none).
#include <string>

#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

// The two float64 values of the time operand, named by position: element 0 is abstime and element
// 1 is dt.
struct Time {
    double abstime, dt;
};

// Reads the first two elements without a check of its own. Each caller reaches it only after
// check_timed_step, whose check_time_input covers this same buffer.
Time time_of(F64Buffer &time) {
    return {time.typed_data()[0], time.typed_data()[1]};
}

// The limited evaluations: the checks of their untimed handlers, then the time's.
template <size_t N>
std::optional<ffi::Error> check_timed_step(uint32_t model_id, const CallShape &shape,
                                           U32Buffer &mode, F64Buffer &time,
                                           const StepResults &out,
                                           const ResultCheck (&jacobians)[N],
                                           F64Result &bound_step) {
    // N is deduced from the caller's jacobians array, so the dense and sparse callers share this
    // one check with their own widths. The three checks run in sequence and the first error ends
    // it: the untimed checks, then the time operand, then bound_step.
    if (auto error = check_step(model_id, shape, mode, out, jacobians)) return error;
    if (auto error = check_time_input(time)) return error;
    // bound_step is checked at width 1, while the other results are n, n * n or a sparse count
    // wide.
    const ResultCheck bound[] = {{"bound_step", bound_step->dimensions(), 1}};
    return check_results(shape, bound);
}

// check_stateless validates the operands and fills shape; then the results and time are checked,
// and only then is the engine called. Unlike the handlers in xla_handlers.cpp, no check_time_first
// runs here, and the engine function is called directly rather than through evaluate.
ffi::Error limited_eval_timed_impl(IdBuffer32 model_id_buf, U32Buffer mode, F64Buffer time,
                                   F64Buffer voltages, F64Buffer params, F64Buffer old_state,
                                   F64Result currents, F64Result conductances, F64Result charges,
                                   F64Result capacitances, F64Result new_state,
                                   F64Result limit_rhs_resist, F64Result limit_rhs_react,
                                   U32Result eval_flags, F64Result bound_step) {
    CallShape shape{};
    if (auto error = check_stateless(model_id_buf, voltages, params, old_state, shape))
        return std::move(*error);
    const size_t n = shape.num_pins;
    // StepResults holds the results that the dense, handle and sparse variants share. Only the
    // Jacobians differ, so each variant builds its own jacobians array.
    const StepResults out{currents, charges, new_state, limit_rhs_resist, limit_rhs_react,
                          eval_flags};
    // Dense Jacobians are n * n wide: with 4 pins, conductances and capacitances must each be 16
    // wide.
    const ResultCheck jacobians[] = {{"conductances", conductances->dimensions(), n * n},
                                     {"capacitances", capacitances->dimensions(), n * n}};
    if (auto error = check_timed_step(model_id_buf.typed_data()[0], shape, mode, time, out,
                                      jacobians, bound_step))
        return std::move(*error);
    const Time t = time_of(time);
    // The params width is the operand's second dimension, read after check_stateless has passed. A
    // single mode value, element 0, is passed for every device of the call.
    batched_osdi_limited_eval_timed_ffi(
        model_id_buf.typed_data()[0], shape.num_devices, n,
        static_cast<size_t>(params.dimensions()[1]), shape.num_states, mode.typed_data()[0],
        voltages.typed_data(), params.typed_data(), old_state.typed_data(),
        currents->typed_data(), conductances->typed_data(), charges->typed_data(),
        capacitances->typed_data(), new_state->typed_data(), limit_rhs_resist->typed_data(),
        limit_rhs_react->typed_data(), eval_flags->typed_data(), t.abstime, t.dt,
        bound_step->typed_data());
    // The engine reports through eval_flags, so the return value is decided only after all results
    // are written, from the shape.num_devices entries of eval_flags.
    return fatal_or_success(eval_flags, shape.num_devices);
}

// The handle form has no params operand. check_handle fills shape from the handle, voltages and
// old_state checks, and the model id used by the step checks is looked up from the handle.
ffi::Error limited_eval_handle_timed_impl(IdBuffer64 handle_id_buf, U32Buffer mode,
                                          F64Buffer time, F64Buffer voltages,
                                          F64Buffer old_state, F64Result currents,
                                          F64Result conductances, F64Result charges,
                                          F64Result capacitances, F64Result new_state,
                                          F64Result limit_rhs_resist, F64Result limit_rhs_react,
                                          U32Result eval_flags, F64Result bound_step) {
    CallShape shape{};
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    const size_t n = shape.num_pins;
    const StepResults out{currents, charges, new_state, limit_rhs_resist, limit_rhs_react,
                          eval_flags};
    const ResultCheck jacobians[] = {{"conductances", conductances->dimensions(), n * n},
                                     {"capacitances", capacitances->dimensions(), n * n}};
    if (auto error = check_timed_step(osdi_handle_model_id(handle_id), shape, mode, time, out,
                                      jacobians, bound_step))
        return std::move(*error);
    // Time is read only after every check above has passed.
    const Time t = time_of(time);
    batched_osdi_limited_eval_handle_timed_ffi(
        handle_id, shape.num_devices, n, shape.num_states, mode.typed_data()[0],
        voltages.typed_data(), old_state.typed_data(), currents->typed_data(),
        conductances->typed_data(), charges->typed_data(), capacitances->typed_data(),
        new_state->typed_data(), limit_rhs_resist->typed_data(), limit_rhs_react->typed_data(),
        eval_flags->typed_data(), t.abstime, t.dt, bound_step->typed_data());
    return fatal_or_success(eval_flags, shape.num_devices);
}

// The sparse form of the handle handler runs the same sequence, except that the Jacobian widths
// come from the model's sparse entry counts. model_id is therefore looked up from the handle once
// and serves both those widths and check_timed_step.
ffi::Error limited_sparse_eval_handle_timed_impl(
    IdBuffer64 handle_id_buf, U32Buffer mode, F64Buffer time, F64Buffer voltages,
    F64Buffer old_state, F64Result currents, F64Result conductance_values, F64Result charges,
    F64Result capacitance_values, F64Result new_state, F64Result limit_rhs_resist,
    F64Result limit_rhs_react, U32Result eval_flags, F64Result bound_step) {
    CallShape shape{};
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    const uint32_t model_id = osdi_handle_model_id(handle_id);
    const StepResults out{currents, charges, new_state, limit_rhs_resist, limit_rhs_react,
                          eval_flags};
    // For a model with 7 resistive and 3 reactive sparse entries, conductance_values must be 7
    // wide and capacitance_values 3 wide, whatever the pin count.
    const ResultCheck jacobians[] = {
        {"conductance_values", conductance_values->dimensions(), get_sparse_resist_len(model_id)},
        {"capacitance_values", capacitance_values->dimensions(), get_sparse_react_len(model_id)}};
    if (auto error = check_timed_step(model_id, shape, mode, time, out, jacobians, bound_step))
        return std::move(*error);
    const Time t = time_of(time);
    batched_osdi_limited_sparse_eval_handle_timed_ffi(
        handle_id, shape.num_devices, shape.num_pins, shape.num_states, mode.typed_data()[0],
        voltages.typed_data(), old_state.typed_data(), currents->typed_data(),
        conductance_values->typed_data(), charges->typed_data(),
        capacitance_values->typed_data(), new_state->typed_data(),
        limit_rhs_resist->typed_data(), limit_rhs_react->typed_data(), eval_flags->typed_data(),
        t.abstime, t.dt, bound_step->typed_data());
    return fatal_or_success(eval_flags, shape.num_devices);
}

}  // namespace

// Positional binding: id, mode, time, voltages, params and old_state, then seven float64 results,
// eval_flags as uint32 and bound_step last, matching limited_eval_timed_impl's parameters one for
// one.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedEvalTimedCpu, limited_eval_timed_impl,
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

// Same as the dense binding without params: five operands and nine results.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedEvalHandleTimedCpu, limited_eval_handle_timed_impl,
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

// Same layout as OsdiLimitedEvalHandleTimedCpu; only the two Jacobian results take sparse widths.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiLimitedSparseEvalHandleTimedCpu,
                              limited_sparse_eval_handle_timed_impl,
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
