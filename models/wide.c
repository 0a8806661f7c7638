/* Synthetic linear network: KELMON_WIDE_NODES nodes, KELMON_WIDE_PARAMS
 * parameters, KELMON_WIDE_PAIRS resistive Jacobian entries. */
#include "osdi_model.h"

#ifndef KELMON_WIDE_NODES
#define KELMON_WIDE_NODES 8
#endif
#ifndef KELMON_WIDE_PARAMS
#define KELMON_WIDE_PARAMS 3
#endif
#ifndef KELMON_WIDE_PAIRS
/* With the default 8 nodes this gives 64 entries, so build_tables places each (row, column) pair
   exactly once; a larger count wraps the indices and repeats pairs. */
#define KELMON_WIDE_PAIRS (KELMON_WIDE_NODES * KELMON_WIDE_NODES)
#endif
#ifndef KELMON_WIDE_TERMINALS
#define KELMON_WIDE_TERMINALS 2
#endif
#define NUM_NODES KELMON_WIDE_NODES
#define NUM_TERMINALS KELMON_WIDE_TERMINALS
#define NUM_PARAMS KELMON_WIDE_PARAMS
#define NUM_COLLAPSIBLE (sizeof collapsible / sizeof collapsible[0])
#define NUM_STATES 0
#define NUM_RESIST KELMON_WIDE_PAIRS
#define NUM_REACT 0
/* Defined before the second inclusion of osdi_model.h so that the descriptor hands out no reactive
   residual or Jacobian routines; NUM_REACT 0 agrees with that. */
#define KELMON_NULL_REACTIVE 1

typedef struct {
    double values[NUM_PARAMS];
} Model;

typedef struct {
    double scale[NUM_PARAMS];
    double residual[NUM_NODES];
    double jac[NUM_RESIST];
    uint32_t node_mapping[NUM_NODES];
    /* Only the first 32 collapsible pairs can be marked, matching the 32 bits of
       kelmon_test_collapse_mask. */
    bool collapsed[32];
    OSDI03_POINTERS(NUM_RESIST, 0)
} Instance;

/* Parameter i: kind by i mod 3 (model, opvar, instance), type by i mod 2. */
static OsdiParamOpvar params[NUM_PARAMS];
static char param_name_text[NUM_PARAMS][16];
/* Each parameter's name list holds a single entry pointing at its text in param_name_text. */
static char *param_name_ptr[NUM_PARAMS][1];
static OsdiJacobianEntry jacobian[NUM_RESIST];
/* By default node 3 merges into terminal 0 (report view); tests choose others. */
#ifndef KELMON_WIDE_COLLAPSIBLE
#define KELMON_WIDE_COLLAPSIBLE {{3, 0}}
#endif
static OsdiNodePair collapsible[] = KELMON_WIDE_COLLAPSIBLE;
#define COLLAPSIBLE_PAIRS collapsible

__attribute__((constructor)) static void build_tables(void) {
    static const uint32_t kinds[3] = {PARA_KIND_MODEL, PARA_KIND_OPVAR, PARA_KIND_INST};
    for (uint32_t i = 0; i < NUM_PARAMS; ++i) {
        snprintf(param_name_text[i], sizeof param_name_text[i], "p%u", i);
        param_name_ptr[i][0] = param_name_text[i];
        params[i].name = param_name_ptr[i];
        /* Example: parameter 4 gets kind index 4 mod 3 = 1 (opvar) and type bits 4 mod 2 = 0. */
        params[i].flags = kinds[i % 3] | (i % 2);
    }
#ifdef KELMON_WIDE_ODD_NAMES
    /* Names a library may really hand out: invalid UTF-8, empty, missing. */
    snprintf(param_name_text[0], sizeof param_name_text[0], "p\xff" "0");
    param_name_text[1][0] = 0;
    params[2].name = NULL;
#endif
    for (uint32_t k = 0; k < NUM_RESIST; ++k) {
        /* Entry k is row k / NUM_NODES and column k mod NUM_NODES; with 8 nodes, k = 10 gives row
           1 and column 2. */
        jacobian[k].nodes.node_1 = (k / NUM_NODES) % NUM_NODES;
        jacobian[k].nodes.node_2 = k % NUM_NODES;
        jacobian[k].flags = JACOBIAN_ENTRY_RESIST;
    }
}

static void *model_access(void *inst_ptr, void *model_ptr, uint32_t id, uint32_t flags) {
    (void)inst_ptr;
    note(EV_ACCESS, id | (flags << 16));
    /* The low 16 bits of the logged argument hold the id and the upper bits the flags. Any id
       below NUM_PARAMS, whatever its kind, points into the model's values; other ids give NULL. */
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
    /* Pair k's flag is bit k of the test mask, read afresh at every set-up. */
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
    /* V reads this vector through node_mapping, so the host must have filled the mapping before
       evaluating. */
    const double *solve = info->prev_solve;
    /* Cleared first because the loop below only adds into residual. */
    memset(inst->residual, 0, sizeof inst->residual);
    for (uint32_t k = 0; k < NUM_RESIST; ++k) {
        /* Example: entry 0 gets 0.001 and entry 63 gets 0.064. */
        inst->jac[k] = 1e-3 * (k + 1);
        inst->residual[jacobian[k].nodes.node_1] += inst->jac[k] * V(inst, jacobian[k].nodes.node_2);
    }
    return 0;
}

static void model_load_residual_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    /* Adds rather than stores, so nodes mapped to the same host index sum their residuals. */
    for (uint32_t j = 0; j < NUM_NODES; ++j) dst[inst->node_mapping[j]] += inst->residual[j];
}

static void model_write_jacobian_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    /* dst receives NUM_RESIST values in jacobian-table order, the order every entry is flagged
       resistive. */
    memcpy(dst, ((Instance *)inst_ptr)->jac, sizeof(double) * NUM_RESIST);
}

#include "osdi_model.h"
