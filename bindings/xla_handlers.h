// The XLA FFI handler symbols, for the module that hands them out as capsules.
#pragma once

#include "kelmon.h"

// Forward declarations only: the handler symbols take and return pointers to these XLA FFI C API
// types, so this header needs no XLA include.
struct XLA_FFI_Error;
struct XLA_FFI_CallFrame;

// XLA calls each symbol with its call frame. By the XLA FFI C API, a null return means success and
// a non-null return carries the error. KELMON_API comes from kelmon.h.
KELMON_API XLA_FFI_Error *OsdiEvalCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiResidualEvalCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiEvalHandleCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiResidualEvalHandleCpu(XLA_FFI_CallFrame *call_frame);
// Sparse handle evaluation, defined in sparse_handlers.cpp; its result widths follow the model's
// sparse entry counts.
KELMON_API XLA_FFI_Error *OsdiSparseEvalHandleCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiOpvarsHandleCpu(XLA_FFI_CallFrame *call_frame);
// voltage limiting and eval's return flags
KELMON_API XLA_FFI_Error *OsdiLimitedEvalCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiLimitedEvalHandleCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiLimitedSparseEvalHandleCpu(XLA_FFI_CallFrame *call_frame);
// parameter sensitivities
KELMON_API XLA_FFI_Error *OsdiParamSensitivityCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiParamSensitivityHandleCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiParamSensitivityHandleAtCpu(XLA_FFI_CallFrame *call_frame);
// Noise evaluation.
KELMON_API XLA_FFI_Error *OsdiNoiseEvalCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiNoiseEvalHandleCpu(XLA_FFI_CallFrame *call_frame);
// Circuits.
KELMON_API XLA_FFI_Error *OsdiCircuitEvalCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiCircuitSolveCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiCircuitSolveComplexCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiCircuitNewtonCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiCircuitTransientCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiCircuitInstancesEvalCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiCircuitInstancesNewtonCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiCircuitInstancesTransientCpu(XLA_FFI_CallFrame *call_frame);
// Time in the evaluation.
KELMON_API XLA_FFI_Error *OsdiEvalTimedCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiResidualEvalTimedCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiEvalHandleTimedCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiResidualEvalHandleTimedCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiSparseEvalHandleTimedCpu(XLA_FFI_CallFrame *call_frame);
// The limited timed handlers, defined in time_handlers.cpp, also return eval_flags, and after
// evaluation they report an error from those flags.
KELMON_API XLA_FFI_Error *OsdiLimitedEvalTimedCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiLimitedEvalHandleTimedCpu(XLA_FFI_CallFrame *call_frame);
KELMON_API XLA_FFI_Error *OsdiLimitedSparseEvalHandleTimedCpu(XLA_FFI_CallFrame *call_frame);
