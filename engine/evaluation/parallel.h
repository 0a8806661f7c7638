// When and how a batch is spread over the worker pool.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace kelmon {

inline constexpr size_t DEFAULT_PARALLEL_THRESHOLD = 32;

// "+"? digits, nothing else, in range; anything else is not a threshold.
std::optional<size_t> parse_parallel_threshold(std::string_view text);

// True when count items should go to the pool; reads TEVRA_PARALLEL_THRESHOLD
// on every call so a change takes effect with the next batch.
bool use_parallel(size_t count);

// Runs per_item(i) for i in [0, count): on the pool (default arena, adaptive
// splitting, one item as the smallest piece) or in order on this thread.
template <class PerItem>
void for_each_device(size_t count, bool parallel, PerItem &&per_item) {
    if (!parallel) {
        for (size_t i = 0; i < count; ++i) per_item(i);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, count, 1),
        [&](const tbb::blocked_range<size_t> &range) {
            for (size_t i = range.begin(); i != range.end(); ++i) per_item(i);
        },
        tbb::auto_partitioner());
}

}  // namespace kelmon
