/* Diode with series resistance (collapsible to the anode), a bulk node
 * (collapsible to ground), charge and two states; KELMON_DIODE_REPEAT=N repeats
 * its exponential N times to cost like a compact model. */
#include "osdi_model.h"

#ifndef KELMON_DIODE_REPEAT
/* Defaults to 0, so diode_exp does no extra work unless the build sets a value. */
#define KELMON_DIODE_REPEAT 0
#endif
#define NUM_NODES 4 /* anode, cathode, inner anode, bulk */
#define NUM_TERMINALS 2
#define NUM_COLLAPSIBLE 2
#define NUM_STATES 2
#define NUM_RESIST 10
#define NUM_REACT 4
/* The parameter ids are also bit positions in the given masks and the cases in model_access. P_IS
   through P_RB must stay in the order of the defaults and fields arrays in model_setup_model. */
enum { P_IS, P_N, P_RS, P_CJ0, P_TT, P_GL, P_RB, P_AREA, P_BULK_GROUNDED, P_ID, NUM_PARAMS };

typedef struct {
    double is, n, rs, cj0, tt, gl, rb;
    double gmin;
    uint32_t given;
} Model;

typedef struct {
    double area;
    int32_t bulk_grounded;
    uint32_t given;
    uint32_t state_idx[NUM_STATES]; /* where the host's state arrays hold our states */
    double id_op;
    double vt;
    double grs, i_rs, gd, i_d, cq, q_d, i_l, i_rb, g_rb;
    double heavy_sink;
    uint32_t node_mapping[NUM_NODES];
    bool collapsed[NUM_COLLAPSIBLE];
    OSDI03_POINTERS(10, 4)
} Instance;
#define STATE_INDEX_OFFSET offsetof(Instance, state_idx)

static OsdiParamOpvar params[NUM_PARAMS] = {
    PARAM("Is", REAL_MODEL), PARAM("N", REAL_MODEL),   PARAM("Rs", REAL_MODEL),
    PARAM("Cj0", REAL_MODEL), PARAM("Tt", REAL_MODEL), PARAM("Gl", REAL_MODEL),
    PARAM("Rb", REAL_MODEL), PARAM("area", REAL_INST), PARAM("bulk_grounded", INT_INST),
    PARAM("id", REAL_OPVAR),
};

static OsdiNode nodes[NUM_NODES] = {VOLTAGE_NODE("a"), VOLTAGE_NODE("c"), VOLTAGE_NODE("ai"),
                                     VOLTAGE_NODE("b")};
#define NODE_RECORDS nodes

/* These are the ten resistive entries, in the order model_write_jacobian_resist writes its values.
   The four RES_REA entries, for the diode between inner anode 2 and cathode 1, are also reactive,
   in the order model_write_jacobian_react writes cq, -cq, -cq, cq. */
static OsdiJacobianEntry jacobian[] = {
    {{0, 0}, 0, RES},     {{0, 2}, 0, RES},     {{2, 0}, 0, RES}, {{2, 2}, 0, RES_REA},
    {{2, 1}, 0, RES_REA}, {{1, 2}, 0, RES_REA}, {{1, 1}, 0, RES_REA}, {{1, 3}, 0, RES},
    {{3, 1}, 0, RES},     {{3, 3}, 0, RES},
};
/* The inner anode merges into the anode and the bulk into ground. The collapsed[] flags set in
   model_setup_instance follow this order. */
static OsdiNodePair collapsible[NUM_COLLAPSIBLE] = {{2, 0}, {3, OSDI_GROUND_NODE}};
#define COLLAPSIBLE_PAIRS collapsible

static void *model_access(void *inst_ptr, void *model_ptr, uint32_t id, uint32_t flags) {
    Model *model = model_ptr;
    Instance *inst = inst_ptr;
    note(EV_ACCESS, id | (flags << 16));
    /* Only an access with ACCESS_FLAG_SET marks the id as given. The flag, not the id, chooses
       between the instance mask and the model mask, and set-up later uses these masks to decide
       which defaults to skip. */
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
    /* Bit k of given matches defaults[k] and fields[k]. For example, a model with only Rs set
       (given = 1<<2) keeps its Rs and takes every other default. */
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
    /* This is the thermal voltage kT/q. At 300 K it comes to about 0.02585 V. */
    inst->vt = 1.380649e-23 * temperature / 1.602176634e-19;
    /* The collapse flags are decided per instance here and read by model_eval. A zero Rs collapses
       the inner anode, and grs is then never computed as area/0. */
    inst->collapsed[0] = model->rs == 0.0;
    inst->collapsed[1] = inst->bulk_grounded != 0;
}

static double diode_exp(Instance *inst, double x) {
    double acc = 0.0;
    /* The repeated exponentials only add cost. Their sum is stored in heavy_sink and does not
       affect the result, which is always exp(x). */
    for (int r = 0; r < KELMON_DIODE_REPEAT; ++r) acc += exp(x * (1.0 + r * kelmon_heavy_zero));
    inst->heavy_sink = acc;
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
    /* With the inner anode collapsed, the series conductance is 0, so i_rs and the grs Jacobian
       entries are 0. */
    inst->grs = inst->collapsed[0] ? 0.0 : inst->area / model->rs;
    inst->i_rs = inst->grs * (va - vai);
    double vd = vai - vc, nvt = model->n * inst->vt;
    double e = diode_exp(inst, vd / nvt);
    /* The diode current scales with area. For example, with area 1, Is 1e-14 and vd/nvt = 20, e ≈
       4.85e8 and id_raw ≈ 4.85e-6 A. */
    double id_raw = inst->area * model->is * (e - 1.0);
    double gd_raw = inst->area * model->is * e / nvt;
    inst->i_d = id_raw + model->gmin * vd;
    inst->gd = gd_raw + model->gmin;
    /* The charge combines a linear capacitance term and a transit-time term. cq is its derivative
       with respect to vd. */
    inst->q_d = inst->area * model->cj0 * vd + model->tt * id_raw;
    inst->cq = inst->area * model->cj0 + model->tt * gd_raw;
    inst->i_l = model->gl * (vc - vx);
    inst->g_rb = 1.0 / model->rb;
    inst->i_rb = inst->g_rb * vx;
    inst->id_op = inst->i_d;
    /* States are written only when the host supplies next_state. State 0 is the charge and state 1
       is the diode current. */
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
    /* Each branch current is added at one node and subtracted at the other. The exception is i_rb,
       which flows from the bulk to ground and appears only at node 3. */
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
    /* The values follow the jacobian[] order exactly. memcpy writes all ten, so dst must hold
       NUM_RESIST doubles. */
    const double values[NUM_RESIST] = {grs, -grs, -grs, grs + gd, -gd, -gd, gd + gl, -gl, -gl,
                                       gl + inst->g_rb};
    memcpy(dst, values, sizeof values);
}

static void model_write_jacobian_react(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_JAC_REACT, 0);
    dst[0] = inst->cq, dst[1] = -inst->cq, dst[2] = -inst->cq, dst[3] = inst->cq;
}

#include "osdi_model.h"
