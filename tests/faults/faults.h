// faults.h - what the fault tests share: the fixtures (the simulated printer
// on a pty, or on the library's sim: line with the virtual clock, where a
// wait of the library takes no real time), a count of the heap allocations
// the calling thread makes, and the process's descriptors and threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "support.h"
#include "virtual_sim.h"

namespace faults {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Heap allocations (malloc, calloc, realloc, new) made by this thread while
// counting. -1 when they cannot be counted (a sanitizer owns the allocator).
class AllocCount {
public:
    AllocCount();
    ~AllocCount();
    long taken() const;
    static bool available();
    // The run hook of the sim: line (DfSimSetRunHook): the printer's work in
    // this thread is not the library's, and is not counted.
    static void printerRunning(bool aRunning);

private:
    long start_;
};

int openDescriptors();  // entries of /proc/self/fd
int threads();          // entries of /proc/self/task
size_t heapInUse();     // bytes allocated and not freed (0 when a sanitizer owns the allocator)

// Polls a condition from the test side, letting time pass between the polls
// (on a sim: line with the virtual clock, its time too); false when it did
// not hold in time.
bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 3000ms);

double secondsSince(Clock::time_point t0);

// Times of the fault table, written to the test's output so that the table
// in the docs can be checked against a run.
void report(const std::string &fault, int result, double seconds);

// A link on the simulated printer with the short timeouts of the tests:
// Timeout 1 s, OffLineTimeOut 2. On a pty, in a thread of its own:
class FaultTest : public dftest::SimTest {
protected:
    void openQuick() {
        ASSERT_EQ(0, openLink());
        quickTimeouts(1, 2);
    }
};

// ... or stepped in the test's thread on the virtual clock ("time" is then
// the line's clock).
class VirtualFaultTest : public dftest::VirtualSimTest {
protected:
    void SetUp() override {
        VirtualSimTest::SetUp();
        DfSimSetRunHook(AllocCount::printerRunning);
    }
    void TearDown() override {
        VirtualSimTest::TearDown();
        DfSimSetRunHook(nullptr);
    }
    void openQuick() {
        ASSERT_EQ(0, openLink());
        quickTimeouts(1, 2);
    }
};

}  // namespace faults
