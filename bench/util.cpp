// util.cpp - clocks and scratch directories for the measurements.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include "bench.h"

namespace dfbench {

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double processCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string makeScratch() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dfbench.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return std::string();
    return tmpl;
}

void removeScratch(const std::string &dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

Row failed(const std::string &what, const std::string &why) {
    Row r;
    r.measurement = what;
    r.valid = false;
    r.note = why;
    return r;
}

}  // namespace dfbench
