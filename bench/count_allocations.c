/* Preloaded by the benchmark's allocation check: counts heap allocations made
 * anywhere in the process, so a figure per evaluated device can be derived. */
#include <stddef.h>
#include <stdint.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

__attribute__((visibility("default"))) uint64_t kelmon_bench_allocations;

static void count(void) { __atomic_fetch_add(&kelmon_bench_allocations, 1, __ATOMIC_RELAXED); }

__attribute__((visibility("default"))) void *malloc(size_t size) {
    count();
    return __libc_malloc(size);
}
__attribute__((visibility("default"))) void *calloc(size_t count_, size_t size) {
    count();
    return __libc_calloc(count_, size);
}
__attribute__((visibility("default"))) void *realloc(void *old, size_t size) {
    count();
    return __libc_realloc(old, size);
}
__attribute__((visibility("default"))) int posix_memalign(void **out, size_t align, size_t size) {
    count();
    *out = __libc_memalign(align, size);
    return *out ? 0 : 12;
}
__attribute__((visibility("default"))) void *aligned_alloc(size_t align, size_t size) {
    count();
    return __libc_memalign(align, size);
}
