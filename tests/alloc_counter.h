// An allocation counter for one test binary: it replaces the global operator
// new and operator delete (every form) and, where the build allows, malloc,
// calloc, realloc and the aligned allocators, and counts every allocation
// while counting is on.
//
// Use: include this header in exactly one .cpp of a test binary (it defines
// the replacements, so a second inclusion in the same binary would not link).
// Then around the code under test:
//
//     alloc_counter_start();            // counts on every thread from now
//     render_block(out, 1024, 0.0);
//     alloc_counter_stop();
//     EXPECT_EQ(alloc_counter_total(), 0);
//
// alloc_counter_total() counts every thread, which is what a test of code
// running on a thread it does not own (an audio callback) needs: keep other
// threads of the test quiet meanwhile. alloc_counter_thread() gives the count
// of the calling thread alone, for a test that must tell its own allocations
// from those of a library thread.
//
// Under AddressSanitizer or ThreadSanitizer the sanitizer runtime owns malloc
// and a second replacement cannot be linked, so there only operator new is
// counted; ALLOC_COUNTER_COUNTS_MALLOC then is false. In the plain build
// malloc is forwarded to glibc's own entry points (__libc_malloc and
// friends), so the replacements need no heap of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOC_COUNTER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOC_COUNTER_SANITIZED 1
#endif
#endif

#if defined(ALLOC_COUNTER_SANITIZED) || !defined(__GLIBC__)
constexpr bool ALLOC_COUNTER_COUNTS_MALLOC = false;
#else
constexpr bool ALLOC_COUNTER_COUNTS_MALLOC = true;
#endif

static std::atomic<bool> alloc_counter_on{false};
static std::atomic<int64_t> alloc_counter_count{0};
// Constant-initialised, so taking it inside malloc allocates nothing.
static thread_local int64_t alloc_counter_mine = 0;

static inline void alloc_counter_note(void) {
    if (alloc_counter_on.load(std::memory_order_relaxed)) {
        alloc_counter_count.fetch_add(1, std::memory_order_relaxed);
        alloc_counter_mine++;
    }
}

// Clears the counts and starts counting on every thread.
inline void alloc_counter_start(void) {
    alloc_counter_count.store(0);
    alloc_counter_mine = 0;
    alloc_counter_on.store(true);
}
inline void alloc_counter_stop(void) { alloc_counter_on.store(false); }
// Allocations on all threads since alloc_counter_start.
inline int64_t alloc_counter_total(void) { return alloc_counter_count.load(); }
// Allocations on the calling thread since it was last cleared.
inline int64_t alloc_counter_thread(void) { return alloc_counter_mine; }

#if !defined(ALLOC_COUNTER_SANITIZED) && defined(__GLIBC__)
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *__libc_memalign(size_t alignment, size_t size);

void *malloc(size_t size) {
    alloc_counter_note();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    alloc_counter_note();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    alloc_counter_note();
    return __libc_realloc(p, size);
}
void free(void *p) { __libc_free(p); }
void *memalign(size_t alignment, size_t size) {
    alloc_counter_note();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    alloc_counter_note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    alloc_counter_note();
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    void *p = __libc_memalign(alignment, size);
    if (!p) return 12;                                                             // ENOMEM
    *out = p;
    return 0;
}
}
#endif

// operator new on top of the (possibly counted) malloc would count twice, so
// it goes to glibc or, under a sanitizer, to the sanitizer's malloc.
static inline void *alloc_counter_raw(size_t size) {
#if !defined(ALLOC_COUNTER_SANITIZED) && defined(__GLIBC__)
    return __libc_malloc(size ? size : 1);
#else
    return std::malloc(size ? size : 1);
#endif
}
static inline void *alloc_counter_raw_aligned(size_t size, size_t alignment) {
    if (alignment < sizeof(void *)) alignment = sizeof(void *);
#if !defined(ALLOC_COUNTER_SANITIZED) && defined(__GLIBC__)
    return __libc_memalign(alignment, size ? size : 1);
#else
    void *p = nullptr;
    return posix_memalign(&p, alignment, size ? size : 1) == 0 ? p : nullptr;
#endif
}
static inline void alloc_counter_raw_free(void *p) {
#if !defined(ALLOC_COUNTER_SANITIZED) && defined(__GLIBC__)
    __libc_free(p);
#else
    std::free(p);
#endif
}

// operator delete hands the block back to the malloc family on purpose: that
// is where the replacement operator new took it from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t size) {
    alloc_counter_note();
    void *p = alloc_counter_raw(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    alloc_counter_note();
    return alloc_counter_raw(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    alloc_counter_note();
    return alloc_counter_raw(size);
}
void *operator new(size_t size, std::align_val_t al) {
    alloc_counter_note();
    void *p = alloc_counter_raw_aligned(size, (size_t)al);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t size, std::align_val_t al) { return operator new(size, al); }
void *operator new(size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
    alloc_counter_note();
    return alloc_counter_raw_aligned(size, (size_t)al);
}
void *operator new[](size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
    alloc_counter_note();
    return alloc_counter_raw_aligned(size, (size_t)al);
}
void operator delete(void *p) noexcept { alloc_counter_raw_free(p); }
void operator delete[](void *p) noexcept { alloc_counter_raw_free(p); }
void operator delete(void *p, size_t) noexcept { alloc_counter_raw_free(p); }
void operator delete[](void *p, size_t) noexcept { alloc_counter_raw_free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { alloc_counter_raw_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { alloc_counter_raw_free(p); }
void operator delete(void *p, std::align_val_t) noexcept { alloc_counter_raw_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { alloc_counter_raw_free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { alloc_counter_raw_free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { alloc_counter_raw_free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { alloc_counter_raw_free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { alloc_counter_raw_free(p); }

#pragma GCC diagnostic pop
