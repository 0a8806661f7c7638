// Per-thread work arrays of single-device evaluation. They are refilled for
// every device and only ever grow, so a warm thread evaluates without
// allocating.
#pragma once

#include <cstdint>
#include <vector>

namespace kelmon {

struct EvalScratch {
    std::vector<unsigned char> model_buf;
    std::vector<unsigned char> instance_buf;
    std::vector<double> solve_buf;
    std::vector<double> residual_buf;
    std::vector<double> jacobian_buf;
    std::vector<double> state_buf;
    std::vector<uint32_t> node_map_buf;  // the device's slots, read from its instance block
    std::vector<int32_t> collapse_buf;   // node map under construction during set-up
    std::vector<double> jacobian_slots;  // targets of an OSDI 0.3 library's Jacobian pointers
};

// The calling thread's SCRATCH, created empty on first use.
EvalScratch &thread_scratch();

}  // namespace kelmon
