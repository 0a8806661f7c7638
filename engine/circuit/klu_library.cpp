// Loading KLU from the klujax package's shared library, once, and making sure it is the
// KLU this engine was written for before a matrix goes near it.
#include "klu_library.h"

#include <dlfcn.h>

#include <cmath>
#include <mutex>

#include "../loading/library_file.h"
#include "../loading/registry.h"
#include "../text.h"

namespace kelmon {
namespace {

struct LoadedKlu {
    std::mutex mutex;
    LibraryHandle library;
    std::string path;
    KluFunctions functions{};
    bool ready = false;
};

LoadedKlu &loaded() {
    static LoadedKlu KLU;
    return KLU;
}

template <class Function>
bool find(void *library, const char *name, Function &target, std::string &missing) {
    target = reinterpret_cast<Function>(::dlsym(library, name));
    if (target == nullptr) missing += missing.empty() ? name : concat(", ", name);
    return target != nullptr;
}

std::string find_all(void *library, KluFunctions &f) {
    std::string missing;
    find(library, "klu_defaults", f.defaults, missing);
    find(library, "klu_analyze", f.analyze, missing);
    find(library, "klu_free_symbolic", f.free_symbolic, missing);
    find(library, "klu_factor", f.factor, missing);
    find(library, "klu_refactor", f.refactor, missing);
    find(library, "klu_solve", f.solve, missing);
    find(library, "klu_tsolve", f.tsolve, missing);
    find(library, "klu_free_numeric", f.free_numeric, missing);
    find(library, "klu_z_factor", f.z_factor, missing);
    find(library, "klu_z_refactor", f.z_refactor, missing);
    find(library, "klu_z_solve", f.z_solve, missing);
    find(library, "klu_z_tsolve", f.z_tsolve, missing);
    find(library, "klu_z_free_numeric", f.z_free_numeric, missing);
    return missing;
}

// klu_defaults writes documented values; read back through our layout they must come
// out in the right places, or the record is laid out differently and nothing is called.
bool layout_matches(const KluFunctions &f) {
    KluCommon common{};
    // Set to a value klu_defaults would never leave, so that the KLU_OK check below proves
    // klu_defaults really wrote status at the offset this layout expects.
    common.status = -99;
    // klu_defaults returns 1 on success; any other result, or any field not read back as its
    // documented default, means nothing else in this library is called.
    if (f.defaults(&common) != 1) return false;
    return common.tol == 0.001 && std::fabs(common.memgrow - 1.2) < 1e-12 &&
           common.initmem == 10.0 && common.btf == 1 && common.ordering == 0 &&
           common.scale == 2 && common.user_order == nullptr && common.halt_if_singular == 1 &&
           common.status == KLU_OK;
}

// Returns an empty string on success, otherwise the reason. The shared record is written only
// after every check passes, so a failed load leaves it not ready and a later call may try again,
// with the same path or another.
std::string load(LoadedKlu &klu, const std::string &path) {
    if (auto problem = library_file_problem(path)) return *problem;
    const std::string file = loader_path(path);
    // RTLD_LAZY resolves functions when they are first called. RTLD_LOCAL keeps this library's
    // symbols out of the lookups of libraries loaded later.
    LibraryHandle library(::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL));
    if (!library) {
        const char *reason = ::dlerror();
        return concat("cannot open it: ", reason ? reason : "the system loader says nothing");
    }
    KluFunctions functions{};
    // Every symbol is looked up before reporting, so the message names all that are missing, not
    // just the first.
    if (std::string missing = find_all(library.get(), functions); !missing.empty())
        return concat("it does not export KLU (missing ", missing, ")");
    if (!layout_matches(functions))
        return "its KLU keeps its settings in another layout than the one kelmon knows";
    klu.library = std::move(library);
    klu.functions = functions;
    klu.path = path;
    klu.ready = true;
    return {};
}

}  // namespace

// Holds the mutex for the whole call, so concurrent first calls load the library at most once.
// Once loaded, an empty path or the same path returns the loaded functions and a different path is
// refused. Before loading, an empty path is refused.
const KluFunctions *klu_functions(const std::string &path, std::string &problem) {
    LoadedKlu &klu = loaded();
    std::lock_guard lock(klu.mutex);
    if (klu.ready) {
        if (path.empty() || path == klu.path) return &klu.functions;
        problem = concat("KLU is loaded from '", klu.path, "' already, not '", path, "'");
        return nullptr;
    }
    if (path.empty()) {
        problem = "no KLU library was named";
        return nullptr;
    }
    problem = load(klu, path);
    return problem.empty() ? &klu.functions : nullptr;
}

const KluFunctions *loaded_klu() {
    LoadedKlu &klu = loaded();
    std::lock_guard lock(klu.mutex);
    return klu.ready ? &klu.functions : nullptr;
}

// The return value of klu_defaults is not checked here. A successful klu_functions call has
// already checked it on this same library.
KluCommon klu_settings(const KluFunctions &klu) {
    KluCommon common{};
    klu.defaults(&common);
    common.halt_if_singular = 0;
    return common;
}

}  // namespace kelmon
