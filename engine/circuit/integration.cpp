/*
 * Gives each integration method's step coefficients and predicts a step's starting values from the
 * newest stored points.
 */
#include "integration.h"

namespace kelmon {

// Only backward Euler counts as first order; every other method counts as second.
int method_order(Method method) {
    return method == Method::backward_euler ? 1 : 2;
}

// Returns alpha and fills history so that the derivative at the new point is alpha times q plus
// history; unlisted methods take backward Euler.
double companion(Method method, double h, double h_prev, const double *q_n, const double *q_prev,
                 const double *qdot_n, double *history, size_t n) {
    switch (method) {
    case Method::trapezoidal:
        for (size_t u = 0; u < n; ++u) history[u] = -2.0 * q_n[u] / h - qdot_n[u];
        return 2.0 / h;
    case Method::gear2: {
        // Equal steps give ratio 1, so a1 = -2/h, a2 = 1/(2h) and alpha = 3/(2h), the fixed-step
        // Gear2 formula.
        const double ratio = h / h_prev;
        const double a1 = -(1.0 + ratio) / h, a2 = ratio * ratio / ((1.0 + ratio) * h);
        for (size_t u = 0; u < n; ++u) history[u] = a1 * q_n[u] + a2 * q_prev[u];
        return (1.0 + 2.0 * ratio) / (h * (1.0 + ratio));
    }
    default:
        for (size_t u = 0; u < n; ++u) history[u] = -q_n[u] / h;
        return 1.0 / h;
    }
}

// Newton's form: x(t) = x0 + (t - t0) [d1 + (t - t1) d2], d1 and d2 the first and
// second divided differences through the newest points.
void predict(size_t points, const double *times, const double *const *xs, double t, double *out,
             size_t n) {
    const double *x0 = xs[0];
    // One point holds its value and two extrapolate linearly.
    if (points < 2) {
        for (size_t u = 0; u < n; ++u) out[u] = x0[u];
        return;
    }
    const double *x1 = xs[1];
    const double s0 = t - times[0], h1 = times[0] - times[1];
    if (points < 3) {
        for (size_t u = 0; u < n; ++u) out[u] = x0[u] + s0 * (x0[u] - x1[u]) / h1;
        return;
    }
    const double *x2 = xs[2];
    const double s1 = t - times[1], h2 = times[1] - times[2], h12 = times[0] - times[2];
    for (size_t u = 0; u < n; ++u) {
        const double d1 = (x0[u] - x1[u]) / h1, d1_prev = (x1[u] - x2[u]) / h2;
        const double d2 = (d1 - d1_prev) / h12;
        out[u] = x0[u] + s0 * (d1 + s1 * d2);
    }
}

}  // namespace kelmon
