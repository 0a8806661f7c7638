/*
 * kelmon engine: the whole C interface.
 *
 * Every function here has C linkage, takes plain values and caller-owned
 * arrays, and never lets an error escape as an exception. Arrays are
 * row-major doubles with one row per device; they are used only during the
 * call. Text leaves the engine as UTF-8 byte runs with an explicit length.
 */
#ifndef KELMON_H
#define KELMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KELMON_API extern "C" __attribute__((visibility("default")))
#else
#include <stdbool.h>
#define KELMON_API __attribute__((visibility("default")))
#endif

/* Result of a model load, returned by value; all zero/false on failure. */
typedef struct ModelMetadata {
    uint32_t model_id;
    size_t num_pins;
    size_t num_nodes;
    size_t num_params;
    size_t num_states;
    uint32_t osdi_version;
    bool success;
} ModelMetadata;

/* Loading: version 3, 4 or 5 (OSDI 0.3, 0.4, 0.5); analysis 0 = DC, 1 = AC, 2 = transient;
 * temperature in kelvin. */
KELMON_API ModelMetadata load_osdi_library_with_simparams(const char *path, uint32_t version,
                                                          double temperature, uint32_t analysis,
                                                          const char *const *names,
                                                          const double *values, size_t count);
KELMON_API ModelMetadata load_osdi_library(const char *path, uint32_t version);
KELMON_API ModelMetadata load_osdi_library_at_temperature(const char *path, uint32_t version,
                                                          double temperature);
KELMON_API ModelMetadata load_osdi_library_with_analysis(const char *path, uint32_t version,
                                                         double temperature, uint32_t analysis);
KELMON_API size_t osdi_model_num_nodes(uint32_t model_id);
/* The OSDI minor version a library's symbols declare (3, 4, 5 for OSDI 0.3, 0.4, 0.5),
 * read after the same file checks as a load and without loading it as a model; 0 when it
 * declares none, declares no 0.x version or cannot be opened. Prints and stores nothing. */
KELMON_API uint32_t osdi_library_declared_version(const char *path);

/* The calling thread's last load failure: returns the full length, copies at most cap bytes. */
KELMON_API size_t get_last_osdi_error(uint8_t *buf, size_t cap);

/* Stateless batches: every device is set up from its parameter row on every call. */
KELMON_API void batched_osdi_eval_ffi(uint32_t model_id, size_t num_devices, size_t num_nodes,
                                      size_t num_params, size_t num_states, const double *voltages,
                                      const double *params, const double *old_state,
                                      double *currents, double *conductances, double *charges,
                                      double *capacitances, double *new_state);
KELMON_API void batched_osdi_residual_eval_ffi(uint32_t model_id, size_t num_devices,
                                               size_t num_nodes, size_t num_params,
                                               size_t num_states, const double *voltages,
                                               const double *params, const double *old_state,
                                               double *currents, double *charges,
                                               double *new_state);

/* Batch handles: devices set up once, evaluated from voltages alone. */
KELMON_API uint64_t osdi_setup_batch_ffi(uint32_t model_id, size_t num_devices, size_t num_params,
                                         const double *params);
KELMON_API void osdi_free_handle_ffi(uint64_t handle_id);
KELMON_API size_t osdi_handle_num_devices(uint64_t handle_id);
KELMON_API size_t osdi_handle_num_nodes(uint64_t handle_id);
KELMON_API void batched_osdi_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                             size_t num_nodes, size_t num_states,
                                             const double *voltages, const double *old_state,
                                             double *currents, double *conductances,
                                             double *charges, double *capacitances,
                                             double *new_state);
KELMON_API void batched_osdi_residual_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                      size_t num_nodes, size_t num_states,
                                                      const double *voltages,
                                                      const double *old_state, double *currents,
                                                      double *charges, double *new_state);

/* Sparse Jacobians of batch handles. Each device has get_sparse_resist_len(model)
 * resistive values (the model's resistive Jacobian entries in descriptor order, then
 * two entries per node that may collapse, carrying its collapse equation) and
 * get_sparse_react_len(model) reactive values; the pattern gives every entry's row
 * and column after the device's collapsing, -1 where it lands on ground (or, for an
 * unused collapse entry, nowhere). Values landing on the same place are summed by
 * the consumer. The pattern holds one row per handle device and never changes. */
KELMON_API uint32_t osdi_handle_model_id(uint64_t handle_id); /* 0 for an unknown handle */
KELMON_API size_t get_sparse_resist_len(uint32_t model_id);
KELMON_API size_t get_sparse_react_len(uint32_t model_id);
KELMON_API void osdi_handle_sparse_pattern_ffi(uint64_t handle_id, int32_t *resist_rows,
                                               int32_t *resist_cols, int32_t *react_rows,
                                               int32_t *react_cols);
/* Per handle device and node (num_devices x num_nodes) the node whose row it lands on after
 * the device's collapsing: itself when it kept its own, the node it merged into, -1 when
 * it was tied to ground. */
KELMON_API void osdi_handle_node_targets_ffi(uint64_t handle_id, int32_t *targets);
KELMON_API void batched_osdi_sparse_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                    size_t num_nodes, const double *voltages,
                                                    double *currents, double *conductance_values,
                                                    double *charges, double *capacitance_values);

/* Set-up errors the library reported (OsdiInitError lists, freed by the engine): per
 * error three values, the device, the code (1: parameter out of bounds) and the payload
 * (for code 1 the parameter's id). A handle keeps those of its set-up; checking rows
 * sets devices up without keeping them and returns the error count, copying at most
 * `capacity` errors. */
KELMON_API size_t osdi_handle_setup_errors_len(uint64_t handle_id);
KELMON_API void osdi_handle_setup_errors_ffi(uint64_t handle_id, uint64_t *out);
KELMON_API size_t osdi_check_params_ffi(uint32_t model_id, size_t num_devices, size_t num_params,
                                        const double *params, uint64_t *out, size_t capacity);

/* Operating points: each device of a handle evaluated with the operating-point flag;
 * currents and charges as in residual evaluation, and get_opvar_len(model) values per
 * device (integers converted, NaN where the library hands out nothing). */
KELMON_API size_t get_opvar_len(uint32_t model_id);
KELMON_API void get_opvar_flags_ffi(uint32_t model_id, uint32_t *out);
KELMON_API void batched_osdi_opvars_handle_ffi(uint64_t handle_id, size_t num_devices,
                                               size_t num_nodes, const double *voltages,
                                               double *currents, double *charges, double *opvars);

/* Parameter metadata. Index idx runs over the parameters, then the operating-point
 * variables; field 0 is the name, 1 the units, 2 the description. Defaults are read
 * back from a device set up with nothing given: num_params values, NaN where none
 * can be read (strings, operating-point variables, parameters access hides). */
KELMON_API size_t get_param_text_len(uint32_t model_id, size_t idx, uint32_t field);
KELMON_API void get_param_text_ffi(uint32_t model_id, size_t idx, uint32_t field, uint8_t *out);
KELMON_API void get_param_defaults_ffi(uint32_t model_id, double *out);
/* The other names (aliases) a library declares for parameter or operating-point variable
 * idx, indexed as above: get_param_alias_count gives how many (0 for an unknown model or
 * index), then alias k's UTF-8 text with the two-call protocol (length 0 for an unknown
 * model, index or alias). */
KELMON_API size_t get_param_alias_count(uint32_t model_id, size_t idx);
KELMON_API size_t get_param_alias_len(uint32_t model_id, size_t idx, size_t alias);
KELMON_API void get_param_alias_ffi(uint32_t model_id, size_t idx, size_t alias, uint8_t *out);

/* Introspection: a _len call gives the element count, the _ffi call copies that many. */
KELMON_API size_t get_resistive_mask_len(uint32_t model_id);
KELMON_API void get_resistive_mask_ffi(uint32_t model_id, uint8_t *out);
KELMON_API size_t get_resist_jac_pairs_len(uint32_t model_id);
KELMON_API void get_resist_jac_pairs_ffi(uint32_t model_id, uint32_t *out);
KELMON_API size_t get_react_jac_pairs_len(uint32_t model_id);
KELMON_API void get_react_jac_pairs_ffi(uint32_t model_id, uint32_t *out);
KELMON_API size_t get_collapsible_pairs_len(uint32_t model_id);
KELMON_API void get_collapsible_pairs_ffi(uint32_t model_id, uint32_t *out);
KELMON_API size_t get_param_flags_len(uint32_t model_id);
KELMON_API void get_param_flags_ffi(uint32_t model_id, uint32_t *out);
KELMON_API size_t get_param_name_len(uint32_t model_id, size_t idx);
KELMON_API void get_param_name_ffi(uint32_t model_id, size_t idx, uint8_t *out);

/* The module's own description: its name, its flags (OSDI 0.5 module flags, 0 before),
 * per node a text field (0 name, 1 units, 2 residual units, 3 discipline, 4 nature of the
 * unknown, 5 nature of the residual; disciplines and natures come with OSDI 0.5, empty
 * before) and whether its unknown is a flow (num_nodes bytes), and its noise sources:
 * per source the node pair (0xFFFFFFFF for ground) and the type (0 white, 1 flicker,
 * 2 table; 0xFFFFFFFF before 0.5), and the name. */
KELMON_API size_t get_module_name_len(uint32_t model_id);
KELMON_API void get_module_name_ffi(uint32_t model_id, uint8_t *out);
KELMON_API uint32_t get_module_flags(uint32_t model_id);
KELMON_API size_t get_node_text_len(uint32_t model_id, size_t node, uint32_t field);
KELMON_API void get_node_text_ffi(uint32_t model_id, size_t node, uint32_t field, uint8_t *out);
KELMON_API void get_node_flow_ffi(uint32_t model_id, uint8_t *out);
KELMON_API size_t get_noise_source_len(uint32_t model_id);
KELMON_API void get_noise_sources_ffi(uint32_t model_id, uint32_t *out);
KELMON_API size_t get_noise_source_name_len(uint32_t model_id, size_t idx);
KELMON_API void get_noise_source_name_ffi(uint32_t model_id, size_t idx, uint8_t *out);

/* Human-readable model report on standard output. */
KELMON_API void dump_model_info(uint32_t model_id);

/* Voltage limiting and eval's return flags. A compiled model limits junction and FET
 * voltages between Newton iterations ($limit), keeping the previous iteration's limited
 * values in its states: these evaluations hand each device its states (old_state) and
 * return those it wrote (new_state; pass them back on the next iteration), and give per
 * device what eval returned (eval_flags: KELMON_EVAL_LIMITED, _FATAL, _FINISH, _STOP).
 * mode: KELMON_LIMIT_ENABLE turns limiting on, KELMON_LIMIT_FIRST_ITERATION marks a
 * Newton run's first iteration (nothing to limit against yet); mode 0 evaluates without
 * limiting and still reports flags and states. With limiting the residuals and Jacobians
 * are those at the limited voltages, and limit_rhs_resist/_react (num_nodes per device,
 * null when not wanted) hold J_lim (v - v_lim) per node: residual + limit_rhs is the value
 * at v of the model's linearisation about the limited point. num_states must be the
 * model's. A model whose limiting is unavailable (osdi_limiting_available 0, the reason
 * from get_limiting_problem_*) refuses KELMON_LIMIT_ENABLE with one line on standard
 * error and writes nothing. osdi_host_limit calls the host's limit function `name`
 * (args: vnew, vold and its extra arguments; num_args counts all of them) and returns
 * the limited value, NaN for an unknown function. */
#define KELMON_LIMIT_ENABLE 1u
#define KELMON_LIMIT_FIRST_ITERATION 2u
#define KELMON_EVAL_LIMITED 1u
#define KELMON_EVAL_FATAL 2u
#define KELMON_EVAL_FINISH 4u
#define KELMON_EVAL_STOP 8u
KELMON_API uint32_t osdi_limiting_available(uint32_t model_id);
KELMON_API size_t osdi_model_num_states(uint32_t model_id); /* 0 for an unknown model */
KELMON_API size_t get_limiting_problem_len(uint32_t model_id);
KELMON_API void get_limiting_problem_ffi(uint32_t model_id, uint8_t *out);
KELMON_API double osdi_host_limit(const char *name, uint32_t init, const double *args,
                                  size_t num_args, uint32_t *limited);
KELMON_API void batched_osdi_limited_eval_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    uint32_t mode, const double *voltages, const double *params, const double *old_state,
    double *currents, double *conductances, double *charges, double *capacitances,
    double *new_state, double *limit_rhs_resist, double *limit_rhs_react, uint32_t *eval_flags);
KELMON_API void batched_osdi_limited_eval_handle_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states, uint32_t mode,
    const double *voltages, const double *old_state, double *currents, double *conductances,
    double *charges, double *capacitances, double *new_state, double *limit_rhs_resist,
    double *limit_rhs_react, uint32_t *eval_flags);
KELMON_API void batched_osdi_limited_sparse_eval_handle_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states, uint32_t mode,
    const double *voltages, const double *old_state, double *currents,
    double *conductance_values, double *charges, double *capacitance_values, double *new_state,
    double *limit_rhs_resist, double *limit_rhs_react, uint32_t *eval_flags);
/* Parameter sensitivities. For every device row and each of the num_wrt parameters
 * listed in wrt (indices into the model's parameters, real-valued ones only), the
 * derivatives of the residual currents and charges with respect to that parameter:
 * d_currents and d_charges hold num_devices x num_wrt rows of num_nodes values, status
 * num_devices x num_wrt codes. Each step sets the device up again on a scratch copy;
 * the step is cbrt(DBL_EPSILON) times the parameter's magnitude (its value in the row,
 * or the default the device's set-up chose when the row leaves it NaN), or
 * cbrt(DBL_EPSILON) absolute when the value is zero. Status: 0 central differences;
 * 1 (2) third-order one-sided differences above (below) the value, because a step to the
 * other side makes the set-up report the parameter out of bounds; NaN derivatives with
 * 3 when a step changes the device's node collapsing, 4 when the set-up refuses both
 * sides, 6 when the value cannot be read back; 5 for every entry when a listed index is
 * not a real parameter (the reason, with its name, goes to standard error). A handle's
 * rows use device i mod its device count, stepped from the rows it was set up from. */
KELMON_API void batched_osdi_param_sensitivity_ffi(uint32_t model_id, size_t num_devices,
                                                   size_t num_nodes, size_t num_params,
                                                   const double *voltages, const double *params,
                                                   const uint32_t *wrt, size_t num_wrt,
                                                   double *d_currents, double *d_charges,
                                                   uint32_t *status);
KELMON_API void batched_osdi_param_sensitivity_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                          size_t num_nodes, const double *voltages,
                                                          const uint32_t *wrt, size_t num_wrt,
                                                          double *d_currents, double *d_charges,
                                                          uint32_t *status);
/* The same at values other than the handle's rows: the num_set parameters `set` take
 * values (num_devices x num_set: one row per voltage row, NaN for the model's default) in
 * place of the handle's rows' (a set index past the model's parameters is ignored). */
KELMON_API void batched_osdi_param_sensitivity_handle_at_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, const double *voltages,
    const uint32_t *wrt, size_t num_wrt, size_t num_set, const uint32_t *set,
    const double *values, double *d_currents, double *d_charges, uint32_t *status);
/* Why parameter idx cannot be differentiated (not a parameter, an integer or a string
 * parameter) as UTF-8 text: returns the full length (0 when it can), copies at most cap. */
KELMON_API size_t osdi_param_sensitivity_refusal(uint32_t model_id, uint32_t idx, uint8_t *buf,
                                                 size_t cap);

/* Noise: each device evaluated once with the noise flag at its voltages, then per row
 * num_freqs frequencies (freqs: num_devices x num_freqs) give num_freqs x sources densities
 * (A^2/Hz for current sources; num_devices x num_freqs x sources); power and exponent
 * (num_devices x sources each, either may be null) hold each source's power and frequency
 * exponent from the library's load_noise_params (OSDI 0.5; NaN when the library has none;
 * density = power / f^exponent for white and flicker sources). osdi_handle_noise_nodes_ffi
 * writes per handle device and source the two rows the source's current leaves and enters
 * after the device's collapsing (-1 for ground): num_devices x sources x 2. */
KELMON_API uint32_t osdi_model_has_noise_params(uint32_t model_id);
KELMON_API void osdi_handle_noise_nodes_ffi(uint64_t handle_id, int32_t *nodes);
KELMON_API void batched_osdi_noise_eval_ffi(uint32_t model_id, size_t num_devices,
                                            size_t num_nodes, size_t num_params,
                                            const double *voltages, const double *params,
                                            size_t num_freqs, const double *freqs,
                                            double *densities, double *power, double *exponent);
KELMON_API void batched_osdi_noise_eval_handle_ffi(uint64_t handle_id, size_t num_devices,
                                                   size_t num_nodes, const double *voltages,
                                                   size_t num_freqs, const double *freqs,
                                                   double *densities, double *power,
                                                   double *exponent);

/* Circuits: prepared batches assembled into one sparse system of num_unknowns unknowns.
 * node_maps[b] holds batch b's devices x nodes circuit indices: 0 .. num_unknowns - 1 an
 * unknown; num_unknowns .. num_unknowns + num_known - 1 a node whose voltage is given
 * after the unknowns (its equation is dropped); -1 ground. Linear entries (circuit indices
 * as above: resistors, source branches, capacitors) add value x column voltage to their
 * row's residual (charge) and their value to the matrix. The pattern is every device's
 * resistive and reactive entries after its collapsing, the linear entries and the
 * diagonal, wherever row and column are unknowns: one list sorted by row, then column, that
 * G and C share. Creation copies the node maps and returns 0 with one line on standard
 * error when it refuses them. osdi_circuit_size: KELMON_CIRCUIT_* counts, 0 for an unknown
 * circuit. osdi_circuit_pattern_ffi writes the pattern (rows, cols: nnz each), the slot of
 * each unknown's diagonal (num_unknowns) and of each linear entry (-1 when dropped); any
 * pointer may be null.
 * osdi_circuit_eval_ffi evaluates every device at x (num_unknowns + num_known values) and
 * writes circuit-sized sums: g and c (nnz: devices' conductances and capacitances plus
 * linear_g and linear_c), f and q (num_unknowns: currents and charges plus linear x
 * voltage), f_lim and q_lim (the limited right-hand sides), f_scale (per unknown the
 * largest magnitude among the currents summed into f and the currents of the devices'
 * branches at it, each |dI_j/dV_c (V_c - V_j)|, for a residual test), new_states
 * (every batch's device states in order, num_states in all) and summary[4]: the eval
 * flags of all devices or-ed, the number of devices that limited, the first device (in
 * circuit order) that ran $fatal and the first with a value that is not finite (-1 for
 * none). abstime and dt: the time handed to the models (0 in DC and AC); bound_step[0]: the
 * smallest $bound_step any device asked for (+inf for none). mode as in the limited
 * evaluations (0: no limiting). Sums run in one fixed order:
 * the same bits for every thread count. Returns KELMON_CIRCUIT_DONE, or why nothing was
 * evaluated (summary[2] then names the batch), with one line on standard error. */
#define KELMON_CIRCUIT_UNKNOWNS 0u
#define KELMON_CIRCUIT_KNOWN 1u
#define KELMON_CIRCUIT_NONZEROS 2u
#define KELMON_CIRCUIT_STATES 3u
#define KELMON_CIRCUIT_DEVICES 4u
#define KELMON_CIRCUIT_LINEAR 5u
#define KELMON_CIRCUIT_BATCHES 6u
#define KELMON_CIRCUIT_DONE 0u
#define KELMON_CIRCUIT_UNKNOWN 1u
#define KELMON_CIRCUIT_BATCH_CLOSED 2u
#define KELMON_CIRCUIT_NO_LIMITING 3u
KELMON_API uint64_t osdi_circuit_create_ffi(size_t num_batches, const uint64_t *handle_ids,
                                            const int32_t *const *node_maps, size_t num_unknowns,
                                            size_t num_known, size_t num_linear,
                                            const int32_t *linear_rows,
                                            const int32_t *linear_cols);
KELMON_API void osdi_circuit_free_ffi(uint64_t circuit_id);
KELMON_API size_t osdi_circuit_size(uint64_t circuit_id, uint32_t what);
KELMON_API void osdi_circuit_pattern_ffi(uint64_t circuit_id, int32_t *rows, int32_t *cols,
                                         int32_t *diagonal, int32_t *linear_slots);
KELMON_API uint32_t osdi_circuit_eval_ffi(uint64_t circuit_id, uint32_t mode, double abstime,
                                          double dt, const double *x, const double *linear_g,
                                          const double *linear_c, const double *old_states,
                                          double *g, double *c, double *f, double *q,
                                          double *f_lim, double *q_lim, double *f_scale,
                                          double *new_states, double *bound_step,
                                          int64_t *summary);

/* Sparse LU solves with a circuit's matrices on its pattern, by KLU (the sparse LU of
 * circuit simulators) from the shared library at `path`, which kelmon_load_klu loads once
 * per process (the klujax package's library exports KLU); it returns the length of the
 * reason it refuses the library, 0 when KLU is ready, and copies at most cap bytes of the
 * reason. osdi_circuit_solve_ffi solves count systems, each with its own matrix: values
 * count x nnz on the circuit's pattern, rhs and x count x num_unknowns; with
 * KELMON_SOLVE_COMPLEX every value is a complex pair (re, im); KELMON_SOLVE_TRANSPOSE solves
 * with the transposed matrix (adjoints). The pivots of the circuit's last factorization
 * are kept while they suit the values (refined until the backward error is within rounding,
 * otherwise factored afresh), so a Newton run pays for pivoting rarely. status: per system
 * (0, -1) when solved, (1, unknown) when the matrix is singular, the unknown being the
 * row whose equation fails (x then NaN). Returns KELMON_CIRCUIT_DONE, or _UNKNOWN /
 * _NO_SOLVER (no KLU loaded) with one line on standard error. */
#define KELMON_SOLVE_TRANSPOSE 1u
#define KELMON_SOLVE_COMPLEX 2u
#define KELMON_CIRCUIT_NO_SOLVER 4u
KELMON_API size_t kelmon_load_klu(const char *path, uint8_t *reason, size_t cap);
KELMON_API uint32_t osdi_circuit_solve_ffi(uint64_t circuit_id, uint32_t flags, size_t count,
                                           const double *values, const double *rhs, double *x,
                                           int64_t *status);

/* Newton runs on a circuit inside the engine: each iteration evaluates every device,
 * sums, solves with KLU (or a dense LU), bounds and tests the step, so a caller's loop pays
 * one call per run. count systems are run in parallel on the pool, each
 *   F(x) = f + f_lim + sources + alpha (q + q_lim) + history = 0,   J = G + alpha C
 * (alpha and history only with KELMON_NEWTON_DYNAMIC: an implicit integration step; a DC
 * run solves f + f_lim + sources = 0 with its devices loaded for DC). settings[7]: reltol,
 * vntol, abstol, max_step (volts per iteration on the voltage unknowns; inf: no bound),
 * max_iterations, the number of voltage unknowns (they come first; branch currents
 * follow), and the flags KELMON_NEWTON_*. Per system: sources and history num_unknowns,
 * linear_g and linear_c the circuit's linear entries, alpha one value, time (abstime, dt);
 * x (num_unknowns) and states (the circuit's num_states) hold the start and get the end;
 * charges gets the last evaluation's charges carried to x along C, bound_step the
 * smallest $bound_step, outcome[3] the status (KELMON_NEWTON_CONVERGED, _NO_CONVERGENCE:
 * the iterations ran out, _SINGULAR, _NOT_FINITE, _FATAL), the unknown (no convergence:
 * the voltage whose step is furthest beyond its tolerance; singular: the one whose equation
 * fails) or device (not finite, fatal; -1 for none) concerned, and the iterations. A step
 * is small when |dx| <= reltol max(|x|, |x + dx|) + vntol (abstol for branch currents) and
 * the residual when |F| <= reltol times the largest current into the equation, + abstol
 * (vntol for branch equations); a step that passes while a device still limits is checked
 * by one iteration without limiting. Returns KELMON_CIRCUIT_DONE or why nothing ran, with
 * one line on standard error (outcome[1] then names a refused batch). */
#define KELMON_NEWTON_LIMITING 1u
#define KELMON_NEWTON_DENSE 2u
#define KELMON_NEWTON_DYNAMIC 4u
#define KELMON_NEWTON_FIRST_ITERATION 8u
#define KELMON_NEWTON_CONVERGED 0
#define KELMON_NEWTON_NO_CONVERGENCE 1
#define KELMON_NEWTON_SINGULAR 2
#define KELMON_NEWTON_NOT_FINITE 3
#define KELMON_NEWTON_FATAL 4
KELMON_API uint32_t osdi_circuit_newton_ffi(uint64_t circuit_id, const double *settings,
                                            size_t count, const double *sources,
                                            const double *linear_g, const double *linear_c,
                                            const double *alpha, const double *history,
                                            const double *time, double *x, double *states,
                                            double *charges, double *bound_step,
                                            int64_t *outcome);

/* The transient analysis of a circuit, every step inside the engine, for count instances
 * in parallel on the pool: from x0 and states0 at t = 0 (an operating point, or given
 * unknowns), steps by the integration method, each solved by a Newton run (as
 * osdi_circuit_newton_ffi), its local truncation error estimated from the voltages at the
 * last accepted points (accepted when at most trtol (reltol |v| + vntol), otherwise tried
 * again shorter; a step whose Newton fails is tried again at an eighth), landing on the
 * sources' corners and never longer than max_step or a device's $bound_step, until stop.
 * settings (KELMON_TRANSIENT_SETTINGS per instance): method (0 backward Euler, 1
 * trapezoidal, 2 Gear 2), reltol, vntol, abstol,
 * trtol, max_iterations (per step), max_voltage_step (Newton's bound per iteration; inf:
 * none), flags (KELMON_NEWTON_LIMITING, _DENSE), the number of voltage unknowns, the first
 * step, max_step, min_step, stop, max_steps (tried, accepted or not), 1 when x0 is a given
 * start rather than an operating point (the first step then absorbs any jump), Newton's
 * bound per iteration on that first step, and the bypass factor: a device that keeps no
 * states and does not read $abstime, whose voltages moved by at most this factor times
 * (reltol |v| + vntol) since its last evaluation, keeps that evaluation's outputs (0: every
 * device evaluated at every iteration).
 * Sources: num_sources waveform rows of KELMON_WAVEFORM_WIDTH values per instance (kind,
 * then dc: value; pulse: v1 v2 td tr tf pw per; sine: vo va freq td theta phase in
 * degrees; pwl: the first point's index and the number of points in `points`, num_points
 * (time, value) pairs per instance); targets[2 s], targets[2 s + 1]: the rows where source
 * s adds +value and -value (-1: none), the same for every instance. Per instance: linear_g,
 * linear_c (the linear entries), x0 (num_unknowns), states0 (num_states); outputs: the
 * unknowns recorded at every accepted point into times (max_points) and values
 * (max_points x num_outputs, the start first, NaN after the last), with the method of the
 * step that reached each point in methods (max_points: 0 backward Euler, 1 trapezoidal,
 * 2 Gear 2; the first two steps after every corner are backward Euler); x_end: the unknowns at
 * the last accepted point; counters[8]: points recorded, steps accepted, rejected, failed,
 * Newton iterations, the status (KELMON_TRANSIENT_*), the last failed Newton run's status
 * and the unknown or device it concerns (when the step became too small with a voltage
 * above a thousand times the largest source value, at least a kilovolt: that voltage, and
 * KELMON_TRANSIENT_RUNAWAY as the status); problem_value: that unknown's value where the
 * run did not converge or ran away (NaN otherwise). Returns KELMON_CIRCUIT_DONE or why nothing ran, with
 * one line on standard error. */
#define KELMON_TRANSIENT_SETTINGS 17u
#define KELMON_WAVEFORM_WIDTH 8u
#define KELMON_WAVEFORM_DC 0u
#define KELMON_WAVEFORM_PULSE 1u
#define KELMON_WAVEFORM_SINE 2u
#define KELMON_WAVEFORM_PWL 3u
#define KELMON_TRANSIENT_RUNNING (-1)
#define KELMON_TRANSIENT_COMPLETED 0
#define KELMON_TRANSIENT_STEP_TOO_SMALL 1
#define KELMON_TRANSIENT_OUT_OF_POINTS 2
#define KELMON_TRANSIENT_OUT_OF_STEPS 3
#define KELMON_TRANSIENT_RUNAWAY 5 /* as the failed Newton status: problem ran away */
#define KELMON_CIRCUIT_BAD_SOURCES 5u
KELMON_API uint32_t osdi_circuit_transient_ffi(
    uint64_t circuit_id, const double *settings, size_t count, size_t num_sources,
    const double *waveforms, const int32_t *targets, size_t num_points, const double *points,
    const double *linear_g, const double *linear_c, const double *x0, const double *states0,
    size_t num_outputs, const int32_t *outputs, size_t max_points, double *times, double *values,
    double *methods, double *x_end, double *problem_value, int64_t *counters);

/* Instances: the same evaluation, Newton runs and transient for count instances at once,
 * each at its own values of chosen device parameters, in parallel on the pool. A circuit's
 * structure (its models, connections and which nodes collapse) was fixed when it was
 * created; num_columns parameter columns set values apart from the set-up rows: column c
 * is parameter columns[2 c + 1] of batch columns[2 c] (a model or instance parameter,
 * each at most once), one value per device of the batch (NaN: the model's default; a
 * model parameter given per device gives each device a model of its own). An instance's
 * row of values holds the columns one after the other; every parameter not listed keeps
 * its set-up value. Instance k works in the circuit's workspace k (its devices, buffers
 * and own KLU factorization on the circuit's one analysis, made on first use and kept),
 * and exactly the devices whose values differ from those the workspace last set them up
 * with are set up again, on the pool, before anything runs. The other arrays are those of
 * osdi_circuit_eval_ffi, osdi_circuit_newton_ffi and osdi_circuit_transient_ffi, one
 * instance after the other (the evaluation's time too: count x 2, its summary count x 4);
 * first_iteration (count, null: none) marks the Newton runs whose first iteration may
 * start the models' limiting afresh, besides KELMON_NEWTON_FIRST_ITERATION in settings,
 * which applies to all; a transient instance whose active[k] is 0 (active null: every one
 * runs) is left out: its buffers NaN, x_end its x0, its counters 0 but the last two, -1
 * (an operating point that did not converge is no start). Results are those of the instances run one by one on their own.
 * Returns KELMON_CIRCUIT_DONE, or why nothing ran, with one line on standard error and
 * refusal[4] (instance, batch, device, column; -1 where none applies):
 * _BAD_COLUMNS (a column names no batch, no model or instance parameter of its model, a
 * string parameter, or a parameter twice), _COLLAPSE_CHANGED (a device's values change
 * which of its nodes collapse: the circuit's unknowns were numbered for its set-up's),
 * _SETUP_REFUSED (the model's set-up reports an error for the values that it did not for
 * the set-up rows), or the statuses of the calls they extend (the batch in refusal[1]). */
/* The values one instance's row holds for these columns (0 for an unknown circuit, or when
 * a column names no batch of it). */
KELMON_API size_t osdi_circuit_columns_width(uint64_t circuit_id, size_t num_columns,
                                             const uint32_t *columns);
/* Sets workspaces 0 .. count - 1 up at the instances' values as the calls below would,
 * and does nothing else: a series of calls at these values then sets nothing up, and values
 * are checked (refused as below) without running an analysis. */
KELMON_API uint32_t osdi_circuit_instances_ready_ffi(uint64_t circuit_id, size_t count,
                                                     size_t num_columns, const uint32_t *columns,
                                                     const double *values, int64_t *refusal);
#define KELMON_CIRCUIT_BAD_COLUMNS 6u
#define KELMON_CIRCUIT_COLLAPSE_CHANGED 7u
#define KELMON_CIRCUIT_SETUP_REFUSED 8u
KELMON_API uint32_t osdi_circuit_instances_eval_ffi(
    uint64_t circuit_id, uint32_t mode, size_t count, size_t num_columns, const uint32_t *columns,
    const double *values, const double *time, const double *x, const double *linear_g,
    const double *linear_c, const double *old_states, double *g, double *c, double *f, double *q,
    double *f_lim, double *q_lim, double *f_scale, double *new_states, double *bound_step,
    int64_t *summary, int64_t *refusal);
KELMON_API uint32_t osdi_circuit_instances_newton_ffi(
    uint64_t circuit_id, const double *settings, size_t count, size_t num_columns,
    const uint32_t *columns, const double *values, const double *sources, const double *linear_g,
    const double *linear_c, const double *alpha, const double *history, const double *time,
    const uint32_t *first_iteration, double *x, double *states, double *charges,
    double *bound_step, int64_t *outcome, int64_t *refusal);
KELMON_API uint32_t osdi_circuit_instances_transient_ffi(
    uint64_t circuit_id, const double *settings, size_t count, size_t num_columns,
    const uint32_t *columns, const double *column_values, size_t num_sources,
    const double *waveforms, const int32_t *targets, size_t num_points, const double *points,
    const double *linear_g, const double *linear_c, const double *x0, const double *states0,
    size_t num_outputs, const int32_t *outputs, size_t max_points, const uint32_t *active,
    double *times, double *values, double *methods, double *x_end, double *problem_value,
    int64_t *counters, int64_t *refusal);

/* The worker pool's size: at most num_threads threads work on a batch (0: as many as the
 * machine has, the default; KELMON_NUM_THREADS in the environment sets it at start). Calls
 * running when it changes finish on the old pool. */
KELMON_API void kelmon_set_num_threads(size_t num_threads);
KELMON_API size_t kelmon_num_threads(void);
/* Time: the same evaluations at absolute time abstime ($abstime) after a step dt (handed
 * to OSDI 0.5 libraries, whose host record has it). Each takes the arguments of its
 * untimed twin, then abstime, dt and bound_step: num_devices values, the largest time step
 * each device asked for with $bound_step, +inf where the model set none (bound_step may
 * be null). The untimed evaluations run at t = 0, dt = 0, as a SPICE host's DC and AC
 * operating point does; for a model that reads $abstime and is loaded for the transient
 * analysis (osdi_model_needs_time) they refuse, with one line on standard error and
 * nothing written. */
KELMON_API uint32_t osdi_model_needs_time(uint32_t model_id);
KELMON_API void batched_osdi_eval_timed_ffi(uint32_t model_id, size_t num_devices,
                                            size_t num_nodes, size_t num_params,
                                            size_t num_states, const double *voltages,
                                            const double *params, const double *old_state,
                                            double *currents, double *conductances,
                                            double *charges, double *capacitances,
                                            double *new_state, double abstime, double dt,
                                            double *bound_step);
KELMON_API void batched_osdi_residual_eval_timed_ffi(uint32_t model_id, size_t num_devices,
                                                     size_t num_nodes, size_t num_params,
                                                     size_t num_states, const double *voltages,
                                                     const double *params,
                                                     const double *old_state, double *currents,
                                                     double *charges, double *new_state,
                                                     double abstime, double dt,
                                                     double *bound_step);
KELMON_API void batched_osdi_eval_handle_timed_ffi(uint64_t handle_id, size_t num_devices,
                                                   size_t num_nodes, size_t num_states,
                                                   const double *voltages,
                                                   const double *old_state, double *currents,
                                                   double *conductances, double *charges,
                                                   double *capacitances, double *new_state,
                                                   double abstime, double dt, double *bound_step);
KELMON_API void batched_osdi_residual_eval_handle_timed_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states,
    const double *voltages, const double *old_state, double *currents, double *charges,
    double *new_state, double abstime, double dt, double *bound_step);
KELMON_API void batched_osdi_sparse_eval_handle_timed_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, const double *voltages,
    double *currents, double *conductance_values, double *charges, double *capacitance_values,
    double abstime, double dt, double *bound_step);
KELMON_API void batched_osdi_limited_eval_timed_ffi(
    uint32_t model_id, size_t num_devices, size_t num_nodes, size_t num_params, size_t num_states,
    uint32_t mode, const double *voltages, const double *params, const double *old_state,
    double *currents, double *conductances, double *charges, double *capacitances,
    double *new_state, double *limit_rhs_resist, double *limit_rhs_react, uint32_t *eval_flags,
    double abstime, double dt, double *bound_step);
KELMON_API void batched_osdi_limited_eval_handle_timed_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states, uint32_t mode,
    const double *voltages, const double *old_state, double *currents, double *conductances,
    double *charges, double *capacitances, double *new_state, double *limit_rhs_resist,
    double *limit_rhs_react, uint32_t *eval_flags, double abstime, double dt,
    double *bound_step);
KELMON_API void batched_osdi_limited_sparse_eval_handle_timed_ffi(
    uint64_t handle_id, size_t num_devices, size_t num_nodes, size_t num_states, uint32_t mode,
    const double *voltages, const double *old_state, double *currents,
    double *conductance_values, double *charges, double *capacitance_values, double *new_state,
    double *limit_rhs_resist, double *limit_rhs_react, uint32_t *eval_flags, double abstime,
    double dt, double *bound_step);
/* Quiet loads: load_osdi_library_with_simparams for a caller that reports a failure itself
 * (kelmon_jax raises it). Nothing is printed on standard error, and the reason of every
 * failure becomes the calling thread's last error. */
KELMON_API ModelMetadata load_osdi_library_quietly(const char *path, uint32_t version,
                                                   double temperature, uint32_t analysis,
                                                   const char *const *names, const double *values,
                                                   size_t count);

#endif
