// KLU, the sparse LU of circuit simulators, reached in the shared library of the klujax
// package (which exports KLU's C interface): loaded once per process from the path the
// caller names. Only the part of KLU's interface that circuit solves use is declared
// here, from KLU's documented API; the layout of its settings record is checked against
// klu_defaults' documented values before anything else is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelmon {

// KLU's settings and statistics (klu_common), in its documented order.
struct KluCommon {
    double tol, memgrow, initmem_amd, initmem, maxwork;
    int btf, ordering, scale;
    void *user_order, *user_data;
    int halt_if_singular, status, nrealloc;
    int32_t structural_rank, numerical_rank, singular_col, noffdiag;
    double flops, rcond, condest, rgrowth, work;
    size_t memusage, mempeak;
};

inline constexpr int KLU_OK = 0;
inline constexpr int KLU_SINGULAR = 1;

// The entry points of the 32-bit-index interface, real (d) and complex (z, values and
// right-hand sides interleaved re, im).
struct KluFunctions {
    int (*defaults)(KluCommon *);
    void *(*analyze)(int32_t n, int32_t *column_starts, int32_t *row_indices, KluCommon *);
    int (*free_symbolic)(void **symbolic, KluCommon *);
    void *(*factor)(int32_t *, int32_t *, double *values, void *symbolic, KluCommon *);
    int (*refactor)(int32_t *, int32_t *, double *values, void *symbolic, void *numeric,
                    KluCommon *);
    int (*solve)(void *symbolic, void *numeric, int32_t ldim, int32_t nrhs, double *b,
                 KluCommon *);
    int (*tsolve)(void *symbolic, void *numeric, int32_t ldim, int32_t nrhs, double *b,
                  KluCommon *);
    int (*free_numeric)(void **numeric, KluCommon *);
    void *(*z_factor)(int32_t *, int32_t *, double *values, void *symbolic, KluCommon *);
    int (*z_refactor)(int32_t *, int32_t *, double *values, void *symbolic, void *numeric,
                      KluCommon *);
    int (*z_solve)(void *symbolic, void *numeric, int32_t ldim, int32_t nrhs, double *b,
                   KluCommon *);
    int (*z_tsolve)(void *symbolic, void *numeric, int32_t ldim, int32_t nrhs, double *b,
                    int conjugate, KluCommon *);
    int (*z_free_numeric)(void **numeric, KluCommon *);
};

// KLU from the library at path (loaded on the first call, kept for the process; later
// calls must name the same file or none). Null with the reason in `problem` when it
// cannot be loaded or does not look like KLU.
const KluFunctions *klu_functions(const std::string &path, std::string &problem);

// The KLU loaded already, or null.
const KluFunctions *loaded_klu();

// Settings for circuit matrices: KLU's defaults, and a singular matrix reported in the
// statistics instead of ending the factorization.
KluCommon klu_settings(const KluFunctions &klu);

}  // namespace kelmon
