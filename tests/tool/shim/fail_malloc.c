/* Preloaded into the command by the tool tests: malloc, calloc, realloc and
 * the aligned allocations fail (NULL, ENOMEM) from the call after the first
 * QTX_FAIL_MALLOC_AFTER ones on, as a process whose memory ran out sees
 * them; with QTX_FAIL_THREADS set, pthread_create fails with EAGAIN, as at
 * a limit of threads. Without the variables nothing fails. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_long calls;
static long limit = -2; /* -2: not read yet; -1: no limit */

static int refuse(void) {
    if (limit == -2) {
        /* getenv allocates nothing. */
        const char* after = getenv("QTX_FAIL_MALLOC_AFTER");
        limit = after ? strtol(after, NULL, 10) : -1;
    }
    if (limit < 0 || atomic_fetch_add(&calls, 1) < limit) return 0;
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t size) { return refuse() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return refuse() ? NULL : __libc_calloc(count, size); }
void* realloc(void* p, size_t size) { return refuse() ? NULL : __libc_realloc(p, size); }
void* memalign(size_t alignment, size_t size) { return refuse() ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** to, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *to = p;
    return 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Create real;
    if (getenv("QTX_FAIL_THREADS")) return EAGAIN;
    if (!real) real = (Create)dlsym(RTLD_NEXT, "pthread_create");
    return real(thread, attr, start, arg);
}
