/*
 * The OSDI 0.3, 0.4 and 0.5 binary interfaces as kelmon sees them: records, byte
 * layout and flag constants of compiled device-model libraries (64-bit
 * little-endian).
 *
 * Written for kelmon from the interface's published field layout. It is plain
 * C so that the hand-written model libraries of the test suite use the very
 * same declarations the engine reads them with; the layout checks below make
 * any drift a compile error on both sides.
 */
#ifndef KELMON_OSDI_ABI_H
#define KELMON_OSDI_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Picks the assertion keyword of each language, so every layout check below compiles in both C and
   C++. */
#define KELMON_STATIC_ASSERT static_assert
extern "C" {
#else
#include <stdbool.h>
/* stdbool.h supplies bool in C for OsdiNode's is_flow. */
#define KELMON_STATIC_ASSERT _Static_assert
#endif

/* Parameter flag word: type in the low two bits, kind in the top two. */
#define PARA_TY_MASK 3u
/* Example: flags 0x40000001 give 0x40000001 & 3 = 1, an integer, and 0x40000001 & 0xC0000000 =
   0x40000000, an instance parameter. */
#define PARA_TY_REAL 0u
#define PARA_TY_INT 1u
#define PARA_TY_STR 2u
#define PARA_KIND_MASK 0xC0000000u
#define PARA_KIND_MODEL 0u
#define PARA_KIND_INST 0x40000000u
#define PARA_KIND_OPVAR 0x80000000u

/* Separate bits, so one entry can be resistive and reactive at once; the loader tests each bit on
   its own. */
#define JACOBIAN_ENTRY_RESIST 4u
#define JACOBIAN_ENTRY_REACT 8u

#define ACCESS_FLAG_SET 1u
#define ACCESS_FLAG_INSTANCE 4u

/* Single bits meant to be ORed together: a resistive residual with its Jacobian is 1 | 4 = 5. The
   analysis bits sit at bits 11, 12, 13 and 15. */
#define CALC_RESIST_RESIDUAL 1u
#define CALC_REACT_RESIDUAL 2u
#define CALC_RESIST_JACOBIAN 4u
#define CALC_REACT_JACOBIAN 8u
#define CALC_NOISE 16u
#define CALC_OP 32u
#define CALC_RESIST_LIM_RHS 64u
#define CALC_REACT_LIM_RHS 128u
#define ENABLE_LIM 256u
#define INIT_LIM 512u
#define ANALYSIS_DC 0x800u
#define ANALYSIS_AC 0x1000u
#define ANALYSIS_TRAN 0x2000u
#define ANALYSIS_STATIC 0x8000u

/* What eval returns: the model limited a voltage (the iteration has not converged),
 * or it ran $fatal, $finish or $stop. */
#define EVAL_RET_FLAG_LIM 1u
/* Also single bits, so one eval return can carry several. */
#define EVAL_RET_FLAG_FATAL 2u
#define EVAL_RET_FLAG_FINISH 4u
#define EVAL_RET_FLAG_STOP 8u

/* Since 0.5: the first and the last step of a transient run. */
#define CALC_INITIAL_STEP (1u << 17)
/* Bits 17 and 18 (0x20000 and 0x40000), above every bit defined earlier. */
#define CALC_FINAL_STEP (1u << 18)

/* Module flags (0.5): what a module needs from its host. */
#define MODULE_USES_ABSTIME 1u
/* The loader refuses modules with HIDDEN_STATE, NEEDS_INITIAL_STEP or NEEDS_FINAL_STEP;
   USES_ABSTIME and IS_COMPACT are not tested there. */
#define MODULE_HAS_HIDDEN_STATE 2u
#define MODULE_NEEDS_INITIAL_STEP 4u
#define MODULE_NEEDS_FINAL_STEP 8u
#define MODULE_IS_COMPACT 16u

/* Noise source types (0.5). */
#define NOISE_WHITE 0u
#define NOISE_FLICKER 1u
#define NOISE_TABLE 2u

/* What a nature reference points at (0.5): nothing, a nature, or the flow or the
 * potential nature of a discipline. */
#define NATREF_NONE 0u
#define NATREF_NATURE 1u
#define NATREF_DISCIPLINE_FLOW 2u
#define NATREF_DISCIPLINE_POTENTIAL 3u
/* All ones; the loader skips the bound-step range check when bound_step_offset holds this value. */
#define OSDI_NO_INDEX 0xFFFFFFFFu

/* OsdiInitError codes: a parameter outside its declared range (payload: its id). */
#define INIT_ERR_OUT_OF_BOUNDS 1u

/* Collapsible-pair member that stands for the ground node. */
#define OSDI_GROUND_NODE 0xFFFFFFFFu

/* Node indices into the module's node list; a member equal to OSDI_GROUND_NODE is out of range,
   and the loader's node tables skip it. */
typedef struct OsdiNodePair {
    uint32_t node_1;
    uint32_t node_2;
} OsdiNodePair;

/* react_ptr_off is a byte offset into the instance block, checked only for entries carrying
   JACOBIAN_ENTRY_REACT, and only for 0.3. */
typedef struct OsdiJacobianEntry {
    OsdiNodePair nodes;
    uint32_t react_ptr_off;
    uint32_t flags;
} OsdiJacobianEntry;

/* Three pointers (24 bytes) and four 32-bit offsets (16) put is_flow at byte 40; padding rounds
   the record to 48. */
typedef struct OsdiNode {
    char *name;
    char *units;
    char *residual_units;
    uint32_t resist_residual_off;
    uint32_t react_residual_off;
    uint32_t resist_limit_rhs_off;
    uint32_t react_limit_rhs_off;
    bool is_flow;
} OsdiNode;

/* name points to num_alias + 1 strings, the primary name first. A 4-byte pad after num_alias puts
   description at 16, units at 24 and flags at 32, for 40 bytes in all. */
typedef struct OsdiParamOpvar {
    char **name;
    uint32_t num_alias;
    char *description;
    char *units;
    uint32_t flags;
    uint32_t len;
} OsdiParamOpvar;

typedef struct OsdiNoiseSource {
    char *name;
    OsdiNodePair nodes;
} OsdiNoiseSource;

/* names and vals are parallel arrays; four pointers make 32 bytes. */
typedef struct OsdiSimParas {
    char **names;
    double *vals;
    char **names_str;
    char **vals_str;
} OsdiSimParas;

/* flags takes the CALC_ and ANALYSIS_ bits. After flags at 64, four bytes of padding put dt at 72
   and the size at 80. */
typedef struct OsdiSimInfo {
    OsdiSimParas paras;
    double abstime;
    double *prev_solve;
    double *prev_state;
    double *next_state;
    uint32_t flags;
    double dt; /* since 0.5; older libraries never read past flags */
} OsdiSimInfo;

typedef struct OsdiInitError {
    uint32_t code;
    uint32_t parameter_id;
} OsdiInitError;

/* errors follows four bytes of flags and four of num_errors at 8; entity_seed at 16 is padded to a
   24-byte record. */
typedef struct OsdiInitInfo {
    uint32_t flags;
    uint32_t num_errors;
    OsdiInitError *errors;
    uint32_t entity_seed; /* since 0.5: seeds the model's random functions */
} OsdiInitInfo;

/* The types of the descriptor's function fields; resolve_fallback converts a looked-up export to
   one of these by the field's type. */
typedef void *(*OsdiAccessFn)(void *inst, void *model, uint32_t id, uint32_t flags);
typedef void (*OsdiSetupModelFn)(void *handle, void *model, OsdiSimParas *sim_params,
                                 OsdiInitInfo *res);
typedef void (*OsdiSetupInstanceFn)(void *handle, void *inst, void *model, double temperature,
                                    uint32_t num_terminals, OsdiSimParas *sim_params,
                                    OsdiInitInfo *res);
typedef uint32_t (*OsdiEvalFn)(void *handle, void *inst, void *model, OsdiSimInfo *info);
typedef void (*OsdiLoadNoiseFn)(void *inst, void *model, double freq, double *noise_dens);
typedef void (*OsdiLoadVectorFn)(void *inst, void *model, double *dst);
typedef void (*OsdiLoadSpiceRhsDcFn)(void *inst, void *model, double *dst, double *prev_solve);
typedef void (*OsdiLoadSpiceRhsTranFn)(void *inst, void *model, double *dst, double *prev_solve,
                                       double alpha);
typedef void (*OsdiLoadJacobianFn)(void *inst, void *model);
typedef void (*OsdiLoadJacobianScaledFn)(void *inst, void *model, double alpha);
typedef uint32_t (*OsdiGivenFlagFn)(void *block, uint32_t id);
typedef void (*OsdiLoadJacobianOffsetFn)(void *inst, void *model, size_t offset);
/* The type of the value held by a library's osdi_log variable, which the loader replaces with
   discard_model_log. */
typedef void (*OsdiLogFn)(void *handle, char *msg, uint32_t lvl);
typedef void (*OsdiLoadNoiseParamsFn)(void *inst, void *model, double *power, double *exponent);
typedef void (*OsdiAcceptFn)(void *inst, void *model, OsdiSimInfo *info);

/* ref_type takes one of the NATREF_ values; index is read together with it. */
typedef struct OsdiNatureRef {
    uint32_t ref_type;
    uint32_t index;
} OsdiNatureRef;

/* Library-wide tables (OSDI_NATURES, OSDI_DISCIPLINES; 0.5). Only the leading
 * fields are read; the rest describe attributes kelmon has no use for. */
typedef struct OsdiNature {
    char *name;
    uint32_t parent_type;
    uint32_t parent;
    uint32_t ddt;
    uint32_t idt;
    uint32_t attr_start;
    uint32_t num_attr;
} OsdiNature;

/* unread pads the record to 40 bytes, so an array of them has the library's stride even though
   only the leading fields are read. */
typedef struct OsdiDiscipline {
    char *name;
    uint32_t flow;
    uint32_t potential;
    uint32_t domain;
    uint32_t unread[5];
} OsdiDiscipline;

/* The loader refuses any module with a nonzero absdelay_count, so these records are never read
   during a load. */
typedef struct OsdiAbsdelay {
    uint32_t y_node;
    uint32_t z_node;
    uint32_t td_offset;
    uint32_t maxdelay_offset;
} OsdiAbsdelay;

/* The fields OSDI 0.3 and 0.4 descriptors share, in their order. */
#define OSDI_DESCRIPTOR_SHARED_FIELDS             \
    char *name;                                   \
    uint32_t num_nodes;                           \
    uint32_t num_terminals;                       \
    OsdiNode *nodes;                              \
    uint32_t num_jacobian_entries;                \
    OsdiJacobianEntry *jacobian_entries;          \
    uint32_t num_collapsible;                     \
    OsdiNodePair *collapsible;                    \
    uint32_t collapsed_offset;                    \
    OsdiNoiseSource *noise_sources;               \
    uint32_t num_noise_src;                       \
    uint32_t num_params;                          \
    uint32_t num_instance_params;                 \
    uint32_t num_opvars;                          \
    OsdiParamOpvar *param_opvar;                  \
    uint32_t node_mapping_offset;                 \
    uint32_t jacobian_ptr_resist_offset;          \
    uint32_t num_states;                          \
    uint32_t state_idx_off;                       \
    uint32_t bound_step_offset;                   \
    uint32_t instance_size;                       \
    uint32_t model_size;                          \
    OsdiAccessFn access;                          \
    OsdiSetupModelFn setup_model;                 \
    OsdiSetupInstanceFn setup_instance;           \
    OsdiEvalFn eval;                              \
    OsdiLoadNoiseFn load_noise;                   \
    OsdiLoadVectorFn load_residual_resist;        \
    OsdiLoadVectorFn load_residual_react;         \
    OsdiLoadVectorFn load_limit_rhs_resist;       \
    OsdiLoadVectorFn load_limit_rhs_react;        \
    OsdiLoadSpiceRhsDcFn load_spice_rhs_dc;       \
    OsdiLoadSpiceRhsTranFn load_spice_rhs_tran;   \
    OsdiLoadJacobianFn load_jacobian_resist;      \
    OsdiLoadJacobianScaledFn load_jacobian_react; \
    OsdiLoadJacobianScaledFn load_jacobian_tran;

/* The shared block ends at 0xF0; two pointers, two counts, two pointers, num_inputs with padding
   and three more pointers bring it to 312 bytes. */
typedef struct OsdiDescriptor {
    OSDI_DESCRIPTOR_SHARED_FIELDS
    OsdiGivenFlagFn given_flag_model;
    OsdiGivenFlagFn given_flag_instance;
    uint32_t num_resistive_jacobian_entries;
    uint32_t num_reactive_jacobian_entries;
    OsdiLoadVectorFn write_jacobian_array_resist;
    OsdiLoadVectorFn write_jacobian_array_react;
    uint32_t num_inputs;
    OsdiNodePair *inputs;
    OsdiLoadJacobianOffsetFn load_jacobian_with_offset_resist;
    OsdiLoadJacobianOffsetFn load_jacobian_with_offset_react;
} OsdiDescriptor;

/* The OSDI 0.5 descriptor: the 0.4 layout, then these fields. A library declares
 * its descriptor's size (OSDI_DESCRIPTOR_SIZE); a field exists only when that size
 * covers it, which later revisions use to append more. */
typedef struct OsdiDescriptorV05 {
    /* Embedding the 0.4 descriptor first makes every 0.4 offset hold here and starts the new
       fields at 312. */
    OsdiDescriptor v04;
    OsdiNatureRef *unknown_nature;
    OsdiNatureRef *residual_nature;
    uint32_t *noise_source_type;
    OsdiLoadNoiseParamsFn load_noise_params;
    uint32_t module_flags;
    uint32_t absdelay_count;
    OsdiAbsdelay *absdelays;
} OsdiDescriptorV05;

/* Appended by later 0.5 revisions; read only where the declared size covers them. */
typedef struct OsdiDescriptorV05Later {
    /* Starts at 360; jacobian_values and accept take 16 bytes, putting transition_count at 376. */
    OsdiDescriptorV05 v05;
    void *jacobian_values;
    OsdiAcceptFn accept;
    uint32_t transition_count;
    void *transitions;
    uint32_t discontinuity_offset;
} OsdiDescriptorV05Later;

/* The OSDI 0.3 descriptor: the 0.4 layout up to load_jacobian_tran, and nothing
 * after it. Its Jacobian values are stored by load_jacobian_resist/react through
 * pointers the caller places inside the instance block. */
typedef struct OsdiDescriptorV03 {
    /* Ends where the shared fields end, at 0xF0 = 240 bytes. */
    OSDI_DESCRIPTOR_SHARED_FIELDS
} OsdiDescriptorV03;

/* The engine reads descriptors at these offsets; a mismatch here would make it
 * call garbage, so every field it touches is pinned. */
KELMON_STATIC_ASSERT(sizeof(void *) == 8, "OSDI layout assumes a 64-bit target");
/* name is an 8-byte pointer, so num_nodes sits at 8 and num_terminals at 12. */
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, num_nodes) == 0x08, "num_nodes");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, bound_step_offset) == 112, "bound_step_offset");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, num_terminals) == 0x0C, "num_terminals");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, num_jacobian_entries) == 0x18,
                     "num_jacobian_entries");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, jacobian_entries) == 0x20, "jacobian_entries");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, num_collapsible) == 0x28, "num_collapsible");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, collapsible) == 0x30, "collapsible");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, collapsed_offset) == 0x38, "collapsed_offset");
/* Trace: collapsed_offset at 56, noise_sources at 64, num_noise_src at 72, num_params at 76 =
   0x4C; two more counts end at 88 = 0x58, where param_opvar starts. */
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, num_params) == 0x4C, "num_params");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, param_opvar) == 0x58, "param_opvar");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, node_mapping_offset) == 0x60, "node_mapping_offset");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, jacobian_ptr_resist_offset) == 0x64,
                     "jacobian_ptr_resist_offset");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, num_states) == 0x68, "num_states");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, instance_size) == 0x74, "instance_size");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, model_size) == 0x78, "model_size");
/* model_size at 0x78 is followed by 4 bytes of padding, so the first function pointer starts at
   0x80. */
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, access) == 0x80, "access");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, setup_model) == 0x88, "setup_model");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, setup_instance) == 0x90, "setup_instance");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, eval) == 0x98, "eval");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, load_residual_resist) == 0xA8,
                     "load_residual_resist");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, load_residual_react) == 0xB0, "load_residual_react");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, load_jacobian_resist) == 0xD8,
                     "load_jacobian_resist");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, load_jacobian_react) == 0xE0, "load_jacobian_react");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, load_jacobian_tran) == 0xE8, "load_jacobian_tran");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, given_flag_model) == 0xF0, "given_flag_model");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, given_flag_instance) == 0xF8, "given_flag_instance");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, num_resistive_jacobian_entries) == 0x100,
                     "num_resistive_jacobian_entries");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, num_reactive_jacobian_entries) == 0x104,
                     "num_reactive_jacobian_entries");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, write_jacobian_array_resist) == 0x108,
                     "write_jacobian_array_resist");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptor, write_jacobian_array_react) == 0x110,
                     "write_jacobian_array_react");

/* 240 + 16 + 8 + 16 + 8 (num_inputs and pad) + 8 + 16 = 312. */
KELMON_STATIC_ASSERT(sizeof(OsdiDescriptor) == 312, "the 0.4 descriptor");
/* Four 8-byte pointers from 312 reach 344, two 32-bit counts reach 352 for absdelays, and the
   record ends at 360. */
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV05, unknown_nature) == 312, "unknown_nature");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV05, residual_nature) == 320, "residual_nature");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV05, noise_source_type) == 328, "noise_source_type");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV05, load_noise_params) == 336, "load_noise_params");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV05, module_flags) == 344, "module_flags");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV05, absdelay_count) == 348, "absdelay_count");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV05, absdelays) == 352, "absdelays");
KELMON_STATIC_ASSERT(sizeof(OsdiDescriptorV05) == 360, "the 0.5 descriptor");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV05Later, transition_count) == 376,
                     "transition_count");
KELMON_STATIC_ASSERT(sizeof(OsdiNatureRef) == 8, "OsdiNatureRef");
/* OsdiNature: an 8-byte name and six 32-bit fields make 32 bytes. */
KELMON_STATIC_ASSERT(sizeof(OsdiNature) == 32, "OsdiNature");
KELMON_STATIC_ASSERT(sizeof(OsdiDiscipline) == 40, "OsdiDiscipline");
KELMON_STATIC_ASSERT(sizeof(OsdiNode) == 48, "OsdiNode");
KELMON_STATIC_ASSERT(offsetof(OsdiNode, is_flow) == 40, "is_flow");
KELMON_STATIC_ASSERT(sizeof(OsdiNoiseSource) == 16, "OsdiNoiseSource");

KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV03, jacobian_ptr_resist_offset) == 0x64,
                     "v03 jacobian_ptr_resist_offset");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV03, instance_size) == 0x74, "v03 instance_size");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV03, access) == 0x80, "v03 access");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV03, load_residual_react) == 0xB0,
                     "v03 load_residual_react");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV03, load_jacobian_resist) == 0xD8,
                     "v03 load_jacobian_resist");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV03, load_jacobian_react) == 0xE0,
                     "v03 load_jacobian_react");
KELMON_STATIC_ASSERT(offsetof(OsdiDescriptorV03, load_jacobian_tran) == 0xE8,
                     "v03 load_jacobian_tran");
/* Pins that 0.3 has no given-flag or write-array fields; the loader substitutes for both. */
KELMON_STATIC_ASSERT(sizeof(OsdiDescriptorV03) == 0xF0,
                     "the 0.3 descriptor ends after load_jacobian_tran");

KELMON_STATIC_ASSERT(sizeof(OsdiNodePair) == 8, "OsdiNodePair");
KELMON_STATIC_ASSERT(sizeof(OsdiJacobianEntry) == 16, "OsdiJacobianEntry");
KELMON_STATIC_ASSERT(offsetof(OsdiJacobianEntry, react_ptr_off) == 8, "react_ptr_off");
KELMON_STATIC_ASSERT(offsetof(OsdiJacobianEntry, flags) == 12, "jacobian flags");
/* 8 + 4 + 4 padding + 8 + 8 + 4 + 4 = 40. */
KELMON_STATIC_ASSERT(sizeof(OsdiParamOpvar) == 40, "OsdiParamOpvar");
KELMON_STATIC_ASSERT(offsetof(OsdiParamOpvar, flags) == 32, "param flags");
KELMON_STATIC_ASSERT(sizeof(OsdiSimParas) == 32, "OsdiSimParas");
KELMON_STATIC_ASSERT(offsetof(OsdiSimParas, names_str) == 16, "names_str");
KELMON_STATIC_ASSERT(offsetof(OsdiSimInfo, dt) == 72, "dt");
KELMON_STATIC_ASSERT(sizeof(OsdiSimInfo) == 80, "OsdiSimInfo");
KELMON_STATIC_ASSERT(offsetof(OsdiSimInfo, abstime) == 32, "abstime");
KELMON_STATIC_ASSERT(offsetof(OsdiSimInfo, prev_solve) == 40, "prev_solve");
KELMON_STATIC_ASSERT(offsetof(OsdiSimInfo, prev_state) == 48, "prev_state");
KELMON_STATIC_ASSERT(offsetof(OsdiSimInfo, next_state) == 56, "next_state");
KELMON_STATIC_ASSERT(offsetof(OsdiSimInfo, flags) == 64, "sim flags");
KELMON_STATIC_ASSERT(offsetof(OsdiInitInfo, entity_seed) == 16, "entity_seed");
/* 4 + 4 + 8 + 4 + 4 padding = 24. */
KELMON_STATIC_ASSERT(sizeof(OsdiInitInfo) == 24, "OsdiInitInfo");
KELMON_STATIC_ASSERT(offsetof(OsdiInitInfo, errors) == 8, "init errors");

#ifdef __cplusplus
}
#endif

#endif
