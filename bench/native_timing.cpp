// Native timing loops of the benchmark, loaded by benchmark.py through ctypes.
//
// The floors call a model library's routines directly, without the engine: they
// are what any caller of this interface must pay at least. The engine rows time
// kelmon's exported C functions from native code, so no Python sits in the loop.
// Every figure is a median over repetitions, in nanoseconds per device.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "osdi_abi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Model {
    const OsdiDescriptor *d = nullptr;
    size_t nodes = 0, devices = 0;
    std::vector<unsigned char> model_blocks, instance_blocks;
    std::vector<size_t> resist_positions, react_positions;  // r * nodes + c per entry
    std::vector<double> voltages, currents, conductances, charges, capacitances, states;
    std::vector<double> conductance_values, capacitance_values;  // sparse entry rows
};
Model MODEL;
std::unique_ptr<tbb::global_control> THREAD_LIMIT;

struct Scratch {
    std::vector<unsigned char> model, instance;
    std::vector<double> solve, residual, jacobian, state;
};
thread_local Scratch SCRATCH;

OsdiSimParas no_sim_params() {
    static char *no_names[] = {nullptr};
    return OsdiSimParas{no_names, nullptr, nullptr, nullptr};
}

void write_identity_mapping(unsigned char *instance) {
    for (uint32_t j = 0; j < MODEL.d->num_nodes; ++j)
        std::memcpy(instance + MODEL.d->node_mapping_offset + 4 * j, &j, 4);
}

// The library's own set-up of one device: parameters through access, then
// setup_model and setup_instance (what the engine does, minus collapsing).
void setup_one(const double *params, size_t num_params, unsigned char *model,
               unsigned char *instance) {
    const OsdiDescriptor &d = *MODEL.d;
    write_identity_mapping(instance);
    OsdiSimParas paras = no_sim_params();
    for (uint32_t pass = 0; pass < 2; ++pass) {
        uint32_t kind = pass == 0 ? PARA_KIND_MODEL : PARA_KIND_INST;
        uint32_t flags = pass == 0 ? ACCESS_FLAG_SET : ACCESS_FLAG_SET | ACCESS_FLAG_INSTANCE;
        for (uint32_t i = 0; i < d.num_params && i < num_params; ++i) {
            uint32_t word = d.param_opvar[i].flags;
            if ((word & PARA_KIND_MASK) != kind || std::isnan(params[i]) ||
                (word & PARA_TY_MASK) == PARA_TY_STR)
                continue;
            void *storage = d.access(instance, model, i, flags);
            if (storage == nullptr) continue;
            if ((word & PARA_TY_MASK) == PARA_TY_INT) {
                int32_t value = static_cast<int32_t>(params[i]);
                std::memcpy(storage, &value, 4);
            } else {
                std::memcpy(storage, &params[i], 8);
            }
        }
        OsdiInitInfo info{};
        if (pass == 0)
            d.setup_model(nullptr, model, &paras, &info);
        else
            d.setup_instance(nullptr, instance, model, 300.0, d.num_terminals, &paras, &info);
    }
}

// One device at the floor: blocks copied to scratch, the library's eval and
// load routines into plain arrays; with dense_rows also the dense output rows.
void floor_one(size_t i, bool dense_rows) {
    const OsdiDescriptor &d = *MODEL.d;
    const size_t n = MODEL.nodes;
    Scratch &s = SCRATCH;
    s.model.assign(MODEL.model_blocks.begin() + i * d.model_size,
                   MODEL.model_blocks.begin() + (i + 1) * d.model_size);
    s.instance.assign(MODEL.instance_blocks.begin() + i * d.instance_size,
                      MODEL.instance_blocks.begin() + (i + 1) * d.instance_size);
    const double *v = MODEL.voltages.data() + i * n;
    s.solve.assign(v, v + n);
    s.solve.push_back(0.0);
    s.state.assign(2 * d.num_states, 0.0);
    OsdiSimInfo info{};
    info.paras = no_sim_params();
    info.prev_solve = s.solve.data();
    if (d.num_states)
        info.prev_state = s.state.data(), info.next_state = s.state.data() + d.num_states;
    info.flags = ANALYSIS_AC | ANALYSIS_STATIC | 15;
    d.eval(nullptr, s.instance.data(), s.model.data(), &info);
    double *currents = MODEL.currents.data() + i * n, *charges = MODEL.charges.data() + i * n;
    double *conductances = MODEL.conductances.data() + i * n * n;
    double *capacitances = MODEL.capacitances.data() + i * n * n;
    if (dense_rows) {
        std::fill_n(conductances, n * n, 0.0);
        std::fill_n(capacitances, n * n, 0.0);
    }
    s.residual.assign(n + 1, 0.0);
    d.load_residual_resist(s.instance.data(), s.model.data(), s.residual.data());
    if (dense_rows) std::copy_n(s.residual.begin(), n, currents);
    s.jacobian.assign(d.num_resistive_jacobian_entries, 0.0);
    d.write_jacobian_array_resist(s.instance.data(), s.model.data(), s.jacobian.data());
    if (dense_rows)
        for (size_t k = 0; k < s.jacobian.size(); ++k)
            conductances[MODEL.resist_positions[k]] += s.jacobian[k];
    if (d.load_residual_react) {
        s.residual.assign(n + 1, 0.0);
        d.load_residual_react(s.instance.data(), s.model.data(), s.residual.data());
        if (dense_rows) std::copy_n(s.residual.begin(), n, charges);
    }
    if (d.write_jacobian_array_react && d.num_reactive_jacobian_entries) {
        s.jacobian.assign(d.num_reactive_jacobian_entries, 0.0);
        d.write_jacobian_array_react(s.instance.data(), s.model.data(), s.jacobian.data());
        if (dense_rows)
            for (size_t k = 0; k < s.jacobian.size(); ++k)
                capacitances[MODEL.react_positions[k]] += s.jacobian[k];
    }
}

template <class PerDevice>
void over_devices(size_t count, int threads, PerDevice &&per_device) {
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) per_device(i);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, count, 1),
        [&](const tbb::blocked_range<size_t> &range) {
            for (size_t i = range.begin(); i != range.end(); ++i) per_device(i);
        },
        tbb::auto_partitioner());
}

// Median over repetitions of (time of calls_per_rep calls) / (calls_per_rep * devices).
template <class Body>
double median_ns_per_device(size_t devices, int repetitions, Body &&body) {
    size_t calls_per_rep = std::max<size_t>(1, 20000 / std::max<size_t>(devices, 1));
    body();  // warm caches and per-thread scratch
    std::vector<double> samples;
    for (int r = 0; r < repetitions; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (size_t c = 0; c < calls_per_rep; ++c) body();
        std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        samples.push_back(spent.count() / double(calls_per_rep * std::max<size_t>(devices, 1)));
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

}  // namespace

EXPORT int bench_open(const char *model_path) {
    void *library = dlopen(model_path, RTLD_LAZY);
    if (!library) return 0;
    MODEL.d = static_cast<const OsdiDescriptor *>(dlsym(library, "OSDI_DESCRIPTORS"));
    if (!MODEL.d) return 0;
    MODEL.nodes = MODEL.d->num_nodes;
    MODEL.resist_positions.clear();
    MODEL.react_positions.clear();
    for (uint32_t k = 0; k < MODEL.d->num_jacobian_entries; ++k) {
        const OsdiJacobianEntry &e = MODEL.d->jacobian_entries[k];
        size_t position = e.nodes.node_1 * MODEL.nodes + e.nodes.node_2;
        if (e.flags & JACOBIAN_ENTRY_RESIST) MODEL.resist_positions.push_back(position);
        if (e.flags & JACOBIAN_ENTRY_REACT) MODEL.react_positions.push_back(position);
    }
    return 1;
}

// Sets up `devices` devices from one parameter row and sizes every array.
EXPORT void bench_prepare(size_t devices, const double *params, size_t num_params,
                          const double *voltages_row) {
    const OsdiDescriptor &d = *MODEL.d;
    const size_t n = MODEL.nodes;
    MODEL.devices = devices;
    MODEL.model_blocks.assign(devices * d.model_size, 0);
    MODEL.instance_blocks.assign(devices * d.instance_size, 0);
    for (size_t i = 0; i < devices; ++i)
        setup_one(params, num_params, &MODEL.model_blocks[i * d.model_size],
                  &MODEL.instance_blocks[i * d.instance_size]);
    MODEL.voltages.resize(devices * n);
    for (size_t i = 0; i < devices; ++i) std::copy_n(voltages_row, n, &MODEL.voltages[i * n]);
    MODEL.currents.assign(devices * n, 0.0);
    MODEL.charges.assign(devices * n, 0.0);
    MODEL.conductances.assign(devices * n * n, 0.0);
    MODEL.capacitances.assign(devices * n * n, 0.0);
    MODEL.states.assign(devices * std::max<uint32_t>(d.num_states, 1), 0.0);
}

// Sets up one device per parameter row (devices x num_params) at its own voltages
// (devices x nodes): the devices of a circuit, at its operating point.
EXPORT void bench_prepare_rows(size_t devices, const double *params, size_t num_params,
                               const double *voltages) {
    const OsdiDescriptor &d = *MODEL.d;
    const size_t n = MODEL.nodes;
    bench_prepare(devices, params, num_params, voltages);
    for (size_t i = 0; i < devices; ++i) {
        std::fill_n(&MODEL.model_blocks[i * d.model_size], d.model_size, 0);
        std::fill_n(&MODEL.instance_blocks[i * d.instance_size], d.instance_size, 0);
        setup_one(params + i * num_params, num_params, &MODEL.model_blocks[i * d.model_size],
                  &MODEL.instance_blocks[i * d.instance_size]);
    }
    std::copy_n(voltages, devices * n, MODEL.voltages.begin());
}

// Limits oneTBB (the engine's pool included) to `threads` and keeps the pool busy
// for a moment, so that the workers have joined before anything is timed.
EXPORT void bench_limit_threads(int threads) {
    THREAD_LIMIT.reset();
    THREAD_LIMIT = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until)
        tbb::parallel_for(tbb::blocked_range<size_t>(0, 64, 1), [](const auto &range) {
            volatile double sink = 0.0;
            for (size_t i = range.begin(); i != range.end(); ++i)
                for (int k = 0; k < 2000; ++k) sink = sink + 1.0;
        });
}

EXPORT double bench_model_floor(int threads, int repetitions) {
    return median_ns_per_device(MODEL.devices, repetitions, [&] {
        over_devices(MODEL.devices, threads, [](size_t i) { floor_one(i, false); });
    });
}

// The least any host can spend on a device in a DC Newton iteration: the library's eval
// and the loads of the resistive residual and Jacobian, on the device's own blocks (no
// copies), into one scratch array.
// reactive: as a transient's iteration asks, the charges and their Jacobian as well.
void library_floor_one(size_t i, bool reactive) {
    const OsdiDescriptor &d = *MODEL.d;
    const size_t n = MODEL.nodes;
    Scratch &s = SCRATCH;
    unsigned char *model = &MODEL.model_blocks[i * d.model_size];
    unsigned char *instance = &MODEL.instance_blocks[i * d.instance_size];
    const double *v = MODEL.voltages.data() + i * n;
    s.solve.assign(v, v + n);
    s.solve.push_back(0.0);
    OsdiSimInfo info{};
    info.paras = no_sim_params();
    info.prev_solve = s.solve.data();
    info.flags = reactive ? ANALYSIS_TRAN | 15u
                          : ANALYSIS_DC | ANALYSIS_STATIC | CALC_RESIST_RESIDUAL |
                                CALC_RESIST_JACOBIAN;
    d.eval(nullptr, instance, model, &info);
    s.residual.assign(n + 1, 0.0);
    d.load_residual_resist(instance, model, s.residual.data());
    s.jacobian.assign(d.num_resistive_jacobian_entries, 0.0);
    d.write_jacobian_array_resist(instance, model, s.jacobian.data());
    if (!reactive) return;
    s.residual.assign(n + 1, 0.0);
    d.load_residual_react(instance, model, s.residual.data());
    s.jacobian.assign(d.num_reactive_jacobian_entries, 0.0);
    d.write_jacobian_array_react(instance, model, s.jacobian.data());
}

EXPORT double bench_library_floor(int threads, int repetitions) {
    return median_ns_per_device(MODEL.devices, repetitions, [&] {
        over_devices(MODEL.devices, threads, [](size_t i) { library_floor_one(i, false); });
    });
}

EXPORT double bench_library_floor_reactive(int threads, int repetitions) {
    return median_ns_per_device(MODEL.devices, repetitions, [&] {
        over_devices(MODEL.devices, threads, [](size_t i) { library_floor_one(i, true); });
    });
}

EXPORT double bench_floor(int threads, int repetitions) {
    return median_ns_per_device(MODEL.devices, repetitions, [&] {
        over_devices(MODEL.devices, threads, [](size_t i) { floor_one(i, true); });
    });
}

// The floor of a stateless call: each device set up afresh, then the floor.
EXPORT double bench_setup_floor(const double *params, size_t num_params, int threads,
                                int repetitions) {
    const OsdiDescriptor &d = *MODEL.d;
    return median_ns_per_device(MODEL.devices, repetitions, [&] {
        over_devices(MODEL.devices, threads, [&](size_t i) {
            unsigned char *model = &MODEL.model_blocks[i * d.model_size];
            unsigned char *instance = &MODEL.instance_blocks[i * d.instance_size];
            std::memset(model, 0, d.model_size);
            std::memset(instance, 0, d.instance_size);
            setup_one(params, num_params, model, instance);
            floor_one(i, true);
        });
    });
}

// The floor of setting devices up again after their instance parameters moved: each listed
// device's instance block zeroed, its row's instance parameters written through access and
// the library's setup_instance run on it with the model block its set-up left (what any
// host must pay per device whose instance parameter changed), on the pool.
EXPORT double bench_instance_setup_floor(const double *params, size_t num_params,
                                         const uint32_t *devices, size_t count, int threads,
                                         int repetitions) {
    const OsdiDescriptor &d = *MODEL.d;
    OsdiSimParas paras = no_sim_params();
    return median_ns_per_device(count, repetitions, [&] {
        over_devices(count, threads, [&](size_t k) {
            const size_t i = devices[k];
            unsigned char *model = &MODEL.model_blocks[i * d.model_size];
            unsigned char *instance = &MODEL.instance_blocks[i * d.instance_size];
            const double *row = params + i * num_params;
            std::memset(instance, 0, d.instance_size);
            write_identity_mapping(instance);
            for (uint32_t p = 0; p < d.num_params && p < num_params; ++p) {
                const uint32_t word = d.param_opvar[p].flags;
                if ((word & PARA_KIND_MASK) != PARA_KIND_INST || std::isnan(row[p]) ||
                    (word & PARA_TY_MASK) == PARA_TY_STR)
                    continue;
                void *storage = d.access(instance, model, p, ACCESS_FLAG_SET | ACCESS_FLAG_INSTANCE);
                if (storage == nullptr) continue;
                if ((word & PARA_TY_MASK) == PARA_TY_INT) {
                    const auto value = static_cast<int32_t>(row[p]);
                    std::memcpy(storage, &value, 4);
                } else {
                    std::memcpy(storage, &row[p], 8);
                }
            }
            OsdiInitInfo info{};
            d.setup_instance(nullptr, instance, model, 300.0, d.num_terminals, &paras, &info);
            std::free(info.errors);
        });
    });
}

using HandleEval = void (*)(uint64_t, size_t, size_t, size_t, const double *, const double *,
                            double *, double *, double *, double *, double *);
using HandleResidual = void (*)(uint64_t, size_t, size_t, size_t, const double *, const double *,
                                double *, double *, double *);
using StatelessEval = void (*)(uint32_t, size_t, size_t, size_t, size_t, const double *,
                               const double *, const double *, double *, double *, double *,
                               double *, double *);

EXPORT double bench_handle(void *function, uint64_t handle, int residual, int repetitions) {
    const size_t n = MODEL.nodes, states = MODEL.d->num_states;
    Model &m = MODEL;
    return median_ns_per_device(m.devices, repetitions, [&] {
        if (residual)
            reinterpret_cast<HandleResidual>(function)(
                handle, m.devices, n, states, m.voltages.data(), m.states.data(), m.currents.data(),
                m.charges.data(), m.states.data());
        else
            reinterpret_cast<HandleEval>(function)(
                handle, m.devices, n, states, m.voltages.data(), m.states.data(), m.currents.data(),
                m.conductances.data(), m.charges.data(), m.capacitances.data(), m.states.data());
    });
}

using SparseHandleEval = void (*)(uint64_t, size_t, size_t, const double *, double *, double *,
                                  double *, double *);

EXPORT double bench_sparse_handle(void *function, uint64_t handle, size_t resist_entries,
                                  size_t react_entries, int repetitions) {
    Model &m = MODEL;
    m.conductance_values.assign(m.devices * resist_entries, 0.0);
    m.capacitance_values.assign(m.devices * react_entries, 0.0);
    return median_ns_per_device(m.devices, repetitions, [&] {
        reinterpret_cast<SparseHandleEval>(function)(handle, m.devices, m.nodes, m.voltages.data(),
                                                     m.currents.data(), m.conductance_values.data(),
                                                     m.charges.data(), m.capacitance_values.data());
    });
}

EXPORT double bench_stateless(void *function, uint32_t model_id, const double *param_rows,
                              size_t num_params, int repetitions) {
    const size_t n = MODEL.nodes, states = MODEL.d->num_states;
    Model &m = MODEL;
    return median_ns_per_device(m.devices, repetitions, [&] {
        reinterpret_cast<StatelessEval>(function)(
            model_id, m.devices, n, num_params, states, m.voltages.data(), param_rows,
            m.states.data(), m.currents.data(), m.conductances.data(), m.charges.data(),
            m.capacitances.data(), m.states.data());
    });
}

// Pure arithmetic spread the same way, touching no memory: how far this machine
// itself lets two threads scale (shared or throttled cores show here first).
EXPORT double bench_compute(int threads, int repetitions) {
    constexpr size_t items = 4096;
    return median_ns_per_device(items, repetitions, [&] {
        over_devices(items, threads, [](size_t i) {
            double acc = 0.0;
            for (int k = 0; k < 100; ++k) acc += std::log1p(std::exp(-1e-2 * double((i + k) % 97)));
            volatile double sink = acc;
            (void)sink;
        });
    });
}

EXPORT size_t bench_block_bytes() {
    return MODEL.d->model_size + MODEL.d->instance_size;
}
