// support_faults.cpp - see faults.h. The allocation count replaces malloc
// and its kin for the whole test program, passing every call on to the C
// library; it is left out when a sanitizer brings an allocator of its own,
// and on Windows (it passes them on to glibc's own entry points).
#include <dirent.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <thread>

#include "faults.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
#define FAULTS_NO_COUNT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FAULTS_NO_COUNT 1
#endif
#endif

#ifndef FAULTS_NO_COUNT
static thread_local long tAllocs = 0;
static thread_local int tPrinter = 0;  // inside the sim: line's printer: not counted

static inline void Count(void) {
    if (tPrinter == 0) ++tAllocs;
}

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    Count();
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n) {
    Count();
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n) {
    Count();
    *p = __libc_memalign(a, n);
    return *p ? 0 : 12;  // ENOMEM
}
void *aligned_alloc(size_t a, size_t n) {
    Count();
    return __libc_memalign(a, n);
}
}
#endif

namespace faults {

AllocCount::AllocCount() {
#ifndef FAULTS_NO_COUNT
    start_ = tAllocs;
#else
    start_ = 0;
#endif
}

AllocCount::~AllocCount() = default;

long AllocCount::taken() const {
#ifndef FAULTS_NO_COUNT
    return tAllocs - start_;
#else
    return -1;
#endif
}

void AllocCount::printerRunning(bool aRunning) {
#ifndef FAULTS_NO_COUNT
    tPrinter += aRunning ? 1 : -1;
#else
    (void)aRunning;
#endif
}

bool AllocCount::available() {
#ifndef FAULTS_NO_COUNT
    return true;
#else
    return false;
#endif
}

static int entries(const char *dir, int own) {
    DIR *d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - own;
}

// /proc/self/fd lists the descriptor that reads it
int openDescriptors() { return entries("/proc/self/fd", 1); }
int threads() { return entries("/proc/self/task", 0); }

size_t heapInUse() {
#ifndef FAULTS_NO_COUNT
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (!cond()) {
        if (Clock::now() >= end) return false;
        DfSimIdle(2ms);  // the virtual clock of a sim: line, when one is open, goes on too
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void report(const std::string &fault, int result, double seconds) {
    ::testing::Test::RecordProperty(fault, std::to_string(result) + " in " + std::to_string(seconds) + " s");
    fprintf(stderr, "[fault] %s: %d in %.2f s\n", fault.c_str(), result, seconds);
}

}  // namespace faults
