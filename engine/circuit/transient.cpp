// The transient analysis of an assembled circuit, every step in the engine: from the start
// (an operating point, or given unknowns), each step predicts the unknowns, solves the
// implicit integration step by Newton (circuit_newton.cpp), estimates its truncation error
// (step_control.cpp) and is accepted, rejected for its error (tried again shorter) or
// failed (tried again at an eighth), landing on the sources' corners (sources.cpp) and
// never longer than the models ask for ($bound_step). Accepted points of the chosen
// unknowns go into buffers of a fixed size.
//
// A loop in the caller (XLA's while loop, with a call per step) costs several
// microseconds per step in its own bookkeeping: more than a whole step of a small
// circuit. Here a step of such a circuit costs about as much as its one or two Newton
// iterations.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "circuit_newton.h"
#include "instances.h"
#include "integration.h"
#include "sources.h"
#include "step_control.h"

namespace kelmon {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct TransientSettings {
    Method method = Method::trapezoidal;
    ErrorControl control{};
    NewtonSettings newton{};
    double first_step = 0, max_step = INF, min_step = 0, stop = 0;
    size_t max_steps = 0;
    bool from_initial = false;  // the start is given, not an operating point
    double start_voltage_step = INF;  // Newton's bound on the first step from a given start
};

TransientSettings unpack(const double *v) {
    TransientSettings s;
    s.method = static_cast<Method>(static_cast<int>(v[0]));
    s.newton.reltol = v[1], s.newton.vntol = v[2], s.newton.abstol = v[3];
    s.control = {v[1], v[2], v[4], static_cast<size_t>(v[8])};
    s.newton.max_iterations = static_cast<uint32_t>(v[5]);
    s.newton.max_step = v[6];
    const auto flags = static_cast<uint32_t>(v[7]);
    s.newton.limiting = flags & KELMON_NEWTON_LIMITING;
    s.newton.dense = flags & KELMON_NEWTON_DENSE;
    s.newton.num_voltages = static_cast<size_t>(v[8]);
    s.first_step = v[9], s.max_step = v[10], s.min_step = v[11], s.stop = v[12];
    s.max_steps = static_cast<size_t>(v[13]);
    s.from_initial = v[14] != 0.0;
    s.start_voltage_step = v[15];
    s.newton.bypass = v[16];
    return s;
}

// One instance's inputs and outputs (see osdi_circuit_transient_ffi), and its workspace.
struct Instance {
    Workspace &workspace;
    SourceTable sources;
    const double *linear_g, *linear_c, *x0, *states0;
    double *times, *values, *methods, *x_end, *problem_value;
    int64_t *counters;
    const uint32_t *active = nullptr;  // per instance: 0 leaves it out (null: none is)
};

// The accepted points the formulas look back on, newest first: their times and unknowns
// (for the predictor and the error estimate), and the charges the integration carries.
struct History {
    std::array<double, 4> times{};
    std::array<std::vector<double>, 4> xs, qs;  // unknowns and charges
    std::vector<double> qdot_n;
    size_t fresh = 1;  // points since the last corner, that one included (1..5)

    std::array<const double *, 4> views() const {
        return {xs[0].data(), xs[1].data(), xs[2].data(), xs[3].data()};
    }
    const double *q_n() const { return qs[0].data(); }
    const double *q_prev() const { return qs[1].data(); }
};

// What a run of one instance works in, sized once per call.
struct Work {
    History past;
    std::vector<double> x, states, trial_states, charges, history, sources, corners;
    std::vector<double> reference;    // per unknown the largest magnitude it had so far
    std::vector<double> capacitance;  // per unknown its charge's derivative in its voltage
};

struct Counters {
    int64_t count = 0, accepted = 0, rejected = 0, failed = 0, iterations = 0;
    int64_t status = KELMON_TRANSIENT_RUNNING, newton_status = 0, problem = -1;
};

void size_work(Work &w, size_t n, size_t num_states) {
    for (auto &x : w.past.xs) x.assign(n, 0.0);
    for (auto &q : w.past.qs) q.assign(n, 0.0);
    for (auto *v : {&w.past.qdot_n, &w.x, &w.charges, &w.history, &w.sources, &w.reference,
                    &w.capacitance})
        v->assign(n, 0.0);
    w.states.assign(num_states, 0.0);
    w.trial_states.assign(num_states, 0.0);
}

void record(const Instance &in, size_t num_outputs, const int32_t *outputs, Counters &c,
            double t, const double *x, Method method) {
    in.times[c.count] = t;
    in.methods[c.count] = static_cast<double>(method);
    double *row = in.values + static_cast<size_t>(c.count) * num_outputs;
    for (size_t o = 0; o < num_outputs; ++o) row[o] = x[outputs[o]];
    ++c.count;
}

// The charges at the start (an evaluation there, without limiting) and the models' step
// bound; the past taken as flat: an operating point does not move.
double start_history(const CircuitLease &lease, const Instance &in, Work &w) {
    const OsdiCircuit &circuit = *lease.circuit;
    NewtonBuffers &b = in.workspace.newton;
    const size_t n = circuit.num_unknowns, nnz = circuit.rows.size();
    b.g.resize(nnz), b.c.resize(nnz), b.f.resize(n), b.q.resize(n), b.f_lim.resize(n);
    b.q_lim.resize(n), b.f_scale.resize(n), b.new_states.resize(circuit.num_states);
    double bound = INF;
    int64_t summary[4];
    evaluate_circuit(lease, in.workspace, {0u, {0.0, 0.0}, in.x0, in.linear_g, in.linear_c, w.states.data(),
                             b.g.data(), b.c.data(), b.f.data(), b.q.data(), b.f_lim.data(),
                             b.q_lim.data(), b.f_scale.data(), b.new_states.data(), &bound,
                             summary});
    for (auto &q : w.past.qs) q = b.q;
    std::fill(w.past.qdot_n.begin(), w.past.qdot_n.end(), 0.0);
    for (auto &x : w.past.xs) std::copy_n(in.x0, n, x.begin());
    for (size_t u = 0; u < n; ++u) w.reference[u] = std::fabs(in.x0[u]);
    w.past.times = {0.0, 0.0, 0.0, 0.0};
    w.past.fresh = 1;
    return bound;
}

// Makes the new point the newest of the past.
void shift_in(History &past, double t, const std::vector<double> &x,
              const std::vector<double> &charges, double alpha, const std::vector<double> &history) {
    std::rotate(past.xs.rbegin(), past.xs.rbegin() + 1, past.xs.rend());
    std::copy(x.begin(), x.end(), past.xs[0].begin());
    std::rotate(past.times.rbegin(), past.times.rbegin() + 1, past.times.rend());
    past.times[0] = t;
    std::rotate(past.qs.rbegin(), past.qs.rbegin() + 1, past.qs.rend());
    std::copy(charges.begin(), charges.end(), past.qs[0].begin());
    for (size_t u = 0; u < charges.size(); ++u) past.qdot_n[u] = alpha * charges[u] + history[u];
}

struct Trial {
    double t, h, alpha;
    bool lands;
    Method method;
    NewtonOutcome run;
};

// One step tried from the newest point: its Newton run from the predicted unknowns.
Trial try_step(const CircuitLease &lease, const TransientSettings &s,
               const Instance &in, Work &w, double t, double h, double corner, bool first) {
    History &past = w.past;
    const size_t n = lease.circuit->num_unknowns;
    const StepChoice choice = choose_step(t, h, corner);
    const bool euler = past.fresh <= 2;
    Trial trial{choice.lands ? corner : t + choice.h, choice.h, 0.0, choice.lands,
                euler ? Method::backward_euler : s.method, {}};
    const double h_prev = past.fresh > 1 ? past.times[0] - past.times[1] : trial.h;
    trial.alpha = companion(trial.method, trial.h, h_prev, past.q_n(), past.q_prev(),
                            past.qdot_n.data(), w.history.data(), n);
    const auto views = past.views();
    const size_t points = std::min<size_t>(past.fresh, method_order(trial.method) + 1);
    predict(points, past.times.data(), views.data(), trial.t, w.x.data(), n);
    source_vector(in.sources, trial.t, w.sources.data(), n);
    w.trial_states = w.states;
    const NewtonSystem system{w.sources.data(), in.linear_g,     in.linear_c,
                              trial.alpha,       w.history.data(), {trial.t, trial.h},
                              w.reference.data(), true,           first && s.from_initial};
    // A given start may be far from consistent: its first step moves the unknowns by
    // volts, which Newton takes in bounded steps as at an operating point.
    NewtonSettings newton = s.newton;
    if (first && s.from_initial) newton.max_step = std::min(newton.max_step, s.start_voltage_step);
    trial.run = run_newton(lease, in.workspace, newton, system, w.x.data(),
                           w.trial_states.data(), w.charges.data());
    const OsdiCircuit &circuit = *lease.circuit;
    const std::vector<double> &c = in.workspace.newton.c;
    for (size_t u = 0; u < n; ++u)
        w.capacitance[u] = std::fabs(c[static_cast<size_t>(circuit.diagonal[u])]);
    return trial;
}

// The error estimate of a converged trial, or 0 where there are too few points since the
// last corner to estimate it (the first step after one). The first two steps after a
// corner are backward Euler, so that the second's estimate (and, from it, the first's)
// rests on points of one method; the two after them, whose third difference carries those
// steps' errors, are held to the first-order estimate over their newest points.
double error_ratio(const TransientSettings &s, const Work &w, const Trial &trial, int &order) {
    const History &past = w.past;
    order = past.fresh >= 5 ? method_order(trial.method) : 1;
    if (past.fresh < 2) return 0.0;
    const std::array<double, 4> times{trial.t, past.times[0], past.times[1], past.times[2]};
    const std::array<const double *, 4> qs{w.charges.data(), past.qs[0].data(),
                                           past.qs[1].data(), past.qs[2].data()};
    const ErrorPoint point{w.x.data(), past.xs[0].data(), w.reference.data(),
                           w.capacitance.data()};
    return estimate_error(trial.method, order, times.data(), qs.data(), point, s.control).ratio;
}

// Where the integration stands: the newest accepted point's time, the next step to try,
// the models' bound there, the next corner, and whether no step was taken yet.
struct Position {
    double t = 0.0, h = 0.0, bound = INF;
    size_t corner = 0;
    bool first = true;
};

// The point of the last corner (or the start), kept until the first step after it is
// known to be accurate: that step has no points behind it to estimate its error from (the
// derivatives jump at the corner), so the second step's estimate judges it, and a first
// step found too long is taken again, shorter, from here. When shorter first steps do not
// make it smaller as they should, the unknowns themselves jump there (a source's edge, a
// start that is not consistent): that step is kept, and the history starts after it.
struct Checkpoint {
    bool active = false;
    Position at;
    History past;
    std::vector<double> states;
    int64_t count = 0;
    double first_step = 0.0;  // the first step taken after the corner
    double last_ratio = INF;  // the first step's error when it was last taken again
};

void keep_checkpoint(Checkpoint &cp, const Position &at, const Work &w, int64_t count) {
    cp.active = true, cp.at = at, cp.past = w.past, cp.states = w.states, cp.count = count;
    cp.last_ratio = INF;
}

// Back to the corner, its first step shorter by factor.
void return_to_checkpoint(const Checkpoint &cp, Position &at, Work &w, Counters &c,
                          const Instance &in, double factor) {
    at = cp.at;
    w.past = cp.past, w.states = cp.states;
    const int64_t undone = c.count - cp.count;  // accepted, and now taken back
    c.accepted -= undone, c.rejected += undone;
    c.count = cp.count;
    std::copy(w.past.xs[0].begin(), w.past.xs[0].end(), in.x_end);
    at.h = cp.first_step * factor;
}

bool steps_exhausted(const TransientSettings &s, Counters &c) {
    if (static_cast<size_t>(c.accepted + c.rejected + c.failed) < s.max_steps) return false;
    c.status = KELMON_TRANSIENT_OUT_OF_STEPS;
    return true;
}

// The voltage at the newest point that has run away (a thousand times the largest source
// value, at least a kilovolt: a node that only a transcapacitance holds, swung by its
// neighbours), or -1.
int64_t runaway(const TransientSettings &s, const Instance &in, const Work &w, double t) {
    double largest_source = 1.0;
    for (size_t k = 0; k < in.sources.count; ++k)
        largest_source = std::max(largest_source, std::fabs(source_value(in.sources, k, t)));
    const std::vector<double> &x = w.past.xs[0];
    int64_t found = -1;
    double largest = 1e3 * largest_source;
    for (size_t u = 0; u < s.newton.num_voltages; ++u)
        if (std::fabs(x[u]) > largest) largest = std::fabs(x[u]), found = static_cast<int64_t>(u);
    return found;
}

void note_failure(const TransientSettings &s, const Trial &trial, const Work &w,
                  const Instance &in, Counters &c, Position &at) {
    ++c.failed;
    c.newton_status = trial.run.status, c.problem = trial.run.problem;
    if (trial.run.problem >= 0 && trial.run.status == NEWTON_NO_CONVERGENCE)
        *in.problem_value = w.x[static_cast<size_t>(trial.run.problem)];
    at.h = trial.h / 8.0;
    if (at.h >= s.min_step) return;
    c.status = KELMON_TRANSIENT_STEP_TOO_SMALL;
    // A node run away is the cause, whichever unknown Newton could not settle.
    const int64_t away = runaway(s, in, w, at.t);
    if (away >= 0) {
        c.newton_status = KELMON_TRANSIENT_RUNAWAY, c.problem = away;
        *in.problem_value = w.past.xs[0][static_cast<size_t>(away)];
    }
}

// Takes the trial as the newest point; true when it ends the run at the last corner.
bool accept(const Trial &trial, double factor, const Instance &in, size_t num_outputs,
            const int32_t *outputs, Work &w, Counters &c, Position &at) {
    shift_in(w.past, trial.t, w.x, w.charges, trial.alpha, w.history);
    std::swap(w.states, w.trial_states);
    for (size_t u = 0; u < w.x.size(); ++u)
        w.reference[u] = std::max(w.reference[u], std::fabs(w.x[u]));
    at.t = trial.t, at.bound = trial.run.bound_step;
    ++c.accepted;
    record(in, num_outputs, outputs, c, at.t, w.x.data(), trial.method);
    std::copy(w.x.begin(), w.x.end(), in.x_end);
    at.h = trial.h * factor;
    w.past.fresh = std::min<size_t>(w.past.fresh + 1, 5);
    if (!trial.lands) return false;
    if (++at.corner == w.corners.size()) {
        c.status = KELMON_TRANSIENT_COMPLETED;
        return true;
    }
    // After a corner the derivatives jump: a tenth of the way to the next one, at most
    // the last step, and the past before it forgotten.
    at.h = std::min(trial.h, 0.1 * (w.corners[at.corner] - at.t));
    w.past.fresh = 1;
    return false;
}

void run_instance(const CircuitLease &lease, const TransientSettings &s,
                  size_t num_outputs, const int32_t *outputs, size_t max_points,
                  const Instance &in, Work &w) {
    const OsdiCircuit &circuit = *lease.circuit;
    size_work(w, circuit.num_unknowns, circuit.num_states);
    std::copy_n(in.states0, circuit.num_states, w.states.begin());
    source_corners(in.sources, s.stop, w.corners);
    Counters c;
    Position at;
    at.bound = start_history(lease, in, w);
    record(in, num_outputs, outputs, c, 0.0, in.x0, Method::backward_euler);
    std::copy_n(in.x0, circuit.num_unknowns, in.x_end);
    at.h = std::min({s.first_step, s.max_step, 0.1 * w.corners[0]});
    Checkpoint checkpoint;
    keep_checkpoint(checkpoint, at, w, c.count);
    while (c.status == KELMON_TRANSIENT_RUNNING && !steps_exhausted(s, c)) {
        const double bounded = std::min({at.h, s.max_step, at.bound});
        const Trial trial = try_step(lease, s, in, w, at.t, bounded,
                                     w.corners[at.corner], at.first);
        c.iterations += trial.run.iterations;
        if (trial.run.status != NEWTON_CONVERGED) {
            note_failure(s, trial, w, in, c, at);
            continue;
        }
        int order = 1;
        const double ratio = error_ratio(s, w, trial, order);
        if (w.past.fresh == 1) checkpoint.first_step = trial.h;
        if (w.past.fresh == 2 && checkpoint.active) {
            // The first step's error, from the same second divided difference.
            const double first = ratio * std::pow(checkpoint.first_step / trial.h, 2);
            if (first > 1.0) {
                ++c.rejected;
                if (first > 0.5 * checkpoint.last_ratio) {  // a jump: start after it
                    w.past.fresh = 1;
                    keep_checkpoint(checkpoint, at, w, c.count);
                    at.h = trial.h;
                    continue;
                }
                checkpoint.last_ratio = first;
                return_to_checkpoint(checkpoint, at, w, c, in,
                                     std::min(step_factor(first, 1), 0.9));
                continue;
            }
            checkpoint.active = false;
        }
        if (ratio > 1.0) {
            ++c.rejected;
            at.h = trial.h * std::min(step_factor(ratio, order), 0.9);
            continue;
        }
        if (accept(trial, step_factor(ratio, order), in, num_outputs, outputs, w, c, at)) break;
        at.first = false;
        if (w.past.fresh == 1) keep_checkpoint(checkpoint, at, w, c.count);
        if (static_cast<size_t>(c.count) >= max_points) c.status = KELMON_TRANSIENT_OUT_OF_POINTS;
    }
    const int64_t out[8] = {c.count,  c.accepted, c.rejected,      c.failed,
                            c.iterations, c.status, c.newton_status, c.problem};
    std::copy_n(out, 8, in.counters);
}

struct TransientArrays {
    size_t count;
    const double *settings;
    size_t num_sources;
    const double *waveforms;
    const int32_t *targets;
    size_t num_points;
    const double *points;
    const double *linear_g, *linear_c, *x0, *states0;
    size_t num_outputs;
    const int32_t *outputs;
    size_t max_points;
    double *times, *values, *methods, *x_end, *problem_value;
    int64_t *counters;
    const uint32_t *active = nullptr;  // per instance: 0 leaves it out (null: none is)
};

Instance instance(const TransientArrays &a, OsdiCircuit &circuit, size_t k) {
    const size_t n = circuit.num_unknowns, linear = circuit.linear_rows.size();
    const SourceTable sources{a.num_sources, a.waveforms + k * a.num_sources * KELMON_WAVEFORM_WIDTH,
                              a.targets, a.points + k * a.num_points * 2, a.num_points};
    return {*circuit.workspaces[k],
            sources,
            a.linear_g + k * linear,
            a.linear_c + k * linear,
            a.x0 + k * n,
            a.states0 + k * circuit.num_states,
            a.times + k * a.max_points,
            a.values + k * a.max_points * a.num_outputs,
            a.methods + k * a.max_points,
            a.x_end + k * n,
            a.problem_value + k,
            a.counters + 8 * k};
}

// Every instance's output buffers cleared, and the first source table that cannot be
// used, said on standard error; before any instance runs.
uint32_t check_tables(uint64_t circuit_id, const char *who, const TransientArrays &a,
                      size_t num_unknowns) {
    for (size_t k = 0; k < a.count; ++k) {
        std::fill_n(a.times + k * a.max_points, a.max_points, NAN);
        std::fill_n(a.values + k * a.max_points * a.num_outputs, a.max_points * a.num_outputs, NAN);
        std::fill_n(a.methods + k * a.max_points, a.max_points, NAN);
        a.problem_value[k] = NAN;
    }
    for (size_t k = 0; k < a.count; ++k) {
        const SourceTable sources{a.num_sources,
                                  a.waveforms + k * a.num_sources * KELMON_WAVEFORM_WIDTH,
                                  a.targets, a.points + k * a.num_points * 2, a.num_points};
        if (const char *problem = source_table_problem(sources, num_unknowns)) {
            write_stderr_line(concat(who, ": circuit ", circuit_id, ": ", problem));
            return KELMON_CIRCUIT_BAD_SOURCES;
        }
    }
    return KELMON_CIRCUIT_DONE;
}

uint32_t run_transients(uint64_t circuit_id, const char *who, const ParameterColumns &columns,
                        const TransientArrays &a, InstanceRefusal &refusal) {
    const TransientSettings s = unpack(a.settings);
    CircuitLease lease;
    const uint32_t status = lease_for_newton(circuit_id, s.newton, who, lease);
    if (status != KELMON_CIRCUIT_DONE) {
        if (status == KELMON_CIRCUIT_BATCH_CLOSED || status == KELMON_CIRCUIT_NO_LIMITING)
            refusal.batch = static_cast<int64_t>(lease.failed_batch);
        return status;
    }
    OsdiCircuit &circuit = *lease.circuit;
    const uint32_t tables = check_tables(circuit_id, who, a, circuit.num_unknowns);
    if (tables != KELMON_CIRCUIT_DONE) return tables;
    const uint32_t ready = ready_instances(lease, circuit_id, who, a.count, columns, refusal);
    if (ready != KELMON_CIRCUIT_DONE) return ready;
    for_each_instance(a.count, [&](size_t k) {
        const Instance in = instance(a, circuit, k);
        if (a.active != nullptr && a.active[k] == 0) {
            std::copy_n(in.x0, circuit.num_unknowns, in.x_end);
            std::fill_n(in.counters, 8, int64_t{0});
            in.counters[6] = -1, in.counters[7] = -1;
            return;
        }
        Work work;
        run_instance(lease, unpack(a.settings + k * KELMON_TRANSIENT_SETTINGS), a.num_outputs,
                     a.outputs, a.max_points, in, work);
    });
    return KELMON_CIRCUIT_DONE;
}

}  // namespace
}  // namespace kelmon

KELMON_API uint32_t osdi_circuit_transient_ffi(
    uint64_t circuit_id, const double *settings, size_t count, size_t num_sources,
    const double *waveforms, const int32_t *targets, size_t num_points, const double *points,
    const double *linear_g, const double *linear_c, const double *x0, const double *states0,
    size_t num_outputs, const int32_t *outputs, size_t max_points, double *times, double *values,
    double *methods, double *x_end, double *problem_value, int64_t *counters) {
    return kelmon::guard_boundary("osdi_circuit_transient_ffi", uint32_t{KELMON_CIRCUIT_UNKNOWN}, [&] {
        kelmon::InstanceRefusal refusal;
        const uint32_t status = kelmon::run_transients(
            circuit_id, "osdi circuit-transient", {},
            {count, settings, num_sources, waveforms, targets, num_points, points, linear_g,
             linear_c, x0, states0, num_outputs, outputs, max_points, times, values, methods,
             x_end, problem_value, counters},
            refusal);
        if ((status == KELMON_CIRCUIT_BATCH_CLOSED || status == KELMON_CIRCUIT_NO_LIMITING) &&
            count > 0)
            counters[7] = refusal.batch;
        return status;
    });
}

KELMON_API uint32_t osdi_circuit_instances_transient_ffi(
    uint64_t circuit_id, const double *settings, size_t count, size_t num_columns,
    const uint32_t *columns, const double *column_values, size_t num_sources,
    const double *waveforms, const int32_t *targets, size_t num_points, const double *points,
    const double *linear_g, const double *linear_c, const double *x0, const double *states0,
    size_t num_outputs, const int32_t *outputs, size_t max_points, const uint32_t *active,
    double *times, double *values, double *methods, double *x_end, double *problem_value,
    int64_t *counters, int64_t *refusal) {
    return kelmon::guard_boundary("osdi_circuit_instances_transient_ffi", uint32_t{KELMON_CIRCUIT_UNKNOWN}, [&] {
        kelmon::InstanceRefusal where;
        const uint32_t status = kelmon::run_transients(
            circuit_id, "osdi circuit-instances-transient", {num_columns, columns, column_values},
            {count, settings, num_sources, waveforms, targets, num_points, points, linear_g,
             linear_c, x0, states0, num_outputs, outputs, max_points, times, values, methods,
             x_end, problem_value, counters, active},
            where);
        kelmon::write_refusal(where, refusal);
        return status;
    });
}
