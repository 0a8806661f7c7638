// Sparse LU solves with a circuit's matrices: KLU's symbolic analysis of the pattern once,
// then per matrix a refactorization that keeps the pivots of the last factorization (the
// cheap case, as long as they still suit the values), a solve, and a check of what it
// gives: iterative refinement while the backward error is above a few units of rounding,
// a factorization with fresh pivots when refinement does not bring it down, and a
// singular matrix reported with the unknown whose equation fails, never an exception.
//
// The pattern is kept by rows; KLU reads it as columns, so it holds the transpose of the
// circuit's matrix: A x = b is KLU's transposed solve and A^T x = b its plain one.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "../boundary.h"
#include "../kelmon.h"
#include "../text.h"
#include "circuit.h"
#include "klu_library.h"

namespace kelmon {

// A circuit's solver: the pattern by rows, KLU's analysis of it and the last real and
// complex factorizations. Calls take turns (they share the factorizations).
struct CircuitSolver {
    const KluFunctions *klu = nullptr;
    KluCommon common{};
    int32_t n = 0;
    std::vector<int32_t> row_starts, cols;
    void *symbolic = nullptr;
    void *real = nullptr, *complex = nullptr;
    std::mutex mutex;
    std::vector<double> correction;  // refinement's right-hand side and solution

    ~CircuitSolver() {
        if (real != nullptr) klu->free_numeric(&real, &common);
        if (complex != nullptr) klu->z_free_numeric(&complex, &common);
        if (symbolic != nullptr) klu->free_symbolic(&symbolic, &common);
    }
};

void CircuitSolverDeleter::operator()(CircuitSolver *solver) const noexcept {
    delete solver;
}

namespace {

// Below this backward error a solution is as good as the matrix's rounding allows.
constexpr double GOOD_ENOUGH = 0x1p-40;
constexpr int REFINEMENTS = 2;

std::unique_ptr<CircuitSolver, CircuitSolverDeleter> analyze(const OsdiCircuit &circuit,
                                                            const KluFunctions &klu) {
    std::unique_ptr<CircuitSolver, CircuitSolverDeleter> solver(new CircuitSolver);
    solver->klu = &klu;
    solver->common = klu_settings(klu);
    solver->n = static_cast<int32_t>(circuit.num_unknowns);
    solver->row_starts.assign(circuit.num_unknowns + 1, 0);
    for (int32_t row : circuit.rows) ++solver->row_starts[static_cast<size_t>(row) + 1];
    for (size_t r = 0; r < circuit.num_unknowns; ++r)
        solver->row_starts[r + 1] += solver->row_starts[r];
    solver->cols = circuit.cols;
    solver->symbolic = klu.analyze(solver->n, solver->row_starts.data(), solver->cols.data(),
                                   &solver->common);
    if (solver->symbolic == nullptr) return nullptr;
    return solver;
}

// The real and complex cases differ only in KLU's entry points and the element type.
template <class Value>
struct Kind;

template <>
struct Kind<double> {
    static void *&numeric(CircuitSolver &s) { return s.real; }
    static void *factor(CircuitSolver &s, const double *values) {
        return s.klu->factor(s.row_starts.data(), s.cols.data(), const_cast<double *>(values),
                             s.symbolic, &s.common);
    }
    static int refactor(CircuitSolver &s, const double *values) {
        return s.klu->refactor(s.row_starts.data(), s.cols.data(), const_cast<double *>(values),
                               s.symbolic, s.real, &s.common);
    }
    static void free(CircuitSolver &s) { s.klu->free_numeric(&s.real, &s.common); }
    static void solve(CircuitSolver &s, double *b, bool transpose) {
        // KLU holds A^T: A x = b is its transposed solve.
        if (transpose)
            s.klu->solve(s.symbolic, s.real, s.n, 1, b, &s.common);
        else
            s.klu->tsolve(s.symbolic, s.real, s.n, 1, b, &s.common);
    }
};

template <>
struct Kind<std::complex<double>> {
    static void *&numeric(CircuitSolver &s) { return s.complex; }
    static double *raw(const std::complex<double> *values) {
        return reinterpret_cast<double *>(const_cast<std::complex<double> *>(values));
    }
    static void *factor(CircuitSolver &s, const std::complex<double> *values) {
        return s.klu->z_factor(s.row_starts.data(), s.cols.data(), raw(values), s.symbolic,
                               &s.common);
    }
    static int refactor(CircuitSolver &s, const std::complex<double> *values) {
        return s.klu->z_refactor(s.row_starts.data(), s.cols.data(), raw(values), s.symbolic,
                                 s.complex, &s.common);
    }
    static void free(CircuitSolver &s) { s.klu->z_free_numeric(&s.complex, &s.common); }
    static void solve(CircuitSolver &s, std::complex<double> *b, bool transpose) {
        if (transpose)
            s.klu->z_solve(s.symbolic, s.complex, s.n, 1, raw(b), &s.common);
        else
            s.klu->z_tsolve(s.symbolic, s.complex, s.n, 1, raw(b), 0, &s.common);
    }
};

// A refactorization leaves the rank uncomputed (-1); a factorization sets it.
bool singular(const CircuitSolver &s) {
    const int32_t rank = s.common.numerical_rank;
    return s.common.status != KLU_OK || (rank >= 0 && rank < s.n);
}

// A fresh factorization with pivoting; false when the matrix is singular.
template <class Value>
bool factor_afresh(CircuitSolver &s, const Value *values) {
    if (Kind<Value>::numeric(s) != nullptr) Kind<Value>::free(s);
    Kind<Value>::numeric(s) = Kind<Value>::factor(s, values);
    return Kind<Value>::numeric(s) != nullptr && !singular(s);
}

// Refactors with the kept pivots when there are some and they work.
template <class Value>
bool refactored(CircuitSolver &s, const Value *values) {
    if (Kind<Value>::numeric(s) == nullptr) return false;
    return Kind<Value>::refactor(s, values) == 1 && !singular(s);
}

// b - op(A) x into r, and the componentwise backward error max |r| / (|b| + |op(A)| |x|).
template <class Value>
double backward_error(const CircuitSolver &s, const Value *values, const Value *b,
                      const Value *x, bool transpose, Value *r) {
    const size_t n = static_cast<size_t>(s.n);
    std::vector<double> scale(n);  // small next to a factorization; kept simple
    for (size_t i = 0; i < n; ++i) r[i] = b[i], scale[i] = std::abs(b[i]);
    for (size_t row = 0; row < n; ++row)
        for (int32_t k = s.row_starts[row]; k != s.row_starts[row + 1]; ++k) {
            const size_t col = static_cast<size_t>(s.cols[static_cast<size_t>(k)]);
            const size_t to = transpose ? col : row, from = transpose ? row : col;
            const Value product = values[k] * x[from];
            r[to] -= product;
            scale[to] += std::abs(values[k]) * std::abs(x[from]);
        }
    double worst = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double error = std::abs(r[i]);
        if (!std::isfinite(error)) return INFINITY;
        if (error > 0.0) worst = std::max(worst, error / scale[i]);
    }
    return worst;
}

// Solves with the current factorization and refines; true when the result is good.
template <class Value>
bool solve_and_refine(CircuitSolver &s, const Value *values, const Value *b, Value *x,
                      bool transpose) {
    const size_t n = static_cast<size_t>(s.n);
    std::copy_n(b, n, x);
    Kind<Value>::solve(s, x, transpose);
    std::vector<Value> r(n);
    for (int pass = 0; pass <= REFINEMENTS; ++pass) {
        const double error = backward_error(s, values, b, x, transpose, r.data());
        if (error <= GOOD_ENOUGH) return true;
        if (pass == REFINEMENTS || !std::isfinite(error)) return false;
        Kind<Value>::solve(s, r.data(), transpose);
        for (size_t i = 0; i < n; ++i) x[i] += r[i];
    }
    return false;
}

// The unknown a singular matrix fails at: KLU's zero pivot when it names one, else the
// first row (equation) or column that holds only zeros, else -1.
template <class Value>
int64_t failing_unknown(const CircuitSolver &s, const Value *values) {
    if (s.common.singular_col >= 0 && s.common.singular_col < s.n) return s.common.singular_col;
    std::vector<bool> column_used(static_cast<size_t>(s.n), false);
    int64_t empty_row = -1;
    for (int32_t row = 0; row < s.n; ++row) {
        bool used = false;
        for (int32_t k = s.row_starts[static_cast<size_t>(row)];
             k != s.row_starts[static_cast<size_t>(row) + 1]; ++k)
            if (values[k] != Value(0))
                used = true, column_used[static_cast<size_t>(s.cols[static_cast<size_t>(k)])] = true;
        if (!used && empty_row < 0) empty_row = row;
    }
    if (empty_row >= 0) return empty_row;
    auto unused = std::find(column_used.begin(), column_used.end(), false);
    return unused == column_used.end() ? -1 : unused - column_used.begin();
}

// One matrix: (status, the unknown whose equation fails when singular).
template <class Value>
std::pair<int64_t, int64_t> solve_one(CircuitSolver &s, const Value *values, const Value *b,
                                      Value *x, bool transpose) {
    if (refactored(s, values) && solve_and_refine(s, values, b, x, transpose)) return {0, -1};
    if (!factor_afresh(s, values)) {
        std::fill_n(x, s.n, Value(NAN));
        return {1, failing_unknown(s, values)};
    }
    // A solution that refinement cannot bring below the threshold is the best there is,
    // unless it is not even finite: KLU passes a zero pivot of a single-unknown block
    // through as a division by zero rather than as a singular matrix.
    solve_and_refine(s, values, b, x, transpose);
    if (!std::all_of(x, x + s.n, [](const Value &v) { return std::isfinite(std::abs(v)); })) {
        std::fill_n(x, s.n, Value(NAN));
        return {1, failing_unknown(s, values)};
    }
    return {0, -1};
}

struct SolveRequest {
    uint32_t flags;
    size_t count;
    const double *values, *rhs;
    double *x;
    int64_t *status;
};

template <class Value>
void solve_all(CircuitSolver &s, const OsdiCircuit &circuit, const SolveRequest &request) {
    const size_t nnz = circuit.rows.size(), n = circuit.num_unknowns;
    const auto *values = reinterpret_cast<const Value *>(request.values);
    const auto *rhs = reinterpret_cast<const Value *>(request.rhs);
    auto *x = reinterpret_cast<Value *>(request.x);
    const bool transpose = (request.flags & KELMON_SOLVE_TRANSPOSE) != 0;
    for (size_t k = 0; k < request.count; ++k) {
        auto [code, unknown] = solve_one(s, values + k * nnz, rhs + k * n, x + k * n, transpose);
        request.status[2 * k] = code, request.status[2 * k + 1] = unknown;
    }
}

uint32_t run_solve(uint64_t circuit_id, const SolveRequest &request) {
    CircuitMap &map = circuit_map();
    std::shared_lock circuits_lock(map.mutex);
    auto found = map.circuits.find(circuit_id);
    if (found == map.circuits.end()) {
        write_stderr_line(concat("osdi circuit-solve: unknown circuit_id=", circuit_id));
        return KELMON_CIRCUIT_UNKNOWN;
    }
    OsdiCircuit &circuit = *found->second;
    std::lock_guard solver_lock(circuit.solver_mutex);
    CircuitSolver *solver = circuit_solver(circuit, circuit_id, "osdi circuit-solve");
    if (solver == nullptr) return KELMON_CIRCUIT_NO_SOLVER;
    if (request.flags & KELMON_SOLVE_COMPLEX)
        solve_all<std::complex<double>>(*solver, circuit, request);
    else
        solve_all<double>(*solver, circuit, request);
    return KELMON_CIRCUIT_DONE;
}

}  // namespace

CircuitSolver *circuit_solver(OsdiCircuit &circuit, uint64_t circuit_id, const char *who) {
    if (circuit.solver) return circuit.solver.get();
    const KluFunctions *klu = loaded_klu();
    if (klu == nullptr) {
        write_stderr_line(concat(who, ": no KLU loaded (kelmon_load_klu)"));
        return nullptr;
    }
    circuit.solver = analyze(circuit, *klu);
    if (!circuit.solver) write_stderr_line(concat(who, ": KLU cannot analyze circuit ", circuit_id));
    return circuit.solver.get();
}

std::pair<int64_t, int64_t> solve_real(CircuitSolver &solver, const double *values,
                                       const double *b, double *x, bool transpose) {
    return solve_one(solver, values, b, x, transpose);
}

namespace {

// The first unknown whose row or column holds only zeros, -1 when none.
int64_t empty_line(const OsdiCircuit &circuit, const double *values) {
    const size_t n = circuit.num_unknowns;
    std::vector<bool> row_used(n, false), column_used(n, false);
    for (size_t k = 0; k < circuit.rows.size(); ++k)
        if (values[k] != 0.0)
            row_used[static_cast<size_t>(circuit.rows[k])] = true,
            column_used[static_cast<size_t>(circuit.cols[k])] = true;
    for (size_t u = 0; u < n; ++u)
        if (!row_used[u] || !column_used[u]) return static_cast<int64_t>(u);
    return -1;
}

// LU of the n x n row-major matrix a in place with partial pivoting; the column of a
// vanishing pivot, or -1.
int64_t factor_dense(double *a, size_t n, size_t *pivots) {
    for (size_t k = 0; k < n; ++k) {
        size_t best = k;
        for (size_t r = k + 1; r < n; ++r)
            if (std::fabs(a[r * n + k]) > std::fabs(a[best * n + k])) best = r;
        pivots[k] = best;
        if (a[best * n + k] == 0.0) return static_cast<int64_t>(k);
        if (best != k) std::swap_ranges(a + k * n, a + (k + 1) * n, a + best * n);
        const double inverse = 1.0 / a[k * n + k];
        for (size_t r = k + 1; r < n; ++r) {
            const double factor = a[r * n + k] *= inverse;
            if (factor != 0.0)
                for (size_t c = k + 1; c < n; ++c) a[r * n + c] -= factor * a[k * n + c];
        }
    }
    return -1;
}

void solve_factored(const double *a, size_t n, const size_t *pivots, double *x) {
    for (size_t k = 0; k < n; ++k) {
        std::swap(x[k], x[pivots[k]]);
        for (size_t r = k + 1; r < n; ++r) x[r] -= a[r * n + k] * x[k];
    }
    for (size_t k = n; k-- > 0;) {
        for (size_t c = k + 1; c < n; ++c) x[k] -= a[k * n + c] * x[c];
        x[k] /= a[k * n + k];
    }
}

}  // namespace

std::pair<int64_t, int64_t> solve_dense(const OsdiCircuit &circuit, NewtonBuffers &work,
                                        const double *values, const double *b, double *x) {
    const size_t n = circuit.num_unknowns;
    const int64_t empty = empty_line(circuit, values);
    if (empty >= 0) {
        std::fill_n(x, n, NAN);
        return {1, empty};
    }
    work.dense.assign(n * n, 0.0);
    work.pivots.resize(n);
    for (size_t k = 0; k < circuit.rows.size(); ++k)
        work.dense[static_cast<size_t>(circuit.rows[k]) * n + static_cast<size_t>(circuit.cols[k])] +=
            values[k];
    const int64_t vanished = factor_dense(work.dense.data(), n, work.pivots.data());
    if (vanished >= 0) {
        std::fill_n(x, n, NAN);
        return {1, vanished};
    }
    std::copy_n(b, n, x);
    solve_factored(work.dense.data(), n, work.pivots.data(), x);
    // Refined as the sparse solves are, so that both paths give the same answer to the
    // last bits a Newton test at rounding level can see.
    std::vector<double> &r = work.refinement;
    for (int pass = 0; pass < REFINEMENTS; ++pass) {
        r.assign(b, b + n);
        for (size_t k = 0; k < circuit.rows.size(); ++k)
            r[static_cast<size_t>(circuit.rows[k])] -=
                values[k] * x[static_cast<size_t>(circuit.cols[k])];
        solve_factored(work.dense.data(), n, work.pivots.data(), r.data());
        for (size_t i = 0; i < n; ++i) x[i] += r[i];
    }
    return {0, -1};
}

}  // namespace kelmon

KELMON_API size_t kelmon_load_klu(const char *path, uint8_t *reason, size_t cap) {
    return kelmon::guard_boundary("kelmon_load_klu", size_t{0}, [&]() -> size_t {
        std::string problem;
        kelmon::klu_functions(path == nullptr ? std::string() : std::string(path), problem);
        if (reason != nullptr) std::memcpy(reason, problem.data(), std::min(cap, problem.size()));
        return problem.size();
    });
}

KELMON_API uint32_t osdi_circuit_solve_ffi(uint64_t circuit_id, uint32_t flags, size_t count,
                                           const double *values, const double *rhs, double *x,
                                           int64_t *status) {
    return kelmon::guard_boundary("osdi_circuit_solve_ffi", uint32_t{KELMON_CIRCUIT_UNKNOWN}, [&] {
        return kelmon::run_solve(circuit_id, {flags, count, values, rhs, x, status});
    });
}
