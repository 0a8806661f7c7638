// Integration formulas of a charge-based transient: each unknown's summed charge q enters
// the residual as dq/dt ~ alpha q + history, the companion model of the method,
//
//     backward Euler  (q - q_n) / h                                     order 1
//     trapezoidal     2 (q - q_n) / h - qdot_n                          order 2
//     Gear 2          a0 q + a1 q_n + a2 q_{n-1} (variable step)        order 2
//
// and the predictor that starts each step's Newton: the polynomial through the last
// accepted points, extrapolated.
#pragma once

#include <cstddef>

namespace kelmon {

enum class Method { backward_euler = 0, trapezoidal = 1, gear2 = 2 };

// The order of a method: 1 or 2.
int method_order(Method method);

// The companion model of a step h from the last point (charges q_n, their derivative
// qdot_n; q_prev one step h_prev before): history (n values) set, alpha returned.
double companion(Method method, double h, double h_prev, const double *q_n, const double *q_prev,
                 const double *qdot_n, double *history, size_t n);

// x at time t from the polynomial through `points` accepted points (times[k], xs[k],
// newest first; 1 point: constant), n values each.
void predict(size_t points, const double *times, const double *const *xs, double t, double *out,
             size_t n);

}  // namespace kelmon
