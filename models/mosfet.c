/* NMOS transistor shaped like a production compact model: four terminals,
 * series resistances to internal drain, source, gate and body nodes (each
 * collapsible when its resistance is zero), and a non-quasi-static channel cut
 * into KELMON_MOSFET_SEGMENTS segments between internal drain and source. Each
 * segment carries a charge-sheet (EKV) current between its two channel nodes;
 * every channel node holds inversion charge against the gate. Body junctions
 * to drain and source, overlap and depletion capacitances. Several hundred
 * model parameters, most of them inert fitting parameters as in real models,
 * declared ranges reported as set-up errors, and operating-point variables.
 *
 * KELMON_MOSFET_REPEAT=N repeats the channel's transcendental functions N
 * times so that a benchmark build costs what a compact model costs. */
#include "osdi_model.h"

#ifndef KELMON_MOSFET_SEGMENTS
/* This is the default segment count. The node and entry counts below grow linearly with it. */
#define KELMON_MOSFET_SEGMENTS 40
#endif
#ifndef KELMON_MOSFET_REPEAT
/* With the default of 0, expensive_sink does no work. */
#define KELMON_MOSFET_REPEAT 0
#endif
#define SEGMENTS KELMON_MOSFET_SEGMENTS
/* With 40 segments there are 39 channel nodes and 41 chain positions, counting internal drain and
   internal source. */
#define CHANNEL (SEGMENTS - 1)   /* channel nodes between internal drain and source */
#define POSITIONS (SEGMENTS + 1) /* internal drain, channel nodes, internal source */

/* Terminals come first (D, G, S, B), then the four internal nodes, then channel nodes numbered
   from N_C1 upward. */
enum { N_D, N_G, N_S, N_B, N_DI, N_SI, N_GI, N_BI, N_C1 };
/* With 40 segments this gives 8 + 39 = 47 nodes. */
#define NUM_NODES (N_C1 + CHANNEL)
#define NUM_TERMINALS 4
#define NUM_COLLAPSIBLE 4
#define NUM_STATES 0
/* Counted from the stamps below (checked when the library is loaded). */
#define NUM_RESIST (5 * CHANNEL + 24)
#define NUM_REACT (4 * CHANNEL + 14)
#define NUM_ENTRIES (6 * CHANNEL + 28)

/* Model parameters: the ones the physics uses, then inert fitting parameters. */
enum {
    P_VTH0, P_KP, P_N, P_TOX, P_CGDO, P_CGSO, P_CJ, P_JS, P_RD, P_RS, P_RG, P_RB, P_KT1, P_TNOM,
    NUM_PHYSICAL_MODEL_PARAMS
};
#define NUM_INERT_MODEL_PARAMS 506
/* Model ids therefore run from 0 to 519. The 506 inert ones start at id 14. */
#define NUM_MODEL_PARAMS (NUM_PHYSICAL_MODEL_PARAMS + NUM_INERT_MODEL_PARAMS)
/* Instance parameters follow the model parameters. */
enum { I_M, I_W, I_L, I_NF, I_AD, I_AS, I_RGATEMOD, NUM_PHYSICAL_INST_PARAMS };
#define NUM_INERT_INST_PARAMS 25
#define NUM_INST_PARAMS (NUM_PHYSICAL_INST_PARAMS + NUM_INERT_INST_PARAMS)
#define FIRST_INST NUM_MODEL_PARAMS
/* Instance ids run from 520 to 551, and opvar ids from 552 to 564 after them. */
#define NUM_PARAMS (NUM_MODEL_PARAMS + NUM_INST_PARAMS)
/* Operating-point variables, after the parameters. */
enum { O_IDS, O_GM, O_GDS, O_GMBS, O_VTH, O_VGS, O_VDS, O_VBS, O_CGG, O_QG, O_QB, O_BETA,
       O_REGION, O_COUNT };
#define NUM_OPVARS O_COUNT

typedef struct {
    double values[NUM_MODEL_PARAMS];
    /* This is a bitset with one bit per model parameter: 17 words for 520 ids. */
    uint32_t given[(NUM_MODEL_PARAMS + 31) / 32];
    double gmin;
    /* Compiled libraries keep a model-level copy of every instance parameter (a value set
     * on the model, for its instances to default to); access without the instance flag
     * hands it out. Nothing sets it here, so it reads 0 like theirs. */
    double inst_values[NUM_INST_PARAMS];
    /* NF and RGATEMOD are integers, so their model-level copies live here instead of in
       inst_values. */
    int32_t inst_nf, inst_rgatemod;
} Model;

typedef struct {
    double values[NUM_INST_PARAMS]; /* integer parameters live in the ints below */
    int32_t nf, rgatemod;
    /* A single word covers all 32 instance parameters. */
    uint32_t given[(NUM_INST_PARAMS + 31) / 32];
    double opvars[NUM_OPVARS];
    /* Region is kept outside opvars because the access routine must return a pointer to an int for
       it. */
    int32_t region; /* the integer operating-point variable */
    /* derived at set-up */
    double vt, vth, n, beta, cseg, g_d, g_s, g_g, g_b, is_d, is_s, c_jd, c_js, c_gdo, c_gso, c_b;
    /* eval results: residuals per node, Jacobian values in resistive/reactive order */
    double res_resist[NUM_NODES], res_react[NUM_NODES];
    /* These arrays are indexed through resist_at and react_at, so their order is the order of
       discovered entries, not the node order. */
    double jac_resist[NUM_RESIST], jac_react[NUM_REACT];
    /* This accumulates expensive_sink results across every eval. evaluate never clears it. */
    double sink;
    uint32_t node_mapping[NUM_NODES];
    bool collapsed[NUM_COLLAPSIBLE];
    OSDI03_POINTERS(NUM_ENTRIES, NUM_REACT)
} Instance;

/* declare_parameters fills this table at load, with parameters first and opvars after them. */
static OsdiParamOpvar params[NUM_PARAMS + NUM_OPVARS];
static OsdiJacobianEntry jacobian[NUM_ENTRIES];
/* The pair order fixes the meaning of collapsed[0..3] in derive: drain, source, gate, body. */
static OsdiNodePair collapsible[NUM_COLLAPSIBLE] = {
    {N_DI, N_D}, {N_SI, N_S}, {N_GI, N_G}, {N_BI, N_B}};
#define COLLAPSIBLE_PAIRS collapsible

/* ---- parameter table ------------------------------------------------------ */

typedef struct {
    const char *name, *units, *description;
    double fallback, lower; /* values must exceed lower (or reach it when inclusive) */
    bool bounded, inclusive;
} ParamInfo;

/* Fallback serves both as the default for an unset value and as the replacement for an
   out-of-range value. */
static const ParamInfo MODEL_INFO[NUM_PHYSICAL_MODEL_PARAMS] = {
    [P_VTH0] = {"VTH0", "V", "Long-channel threshold voltage at TNOM", 0.4, 0, false, false},
    [P_KP] = {"KP", "A/V^2", "Transconductance parameter (mobility times oxide capacitance)",
              3e-4, 0, true, false},
    [P_N] = {"N", "", "Subthreshold slope factor", 1.3, 1, true, true},
    [P_TOX] = {"TOX", "m", "Gate oxide thickness", 2e-9, 0, true, false},
    [P_CGDO] = {"CGDO", "F/m", "Gate-drain overlap capacitance per width", 3e-10, 0, true, true},
    [P_CGSO] = {"CGSO", "F/m", "Gate-source overlap capacitance per width", 3e-10, 0, true, true},
    [P_CJ] = {"CJ", "F/m^2", "Junction capacitance per area", 1e-3, 0, true, true},
    [P_JS] = {"JS", "A/m^2", "Junction saturation current density", 1e-6, 0, true, true},
    [P_RD] = {"RD", "Ohm", "Drain series resistance (0: none)", 20.0, 0, true, true},
    [P_RS] = {"RS", "Ohm", "Source series resistance (0: none)", 20.0, 0, true, true},
    [P_RG] = {"RG", "Ohm", "Gate resistance (0: none)", 5.0, 0, true, true},
    [P_RB] = {"RB", "Ohm", "Body resistance (0: none)", 100.0, 0, true, true},
    [P_KT1] = {"KT1", "V", "Temperature coefficient of the threshold voltage", -0.1, 0, false,
               false},
    [P_TNOM] = {"TNOM", "K", "Temperature at which parameters were extracted", 300.15, 0, true,
                false},
};

static const ParamInfo INST_INFO[NUM_PHYSICAL_INST_PARAMS] = {
    [I_M] = {"$mfactor", "", "Multiplicity factor", 1.0, 0, true, false},
    [I_W] = {"W", "m", "Channel width", 1e-6, 0, true, false},
    [I_L] = {"L", "m", "Channel length", 1e-7, 0, true, false},
    [I_NF] = {"NF", "", "Number of fingers", 1.0, 1, true, true},
    [I_AD] = {"AD", "m^2", "Drain junction area", 2e-13, 0, true, true},
    [I_AS] = {"AS", "m^2", "Source junction area", 2e-13, 0, true, true},
    [I_RGATEMOD] = {"RGATEMOD", "", "Gate resistance model (0: off, 1: on)", 1.0, 0, true, true},
};

static const ParamInfo OPVAR_INFO[NUM_OPVARS] = {
    [O_IDS] = {"ids", "A", "Drain current of the channel", 0, 0, false, false},
    [O_GM] = {"gm", "S", "Transconductance", 0, 0, false, false},
    [O_GDS] = {"gds", "S", "Output conductance", 0, 0, false, false},
    [O_GMBS] = {"gmbs", "S", "Body transconductance", 0, 0, false, false},
    [O_VTH] = {"vth", "V", "Threshold voltage", 0, 0, false, false},
    [O_VGS] = {"vgs", "V", "Internal gate-source voltage", 0, 0, false, false},
    [O_VDS] = {"vds", "V", "Internal drain-source voltage", 0, 0, false, false},
    [O_VBS] = {"vbs", "V", "Internal body-source voltage", 0, 0, false, false},
    [O_CGG] = {"cgg", "F", "Total gate capacitance", 0, 0, false, false},
    [O_QG] = {"qg", "C", "Total gate charge", 0, 0, false, false},
    [O_QB] = {"qb", "C", "Depletion charge of the body", 0, 0, false, false},
    [O_BETA] = {"beta", "A", "Specific current of one channel segment", 0, 0, false, false},
    [O_REGION] = {"region", "", "0: off (vgs below vth), 1: on", 0, 0, false, false},
};

/* Each buffer is 16 bytes, which holds names such as FIT505 and SA24 with room to spare. */
static char inert_names[NUM_INERT_MODEL_PARAMS + NUM_INERT_INST_PARAMS][16];
/* Each id gets a one-element name list. declare points the table entry at it. */
static char *name_slots[NUM_PARAMS + NUM_OPVARS][1];

static void declare(uint32_t id, const char *name, const char *units, const char *description,
                    uint32_t flags) {
    name_slots[id][0] = (char *)name;
    params[id] = (OsdiParamOpvar){name_slots[id], 0, (char *)description, (char *)units, flags, 0};
}

static void declare_parameters(void) {
    for (uint32_t i = 0; i < NUM_PHYSICAL_MODEL_PARAMS; ++i)
        declare(i, MODEL_INFO[i].name, MODEL_INFO[i].units, MODEL_INFO[i].description,
                REAL_MODEL);
    for (uint32_t k = 0; k < NUM_INERT_MODEL_PARAMS; ++k) {
        snprintf(inert_names[k], sizeof inert_names[k], "FIT%03u", k);
        /* Every third inert parameter (k = 0, 3, 6, …) is given units of V, and the rest are
           unitless. */
        declare(NUM_PHYSICAL_MODEL_PARAMS + k, inert_names[k], k % 3 ? "" : "V",
                "Fitting parameter without effect on this model", REAL_MODEL);
    }
    for (uint32_t i = 0; i < NUM_PHYSICAL_INST_PARAMS; ++i) {
        /* Only NF and RGATEMOD are declared as integers, matching the int32 fields in Model and
           Instance. */
        bool integer = i == I_NF || i == I_RGATEMOD;
        declare(FIRST_INST + i, INST_INFO[i].name, INST_INFO[i].units,
                INST_INFO[i].description, integer ? INT_INST : REAL_INST);
    }
    for (uint32_t k = 0; k < NUM_INERT_INST_PARAMS; ++k) {
        char *name = inert_names[NUM_INERT_MODEL_PARAMS + k];
        snprintf(name, 16, "SA%02u", k);
        declare(FIRST_INST + NUM_PHYSICAL_INST_PARAMS + k, name, "m",
                "Layout stress parameter without effect on this model", REAL_INST);
    }
    for (uint32_t i = 0; i < NUM_OPVARS; ++i)
        declare(NUM_PARAMS + i, OPVAR_INFO[i].name, OPVAR_INFO[i].units,
                OPVAR_INFO[i].description,
                i == O_REGION ? (PARA_KIND_OPVAR | PARA_TY_INT) : REAL_OPVAR);
}

static bool in_range(const ParamInfo *info, double value) {
    if (!info->bounded) return true;
    /* NaN fails both comparisons, so a bounded parameter set to NaN is reported. For N, with lower
       1 inclusive, 1.0 passes and 0.9 fails. */
    return info->inclusive ? value >= info->lower : value > info->lower;
}

static bool is_given(const uint32_t *given, uint32_t index) {
    /* For example, index 33 reads word 1, bit 1. */
    return (given[index / 32] >> (index % 32)) & 1u;
}

/* ---- Jacobian entries ----------------------------------------------------- */

/* Entry positions per (row, column), found by running the stamps once when the
 * library is loaded: the entry table can never disagree with what eval writes. */
static int16_t resist_at[NUM_NODES][NUM_NODES], react_at[NUM_NODES][NUM_NODES];
/* Holds the OR of the entry parts (resistive, reactive) stamped at each position during discovery. */
static uint8_t discovered[NUM_NODES][NUM_NODES];
static bool discovering;

static void stamp(double *values, int16_t (*at)[NUM_NODES], uint32_t part, uint32_t row,
                  uint32_t column, double value) {
    /* During discovery only the touched parts are recorded, and the values array is never written. */
    if (discovering) {
        discovered[row][column] |= (uint8_t)part;
        return;
    }
    /* Every row and column stamped here must also have been stamped during discovery. Otherwise
       its index is -1. */
    values[at[row][column]] += value;
}
#define STAMP_R(inst, r, c, v) stamp((inst)->jac_resist, resist_at, JACOBIAN_ENTRY_RESIST, r, c, v)
#define STAMP_C(inst, r, c, v) stamp((inst)->jac_react, react_at, JACOBIAN_ENTRY_REACT, r, c, v)

/* A two-terminal branch between nodes a and b: current i(Va - Vb) with slope g. */
static void branch(Instance *inst, double *residual, bool reactive, uint32_t a, uint32_t b,
                   double value, double slope, bool jacobian) {
    /* The value is added to node a and subtracted from node b. The Jacobian stamp is +slope on
       both diagonals and -slope off them. */
    residual[a] += value;
    residual[b] -= value;
    if (!jacobian) return;
    if (reactive) {
        STAMP_C(inst, a, a, slope), STAMP_C(inst, a, b, -slope);
        STAMP_C(inst, b, a, -slope), STAMP_C(inst, b, b, slope);
    } else {
        STAMP_R(inst, a, a, slope), STAMP_R(inst, a, b, -slope);
        STAMP_R(inst, b, a, -slope), STAMP_R(inst, b, b, slope);
    }
}

/* ---- physics -------------------------------------------------------------- */

static uint32_t chain_node(uint32_t position) {
    /* For example, position 0 maps to N_DI, position 40 maps to N_SI (with 40 segments), and
       position 1 maps to N_C1. */
    return position == 0 ? N_DI : position == POSITIONS - 1 ? N_SI : N_C1 + position - 1;
}

/* log(1 + e^x) and its slope, without overflow. */
static double softplus(double x, double *slope) {
    /* e lies in (0,1] for any finite x, so neither exp nor log1p overflows. At x = 0 the slope is
       0.5 and the value is log 2. */
    double e = exp(-fabs(x));
    *slope = x > 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
    return (x > 0 ? x : 0.0) + log1p(e);
}

static double expensive_sink(double x) {
    double acc = 0.0, slope;
    /* This adds REPEAT extra softplus calls per chain position, and their slopes are discarded. */
    for (int r = 0; r < KELMON_MOSFET_REPEAT; ++r)
        acc += softplus(x * (1.0 + r * kelmon_heavy_zero), &slope);
    return acc;
}

/* Normalised inversion level at each chain position and its slopes in the
 * position's own voltage, the gate and the body. */
typedef struct {
    double u[POSITIONS], f[POSITIONS], df_dv[POSITIONS], df_dg[POSITIONS], df_db[POSITIONS];
    double du_dv[POSITIONS], du_dg[POSITIONS], du_db[POSITIONS];
} Channel;

static void channel_levels(Instance *inst, const double *solve, Channel *ch) {
    double vg = V(inst, N_GI), vb = V(inst, N_BI), n = inst->n, vt = inst->vt;
    for (uint32_t p = 0; p < POSITIONS; ++p) {
        double v = V(inst, chain_node(p));
        /* This is the normalised overdrive at the position, measured against the body. A higher
           local voltage v lowers x, since n is positive. */
        double x = (vg - vb - inst->vth - n * (v - vb)) / (2.0 * n * vt);
        double s, u = softplus(x, &s);
        inst->sink += expensive_sink(x);
        ch->u[p] = u;
        /* The inversion level f is the square of u, so its slopes below are 2u times u's slopes. */
        ch->f[p] = u * u;
        /* dx/dv is -n/(2n vt), which reduces to -1/(2 vt). The gate slope is 1/(2n vt), and the
           body slope is (n-1)/(2n vt). */
        ch->du_dv[p] = -s / (2.0 * vt);
        ch->du_dg[p] = s / (2.0 * n * vt);
        ch->du_db[p] = s * (n - 1.0) / (2.0 * n * vt);
        ch->df_dv[p] = 2.0 * u * ch->du_dv[p];
        ch->df_dg[p] = 2.0 * u * ch->du_dg[p];
        ch->df_db[p] = 2.0 * u * ch->du_db[p];
    }
}

/* Segment j carries beta (F[j+1] - F[j]) from position j to j + 1. */
static void channel_currents(Instance *inst, const Channel *ch, bool jacobian) {
    double beta = inst->beta;
    for (uint32_t j = 0; j + 1 < POSITIONS; ++j) {
        uint32_t a = chain_node(j), b = chain_node(j + 1);
        /* The segment current runs from position j toward j+1. It is positive when the far end is
           more inverted. */
        double current = beta * (ch->f[j + 1] - ch->f[j]);
        inst->res_resist[a] += current;
        inst->res_resist[b] -= current;
        if (!jacobian) continue;
        /* These are the current's slopes in Va, Vb, the internal gate and the internal body. Only
           positions j and j+1 depend on their own voltages. */
        double d_a = -beta * ch->df_dv[j], d_b = beta * ch->df_dv[j + 1];
        double d_g = beta * (ch->df_dg[j + 1] - ch->df_dg[j]);
        double d_x = beta * (ch->df_db[j + 1] - ch->df_db[j]);
        uint32_t rows[2] = {a, b};
        /* Row a receives the slopes with a plus sign and row b with a minus sign, matching the
           residual signs above. */
        for (int side = 0; side < 2; ++side) {
            double sign = side == 0 ? 1.0 : -1.0;
            STAMP_R(inst, rows[side], a, sign * d_a);
            STAMP_R(inst, rows[side], b, sign * d_b);
            STAMP_R(inst, rows[side], N_GI, sign * d_g);
            STAMP_R(inst, rows[side], N_BI, sign * d_x);
        }
    }
}

/* Inversion charge at each position (half weight at the ends), mirrored on the gate. */
static double channel_charges(Instance *inst, const Channel *ch, bool jacobian) {
    /* scale*u is the inversion charge of a full segment. cseg is set in derive. */
    double scale = inst->cseg * 2.0 * inst->n * inst->vt, gate_charge = 0.0;
    for (uint32_t p = 0; p < POSITIONS; ++p) {
        /* Half weight at the two ends makes 41 positions carry 40 segments' worth of charge. */
        double weight = (p == 0 || p == POSITIONS - 1) ? 0.5 : 1.0;
        double q = weight * scale * ch->u[p];
        uint32_t node = chain_node(p);
        /* Charge leaves the channel node and appears with the opposite sign on the internal gate,
           so each position's contributions sum to zero. */
        inst->res_react[node] -= q;
        inst->res_react[N_GI] += q;
        gate_charge += q;
        if (!jacobian) continue;
        double dv = weight * scale * ch->du_dv[p], dg = weight * scale * ch->du_dg[p];
        double db = weight * scale * ch->du_db[p];
        STAMP_C(inst, node, node, -dv), STAMP_C(inst, node, N_GI, -dg);
        STAMP_C(inst, node, N_BI, -db);
        STAMP_C(inst, N_GI, node, dv), STAMP_C(inst, N_GI, N_GI, dg), STAMP_C(inst, N_GI, N_BI, db);
    }
    return gate_charge;
}

static void junction(Instance *inst, const double *solve, uint32_t drain_or_source, double is,
                     double gmin, bool jacobian) {
    /* The junction voltage is body minus drain or source. It is an ideal diode with gmin in
       parallel, added as a resistive branch. */
    double vt = inst->vt, v = V(inst, N_BI) - V(inst, drain_or_source);
    double e = exp(v / vt);
    branch(inst, inst->res_resist, false, N_BI, drain_or_source, is * (e - 1.0) + gmin * v,
           is * e / vt + gmin, jacobian);
}

static void record_operating_point(Instance *inst, const double *solve, const Channel *ch,
                                   double gate_charge) {
    double beta = inst->beta;
    double *op = inst->opvars;
    /* The terminal opvars come from the first segment only, meaning the current leaving internal
       drain into the first channel node. */
    op[O_IDS] = beta * (ch->f[1] - ch->f[0]);
    op[O_GM] = beta * (ch->df_dg[1] - ch->df_dg[0]);
    /* gds is the slope of that current in the drain voltage. Only f[0] depends on N_DI. */
    op[O_GDS] = -beta * ch->df_dv[0];
    op[O_GMBS] = beta * (ch->df_db[1] - ch->df_db[0]);
    op[O_VTH] = inst->vth;
    op[O_VGS] = V(inst, N_GI) - V(inst, N_SI);
    op[O_VDS] = V(inst, N_DI) - V(inst, N_SI);
    op[O_VBS] = V(inst, N_BI) - V(inst, N_SI);
    /* Total gate capacitance is the overlap and body capacitances plus each position's weighted
       charge slope in the gate voltage. */
    double cgg = inst->c_gdo + inst->c_gso + inst->c_b;
    double scale = inst->cseg * 2.0 * inst->n * inst->vt;
    for (uint32_t p = 0; p < POSITIONS; ++p)
        cgg += ((p == 0 || p == POSITIONS - 1) ? 0.5 : 1.0) * scale * ch->du_dg[p];
    op[O_CGG] = cgg;
    op[O_QB] = inst->c_b * (V(inst, N_GI) - V(inst, N_BI));
    op[O_QG] = gate_charge + op[O_QB] + inst->c_gdo * (V(inst, N_GI) - V(inst, N_DI)) +
               inst->c_gso * (V(inst, N_GI) - V(inst, N_SI));
    op[O_BETA] = beta;
    /* Region is 1 when vgs strictly exceeds vth. Equality counts as off. */
    inst->region = op[O_VGS] > inst->vth ? 1 : 0;
}

static void evaluate(Instance *inst, const Model *model, const double *solve, uint32_t flags) {
    /* Discovery forces both Jacobians on, so every stamp is recorded whatever the flags. */
    bool resist_jac = discovering || (flags & CALC_RESIST_JACOBIAN);
    bool react_jac = discovering || (flags & CALC_REACT_JACOBIAN);
    /* These buffers are cleared on each call because branch and stamp accumulate with +=. */
    memset(inst->res_resist, 0, sizeof inst->res_resist);
    memset(inst->res_react, 0, sizeof inst->res_react);
    memset(inst->jac_resist, 0, sizeof inst->jac_resist);
    memset(inst->jac_react, 0, sizeof inst->jac_react);
    Channel ch;
    channel_levels(inst, solve, &ch);
    channel_currents(inst, &ch, resist_jac);
    double gate_charge = channel_charges(inst, &ch, react_jac);
    const struct { uint32_t outer, inner; double g; } series[] = {
        {N_D, N_DI, inst->g_d}, {N_S, N_SI, inst->g_s}, {N_G, N_GI, inst->g_g},
        {N_B, N_BI, inst->g_b}};
    /* A collapsed series resistor has g equal to 0. Its branch still stamps, so the entry layout
       stays the same whatever the parameters. */
    for (int k = 0; k < 4; ++k) {
        double v = V(inst, series[k].outer) - V(inst, series[k].inner);
        branch(inst, inst->res_resist, false, series[k].outer, series[k].inner, series[k].g * v,
               series[k].g, resist_jac);
    }
    /* Both junctions use the model's gmin, which model_setup_model reads from the simulator. */
    junction(inst, solve, N_DI, inst->is_d, model->gmin, resist_jac);
    junction(inst, solve, N_SI, inst->is_s, model->gmin, resist_jac);
    const struct { uint32_t a, b; double c; } capacitors[] = {
        {N_GI, N_DI, inst->c_gdo}, {N_GI, N_SI, inst->c_gso}, {N_GI, N_BI, inst->c_b},
        {N_BI, N_DI, inst->c_jd}, {N_BI, N_SI, inst->c_js}};
    for (int k = 0; k < 5; ++k) {
        double v = V(inst, capacitors[k].a) - V(inst, capacitors[k].b);
        branch(inst, inst->res_react, true, capacitors[k].a, capacitors[k].b,
               capacitors[k].c * v, capacitors[k].c, react_jac);
    }
    /* Opvars are refreshed only when CALC_OP is set. Otherwise they keep their earlier values. */
    if (flags & CALC_OP) record_operating_point(inst, solve, &ch, gate_charge);
}

/* ---- OSDI routines -------------------------------------------------------- */

static void *model_copy_of(Model *model, uint32_t k) {
    /* These are the model-level copies, which nothing here writes, so reading them gives 0. */
    if (k == I_NF) return &model->inst_nf;
    if (k == I_RGATEMOD) return &model->inst_rgatemod;
    return &model->inst_values[k];
}

static void *model_access(void *inst_ptr, void *model_ptr, uint32_t id, uint32_t flags) {
    Model *model = model_ptr;
    Instance *inst = inst_ptr;
    note(EV_ACCESS, id | (flags << 16));
    bool set = flags & ACCESS_FLAG_SET;
    /* Model parameters map straight into values, and a write marks their given bit. */
    if (id < FIRST_INST) {
        if (set) model->given[id / 32] |= 1u << (id % 32);
        return &model->values[id];
    }
    if (id < NUM_PARAMS) {
        uint32_t k = id - FIRST_INST;
        /* Without the instance flag, even a write goes to the model copy and marks no given bit. */
        if (!(flags & ACCESS_FLAG_INSTANCE)) return model_copy_of(model, k);
        if (set) inst->given[k / 32] |= 1u << (k % 32);
        if (k == I_NF) return &inst->nf;
        if (k == I_RGATEMOD) return &inst->rgatemod;
        return &inst->values[k];
    }
    /* Opvars are read-only: any write to an opvar id, or any id past the table, returns NULL. */
    if (id == NUM_PARAMS + O_REGION && !set) return &inst->region;
    if (id < NUM_PARAMS + NUM_OPVARS && !set) return &inst->opvars[id - NUM_PARAMS];
    return NULL;
}

static void model_setup_model(void *handle, void *model_ptr, OsdiSimParas *paras,
                              OsdiInitInfo *info) {
    (void)handle;
    Model *model = model_ptr;
    observe_setup_thread();
    note(EV_SETUP_MODEL, model->given[0]);
    MODEL_LOG("setup_model");
    for (uint32_t i = 0; i < NUM_PHYSICAL_MODEL_PARAMS; ++i) {
        /* An unset parameter takes its fallback. A set but out-of-range one is reported with its
           id and then replaced by the fallback. */
        if (!is_given(model->given, i)) {
            model->values[i] = MODEL_INFO[i].fallback;
        } else if (!in_range(&MODEL_INFO[i], model->values[i])) {
            report_init_error(info, INIT_ERR_OUT_OF_BOUNDS, i);
            model->values[i] = MODEL_INFO[i].fallback;
        }
    }
    /* Inert parameters get no range check, and an unset one reads as 0. */
    for (uint32_t i = NUM_PHYSICAL_MODEL_PARAMS; i < NUM_MODEL_PARAMS; ++i)
        if (!is_given(model->given, i)) model->values[i] = 0.0;
    /* The fallback passed for gmin is 1e-12. */
    model->gmin = sim_param(paras, "gmin", 1e-12);
}

/* Instance parameter k as a double, integers included. */
static double inst_value(const Instance *inst, uint32_t k) {
    /* The integer parameters are widened to double so that in_range can test them like the rest. */
    return k == I_NF ? inst->nf : k == I_RGATEMOD ? inst->rgatemod : inst->values[k];
}

static void set_inst_value(Instance *inst, uint32_t k, double value) {
    /* The cast truncates toward zero. */
    if (k == I_NF)
        inst->nf = (int32_t)value;
    else if (k == I_RGATEMOD)
        inst->rgatemod = (int32_t)value;
    else
        inst->values[k] = value;
}

static void derive(Instance *inst, const Model *model, double temperature) {
    const double *mp = model->values;
    /* The effective width is W times the number of fingers. With the defaults, W = 1e-6 and L =
       1e-7 give w/l = 10. */
    double m = inst->values[I_M], w = inst->values[I_W] * inst->nf, l = inst->values[I_L];
    double cox = 3.453e-11 / mp[P_TOX];
    /* vt is the thermal voltage kT/q at the instance temperature in kelvin. */
    inst->vt = 1.380649e-23 * temperature / 1.602176634e-19;
    /* At temperature equal to TNOM, vth equals VTH0 exactly. At twice TNOM, with KT1 = -0.1, vth
       equals VTH0 minus 0.1 V. */
    inst->vth = mp[P_VTH0] + mp[P_KT1] * (temperature / mp[P_TNOM] - 1.0);
    inst->n = mp[P_N];
    /* This is the specific current per segment. It scales with SEGMENTS because each segment is
       1/SEGMENTS of L long. */
    inst->beta = 2.0 * inst->n * mp[P_KP] * (w / l) * SEGMENTS * inst->vt * inst->vt * m;
    inst->cseg = cox * w * l * m / SEGMENTS;
    inst->c_b = 0.2 * cox * w * l * m;
    inst->c_gdo = mp[P_CGDO] * w * m;
    inst->c_gso = mp[P_CGSO] * w * m;
    inst->is_d = mp[P_JS] * inst->values[I_AD] * m;
    inst->is_s = mp[P_JS] * inst->values[I_AS] * m;
    inst->c_jd = mp[P_CJ] * inst->values[I_AD] * m;
    inst->c_js = mp[P_CJ] * inst->values[I_AS] * m;
    /* The gate resistor is used only when RGATEMOD is nonzero and RG is nonzero. Otherwise
       internal gate and gate collapse. */
    bool gate_resistor = inst->rgatemod != 0 && mp[P_RG] != 0.0;
    inst->collapsed[0] = mp[P_RD] == 0.0;
    inst->collapsed[1] = mp[P_RS] == 0.0;
    inst->collapsed[2] = !gate_resistor;
    inst->collapsed[3] = mp[P_RB] == 0.0;
    /* A zero conductance for a collapsed pair keeps the later branch stamps harmless while the
       entries remain. */
    inst->g_d = inst->collapsed[0] ? 0.0 : m / mp[P_RD];
    inst->g_s = inst->collapsed[1] ? 0.0 : m / mp[P_RS];
    inst->g_g = inst->collapsed[2] ? 0.0 : m / mp[P_RG];
    inst->g_b = inst->collapsed[3] ? 0.0 : m / mp[P_RB];
}

static void model_setup_instance(void *handle, void *inst_ptr, void *model_ptr, double temperature,
                                 uint32_t num_terminals, OsdiSimParas *paras, OsdiInitInfo *info) {
    (void)handle, (void)paras;
    Instance *inst = inst_ptr;
    note(EV_SETUP_INSTANCE, inst->given[0]);
    OBSERVE(kelmon_test_last_temperature, temperature);
    OBSERVE(kelmon_test_last_num_terminals, num_terminals);
    /* Instance parameters follow the same rule as the model's, but errors are reported with the
       global id FIRST_INST + k. */
    for (uint32_t k = 0; k < NUM_PHYSICAL_INST_PARAMS; ++k) {
        if (!is_given(inst->given, k)) {
            set_inst_value(inst, k, INST_INFO[k].fallback);
        } else if (!in_range(&INST_INFO[k], inst_value(inst, k))) {
            report_init_error(info, INIT_ERR_OUT_OF_BOUNDS, FIRST_INST + k);
            set_inst_value(inst, k, INST_INFO[k].fallback);
        }
    }
    /* derive reads the model values, so model_setup_model must already have run for this model. */
    derive(inst, model_ptr, temperature);
}

static uint32_t model_eval(void *handle, void *inst_ptr, void *model_ptr, OsdiSimInfo *info) {
    (void)handle;
    Instance *inst = inst_ptr;
    note(EV_EVAL, info->flags);
    observe_eval_thread();
    OBSERVE(kelmon_test_last_eval_flags, info->flags);
    evaluate(inst, model_ptr, info->prev_solve, info->flags);
    return 0;
}

static void model_load_residual_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_LOAD_RESIST, 0);
    /* Each internal residual is added at the engine index that node_mapping gives for that node. */
    for (uint32_t j = 0; j < NUM_NODES; ++j) dst[inst->node_mapping[j]] += inst->res_resist[j];
}

static void model_load_residual_react(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    Instance *inst = inst_ptr;
    note(EV_LOAD_REACT, 0);
    for (uint32_t j = 0; j < NUM_NODES; ++j) dst[inst->node_mapping[j]] += inst->res_react[j];
}

static void model_write_jacobian_resist(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    note(EV_JAC_RESIST, 0);
    /* Values are copied in the compact order that discover_entries assigned to resistive entries. */
    memcpy(dst, ((Instance *)inst_ptr)->jac_resist, sizeof(double) * NUM_RESIST);
}

static void model_write_jacobian_react(void *inst_ptr, void *model_ptr, double *dst) {
    (void)model_ptr;
    note(EV_JAC_REACT, 0);
    memcpy(dst, ((Instance *)inst_ptr)->jac_react, sizeof(double) * NUM_REACT);
}

/* Runs every stamp once and lays the entries out row by row; a count that
 * disagrees with the constants above would make the descriptor lie. */
static void discover_entries(void) {
    static Model model;
    static Instance inst;
    static double solve[NUM_NODES + 1];
    /* An identity mapping lets V read solve directly by node index. */
    for (uint32_t j = 0; j < NUM_NODES; ++j) inst.node_mapping[j] = j;
    /* Nonzero n and vt keep channel_levels' divisions finite. The values themselves do not matter
       during discovery. */
    inst.n = inst.vt = 1.0;
    discovering = true;
    /* Flags of 0 skip the operating-point record, and discovering forces every stamp. */
    evaluate(&inst, &model, solve, 0);
    discovering = false;
    uint32_t entries = 0, resist = 0, react = 0;
    for (uint32_t r = 0; r < NUM_NODES; ++r) {
        for (uint32_t c = 0; c < NUM_NODES; ++c) {
            uint8_t parts = discovered[r][c];
            /* Positions never stamped keep -1. */
            resist_at[r][c] = react_at[r][c] = -1;
            if (parts == 0) continue;
            /* The guard stops writing at the table size, so a bad count reaches the abort below
               instead of overrunning jacobian. */
            if (entries < NUM_ENTRIES) jacobian[entries] = (OsdiJacobianEntry){{r, c}, 0, parts};
            entries += 1;
            /* Resistive and reactive indices are counted separately, each in row-major order over
               the entries that carry that part. */
            if (parts & JACOBIAN_ENTRY_RESIST) resist_at[r][c] = (int16_t)resist++;
            if (parts & JACOBIAN_ENTRY_REACT) react_at[r][c] = (int16_t)react++;
        }
    }
    /* Any mismatch with the declared constants stops the process at load, with the counts printed. */
    if (entries != NUM_ENTRIES || resist != NUM_RESIST || react != NUM_REACT) {
        fprintf(stderr, "mosfet model: %u/%u/%u entries, declared %u/%u/%u\n", entries, resist,
                react, NUM_ENTRIES, NUM_RESIST, NUM_REACT);
        abort();
    }
}

/* This runs at load with constructor priority 150. Parameter names and entry positions must exist
   before any descriptor use or eval. */
__attribute__((constructor(150))) static void build_tables(void) {
    declare_parameters();
    discover_entries();
}

#include "osdi_model.h"
