// How long a transient's steps are: the local truncation error of a step estimated from
// the voltages at the new point and the accepted points before it (since the last
// corner), held against SPICE's tolerance reltol |v| + vntol times trtol; the next step
// from the ratio; and the corners of the sources, which steps land on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "integration.h"

namespace kelmon {

struct ErrorControl {
    double reltol, vntol, trtol;
    size_t num_voltages;  // the unknowns estimated: voltages (they come first)
};

struct ErrorEstimate {
    double ratio;   // the largest estimated error over its tolerance (> 1: reject)
    int64_t worst;  // the unknown where it is largest
};

// Where the estimate converts charges to voltages: the unknowns at the new point and the
// one before, the largest magnitude each had so far, and the derivative of each one's
// charge in its own voltage (the diagonal of C; where it is 0 the unknown holds no charge
// and has no truncation error of its own).
struct ErrorPoint {
    const double *x_new, *x_n, *reference, *capacitance;
};

// The error of a step of `order` (1 or 2) with `method`, from the charges at order + 2
// points: times and qs newest first, the new point first. Each unknown's charge error is
// held against its voltage's tolerance times its capacitance: the voltage's error where its
// charge is its own, while an unknown whose voltage the rest of the circuit sets
// algebraically (a floating node's level, held by gigaohms) has nothing to integrate and
// is not asked to be more exact than rounding lets it be.
ErrorEstimate estimate_error(Method method, int order, const double *times,
                             const double *const *qs, const ErrorPoint &point,
                             const ErrorControl &control);

// The factor by which the next step may grow (or must shrink) after a step whose error
// ratio is `ratio`: between 1/8 and 2.
double step_factor(double ratio, int order);

// The step to try from t: at most h, landing on `corner` when it lies within h, and
// halving the rest when a step of h would leave a sliver before it.
struct StepChoice {
    double h;
    bool lands;
};
StepChoice choose_step(double t, double h, double corner);

}  // namespace kelmon
