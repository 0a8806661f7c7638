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

// Numeric factorizations (real and complex) on a circuit's symbolic analysis, with the
// settings and statistics KLU writes as it factors: each user of its own.
struct KluFactors {
    const KluFunctions *klu;
    KluCommon common;
    void *real = nullptr, *complex = nullptr;
    // Refinement's residuals and scales, kept so that a solve allocates nothing once warm.
    std::vector<double> scale, real_residual;
    std::vector<std::complex<double>> complex_residual;

    explicit KluFactors(const KluFunctions &functions)
        : klu(&functions), common(klu_settings(functions)) {}
    KluFactors(const KluFactors &) = delete;
    KluFactors &operator=(const KluFactors &) = delete;
    ~KluFactors() {
        if (real != nullptr) klu->free_numeric(&real, &common);
        if (complex != nullptr) klu->z_free_numeric(&complex, &common);
    }
};

void KluFactorsDeleter::operator()(KluFactors *factors) const noexcept {
    delete factors;
}

// A circuit's solver: the pattern by rows and KLU's analysis of it, which factorizations
// only read, and the factorizations of osdi_circuit_solve_ffi (which take turns).
struct CircuitSolver {
    const KluFunctions *klu = nullptr;
    KluCommon common{};
    int32_t n = 0;
    std::vector<int32_t> row_starts, cols;
    void *symbolic = nullptr;
    std::unique_ptr<KluFactors, KluFactorsDeleter> own;

    ~CircuitSolver() {
        own.reset();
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
    solver->own.reset(new KluFactors(klu));
    return solver;
}

// One factoring at work: the circuit's pattern and analysis, and the factorizations and
// statistics of their user.
struct Factoring {
    const CircuitSolver &pattern;
    KluFactors &factors;

    int32_t n() const { return pattern.n; }
    int32_t *starts() const { return const_cast<int32_t *>(pattern.row_starts.data()); }
    int32_t *cols() const { return const_cast<int32_t *>(pattern.cols.data()); }
    const KluFunctions &klu() const { return *factors.klu; }
    KluCommon *common() const { return &factors.common; }
};

// The real and complex cases differ only in KLU's entry points and the element type.
template <class Value>
struct Kind;

template <>
struct Kind<double> {
    static void *&numeric(Factoring &s) { return s.factors.real; }
    static std::vector<double> &residual(Factoring &s) { return s.factors.real_residual; }
    static void *factor(Factoring &s, const double *values) {
        return s.klu().factor(s.starts(), s.cols(), const_cast<double *>(values),
                              s.pattern.symbolic, s.common());
    }
    static int refactor(Factoring &s, const double *values) {
        return s.klu().refactor(s.starts(), s.cols(), const_cast<double *>(values),
                                s.pattern.symbolic, s.factors.real, s.common());
    }
    static void free(Factoring &s) { s.klu().free_numeric(&s.factors.real, s.common()); }
    static void solve(Factoring &s, double *b, bool transpose) {
        // KLU holds A^T: A x = b is its transposed solve.
        if (transpose)
            s.klu().solve(s.pattern.symbolic, s.factors.real, s.n(), 1, b, s.common());
        else
            s.klu().tsolve(s.pattern.symbolic, s.factors.real, s.n(), 1, b, s.common());
    }
};

template <>
struct Kind<std::complex<double>> {
    static void *&numeric(Factoring &s) { return s.factors.complex; }
    static std::vector<std::complex<double>> &residual(Factoring &s) {
        return s.factors.complex_residual;
    }
    static double *raw(const std::complex<double> *values) {
        return reinterpret_cast<double *>(const_cast<std::complex<double> *>(values));
    }
    static void *factor(Factoring &s, const std::complex<double> *values) {
        return s.klu().z_factor(s.starts(), s.cols(), raw(values), s.pattern.symbolic,
                                s.common());
    }
    static int refactor(Factoring &s, const std::complex<double> *values) {
        return s.klu().z_refactor(s.starts(), s.cols(), raw(values), s.pattern.symbolic,
                                  s.factors.complex, s.common());
    }
    static void free(Factoring &s) { s.klu().z_free_numeric(&s.factors.complex, s.common()); }
    static void solve(Factoring &s, std::complex<double> *b, bool transpose) {
        if (transpose)
            s.klu().z_solve(s.pattern.symbolic, s.factors.complex, s.n(), 1, raw(b), s.common());
        else
            s.klu().z_tsolve(s.pattern.symbolic, s.factors.complex, s.n(), 1, raw(b), 0,
                             s.common());
    }
};

// A refactorization leaves the rank uncomputed (-1); a factorization sets it.
bool singular(const Factoring &s) {
    const int32_t rank = s.factors.common.numerical_rank;
    return s.factors.common.status != KLU_OK || (rank >= 0 && rank < s.n());
}

// A fresh factorization with pivoting; false when the matrix is singular.
template <class Value>
bool factor_afresh(Factoring &s, const Value *values) {
    if (Kind<Value>::numeric(s) != nullptr) Kind<Value>::free(s);
    Kind<Value>::numeric(s) = Kind<Value>::factor(s, values);
    return Kind<Value>::numeric(s) != nullptr && !singular(s);
}

// Refactors with the kept pivots when there are some and they work.
template <class Value>
bool refactored(Factoring &s, const Value *values) {
    if (Kind<Value>::numeric(s) == nullptr) return false;
    return Kind<Value>::refactor(s, values) == 1 && !singular(s);
}

// b - op(A) x into r, and the componentwise backward error max |r| / (|b| + |op(A)| |x|).
template <class Value>
double backward_error(const CircuitSolver &s, const Value *values, const Value *b,
                      const Value *x, bool transpose, Value *r, std::vector<double> &scale) {
    const size_t n = static_cast<size_t>(s.n);
    scale.resize(n);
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
bool solve_and_refine(Factoring &s, const Value *values, const Value *b, Value *x,
                      bool transpose) {
    const size_t n = static_cast<size_t>(s.n());
    std::copy_n(b, n, x);
    Kind<Value>::solve(s, x, transpose);
    std::vector<Value> &r = Kind<Value>::residual(s);
    r.resize(n);
    for (int pass = 0; pass <= REFINEMENTS; ++pass) {
        const double error =
            backward_error(s.pattern, values, b, x, transpose, r.data(), s.factors.scale);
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
int64_t failing_unknown(const Factoring &f, const Value *values) {
    const CircuitSolver &s = f.pattern;
    const int32_t singular_col = f.factors.common.singular_col;
    if (singular_col >= 0 && singular_col < s.n) return singular_col;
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
std::pair<int64_t, int64_t> solve_one(Factoring &s, const Value *values, const Value *b,
                                      Value *x, bool transpose) {
    if (refactored(s, values) && solve_and_refine(s, values, b, x, transpose)) return {0, -1};
    if (!factor_afresh(s, values)) {
        std::fill_n(x, s.n(), Value(NAN));
        return {1, failing_unknown(s, values)};
    }
    // A solution that refinement cannot bring below the threshold is the best there is,
    // unless it is not even finite: KLU passes a zero pivot of a single-unknown block
    // through as a division by zero rather than as a singular matrix.
    solve_and_refine(s, values, b, x, transpose);
    if (!std::all_of(x, x + s.n(), [](const Value &v) { return std::isfinite(std::abs(v)); })) {
        std::fill_n(x, s.n(), Value(NAN));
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
void solve_all(Factoring &s, const OsdiCircuit &circuit, const SolveRequest &request) {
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
    Factoring factoring{*solver, *solver->own};
    if (request.flags & KELMON_SOLVE_COMPLEX)
        solve_all<std::complex<double>>(factoring, circuit, request);
    else
        solve_all<double>(factoring, circuit, request);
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

std::pair<int64_t, int64_t> solve_real(CircuitSolver &solver, Workspace &workspace,
                                       const double *values, const double *b, double *x,
                                       bool transpose) {
    if (!workspace.factors) workspace.factors.reset(new KluFactors(*solver.klu));
    Factoring factoring{solver, *workspace.factors};
    return solve_one(factoring, values, b, x, transpose);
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
