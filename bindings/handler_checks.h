// Shape checks the XLA handlers share. The engine trusts its row counts and
// widths: a mis-shaped call must come back as an invalid-argument error, never as
// a read or write outside XLA's buffers.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace kelmon_handlers
