// handles.h - what the printer-handle tests share: a trace sink that keeps
// what a handle traced (with the kind and the moment), the receipt every
// test prints, the count of open descriptors, and a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "df_lib.h"

namespace handletest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0);

// Polls cond every few milliseconds until it holds; false when it did not by timeout.
bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 5000ms);

// One call of a trace sink.
struct TraceEntry {
    int kind;
    std::string text;
    Clock::time_point at;
};

// A trace sink for one handle. The sink is called in the thread of the
// handle's call; the test reads from its own thread.
class TraceLog {
public:
    static void sink(int aKind, const char *aText, void *aContext);
    // dfp_SetTrace(p, sink, this)
    int attach(DfPrinter *p);

    std::vector<TraceEntry> entries() const;
    // The texts of one kind (0: every kind), joined.
    std::string text(int kind = 0) const;
    // Entries of the kind (0: any) whose text contains what.
    size_t count(int kind, const std::string &what) const;
    // Waits for an entry of the kind (0: any) containing what, from the
    // first on; false when none came by timeout.
    bool waitFor(int kind, const std::string &what, std::chrono::milliseconds timeout) const;
    void clear();

private:
    mutable std::mutex mx_;
    mutable std::condition_variable cv_;
    std::vector<TraceEntry> entries_;
};

// The receipt of these tests: header, three sale lines, end with payment.
// The codes of the five calls.
std::vector<int> printReceipt(DfPrinter *p);
// Its command texts, as the printer receives them (without checksums).
std::vector<std::string> receiptTexts();

// Descriptors open in this process (the entries of /proc/self/fd).
int openFds();

// The lines of text that contain what.
size_t countLines(const std::string &text, const std::string &what);

}  // namespace handletest
