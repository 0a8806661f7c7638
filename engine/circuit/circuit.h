// Circuits: prepared batches assembled into one sparse system. The pattern is
// the union of every device's entries after its collapsing, the caller's linear
// entries and the diagonal, fixed at creation; each call evaluates every device
// and sums its outputs onto that pattern and onto the unknowns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../evaluation/device_eval.h"
#include "../evaluation/parallel.h"

namespace kelmon {

struct OsdiBatchHandle;
struct LoadedOsdi;

struct BlockDeleter {
    void operator()(void *memory) const noexcept { std::free(memory); }
};
using Blocks = std::unique_ptr<unsigned char[], BlockDeleter>;

// Uninitialised storage for count blocks of size bytes; null when it does not fit.
inline Blocks circuit_blocks(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return Blocks(static_cast<unsigned char *>(std::malloc(count * size == 0 ? 1 : count * size)));
}

// A device's entries summed per slot first, while they are in cache: each entry's place
// among its device's distinct slots (devices x entries per device, -1 where it lands
// nowhere), and where each device's distinct slots start in the buffer of sums.
struct SlotCompaction {
    std::vector<int16_t> local;
    std::vector<uint32_t> starts;  // num_devices + 1
    // Per distinct slot of the batch (index k - starts[0]): a row and a column of the
    // device's own nodes it gathers (entries of collapsed nodes share a slot: any of them
    // stands for it).
    std::vector<uint16_t> row_node, col_node;
};

// One prepared batch of a circuit and where its devices sit in the circuit's buffers.
// Devices whose model blocks are the same bytes share one copy, which stays in cache: a
// batch's copies per device would be read from memory for every device of every call.
// Instance blocks belong to the workspaces (see Workspace).
struct CircuitBatch {
    uint64_t handle_id = 0;
    uint32_t model_id = 0;
    size_t num_devices = 0, num_nodes = 0, num_terminals = 0, num_states = 0;
    size_t resist_len = 0, react_len = 0;  // sparse entries per device
    bool reactive = false;                 // its model computes charges (not loaded for DC)
    size_t first_device = 0;               // the circuit-wide index of device 0
    size_t first_state = 0;                // where its states start in the circuit's state vector
    // where its node rows start in the node buffers, its entries among all devices' entries
    size_t node_rows = 0, resist_rows = 0, react_rows = 0;
    // devices x nodes: the circuit index each node is (< num_unknowns: an unknown; from
    // there up to num_unknowns + num_known: a node of known voltage), -1 for ground.
    std::vector<int32_t> node_map;
    Blocks models;                    // distinct model blocks, model_size each
    std::vector<uint32_t> model_of;   // per device its model block
    SlotCompaction resist_slots, react_slots;
};

// For every target (a slot of the pattern, or an unknown) the sources that add up to
// it, in one fixed order: sources[starts[t]] .. sources[starts[t + 1] - 1].
struct GatherList {
    std::vector<uint32_t> starts;
    std::vector<uint32_t> sources;
};

// The per-device outputs of one call, before they are summed.
struct CircuitBuffers {
    std::vector<double> currents, charges, limit_rhs, limit_rhs_charges;  // node rows
    std::vector<double> through;  // per device: the largest current at its terminals
    std::vector<double> resist_sums, react_sums;  // entries summed per device and slot
    std::vector<uint32_t> eval_flags;                                     // one per device
    std::vector<double> bound_step;                                       // one per device
    // The voltages (node rows) every device was last evaluated at, and per device whether
    // its outputs above are still those of that evaluation: a device whose voltages have
    // not moved by more than a call's bypass tolerance keeps them (see CircuitCall).
    std::vector<double> evaluated_at;
    std::vector<uint8_t> kept;
    std::vector<double> kept_currents, kept_charges;  // node rows: that evaluation's outputs
};

// What a Newton run (circuit_newton.cpp) works in, sized for the circuit on its first
// run and kept, so that runs allocate nothing once warm.
struct NewtonBuffers {
    std::vector<double> g, c, f, q, f_lim, q_lim, f_scale, new_states;
    std::vector<double> values, residual, dx, x_new;
    std::vector<double> dense, refinement;  // the dense solver's matrix and correction
    std::vector<size_t> pivots;
};

// A circuit's sparse LU (see circuit_solve.cpp): KLU's symbolic analysis of the pattern,
// made on the circuit's first sparse solve and shared by every factorization of it.
struct CircuitSolver;
struct CircuitSolverDeleter {
    void operator()(CircuitSolver *solver) const noexcept;
};

// Numeric factorizations on a circuit's symbolic analysis, with the pivots they keep.
struct KluFactors;
struct KluFactorsDeleter {
    void operator()(KluFactors *factors) const noexcept;
};

// One batch's devices as one instance of the circuit has them set up: the values of
// the parameters that ever differed from the set-up rows (each device's own), the
// instance blocks set up from them and, once a model parameter differed, a model block
// per device. A device whose values are the set-up's holds the handle's own blocks.
struct WorkspaceBatch {
    Blocks instances;                // num_devices x instance_size, evaluated in place
    Blocks models;                   // num_devices x model_size, or null: the circuit's shared
    std::vector<uint32_t> params;    // the parameters set apart, in the order first given
    std::vector<double> values;      // params.size() x num_devices
    std::vector<uint8_t> unsettled;  // per device: set up again whatever its values
    std::vector<uint8_t> moved;      // per device: a call found its values moved
    std::vector<uint32_t> pending;   // the devices a call sets up
};

// What one instance of a circuit evaluates and solves in: its devices, the per-device
// outputs of an evaluation, a Newton run's buffers and its own factorization, which
// keeps the pivots its own matrices suit. Instances of one call run in parallel, each
// in its workspace; a later call's instance k finds workspace k as the last left it.
struct Workspace {
    std::vector<WorkspaceBatch> batches;
    CircuitBuffers buffers;
    NewtonBuffers newton;
    std::unique_ptr<KluFactors, KluFactorsDeleter> factors;
};

struct OsdiCircuit {
    size_t num_unknowns = 0, num_known = 0, num_devices = 0, num_states = 0;
    size_t num_node_rows = 0, num_resist_sums = 0, num_react_sums = 0;
    std::vector<CircuitBatch> batches;
    std::vector<int32_t> rows, cols;  // the pattern, sorted by row, then column
    std::vector<int32_t> diagonal;    // the slot of each unknown's diagonal
    std::vector<int32_t> linear_rows, linear_cols;
    std::vector<int32_t> linear_slots;  // each linear entry's slot, -1 when dropped
    GatherList resist_to_slot, react_to_slot, linear_to_slot;
    GatherList nodes_to_unknown;   // node rows -> unknowns
    // Per node row: the circuit-wide device when the row is an internal node with an
    // unknown of its own (not collapsed onto a terminal), else -1.
    std::vector<int32_t> inner_device;
    GatherList linear_to_unknown;  // linear entries whose row is an unknown
    // Calls on one circuit take turns: they share its workspaces, made as calls need them.
    std::mutex call_mutex;
    std::vector<std::unique_ptr<Workspace>> workspaces;
    // The solver's analysis is made once under this lock; osdi_circuit_solve_ffi's own
    // factorizations take turns under it too.
    std::mutex solver_mutex;
    std::unique_ptr<CircuitSolver, CircuitSolverDeleter> solver;
};

struct CircuitMap {
    std::shared_mutex mutex;
    std::unordered_map<uint64_t, std::unique_ptr<OsdiCircuit>> circuits;
};

// CIRCUITS, created on first use. Taken before the handle map and the registry.
CircuitMap &circuit_map();

// Calls use(circuit) with the circuit map's read lock held; circuit is null for an
// unknown id.
template <class Use>
auto with_circuit(uint64_t circuit_id, Use &&use) {
    CircuitMap &map = circuit_map();
    std::shared_lock lock(map.mutex);
    auto found = map.circuits.find(circuit_id);
    return use(found == map.circuits.end() ? nullptr : found->second.get());
}

// ---- what the circuit's calls share (circuit_eval.cpp, circuit_solve.cpp) ----

// A batch's handle and model, resolved under the locks of one call.
struct LiveBatch {
    const CircuitBatch *batch;
    const OsdiBatchHandle *handle;
    const LoadedOsdi *entry;
    uint32_t sim_flags;
};

// One evaluation of every device at x, with its outputs (see osdi_circuit_eval_ffi).
// bypass: a device that neither keeps states nor reads the time, whose voltages moved by
// at most bypass times (reltol |v| + vntol) since its last evaluation, is not evaluated
// again: its outputs then differ from an evaluation's by less than a Newton step would
// notice, and a circuit's idle devices cost nothing (0: every device evaluated).
struct CircuitCall {
    uint32_t mode;
    EvalTime time;
    const double *x, *linear_g, *linear_c, *old_states;
    double *g, *c, *f, *q, *f_lim, *q_lim, *f_scale, *new_states, *bound_step;
    int64_t *summary;
    double bypass = 0.0, reltol = 0.0, vntol = 0.0;
};

// A circuit held for one call: the map's read lock, the circuit's own turn, and the
// handles and models its batches need, resolved. Locks are taken in this order.
struct CircuitLease {
    std::shared_lock<std::shared_mutex> circuits;
    OsdiCircuit *circuit = nullptr;
    std::unique_lock<std::mutex> calls;
    std::shared_lock<std::shared_mutex> handles, models;
    std::vector<LiveBatch> live;
    size_t failed_batch = 0;  // which batch a refusal is about
    // Runs that solve sparsely: the circuit's analysis (see lease_for_newton).
    CircuitSolver *solver = nullptr;
};

// Takes circuit_id for a call evaluating in `mode`; KELMON_CIRCUIT_DONE, or why not
// (reported on standard error under `who`, the lease's failed_batch naming the batch).
uint32_t lease_circuit(uint64_t circuit_id, uint32_t mode, const char *who, CircuitLease &lease);

// Evaluates every device of a workspace and sums (the lease taken for call.mode).
void evaluate_circuit(const CircuitLease &lease, Workspace &workspace, const CircuitCall &call);

// Runs run(k) for the instances k < count of a call, in parallel on the pool when there
// are several: each works in its own workspace and writes only its own outputs. When there
// are at least as many as the pool has threads, each instance's own loops run in order.
template <class Run>
void for_each_instance(size_t count, Run &&run);

// A workspace's buffers sized for the circuit (its devices' blocks are set by
// instances.cpp).
void size_workspace(const OsdiCircuit &circuit, Workspace &workspace);

// The solver of a leased circuit, analysed on first use (null, said on standard error
// under `who`, when KLU is missing or cannot analyse the pattern); take solver_mutex first.
CircuitSolver *circuit_solver(OsdiCircuit &circuit, uint64_t circuit_id, const char *who);

// A x = b (A^T x = b with transpose) with A's values on the pattern: (0, -1) when
// solved, (1, the unknown whose equation fails) when singular, x then NaN. The
// workspace's factorization is made on first use and its pivots kept.
std::pair<int64_t, int64_t> solve_real(CircuitSolver &solver, Workspace &workspace,
                                       const double *values, const double *b, double *x,
                                       bool transpose);

// The same with a dense LU with partial pivoting, for small circuits: singular where a row
// or column holds only zeros (that unknown) or a pivot vanishes (its column).
std::pair<int64_t, int64_t> solve_dense(const OsdiCircuit &circuit, NewtonBuffers &work,
                                        const double *values, const double *b, double *x);

template <class Run>
void for_each_instance(size_t count, Run &&run) {
    const bool parallel = count > 1 && num_threads() != 1;
    const bool busy = parallel && count >= pool_concurrency();
    for_each_device(count, parallel, [&](size_t k) {
        SerialScope scope(busy);
        run(k);
    });
}

}  // namespace kelmon
