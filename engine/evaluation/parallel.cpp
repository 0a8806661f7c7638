// The worker pool. ThreadSanitizer builds compile this file uninstrumented:
// oneTBB's inline scheduling code hands work over through atomics of the
// uninstrumented libtbb, so the hand-over is marked explicitly instead
// (caller -> worker -> caller) and everything the ranges run stays checked.
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "../boundary.h"
#include "../kelmon.h"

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

namespace {

// The arena every batch runs in; null runs in TBB's default arena (all cores).
// Replacing it waits for the batches running in the old one. The size is read
// without the lock: use_parallel asks for it inside running batches too.
struct Pool {
    std::shared_mutex mutex;
    std::unique_ptr<tbb::task_arena> arena;
    std::atomic<size_t> threads{0};

    Pool() {
        if (const char *setting = std::getenv("KELMON_NUM_THREADS"))
            resize(parse_parallel_threshold(setting).value_or(0));
    }

    void resize(size_t count) {
        count = std::min<size_t>(count, MAX_THREADS);
        arena = count == 0 ? nullptr : std::make_unique<tbb::task_arena>(static_cast<int>(count));
        threads = count;
    }

    static constexpr size_t MAX_THREADS = 4096;
};

Pool &pool() {
    static Pool POOL;
    return POOL;
}

}  // namespace

namespace {
thread_local bool SERIAL = false;
}  // namespace

SerialScope::SerialScope(bool serial) : previous_(SERIAL) {
    SERIAL = SERIAL || serial;
}

SerialScope::~SerialScope() {
    SERIAL = previous_;
}

size_t pool_concurrency() {
    const size_t size = num_threads();
    return size != 0 ? size : static_cast<size_t>(tbb::this_task_arena::max_concurrency());
}

bool use_parallel(size_t count) {
    if (SERIAL) return false;
    const char *setting = std::getenv("TEVRA_PARALLEL_THRESHOLD");
    size_t threshold = DEFAULT_PARALLEL_THRESHOLD;
    if (setting != nullptr) threshold = parse_parallel_threshold(setting).value_or(threshold);
    return count >= threshold && num_threads() != 1;
}

void set_num_threads(size_t threads) {
    Pool &shared = pool();
    std::unique_lock lock(shared.mutex);
    shared.resize(threads);
}

size_t num_threads() {
    return pool().threads;
}

void run_on_pool(size_t count, void *context, RangeBody body) {
    auto split = [&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, count, 1),
            [&](const tbb::blocked_range<size_t> &range) {
                HANDOVER_ACQUIRE(context);
                body(context, range.begin(), range.end());
                HANDOVER_RELEASE(context);
            },
            tbb::auto_partitioner());
    };
    HANDOVER_RELEASE(context);
    Pool &shared = pool();
    std::shared_lock lock(shared.mutex);
    if (shared.arena)
        shared.arena->execute(split);
    else
        split();
    HANDOVER_ACQUIRE(context);
}

}  // namespace kelmon

KELMON_API void kelmon_set_num_threads(size_t num_threads) {
    kelmon::guard_boundary_void("kelmon_set_num_threads",
                                [&] { kelmon::set_num_threads(num_threads); });
}

KELMON_API size_t kelmon_num_threads(void) {
    return kelmon::guard_boundary("kelmon_num_threads", size_t{0},
                                  [] { return kelmon::num_threads(); });
}
