// The host's voltage-limiting functions, which compiled models call through their
// OSDI_LIM_TABLE for every $limit(..., "<name>", ...) between Newton iterations.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelmon {

// Every entry is called as fn(init, check, vnew, vold, extra...): init is true on a
// Newton run's first iteration, when there is no previous value to limit against (the
// function then returns SPICE's starting value: pnjlim vcrit, fetlim vto + 0.1, limvds
// 0.1, limitlog 0); *check is set to true when the function changed vnew, and always on
// the first iteration.
struct HostLimitFunction {
    const char *name;
    uint32_t num_args;  // the extra arguments after vnew and vold
    void *function;
};

// The function the table entry (name, num_args) asks for, or null when the host has none.
const HostLimitFunction *find_limit_function(std::string_view name, uint32_t num_args);

// The textbook algorithms themselves.
double pnjlim_value(double vnew, double vold, double vt, double vcrit, bool &limited);
double fetlim_value(double vnew, double vold, double vto, bool &limited);
double limvds_value(double vnew, double vold, bool &limited);
double limitlog_value(double vnew, double vold, double lim_tol, bool &limited);

}  // namespace kelmon
