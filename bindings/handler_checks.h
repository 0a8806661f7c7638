// Shape checks the XLA handlers share. The engine trusts its row counts and
// widths: a mis-shaped call must come back as an invalid-argument error, never as
// a read or write outside XLA's buffers.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "kelmon.h"
#include "xla/ffi/api/ffi.h"

namespace kelmon_handlers {

namespace ffi = xla::ffi;

using IdBuffer32 = ffi::Buffer<ffi::U32>;
using IdBuffer64 = ffi::Buffer<ffi::U64>;
using F64Buffer = ffi::Buffer<ffi::F64>;
using F64Result = ffi::ResultBuffer<ffi::F64>;
using Dimensions = ffi::AnyBuffer::Dimensions;

inline const char *const MODEL_WIDTH_MESSAGE =
    "OSDI voltage width must equal model.num_nodes (all raw nodes)";
inline const char *const HANDLE_WIDTH_MESSAGE =
    "OSDI voltage width must equal handle model.num_nodes (all raw nodes)";

inline std::string shape_text(Dimensions dims) {
    std::string text = "(";
    for (size_t i = 0; i < dims.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(dims[i]);
    return text + (dims.size() == 1 ? ",)" : ")");
}

inline std::optional<ffi::Error> require_rank2(const char *name, Dimensions dims) {
    if (dims.size() == 2) return std::nullopt;
    return ffi::Error::InvalidArgument(std::string("OSDI ") + name +
                                       " must have rank 2 (devices, values), got shape " +
                                       shape_text(dims));
}

inline std::optional<ffi::Error> require_rows(const char *name, Dimensions dims,
                                              int64_t num_devices) {
    if (dims[0] == num_devices) return std::nullopt;
    return ffi::Error::InvalidArgument(std::string("OSDI ") + name + " must have " +
                                       std::to_string(num_devices) +
                                       " rows like voltages, got shape " + shape_text(dims));
}

inline std::optional<ffi::Error> require_elements(const char *name, Dimensions dims,
                                                  size_t num_devices, size_t width) {
    size_t count = 1;
    for (int64_t dim : dims) count *= static_cast<size_t>(dim);
    if (count == num_devices * width) return std::nullopt;
    return ffi::Error::InvalidArgument(std::string("OSDI result ") + name + " must hold " +
                                       std::to_string(num_devices) + " x " + std::to_string(width) +
                                       " = " + std::to_string(num_devices * width) +
                                       " elements, got shape " + shape_text(dims));
}

inline std::optional<ffi::Error> require_id(const char *name, size_t element_count) {
    if (element_count >= 1) return std::nullopt;
    return ffi::Error::InvalidArgument(std::string("OSDI ") + name + " must hold at least one id");
}

// Shape of one call, read from voltages (rank already checked).
struct CallShape {
    size_t num_devices, num_pins, num_states;
};

// The checks shared by all four handlers once the width has been accepted:
// inputs of rank 2 with the voltage row count, results of exactly the size
// the engine writes (any rank, so (devices, n, n) Jacobians are fine).
struct ResultCheck {
    const char *name;
    Dimensions dims;
    size_t width;
};

template <size_t N>
inline std::optional<ffi::Error> check_results(const CallShape &shape,
                                               const ResultCheck (&results)[N]) {
    for (const ResultCheck &result : results)
        if (auto error =
                require_elements(result.name, result.dims, shape.num_devices, result.width))
            return error;
    return std::nullopt;
}

inline std::optional<ffi::Error> check_state_input(const CallShape &shape, Dimensions state_dims) {
    if (auto error = require_rank2("old_state", state_dims)) return error;
    return require_rows("old_state", state_dims, static_cast<int64_t>(shape.num_devices));
}

// Stateless handlers: id, width, the parameter rows ...
inline std::optional<ffi::Error> check_stateless_rows(IdBuffer32 &ids, F64Buffer &voltages,
                                                      F64Buffer &params, CallShape &shape) {
    Dimensions v_dims = voltages.dimensions();
    if (auto error = require_rank2("voltages", v_dims)) return error;
    if (auto error = require_id("model_id_buf", ids.element_count())) return error;
    shape = {static_cast<size_t>(v_dims[0]), static_cast<size_t>(v_dims[1]), 0};
    size_t model_nodes = osdi_model_num_nodes(ids.typed_data()[0]);
    if (shape.num_pins != model_nodes) return ffi::Error::InvalidArgument(MODEL_WIDTH_MESSAGE);
    if (model_nodes == 0)
        return ffi::Error::InvalidArgument("OSDI model id " + std::to_string(ids.typed_data()[0]) +
                                           " is not loaded");
    if (auto error = require_rank2("params", params.dimensions())) return error;
    return require_rows("params", params.dimensions(), v_dims[0]);
}

// ... and the state rows.
inline std::optional<ffi::Error> check_stateless(IdBuffer32 &ids, F64Buffer &voltages,
                                                 F64Buffer &params, F64Buffer &old_state,
                                                 CallShape &shape) {
    if (auto error = check_stateless_rows(ids, voltages, params, shape)) return error;
    if (auto error = check_state_input(shape, old_state.dimensions())) return error;
    shape.num_states = static_cast<size_t>(old_state.dimensions()[1]);
    return std::nullopt;
}

// Handle handlers: id, a live handle, width, then the handle's device count (the
// engine would otherwise leave the results unwritten). Liveness comes before the
// width: a freed handle has no nodes, and a compiled computation that outlived its
// batch would otherwise be told its voltages have the wrong width.
inline std::optional<ffi::Error> check_handle_voltages(IdBuffer64 &ids, F64Buffer &voltages,
                                                       CallShape &shape) {
    Dimensions v_dims = voltages.dimensions();
    if (auto error = require_rank2("voltages", v_dims)) return error;
    if (auto error = require_id("handle_id_buf", ids.element_count())) return error;
    shape = {static_cast<size_t>(v_dims[0]), static_cast<size_t>(v_dims[1]), 0};
    uint64_t handle_id = ids.typed_data()[0];
    size_t handle_nodes = osdi_handle_num_nodes(handle_id);
    if (handle_nodes == 0)
        return ffi::Error::InvalidArgument("OSDI handle id " + std::to_string(handle_id) +
                                           " is not a live batch handle: its batch was closed "
                                           "(or never prepared)");
    if (shape.num_pins != handle_nodes) return ffi::Error::InvalidArgument(HANDLE_WIDTH_MESSAGE);
    size_t handle_devices = osdi_handle_num_devices(handle_id);
    if (handle_devices == 0 || shape.num_devices % handle_devices != 0)
        return ffi::Error::InvalidArgument("OSDI voltages rows (" +
                                           std::to_string(shape.num_devices) +
                                           ") must be a multiple of the handle's device count (" +
                                           std::to_string(handle_devices) + ")");
    return std::nullopt;
}

// ... and the remaining shapes of the state-carrying handle handlers.
inline std::optional<ffi::Error> check_handle(IdBuffer64 &ids, F64Buffer &voltages,
                                              F64Buffer &old_state, CallShape &shape) {
    if (auto error = check_handle_voltages(ids, voltages, shape)) return error;
    if (auto error = check_state_input(shape, old_state.dimensions())) return error;
    shape.num_states = static_cast<size_t>(old_state.dimensions()[1]);
    return std::nullopt;
}

// ---- the state-carrying evaluations (voltage limiting and eval's return flags) ----

using U32Buffer = ffi::Buffer<ffi::U32>;
using U32Result = ffi::ResultBuffer<ffi::U32>;

// The results every layout shares; the Jacobians' widths are the caller's.
struct StepResults {
    F64Result &currents, &charges, &new_state, &limit_rhs_resist, &limit_rhs_react;
    U32Result &eval_flags;
};

// What the engine would refuse with a line on standard error and no results: the
// model's state count, and limiting where it is unavailable.
inline std::optional<ffi::Error> check_model(uint32_t model_id, const CallShape &shape,
                                             uint32_t mode) {
    const size_t model_states = osdi_model_num_states(model_id);
    if (shape.num_states != model_states)
        return ffi::Error::InvalidArgument("OSDI old_state must have the model's " +
                                           std::to_string(model_states) +
                                           " states per row, got " +
                                           std::to_string(shape.num_states));
    if ((mode & KELMON_LIMIT_ENABLE) && osdi_limiting_available(model_id) == 0) {
        std::string problem(get_limiting_problem_len(model_id), '\0');
        get_limiting_problem_ffi(model_id, reinterpret_cast<uint8_t *>(problem.data()));
        return ffi::Error::InvalidArgument("OSDI limiting is unavailable for this model: " +
                                           problem);
    }
    return std::nullopt;
}

template <size_t N>
inline std::optional<ffi::Error> check_step(uint32_t model_id, const CallShape &shape,
                                            U32Buffer &mode, const StepResults &out,
                                            const ResultCheck (&jacobians)[N]) {
    if (auto error = require_id("mode", mode.element_count())) return error;
    if (auto error = check_model(model_id, shape, mode.typed_data()[0])) return error;
    const size_t n = shape.num_pins;
    const ResultCheck results[] = {{"currents", out.currents->dimensions(), n},
                                   {"charges", out.charges->dimensions(), n},
                                   {"new_state", out.new_state->dimensions(), shape.num_states},
                                   {"limit_rhs_resist", out.limit_rhs_resist->dimensions(), n},
                                   {"limit_rhs_react", out.limit_rhs_react->dimensions(), n},
                                   {"eval_flags", out.eval_flags->dimensions(), 1}};
    if (auto error = check_results(shape, results)) return error;
    return check_results(shape, jacobians);
}

// $fatal ends the evaluation as an error naming the first device that ran it.
inline ffi::Error fatal_or_success(const U32Result &eval_flags, size_t num_devices) {
    const uint32_t *flags = eval_flags->typed_data();
    for (size_t i = 0; i < num_devices; ++i)
        if (flags[i] & KELMON_EVAL_FATAL)
            return ffi::Error::Internal("OSDI device " + std::to_string(i) +
                                        ": the model stopped the simulation with $fatal");
    return ffi::Error::Success();
}

// ---- time in the evaluation ----

// What a timed handler has beyond its untimed twin, which shares its implementation:
// the time, one input of two values (abstime, dt) traced like any operand so that a
// loop over time steps changes it without compiling again, and each device's
// $bound_step (+inf where none) as one more result. Both are null in an untimed call.
struct OptionalTime {
    const F64Buffer *time = nullptr;
    F64Result *bound_step = nullptr;

    bool stated() const { return time != nullptr; }
};

inline std::optional<ffi::Error> check_time_input(const F64Buffer &time) {
    if (time.element_count() == 2) return std::nullopt;
    return ffi::Error::InvalidArgument("OSDI time must hold two values (abstime, dt), got shape " +
                                       shape_text(time.dimensions()));
}

// The dense, residual and sparse evaluations check a stated time before anything else.
inline std::optional<ffi::Error> check_time_first(const OptionalTime &time) {
    if (!time.stated()) return std::nullopt;
    return check_time_input(*time.time);
}

inline std::optional<ffi::Error> check_bound_step(const CallShape &shape,
                                                  const OptionalTime &time) {
    if (time.bound_step == nullptr) return std::nullopt;
    const ResultCheck bound[] = {{"bound_step", (*time.bound_step)->dimensions(), 1}};
    return check_results(shape, bound);
}

// What the engine refuses an untimed evaluation with: a model that reads $abstime,
// loaded for the transient analysis, where t = 0 would be silently wrong.
inline std::optional<ffi::Error> check_time_stated(uint32_t model_id) {
    if (osdi_model_needs_time(model_id) == 0) return std::nullopt;
    std::string name(get_module_name_len(model_id), '\0');
    get_module_name_ffi(model_id, reinterpret_cast<uint8_t *>(name.data()));
    return ffi::Error::InvalidArgument(
        "OSDI module '" + name +
        "' reads $abstime and is loaded for the transient analysis: evaluate it with the time "
        "(time=(t, dt) in kelmon_jax, or the timed handlers)");
}

// XLA hands the handlers fresh result buffers on every call; large ones come
// straight from the kernel and every 4 KiB page faults on its first write. Asking
// for transparent huge pages on the buffer's 2 MiB-aligned interior makes that one
// fault per 2 MiB. Advice only: contents are unaffected and a refusal is harmless.
inline void advise_huge_pages(void *buffer, size_t bytes) {
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    if (bytes < 2 * huge) return;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + huge - 1) & ~(huge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + bytes) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

template <class... Results>
void advise_huge_pages_for(Results &...results) {
    (advise_huge_pages(results->typed_data(), results->size_bytes()), ...);
}

// The engine's untimed evaluation, or its timed twin: the same arguments followed by
// abstime, dt and where each device's bound step goes.
template <class... Args>
using TimedEntry = void (*)(Args..., double abstime, double dt, double *bound_step);

template <class... Args>
void evaluate(void (*untimed)(Args...), std::type_identity_t<TimedEntry<Args...>> timed,
              const OptionalTime &time, std::type_identity_t<Args>... args) {
    if (!time.stated()) return untimed(args...);
    const double *abstime_dt = time.time->typed_data();
    timed(args..., abstime_dt[0], abstime_dt[1], (*time.bound_step)->typed_data());
}

}  // namespace kelmon_handlers
