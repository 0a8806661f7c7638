// Independent sources over time, as SPICE writes them (dc, PULSE, SIN, PWL): their values
// at a time, where they enter the residual, and their corners, the breakpoints a
// transient lands on because the integration formulas assume smooth waveforms between
// accepted points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelmon {

// Waveform rows of KELMON_WAVEFORM_WIDTH doubles: kind (KELMON_WAVEFORM_*), then
//   dc: value;  pulse: v1 v2 td tr tf pw per;  sine: vo va freq td theta phase (degrees);
//   pwl: the first point's index in the points table and the number of points.
// Source s adds +value at row targets[2 s] and -value at row targets[2 s + 1] of the
// residual (-1: nowhere): a voltage source -V on its branch row, a current source +I at
// its plus node and -I at its minus node.
struct SourceTable {
    size_t count = 0;
    const double *rows = nullptr;
    const int32_t *targets = nullptr;
    const double *points = nullptr;  // (time, value) pairs
    size_t num_points = 0;
};

// The value of source s at time t.
double source_value(const SourceTable &table, size_t s, double t);

// The sources' part of the residual at time t: out (num_unknowns) set, not added to.
void source_vector(const SourceTable &table, double t, double *out, size_t num_unknowns);

// Every corner of every waveform in (0, stop), sorted, without repeats, then stop.
void source_corners(const SourceTable &table, double stop, std::vector<double> &corners);

// Why a table cannot be used (a kind unknown, a pwl outside the points), or null.
const char *source_table_problem(const SourceTable &table, size_t num_unknowns);

}  // namespace kelmon
