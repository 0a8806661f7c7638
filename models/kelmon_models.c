/*
 * Hand-written OSDI 0.4 model libraries for kelmon's example, tests and
 * benchmarks. One source; the model and its deliberate defects are chosen at
 * compile time:
 *
 *   KELMON_MODEL_LINEAR   two-terminal conductance with a capacitance
 *   KELMON_MODEL_DIODE    diode with series resistance (collapsible to the
 *                         anode), a bulk node (collapsible to ground), charge
 *                         and two states; KELMON_DIODE_REPEAT=N repeats its
 *                         exponential N times to cost like a compact model
 *   KELMON_MODEL_WIDE     synthetic linear network: KELMON_WIDE_NODES nodes,
 *                         KELMON_WIDE_PARAMS parameters, KELMON_WIDE_PAIRS
 *                         resistive Jacobian entries
 *
 * Defects (each alone): KELMON_NO_DESCRIPTORS, KELMON_NULL_ACCESS,
 * KELMON_NULL_RESIDUAL_RESIST, KELMON_NULL_WRITE_JACOBIAN_RESIST,
 * KELMON_NULL_SETUP_MODEL, KELMON_NULL_SETUP_INSTANCE, KELMON_NULL_EVAL
 * (with KELMON_EXPORT_FALLBACKS the routines are exported as setup_model_0,
 * setup_instance_0, eval_0), KELMON_NO_OSDI_LOG, KELMON_MULTI_DESCRIPTORS,
 * KELMON_NULL_GIVEN_FLAGS, KELMON_NULL_REACTIVE, KELMON_NO_VERSION_SYMBOLS,
 * KELMON_VERSION_MINOR=n, KELMON_BAD_NODE_MAPPING, KELMON_BAD_COLLAPSED.
 *
 * KELMON_OSDI_V03 builds the same model against the OSDI 0.3 interface: the
 * shorter descriptor, Jacobian values stored through pointers in the instance
 * (KELMON_BAD_JACOBIAN_POINTERS: their array runs past the instance block).
 *
 * The exported kelmon_test_* variables let a test observe what the engine
 * called, in which order and with which arguments; KELMON_NO_OBSERVATION
 * turns that bookkeeping off for benchmarks and the shipped examples.
 */
#define _GNU_SOURCE
#include <math.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "osdi_abi.h"

/* Gives a symbol default visibility, so the engine can look it up by name in the shared library
   even when the build hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

/* ---- observation ---------------------------------------------------------- */

enum {
    /* Event codes start at 1, and note only receives these codes, so slot 0 of kelmon_test_calls
       is never counted. */
    EV_ACCESS = 1,
    EV_GIVEN_MODEL,
    EV_SETUP_MODEL,
    EV_GIVEN_INSTANCE,
    EV_SETUP_INSTANCE,
    EV_EVAL,
    EV_LOAD_RESIST,
    EV_LOAD_REACT,
    EV_JAC_RESIST,
    EV_JAC_REACT,
    /* EV_COUNT sizes kelmon_test_calls, which is indexed directly by event code. */
    EV_COUNT
};

/* The log keeps at most 512 (event, argument) pairs; later calls are still counted but not stored. */
#define LOG_CAPACITY 512
/* Per-event call counters, bumped by note whether or not logging is enabled. */
EXPORT uint64_t kelmon_test_calls[EV_COUNT];
/* While zero, note only counts; a test sets it to also record the order of calls. */
EXPORT int32_t kelmon_test_log_enabled;
/* Counts every attempted log entry, so it can grow past LOG_CAPACITY; a reader must clamp it
   before indexing kelmon_test_log. */
EXPORT uint32_t kelmon_test_log_len;
/* Each entry holds the event code and its argument; for access the argument packs the parameter id
   in the low 16 bits and the access flags above them. */
EXPORT uint32_t kelmon_test_log[LOG_CAPACITY][2];
EXPORT double kelmon_test_last_temperature;
EXPORT uint32_t kelmon_test_last_num_terminals;
EXPORT uint32_t kelmon_test_last_eval_flags;
EXPORT uint32_t kelmon_test_last_simparam_count;
EXPORT char kelmon_test_first_simparam[32];
EXPORT double kelmon_test_last_abstime;
/* Counts diode evaluations whose prev_state array had either slot nonzero. */
EXPORT uint64_t kelmon_test_nonzero_prev_state;
/* Counts calls into model_default_log, whether they arrive through osdi_log or directly. */
EXPORT uint64_t kelmon_test_model_log_calls;
/* Evaluations on a thread other than kelmon_test_caller_tid are counted, and
 * each evaluation can be slowed down, so that a test sees the worker pool. */
EXPORT int64_t kelmon_test_caller_tid;
/* Incremented by observe_eval_thread when the evaluating thread differs from
   kelmon_test_caller_tid. */
EXPORT uint64_t kelmon_test_foreign_evals;
/* Microseconds each evaluation sleeps; zero means no pause. */
EXPORT uint32_t kelmon_test_eval_sleep_us;
/* Which collapsible pairs setup_instance marks (bit k: pair k), wide model. */
EXPORT uint32_t kelmon_test_collapse_mask;
/* Being volatile, this is re-read on every use, so the repeated exp calls in diode_exp cannot be
   folded into one; its zero value leaves every term equal to exp(x). */
volatile double kelmon_heavy_zero = 0.0;

/* Observations are written from many threads at once: as atomic stores, and the
 * simulator parameter name under a spin lock. */
#ifdef KELMON_NO_OBSERVATION
#define OBSERVE(variable, value) ((void)0)
#else
/* Copies the value into a temporary of the variable's own type and stores it with a relaxed atomic
   store, so concurrent evaluations never tear a double; it gives no ordering against other stores. */
#define OBSERVE(variable, value)                                \
    do {                                                        \
        __typeof__(variable) observed_ = (value);               \
        __atomic_store(&(variable), &observed_, __ATOMIC_RELAXED); \
    } while (0)
#endif
/* A string cannot be stored atomically, so this flag guards copying the first simulator parameter
   name. */
static volatile int simparam_lock;

/* Spins until it owns the flag, copies the name truncated to 31 characters plus terminator, then
   releases; the acquire and release pair keeps the copy inside the lock. */
static void observe_first_simparam(const char *name) {
#ifndef KELMON_NO_OBSERVATION
    while (__atomic_test_and_set(&simparam_lock, __ATOMIC_ACQUIRE)) {
    }
    snprintf(kelmon_test_first_simparam, sizeof kelmon_test_first_simparam, "%s", name);
    __atomic_clear(&simparam_lock, __ATOMIC_RELEASE);
#else
    (void)name;
#endif
}

/* Counts the event, then, when logging is enabled, reserves a unique slot with fetch_add so
   concurrent callers never write the same entry; reservations past capacity are dropped. */
static void note(uint32_t event, uint32_t arg) {
#ifdef KELMON_NO_OBSERVATION
    (void)event, (void)arg;
    /* With observation off the function ends here; the code below still compiles but never runs. */
    return;
#endif
    __atomic_fetch_add(&kelmon_test_calls[event], 1, __ATOMIC_RELAXED);
    if (!kelmon_test_log_enabled) return;
    uint32_t at = __atomic_fetch_add(&kelmon_test_log_len, 1, __ATOMIC_RELAXED);
    if (at < LOG_CAPACITY) {
        kelmon_test_log[at][0] = event;
        kelmon_test_log[at][1] = arg;
    }
}

/* Compares the kernel thread id with the one the test recorded; for example a sleep of 250 µs
   becomes a pause of 250000 ns. */
static void observe_eval_thread(void) {
#ifdef KELMON_NO_OBSERVATION
    return;
#endif
    if ((int64_t)syscall(SYS_gettid) != kelmon_test_caller_tid)
        __atomic_fetch_add(&kelmon_test_foreign_evals, 1, __ATOMIC_RELAXED);
    uint32_t sleep_us = kelmon_test_eval_sleep_us;
    if (sleep_us) {
        struct timespec pause = {0, (long)sleep_us * 1000};
        nanosleep(&pause, NULL);
    }
}

/* Ignores the message and level and only counts the call, so a test can see that the model logged. */
static void model_default_log(void *handle, char *msg, uint32_t lvl) {
    (void)handle, (void)msg, (void)lvl;
    __atomic_fetch_add(&kelmon_test_model_log_calls, 1, __ATOMIC_RELAXED);
}

#ifndef KELMON_NO_OSDI_LOG
/* Exported as a variable the engine may overwrite with its own logger; until then it points at the
   counting default. */
EXPORT OsdiLogFn osdi_log = model_default_log;
/* Logs through whatever osdi_log currently holds, at level 0, and does nothing if it has been set
   to NULL. */
#define MODEL_LOG(msg) (osdi_log ? osdi_log(NULL, (char *)(msg), 0) : (void)0)
#else
/* Without the exported pointer the model logs straight into the counter. */
#define MODEL_LOG(msg) model_default_log(NULL, (char *)(msg), 0)
#endif

#ifndef KELMON_NO_VERSION_SYMBOLS
#ifndef KELMON_VERSION_MINOR
#ifdef KELMON_OSDI_V03
#define KELMON_VERSION_MINOR 3
#else
#define KELMON_VERSION_MINOR 4
#endif
#endif
/* Together with the minor number these tell the engine which interface version the library claims;
   the minor defaults to 3 or 4 by the interface built. */
EXPORT const uint32_t OSDI_VERSION_MAJOR = 0;
EXPORT const uint32_t OSDI_VERSION_MINOR = KELMON_VERSION_MINOR;
#endif

/* Looks a simulator parameter up by name; fallback when absent. */
__attribute__((unused)) static double sim_param(const OsdiSimParas *paras, const char *name, double fallback) {
    /* Scans the names up to their NULL terminator without stopping at a match, so a later
       duplicate overrides an earlier one; for names {"gmin","temp"} and a search for gmin the
       result is vals[0], the recorded count is 2 and the recorded first name is "gmin". */
    uint32_t count = 0;
    double value = fallback;
    for (char **names = paras->names; names && names[count]; ++count)
        if (strcmp(names[count], name) == 0) value = paras->vals[count];
    OBSERVE(kelmon_test_last_simparam_count, count);
    if (count > 0) observe_first_simparam(paras->names[0]);
    return value;
}

/* Builds a one-name array as a compound literal; the cast drops const to fit the name field,
   flag_bits goes into the flags slot and the other fields are zero or NULL. */
#define PARAM(str, flag_bits) {(char **)(const char *const[]){str}, 0, NULL, NULL, flag_bits, 0}
/* Each combination ORs a parameter kind with a value type. */
#define REAL_MODEL (PARA_KIND_MODEL | PARA_TY_REAL)
#define REAL_INST (PARA_KIND_INST | PARA_TY_REAL)
#define INT_INST (PARA_KIND_INST | PARA_TY_INT)
#define STR_MODEL (PARA_KIND_MODEL | PARA_TY_STR)
#define REAL_OPVAR (PARA_KIND_OPVAR | PARA_TY_REAL)
/* An OSDI 0.3 build keeps the simulator's Jacobian pointers in the instance. */
#ifdef KELMON_OSDI_V03
#define OSDI03_POINTERS(entries, reactive) \
    double *jacobian_ptr[entries];         \
    double *react_ptr[(reactive) > 0 ? (reactive) : 1];
#else
/* A 0.4 build adds no pointer fields to the instance. */
#define OSDI03_POINTERS(entries, reactive)
#endif

/* RES entries carry only a resistive value, RES_REA entries carry both a resistive and a reactive
   one. */
#define RES (JACOBIAN_ENTRY_RESIST)
#define RES_REA (JACOBIAN_ENTRY_RESIST | JACOBIAN_ENTRY_REACT)

/* Reads the previous solution at the engine-chosen index for a model node; it needs a local named
   solve in scope. */
#define V(inst, node) (solve[(inst)->node_mapping[node]])

/* ---- linear two-terminal model ----------------------------------------- */
#if defined(KELMON_MODEL_LINEAR)

#define NUM_NODES 2
/* The linear model has no collapsible pairs and no states; all four Jacobian entries are both
   resistive and reactive. */
#define NUM_TERMINALS 2
#define NUM_COLLAPSIBLE 0
#define NUM_STATES 0
#define NUM_RESIST 4
#define NUM_REACT 4
/* The enum order is the parameter id, so it must match the params table; P_HIDDEN is listed but
   access returns NULL for it. */
enum { P_R, P_C, P_TAG, P_M, P_NF, P_I, P_HIDDEN, NUM_PARAMS };

/* Bit k of given is set when model parameter k is written through access, and setup_model keeps a
   given value instead of its default. */
typedef struct {
    double r, c, hidden;
    char *tag;
    double gmin;
    uint32_t given;
} Model;

/* collapsed has one element although there are no collapsible pairs, since standard C has no
   zero-length arrays. */
typedef struct {
    double m;
    int32_t nf;
    double i_op;
    uint32_t given;
    double g, cap, v;
    uint32_t node_mapping[NUM_NODES];
    bool collapsed[1];
    OSDI03_POINTERS(4, 4)
} Instance;

/* Indexed by parameter id, so entry order must follow the enum. */
static OsdiParamOpvar params[NUM_PARAMS] = {
    PARAM("R", REAL_MODEL),  PARAM("C", REAL_MODEL), PARAM("tag", STR_MODEL),
    PARAM("m", REAL_INST),   PARAM("nf", INT_INST),  PARAM("i", REAL_OPVAR),
    PARAM("hidden", REAL_MODEL),
};

/* Table order fixes the order of values in both write routines: (0,0), (0,1), (1,0), (1,1),
   written as g, -g, -g, g. */
static OsdiJacobianEntry jacobian[] = {
    {{0, 0}, 0, RES_REA}, {{0, 1}, 0, RES_REA}, {{1, 0}, 0, RES_REA}, {{1, 1}, 0, RES_REA}};
#define COLLAPSIBLE_PAIRS NULL

/* Returns the address of the field behind id, which the engine then reads or writes; unknown ids
   and P_HIDDEN give NULL. */
static void *model_access(void *inst_ptr, void *model_ptr, uint32_t id, uint32_t flags) {
    Model *model = model_ptr;
    Instance *inst = inst_ptr;
    note(EV_ACCESS, id | (flags << 16));
    /* A set marks the parameter as given in the instance or model mask, chosen by the instance
       flag; the shift needs id below 32, which holds for these seven ids. */
    bool set = flags & ACCESS_FLAG_SET;
    if (set) {
        if (flags & ACCESS_FLAG_INSTANCE)
            inst->given |= 1u << id;
        else
            model->given |= 1u << id;
    }
    switch (id) {
        case P_R: return &model->r;
        case P_C: return &model->c;
        case P_TAG: return &model->tag;
        case P_M: return &inst->m;
        case P_NF: return &inst->nf;
        case P_I: return &inst->i_op;
        default: return NULL; /* P_HIDDEN: not accessible */
    }
}

static void model_setup_model(void *handle, void *model_ptr, OsdiSimParas *paras,
                              OsdiInitInfo *info) {
    (void)handle, (void)info;
    Model *model = model_ptr;
    note(EV_SETUP_MODEL, model->given);
    MODEL_LOG("setup_model");
    /* Defaults apply only to values not given: R becomes 1000 and C 0.5. */
    if (!(model->given & (1u << P_R))) model->r = 1000.0;
    if (!(model->given & (1u << P_C))) model->c = 0.5;
    /* gmin is taken from the simulator parameters, 0 if absent. */
    model->gmin = sim_param(paras, "gmin", 0.0);
}

static void model_setup_instance(void *handle, void *inst_ptr, void *model_ptr, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info) {
    (void)handle, (void)model_ptr, (void)paras, (void)info, (void)temperature, (void)num_terminals;
    Instance *inst = inst_ptr;
    /* The argument logged is the instance given mask as it stands at setup. */
    note(EV_SETUP_INSTANCE, inst->given);
    OBSERVE(kelmon_test_last_temperature, temperature);
    OBSERVE(kelmon_test_last_num_terminals, num_terminals);
    if (!(inst->given & (1u << P_M))) inst->m = 1.0;
    if (!(inst->given & (1u << P_NF))) inst->nf = 1;
}

static uint32_t model_eval(void *handle, void *inst_ptr, void *model_ptr, OsdiSimInfo *info) {
    (void)handle;
    Instance *inst = inst_ptr;
    Model *model = model_ptr;
    note(EV_EVAL, info->flags);
    observe_eval_thread();
    OBSERVE(kelmon_test_last_eval_flags, info->flags);
    OBSERVE(kelmon_test_last_abstime, info->abstime);
    const double *solve = info->prev_solve;
    /* Branch voltage from node 0 to node 1 in the previous solution. */
    inst->v = V(inst, 0) - V(inst, 1);
    /* Example: m=2, nf=3, r=1000 and gmin=0 give g = 0.006. */
    inst->g = inst->m * inst->nf / model->r + model->gmin;
    inst->cap = inst->m * model->c;
    /* The opvar i reports the branch current computed here. */
    inst->i_op = inst->g * inst->v;
    return 0;
}

static void model_load_residual_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_LOAD_RESIST, 0);
    /* The current g·v is added at node 0 and subtracted at node 1, so the two stamps sum to zero. */
    dst[inst->node_mapping[0]] += inst->g * inst->v;
    dst[inst->node_mapping[1]] -= inst->g * inst->v;
}

static void model_load_residual_react(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_LOAD_REACT, 0);
    dst[inst->node_mapping[0]] += inst->cap * inst->v;
    dst[inst->node_mapping[1]] -= inst->cap * inst->v;
}

static void model_write_jacobian_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_JAC_RESIST, 0);
    /* Values follow the jacobian table order, giving the usual conductance stamp. */
    dst[0] = inst->g, dst[1] = -inst->g, dst[2] = -inst->g, dst[3] = inst->g;
}

static void model_write_jacobian_react(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_JAC_REACT, 0);
    /* Raw capacitances in the same order; the engine applies any time-step factor. */
    dst[0] = inst->cap, dst[1] = -inst->cap, dst[2] = -inst->cap, dst[3] = inst->cap;
}

/* ---- diode with series resistance and a bulk node ---------------------- */
#elif defined(KELMON_MODEL_DIODE)

#ifndef KELMON_DIODE_REPEAT
#define KELMON_DIODE_REPEAT 0
#endif
/* Nodes 0 and 1 are the terminals; nodes 2 and 3 are internal. */
#define NUM_NODES 4 /* anode, cathode, inner anode, bulk */
#define NUM_TERMINALS 2
#define NUM_COLLAPSIBLE 2
#define NUM_STATES 2
#define NUM_RESIST 10
#define NUM_REACT 4
/* Ids 0 to 6 are the real model parameters; setup_model's default loop relies on that order. */
enum { P_IS, P_N, P_RS, P_CJ0, P_TT, P_GL, P_RB, P_AREA, P_BULK_GROUNDED, P_ID, NUM_PARAMS };

typedef struct {
    double is, n, rs, cj0, tt, gl, rb;
    double gmin;
    uint32_t given;
} Model;

typedef struct {
    double area;
    int32_t bulk_grounded;
    double id_op;
    uint32_t given;
    double vt;
    double grs, i_rs, gd, i_d, cq, q_d, i_l, i_rb, g_rb;
    /* Holds the sum from the repeated exponentials so that work has a visible effect and is kept. */
    double heavy_sink;
    uint32_t node_mapping[NUM_NODES];
    bool collapsed[NUM_COLLAPSIBLE];
    OSDI03_POINTERS(10, 4)
} Instance;

static OsdiParamOpvar params[NUM_PARAMS] = {
    PARAM("Is", REAL_MODEL), PARAM("N", REAL_MODEL),   PARAM("Rs", REAL_MODEL),
    PARAM("Cj0", REAL_MODEL), PARAM("Tt", REAL_MODEL), PARAM("Gl", REAL_MODEL),
    PARAM("Rb", REAL_MODEL), PARAM("area", REAL_INST), PARAM("bulk_grounded", INT_INST),
    PARAM("id", REAL_OPVAR),
};

/* Resistive values are written in this order; the four RES_REA entries, (2,2), (2,1), (1,2),
   (1,1), also fix the reactive order. */
static OsdiJacobianEntry jacobian[] = {
    {{0, 0}, 0, RES},     {{0, 2}, 0, RES},     {{2, 0}, 0, RES}, {{2, 2}, 0, RES_REA},
    {{2, 1}, 0, RES_REA}, {{1, 2}, 0, RES_REA}, {{1, 1}, 0, RES_REA}, {{1, 3}, 0, RES},
    {{3, 1}, 0, RES},     {{3, 3}, 0, RES},
};
/* Pair 0 merges the inner anode into the anode, pair 1 the bulk into ground; collapsed[k] answers
   pair k. */
static OsdiNodePair collapsible[NUM_COLLAPSIBLE] = {{2, 0}, {3, OSDI_GROUND_NODE}};
#define COLLAPSIBLE_PAIRS collapsible

static void *model_access(void *inst_ptr, void *model_ptr, uint32_t id, uint32_t flags) {
    Model *model = model_ptr;
    Instance *inst = inst_ptr;
    note(EV_ACCESS, id | (flags << 16));
    if (flags & ACCESS_FLAG_SET) {
        if (flags & ACCESS_FLAG_INSTANCE)
            inst->given |= 1u << id;
        else
            model->given |= 1u << id;
    }
    switch (id) {
        case P_IS: return &model->is;
        case P_N: return &model->n;
        case P_RS: return &model->rs;
        case P_CJ0: return &model->cj0;
        case P_TT: return &model->tt;
        case P_GL: return &model->gl;
        case P_RB: return &model->rb;
        case P_AREA: return &inst->area;
        case P_BULK_GROUNDED: return &inst->bulk_grounded;
        case P_ID: return &inst->id_op;
        default: return NULL;
    }
}

static void model_setup_model(void *handle, void *model_ptr, OsdiSimParas *paras,
                              OsdiInitInfo *info) {
    (void)handle, (void)info;
    Model *model = model_ptr;
    note(EV_SETUP_MODEL, model->given);
    MODEL_LOG("setup_model");
    /* Defaults line up with ids P_IS through P_RB, so given bit k guards field k. */
    static const double defaults[] = {1e-14, 1.0, 10.0, 1e-12, 1e-9, 1e-6, 1e3};
    double *fields[] = {&model->is, &model->n, &model->rs, &model->cj0,
                        &model->tt, &model->gl, &model->rb};
    for (int k = 0; k < 7; ++k)
        if (!(model->given & (1u << k))) *fields[k] = defaults[k];
    model->gmin = sim_param(paras, "gmin", 0.0);
}

static void model_setup_instance(void *handle, void *inst_ptr, void *model_ptr, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info) {
    (void)handle, (void)paras, (void)info, (void)num_terminals;
    Instance *inst = inst_ptr;
    Model *model = model_ptr;
    note(EV_SETUP_INSTANCE, inst->given);
    OBSERVE(kelmon_test_last_temperature, temperature);
    OBSERVE(kelmon_test_last_num_terminals, num_terminals);
    if (!(inst->given & (1u << P_AREA))) inst->area = 1.0;
    if (!(inst->given & (1u << P_BULK_GROUNDED))) inst->bulk_grounded = 0;
    /* Thermal voltage kT/q; at 300 K it is about 0.02585 V. */
    inst->vt = 1.380649e-23 * temperature / 1.602176634e-19;
    /* Zero Rs collapses the inner anode, and eval then uses grs = 0 instead of dividing by Rs. */
    inst->collapsed[0] = model->rs == 0.0;
    /* A nonzero bulk_grounded collapses the bulk into ground. */
    inst->collapsed[1] = inst->bulk_grounded != 0;
}

static double diode_exp(Instance *inst, double x) {
    double acc = 0.0;
    /* Runs KELMON_DIODE_REPEAT extra exponentials only for their cost; zero repeats runs none. */
    for (int r = 0; r < KELMON_DIODE_REPEAT; ++r) acc += exp(x * (1.0 + r * kelmon_heavy_zero));
    inst->heavy_sink = acc;
    /* The result is a single exp, so the value returned does not depend on the repeat count. */
    return exp(x);
}

static uint32_t model_eval(void *handle, void *inst_ptr, void *model_ptr, OsdiSimInfo *info) {
    (void)handle;
    Instance *inst = inst_ptr;
    Model *model = model_ptr;
    note(EV_EVAL, info->flags);
    observe_eval_thread();
    OBSERVE(kelmon_test_last_eval_flags, info->flags);
    OBSERVE(kelmon_test_last_abstime, info->abstime);
    if (info->prev_state && (info->prev_state[0] != 0.0 || info->prev_state[1] != 0.0))
        __atomic_fetch_add(&kelmon_test_nonzero_prev_state, 1, __ATOMIC_RELAXED);
    const double *solve = info->prev_solve;
    double va = V(inst, 0), vc = V(inst, 1), vai = V(inst, 2), vx = V(inst, 3);
    /* Example: area 1 and Rs 10 give grs = 0.1 S. */
    inst->grs = inst->collapsed[0] ? 0.0 : inst->area / model->rs;
    inst->i_rs = inst->grs * (va - vai);
    /* vd is the junction voltage from inner anode to cathode; nvt scales it into the exponent. */
    double vd = vai - vc, nvt = model->n * inst->vt;
    double e = diode_exp(inst, vd / nvt);
    double id_raw = inst->area * model->is * (e - 1.0);
    double gd_raw = inst->area * model->is * e / nvt;
    /* gmin adds a parallel conductance to the junction, in its current and in gd. */
    inst->i_d = id_raw + model->gmin * vd;
    inst->gd = gd_raw + model->gmin;
    /* Charge is a linear depletion term plus Tt times the current without gmin; cq is its
       derivative with respect to vd. */
    inst->q_d = inst->area * model->cj0 * vd + model->tt * id_raw;
    inst->cq = inst->area * model->cj0 + model->tt * gd_raw;
    /* i_l flows from cathode to bulk through Gl, i_rb from bulk to ground through Rb. */
    inst->i_l = model->gl * (vc - vx);
    inst->g_rb = 1.0 / model->rb;
    inst->i_rb = inst->g_rb * vx;
    inst->id_op = inst->i_d;
    /* Charge and current go into the two state slots only when the engine supplies a next_state
       array. */
    if (info->next_state) {
        info->next_state[0] = inst->q_d;
        info->next_state[1] = inst->i_d;
    }
    return 0;
}

static void model_load_residual_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    const uint32_t *map = inst->node_mapping;
    note(EV_LOAD_RESIST, 0);
    /* Each branch current is added at the node it leaves and subtracted at the node it enters; the
       four stamps sum to i_rb, which flows to ground. */
    dst[map[0]] += inst->i_rs;
    dst[map[2]] += inst->i_d - inst->i_rs;
    dst[map[1]] += inst->i_l - inst->i_d;
    dst[map[3]] += inst->i_rb - inst->i_l;
}

static void model_load_residual_react(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_LOAD_REACT, 0);
    dst[inst->node_mapping[2]] += inst->q_d;
    dst[inst->node_mapping[1]] -= inst->q_d;
}

static void model_write_jacobian_resist(void *inst_ptr, void *model_ptr, double *dst) {
    Instance *inst = inst_ptr;
    Model *model = model_ptr;
    note(EV_JAC_RESIST, 0);
    double grs = inst->grs, gd = inst->gd, gl = model->gl;
    /* Entry order follows the jacobian table: (0,0)=grs, (0,2)=-grs, (2,0)=-grs, (2,2)=grs+gd,
       (2,1)=-gd, (1,2)=-gd, (1,1)=gd+gl, (1,3)=-gl, (3,1)=-gl, (3,3)=gl+g_rb. */
    const double values[NUM_RESIST] = {grs, -grs, -grs, grs + gd, -gd, -gd, gd + gl, -gl, -gl,
                                       gl + inst->g_rb};
    memcpy(dst, values, sizeof values);
}

static void model_write_jacobian_react(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_JAC_REACT, 0);
    /* Order (2,2), (2,1), (1,2), (1,1) of the reactive entries in the jacobian table. */
    dst[0] = inst->cq, dst[1] = -inst->cq, dst[2] = -inst->cq, dst[3] = inst->cq;
}

/* ---- synthetic wide network -------------------------------------------- */
#elif defined(KELMON_MODEL_WIDE)

#ifndef KELMON_WIDE_NODES
#define KELMON_WIDE_NODES 8
#endif
#ifndef KELMON_WIDE_PARAMS
#define KELMON_WIDE_PARAMS 3
#endif
#ifndef KELMON_WIDE_PAIRS
/* By default every node pair gets an entry, a full square of entries. */
#define KELMON_WIDE_PAIRS (KELMON_WIDE_NODES * KELMON_WIDE_NODES)
#endif
#ifndef KELMON_WIDE_TERMINALS
#define KELMON_WIDE_TERMINALS 2
#endif
#define NUM_NODES KELMON_WIDE_NODES
#define NUM_TERMINALS KELMON_WIDE_TERMINALS
#define NUM_PARAMS KELMON_WIDE_PARAMS
/* Counted from the collapsible array, whose contents a build can choose. */
#define NUM_COLLAPSIBLE (sizeof collapsible / sizeof collapsible[0])
#define NUM_STATES 0
#define NUM_RESIST KELMON_WIDE_PAIRS
#define NUM_REACT 0
/* The wide model has no reactive part, so the reactive routines in the descriptor are set to NULL. */
#define KELMON_NULL_REACTIVE 1

typedef struct {
    /* Every parameter, whatever its kind, is stored in the model block. */
    double values[NUM_PARAMS];
} Model;

typedef struct {
    double scale[NUM_PARAMS];
    double residual[NUM_NODES];
    double jac[NUM_RESIST];
    uint32_t node_mapping[NUM_NODES];
    /* Room for 32 pairs, matching the width of kelmon_test_collapse_mask. */
    bool collapsed[32];
    OSDI03_POINTERS(NUM_RESIST, 0)
} Instance;

/* Parameter i: kind by i mod 3 (model, opvar, instance), type by i mod 2. */
static OsdiParamOpvar params[NUM_PARAMS];
/* Storage for the generated names "p0", "p1", and so on. */
static char param_name_text[NUM_PARAMS][16];
/* One-element name lists that the params entries point into. */
static char *param_name_ptr[NUM_PARAMS][1];
static OsdiJacobianEntry jacobian[NUM_RESIST];
/* By default node 3 merges into terminal 0 (report view); tests choose others. */
#ifndef KELMON_WIDE_COLLAPSIBLE
#define KELMON_WIDE_COLLAPSIBLE {{3, 0}}
#endif
static OsdiNodePair collapsible[] = KELMON_WIDE_COLLAPSIBLE;
#define COLLAPSIBLE_PAIRS collapsible

/* Runs at library load to fill the tables before the engine reads the descriptor; for example p0
   is a real model parameter, p1 an integer opvar and p2 a real instance parameter. */
__attribute__((constructor)) static void build_tables(void) {
    static const uint32_t kinds[3] = {PARA_KIND_MODEL, PARA_KIND_OPVAR, PARA_KIND_INST};
    for (uint32_t i = 0; i < NUM_PARAMS; ++i) {
        snprintf(param_name_text[i], sizeof param_name_text[i], "p%u", i);
        param_name_ptr[i][0] = param_name_text[i];
        params[i].name = param_name_ptr[i];
        params[i].flags = kinds[i % 3] | (i % 2);
    }
#ifdef KELMON_WIDE_ODD_NAMES
    /* Names a library may really hand out: invalid UTF-8, empty, missing. */
    snprintf(param_name_text[0], sizeof param_name_text[0], "p\xff" "0");
    param_name_text[1][0] = 0;
    params[2].name = NULL;
#endif
    for (uint32_t k = 0; k < NUM_RESIST; ++k) {
        /* Entry k gets row (k/N) mod N and column k mod N; with 8 nodes k=10 gives (1,2), and more
           than N·N entries wrap around to repeat pairs. */
        jacobian[k].nodes.node_1 = (k / NUM_NODES) % NUM_NODES;
        jacobian[k].nodes.node_2 = k % NUM_NODES;
        jacobian[k].flags = JACOBIAN_ENTRY_RESIST;
    }
}

static void *model_access(void *inst_ptr, void *model_ptr, uint32_t id, uint32_t flags) {
    (void)inst_ptr;
    note(EV_ACCESS, id | (flags << 16));
    /* Any id below NUM_PARAMS maps to its model slot; given bits are not tracked here. */
    return id < NUM_PARAMS ? &((Model *)model_ptr)->values[id] : NULL;
}

static void model_setup_model(void *handle, void *model_ptr, OsdiSimParas *paras,
                              OsdiInitInfo *info) {
    (void)handle, (void)model_ptr, (void)paras, (void)info;
    note(EV_SETUP_MODEL, 0);
}

static void model_setup_instance(void *handle, void *inst_ptr, void *model_ptr, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info) {
    (void)handle, (void)model_ptr, (void)paras, (void)info, (void)temperature, (void)num_terminals;
    Instance *inst = inst_ptr;
    note(EV_SETUP_INSTANCE, 0);
    /* Bit k of the test mask marks pair k as collapsed. */
    for (uint32_t k = 0; k < NUM_COLLAPSIBLE && k < 32; ++k)
        inst->collapsed[k] = (kelmon_test_collapse_mask >> k) & 1;
    OBSERVE(kelmon_test_last_temperature, temperature);
    OBSERVE(kelmon_test_last_num_terminals, num_terminals);
}

/* I_r = sum over entries (r, c) of g_k V_c with g_k = 1e-3 (k + 1). */
static uint32_t model_eval(void *handle, void *inst_ptr, void *model_ptr, OsdiSimInfo *info) {
    (void)handle, (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_EVAL, info->flags);
    observe_eval_thread();
    const double *solve = info->prev_solve;
    /* The residual accumulates below, so it is cleared on every evaluation. */
    memset(inst->residual, 0, sizeof inst->residual);
    for (uint32_t k = 0; k < NUM_RESIST; ++k) {
        /* Conductance 1e-3·(k+1): entry 0 gets 0.001 and entry 63 gets 0.064. */
        inst->jac[k] = 1e-3 * (k + 1);
        inst->residual[jacobian[k].nodes.node_1] += inst->jac[k] * V(inst, jacobian[k].nodes.node_2);
    }
    return 0;
}

static void model_load_residual_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    /* Nodes mapped to the same index have their residuals summed there. */
    for (uint32_t j = 0; j < NUM_NODES; ++j) dst[inst->node_mapping[j]] += inst->residual[j];
}

static void model_write_jacobian_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    /* The per-entry conductances are already in jacobian table order. */
    memcpy(dst, ((Instance *)inst_ptr)->jac, sizeof(double) * NUM_RESIST);
}

#else
#error "choose a model: KELMON_MODEL_LINEAR, KELMON_MODEL_DIODE or KELMON_MODEL_WIDE"
#endif

/* ---- given flags, fallbacks and the descriptor ------------------------- */

__attribute__((unused)) static uint32_t model_given_flag_model(void *model_ptr, uint32_t id) {
    (void)model_ptr;
    /* Reports every parameter as given and logs the id asked about. */
    note(EV_GIVEN_MODEL, id);
    return 1;
}

__attribute__((unused)) static uint32_t model_given_flag_instance(void *inst_ptr, uint32_t id) {
    (void)inst_ptr;
    note(EV_GIVEN_INSTANCE, id);
    /* Same answer for instance parameters. */
    return 1;
}

#ifdef KELMON_EXPORT_FALLBACKS
/* Exported wrappers that forward to the model routines under fixed symbol names. */
EXPORT void setup_model_0(void *handle, void *model, OsdiSimParas *paras, OsdiInitInfo *info) {
    model_setup_model(handle, model, paras, info);
}
EXPORT void setup_instance_0(void *handle, void *inst, void *model, double temperature,
                             uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info) {
    model_setup_instance(handle, inst, model, temperature, num_terminals, paras, info);
}
EXPORT uint32_t eval_0(void *handle, void *inst, void *model, OsdiSimInfo *info) {
    return model_eval(handle, inst, model, info);
}
#endif

/* Chooses NULL for a descriptor slot when the matching build flag is 1, the routine otherwise. */
#define OR_NULL(flag, routine) (flag ? NULL : routine)
#ifdef KELMON_NULL_ACCESS
#define NULL_ACCESS 1
#else
#define NULL_ACCESS 0
#endif
#ifdef KELMON_NULL_SETUP_MODEL
#define NULL_SETUP_MODEL 1
#else
#define NULL_SETUP_MODEL 0
#endif
#ifdef KELMON_NULL_SETUP_INSTANCE
#define NULL_SETUP_INSTANCE 1
#else
#define NULL_SETUP_INSTANCE 0
#endif
#ifdef KELMON_NULL_EVAL
#define NULL_EVAL 1
#else
#define NULL_EVAL 0
#endif
#ifdef KELMON_NULL_RESIDUAL_RESIST
#define NULL_RESIDUAL_RESIST 1
#else
#define NULL_RESIDUAL_RESIST 0
#endif
#ifdef KELMON_NULL_WRITE_JACOBIAN_RESIST
#define NULL_JACOBIAN_RESIST 1
#else
#define NULL_JACOBIAN_RESIST 0
#endif
#ifdef KELMON_NULL_GIVEN_FLAGS
#define NULL_GIVEN_FLAGS 1
#else
#define NULL_GIVEN_FLAGS 0
#endif
#ifdef KELMON_NULL_REACTIVE
#define NULL_REACTIVE 1
/* A no-op used as a function value where the code needs a callable but the model has no reactive
   part. */
static void model_load_residual_react_absent(void *i, void *m, double *d) { (void)i, (void)m, (void)d; }
#define REACT_RESIDUAL model_load_residual_react_absent
#define REACT_JACOBIAN model_load_residual_react_absent
#else
#define NULL_REACTIVE 0
#define REACT_RESIDUAL model_load_residual_react
#define REACT_JACOBIAN model_write_jacobian_react
#endif

/* Where the engine finds the node mapping inside an instance. */
#define NODE_MAPPING_OFFSET offsetof(Instance, node_mapping)
#ifdef KELMON_BAD_NODE_MAPPING
#undef NODE_MAPPING_OFFSET
#define NODE_MAPPING_OFFSET (sizeof(Instance) - 2)
#endif
/* Where the engine finds the collapsed flags inside an instance. */
#define COLLAPSED_OFFSET offsetof(Instance, collapsed)
#ifdef KELMON_BAD_COLLAPSED
#undef COLLAPSED_OFFSET
#define COLLAPSED_OFFSET (sizeof(Instance) - 1)
#endif

/* Fields shared by both interface versions; the entry count comes from the size of the jacobian
   table. */
#define DESCRIPTOR_COMMON                                                                  \
    .name = "kelmon_test_model", .num_nodes = NUM_NODES, .num_terminals = NUM_TERMINALS,   \
    .num_jacobian_entries = sizeof jacobian / sizeof jacobian[0],                          \
    .jacobian_entries = jacobian, .num_collapsible = NUM_COLLAPSIBLE,                      \
    .collapsible = COLLAPSIBLE_PAIRS, .collapsed_offset = COLLAPSED_OFFSET,                \
    .num_params = NUM_PARAMS, .param_opvar = params,                                       \
    .node_mapping_offset = NODE_MAPPING_OFFSET, .num_states = NUM_STATES,                  \
    .instance_size = sizeof(Instance), .model_size = sizeof(Model),                        \
    .access = OR_NULL(NULL_ACCESS, model_access),                                          \
    .setup_model = OR_NULL(NULL_SETUP_MODEL, model_setup_model),                           \
    .setup_instance = OR_NULL(NULL_SETUP_INSTANCE, model_setup_instance),                  \
    .eval = OR_NULL(NULL_EVAL, model_eval),                                                \
    .load_residual_resist = OR_NULL(NULL_RESIDUAL_RESIST, model_load_residual_resist),     \
    .load_residual_react = OR_NULL(NULL_REACTIVE, REACT_RESIDUAL)

#ifdef KELMON_OSDI_V03
/* Number of entries in the jacobian table. */
#define NUM_ENTRIES (sizeof jacobian / sizeof jacobian[0])

/* 0.3 hands Jacobian values over by adding them through the instance's pointers. */
static void model_load_jacobian_resist(void *inst_ptr, void *model_ptr) {
    Instance *inst = inst_ptr;
    /* At least one element, so the array stays valid when there are no resistive entries. */
    double values[NUM_RESIST > 0 ? NUM_RESIST : 1];
    model_write_jacobian_resist(inst_ptr, model_ptr, values);
    /* i steps only over resistive entries, matching the packed order the write routine uses. */
    uint32_t i = 0;
    for (uint32_t k = 0; k < NUM_ENTRIES; ++k)
        if (jacobian[k].flags & JACOBIAN_ENTRY_RESIST) *inst->jacobian_ptr[k] += values[i++];
}

/* Scales each raw reactive value by alpha and adds it where the entry's stored pointer points. */
static void model_load_jacobian_react(void *inst_ptr, void *model_ptr, double alpha) {
    double values[NUM_REACT > 0 ? NUM_REACT : 1];
    REACT_JACOBIAN(inst_ptr, model_ptr, values);
    uint32_t i = 0;
    for (uint32_t k = 0; k < NUM_ENTRIES; ++k) {
        if (!(jacobian[k].flags & JACOBIAN_ENTRY_REACT)) continue;
        double *target;
        /* The pointer sits at a byte offset inside the instance; memcpy reads it without a cast of
           char memory to a pointer type. */
        memcpy(&target, (char *)inst_ptr + jacobian[k].react_ptr_off, sizeof target);
        *target += alpha * values[i++];
    }
}

/* Priority 200 runs before default-priority constructors; each reactive entry gets the next
   react_ptr slot, so four reactive entries get offsets 0, 8, 16 and 24 past react_ptr on a 64-bit
   target. */
__attribute__((constructor(200))) static void place_react_pointers(void) {
    uint32_t i = 0;
    for (uint32_t k = 0; k < NUM_ENTRIES; ++k)
        if (jacobian[k].flags & JACOBIAN_ENTRY_REACT)
            jacobian[k].react_ptr_off = offsetof(Instance, react_ptr) + sizeof(double *) * i++;
}

#ifdef KELMON_BAD_JACOBIAN_POINTERS
#define JACOBIAN_POINTERS_OFFSET (sizeof(Instance) - sizeof(double *))
#else
/* Where the engine writes its resistive Jacobian pointers inside an instance. */
#define JACOBIAN_POINTERS_OFFSET offsetof(Instance, jacobian_ptr)
#endif
/* The 0.3 descriptor adds the pointer offset and the load routines that add values through those
   pointers. */
#define DESCRIPTOR_TYPE OsdiDescriptorV03
#define DESCRIPTOR                                                                        \
    {                                                                                     \
        DESCRIPTOR_COMMON,                                                                \
        .jacobian_ptr_resist_offset = JACOBIAN_POINTERS_OFFSET,                           \
        .load_jacobian_resist = OR_NULL(NULL_JACOBIAN_RESIST, model_load_jacobian_resist), \
        .load_jacobian_react = OR_NULL(NULL_REACTIVE, model_load_jacobian_react),         \
    }
#else
/* The 0.4 descriptor hands Jacobian values over as arrays the engine reads. */
#define DESCRIPTOR_TYPE OsdiDescriptor
#define DESCRIPTOR                                                                        \
    {                                                                                     \
        DESCRIPTOR_COMMON,                                                                \
        .given_flag_model = OR_NULL(NULL_GIVEN_FLAGS, model_given_flag_model),            \
        .given_flag_instance = OR_NULL(NULL_GIVEN_FLAGS, model_given_flag_instance),      \
        .num_resistive_jacobian_entries = NUM_RESIST,                                     \
        .num_reactive_jacobian_entries = NUM_REACT,                                       \
        .write_jacobian_array_resist =                                                    \
            OR_NULL(NULL_JACOBIAN_RESIST, model_write_jacobian_resist),                   \
        .write_jacobian_array_react = OR_NULL(NULL_REACTIVE, REACT_JACOBIAN),             \
    }
#endif

#ifndef KELMON_NO_DESCRIPTORS
#ifdef KELMON_MULTI_DESCRIPTORS
/* Only the first descriptor counts; the second claims other sizes. */
EXPORT const uint32_t OSDI_NUM_DESCRIPTORS = 2;
EXPORT DESCRIPTOR_TYPE OSDI_DESCRIPTORS[2] = {DESCRIPTOR, {.name = "second", .num_nodes = 7}};
#else
/* One descriptor per library. */
EXPORT const uint32_t OSDI_NUM_DESCRIPTORS = 1;
EXPORT DESCRIPTOR_TYPE OSDI_DESCRIPTORS[1] = {DESCRIPTOR};
#endif
#endif
