/*
 * Gathers trace calls from whichever thread runs a handle's command and lets the test thread look
 * through them. The sink appends under a mutex and then signals a condition variable; the readers
 * take the same mutex, so they see whole entries. A log must outlive its use as a sink, since the
 * handle is given its address.
 */
#include "handles.h"

#include <dirent.h>

#include <sstream>
#include <thread>

namespace handletest {

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    // The condition is tried before the clock, so it gets one look even with a timeout of zero.
    while (!cond()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void TraceLog::sink(int aKind, const char *aText, void *aContext) {
    auto *log = static_cast<TraceLog *>(aContext);
    {
        std::lock_guard<std::mutex> lk(log->mx_);
        log->entries_.push_back(TraceEntry{aKind, aText ? aText : "", Clock::now()});
    }
    // Signalled after the lock is let go, so that a woken waiter need not block on it again.
    log->cv_.notify_all();
}

int TraceLog::attach(DfPrinter *p) { return dfp_SetTrace(p, &TraceLog::sink, this); }

std::vector<TraceEntry> TraceLog::entries() const {
    std::lock_guard<std::mutex> lk(mx_);
    return entries_;
}

std::string TraceLog::text(int kind) const {
    std::lock_guard<std::mutex> lk(mx_);
    std::string s;
    for (const TraceEntry &e : entries_)
        if (kind == 0 || e.kind == kind) s += e.text;
    return s;
}

size_t TraceLog::count(int kind, const std::string &what) const {
    std::lock_guard<std::mutex> lk(mx_);
    size_t n = 0;
    for (const TraceEntry &e : entries_)
        if ((kind == 0 || e.kind == kind) && e.text.find(what) != std::string::npos) ++n;
    return n;
}

bool TraceLog::waitFor(int kind, const std::string &what, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mx_);
    // The whole log is searched at each wake-up, so an entry that came before the wait began
    // counts too.
    return cv_.wait_for(lk, timeout, [&] {
        for (const TraceEntry &e : entries_)
            if ((kind == 0 || e.kind == kind) && e.text.find(what) != std::string::npos) return true;
        return false;
    });
}

void TraceLog::clear() {
    std::lock_guard<std::mutex> lk(mx_);
    entries_.clear();
}

std::vector<int> printReceipt(DfPrinter *p) {
    // A braced list is evaluated from left to right, so the calls go out in receipt order; a
    // failed one does not stop the rest.
    return {
        dfp_LBTRSHDR(p, 0),
        dfp_LBTRSLN(p, 1, 0, "Towar1", "1", 'A', "1.50", "1.50", "0"),
        dfp_LBTRSLN(p, 2, 0, "Towar2", "2", 'A', "2.00", "4.00", "0"),
        dfp_LBTRSLN(p, 3, 0, "Towar3", "3", 'B', "2.50", "7.50", "0"),
        dfp_LBTREXIT(p, 1, 0, "KAS", "20.00", "13.00"),
    };
}

std::vector<std::string> receiptTexts() {
    // Must match printReceipt; the total is 1.50 + 4.00 + 7.50 = 13.00.
    return {"0$h", "1;0$lTowar1\r1\rA/1.50/1.50/", "2;0$lTowar2\r2\rA/2.00/4.00/",
            "3;0$lTowar3\r3\rB/2.50/7.50/", "1;0$eKAS\r20.00/13.00/"};
}

int openFds() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

size_t countLines(const std::string &text, const std::string &what) {
    std::istringstream in(text);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) ++n;
    return n;
}

}  // namespace handletest
