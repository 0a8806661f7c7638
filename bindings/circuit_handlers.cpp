// The XLA handler of circuit evaluation: every input and result checked against the
// circuit's own sizes before the engine runs, and the engine's refusals (a batch
// closed, limiting unavailable) turned into errors that name the batch.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "handler_checks.h"
#include "xla_handlers.h"

namespace ffi = xla::ffi;

namespace {

using namespace kelmon_handlers;

using U32Buffer = ffi::Buffer<ffi::U32>;
using I64Result = ffi::ResultBuffer<ffi::S64>;

// The five sizes of one circuit as the engine reports them through osdi_circuit_size. Every
// handler below sizes its operands from them, and reads zero unknowns as a circuit id that is not
// live.
struct CircuitSizes {
    size_t unknowns, known, nonzeros, states, linear;
};

// One engine query per size, in field order. Nothing is cached, so each handler call asks again
// and always sees the circuit's current sizes.
CircuitSizes sizes_of(uint64_t circuit_id) {
    return {osdi_circuit_size(circuit_id, KELMON_CIRCUIT_UNKNOWNS),
            osdi_circuit_size(circuit_id, KELMON_CIRCUIT_KNOWN),
            osdi_circuit_size(circuit_id, KELMON_CIRCUIT_NONZEROS),
            osdi_circuit_size(circuit_id, KELMON_CIRCUIT_STATES),
            osdi_circuit_size(circuit_id, KELMON_CIRCUIT_LINEAR)};
}

// One array of exactly `count` elements, any rank.
std::optional<ffi::Error> require_count(const char *name, Dimensions dims, size_t count) {
    // Starts at one, so a rank-0 operand counts as a single value. A shape of (3, 4) gives 12; any
    // zero dimension gives 0.
    size_t elements = 1;
    for (int64_t dim : dims) elements *= static_cast<size_t>(dim);
    // Only the total is compared, not the rank or layout. So (2, 6), (12,) and (3, 4) all pass a
    // check for 12 values.
    if (elements == count) return std::nullopt;
    // The message carries the operand's name, the count it needed and the shape it arrived with,
    // so the caller can see which array was built wrong.
    return ffi::Error::InvalidArgument(std::string("OSDI circuit ") + name + " must hold " +
                                       std::to_string(count) + " values, got shape " +
                                       shape_text(dims));
}

// One expected total for one operand or result. The name is used only in the error text.
struct CountCheck {
    const char *name;
    Dimensions dims;
    size_t count;
};

// Checks the table in its listed order and stops at the first mismatch. The error therefore names
// the earliest wrong entry, not every wrong one.
template <size_t N>
std::optional<ffi::Error> check_counts(const CountCheck (&checks)[N]) {
    for (const CountCheck &check : checks)
        if (auto error = require_count(check.name, check.dims, check.count)) return error;
    return std::nullopt;
}

// Turns an engine status into an error naming the circuit. A closed batch and missing limiting
// both name `batch`, which is -1 where the caller has none to give. Any other status,
// KELMON_CIRCUIT_UNKNOWN included, reports the circuit as not live.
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

// One evaluation of the circuit at x and the two time values: g and c each fill one value per
// nonzero, and f, q, their limited forms and f_scale one per unknown. The engine writes
// new_states, bound_step and the four-slot summary as well.
ffi::Error circuit_eval_impl(IdBuffer64 circuit_id_buf, U32Buffer mode, F64Buffer time,
                             F64Buffer x, F64Buffer linear_g, F64Buffer linear_c,
                             F64Buffer old_states, F64Result g, F64Result c, F64Result f,
                             F64Result q, F64Result f_lim, F64Result q_lim, F64Result f_scale,
                             F64Result new_states, F64Result bound_step, I64Result summary) {
    // The id and mode buffers pass require_id before their first element is read below.
    if (auto error = require_id("circuit_id_buf", circuit_id_buf.element_count()))
        return std::move(*error);
    if (auto error = require_id("mode", mode.element_count())) return std::move(*error);
    // Read only now, after both buffers passed require_id.
    const uint64_t circuit_id = circuit_id_buf.typed_data()[0];
    const CircuitSizes size = sizes_of(circuit_id);
    // Refused before any other count is checked, since the circuit's sizes mean nothing when it
    // has no unknowns. No batch is known here, so -1.
    if (size.unknowns == 0) return refusal(circuit_id, KELMON_CIRCUIT_UNKNOWN, -1);
    // Every operand and result, sized from the circuit. x covers the known values as well as the
    // unknowns: 10 unknowns and 2 known values need 12. time holds the two values passed as at[0]
    // and at[1].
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
    // All sizes are proven before any pointer reaches the engine, so the engine can read and write
    // each array at its full circuit size.
    if (auto error = check_counts(checks)) return std::move(*error);
    // Applied only after g and c are known to hold one value per nonzero.
    advise_huge_pages_for(g, c);
    // The two time values travel as separate scalars, at[0] before at[1].
    const double *at = time.typed_data();
    const uint32_t status = osdi_circuit_eval_ffi(
        circuit_id, mode.typed_data()[0], at[0], at[1], x.typed_data(), linear_g.typed_data(),
        linear_c.typed_data(), old_states.typed_data(), g->typed_data(), c->typed_data(),
        f->typed_data(), q->typed_data(), f_lim->typed_data(), q_lim->typed_data(),
        f_scale->typed_data(), new_states->typed_data(), bound_step->typed_data(),
        summary->typed_data());
    // On a refusal, the third summary slot is what names the batch in the message.
    if (status != KELMON_CIRCUIT_DONE) return refusal(circuit_id, status, summary->typed_data()[2]);
    return ffi::Error::Success();
}

// The systems of one solve call: values (count, nnz), right-hand sides and solutions
// (count, unknowns), statuses (count, 2); `complex` counts pairs of doubles.
template <class Values, class Results, class Statuses>
ffi::Error solve(IdBuffer64 &circuit_id_buf, U32Buffer &flags, Values &values, Values &rhs,
                 Results &x, Statuses &status, uint32_t kind) {
    // Both one-value operands must pass require_id before their first element is read.
    if (auto error = require_id("circuit_id_buf", circuit_id_buf.element_count()))
        return std::move(*error);
    if (auto error = require_id("flags", flags.element_count())) return std::move(*error);
    const uint64_t circuit_id = circuit_id_buf.typed_data()[0];
    const CircuitSizes size = sizes_of(circuit_id);
    // A circuit with no unknowns is refused first, since every count below is built from its
    // sizes.
    if (size.unknowns == 0) return refusal(circuit_id, KELMON_CIRCUIT_UNKNOWN, -1);
    // The count rounds down, and a circuit with no nonzeros gives zero systems. With 50 nonzeros,
    // 150 values make 3 systems. With 155 values the count is still 3, so the values check below
    // demands 150 and fails.
    const size_t count = size.nonzeros == 0 ? 0 : values.element_count() / size.nonzeros;
    // Each system has its own right-hand side, solution and pair of status slots. With 3 systems
    // and 8 unknowns, rhs and x each need 24 and status needs 6.
    const CountCheck checks[] = {{"values", values.dimensions(), count * size.nonzeros},
                                 {"rhs", rhs.dimensions(), count * size.unknowns},
                                 {"x", x->dimensions(), count * size.unknowns},
                                 {"status", status->dimensions(), count * 2}};
    // A mismatch is reported before the engine sees any pointer.
    if (auto error = check_counts(checks)) return std::move(*error);
    // Only the transpose bit of the caller's flags is kept, and the complex bit comes from `kind`
    // alone. So a caller cannot make a real call complex, and no other flag bit reaches the
    // engine.
    const uint32_t done = osdi_circuit_solve_ffi(
        circuit_id, (flags.typed_data()[0] & KELMON_SOLVE_TRANSPOSE) | kind, count,
        reinterpret_cast<const double *>(values.typed_data()),
        reinterpret_cast<const double *>(rhs.typed_data()),
        reinterpret_cast<double *>(x->typed_data()), status->typed_data());
    // A missing solver gets its own message, ahead of the general mapping.
    if (done == KELMON_CIRCUIT_NO_SOLVER)
        return ffi::Error::InvalidArgument("OSDI circuit " + std::to_string(circuit_id) +
                                           ": no sparse solver (KLU) is loaded");
    // Any other refusal names no batch, since the solve call reports none.
    if (done != KELMON_CIRCUIT_DONE) return refusal(circuit_id, done, -1);
    return ffi::Error::Success();
}

using C128Buffer = ffi::Buffer<ffi::C128>;

// The real form: `kind` 0 keeps the complex bit clear.
ffi::Error circuit_solve_impl(IdBuffer64 circuit_id_buf, U32Buffer flags, F64Buffer values,
                              F64Buffer rhs, F64Result x, I64Result status) {
    return solve(circuit_id_buf, flags, values, rhs, x, status, 0u);
}

// The complex form: the same checks count C128 elements, each one pair of doubles in the engine's
// arrays.
ffi::Error circuit_solve_complex_impl(IdBuffer64 circuit_id_buf, U32Buffer flags,
                                      C128Buffer values, C128Buffer rhs,
                                      ffi::ResultBuffer<ffi::C128> x, I64Result status) {
    return solve(circuit_id_buf, flags, values, rhs, x, status, KELMON_SOLVE_COMPLEX);
}

// Runs of Newton's method, count of them: the systems' arrays lead with count.
ffi::Error circuit_newton_impl(IdBuffer64 circuit_id_buf, F64Buffer settings, F64Buffer sources,
                               F64Buffer linear_g, F64Buffer linear_c, F64Buffer alpha,
                               F64Buffer history, F64Buffer time, F64Buffer x0,
                               F64Buffer states0, F64Result x, F64Result states,
                               F64Result charges, F64Result bound_step, I64Result outcome) {
    // The id is checked and read before any size, since every size comes from the circuit.
    if (auto error = require_id("circuit_id_buf", circuit_id_buf.element_count()))
        return std::move(*error);
    const uint64_t circuit_id = circuit_id_buf.typed_data()[0];
    const CircuitSizes size = sizes_of(circuit_id);
    // A circuit with no unknowns is refused before any count is built from it.
    if (size.unknowns == 0) return refusal(circuit_id, KELMON_CIRCUIT_UNKNOWN, -1);
    // The number of runs is taken from alpha, one value per run, and every other count below
    // scales with it. With 4 runs and 6 unknowns, sources, history, x0, x and charges each need
    // 24.
    const size_t count = alpha.element_count(), n = size.unknowns;
    // settings is one shared block of 7 values, whatever the count. time holds two values per run
    // and outcome three.
    const CountCheck checks[] = {{"settings", settings.dimensions(), 7},
                                 {"sources", sources.dimensions(), count * n},
                                 {"linear_g", linear_g.dimensions(), count * size.linear},
                                 {"linear_c", linear_c.dimensions(), count * size.linear},
                                 {"history", history.dimensions(), count * n},
                                 {"time", time.dimensions(), count * 2},
                                 {"x0", x0.dimensions(), count * n},
                                 {"states0", states0.dimensions(), count * size.states},
                                 {"x", x->dimensions(), count * n},
                                 {"states", states->dimensions(), count * size.states},
                                 {"charges", charges->dimensions(), count * n},
                                 {"bound_step", bound_step->dimensions(), count},
                                 {"outcome", outcome->dimensions(), count * 3}};
    // All operands are checked before any copying, so a bad shape writes nothing into the results.
    if (auto error = check_counts(checks)) return std::move(*error);
    // The engine is given x and states, never x0 or states0. So the starting values must be copied
    // into the results first, and the engine works on them in place.
    std::copy_n(x0.typed_data(), count * n, x->typed_data());
    std::copy_n(states0.typed_data(), count * size.states, states->typed_data());
    const uint32_t done = osdi_circuit_newton_ffi(
        circuit_id, settings.typed_data(), count, sources.typed_data(), linear_g.typed_data(),
        linear_c.typed_data(), alpha.typed_data(), history.typed_data(), time.typed_data(),
        x->typed_data(), states->typed_data(), charges->typed_data(), bound_step->typed_data(),
        outcome->typed_data());
    if (done == KELMON_CIRCUIT_NO_SOLVER)
        return ffi::Error::InvalidArgument("OSDI circuit " + std::to_string(circuit_id) +
                                           ": no sparse solver (KLU) is loaded");
    if (done != KELMON_CIRCUIT_DONE)
        return refusal(circuit_id, done, count > 0 ? outcome->typed_data()[1] : -1);
    return ffi::Error::Success();
}

using S32Buffer = ffi::Buffer<ffi::S32>;

// The values in the last `dims` dimensions of an operand: one copy of it where a vmap
// has put copies before them.
template <class Buffer>
size_t trailing(Buffer &buffer, size_t dims) {
    // The product of the last `dims` dimensions, capped at the operand's rank. Targets shaped (5,
    // 3, 2) with dims 2 give 6; a rank-1 operand of 4 with dims 2 gives 4.
    const auto shape = buffer.dimensions();
    size_t values = 1;
    for (size_t k = 0; k < dims && k < shape.size(); ++k) values *= static_cast<size_t>(shape[shape.size() - 1 - k]);
    return values;
}

// The sizes a transient call's operands imply: instances from x0 (each its own start),
// sources from targets, points and output slots per instance from points and times.
struct TransientSizes {
    // The counts a transient call works with. max_points is the number of output slots per
    // instance, and points is the number of point pairs each instance brings.
    size_t count, sources, points, max_points, outputs;
};

TransientSizes transient_sizes(const CircuitSizes &size, F64Buffer &x0, S32Buffer &targets,
                               F64Buffer &points, F64Result &times, S32Buffer &outputs) {
    // Instances are counted from x0, which is safe to divide only because zero unknowns were
    // refused earlier. With 4 unknowns, x0 of 12 values means 3 instances.
    const size_t count = x0.element_count() / size.unknowns;
    // Guards the division when x0 is empty, so every per-instance size is then zero.
    const auto per = [count](size_t elements) { return count == 0 ? 0 : elements / count; };
    // Targets come in pairs per source, and points in pairs per instance. With 3 instances and 60
    // point values, each instance has 20 values, so 10 points. outputs is counted from its last
    // dimension, so vmapped copies do not multiply it.
    return {count, trailing(targets, 2) / 2, per(points.element_count()) / 2,
            per(times->element_count()), trailing(outputs, 1)};
}

// An operand that every instance has alike (a vmap over the call leaves it unmapped, or
// copies it): its values once, or an error naming it when its copies differ.
template <class Value>
std::optional<ffi::Error> shared_operand(const char *name, const Value *data, size_t elements,
                                         size_t per) {
    // A zero width allows only an empty operand. Any other width needs a whole number of copies: 6
    // values are 3 copies of 2, but 5 values are refused.
    if (per == 0 ? elements != 0 : elements % per != 0)
        return ffi::Error::InvalidArgument(std::string("OSDI circuit transient: ") + name +
                                           " holds " + std::to_string(elements) +
                                           " values, not copies of " + std::to_string(per));
    // Each later copy is compared with the first. For a width of 2, [1, 2, 1, 2] passes and [1, 2,
    // 1, 3] is refused.
    for (size_t k = per; k < elements; k += per)
        if (!std::equal(data, data + per, data + k))
            return ffi::Error::InvalidArgument(std::string("OSDI circuit transient: ") + name +
                                               " differ between the instances of a batch");
    return std::nullopt;
}

// An operand each instance has its own of (count x per values), or one for all: then
// copied for every instance into `copies`. Null with `error` set when it is neither.
template <class Value>
const Value *per_instance(const char *name, const Value *data, size_t elements, size_t per,
                          size_t count, std::vector<Value> &copies, std::string &error) {
    // Exactly one row per instance is used as it is, with no copy. With one instance this branch
    // wins before the shared case is tried.
    if (elements == per * count) return data;
    // A single row shared by all is repeated into `copies`. The returned pointer then lives only
    // as long as that vector, and with no instances it may be null.
    if (elements == per) {
        copies.resize(per * count);
        for (size_t k = 0; k < count; ++k) std::copy_n(data, per, copies.data() + k * per);
        return copies.data();
    }
    // Nothing matched: the message gives both accepted sizes. For example, 7 values are neither 4
    // for every instance nor 12 for 3 instances.
    error = std::string("OSDI circuit transient: ") + name + " holds " +
            std::to_string(elements) + " values, neither " + std::to_string(per) +
            " for every instance nor " + std::to_string(per * count) + " for " +
            std::to_string(count) + " instances";
    // With a zero width or no instances, the caller does not read null as an error.
    return nullptr;
}

// The instances' operands: each its own, or one for all (what vmap leaves unmapped).
struct TransientInputs {
    // Each pointer refers either to the call's own operand or into the matching entry of `copies`.
    // The struct must therefore outlive the engine call that reads them.
    const double *settings, *waveforms, *points, *linear_g, *linear_c, *states0;
    // One backing vector per operand, indexed in the order of the table in instance_inputs.
    std::vector<double> copies[6];
};

std::optional<ffi::Error> instance_inputs(const CircuitSizes &size, const TransientSizes &t,
                                          F64Buffer &settings, F64Buffer &waveforms,
                                          F64Buffer &points, F64Buffer &linear_g,
                                          F64Buffer &linear_c, F64Buffer &states0,
                                          TransientInputs &in) {
    // Collects the last message from per_instance, which is read only when a pointer comes back
    // null.
    std::string error;
    // One row of the table: the operand, its per-instance width, and where its resolved pointer
    // goes.
    struct Operand {
        const char *name;
        F64Buffer *buffer;
        size_t per;
        const double **out;
    } operands[] = {{"settings", &settings, KELMON_TRANSIENT_SETTINGS, &in.settings},
                    {"waveforms", &waveforms, t.sources * KELMON_WAVEFORM_WIDTH, &in.waveforms},
                    {"points", &points, t.points * 2, &in.points},
                    {"linear_g", &linear_g, size.linear, &in.linear_g},
                    {"linear_c", &linear_c, size.linear, &in.linear_c},
                    {"states0", &states0, size.states, &in.states0}};
    // `k` indexes both the table and in.copies, so the two must stay in the same order.
    for (size_t k = 0; k < 6; ++k) {
        Operand &o = operands[k];
        *o.out = per_instance(o.name, o.buffer->typed_data(), o.buffer->element_count(), o.per,
                              t.count, in.copies[k], error);
        // A null pointer is an error only when both the width and the instance count are nonzero.
        // An empty operand of width zero, or a call with no instances, is let through.
        if (*o.out == nullptr && !(o.per == 0 || t.count == 0))
            return ffi::Error::InvalidArgument(error);
    }
    return std::nullopt;
}

// Every operand and result of a transient call against the sizes they imply, and the
// instances' operands (see TransientInputs).
std::optional<ffi::Error> check_transient(const CircuitSizes &size, const TransientSizes &t,
                                          F64Buffer &settings, F64Buffer &waveforms,
                                          S32Buffer &targets, F64Buffer &points,
                                          F64Buffer &linear_g, F64Buffer &linear_c, F64Buffer &x0,
                                          F64Buffer &states0, S32Buffer &outputs,
                                          F64Result &times, F64Result &values,
                                          F64Result &methods, F64Result &x_end,
                                          F64Result &problem_value, I64Result &counters,
                                          TransientInputs &in) {
    // Results are sized from the sizes derived earlier. With 2 instances, 50 slots and 3 outputs,
    // values must hold 300. counters needs eight per instance; its last slot names the batch of a
    // refusal.
    const CountCheck checks[] = {
        {"x0", x0.dimensions(), t.count * size.unknowns},
        {"times", times->dimensions(), t.count * t.max_points},
        {"values", values->dimensions(), t.count * t.max_points * t.outputs},
        {"methods", methods->dimensions(), t.count * t.max_points},
        {"x_end", x_end->dimensions(), t.count * size.unknowns},
        {"problem_value", problem_value->dimensions(), t.count},
        {"counters", counters->dimensions(), t.count * 8}};
    // Counts come first, so the checks below read targets, outputs and the inputs only at sizes
    // already proven.
    if (auto error = check_counts(checks)) return error;
    // Targets must be the same for every instance, two values per source, whether vmap copied them
    // or not.
    if (auto error = shared_operand("targets", targets.typed_data(), targets.element_count(),
                                    t.sources * 2))
        return error;
    // Output indices must also be shared. Only the first copy is indexed by the bound check below.
    if (auto error = shared_operand("outputs", outputs.typed_data(), outputs.element_count(),
                                    t.outputs))
        return error;
    // Resolves the six per-instance inputs into `in`, failing on any operand that is neither
    // shared nor per instance.
    if (auto error = instance_inputs(size, t, settings, waveforms, points, linear_g, linear_c,
                                     states0, in))
        return error;
    // Signed indices, so both negative ones and those at or past the unknown count are refused
    // before the engine reads them.
    for (size_t o = 0; o < t.outputs; ++o) {
        const int32_t unknown = outputs.typed_data()[o];
        if (unknown < 0 || static_cast<size_t>(unknown) >= size.unknowns)
            return ffi::Error::InvalidArgument("OSDI circuit transient: output " +
                                               std::to_string(o) + " is unknown " +
                                               std::to_string(unknown) + ", not one of the " +
                                               std::to_string(size.unknowns) + " unknowns");
    }
    // Each instance needs at least one slot for its start. An empty call with no instances passes.
    if (t.max_points == 0 && t.count > 0)
        return ffi::Error::InvalidArgument("OSDI circuit transient: no room for the start");
    return std::nullopt;
}

// Simulates every instance from its own x0. The returned times, values and methods fill up to
// max_points slots each, and x_end, problem_value and counters are written per instance.
ffi::Error circuit_transient_impl(IdBuffer64 circuit_id_buf, F64Buffer settings,
                                  F64Buffer waveforms, S32Buffer targets, F64Buffer points,
                                  F64Buffer linear_g, F64Buffer linear_c, F64Buffer x0,
                                  F64Buffer states0, S32Buffer outputs, F64Result times,
                                  F64Result values, F64Result methods, F64Result x_end,
                                  F64Result problem_value, I64Result counters) {
    if (auto error = require_id("circuit_id_buf", circuit_id_buf.element_count()))
        return std::move(*error);
    const uint64_t circuit_id = circuit_id_buf.typed_data()[0];
    const CircuitSizes size = sizes_of(circuit_id);
    // Refused before transient_sizes, whose instance count divides by the unknowns.
    if (size.unknowns == 0) return refusal(circuit_id, KELMON_CIRCUIT_UNKNOWN, -1);
    const TransientSizes t = transient_sizes(size, x0, targets, points, times, outputs);
    // Must stay alive until the engine call below, since its pointers may refer into its own
    // copies.
    TransientInputs in;
    if (auto error = check_transient(size, t, settings, waveforms, targets, points, linear_g,
                                     linear_c, x0, states0, outputs, times, values, methods,
                                     x_end, problem_value, counters, in))
        return std::move(*error);
    // The shared targets and outputs go straight from their operands. Settings, waveforms, points,
    // linear_g, linear_c and states0 go through `in`, possibly as replicated copies.
    const uint32_t done = osdi_circuit_transient_ffi(
        circuit_id, in.settings, t.count, t.sources, in.waveforms, targets.typed_data(),
        t.points, in.points, in.linear_g, in.linear_c, x0.typed_data(), in.states0, t.outputs,
        outputs.typed_data(), t.max_points, times->typed_data(), values->typed_data(),
        methods->typed_data(), x_end->typed_data(), problem_value->typed_data(),
        counters->typed_data());
    if (done == KELMON_CIRCUIT_NO_SOLVER)
        return ffi::Error::InvalidArgument("OSDI circuit " + std::to_string(circuit_id) +
                                           ": no sparse solver (KLU) is loaded");
    // A malformed sources table gets its own message; the engine's detail goes to standard error.
    if (done == KELMON_CIRCUIT_BAD_SOURCES)
        return ffi::Error::InvalidArgument("OSDI circuit " + std::to_string(circuit_id) +
                                           ": the sources' table is malformed (see standard error)");
    if (done != KELMON_CIRCUIT_DONE)
        return refusal(circuit_id, done, t.count > 0 ? counters->typed_data()[7] : -1);
    return ffi::Error::Success();
}

// ---- instances at their parameter values ----

// The text of line `index` of the names attribute ("group\tparameter" per column, as
// kelmon_jax names them), split at its tab; empty when there is none.
std::pair<std::string, std::string> column_name(std::string_view names, size_t index) {
    // Walks the names one line at a time, dropping each line and its newline. With names
    // "g1\tvth\ng2\tl" and index 1, it gives ("g2", "l"). A trailing newline ends the walk, so it
    // never yields an empty extra line.
    for (size_t line = 0; !names.empty(); ++line) {
        // A last line without a newline ends at the end of the text.
        const size_t end = std::min(names.find('\n'), names.size());
        if (line == index) {
            const std::string_view text = names.substr(0, end);
            const size_t tab = text.find('\t');
            // A line without a tab becomes the group, with an empty parameter.
            if (tab == std::string_view::npos) return {std::string(text), ""};
            return {std::string(text.substr(0, tab)), std::string(text.substr(tab + 1))};
        }
        // Capped so that the last line, which has no newline, empties the view instead of
        // overrunning it.
        names.remove_prefix(std::min(end + 1, names.size()));
    }
    // An index past the last line gives two empty strings.
    return {};
}

// A call's parameter columns: the operand (batch, parameter) pairs and each instance's
// row of values, checked against the circuit's batches.
struct Columns {
    // `count` is the number of (batch, parameter) pairs. `width` is the number of values one
    // instance's row holds for all of them, as the engine reports it.
    size_t count = 0, width = 0;
    // Interleaved: batch at 2k and parameter at 2k + 1 for column k.
    const uint32_t *pairs = nullptr;
    // Row-major, with one row of `width` values per instance. It can be null until the transient
    // handler resolves it.
    const double *values = nullptr;
    // The names attribute whose lines match the columns in order, used only to word refusals.
    std::string_view names;
};

// The columns of a call; values (when given) are checked to hold a row per instance.
std::optional<ffi::Error> check_columns(uint64_t circuit_id, U32Buffer &pairs,
                                        F64Buffer *values, size_t instances,
                                        std::string_view names, Columns &out) {
    const std::string circuit = "OSDI circuit " + std::to_string(circuit_id);
    // An odd count cannot be split into pairs, so it is refused before any pair is read.
    if (pairs.element_count() % 2 != 0)
        return ffi::Error::InvalidArgument(circuit + ": the parameter columns must be (batch, "
                                           "parameter) pairs, got shape " +
                                           shape_text(pairs.dimensions()));
    out = {pairs.element_count() / 2, 0, pairs.typed_data(),
           values == nullptr ? nullptr : values->typed_data(), names};
    // The engine measures the whole row from the pairs. A column naming no batch of the circuit
    // gives zero.
    out.width = osdi_circuit_columns_width(circuit_id, out.count, out.pairs);
    // Zero columns may have zero width. Any nonzero count with a zero width is refused.
    if (out.count > 0 && out.width == 0)
        return ffi::Error::InvalidArgument(circuit + ": a parameter column names no batch of it");
    // The transient handler passes no values here and resolves them itself, since they may be
    // shared by every instance.
    if (values == nullptr) return std::nullopt;
    // With 3 instances and a width of 40, the values must hold 120.
    const CountCheck checks[] = {{"parameter values", values->dimensions(), instances * out.width}};
    return check_counts(checks);
}

// Nine significant digits fit in the 32-character buffer for any double.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// "group[device]: parameter = value" for the device and column a refusal names.
std::string refused_value(uint64_t circuit_id, const Columns &columns, const int64_t *where) {
    // `where` holds the instance, batch, device and column of a refusal. A negative instance is
    // clamped to row 0 so the value can still be read.
    const auto k = static_cast<size_t>(std::max<int64_t>(where[0], 0));
    const int64_t batch = where[1], device = where[2], column = where[3];
    // Used when no column names the batch.
    std::string group = "batch " + std::to_string(batch);
    // The first column of the refused batch gives its group name from the names attribute.
    for (size_t c = 0; c < columns.count; ++c)
        if (static_cast<int64_t>(columns.pairs[2 * c]) == batch) {
            group = column_name(columns.names, c).first;
            break;
        }
    std::string text = group + "[" + std::to_string(device) + "]";
    // A negative column means the refusal names no parameter, so no value is shown.
    if (column < 0) return text;
    const auto c = static_cast<size_t>(column);
    // The width of the first `c` columns is where column `c` starts in a row, and the device
    // indexes within it. With a width of 30, a start of 10, row 2 and device 3, the value read is
    // values[73].
    const size_t offset = osdi_circuit_columns_width(circuit_id, c, columns.pairs);
    const double value = columns.values[k * columns.width + offset + static_cast<size_t>(device)];
    return text + ": " + column_name(columns.names, c).second + " = " + number_text(value);
}

// Words an engine refusal of an instances call. A refusal about a value names its group, device
// and parameter through refused_value; the instance is added only when the call has more than one.
ffi::Error instances_refusal(uint64_t circuit_id, uint32_t status, const int64_t *where,
                             const Columns &columns, size_t count) {
    const std::string instance =
        count > 1 ? " (instance " + std::to_string(where[0]) + ")" : std::string();
    // The new value would change which nodes collapse, which does not fit the circuit's numbering
    // of unknowns.
    if (status == KELMON_CIRCUIT_COLLAPSE_CHANGED)
        return ffi::Error::InvalidArgument(
            "kelmon: " + refused_value(circuit_id, columns, where) + instance +
            " changes which of the device's nodes collapse; the circuit's unknowns were "
            "numbered for the collapsing of the values it was prepared with: prepare the "
            "circuit with this value instead");
    if (status == KELMON_CIRCUIT_SETUP_REFUSED)
        return ffi::Error::InvalidArgument(
            "kelmon: " + refused_value(circuit_id, columns, where) + instance +
            ": the model's set-up reports an error for this value (see Model.check): give a "
            "value its model accepts");
    // Names the column from the fourth slot of `where`; the engine's detail goes to standard
    // error.
    if (status == KELMON_CIRCUIT_BAD_COLUMNS)
        return ffi::Error::InvalidArgument("OSDI circuit " + std::to_string(circuit_id) +
                                           ": parameter column " + std::to_string(where[3]) +
                                           " cannot be set (see standard error)");
    if (status == KELMON_CIRCUIT_NO_SOLVER)
        return ffi::Error::InvalidArgument("OSDI circuit " + std::to_string(circuit_id) +
                                           ": no sparse solver (KLU) is loaded");
    if (status == KELMON_CIRCUIT_BAD_SOURCES)
        return ffi::Error::InvalidArgument("OSDI circuit " + std::to_string(circuit_id) +
                                           ": the sources' table is malformed (see standard error)");
    // Any other status falls back to the general mapping, with the batch taken from `where`.
    return refusal(circuit_id, status, where[1]);
}

// The evaluation of many instances at once, each with its own parameter values, time pair, x and
// states. Every operand and result carries `count` rows of the single evaluation's size.
ffi::Error circuit_instances_eval_impl(IdBuffer64 circuit_id_buf, U32Buffer mode,
                                       U32Buffer pairs, F64Buffer column_values, F64Buffer time,
                                       F64Buffer x, F64Buffer linear_g, F64Buffer linear_c,
                                       F64Buffer old_states, F64Result g, F64Result c,
                                       F64Result f, F64Result q, F64Result f_lim, F64Result q_lim,
                                       F64Result f_scale, F64Result new_states,
                                       F64Result bound_step, I64Result summary,
                                       std::string_view names) {
    if (auto error = require_id("circuit_id_buf", circuit_id_buf.element_count()))
        return std::move(*error);
    // Mode stays one shared value, even with many instances.
    if (auto error = require_id("mode", mode.element_count())) return std::move(*error);
    const uint64_t circuit_id = circuit_id_buf.typed_data()[0];
    const CircuitSizes size = sizes_of(circuit_id);
    // Refused before any size is used, since every count below is built from the circuit's sizes.
    if (size.unknowns == 0) return refusal(circuit_id, KELMON_CIRCUIT_UNKNOWN, -1);
    // Instances are counted from time, two values each. An odd total is then caught by the time
    // check below.
    const size_t count = time.element_count() / 2;
    Columns columns;
    // The parameter values are checked for one row per instance before the other operands.
    if (auto error = check_columns(circuit_id, pairs, &column_values, count, names, columns))
        return std::move(*error);
    // The single evaluation's table with each count scaled by instances. With 3 instances and 20
    // nonzeros, g and c each need 60.
    const CountCheck checks[] = {{"time", time.dimensions(), count * 2},
                                 {"x", x.dimensions(), count * (size.unknowns + size.known)},
                                 {"linear_g", linear_g.dimensions(), count * size.linear},
                                 {"linear_c", linear_c.dimensions(), count * size.linear},
                                 {"old_states", old_states.dimensions(), count * size.states},
                                 {"g", g->dimensions(), count * size.nonzeros},
                                 {"c", c->dimensions(), count * size.nonzeros},
                                 {"f", f->dimensions(), count * size.unknowns},
                                 {"q", q->dimensions(), count * size.unknowns},
                                 {"f_lim", f_lim->dimensions(), count * size.unknowns},
                                 {"q_lim", q_lim->dimensions(), count * size.unknowns},
                                 {"f_scale", f_scale->dimensions(), count * size.unknowns},
                                 {"new_states", new_states->dimensions(), count * size.states},
                                 {"bound_step", bound_step->dimensions(), count},
                                 {"summary", summary->dimensions(), count * 4}};
    if (auto error = check_counts(checks)) return std::move(*error);
    // Applied only once g and c are proven to hold every instance's nonzeros.
    advise_huge_pages_for(g, c);
    // Not initialised here, and read only when the status is a refusal.
    int64_t where[4];
    const uint32_t status = osdi_circuit_instances_eval_ffi(
        circuit_id, mode.typed_data()[0], count, columns.count, columns.pairs, columns.values,
        time.typed_data(), x.typed_data(), linear_g.typed_data(), linear_c.typed_data(),
        old_states.typed_data(), g->typed_data(), c->typed_data(), f->typed_data(),
        q->typed_data(), f_lim->typed_data(), q_lim->typed_data(), f_scale->typed_data(),
        new_states->typed_data(), bound_step->typed_data(), summary->typed_data(), where);
    // Refusals go through instances_refusal, which can name the parameter value that caused them.
    if (status != KELMON_CIRCUIT_DONE) return instances_refusal(circuit_id, status, where, columns, count);
    return ffi::Error::Success();
}

// Newton runs of many instances, each with its own parameter row and first-iteration flag.
// Otherwise the same as the single-run form.
ffi::Error circuit_instances_newton_impl(IdBuffer64 circuit_id_buf, F64Buffer settings,
                                         U32Buffer pairs, F64Buffer column_values,
                                         F64Buffer sources, F64Buffer linear_g,
                                         F64Buffer linear_c, F64Buffer alpha, F64Buffer history,
                                         F64Buffer time, U32Buffer first_iteration, F64Buffer x0,
                                         F64Buffer states0, F64Result x, F64Result states,
                                         F64Result charges, F64Result bound_step,
                                         I64Result outcome, std::string_view names) {
    if (auto error = require_id("circuit_id_buf", circuit_id_buf.element_count()))
        return std::move(*error);
    const uint64_t circuit_id = circuit_id_buf.typed_data()[0];
    const CircuitSizes size = sizes_of(circuit_id);
    if (size.unknowns == 0) return refusal(circuit_id, KELMON_CIRCUIT_UNKNOWN, -1);
    // As in the single form, the run count comes from alpha.
    const size_t count = alpha.element_count(), n = size.unknowns;
    Columns columns;
    // The parameter values must hold a row for each run.
    if (auto error = check_columns(circuit_id, pairs, &column_values, count, names, columns))
        return std::move(*error);
    // first_iteration holds one flag per run. The rest matches the single form.
    const CountCheck checks[] = {{"settings", settings.dimensions(), 7},
                                 {"sources", sources.dimensions(), count * n},
                                 {"linear_g", linear_g.dimensions(), count * size.linear},
                                 {"linear_c", linear_c.dimensions(), count * size.linear},
                                 {"history", history.dimensions(), count * n},
                                 {"time", time.dimensions(), count * 2},
                                 {"first_iteration", first_iteration.dimensions(), count},
                                 {"x0", x0.dimensions(), count * n},
                                 {"states0", states0.dimensions(), count * size.states},
                                 {"x", x->dimensions(), count * n},
                                 {"states", states->dimensions(), count * size.states},
                                 {"charges", charges->dimensions(), count * n},
                                 {"bound_step", bound_step->dimensions(), count},
                                 {"outcome", outcome->dimensions(), count * 3}};
    // Checked before copying, so a bad shape writes nothing into the results.
    if (auto error = check_counts(checks)) return std::move(*error);
    // Only x and states reach the engine, so the starts are copied into them first.
    std::copy_n(x0.typed_data(), count * n, x->typed_data());
    std::copy_n(states0.typed_data(), count * size.states, states->typed_data());
    int64_t where[4];
    // On a refusal, the engine's report in `where` is turned into the message by
    // instances_refusal.
    const uint32_t status = osdi_circuit_instances_newton_ffi(
        circuit_id, settings.typed_data(), count, columns.count, columns.pairs, columns.values,
        sources.typed_data(), linear_g.typed_data(), linear_c.typed_data(), alpha.typed_data(),
        history.typed_data(), time.typed_data(), first_iteration.typed_data(), x->typed_data(),
        states->typed_data(), charges->typed_data(), bound_step->typed_data(),
        outcome->typed_data(), where);
    if (status != KELMON_CIRCUIT_DONE) return instances_refusal(circuit_id, status, where, columns, count);
    return ffi::Error::Success();
}

// Transient runs of many instances with their own parameter values. The parameter values and
// active flags may each be given per instance or once for all.
ffi::Error circuit_instances_transient_impl(
    IdBuffer64 circuit_id_buf, F64Buffer settings, U32Buffer pairs, F64Buffer column_values,
    F64Buffer waveforms, S32Buffer targets, F64Buffer points, F64Buffer linear_g,
    F64Buffer linear_c, F64Buffer x0, F64Buffer states0, S32Buffer outputs, U32Buffer active,
    F64Result times, F64Result values, F64Result methods, F64Result x_end,
    F64Result problem_value, I64Result counters, std::string_view names) {
    if (auto error = require_id("circuit_id_buf", circuit_id_buf.element_count()))
        return std::move(*error);
    const uint64_t circuit_id = circuit_id_buf.typed_data()[0];
    const CircuitSizes size = sizes_of(circuit_id);
    if (size.unknowns == 0) return refusal(circuit_id, KELMON_CIRCUIT_UNKNOWN, -1);
    const TransientSizes t = transient_sizes(size, x0, targets, points, times, outputs);
    TransientInputs in;
    // Checks and resolves the same operands as the plain transient call, before anything about
    // columns.
    if (auto error = check_transient(size, t, settings, waveforms, targets, points, linear_g,
                                     linear_c, x0, states0, outputs, times, values, methods,
                                     x_end, problem_value, counters, in))
        return std::move(*error);
    // What vmap leaves unmapped comes once for all instances: the parameter values and
    // the starts' flags are copied for each like the other operands.
    Columns columns;
    // No values are passed here, so only the pairs and the row width are checked. The values are
    // resolved next.
    if (auto error = check_columns(circuit_id, pairs, nullptr, t.count, names, columns))
        return std::move(*error);
    std::string problem;
    // Backing storage for a shared row repeated per instance. It must outlive the engine call,
    // since columns.values may point into it.
    std::vector<double> value_copies;
    columns.values = per_instance("parameter values", column_values.typed_data(),
                                  column_values.element_count(), columns.width, t.count,
                                  value_copies, problem);
    // As in instance_inputs, a null result counts as an error only when there is a row to give and
    // instances to give it to.
    if (columns.values == nullptr && columns.width > 0 && t.count > 0)
        return ffi::Error::InvalidArgument(problem);
    // Backs the repeated active flags in the same way.
    std::vector<uint32_t> active_copies;
    // One active flag per instance, or one flag for them all.
    const uint32_t *active_rows = per_instance("active", active.typed_data(),
                                               active.element_count(), 1, t.count,
                                               active_copies, problem);
    // With no instances, a null flag pointer is let through.
    if (active_rows == nullptr && t.count > 0) return ffi::Error::InvalidArgument(problem);
    int64_t where[4];
    // The instance count, point counts and output slots all come from the earlier checks, so every
    // array handed over matches them.
    const uint32_t status = osdi_circuit_instances_transient_ffi(
        circuit_id, in.settings, t.count, columns.count, columns.pairs, columns.values,
        t.sources, in.waveforms, targets.typed_data(), t.points, in.points, in.linear_g,
        in.linear_c, x0.typed_data(), in.states0, t.outputs, outputs.typed_data(), t.max_points,
        active_rows, times->typed_data(), values->typed_data(), methods->typed_data(),
        x_end->typed_data(), problem_value->typed_data(), counters->typed_data(), where);
    // Refusals go through instances_refusal, with the instance count deciding whether the instance
    // is named.
    if (status != KELMON_CIRCUIT_DONE) return instances_refusal(circuit_id, status, where, columns, t.count);
    return ffi::Error::Success();
}

}  // namespace

// The real solve handler. The Arg and Ret entries must follow circuit_solve_impl's parameters in
// order: id, flags, values, rhs, then the solution and statuses.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitSolveCpu, circuit_solve_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::S64>>());

// The complex solve handler: values, right-hand sides and solutions bind as C128, and statuses
// stay S64.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitSolveComplexCpu, circuit_solve_complex_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<U32Buffer>()
                                  .Arg<C128Buffer>()
                                  .Arg<C128Buffer>()
                                  .Ret<ffi::Buffer<ffi::C128>>()
                                  .Ret<ffi::Buffer<ffi::S64>>());

// The evaluation handler: seven operands, then nine F64 results and the S64 summary, in
// circuit_eval_impl's order.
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

// The Newton handler: ten operands from the id to states0, then x, states, charges, bound_step and
// the S64 outcome.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitNewtonCpu, circuit_newton_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::S64>>());

// The transient handler. Targets and outputs bind as S32, to match the int32 indices the checks
// read.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitTransientCpu, circuit_transient_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<ffi::Buffer<ffi::S32>>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<ffi::Buffer<ffi::S32>>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::S64>>());

// As the evaluation handler, plus the U32 pairs and their values after mode. The names attribute
// is passed last to word refusals.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitInstancesEvalCpu, circuit_instances_eval_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<U32Buffer>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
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
                                  .Ret<ffi::Buffer<ffi::S64>>()
                                  .Attr<std::string_view>("names"));

// As the Newton handler, plus the pairs and their values after settings, and the U32
// first_iteration flags before x0. The names attribute comes last.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitInstancesNewtonCpu, circuit_instances_newton_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::S64>>()
                                  .Attr<std::string_view>("names"));

// As the transient handler, plus the pairs and their values after settings and the U32 active
// flags after outputs. The names attribute comes last.
XLA_FFI_DEFINE_HANDLER_SYMBOL(OsdiCircuitInstancesTransientCpu, circuit_instances_transient_impl,
                              ffi::Ffi::Bind()
                                  .Arg<IdBuffer64>()
                                  .Arg<F64Buffer>()
                                  .Arg<U32Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<ffi::Buffer<ffi::S32>>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<F64Buffer>()
                                  .Arg<ffi::Buffer<ffi::S32>>()
                                  .Arg<U32Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<F64Buffer>()
                                  .Ret<ffi::Buffer<ffi::S64>>()
                                  .Attr<std::string_view>("names"));
