// The worker pool. ThreadSanitizer builds compile this file uninstrumented:
// oneTBB's inline scheduling code hands work over through atomics of the
// uninstrumented libtbb, so the hand-over is marked explicitly instead
// (caller -> worker -> caller) and everything the ranges run stays checked.
#include "parallel.h"

#include <cstdlib>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#if defined(KELMON_TSAN_HANDOVER)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#define HANDOVER_ACQUIRE(token) __tsan_acquire(token)
#define HANDOVER_RELEASE(token) __tsan_release(token)
#else
#define HANDOVER_ACQUIRE(token) ((void)(token))
#define HANDOVER_RELEASE(token) ((void)(token))
#endif

namespace kelmon {

std::optional<size_t> parse_parallel_threshold(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    size_t value = 0;
    constexpr size_t max = std::numeric_limits<size_t>::max();
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        size_t digit = static_cast<size_t>(ch - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool use_parallel(size_t count) {
    const char *setting = std::getenv("TEVRA_PARALLEL_THRESHOLD");
    size_t threshold = DEFAULT_PARALLEL_THRESHOLD;
    if (setting != nullptr) threshold = parse_parallel_threshold(setting).value_or(threshold);
    return count >= threshold;
}

void run_on_pool(size_t count, void *context, RangeBody body) {
    HANDOVER_RELEASE(context);
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, count, 1),
        [&](const tbb::blocked_range<size_t> &range) {
            HANDOVER_ACQUIRE(context);
            body(context, range.begin(), range.end());
            HANDOVER_RELEASE(context);
        },
        tbb::auto_partitioner());
    HANDOVER_ACQUIRE(context);
}

}  // namespace kelmon
