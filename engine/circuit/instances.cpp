// Setting a circuit's instances up at their parameter values. A workspace remembers, per
// batch, the values of every parameter that was ever set apart from the set-up rows and
// each device's blocks made from them; a call compares its values with those and sets
// up again only the devices whose values moved, on the pool. A device back at its
// set-up values takes the handle's own blocks again, the same bytes its set-up made.
#include "instances.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "../boundary.h"
#include "../evaluation/handles.h"
#include "../evaluation/setup.h"
#include "../kelmon.h"
#include "../text.h"

namespace kelmon {
namespace {

constexpr double NOT_GIVEN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t NO_COLUMN = std::numeric_limits<size_t>::max();

// The same value to the bit: a value that differs in any way is set up again.
bool same(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

bool is_model_parameter(const LoadedOsdi &entry, uint32_t param) {
    return (entry.param_flags[param] & PARA_KIND_MASK) == PARA_KIND_MODEL;
}

// One column of a call as its batch sees it: the parameter, where its values start in
// an instance's row, and its index among the call's columns.
struct BatchColumn {
    uint32_t param;
    size_t offset, column;
};

using ColumnsByBatch = std::vector<std::vector<BatchColumn>>;

ColumnsByBatch columns_by_batch(const OsdiCircuit &circuit, const ParameterColumns &columns) {
    ColumnsByBatch by_batch(circuit.batches.size());
    size_t offset = 0;
    for (size_t c = 0; c < columns.count; ++c) {
        const uint32_t b = columns.columns[2 * c];
        by_batch[b].push_back({columns.columns[2 * c + 1], offset, c});
        offset += circuit.batches[b].num_devices;
    }
    return by_batch;
}

// Why the columns cannot be set (empty when they can); `column` gets the one concerned.
std::string column_problem(const CircuitLease &lease, const ParameterColumns &columns,
                           int64_t &column) {
    const std::vector<LiveBatch> &live = lease.live;
    for (size_t c = 0; c < columns.count; ++c) {
        column = static_cast<int64_t>(c);
        const uint32_t b = columns.columns[2 * c], param = columns.columns[2 * c + 1];
        if (b >= live.size())
            return concat("column ", c, " names batch ", b, "; the circuit has ", live.size());
        const LoadedOsdi &entry = *live[b].entry;
        if (param >= entry.param_flags.size())
            return concat("column ", c, ": the model of batch ", b, " has ",
                          entry.param_flags.size(), " parameters, none with index ", param);
        const uint32_t flags = entry.param_flags[param];
        const std::string &name = entry.param_names[param];
        if ((flags & PARA_KIND_MASK) != PARA_KIND_MODEL && (flags & PARA_KIND_MASK) != PARA_KIND_INST)
            return concat("column ", c, ": '", name, "' is no model or instance parameter");
        if ((flags & PARA_TY_MASK) == PARA_TY_STR)
            return concat("column ", c, ": '", name, "' is a string parameter");
        for (size_t e = 0; e < c; ++e)
            if (columns.columns[2 * e] == b && columns.columns[2 * e + 1] == param)
                return concat("column ", c, " repeats column ", e, " ('", name, "' of batch ", b, ")");
    }
    column = -1;
    if (columns.count > 0 && columns.values == nullptr)
        return std::string("the columns' values are null");
    return {};
}

// A workspace whose devices hold the handles' own blocks.
std::unique_ptr<Workspace> new_workspace(const CircuitLease &lease) {
    auto workspace = std::make_unique<Workspace>();
    size_workspace(*lease.circuit, *workspace);
    workspace->batches.resize(lease.live.size());
    for (size_t b = 0; b < lease.live.size(); ++b) {
        const LiveBatch &live = lease.live[b];
        WorkspaceBatch &own = workspace->batches[b];
        const size_t devices = live.batch->num_devices, size = live.entry->instance_size;
        own.instances = circuit_blocks(devices, size);
        if (!own.instances) throw std::bad_alloc();
        if (devices > 0) std::memcpy(own.instances.get(), live.handle->instance_data.get(), devices * size);
        own.unsettled.assign(devices, 0);
    }
    return workspace;
}

// The value device d was set up with at prepare time.
double setup_value(const OsdiBatchHandle &handle, size_t d, uint32_t param) {
    return param < handle.num_params ? handle.params[d * handle.num_params + param] : NOT_GIVEN;
}

// Sets apart the columns' parameters that were not yet, at their set-up values, and gives
// the devices model blocks of their own once a model parameter is among them.
void take_parameters(const LiveBatch &live, const std::vector<BatchColumn> &columns,
                     WorkspaceBatch &own) {
    const size_t devices = live.batch->num_devices;
    for (const BatchColumn &column : columns) {
        if (std::find(own.params.begin(), own.params.end(), column.param) != own.params.end())
            continue;
        own.params.push_back(column.param);
        own.values.resize(own.params.size() * devices);
        double *values = own.values.data() + (own.params.size() - 1) * devices;
        for (size_t d = 0; d < devices; ++d) values[d] = setup_value(*live.handle, d, column.param);
    }
    const LoadedOsdi &entry = *live.entry;
    const bool model_moves = std::any_of(own.params.begin(), own.params.end(), [&](uint32_t p) {
        return is_model_parameter(entry, p);
    });
    if (!model_moves || own.models) return;
    own.models = circuit_blocks(devices, entry.model_size);
    if (!own.models) throw std::bad_alloc();
    if (devices > 0)
        std::memcpy(own.models.get(), live.handle->model_data.get(), devices * entry.model_size);
}

// The first refusal of one instance: its batch and device as low as any found.
struct FirstRefusal {
    std::mutex mutex;
    uint32_t status = KELMON_CIRCUIT_DONE;
    InstanceRefusal where;

    void note(uint32_t why, size_t batch, size_t device, size_t column) {
        std::lock_guard lock(mutex);
        const auto b = static_cast<int64_t>(batch), d = static_cast<int64_t>(device);
        if (status != KELMON_CIRCUIT_DONE && (where.batch < b || (where.batch == b && where.device <= d)))
            return;
        status = why;
        where.batch = b, where.device = d;
        where.column = column == NO_COLUMN ? -1 : static_cast<int64_t>(column);
    }
};

// What settling one batch of one instance shares among its devices.
struct BatchSettling {
    const LiveBatch &live;
    WorkspaceBatch &own;
    size_t batch;
    const std::vector<BatchColumn> &columns;
    std::vector<size_t> from;  // per set-apart parameter: its offset in the row, or NO_COLUMN
    const double *row;         // the instance's values
    SetupErrorLog log;
    FirstRefusal &refusal;
};

// The value device d should hold for set-apart parameter i.
double wanted(const BatchSettling &s, size_t d, size_t i) {
    const size_t from = s.from[i];
    return from == NO_COLUMN ? setup_value(*s.live.handle, d, s.own.params[i]) : s.row[from + d];
}

// The call's first column in which device d leaves its set-up value.
size_t moved_column(const BatchSettling &s, size_t d) {
    for (const BatchColumn &column : s.columns)
        if (!same(s.row[column.offset + d], setup_value(*s.live.handle, d, column.param)))
            return column.column;
    return NO_COLUMN;
}

// Per thread: one device's wanted values, and the parameters and values its set-up writes
// over its row's.
struct SettleScratch {
    std::vector<double> wanted, override_values;
    std::vector<uint32_t> override_params;
};

SettleScratch &settle_scratch() {
    thread_local SettleScratch SCRATCH;
    return SCRATCH;
}

// The wanted values of device d that differ from its set-up row's, as overrides; false
// when one of them is NaN ("not given") where the row gives a value, which no value
// written after the row's undoes.
bool overrides_of(const BatchSettling &s, size_t d, ParameterOverrides &out) {
    SettleScratch &scratch = settle_scratch();
    scratch.override_params.clear(), scratch.override_values.clear();
    for (size_t i = 0; i < s.own.params.size(); ++i) {
        const double value = scratch.wanted[i], given = setup_value(*s.live.handle, d, s.own.params[i]);
        if (same(value, given)) continue;
        if (std::isnan(value)) return false;
        scratch.override_params.push_back(s.own.params[i]);
        scratch.override_values.push_back(value);
    }
    out = {scratch.override_params.data(), scratch.override_values.data(),
           scratch.override_params.size()};
    return true;
}

// The device's whole row, its set-apart parameters at their wanted values.
const std::vector<double> &device_row(const BatchSettling &s, size_t d) {
    SettleScratch &scratch = settle_scratch();
    const OsdiBatchHandle &handle = *s.live.handle;
    const size_t count = s.live.entry->param_flags.size();
    thread_local std::vector<double> row;
    row.assign(count, NOT_GIVEN);
    std::copy_n(handle.params.begin() + static_cast<ptrdiff_t>(d * handle.num_params),
                std::min(count, handle.num_params), row.begin());
    for (size_t i = 0; i < s.own.params.size(); ++i) row[s.own.params[i]] = scratch.wanted[i];
    return row;
}

// Runs the library's set-up of device d at its wanted values: the instance alone unless a
// model parameter moved.
void set_up(BatchSettling &s, size_t d, unsigned char *model, unsigned char *instance,
            bool model_moved) {
    const LoadedOsdi &entry = *s.live.entry;
    const OsdiBatchHandle &handle = *s.live.handle;
    const double *row = handle.params.data() + d * handle.num_params;
    size_t row_count = handle.num_params;
    ParameterOverrides overrides;
    const ParameterOverrides *over = &overrides;
    if (!overrides_of(s, d, overrides)) {
        const std::vector<double> &whole = device_row(s, d);
        row = whole.data(), row_count = whole.size(), over = nullptr;
    }
    std::memset(instance, 0, entry.instance_size);
    if (s.own.models && model_moved) {
        std::memset(model, 0, entry.model_size);
        setup_device(entry, row, row_count, model, instance, thread_scratch(), &s.log, d, over);
    } else {
        setup_instance_block(entry, row, row_count, model, instance, thread_scratch(), &s.log, d,
                             over);
    }
}

// Sets device d up at its wanted values, or gives it the handle's blocks when they are
// its set-up values; a set-up that collapses other nodes than the handle's is refused.
void settle_device(BatchSettling &s, size_t d) {
    const LoadedOsdi &entry = *s.live.entry;
    const OsdiBatchHandle &handle = *s.live.handle;
    WorkspaceBatch &own = s.own;
    const size_t count = own.params.size(), devices = s.live.batch->num_devices;
    std::vector<double> &values = settle_scratch().wanted;
    values.resize(count);
    bool at_setup = true, model_moved = own.unsettled[d] != 0;
    for (size_t i = 0; i < count; ++i) {
        values[i] = wanted(s, d, i);
        at_setup = at_setup && same(values[i], setup_value(handle, d, own.params[i]));
        if (is_model_parameter(entry, own.params[i]) && !same(values[i], own.values[i * devices + d]))
            model_moved = true;
    }
    unsigned char *instance = own.instances.get() + d * entry.instance_size;
    const unsigned char *setup_instance = handle.instance_data.get() + d * entry.instance_size;
    unsigned char *model = own.models ? own.models.get() + d * entry.model_size
                                      : s.live.batch->models.get() +
                                            s.live.batch->model_of[d] * entry.model_size;
    if (at_setup) {
        std::memcpy(instance, setup_instance, entry.instance_size);
        if (own.models) std::memcpy(model, handle.model_data.get() + d * entry.model_size, entry.model_size);
    } else {
        set_up(s, d, model, instance, model_moved);
        const size_t map_bytes = entry.num_nodes * sizeof(uint32_t);
        if (std::memcmp(instance + entry.node_mapping_offset,
                        setup_instance + entry.node_mapping_offset, map_bytes) != 0) {
            own.unsettled[d] = 1;
            s.refusal.note(KELMON_CIRCUIT_COLLAPSE_CHANGED, s.batch, d, moved_column(s, d));
            return;
        }
    }
    for (size_t i = 0; i < count; ++i) own.values[i * devices + d] = values[i];
    own.unsettled[d] = 0;
}

bool known_error(const OsdiBatchHandle &handle, const SetupError &error) {
    return std::any_of(handle.setup_errors.begin(), handle.setup_errors.end(), [&](const SetupError &e) {
        return e.device == error.device && e.code == error.code && e.parameter_id == error.parameter_id;
    });
}

// The errors the set-ups reported that the handle's own set-up did not: the device is
// refused, naming the parameter's column where the error names one of the call's.
void refuse_new_errors(BatchSettling &s) {
    for (const SetupError &error : s.log.errors) {
        if (known_error(*s.live.handle, error)) continue;
        size_t column = moved_column(s, error.device);
        for (const BatchColumn &c : s.columns)
            if (error.code == INIT_ERR_OUT_OF_BOUNDS && c.param == error.parameter_id) column = c.column;
        s.own.unsettled[error.device] = 1;
        s.refusal.note(KELMON_CIRCUIT_SETUP_REFUSED, s.batch, error.device, column);
    }
}

// Devices compared at once: a block whose values are the same bytes as before is passed
// over whole, so that a call at values seen before costs a comparison of memory.
constexpr size_t BLOCK = 64;

// Calls moved(d) for the devices whose wanted value of set-apart parameter i differs from
// the one they were set up with, in increasing order.
template <class Moved>
void each_moved(const BatchSettling &s, size_t i, Moved &&moved) {
    const size_t devices = s.live.batch->num_devices;
    const double *had = s.own.values.data() + i * devices;
    const size_t from = s.from[i];
    for (size_t start = 0; start < devices; start += BLOCK) {
        const size_t end = std::min(devices, start + BLOCK);
        if (from != NO_COLUMN &&
            std::memcmp(s.row + from + start, had + start, (end - start) * sizeof(double)) == 0)
            continue;
        for (size_t d = start; d < end; ++d)
            if (!same(wanted(s, d, i), had[d])) moved(d);
    }
}

// The devices of one batch whose values differ from those they were set up with, or whose
// last set-up was refused, in increasing order.
void find_pending(const BatchSettling &s) {
    WorkspaceBatch &own = s.own;
    own.pending.clear();
    const bool unsettled =
        std::find(own.unsettled.begin(), own.unsettled.end(), 1) != own.unsettled.end();
    if (own.params.size() == 1 && !unsettled) {  // the common case: no flags to merge
        each_moved(s, 0, [&](size_t d) { own.pending.push_back(static_cast<uint32_t>(d)); });
        return;
    }
    std::vector<uint8_t> &moved = own.moved;
    moved.assign(own.unsettled.begin(), own.unsettled.end());
    for (size_t i = 0; i < own.params.size(); ++i) each_moved(s, i, [&](size_t d) { moved[d] = 1; });
    for (size_t d = 0; d < moved.size(); ++d)
        if (moved[d]) own.pending.push_back(static_cast<uint32_t>(d));
}

void settle_batch(const LiveBatch &live, WorkspaceBatch &own, size_t b,
                  const std::vector<BatchColumn> &columns, const double *row,
                  FirstRefusal &refusal) {
    own.pending.clear();
    if (columns.empty() && own.params.empty()) return;  // the handle's blocks throughout
    take_parameters(live, columns, own);
    BatchSettling s{live, own, b, columns, {}, row, {}, refusal};
    s.from.assign(own.params.size(), NO_COLUMN);
    for (const BatchColumn &column : columns)
        s.from[static_cast<size_t>(std::find(own.params.begin(), own.params.end(), column.param) -
                                   own.params.begin())] = column.offset;
    find_pending(s);
    for_each_device(own.pending.size(), use_parallel(own.pending.size()),
                    [&](size_t j) { settle_device(s, own.pending[j]); });
    refuse_new_errors(s);
}

// A device set up again computes otherwise: what its last evaluation left is no longer
// its outputs (see CircuitCall's bypass).
void forget_kept_outputs(Workspace &workspace, const CircuitBatch &batch,
                         const WorkspaceBatch &own) {
    for (uint32_t d : own.pending) workspace.buffers.kept[batch.first_device + d] = 0;
}

void report(const char *who, uint64_t circuit_id, uint32_t status, const InstanceRefusal &where,
            const CircuitLease &lease, const ParameterColumns &columns) {
    const auto b = static_cast<size_t>(where.batch);
    std::string parameter = "its values";
    if (where.column >= 0) {
        const auto c = static_cast<size_t>(where.column);
        parameter = concat("'", lease.live[b].entry->param_names[columns.columns[2 * c + 1]],
                           "' (column ", c, ")");
    }
    const char *what = status == KELMON_CIRCUIT_COLLAPSE_CHANGED
                           ? " changes which of its nodes collapse"
                           : " is refused by the model's set-up";
    write_stderr_line(concat(who, ": circuit ", circuit_id, ": instance ", where.instance,
                             ", batch ", b, ", device ", where.device, ": ", parameter, what));
}

}  // namespace

size_t column_width(const OsdiCircuit &circuit, size_t count, const uint32_t *columns) {
    size_t width = 0;
    for (size_t c = 0; c < count; ++c) {
        if (columns[2 * c] >= circuit.batches.size()) return 0;
        width += circuit.batches[columns[2 * c]].num_devices;
    }
    return width;
}

uint32_t ready_instances(const CircuitLease &lease, uint64_t circuit_id, const char *who,
                         size_t count, const ParameterColumns &columns, InstanceRefusal &refusal) {
    if (std::string problem = column_problem(lease, columns, refusal.column); !problem.empty()) {
        write_stderr_line(concat(who, ": circuit ", circuit_id, ": ", problem));
        return KELMON_CIRCUIT_BAD_COLUMNS;
    }
    OsdiCircuit &circuit = *lease.circuit;
    if (circuit.workspaces.size() < count) circuit.workspaces.resize(count);
    const ColumnsByBatch by_batch = columns_by_batch(circuit, columns);
    const size_t width = column_width(circuit, columns.count, columns.columns);
    std::vector<FirstRefusal> refusals(count);
    for_each_instance(count, [&](size_t k) {
        std::unique_ptr<Workspace> &workspace = circuit.workspaces[k];
        if (!workspace) workspace = new_workspace(lease);
        const double *row = columns.values == nullptr ? nullptr : columns.values + k * width;
        for (size_t b = 0; b < lease.live.size(); ++b) {
            settle_batch(lease.live[b], workspace->batches[b], b, by_batch[b], row, refusals[k]);
            forget_kept_outputs(*workspace, *lease.live[b].batch, workspace->batches[b]);
        }
    });
    for (size_t k = 0; k < count; ++k) {
        if (refusals[k].status == KELMON_CIRCUIT_DONE) continue;
        refusal = refusals[k].where;
        refusal.instance = static_cast<int64_t>(k);
        report(who, circuit_id, refusals[k].status, refusal, lease, columns);
        return refusals[k].status;
    }
    return KELMON_CIRCUIT_DONE;
}

}  // namespace kelmon

KELMON_API size_t osdi_circuit_columns_width(uint64_t circuit_id, size_t num_columns,
                                             const uint32_t *columns) {
    return kelmon::guard_boundary("osdi_circuit_columns_width", size_t{0}, [&] {
        return kelmon::with_circuit(circuit_id, [&](const kelmon::OsdiCircuit *circuit) {
            if (circuit == nullptr || (num_columns > 0 && columns == nullptr)) return size_t{0};
            return kelmon::column_width(*circuit, num_columns, columns);
        });
    });
}

KELMON_API uint32_t osdi_circuit_instances_ready_ffi(uint64_t circuit_id, size_t count,
                                                     size_t num_columns, const uint32_t *columns,
                                                     const double *values, int64_t *refusal) {
    return kelmon::guard_boundary("osdi_circuit_instances_ready_ffi", uint32_t{KELMON_CIRCUIT_UNKNOWN}, [&] {
        const char *who = "osdi circuit-instances-ready";
        kelmon::InstanceRefusal where;
        kelmon::CircuitLease lease;
        uint32_t status = kelmon::lease_circuit(circuit_id, 0u, who, lease);
        if (status == KELMON_CIRCUIT_BATCH_CLOSED)
            where.batch = static_cast<int64_t>(lease.failed_batch);
        else if (status == KELMON_CIRCUIT_DONE)
            status = kelmon::ready_instances(lease, circuit_id, who, count,
                                             {num_columns, columns, values}, where);
        kelmon::write_refusal(where, refusal);
        return status;
    });
}
