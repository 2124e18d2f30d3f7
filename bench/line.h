// line.h - a serial line between the PC and the printer, in the benchmark.
//
// A pty carries bytes as fast as they are written. The simulator paces what
// it sends, but nothing paces what the PC sends; this line does both: it sits
// between a pty of its own (the PC's end, device()) and the simulator's
// device, and hands each character on when its 10 bits would have arrived on
// a wire at the given speed, one character after the other in each
// direction, as a UART receiver presents a byte after its stop bit.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "bench.h"

namespace dfbench {

class SerialLine {
public:
    SerialLine(const std::string &printerDevice, unsigned baud);
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    bool ok() const { return ok_; }
    const std::string &device() const { return device_; }  // the PC's end
    // Characters handed on so far, per direction.
    uint64_t toPrinter() const { return up_.delivered.load(); }
    uint64_t toPc() const { return down_.delivered.load(); }

private:
    struct Direction {
        int from = -1, to = -1;
        std::deque<std::pair<char, Clock::time_point>> queue;  // byte, when it arrives
        Clock::time_point freeAt;                               // the wire is busy until then
        std::atomic<uint64_t> delivered{0};
    };
    void loop();
    void take(Direction &d, Clock::time_point now);
    void deliver(Direction &d, Clock::time_point now);

    bool ok_ = false;
    std::string device_;
    int master_ = -1, slave_ = -1, printer_ = -1, wake_ = -1;
    Clock::duration charTime_{};
    Direction up_, down_;  // PC -> printer, printer -> PC
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace dfbench
