// The XLA handlers of sparse handle evaluation, untimed and timed over one
// implementation: the same checks as the dense handle handlers, with results as wide
// as the model's sparse entry counts.
#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

// Holds the four result buffers by reference, so the shared implementation takes them as one
// argument. The references bind to the wrapper's by-value parameters and last only for that call.
// Member order matches the brace initialisers below and the order in which the engine receives the
// pointers.
struct SparseResults {
    F64Result &currents, &conductance_values, &charges, &capacitance_values;
};

// check_results gets the widths in the order currents, conductance_values, charges,
// capacitance_values, and check_bound_step runs only if it returns no error. The two value arrays
// take their widths from the model's sparse entry counts rather than pins squared: a model with 3
// pins and 5 resistive entries needs conductance_values 5 wide, where the dense handler would ask
// for 3 * 3 = 9.
std::optional<ffi::Error> check_sparse_results(const CallShape &shape, uint32_t model_id,
                                               const SparseResults &out, const OptionalTime &time) {
    const size_t n = shape.num_pins;
    const ResultCheck results[] = {{"currents", out.currents->dimensions(), n},
                                   {"conductance_values", out.conductance_values->dimensions(),
                                    get_sparse_resist_len(model_id)},
                                   {"charges", out.charges->dimensions(), n},
                                   {"capacitance_values", out.capacitance_values->dimensions(),
                                    get_sparse_react_len(model_id)}};
    if (auto error = check_results(shape, results)) return error;
    return check_bound_step(shape, time);
}

// Each check returns an optional error, and the first one present is returned at once, so no
// result buffer is advised or written after a failed check. shape starts zeroed and
// check_handle_voltages fills it. The handle id is read only after that check has passed, and its
// model id selects the sparse widths. There is no state operand or new_state result here, so
// num_states never reaches the engine.
ffi::Error sparse_eval_handle(IdBuffer64 &handle_id_buf, F64Buffer &voltages,
                              const SparseResults &out, const OptionalTime &time) {
    CallShape shape{};
    if (auto error = check_time_first(time)) return std::move(*error);
    if (auto error = check_handle_voltages(handle_id_buf, voltages, shape))
        return std::move(*error);
    const uint64_t handle_id = handle_id_buf.typed_data()[0];
    const uint32_t model_id = osdi_handle_model_id(handle_id);
    // Only a call without a stated time runs check_time_stated, on the model behind the handle.
    if (!time.stated()) {
        if (auto error = check_time_stated(model_id)) return std::move(*error);
    }
    if (auto error = check_sparse_results(shape, model_id, out, time)) return std::move(*error);
    advise_huge_pages_for(out.currents, out.conductance_values, out.charges,
                          out.capacitance_values);
    // evaluate receives both engine entry points and the time, so the untimed and timed twins
    // share one argument list.
    evaluate(batched_osdi_sparse_eval_handle_ffi, batched_osdi_sparse_eval_handle_timed_ffi, time,
             handle_id, shape.num_devices, shape.num_pins, voltages.typed_data(),
             out.currents->typed_data(), out.conductance_values->typed_data(),
             out.charges->typed_data(), out.capacitance_values->typed_data());
    return ffi::Error::Success();
}

ffi::Error sparse_eval_handle_untimed(IdBuffer64 handle_id_buf, F64Buffer voltages,
                                      F64Result currents, F64Result conductance_values,
                                      F64Result charges, F64Result capacitance_values) {
    return sparse_eval_handle(handle_id_buf, voltages,
                              {currents, conductance_values, charges, capacitance_values}, {});
}

ffi::Error sparse_eval_handle_timed(IdBuffer64 handle_id_buf, F64Buffer time, F64Buffer voltages,
                                    F64Result currents, F64Result conductance_values,
                                    F64Result charges, F64Result capacitance_values,
                                    F64Result bound_step) {
    return sparse_eval_handle(handle_id_buf, voltages,
                              {currents, conductance_values, charges, capacitance_values},
                              {&time, &bound_step});
}

}  // namespace

// XLA binds operands and results by position, so these Arg and Ret entries must keep the order of
// sparse_eval_handle_untimed's parameters: handle id, voltages, then the four results.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiSparseEvalHandleCpu, sparse_eval_handle_untimed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());

// The timed binding has time as the second operand and bound_step as a fifth result, matching
// sparse_eval_handle_timed.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiSparseEvalHandleTimedCpu, sparse_eval_handle_timed,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>());
