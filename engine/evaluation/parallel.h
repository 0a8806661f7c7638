// When and how a batch is spread over the worker pool.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kelmon {

inline constexpr size_t DEFAULT_PARALLEL_THRESHOLD = 32;

// "+"? digits, nothing else, in range; anything else is not a threshold.
std::optional<size_t> parse_parallel_threshold(std::string_view text);

// True when count items should go to the pool; reads TEVRA_PARALLEL_THRESHOLD
// on every call so a change takes effect with the next batch. Never with a pool of
// one thread.
bool use_parallel(size_t count);

// The pool's size: 0 is the machine's concurrency. KELMON_NUM_THREADS sets it at first use.
void set_num_threads(size_t num_threads);
size_t num_threads();

// How many threads the pool runs at most (the machine's concurrency when its size is 0).
size_t pool_concurrency();

// While alive, use_parallel is false on this thread: it runs one of several instances that
// keep every thread of the pool busy, whose own loops are better run in order on it (no
// tasks handed out within an instance, and its data in this thread's cache).
class SerialScope {
public:
    explicit SerialScope(bool serial);
    ~SerialScope();
    SerialScope(const SerialScope &) = delete;
    SerialScope &operator=(const SerialScope &) = delete;

private:
    bool previous_;
};

// Runs body(context, begin, end) over [0, count) on the pool: an arena of the chosen
// size, adaptive splitting, one item as the smallest piece; returns when all are done.
using RangeBody = void (*)(void *context, size_t begin, size_t end);
void run_on_pool(size_t count, void *context, RangeBody body);

// Runs per_item(i) for i in [0, count), on the pool or in order on this thread.
template <class PerItem>
void for_each_device(size_t count, bool parallel, PerItem &&per_item) {
    if (!parallel) {
        for (size_t i = 0; i < count; ++i) per_item(i);
        return;
    }
    using Item = std::remove_reference_t<PerItem>;
    run_on_pool(count, &per_item, [](void *context, size_t begin, size_t end) {
        Item &item = *static_cast<Item *>(context);
        for (size_t i = begin; i != end; ++i) item(i);
    });
}

}  // namespace kelmon
