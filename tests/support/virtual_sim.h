// virtual_sim.h - the simulated printer on the library's own sim: line with
// the virtual clock: the printer runs in the test's thread, stepped by the
// library's reads, writes and waits, and a wait of the library takes no real
// time. The printer is scripted through the same Simulator members as on a
// pty; durations are taken on the line's clock (SerPlatNow).
#pragma once

#include <chrono>
#include <memory>

#include "line_sim.h"
#include "serial_internal.h"
#include "support.h"

namespace dftest {

// A SimTest whose printer serves port 1 as "sim:clock=virtual".
class VirtualSimTest : public SimTest {
protected:
    void SetUp() override {
        simOptions.stepped = true;
        sim = std::make_unique<dfsim::Simulator>(simOptions);
        DfSimAttach(sim.get());
        ASSERT_EQ(0, SerSetDevice(1, "sim:clock=virtual"));
    }
    void TearDown() override {
        DfClose();
        DfSimAttach(nullptr);
        sim.reset();
        SerSetDevice(1, nullptr);
    }
};

// Seconds on the current port's clock (the virtual one of a sim: line) since t0.
inline double lineSecondsSince(SerClock::time_point t0) {
    return std::chrono::duration<double>(SerPlatNow() - t0).count();
}

}  // namespace dftest
