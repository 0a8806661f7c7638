#!/usr/bin/env bash
# Runs the C-interface test suite against sanitizer builds of the engine and the test
# models: AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer. Any report
# fails the run. Pass "asan" or "tsan" to run one of them.
KELMON_EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/setup-venv.sh"
cd "$KELMON_ROOT"

C_INTERFACE_TESTS=(tests/test_loader.py tests/test_evaluation.py tests/test_handles.py
                   tests/test_tables_and_report.py tests/test_module.py tests/test_osdi03.py
                   tests/test_hostile.py tests/test_lifetime.py tests/test_sparse.py
                   tests/test_mosfet.py tests/test_library_files.py tests/test_device_insight.py
                   tests/test_osdi05.py tests/test_zoo.py
                   # voltage limiting and eval's return flags
                   tests/test_limit_functions.py tests/test_limiting.py
                   # parameter sensitivities
                   tests/test_sensitivity_c.py
                   # noise evaluation
                   tests/test_noise.py
                   # circuits
                   tests/test_circuit_c.py tests/test_circuit_instances_c.py)

build() {  # build DIR SANITIZERS: the compiler steps shown as the install shows them
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMON_SANITIZE="$2" -DKELMON_WERROR=ON \
        -DPython_EXECUTABLE="$PYTHON" > "$1.log" 2>&1 || { cat "$1.log"; return 1; }
    cmake --build "$1" --target kelmon 2>&1 | tee -a "$1.log" | show_steps || { cat "$1.log"; return 1; }
}

# Sanitizer reports are written to files (tests capture standard error) and shown here.
# Python is not a C++ program: libstdc++ is preloaded with the runtime so that the
# sanitizer finds the exception functions it wraps.
run() {  # run NAME SANITIZERS RUNTIME PYTEST-ARGS...
    local name=$1 sanitizers=$2 runtime=$3
    shift 3
    local dir="$KELMON_ROOT/build/sanitize-$name"
    echo "== $name: building the engine and the module with -fsanitize=$sanitizers" \
        "(RelWithDebInfo in build/sanitize-$name; a few minutes the first time, log: $dir.log)"
    build "$dir" "$sanitizers"
    echo "== $name: C-interface tests"
    local reports="$dir/reports"
    rm -rf "$reports" && mkdir -p "$reports"
    local status=0
    env PYTHONPATH="$dir:$KELMON_ROOT/python" KELMON_SANITIZER_RUN="$name" \
        KELMON_MODEL_CFLAGS="-fsanitize=$sanitizers -fno-sanitize-recover=all -g" \
        LD_PRELOAD="$(gcc -print-file-name="$runtime") $(gcc -print-file-name=libstdc++.so)" \
        "$PYTHON" -m pytest -q -p no:cacheprovider "$@" || status=$?
    # Warnings such as a refused huge allocation (which the tests provoke) are not reports.
    local found
    found=$(grep -l -E "ERROR: |runtime error|WARNING: ThreadSanitizer" "$reports"/* 2>/dev/null)
    if [ -n "$found" ]; then
        cat $found
        echo "== $name: the sanitizer reported problems (above)"
        return 1
    fi
    return $status
}

set +e
failed=0
which=${1:-all}
if [ "$which" = all ] || [ "$which" = asan ]; then
    reports="$KELMON_ROOT/build/sanitize-asan/reports/report"
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:log_path=$reports" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports" \
        run asan address,undefined libasan.so "${C_INTERFACE_TESTS[@]}" tests/test_xla.py \
            tests/test_circuit.py || failed=1
fi
if [ "$which" = all ] || [ "$which" = tsan ]; then
    reports="$KELMON_ROOT/build/sanitize-tsan/reports/report"
    TSAN_OPTIONS="halt_on_error=1:exitcode=66:allocator_may_return_null=1:suppressions=$KELMON_ROOT/tests/tsan.supp:log_path=$reports" \
        run tsan thread libtsan.so -m "not jax" "${C_INTERFACE_TESTS[@]}" || failed=1
fi
exit $failed
