// Junction, FET and logarithmic voltage limiting as SPICE defines it: each keeps a
// Newton iterate from leaping so far along an exponential that the next evaluation
// overflows or the iteration oscillates.
#include "limit_functions.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "../boundary.h"
#include "../kelmon.h"

namespace kelmon {

// pnjlim: above the critical voltage a forward junction may rise by no more than
// the change of current a linear step would give, taken on a logarithmic scale.
double pnjlim_value(double vnew, double vold, double vt, double vcrit, bool &limited) {
    limited = false;
    if (!(vnew > vcrit && std::fabs(vnew - vold) > 2.0 * vt)) return vnew;
    limited = true;
    if (vold > 0.0) {
        const double arg = 1.0 + (vnew - vold) / vt;
        return arg > 0.0 ? vold + vt * std::log(arg) : vcrit;
    }
    return vt * std::log(vnew / vt);
}

namespace {

// fetlim's threshold regions: off below vto, on above vto + 3.5, a middle band between.
double fetlim_regions(double vnew, double vold, double vto) {
    const double vtsthi = std::fabs(2.0 * (vold - vto)) + 2.0;
    const double vtstlo = vtsthi / 2.0 + 2.0;
    const double vtox = vto + 3.5;
    const double delv = vnew - vold;
    if (vold >= vto) {
        if (vold >= vtox) {
            if (delv <= 0.0) {  // going off
                if (vnew >= vtox) return -delv > vtstlo ? vold - vtstlo : vnew;
                return std::max(vnew, vto + 2.0);
            }
            return delv >= vtsthi ? vold + vtsthi : vnew;  // staying on
        }
        return delv <= 0.0 ? std::max(vnew, vto - 0.5) : std::min(vnew, vto + 4.0);
    }
    if (delv <= 0.0) return -delv > vtsthi ? vold - vtsthi : vnew;  // staying off
    const double vtemp = vto + 0.5;
    if (vnew <= vtemp) return delv > vtstlo ? vold + vtstlo : vnew;
    return vtemp;
}

double limvds_regions(double vnew, double vold) {
    if (vold >= 3.5) {
        if (vnew > vold) return std::min(vnew, 3.0 * vold + 2.0);
        return vnew < 3.5 ? std::max(vnew, 2.0) : vnew;
    }
    return vnew > vold ? std::min(vnew, 4.0) : std::max(vnew, -0.5);
}

}  // namespace

double fetlim_value(double vnew, double vold, double vto, bool &limited) {
    const double value = fetlim_regions(vnew, vold, vto);
    limited = value != vnew;
    return value;
}

double limvds_value(double vnew, double vold, bool &limited) {
    const double value = limvds_regions(vnew, vold);
    limited = value != vnew;
    return value;
}

// limitlog: a change larger than lim_tol is kept to lim_tol plus the decimal
// logarithm of how many times larger it was (a NaN restarts from 0).
double limitlog_value(double vnew, double vold, double lim_tol, bool &limited) {
    limited = false;
    if (std::isnan(vnew) || std::isnan(vold)) {
        limited = true;
        return 0.0;
    }
    if (vnew > vold + lim_tol) {
        limited = true;
        return vold + lim_tol + std::log10((vnew - vold) / lim_tol);
    }
    if (vnew < vold - lim_tol) {
        limited = true;
        return vold - lim_tol - std::log10((vold - vnew) / lim_tol);
    }
    return vnew;
}

namespace {

// On a run's first iteration the states hold no previous value to limit against, and
// the voltages are whatever the start was (often all zero, or a junction far past its
// knee): the iteration starts from a safe value instead, as SPICE hosts do, and counts
// as limited so that it cannot be taken for converged.
double first_iterate(bool *check, double safe) {
    *check = true;
    return safe;
}

// The entries as compiled models call them. The library only ever sets *check
// (a model ORs several limits into one flag), so it is raised, never cleared.
double pnjlim_entry(bool init, bool *check, double vnew, double vold, double vt, double vcrit) {
    if (init) return first_iterate(check, vcrit);
    bool limited = false;
    const double value = pnjlim_value(vnew, vold, vt, vcrit, limited);
    if (limited) *check = true;
    return value;
}

double fetlim_entry(bool init, bool *check, double vnew, double vold, double vto) {
    if (init) return first_iterate(check, vto + 0.1);
    bool limited = false;
    const double value = fetlim_value(vnew, vold, vto, limited);
    if (limited) *check = true;
    return value;
}

double limvds_entry(bool init, bool *check, double vnew, double vold) {
    if (init) return first_iterate(check, 0.1);
    bool limited = false;
    const double value = limvds_value(vnew, vold, limited);
    if (limited) *check = true;
    return value;
}

double limitlog_entry(bool init, bool *check, double vnew, double vold, double lim_tol) {
    if (init) return first_iterate(check, 0.0);
    bool limited = false;
    const double value = limitlog_value(vnew, vold, lim_tol, limited);
    if (limited) *check = true;
    return value;
}

const HostLimitFunction HOST_LIMIT_FUNCTIONS[] = {
    {"pnjlim", 2, reinterpret_cast<void *>(&pnjlim_entry)},
    {"fetlim", 1, reinterpret_cast<void *>(&fetlim_entry)},
    {"limvds", 0, reinterpret_cast<void *>(&limvds_entry)},
    {"limitlog", 1, reinterpret_cast<void *>(&limitlog_entry)},
};

double call_limit_function(const HostLimitFunction &found, bool init, bool *check,
                           const double *args) {
    using Two = double (*)(bool, bool *, double, double, double, double);
    using One = double (*)(bool, bool *, double, double, double);
    using None = double (*)(bool, bool *, double, double);
    if (found.num_args == 2)
        return reinterpret_cast<Two>(found.function)(init, check, args[0], args[1], args[2],
                                                     args[3]);
    if (found.num_args == 1)
        return reinterpret_cast<One>(found.function)(init, check, args[0], args[1], args[2]);
    return reinterpret_cast<None>(found.function)(init, check, args[0], args[1]);
}

}  // namespace

const HostLimitFunction *find_limit_function(std::string_view name, uint32_t num_args) {
    auto found = std::find_if(std::begin(HOST_LIMIT_FUNCTIONS), std::end(HOST_LIMIT_FUNCTIONS),
                              [&](const HostLimitFunction &candidate) {
                                  return name == candidate.name && num_args == candidate.num_args;
                              });
    return found == std::end(HOST_LIMIT_FUNCTIONS) ? nullptr : found;
}

}  // namespace kelmon

KELMON_API double osdi_host_limit(const char *name, uint32_t init, const double *args,
                                  size_t num_args, uint32_t *limited) {
    return kelmon::guard_boundary("osdi_host_limit", std::nan(""), [&] {
        if (name == nullptr || args == nullptr || num_args < 2 || num_args > 4)
            return std::nan("");
        const kelmon::HostLimitFunction *found =
            kelmon::find_limit_function(name, static_cast<uint32_t>(num_args - 2));
        if (found == nullptr) return std::nan("");
        bool check = false;
        const double value = kelmon::call_limit_function(*found, init != 0, &check, args);
        if (limited != nullptr) *limited = check ? 1u : 0u;
        return value;
    });
}
