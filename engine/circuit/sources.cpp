// The waveforms' values follow kelmon_jax's Waveform classes operation for operation, so
// that a source has the same value whichever side evaluates it.
#include "sources.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "../kelmon.h"

namespace kelmon {
namespace {

// Row s starts at s * KELMON_WAVEFORM_WIDTH. Its first double is the kind and the parameters
// follow, which is why callers pass row + 1.
const double *row_of(const SourceTable &table, size_t s) {
    return table.rows + s * KELMON_WAVEFORM_WIDTH;
}

// 0 before start, 1 after start + length, linear between (a jump at start for length 0).
double ramp(double phase, double start, double length) {
    // With length 0 the jump is strict: a phase exactly at start still gives 0.
    if (length == 0.0) return phase > start ? 1.0 : 0.0;
    return std::clamp((phase - start) / length, 0.0, 1.0);
}

double pulse(const double *p, double t) {
    const double v1 = p[0], v2 = p[1], td = p[2], tr = p[3], tf = p[4], pw = p[5], per = p[6];
    double phase = t - td;
    // A finite period folds the phase into [0, per). For example, td 1, per 10, t 23 gives phase
    // 22, folded to 2. Before td the phase stays negative, and the level below is 0, giving v1.
    if (std::isfinite(per) && phase >= 0.0) phase -= std::floor(phase / per) * per;
    const double up = ramp(phase, 0.0, tr);
    // An infinite pulse width never falls: once up, the pulse stays at v2.
    const double down = std::isfinite(pw) ? ramp(phase, tr + pw, tf) : 0.0;
    const double level = phase < 0.0 ? 0.0 : up - down;
    return v1 + (v2 - v1) * level;
}

double sine(const double *p, double t) {
    const double vo = p[0], va = p[1], freq = p[2], td = p[3], theta = p[4], phase = p[5];
    // Before td, since is clamped to 0, so the value holds at vo + va sin(phase), neither damped
    // nor advancing.
    const double since = std::max(t - td, 0.0);
    const double angle = 2 * std::numbers::pi * freq * since + phase * (std::numbers::pi / 180.0);
    return vo + va * std::exp(-theta * since) * std::sin(angle);
}

// Straight lines between the points, the first value before them and the last after.
double pwl(const SourceTable &table, const double *p, double t) {
    // p[0] is the first point's index and p[1] the count. Example: points (0, 0) and (1, 2) at t
    // 0.5 give 0 + 0.5 * 2 / 1 = 1. source_table_problem requires a count of at least 1.
    const double *points = table.points + 2 * static_cast<size_t>(p[0]);
    const size_t count = static_cast<size_t>(p[1]);
    if (t <= points[0]) return points[1];
    for (size_t k = 1; k < count; ++k) {
        const double t1 = points[2 * k];
        if (t <= t1) {
            const double t0 = points[2 * k - 2], v0 = points[2 * k - 1], v1 = points[2 * k + 1];
            return v0 + (t - t0) * (v1 - v0) / (t1 - t0);
        }
    }
    return points[2 * count - 1];
}

void add_within(std::vector<double> &corners, double t, double stop) {
    // The interval is open: 0 and stop are left out, and source_corners appends stop itself at the
    // end.
    if (t > 0.0 && t < stop) corners.push_back(t);
}

void pulse_corners(const double *p, double stop, std::vector<double> &corners) {
    const double td = p[2], tr = p[3], tf = p[4], pw = p[5], per = p[6];
    const double within[] = {0.0, tr, tr + pw, tr + pw + tf};
    size_t periods = 1;
    if (std::isfinite(per))
        periods = static_cast<size_t>(std::max(1.0, std::ceil((stop - td) / per) + 1.0));
    for (size_t k = 0; k < periods; ++k) {
        // Without a finite period a single pulse is cornered, starting at td.
        const double start = td + static_cast<double>(k) * (periods > 1 ? per : 0.0);
        for (double offset : within)
            if (std::isfinite(offset)) add_within(corners, start + offset, stop);
    }
}

}  // namespace

double source_value(const SourceTable &table, size_t s, double t) {
    const double *row = row_of(table, s);
    switch (static_cast<uint32_t>(row[0])) {
    case KELMON_WAVEFORM_PULSE:
        return pulse(row + 1, t);
    case KELMON_WAVEFORM_SINE:
        return sine(row + 1, t);
    case KELMON_WAVEFORM_PWL:
        return pwl(table, row + 1, t);
    default:
        // Any other kind is read as dc. source_table_problem rejects kinds outside the four.
        return row[1];
    }
}

void source_vector(const SourceTable &table, double t, double *out, size_t num_unknowns) {
    std::fill_n(out, num_unknowns, 0.0);
    for (size_t s = 0; s < table.count; ++s) {
        const double value = source_value(table, s, t);
        const int32_t plus = table.targets[2 * s], minus = table.targets[2 * s + 1];
        // A target of -1 adds the value nowhere.
        if (plus >= 0) out[plus] += value;
        if (minus >= 0) out[minus] -= value;
    }
}

void source_corners(const SourceTable &table, double stop, std::vector<double> &corners) {
    corners.clear();
    for (size_t s = 0; s < table.count; ++s) {
        const double *row = row_of(table, s);
        switch (static_cast<uint32_t>(row[0])) {
        case KELMON_WAVEFORM_PULSE:
            pulse_corners(row + 1, stop, corners);
            break;
        case KELMON_WAVEFORM_SINE:
            // row[4] is the sine's td, its one corner: the wave starts there.
            add_within(corners, row[4], stop);
            break;
        case KELMON_WAVEFORM_PWL: {
            const double *points = table.points + 2 * static_cast<size_t>(row[1]);
            for (size_t k = 0; k < static_cast<size_t>(row[2]); ++k)
                add_within(corners, points[2 * k], stop);
            break;
        }
        default:
            break;
        }
    }
    std::sort(corners.begin(), corners.end());
    corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
    // stop is always the last entry, so the list is never empty even when no source has a corner.
    corners.push_back(stop);
}

const char *source_table_problem(const SourceTable &table, size_t num_unknowns) {
    for (size_t s = 0; s < table.count; ++s) {
        const double *row = row_of(table, s);
        const double kind = row[0];
        if (kind != KELMON_WAVEFORM_DC && kind != KELMON_WAVEFORM_PULSE &&
            kind != KELMON_WAVEFORM_SINE && kind != KELMON_WAVEFORM_PWL)
            return "a waveform's kind is none of KELMON_WAVEFORM_*";
        if (kind == KELMON_WAVEFORM_PWL &&
            !(row[1] >= 0 && row[2] >= 1 && row[1] + row[2] <= static_cast<double>(table.num_points)))
            return "a piecewise-linear waveform's points lie outside the points table";
        for (int end = 0; end < 2; ++end) {
            const int32_t target = table.targets[2 * s + end];
            // -1 is allowed: it means the source adds nothing on that side.
            if (target < -1 || target >= static_cast<int32_t>(num_unknowns))
                return "a source's row is not an unknown of the circuit (nor -1)";
        }
    }
    return nullptr;
}

}  // namespace kelmon
