#include "step_control.h"

#include <algorithm>
#include <cmath>

namespace kelmon {
namespace {

// The error constant of each method against x^(k+1) h^(k+1) / (k+1)!: backward Euler
// h^2 x'' / 2, trapezoidal h^3 x''' / 12, Gear 2 (constant steps) 2 h^3 x''' / 9; with
// x^(k+1) = (k+1)! times the (k+1)-th divided difference, each is constant times h^(k+1)
// times that divided difference.
double error_constant(Method method, int order) {
    if (order == 1) return 1.0;
    return method == Method::gear2 ? 4.0 / 3.0 : 0.5;
}

double divided_difference(int order, const double *times, const double *const *xs, size_t u) {
    const double d01 = (xs[0][u] - xs[1][u]) / (times[0] - times[1]);
    const double d12 = (xs[1][u] - xs[2][u]) / (times[1] - times[2]);
    const double d012 = (d01 - d12) / (times[0] - times[2]);
    if (order == 1) return d012;
    const double d23 = (xs[2][u] - xs[3][u]) / (times[2] - times[3]);
    const double d123 = (d12 - d23) / (times[1] - times[3]);
    return (d012 - d123) / (times[0] - times[3]);
}

}  // namespace

ErrorEstimate estimate_error(Method method, int order, const double *times,
                             const double *const *qs, const ErrorPoint &point,
                             const ErrorControl &control) {
    const double h = times[0] - times[1];
    const double scale = error_constant(method, order) * std::pow(h, order + 1);
    ErrorEstimate out{0.0, -1};
    for (size_t u = 0; u < control.num_voltages; ++u) {
        const double capacitance = point.capacitance[u];
        if (!(capacitance > 0.0)) continue;
        const double error = std::fabs(scale * divided_difference(order, times, qs, u));
        const double magnitude = std::max(
            {std::fabs(point.x_new[u]), std::fabs(point.x_n[u]), point.reference[u]});
        const double tolerance = capacitance * (control.reltol * magnitude + control.vntol);
        const double ratio = error / (control.trtol * tolerance);
        if (!(ratio <= out.ratio)) out.ratio = ratio, out.worst = static_cast<int64_t>(u);
    }
    return out;
}

double step_factor(double ratio, int order) {
    // 0.7 of the step the estimate allows: a step grown to the limit is rejected every
    // other time on an oscillator's edges, and a rejected step costs a whole step.
    if (!(ratio > 0.0)) return 2.0;
    return std::clamp(0.7 * std::pow(ratio, -1.0 / (order + 1)), 0.125, 2.0);
}

StepChoice choose_step(double t, double h, double corner) {
    const double gap = corner - t;
    if (h >= gap * (1.0 - 1e-9)) return {gap, true};
    if (2.0 * h > gap) return {gap / 2.0, false};
    return {h, false};
}

}  // namespace kelmon
