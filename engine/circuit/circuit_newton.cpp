// Newton's method on an assembled circuit, every iteration in the engine: evaluate and
// sum (circuit_eval.cpp), form the residual and the matrix of the system being solved,
// solve (circuit_solve.cpp), bound the step, test it. The caller's loop (the DC
// continuation, the transient's steps) pays one call per run rather than two per
// iteration, which on a circuit of a few unknowns is most of an iteration's cost.
#include "circuit_newton.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "instances.h"

namespace kelmon {
namespace {

void size_buffers(const OsdiCircuit &circuit, NewtonBuffers &b) {
    const size_t nnz = circuit.rows.size(), n = circuit.num_unknowns;
    for (auto *v : {&b.g, &b.c, &b.values}) v->resize(nnz);
    for (auto *v : {&b.f, &b.q, &b.f_lim, &b.q_lim, &b.f_scale, &b.residual, &b.dx, &b.x_new})
        v->resize(n);
    b.new_states.resize(circuit.num_states);
}

// The residual F at the evaluated point (see NewtonSystem), and the matrix values.
void form_system(const OsdiCircuit &circuit, NewtonBuffers &b, const NewtonSystem &system,
                 bool dynamic) {
    for (size_t u = 0; u < circuit.num_unknowns; ++u) {
        double value = b.f[u] + b.f_lim[u] + system.sources[u];
        if (dynamic) value += system.alpha * (b.q[u] + b.q_lim[u]);
        if (system.history != nullptr) value += system.history[u];
        b.residual[u] = value;
    }
    for (size_t k = 0; k < b.values.size(); ++k)
        b.values[k] = dynamic ? b.g[k] + system.alpha * b.c[k] : b.g[k];
}

// The unknown a failed solve names (SINGULAR), or -1 when the solve went through.
int64_t solve_step(const OsdiCircuit &circuit, CircuitSolver *solver, Workspace &workspace,
                   bool dense) {
    NewtonBuffers &b = workspace.newton;
    for (double &r : b.residual) r = -r;
    auto [code, unknown] = dense ? solve_dense(circuit, b, b.values.data(), b.residual.data(),
                                               b.dx.data())
                                 : solve_real(*solver, workspace, b.values.data(),
                                              b.residual.data(), b.dx.data(), false);
    for (double &r : b.residual) r = -r;
    return code == 0 ? -1 : std::max<int64_t>(unknown, 0);
}

struct StepTest {
    bool small;            // step and residual within the tolerances
    bool residuals_small;  // the residual alone
    int64_t furthest;      // the voltage whose step is furthest beyond its tolerance
    double worst;          // by this factor
};

// SPICE's test on the step and on the residual. The residual's scale is the largest
// current summed into each equation, the sources, and the capacitive current alpha q +
// history as a whole: its two parts cancel to the current that flows, and either alone
// (on a large capacitor, the charge over the step) would hide a residual of amperes.
StepTest test_step(const OsdiCircuit &circuit, const NewtonBuffers &b, const NewtonSettings &s,
                   const NewtonSystem &system, const double *x, bool dynamic) {
    const size_t voltages = s.num_voltages;
    bool small = true, residuals_small = true;
    int64_t furthest = -1;
    double worst = 0.0;
    for (size_t u = 0; u < circuit.num_unknowns; ++u) {
        const bool voltage = u < voltages;
        const double step = std::fabs(b.dx[u]);
        double magnitude = std::max(std::fabs(x[u]), std::fabs(b.x_new[u]));
        if (system.reference != nullptr) magnitude = std::max(magnitude, system.reference[u]);
        const double allowed = s.reltol * magnitude + (voltage ? s.vntol : s.abstol);
        double scale = b.f_scale[u] + std::fabs(system.sources[u]);
        if (dynamic) {
            const double flow = system.alpha * (b.q[u] + b.q_lim[u]) +
                                (system.history != nullptr ? system.history[u] : 0.0);
            scale += std::fabs(flow);
        }
        const bool residual_ok = std::fabs(b.residual[u]) <= s.reltol * scale +
                                                                  (voltage ? s.abstol : s.vntol);
        small = small && step <= allowed && residual_ok;
        residuals_small = residuals_small && residual_ok;
        // A voltage names a run that will not settle better than the branch currents that
        // follow it: they move as much, against a far smaller tolerance.
        if (voltage && step / allowed > worst)
            worst = step / allowed, furthest = static_cast<int64_t>(u);
    }
    return {small, residuals_small, furthest, worst};
}

// q + q_lim carried to x + dx along C: row sums of C dx.
void carry_charges(const OsdiCircuit &circuit, const NewtonBuffers &b, bool moved,
                   double *charges) {
    for (size_t u = 0; u < circuit.num_unknowns; ++u) charges[u] = b.q[u] + b.q_lim[u];
    if (!moved) return;
    for (size_t k = 0; k < circuit.rows.size(); ++k)
        charges[circuit.rows[k]] += b.c[k] * b.dx[static_cast<size_t>(circuit.cols[k])];
}

// The limited evaluation's mode for one iteration.
uint32_t iteration_mode(const NewtonSettings &s, bool limit, bool first) {
    if (!s.limiting || !limit) return 0u;
    return KELMON_LIMIT_ENABLE | (first ? KELMON_LIMIT_FIRST_ITERATION : 0u);
}

}  // namespace

uint32_t lease_for_newton(uint64_t circuit_id, const NewtonSettings &settings, const char *who,
                          CircuitLease &lease) {
    const uint32_t mode = settings.limiting ? KELMON_LIMIT_ENABLE : 0u;
    const uint32_t status = lease_circuit(circuit_id, mode, who, lease);
    if (status != KELMON_CIRCUIT_DONE || settings.dense) return status;
    std::lock_guard analysis(lease.circuit->solver_mutex);
    lease.solver = circuit_solver(*lease.circuit, circuit_id, who);
    return lease.solver == nullptr ? KELMON_CIRCUIT_NO_SOLVER : KELMON_CIRCUIT_DONE;
}

NewtonOutcome run_newton(const CircuitLease &lease, Workspace &workspace, const NewtonSettings &s,
                         const NewtonSystem &system, double *x, double *states,
                         double *charges) {
    const OsdiCircuit &circuit = *lease.circuit;
    NewtonBuffers &b = workspace.newton;
    size_buffers(circuit, b);
    const bool dynamic = system.dynamic;
    const size_t voltages = s.num_voltages;
    NewtonOutcome out;
    // A step that passes the test while a device still limits is checked by one
    // iteration without limiting: only the model's own step at x ends the run.
    bool limit = true;
    double last_worst = std::numeric_limits<double>::infinity();
    int64_t summary[4];
    while (out.status == NEWTON_RUNNING && out.iterations < s.max_iterations) {
        const bool first = system.first_iteration && out.iterations == 0;
        const CircuitCall call{iteration_mode(s, limit, first), system.time, x,
                               system.linear_g, system.linear_c, states, b.g.data(),
                               b.c.data(), b.f.data(), b.q.data(), b.f_lim.data(),
                               b.q_lim.data(), b.f_scale.data(), b.new_states.data(),
                               &out.bound_step, summary, s.bypass, s.reltol, s.vntol};
        evaluate_circuit(lease, workspace, call);
        std::copy(b.new_states.begin(), b.new_states.end(), states);
        form_system(circuit, b, system, dynamic);
        const bool stopped = summary[2] >= 0 || summary[3] >= 0;
        int64_t floating = -1;
        if (stopped)
            std::fill(b.dx.begin(), b.dx.end(), 0.0);
        else
            floating = solve_step(circuit, lease.solver, workspace, s.dense);
        bool finite = true;
        for (size_t u = 0; u < circuit.num_unknowns; ++u) {
            if (u < voltages) b.dx[u] = std::clamp(b.dx[u], -s.max_step, s.max_step);
            finite = finite && std::isfinite(b.dx[u]);
            b.x_new[u] = x[u] + b.dx[u];
        }
        const StepTest test = test_step(circuit, b, s, system, x, dynamic);
        // Where the residual is within its tolerance and the steps no longer shrink, they
        // are the rounding of the residual seen through a nearly singular matrix (a node
        // that only gigaohms hold): no iteration would make them smaller.
        const bool stalled = test.residuals_small && out.iterations >= 2 &&
                             test.worst >= 0.5 * last_worst;
        last_worst = test.worst;
        const bool small = (test.small || stalled) && !stopped, limited = summary[1] > 0;
        if (summary[2] >= 0)
            out.status = NEWTON_FATAL, out.problem = summary[2];
        else if (summary[3] >= 0)
            out.status = NEWTON_NOT_FINITE, out.problem = summary[3];
        else if (floating >= 0)
            out.status = NEWTON_SINGULAR, out.problem = floating;
        else if (!finite)
            out.status = NEWTON_NOT_FINITE, out.problem = -1;
        else
            out.problem = test.furthest;
        if (out.status == NEWTON_RUNNING && small && !limited) out.status = NEWTON_CONVERGED;
        const bool moved = out.status == NEWTON_RUNNING || out.status == NEWTON_CONVERGED;
        if (charges != nullptr) {
            if (dynamic)
                carry_charges(circuit, b, moved, charges);
            else
                std::copy(b.q.begin(), b.q.end(), charges);
        }
        if (moved) std::copy(b.x_new.begin(), b.x_new.end(), x);
        limit = !(small && limited);
        ++out.iterations;
    }
    if (out.status == NEWTON_RUNNING) out.status = NEWTON_NO_CONVERGENCE;
    if (out.status == NEWTON_CONVERGED) out.problem = -1;
    return out;
}

}  // namespace kelmon

namespace kelmon {
namespace {

// The settings operand of osdi_circuit_newton_ffi, unpacked.
struct NewtonRequest {
    NewtonSettings settings;
    bool dynamic, first_iteration;
};

NewtonRequest unpack_settings(const double *v) {
    NewtonRequest r;
    r.settings.reltol = v[0], r.settings.vntol = v[1], r.settings.abstol = v[2];
    r.settings.max_step = v[3];
    r.settings.max_iterations = static_cast<uint32_t>(v[4]);
    r.settings.num_voltages = static_cast<size_t>(v[5]);
    const auto flags = static_cast<uint32_t>(v[6]);
    r.settings.limiting = flags & KELMON_NEWTON_LIMITING;
    r.settings.dense = flags & KELMON_NEWTON_DENSE;
    r.dynamic = flags & KELMON_NEWTON_DYNAMIC;
    r.first_iteration = flags & KELMON_NEWTON_FIRST_ITERATION;
    return r;
}

// The arrays of count runs, each instance's after the one before; first_iteration (null:
// none) marks the runs whose first iteration may start the models' limiting afresh.
struct NewtonArrays {
    size_t count;
    const double *sources, *linear_g, *linear_c, *alpha, *history, *time;
    const uint32_t *first_iteration;
    double *x, *states, *charges, *bound_step;
    int64_t *outcome;
};

void run_one(const CircuitLease &lease, const NewtonRequest &request, const NewtonArrays &a,
             size_t k) {
    const OsdiCircuit &circuit = *lease.circuit;
    const size_t n = circuit.num_unknowns, linear = circuit.linear_rows.size();
    const bool first = request.first_iteration ||
                       (a.first_iteration != nullptr && a.first_iteration[k] != 0);
    NewtonSystem system{a.sources + k * n, a.linear_g + k * linear, a.linear_c + k * linear,
                        a.alpha[k], a.history + k * n, {a.time[2 * k], a.time[2 * k + 1]},
                        nullptr, request.dynamic, first};
    const NewtonOutcome out = run_newton(lease, *circuit.workspaces[k], request.settings, system,
                                         a.x + k * n, a.states + k * circuit.num_states,
                                         a.charges + k * n);
    a.bound_step[k] = out.bound_step;
    int64_t *o = a.outcome + 3 * k;
    o[0] = out.status, o[1] = out.problem, o[2] = out.iterations;
}

uint32_t run_newtons(uint64_t circuit_id, const char *who, const double *settings,
                     const ParameterColumns &columns, const NewtonArrays &a,
                     InstanceRefusal &refusal) {
    const NewtonRequest request = unpack_settings(settings);
    CircuitLease lease;
    const uint32_t status = lease_for_newton(circuit_id, request.settings, who, lease);
    if (status != KELMON_CIRCUIT_DONE) {
        if (status == KELMON_CIRCUIT_BATCH_CLOSED || status == KELMON_CIRCUIT_NO_LIMITING)
            refusal.batch = static_cast<int64_t>(lease.failed_batch);
        return status;
    }
    const uint32_t ready = ready_instances(lease, circuit_id, who, a.count, columns, refusal);
    if (ready != KELMON_CIRCUIT_DONE) return ready;
    for_each_instance(a.count, [&](size_t k) { run_one(lease, request, a, k); });
    return KELMON_CIRCUIT_DONE;
}

}  // namespace
}  // namespace kelmon

KELMON_API uint32_t osdi_circuit_newton_ffi(uint64_t circuit_id, const double *settings,
                                            size_t count, const double *sources,
                                            const double *linear_g, const double *linear_c,
                                            const double *alpha, const double *history,
                                            const double *time, double *x, double *states,
                                            double *charges, double *bound_step,
                                            int64_t *outcome) {
    return kelmon::guard_boundary("osdi_circuit_newton_ffi", uint32_t{KELMON_CIRCUIT_UNKNOWN}, [&] {
        kelmon::InstanceRefusal refusal;
        const uint32_t status = kelmon::run_newtons(
            circuit_id, "osdi circuit-newton", settings, {},
            {count, sources, linear_g, linear_c, alpha, history, time, nullptr, x, states,
             charges, bound_step, outcome},
            refusal);
        if (status == KELMON_CIRCUIT_BATCH_CLOSED || status == KELMON_CIRCUIT_NO_LIMITING)
            outcome[1] = refusal.batch;
        return status;
    });
}

KELMON_API uint32_t osdi_circuit_instances_newton_ffi(
    uint64_t circuit_id, const double *settings, size_t count, size_t num_columns,
    const uint32_t *columns, const double *values, const double *sources, const double *linear_g,
    const double *linear_c, const double *alpha, const double *history, const double *time,
    const uint32_t *first_iteration, double *x, double *states, double *charges,
    double *bound_step, int64_t *outcome, int64_t *refusal) {
    return kelmon::guard_boundary("osdi_circuit_instances_newton_ffi", uint32_t{KELMON_CIRCUIT_UNKNOWN}, [&] {
        kelmon::InstanceRefusal where;
        const uint32_t status = kelmon::run_newtons(
            circuit_id, "osdi circuit-instances-newton", settings, {num_columns, columns, values},
            {count, sources, linear_g, linear_c, alpha, history, time, first_iteration, x, states,
             charges, bound_step, outcome},
            where);
        kelmon::write_refusal(where, refusal);
        return status;
    });
}
