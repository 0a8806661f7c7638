// The XLA handler of circuit evaluation: every input and result checked against the
// circuit's own sizes before the engine runs, and the engine's refusals (a batch
// closed, limiting unavailable) turned into errors that name the batch.
#include <string>

#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

using U32Buffer = ffi::Buffer<ffi::U32>;
using I64Result = ffi::ResultBuffer<ffi::S64>;

struct CircuitSizes {
    size_t unknowns, known, nonzeros, states, linear;
};

CircuitSizes sizes_of(uint64_t circuit_id) {
    return {osdi_circuit_size(circuit_id, KELMON_CIRCUIT_UNKNOWNS),
            osdi_circuit_size(circuit_id, KELMON_CIRCUIT_KNOWN),
            osdi_circuit_size(circuit_id, KELMON_CIRCUIT_NONZEROS),
            osdi_circuit_size(circuit_id, KELMON_CIRCUIT_STATES),
            osdi_circuit_size(circuit_id, KELMON_CIRCUIT_LINEAR)};
}

// One array of exactly `count` elements, any rank.
std::optional<ffi::Error> require_count(const char *name, Dimensions dims, size_t count) {
    size_t elements = 1;
    for (int64_t dim : dims) elements *= static_cast<size_t>(dim);
    if (elements == count) return std::nullopt;
    return ffi::Error::InvalidArgument(std::string("OSDI circuit ") + name + " must hold " +
                                       std::to_string(count) + " values, got shape " +
                                       shape_text(dims));
}

struct CountCheck {
    const char *name;
    Dimensions dims;
    size_t count;
};

template <size_t N>
std::optional<ffi::Error> check_counts(const CountCheck (&checks)[N]) {
    for (const CountCheck &check : checks)
        if (auto error = require_count(check.name, check.dims, check.count)) return error;
    return std::nullopt;
}

ffi::Error refusal(uint64_t circuit_id, uint32_t status, int64_t batch) {
    const std::string circuit = "OSDI circuit " + std::to_string(circuit_id);
    if (status == KELMON_CIRCUIT_BATCH_CLOSED)
        return ffi::Error::InvalidArgument(circuit + ": batch " + std::to_string(batch) +
                                           " was closed; assemble the circuit again");
    if (status == KELMON_CIRCUIT_NO_LIMITING)
        return ffi::Error::InvalidArgument(circuit + ": batch " + std::to_string(batch) +
                                           ": limiting is unavailable for its model");
    return ffi::Error::InvalidArgument(circuit + " is not a live circuit (it was freed)");
}

ffi::Error circuit_eval_impl(IdBuffer64 circuit_id_buf, U32Buffer mode, F64Buffer time,
                             F64Buffer x, F64Buffer linear_g, F64Buffer linear_c,
                             F64Buffer old_states, F64Result g, F64Result c, F64Result f,
                             F64Result q, F64Result f_lim, F64Result q_lim, F64Result f_scale,
                             F64Result new_states, F64Result bound_step, I64Result summary) {
    if (auto error = require_id("circuit_id_buf", circuit_id_buf.element_count()))
        return std::move(*error);
    if (auto error = require_id("mode", mode.element_count())) return std::move(*error);
    const uint64_t circuit_id = circuit_id_buf.typed_data()[0];
    const CircuitSizes size = sizes_of(circuit_id);
    if (size.unknowns == 0) return refusal(circuit_id, KELMON_CIRCUIT_UNKNOWN, -1);
    const CountCheck checks[] = {{"time", time.dimensions(), 2},
                                 {"x", x.dimensions(), size.unknowns + size.known},
                                 {"linear_g", linear_g.dimensions(), size.linear},
                                 {"linear_c", linear_c.dimensions(), size.linear},
                                 {"old_states", old_states.dimensions(), size.states},
                                 {"g", g->dimensions(), size.nonzeros},
                                 {"c", c->dimensions(), size.nonzeros},
                                 {"f", f->dimensions(), size.unknowns},
                                 {"q", q->dimensions(), size.unknowns},
                                 {"f_lim", f_lim->dimensions(), size.unknowns},
                                 {"q_lim", q_lim->dimensions(), size.unknowns},
                                 {"f_scale", f_scale->dimensions(), size.unknowns},
                                 {"new_states", new_states->dimensions(), size.states},
                                 {"bound_step", bound_step->dimensions(), 1},
                                 {"summary", summary->dimensions(), 4}};
    if (auto error = check_counts(checks)) return std::move(*error);
    advise_huge_pages_for(g, c);
    const double *at = time.typed_data();
    const uint32_t status = osdi_circuit_eval_ffi(
        circuit_id, mode.typed_data()[0], at[0], at[1], x.typed_data(), linear_g.typed_data(),
        linear_c.typed_data(), old_states.typed_data(), g->typed_data(), c->typed_data(),
        f->typed_data(), q->typed_data(), f_lim->typed_data(), q_lim->typed_data(),
        f_scale->typed_data(), new_states->typed_data(), bound_step->typed_data(),
        summary->typed_data());
    if (status != KELMON_CIRCUIT_DONE) return refusal(circuit_id, status, summary->typed_data()[2]);
    return ffi::Error::Success();
}

// The systems of one solve call: values (count, nnz), right-hand sides and solutions
// (count, unknowns), statuses (count, 2); `complex` counts pairs of doubles.
template <class Values, class Results, class Statuses>
ffi::Error solve(IdBuffer64 &circuit_id_buf, U32Buffer &flags, Values &values, Values &rhs,
                 Results &x, Statuses &status, uint32_t kind) {
    if (auto error = require_id("circuit_id_buf", circuit_id_buf.element_count()))
        return std::move(*error);
    if (auto error = require_id("flags", flags.element_count())) return std::move(*error);
    const uint64_t circuit_id = circuit_id_buf.typed_data()[0];
    const CircuitSizes size = sizes_of(circuit_id);
    if (size.unknowns == 0) return refusal(circuit_id, KELMON_CIRCUIT_UNKNOWN, -1);
    const size_t count = size.nonzeros == 0 ? 0 : values.element_count() / size.nonzeros;
    const CountCheck checks[] = {{"values", values.dimensions(), count * size.nonzeros},
                                 {"rhs", rhs.dimensions(), count * size.unknowns},
                                 {"x", x->dimensions(), count * size.unknowns},
                                 {"status", status->dimensions(), count * 2}};
    if (auto error = check_counts(checks)) return std::move(*error);
    const uint32_t done = osdi_circuit_solve_ffi(
        circuit_id, (flags.typed_data()[0] & KELMON_SOLVE_TRANSPOSE) | kind, count,
        reinterpret_cast<const double *>(values.typed_data()),
        reinterpret_cast<const double *>(rhs.typed_data()),
        reinterpret_cast<double *>(x->typed_data()), status->typed_data());
    if (done == KELMON_CIRCUIT_NO_SOLVER)
        return ffi::Error::InvalidArgument("OSDI circuit " + std::to_string(circuit_id) +
                                           ": no sparse solver (KLU) is loaded");
    if (done != KELMON_CIRCUIT_DONE) return refusal(circuit_id, done, -1);
    return ffi::Error::Success();
}

using C128Buffer = ffi::Buffer<ffi::C128>;

ffi::Error circuit_solve_impl(IdBuffer64 circuit_id_buf, U32Buffer flags, F64Buffer values,
                              F64Buffer rhs, F64Result x, I64Result status) {
    return solve(circuit_id_buf, flags, values, rhs, x, status, 0u);
}

ffi::Error circuit_solve_complex_impl(IdBuffer64 circuit_id_buf, U32Buffer flags,
                                      C128Buffer values, C128Buffer rhs,
                                      ffi::ResultBuffer<ffi::C128> x, I64Result status) {
    return solve(circuit_id_buf, flags, values, rhs, x, status, KELMON_SOLVE_COMPLEX);
}

}  // namespace

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitSolveCpu, circuit_solve_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::S64>>());

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitSolveComplexCpu, circuit_solve_complex_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<U32Buffer>()
                                  .Arg<C128Buffer>()
                                  .Arg<C128Buffer>()
                                  .Ret<ffi::Buffer<ffi::C128>>()
                                  .Ret<ffi::Buffer<ffi::S64>>());

XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitEvalCpu, circuit_eval_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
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
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::S64>>());
