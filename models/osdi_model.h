/*
 * The OSDI scaffolding every hand-written model library shares: observation
 * variables for the tests, parameter and Jacobian-entry shorthands, and the
 * descriptor built from what the model file defines. A model file includes
 * this header twice: first for the shorthands, then, after its own records and
 * routines, for the given-flag routines, the fallbacks and the descriptor.
 *
 * Defects (each alone): KELMON_NO_DESCRIPTORS, KELMON_NULL_ACCESS,
 * KELMON_NULL_RESIDUAL_RESIST, KELMON_NULL_WRITE_JACOBIAN_RESIST,
 * KELMON_NULL_SETUP_MODEL, KELMON_NULL_SETUP_INSTANCE, KELMON_NULL_EVAL
 * (with KELMON_EXPORT_FALLBACKS the routines are exported as setup_model_0,
 * setup_instance_0, eval_0), KELMON_NO_OSDI_LOG, KELMON_MULTI_DESCRIPTORS,
 * KELMON_NULL_GIVEN_FLAGS, KELMON_NULL_REACTIVE, KELMON_NO_VERSION_SYMBOLS,
 * KELMON_VERSION_MINOR=n, KELMON_VERSION_MAJOR=n, KELMON_BAD_NODE_MAPPING,
 * KELMON_BAD_COLLAPSED.
 *
 * KELMON_OSDI_V03 builds the model against the OSDI 0.3 interface: the
 * shorter descriptor, Jacobian values stored through pointers in the instance
 * (KELMON_BAD_JACOBIAN_POINTERS: their array runs past the instance block).
 * KELMON_OSDI_V05 builds it against OSDI 0.5: the 0.4 descriptor with the
 * fields 0.5 appends, OSDI_DESCRIPTOR_SIZE = KELMON_DESCRIPTOR_SIZE (or none,
 * KELMON_NO_DESCRIPTOR_SIZE), and what the module asks of its host:
 * KELMON_MODULE_FLAGS, KELMON_ABSDELAYS, KELMON_TRANSITIONS.
 *
 * The exported kelmon_test_* variables let a test observe what the engine
 * called, in which order and with which arguments; KELMON_NO_OBSERVATION
 * turns that bookkeeping off for benchmarks and the shipped examples.
 */
#ifndef KELMON_OSDI_MODEL_SHORTHANDS
#define KELMON_OSDI_MODEL_SHORTHANDS
#define _GNU_SOURCE
#include <math.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "osdi_abi.h"

#define EXPORT __attribute__((visibility("default")))

/* ---- observation ---------------------------------------------------------- */

enum {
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
    EV_COUNT
};

#define LOG_CAPACITY 512
EXPORT uint64_t kelmon_test_calls[EV_COUNT];
EXPORT int32_t kelmon_test_log_enabled;
EXPORT uint32_t kelmon_test_log_len;
EXPORT uint32_t kelmon_test_log[LOG_CAPACITY][2];
EXPORT double kelmon_test_last_temperature;
EXPORT uint32_t kelmon_test_last_num_terminals;
EXPORT uint32_t kelmon_test_last_eval_flags;
EXPORT uint32_t kelmon_test_last_simparam_count;
EXPORT char kelmon_test_first_simparam[32];
EXPORT double kelmon_test_last_abstime;
/* The sum of the entity seeds instance set-ups were handed. */
EXPORT uint64_t kelmon_test_entity_seed_sum;
EXPORT uint64_t kelmon_test_nonzero_prev_state;
EXPORT uint64_t kelmon_test_model_log_calls;
/* Evaluations on a thread other than kelmon_test_caller_tid are counted, and
 * each evaluation can be slowed down, so that a test sees the worker pool. */
EXPORT int64_t kelmon_test_caller_tid;
EXPORT uint64_t kelmon_test_foreign_evals;
EXPORT uint32_t kelmon_test_eval_sleep_us;
/* Orderings a test controls instead of timing: every evaluation counts itself
 * in kelmon_test_evals_entered and then waits while kelmon_test_hold_evals is
 * set; an evaluation on the calling thread waits (at most this many
 * microseconds) until one has run on another thread. */
EXPORT int32_t kelmon_test_hold_evals;
EXPORT uint64_t kelmon_test_evals_entered;
EXPORT uint32_t kelmon_test_await_foreign_us;
/* Reactive loads likewise (they come after the resistive Jacobian is written, by the
 * models that call observe_react_load_thread): one on the calling thread waits (at
 * most this many microseconds) until another thread has reached one, so that what the
 * two keep between writing a device's values and summing them is held by both at once. */
EXPORT uint32_t kelmon_test_await_foreign_react_us;
EXPORT uint64_t kelmon_test_foreign_react_loads;
/* Set-ups likewise: a set-up on the calling thread waits (at most this many
 * microseconds) until another thread has finished one, the engine's taking of its
 * errors included, that is, has begun its next. A test starts a new round to
 * forget the set-ups of earlier batches. */
EXPORT uint32_t kelmon_test_await_foreign_setup_us;
EXPORT uint32_t kelmon_test_setup_round;
EXPORT uint64_t kelmon_test_foreign_setups_done;
/* Which collapsible pairs setup_instance marks (bit k: pair k), wide model. */
EXPORT uint32_t kelmon_test_collapse_mask;
volatile double kelmon_heavy_zero = 0.0;

/* Observations are written from many threads at once: as atomic stores, and the
 * simulator parameter name under a spin lock. */
#ifdef KELMON_NO_OBSERVATION
#define OBSERVE(variable, value) ((void)0)
#else
#define OBSERVE(variable, value)                                \
    do {                                                        \
        __typeof__(variable) observed_ = (value);               \
        __atomic_store(&(variable), &observed_, __ATOMIC_RELAXED); \
    } while (0)
#endif
static volatile int simparam_lock;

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

static void note(uint32_t event, uint32_t arg) {
#ifdef KELMON_NO_OBSERVATION
    (void)event, (void)arg;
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

static void pause_us(long microseconds) {
    struct timespec pause = {microseconds / 1000000, (microseconds % 1000000) * 1000};
    nanosleep(&pause, NULL);
}

static void observe_eval_thread(void) {
#ifdef KELMON_NO_OBSERVATION
    return;
#endif
    bool foreign = (int64_t)syscall(SYS_gettid) != kelmon_test_caller_tid;
    if (foreign) __atomic_fetch_add(&kelmon_test_foreign_evals, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&kelmon_test_evals_entered, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&kelmon_test_hold_evals, __ATOMIC_SEQ_CST)) pause_us(200);
    uint32_t await_us = __atomic_load_n(&kelmon_test_await_foreign_us, __ATOMIC_RELAXED);
    for (uint32_t waited = 0; !foreign && waited < await_us; waited += 200) {
        if (__atomic_load_n(&kelmon_test_foreign_evals, __ATOMIC_SEQ_CST) > 0) break;
        pause_us(200);
    }
    uint32_t sleep_us = kelmon_test_eval_sleep_us;
    if (sleep_us) pause_us(sleep_us);
}

__attribute__((unused)) static void observe_react_load_thread(void) {
#ifdef KELMON_NO_OBSERVATION
    return;
#endif
    if ((int64_t)syscall(SYS_gettid) != kelmon_test_caller_tid) {
        __atomic_fetch_add(&kelmon_test_foreign_react_loads, 1, __ATOMIC_SEQ_CST);
        return;
    }
    uint32_t await_us = __atomic_load_n(&kelmon_test_await_foreign_react_us, __ATOMIC_RELAXED);
    for (uint32_t waited = 0; waited < await_us; waited += 200) {
        if (__atomic_load_n(&kelmon_test_foreign_react_loads, __ATOMIC_SEQ_CST) > 0) break;
        pause_us(200);
    }
}

__attribute__((unused)) static void observe_entity_seed(const OsdiInitInfo *info) {
#ifndef KELMON_NO_OBSERVATION
    __atomic_fetch_add(&kelmon_test_entity_seed_sum, info->entity_seed, __ATOMIC_RELAXED);
#else
    (void)info;
#endif
}

/* Called first in every set-up (by the models whose tests order set-ups). */
__attribute__((unused)) static void observe_setup_thread(void) {
#ifdef KELMON_NO_OBSERVATION
    return;
#endif
    static _Thread_local uint32_t round_here;
    static _Thread_local uint64_t setups_here;
    uint32_t round = __atomic_load_n(&kelmon_test_setup_round, __ATOMIC_SEQ_CST);
    if (round != round_here) round_here = round, setups_here = 0;
    if ((int64_t)syscall(SYS_gettid) != kelmon_test_caller_tid) {
        if (setups_here++ > 0)
            __atomic_fetch_add(&kelmon_test_foreign_setups_done, 1, __ATOMIC_SEQ_CST);
        return;
    }
    uint32_t await_us = __atomic_load_n(&kelmon_test_await_foreign_setup_us, __ATOMIC_RELAXED);
    for (uint32_t waited = 0; waited < await_us; waited += 200) {
        if (__atomic_load_n(&kelmon_test_foreign_setups_done, __ATOMIC_SEQ_CST) > 0) break;
        pause_us(200);
    }
}

static void model_default_log(void *handle, char *msg, uint32_t lvl) {
    (void)handle, (void)msg, (void)lvl;
    __atomic_fetch_add(&kelmon_test_model_log_calls, 1, __ATOMIC_RELAXED);
}

#ifndef KELMON_NO_OSDI_LOG
EXPORT OsdiLogFn osdi_log = model_default_log;
#define MODEL_LOG(msg) (osdi_log ? osdi_log(NULL, (char *)(msg), 0) : (void)0)
#else
#define MODEL_LOG(msg) model_default_log(NULL, (char *)(msg), 0)
#endif

#ifndef KELMON_NO_VERSION_SYMBOLS
#ifndef KELMON_VERSION_MINOR
#ifdef KELMON_OSDI_V03
#define KELMON_VERSION_MINOR 3
#elif defined(KELMON_OSDI_V05)
#define KELMON_VERSION_MINOR 5
#else
#define KELMON_VERSION_MINOR 4
#endif
#endif
#ifndef KELMON_VERSION_MAJOR
#define KELMON_VERSION_MAJOR 0
#endif
EXPORT const uint32_t OSDI_VERSION_MAJOR = KELMON_VERSION_MAJOR;
EXPORT const uint32_t OSDI_VERSION_MINOR = KELMON_VERSION_MINOR;
#endif

/* Looks a simulator parameter up by name; fallback when absent. */
__attribute__((unused)) static double sim_param(const OsdiSimParas *paras, const char *name, double fallback) {
    uint32_t count = 0;
    double value = fallback;
    for (char **names = paras->names; names && names[count]; ++count)
        if (strcmp(names[count], name) == 0) value = paras->vals[count];
    OBSERVE(kelmon_test_last_simparam_count, count);
    if (count > 0) observe_first_simparam(paras->names[0]);
    return value;
}

#define PARAM(str, flag_bits) {(char **)(const char *const[]){str}, 0, NULL, NULL, flag_bits, 0}
#define REAL_MODEL (PARA_KIND_MODEL | PARA_TY_REAL)
#define REAL_INST (PARA_KIND_INST | PARA_TY_REAL)
#define INT_INST (PARA_KIND_INST | PARA_TY_INT)
#define STR_MODEL (PARA_KIND_MODEL | PARA_TY_STR)
#define REAL_OPVAR (PARA_KIND_OPVAR | PARA_TY_REAL)
/* A voltage node's record: its name, potential in volts, current residual. A model that
 * defines NODE_RECORDS names its nodes; the others leave the optional table out. */
#define VOLTAGE_NODE(str) {(char *)(str), (char *)"V", (char *)"A", 0, 0, 0, 0, false}
/* An OSDI 0.3 build keeps the simulator's Jacobian pointers in the instance. */
#ifdef KELMON_OSDI_V03
#define OSDI03_POINTERS(entries, reactive) \
    double *jacobian_ptr[entries];         \
    double *react_ptr[(reactive) > 0 ? (reactive) : 1];
#else
#define OSDI03_POINTERS(entries, reactive)
#endif

/* Appends one error to a set-up's list the way compiled libraries do: the list
 * is the caller's to free with the C allocator. */
__attribute__((unused)) static void report_init_error(OsdiInitInfo *info, uint32_t code,
                                                      uint32_t parameter_id) {
    OsdiInitError *grown = realloc(info->errors, (info->num_errors + 1) * sizeof *grown);
    if (grown == NULL) return;
    grown[info->num_errors].code = code;
    grown[info->num_errors].parameter_id = parameter_id;
    info->errors = grown;
    info->num_errors += 1;
}

#define RES (JACOBIAN_ENTRY_RESIST)
#define RES_REA (JACOBIAN_ENTRY_RESIST | JACOBIAN_ENTRY_REACT)

#define V(inst, node) (solve[(inst)->node_mapping[node]])


#else /* second inclusion, after the model */


/* ---- given flags, fallbacks and the descriptor ------------------------- */

__attribute__((unused)) static uint32_t model_given_flag_model(void *model_ptr, uint32_t id) {
    (void)model_ptr;
    note(EV_GIVEN_MODEL, id);
    return 1;
}

__attribute__((unused)) static uint32_t model_given_flag_instance(void *inst_ptr, uint32_t id) {
    (void)inst_ptr;
    note(EV_GIVEN_INSTANCE, id);
    return 1;
}

#ifdef KELMON_EXPORT_FALLBACKS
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
static void model_load_residual_react_absent(void *i, void *m, double *d) { (void)i, (void)m, (void)d; }
#define REACT_RESIDUAL model_load_residual_react_absent
#define REACT_JACOBIAN model_load_residual_react_absent
#else
#define NULL_REACTIVE 0
#define REACT_RESIDUAL model_load_residual_react
#define REACT_JACOBIAN model_write_jacobian_react
#endif

#ifndef NODE_RECORDS
#define NODE_RECORDS NULL
#endif

#ifndef NUM_OPVARS
#define NUM_OPVARS 0 /* operating-point variables inside num_params, if any */
#endif

#define NODE_MAPPING_OFFSET offsetof(Instance, node_mapping)
#ifdef KELMON_BAD_NODE_MAPPING
#undef NODE_MAPPING_OFFSET
#define NODE_MAPPING_OFFSET (sizeof(Instance) - 2)
#endif
#define COLLAPSED_OFFSET offsetof(Instance, collapsed)
#ifdef KELMON_BAD_COLLAPSED
#undef COLLAPSED_OFFSET
#define COLLAPSED_OFFSET (sizeof(Instance) - 1)
#endif

/* Where the instance keeps the indices of its states (assigned by the host). */
#ifndef STATE_INDEX_OFFSET
#define STATE_INDEX_OFFSET 0
#endif

/* KELMON_NOISE: one noise source between the first two nodes whose density depends on
 * the frequency alone (a white floor and a 1/f part), handed out as a library before 0.5
 * does: no type, no power and exponent. */
#ifdef KELMON_NOISE
static OsdiNoiseSource noise_sources[1] = {{"floor and flicker", {0, 1}}};
static void model_load_noise(void *inst, void *model, double freq, double *noise_dens) {
    (void)inst, (void)model;
    noise_dens[0] = 1e-20 * (1.0 + 1e3 / freq);
}
#define NOISE_FIELDS \
    , .noise_sources = noise_sources, .num_noise_src = 1, .load_noise = model_load_noise
#else
#define NOISE_FIELDS
#endif

#define DESCRIPTOR_COMMON                                                                  \
    .name = "kelmon_test_model", .num_nodes = NUM_NODES, .num_terminals = NUM_TERMINALS,   \
    .nodes = NODE_RECORDS,                                                                 \
    .num_jacobian_entries = sizeof jacobian / sizeof jacobian[0],                          \
    .jacobian_entries = jacobian, .num_collapsible = NUM_COLLAPSIBLE,                      \
    .collapsible = COLLAPSIBLE_PAIRS, .collapsed_offset = COLLAPSED_OFFSET,                \
    .num_params = NUM_PARAMS, .num_opvars = NUM_OPVARS, .param_opvar = params,            \
    .node_mapping_offset = NODE_MAPPING_OFFSET, .num_states = NUM_STATES,                  \
    .state_idx_off = STATE_INDEX_OFFSET, .bound_step_offset = OSDI_NO_INDEX,               \
    .instance_size = sizeof(Instance), .model_size = sizeof(Model),                        \
    .access = OR_NULL(NULL_ACCESS, model_access),                                          \
    .setup_model = OR_NULL(NULL_SETUP_MODEL, model_setup_model),                           \
    .setup_instance = OR_NULL(NULL_SETUP_INSTANCE, model_setup_instance),                  \
    .eval = OR_NULL(NULL_EVAL, model_eval),                                                \
    .load_residual_resist = OR_NULL(NULL_RESIDUAL_RESIST, model_load_residual_resist),     \
    .load_residual_react = OR_NULL(NULL_REACTIVE, REACT_RESIDUAL) NOISE_FIELDS

#ifdef KELMON_OSDI_V03
#ifndef NUM_ENTRIES
#define NUM_ENTRIES (sizeof jacobian / sizeof jacobian[0])
#endif

/* 0.3 hands Jacobian values over by adding them through the instance's pointers. */
static void model_load_jacobian_resist(void *inst_ptr, void *model_ptr) {
    Instance *inst = inst_ptr;
    double values[NUM_RESIST > 0 ? NUM_RESIST : 1];
    model_write_jacobian_resist(inst_ptr, model_ptr, values);
    uint32_t i = 0;
    for (uint32_t k = 0; k < NUM_ENTRIES; ++k)
        if (jacobian[k].flags & JACOBIAN_ENTRY_RESIST) *inst->jacobian_ptr[k] += values[i++];
}

static void model_load_jacobian_react(void *inst_ptr, void *model_ptr, double alpha) {
    double values[NUM_REACT > 0 ? NUM_REACT : 1];
    REACT_JACOBIAN(inst_ptr, model_ptr, values);
    uint32_t i = 0;
    for (uint32_t k = 0; k < NUM_ENTRIES; ++k) {
        if (!(jacobian[k].flags & JACOBIAN_ENTRY_REACT)) continue;
        double *target;
        memcpy(&target, (char *)inst_ptr + jacobian[k].react_ptr_off, sizeof target);
        *target += alpha * values[i++];
    }
}

__attribute__((constructor(200))) static void place_react_pointers(void) {
    uint32_t i = 0;
    for (uint32_t k = 0; k < NUM_ENTRIES; ++k)
        if (jacobian[k].flags & JACOBIAN_ENTRY_REACT)
            jacobian[k].react_ptr_off = offsetof(Instance, react_ptr) + sizeof(double *) * i++;
}

#ifdef KELMON_BAD_JACOBIAN_POINTERS
#define JACOBIAN_POINTERS_OFFSET (sizeof(Instance) - sizeof(double *))
#else
#define JACOBIAN_POINTERS_OFFSET offsetof(Instance, jacobian_ptr)
#endif
#define DESCRIPTOR_TYPE OsdiDescriptorV03
#define DESCRIPTOR                                                                        \
    {                                                                                     \
        DESCRIPTOR_COMMON,                                                                \
        .jacobian_ptr_resist_offset = JACOBIAN_POINTERS_OFFSET,                           \
        .load_jacobian_resist = OR_NULL(NULL_JACOBIAN_RESIST, model_load_jacobian_resist), \
        .load_jacobian_react = OR_NULL(NULL_REACTIVE, model_load_jacobian_react),         \
    }
#else
#define DESCRIPTOR_V04                                                                    \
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
#ifdef KELMON_OSDI_V05
/* 0.5: the 0.4 descriptor with the later revision's fields after it, of which the
 * library declares as many as KELMON_DESCRIPTOR_SIZE says (all of 0.5's first
 * revision by default). */
#ifndef KELMON_DESCRIPTOR_SIZE
#define KELMON_DESCRIPTOR_SIZE sizeof(OsdiDescriptorV05)
#endif
#ifndef KELMON_MODULE_FLAGS
#define KELMON_MODULE_FLAGS 0
#endif
#ifndef KELMON_ABSDELAYS
#define KELMON_ABSDELAYS 0
#endif
#ifndef KELMON_TRANSITIONS
#define KELMON_TRANSITIONS 0
#endif
static OsdiAbsdelay absdelays[2] = {{0, 1, 0, 0}, {1, 0, 0, 0}};
#ifndef KELMON_NO_DESCRIPTOR_SIZE
EXPORT const uint32_t OSDI_DESCRIPTOR_SIZE = KELMON_DESCRIPTOR_SIZE;
#endif
#define DESCRIPTOR_TYPE OsdiDescriptorV05Later
#define DESCRIPTOR                                                                        \
    {                                                                                     \
        .v05 = {.v04 = DESCRIPTOR_V04,                                                    \
                .module_flags = KELMON_MODULE_FLAGS,                                      \
                .absdelay_count = KELMON_ABSDELAYS,                                       \
                .absdelays = absdelays},                                                  \
        .transition_count = KELMON_TRANSITIONS,                                           \
    }
#else
#define DESCRIPTOR_TYPE OsdiDescriptor
#define DESCRIPTOR DESCRIPTOR_V04
#endif
#endif

#ifndef KELMON_NO_DESCRIPTORS
#ifdef KELMON_MULTI_DESCRIPTORS
/* Only the first descriptor counts; the second claims other sizes. */
EXPORT const uint32_t OSDI_NUM_DESCRIPTORS = 2;
EXPORT DESCRIPTOR_TYPE OSDI_DESCRIPTORS[2] = {DESCRIPTOR, {.name = "second", .num_nodes = 7}};
#else
EXPORT const uint32_t OSDI_NUM_DESCRIPTORS = 1;
EXPORT DESCRIPTOR_TYPE OSDI_DESCRIPTORS[1] = {DESCRIPTOR};
#endif
#endif

#endif
