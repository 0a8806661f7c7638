// One Newton run on an assembled circuit, inside the engine: every iteration evaluates
// every device, sums the residual, solves, bounds the step and tests it, with no trip
// back to the caller. The DC operating point and every time step of a transient are such
// runs; they differ only in the system solved (see NewtonSystem).
#pragma once

#include <cstdint>
#include <limits>

#include "circuit.h"

namespace kelmon {

// Why a run stopped (the statuses of osdi_circuit_newton_ffi).
enum NewtonStatus : int64_t {
    NEWTON_RUNNING = -1,
    NEWTON_CONVERGED = 0,
    NEWTON_NO_CONVERGENCE = 1,  // the iterations ran out: problem is the unknown furthest off
    NEWTON_SINGULAR = 2,        // problem is the unknown whose equation fails
    NEWTON_NOT_FINITE = 3,      // problem is the device (or -1: the step itself)
    NEWTON_FATAL = 4,           // problem is the device that ran $fatal
};

// SPICE's tolerances: a step is small when |dx| <= reltol max(|x|, |x + dx|) + vntol
// (voltages) or + abstol (branch currents); a residual is small when |F| <= reltol times
// the largest current summed into it, + abstol (vntol for branch equations). max_step
// bounds each voltage's step (infinity: no bound).
struct NewtonSettings {
    double reltol = 1e-3, vntol = 1e-6, abstol = 1e-12;
    double max_step = 0.5;
    uint32_t max_iterations = 100;
    bool limiting = true;
    bool dense = false;          // a dense LU for small circuits instead of KLU
    size_t num_voltages = 0;     // unknowns below this are voltages, the rest branch currents
    double bypass = 0.0;         // devices whose voltages barely moved keep their outputs
                                 // (CircuitCall::bypass; 0: none)
};

// What a run solves:
//   F(x) = f + f_lim + sources + alpha (q + q_lim) + history = 0,  J = G + alpha C
// (f, q: the devices' and linear elements' currents and charges). A DC run has alpha 0
// and its devices loaded for DC; an implicit integration step has the method's alpha and
// the rest of its companion model in history.
struct NewtonSystem {
    const double *sources;   // num_unknowns
    const double *linear_g;  // the linear entries' values
    const double *linear_c;
    double alpha = 0.0;
    const double *history = nullptr;  // num_unknowns, null for none
    EvalTime time{};
    // Per unknown the magnitude its tolerances are relative to, besides its own value
    // before and after a step (null: none): a transient passes the largest it has had, so
    // that a node near the zero of its swing is held to its swing's tolerance, not to
    // vntol alone, which rounding in the other nodes' large currents can exceed.
    const double *reference = nullptr;
    bool dynamic = false;          // alpha and history apply (not a DC run)
    bool first_iteration = false;  // the models may start their limiting afresh
};

// A run's outcome; x and states (given as the start) hold its end.
struct NewtonOutcome {
    int64_t status = NEWTON_RUNNING, problem = -1;
    uint32_t iterations = 0;
    double bound_step = std::numeric_limits<double>::infinity();
};

// Runs Newton from x (num_unknowns values) and the devices' states, in the workspace's
// devices and buffers. charges (null: not
// wanted) gets the last evaluation's charges carried to the final x along C: an
// integrator's history without an evaluation of its own. The lease comes from
// lease_for_newton with the same settings.
NewtonOutcome run_newton(const CircuitLease &lease, Workspace &workspace,
                         const NewtonSettings &settings, const NewtonSystem &system, double *x,
                         double *states, double *charges);

// Leases circuit_id for Newton runs with these settings: limiting enabled when they
// limit, and the circuit's KLU analysis made unless they solve densely.
// KELMON_CIRCUIT_DONE, or why not (as lease_circuit, or KELMON_CIRCUIT_NO_SOLVER).
uint32_t lease_for_newton(uint64_t circuit_id, const NewtonSettings &settings, const char *who,
                          CircuitLease &lease);

}  // namespace kelmon
