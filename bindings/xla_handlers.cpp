// The XLA FFI custom-call handlers of dense and residual evaluation, each bound twice
// over one implementation: untimed, and timed with the time as one more input and
// each device's $bound_step as one more result. They hand XLA's buffers to the engine
// in place. Before that they check the shapes the engine relies on, because the
// engine trusts its row counts and widths: a mis-shaped call must come back as an
// invalid-argument error, never as a read or write outside XLA's buffers.
#include "xla_handlers.h"

#include "handler_checks.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

// The results a residual evaluation writes ...
struct ResidualResults {
    // References to the wrapper's by-value result parameters; the struct lives for one call and
    // owns no buffer.
    F64Result &currents, &charges, &new_state;
};

// ... and the Jacobians a dense one adds.
struct Jacobians {
    // Kept apart from ResidualResults so the residual paths, which have no Jacobians, take only
    // the vectors.
    F64Result &conductances, &capacitances;
};

// currents and charges must be n wide and new_state num_states wide: with 2 pins and 1 state, the
// widths are 2, 2 and 1. check_bound_step then gets the OptionalTime whether or not one is stated,
// and runs only if those three pass.
std::optional<ffi::Error> check_residual_results(const CallShape &shape, const ResidualResults &out,
                                                 const OptionalTime &time) {
    const size_t n = shape.num_pins;
    const ResultCheck results[] = {{"currents", out.currents->dimensions(), n},
                                   {"charges", out.charges->dimensions(), n},
                                   {"new_state", out.new_state->dimensions(), shape.num_states}};
    if (auto error = check_results(shape, results)) return error;
    return check_bound_step(shape, time);
}

// An untimed call checks each Jacobian beside its vector, a timed one after bound_step;
// both orders stay so that a call with several wrong results is told the same one first.
std::optional<ffi::Error> check_dense_results(const CallShape &shape, const ResidualResults &out,
                                              const Jacobians &jacobians,
                                              const OptionalTime &time) {
    const size_t n = shape.num_pins;
    // Built once and used in either order below; with 2 pins, each Jacobian must be 2 * 2 = 4
    // wide.
    const ResultCheck conductances{"conductances", jacobians.conductances->dimensions(), n * n};
    const ResultCheck capacitances{"capacitances", jacobians.capacitances->dimensions(), n * n};
    // The untimed branch never calls check_bound_step. The timed branch reaches it inside
    // check_residual_results, before either Jacobian is checked.
    if (!time.stated()) {
        const ResultCheck results[] = {
            {"currents", out.currents->dimensions(), n},
            conductances,
            {"charges", out.charges->dimensions(), n},
            capacitances,
            {"new_state", out.new_state->dimensions(), shape.num_states}};
        return check_results(shape, results);
    }
    if (auto error = check_residual_results(shape, out, time)) return error;
    const ResultCheck both[] = {conductances, capacitances};
    return check_results(shape, both);
}

// Shared body of OsdiEvalCpu and OsdiEvalTimedCpu. The order is: the time operand, then the
// operands (check_stateless fills shape), then check_time_stated on the model for an untimed call,
// then the results. An error at any step returns before any buffer is advised or written. The
// model id is element 0 of its buffer, read only after check_stateless has passed.
ffi::Error eval(IdBuffer32 &model_id_buf, F64Buffer &voltages, F64Buffer &params,
                F64Buffer &old_state, const ResidualResults &out, const Jacobians &jacobians,
                const OptionalTime &time) {
    CallShape shape{};
    // Runs first, so a wrong time operand is the error reported even when other operands are also
    // wrong.
    if (auto error = check_time_first(time)) return std::move(*error);
    if (auto error = check_stateless(model_id_buf, voltages, params, old_state, shape))
        return std::move(*error);
    const uint32_t model_id = model_id_buf.typed_data()[0];
    // Only an untimed call checks the model with check_time_stated; a timed call goes straight to
    // the result checks.
    if (!time.stated()) {
        if (auto error = check_time_stated(model_id)) return std::move(*error);
    }
    if (auto error = check_dense_results(shape, out, jacobians, time)) return std::move(*error);
    // Dense evaluation advises on all five results in both twins, unlike the residual paths.
    advise_huge_pages_for(out.currents, jacobians.conductances, out.charges, jacobians.capacitances,
                          out.new_state);
    // evaluate receives both engine entry points and the time, so one argument list serves both
    // twins. The params width is that operand's second dimension.
    evaluate(batched_osdi_eval_ffi, batched_osdi_eval_timed_ffi, time, model_id, shape.num_devices,
             shape.num_pins, static_cast<size_t>(params.dimensions()[1]), shape.num_states,
             voltages.typed_data(), params.typed_data(), old_state.typed_data(),
             out.currents->typed_data(), jacobians.conductances->typed_data(),
             out.charges->typed_data(), jacobians.capacitances->typed_data(),
             out.new_state->typed_data());
    // Success is returned without inspecting any output; the dense path has no eval_flags.
    return ffi::Error::Success();
}

// Huge-page advice in the untimed residual evaluations only: the timed ones have never
// asked for it, and whether it pays there is unmeasured.
void advise_untimed_residual(const ResidualResults &out, const OptionalTime &time) {
    if (!time.stated()) advise_huge_pages_for(out.currents, out.charges, out.new_state);
}

// Same sequence as eval without the Jacobians: check_residual_results replaces
// check_dense_results, and huge-page advice goes only through advise_untimed_residual.
ffi::Error residual_eval(IdBuffer32 &model_id_buf, F64Buffer &voltages, F64Buffer &params,
                         F64Buffer &old_state, const ResidualResults &out,
                         const OptionalTime &time) {
    CallShape shape{};
    if (auto error = check_time_first(time)) return std::move(*error);
    if (auto error = check_stateless(model_id_buf, voltages, params, old_state, shape))
        return std::move(*error);
    const uint32_t model_id = model_id_buf.typed_data()[0];
    if (!time.stated()) {
        if (auto error = check_time_stated(model_id)) return std::move(*error);
    }
    if (auto error = check_residual_results(shape, out, time)) return std::move(*error);
    advise_untimed_residual(out, time);
    // The residual entry points take no Jacobian pointers; otherwise the arguments match the dense
    // call.
    evaluate(batched_osdi_residual_eval_ffi, batched_osdi_residual_eval_timed_ffi, time, model_id,
             shape.num_devices, shape.num_pins, static_cast<size_t>(params.dimensions()[1]),
             shape.num_states, voltages.typed_data(), params.typed_data(), old_state.typed_data(),
             out.currents->typed_data(), out.charges->typed_data(), out.new_state->typed_data());
    return ffi::Error::Success();
}

// Handle form of eval: there is no params operand, and check_handle fills shape from the handle
// buffer, voltages and old_state. The model id is looked up from the handle only for
// check_time_stated, while the engine gets the handle itself.
ffi::Error eval_handle(IdBuffer64 &handle_id_buf, F64Buffer &voltages, F64Buffer &old_state,
                       const ResidualResults &out, const Jacobians &jacobians,
                       const OptionalTime &time) {
    CallShape shape{};
    if (auto error = check_time_first(time)) return std::move(*error);
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    // Only element 0 is used, so one handle serves all shape.num_devices devices of the call.
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    if (!time.stated()) {
        if (auto error = check_time_stated(osdi_handle_model_id(handle_id)))
            return std::move(*error);
    }
    if (auto error = check_dense_results(shape, out, jacobians, time)) return std::move(*error);
    advise_huge_pages_for(out.currents, jacobians.conductances, out.charges, jacobians.capacitances,
                          out.new_state);
    // The handle form passes neither a params width nor a params pointer.
    evaluate(batched_osdi_eval_handle_ffi, batched_osdi_eval_handle_timed_ffi, time, handle_id,
             shape.num_devices, shape.num_pins, shape.num_states, voltages.typed_data(),
             old_state.typed_data(), out.currents->typed_data(),
             jacobians.conductances->typed_data(), out.charges->typed_data(),
             jacobians.capacitances->typed_data(), out.new_state->typed_data());
    return ffi::Error::Success();
}

// Handle form of residual_eval: eval_handle's operand checks combined with residual_eval's result
// checks and advice.
ffi::Error residual_eval_handle(IdBuffer64 &handle_id_buf, F64Buffer &voltages,
                                F64Buffer &old_state, const ResidualResults &out,
                                const OptionalTime &time) {
    CallShape shape{};
    if (auto error = check_time_first(time)) return std::move(*error);
    if (auto error = check_handle(handle_id_buf, voltages, old_state, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    if (!time.stated()) {
        if (auto error = check_time_stated(osdi_handle_model_id(handle_id)))
            return std::move(*error);
    }
    if (auto error = check_residual_results(shape, out, time)) return std::move(*error);
    // Advice applies only when no time is stated, as in residual_eval.
    advise_untimed_residual(out, time);
    evaluate(batched_osdi_residual_eval_handle_ffi, batched_osdi_residual_eval_handle_timed_ffi,
             time, handle_id, shape.num_devices, shape.num_pins, shape.num_states,
             voltages.typed_data(), old_state.typed_data(), out.currents->typed_data(),
             out.charges->typed_data(), out.new_state->typed_data());
    return ffi::Error::Success();
}

// ---- the bindings: each twin's operands and results, in XLA's order ----

ffi::Error eval_untimed(IdBuffer32 model_id_buf, F64Buffer voltages, F64Buffer params,
                        F64Buffer old_state, F64Result currents, F64Result conductances,
                        F64Result charges, F64Result capacitances, F64Result new_state) {
    // Each wrapper builds the result structs from its by-value parameters. The untimed twin passes
    // an empty OptionalTime. References into those parameters stay valid because the call
    // completes before the wrapper returns.
    return eval(model_id_buf, voltages, params, old_state, {currents, charges, new_state},
                {conductances, capacitances}, {});
}

// The timed twin receives time as its second operand, matching its binding, and passes that
// address together with bound_step's as the OptionalTime; the rest of the call is the same as the
// untimed one.
ffi::Error eval_timed(IdBuffer32 model_id_buf, F64Buffer time, F64Buffer voltages, F64Buffer params,
                      F64Buffer old_state, F64Result currents, F64Result conductances,
                      F64Result charges, F64Result capacitances, F64Result new_state,
                      F64Result bound_step) {
    return eval(model_id_buf, voltages, params, old_state, {currents, charges, new_state},
                {conductances, capacitances}, {&time, &bound_step});
}

// No Jacobian parameters: the residual bindings have three results untimed and four timed.
ffi::Error residual_eval_untimed(IdBuffer32 model_id_buf, F64Buffer voltages, F64Buffer params,
                                 F64Buffer old_state, F64Result currents, F64Result charges,
                                 F64Result new_state) {
    return residual_eval(model_id_buf, voltages, params, old_state, {currents, charges, new_state},
                         {});
}

ffi::Error residual_eval_timed(IdBuffer32 model_id_buf, F64Buffer time, F64Buffer voltages,
                               F64Buffer params, F64Buffer old_state, F64Result currents,
                               F64Result charges, F64Result new_state, F64Result bound_step) {
    return residual_eval(model_id_buf, voltages, params, old_state, {currents, charges, new_state},
                         {&time, &bound_step});
}

// Handle twins drop params, so their operands are the handle, voltages and old_state, with time
// between the handle and voltages in the timed form.
ffi::Error eval_handle_untimed(IdBuffer64 handle_id_buf, F64Buffer voltages, F64Buffer old_state,
                               F64Result currents, F64Result conductances, F64Result charges,
                               F64Result capacitances, F64Result new_state) {
    return eval_handle(handle_id_buf, voltages, old_state, {currents, charges, new_state},
                       {conductances, capacitances}, {});
}

ffi::Error eval_handle_timed(IdBuffer64 handle_id_buf, F64Buffer time, F64Buffer voltages,
                             F64Buffer old_state, F64Result currents, F64Result conductances,
                             F64Result charges, F64Result capacitances, F64Result new_state,
                             F64Result bound_step) {
    return eval_handle(handle_id_buf, voltages, old_state, {currents, charges, new_state},
                       {conductances, capacitances}, {&time, &bound_step});
}

ffi::Error residual_eval_handle_untimed(IdBuffer64 handle_id_buf, F64Buffer voltages,
                                        F64Buffer old_state, F64Result currents, F64Result charges,
                                        F64Result new_state) {
    return residual_eval_handle(handle_id_buf, voltages, old_state, {currents, charges, new_state},
                                {});
}

ffi::Error residual_eval_handle_timed(IdBuffer64 handle_id_buf, F64Buffer time, F64Buffer voltages,
                                      F64Buffer old_state, F64Result currents, F64Result charges,
                                      F64Result new_state, F64Result bound_step) {
    return residual_eval_handle(handle_id_buf, voltages, old_state, {currents, charges, new_state},
                                {&time, &bound_step});
}

}  // namespace

// XLA decodes operands and results by position, so each Arg and Ret list must match its function's
// parameters in order and type. Here that is the 32-bit model id, voltages, params and old_state,
// then the five dense results.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalCpu, eval_untimed,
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

// Timed twin: time is inserted as the second operand and bound_step is appended as a sixth result.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalTimedCpu, eval_timed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer32>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

// Residual binding: the same four operands with three results, currents, charges and new_state.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalCpu, residual_eval_untimed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer32>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

// Adds time as the second operand and bound_step as the fourth result.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalTimedCpu, residual_eval_timed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer32>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

// Handle binding: a 64-bit handle replaces the model id and there is no params, so there are three
// operands.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalHandleCpu, eval_handle_untimed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

// Four operands with time second, and six results ending with bound_step.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiEvalHandleTimedCpu, eval_handle_timed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

// Three operands and the three residual results.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalHandleCpu, residual_eval_handle_untimed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

// Time comes second and bound_step is the fourth result.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiResidualEvalHandleTimedCpu, residual_eval_handle_timed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());
