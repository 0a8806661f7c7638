/* Linear two-terminal model: a conductance with a capacitance in parallel. */
#include "osdi_model.h"

/* The two nodes are p and n. Both are terminals, and neither can be collapsed, so
   COLLAPSIBLE_PAIRS is NULL further down. */
#define NUM_NODES 2
#define NUM_TERMINALS 2
#define NUM_COLLAPSIBLE 0
#define NUM_STATES 0
/* Each of the four Jacobian entries below carries both a resistive and a reactive part, so both
   counts equal the entry count. */
#define NUM_RESIST 4
#define NUM_REACT 4
/* These indices are the parameter ids that model_access switches on, and also the bit positions in
   each struct's given mask. P_HIDDEN is declared in params, but access hands out no storage for
   it. */
enum { P_R, P_C, P_TAG, P_M, P_NF, P_I, P_HIDDEN, NUM_PARAMS };

typedef struct {
    double r, c, hidden;
    char *tag;
    double gmin;
    /* Bit P_* is set by model_access whenever a model parameter is written. Set-up reads it to
       tell a user value from an unset one. */
    uint32_t given;
} Model;

typedef struct {
    double m;
    int32_t nf;
    double i_op;
    /* Holds bits for instance ids, such as P_M and P_NF, recorded when model_access is called with
       the instance flag. */
    uint32_t given;
    /* Eval fills these fields and the load and Jacobian routines read them. Calling a load before
       any eval uses whatever these fields already hold. */
    double g, cap, v;
    uint32_t node_mapping[NUM_NODES];
    bool collapsed[1];
    OSDI03_POINTERS(4, 4)
} Instance;

static OsdiParamOpvar params[NUM_PARAMS] = {
    PARAM("R", REAL_MODEL),  PARAM("C", REAL_MODEL), PARAM("tag", STR_MODEL),
    PARAM("m", REAL_INST),   PARAM("nf", INT_INST),  PARAM("i", REAL_OPVAR),
    PARAM("hidden", REAL_MODEL),
};

static OsdiNode nodes[NUM_NODES] = {VOLTAGE_NODE("p"), VOLTAGE_NODE("n")};
#define NODE_RECORDS nodes

/* The entries run in row-major order (0,0), (0,1), (1,0), (1,1). Both Jacobian writers fill
   dst[0..3] in exactly this order. */
static OsdiJacobianEntry jacobian[] = {
    {{0, 0}, 0, RES_REA}, {{0, 1}, 0, RES_REA}, {{1, 0}, 0, RES_REA}, {{1, 1}, 0, RES_REA}};
#define COLLAPSIBLE_PAIRS NULL

static void *model_access(void *inst_ptr, void *model_ptr, uint32_t id, uint32_t flags) {
    Model *model = model_ptr;
    Instance *inst = inst_ptr;
    /* The event packs the parameter id into the low 16 bits and the access flags above them. */
    note(EV_ACCESS, id | (flags << 16));
    bool set = flags & ACCESS_FLAG_SET;
    /* The given bit is marked on a write, even when the id then returns NULL. The instance flag
       decides which mask receives the bit. */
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
    (void)handle;
    Model *model = model_ptr;
    note(EV_SETUP_MODEL, model->given);
    MODEL_LOG("setup_model");
#ifdef KELMON_LIBRARY_ERROR_CODE
    /* A code of the library's own, which the engine passes on by number. */
    report_init_error(info, KELMON_LIBRARY_ERROR_CODE, 99);
#endif
    /* R must be positive; like a compiled library, report it and go on with the default. */
    if ((model->given & (1u << P_R)) && !(model->r > 0.0))
        report_init_error(info, INIT_ERR_OUT_OF_BOUNDS, P_R);
    /* A missing or non-positive R becomes 1000. NaN also falls back, because !(NaN > 0.0) is true. */
    if (!(model->given & (1u << P_R)) || !(model->r > 0.0)) model->r = 1000.0;
    /* C has no range check, so any given value is kept, including negative ones. */
    if (!(model->given & (1u << P_C))) model->c = 0.5;
    /* The fallback passed for gmin is 0.0, so with no simulator value g is m*nf/r exactly. */
    model->gmin = sim_param(paras, "gmin", 0.0);
}

static void model_setup_instance(void *handle, void *inst_ptr, void *model_ptr, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info) {
    (void)handle, (void)model_ptr, (void)paras, (void)temperature, (void)num_terminals;
    Instance *inst = inst_ptr;
    note(EV_SETUP_INSTANCE, inst->given);
    OBSERVE(kelmon_test_last_temperature, temperature);
    OBSERVE(kelmon_test_last_num_terminals, num_terminals);
    observe_entity_seed(info);
    if ((inst->given & (1u << P_M)) && !(inst->m > 0.0))
        report_init_error(info, INIT_ERR_OUT_OF_BOUNDS, P_M);
    /* The fallback rule is the same as R's: a missing, non-positive or NaN m becomes 1.0. */
    if (!(inst->given & (1u << P_M)) || !(inst->m > 0.0)) inst->m = 1.0;
    /* nf is not range-checked, and 0 makes the conductance reduce to gmin. */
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
    /* This is the branch voltage, p minus n, taken from the previous solution vector. */
    inst->v = V(inst, 0) - V(inst, 1);
    /* For example, m=2, nf=1, r=1000 and gmin=0 give g=0.002 S. A branch voltage of 1 V then gives
       i_op=0.002 A. */
    inst->g = inst->m * inst->nf / model->r + model->gmin;
    inst->cap = inst->m * model->c;
    /* i_op is recomputed on every eval, so a value written through model_access is overwritten. */
    inst->i_op = inst->g * inst->v;
    return 0;
}

static void model_load_residual_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_LOAD_RESIST, 0);
    /* The branch current leaves p and enters n, so the two rows receive equal and opposite
       amounts. */
    dst[inst->node_mapping[0]] += inst->g * inst->v;
    dst[inst->node_mapping[1]] -= inst->g * inst->v;
}

static void model_load_residual_react(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_LOAD_REACT, 0);
    observe_react_load_thread();
    /* The reactive residual is the charge cap*v, with the same sign pattern as the current. */
    dst[inst->node_mapping[0]] += inst->cap * inst->v;
    dst[inst->node_mapping[1]] -= inst->cap * inst->v;
}

static void model_write_jacobian_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_JAC_RESIST, 0);
    /* This is the conductance stamp: +g on the diagonal and -g off it, in the row-major entry
       order. */
    dst[0] = inst->g, dst[1] = -inst->g, dst[2] = -inst->g, dst[3] = inst->g;
}

static void model_write_jacobian_react(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_JAC_REACT, 0);
    /* The same pattern as the resistive stamp, using cap in place of g. */
    dst[0] = inst->cap, dst[1] = -inst->cap, dst[2] = -inst->cap, dst[3] = inst->cap;
}

#include "osdi_model.h"
