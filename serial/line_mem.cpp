// line_mem.cpp - the in-memory line ("mem:"), for tests and fuzzers: what
// the printer sends comes from a buffer, what the library sends goes into
// one, and the clock is virtual. Nothing blocks and nothing sleeps: a wait
// hands over the bytes that are due next, or moves the clock on to its
// deadline, so a fuzz run through a silent printer's on-line waits takes no
// real time. After SerMemReset a port with no device set opens this line.
//
// Time model: a byte takes one character time (10 bits at the open port's
// speed) in either direction, and the line is full duplex: while the library
// writes a byte, a byte of the printer's may arrive. A pause fed between the
// bytes is the printer being quiet that long.
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>

#include "line.h"
#include "serial.h"
#include "serial_internal.h"

// Bytes handed over by one read: a reader takes them before the next wait,
// so the ring does not fill while someone reads.
#define MEM_CHUNK 64

namespace {

struct Segment {
    SerClock::duration quiet{0};  // before the first byte
    std::string bytes;
    size_t pos = 0;                // the next byte to come
    SerClock::duration spent{0};   // of the next byte's character time
};

struct MemState {
    SerClock::time_point now = SerClock::time_point(std::chrono::hours(1));  // the countdown's 0 is long past
    std::deque<Segment> in;
    std::string arrived;  // come in, not yet read
    std::string sent;
    size_t sentCount = 0;
    bool open = false;
    bool gone = false;
    bool openable = true;
    uint32_t speed = 9600;
    void (*responder)(uint8_t, void *) = nullptr;
    void *ctx = nullptr;
};

MemState gMem;

SerClock::duration CharTime(void) {
    return std::chrono::duration_cast<SerClock::duration>(std::chrono::nanoseconds(10000000000LL / gMem.speed));
}

// Moves the clock towards aTo, handing over at most aMax bytes as they come
// due; stops early once aMax bytes are over. Nothing arrives while the device
// is away: the line is dead.
void Advance(SerClock::time_point aTo, size_t aMax) {
    size_t n = 0;
    const SerClock::duration ct = CharTime();
    while (gMem.now < aTo && n < aMax) {
        if (gMem.gone || !gMem.open || gMem.in.empty()) {
            gMem.now = aTo;
            break;
        }
        Segment &s = gMem.in.front();
        if (s.quiet > SerClock::duration::zero()) {
            SerClock::duration d = std::min(s.quiet, aTo - gMem.now);
            gMem.now += d;
            s.quiet -= d;
            continue;
        }
        if (s.pos >= s.bytes.size()) {
            gMem.in.pop_front();
            continue;
        }
        SerClock::duration need = ct - s.spent;
        if (aTo - gMem.now < need) {  // the next byte is not through by then
            s.spent += aTo - gMem.now;
            gMem.now = aTo;
            break;
        }
        gMem.now += need;
        s.spent = SerClock::duration::zero();
        gMem.arrived.push_back(s.bytes[s.pos++]);
        ++n;
    }
}


class MemLine : public DfLine {
public:
    bool open(uint32_t aBaudRate, bool, std::string &aWhy) override {
        if (!gMem.openable) {
            aWhy = "No such device";
            return false;
        }
        gMem.open = true;
        gMem.gone = false;
        gMem.speed = aBaudRate ? aBaudRate : 9600;
        return true;
    }
    long read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override {
        if (gMem.gone) {
            aWhy = "unplugged";
            return -1;
        }
        if (gMem.arrived.empty()) Advance(aUntil, MEM_CHUNK);
        if (gMem.arrived.empty() && gMem.now < aUntil) gMem.now = aUntil;
        size_t n = std::min(aLen, gMem.arrived.size());
        memcpy(aBuf, gMem.arrived.data(), n);
        gMem.arrived.erase(0, n);
        return (long)n;
    }
    long write(const uint8_t *aData, size_t aLen, SerClock::time_point, std::string &aWhy) override {
        if (gMem.gone) {
            aWhy = "unplugged";
            return -1;
        }
        if (aLen == 0) return 0;
        // one byte at a time: each takes its character time
        uint8_t c = aData[0];
        if (gMem.sent.size() < SER_MEM_SENT_MAX) gMem.sent.push_back((char)c);
        ++gMem.sentCount;
        if (gMem.responder) gMem.responder(c, gMem.ctx);
        Advance(gMem.now + CharTime(), 1);  // full duplex: a byte may come in meanwhile
        return 1;
    }
    long queued() override { return 0; }
    void drain(SerClock::duration) override {}
    bool setSpeed(uint32_t aBaudRate, std::string &) override {
        gMem.speed = aBaudRate ? aBaudRate : 9600;
        return true;
    }
    void close(bool) override {
        gMem.open = false;
        gMem.gone = false;
        gMem.arrived.clear();
    }
    SerClock::time_point now() override { return gMem.now; }
    void sleepUntil(SerClock::time_point aUntil) override {
        while (gMem.now < aUntil) Advance(aUntil, MEM_CHUNK);  // what comes meanwhile waits on the line
    }
};

}  // namespace

std::unique_ptr<DfLine> DfLineMem(void) { return std::unique_ptr<DfLine>(new MemLine()); }

// ---- control, for tests and fuzzers ----

void SerMemReset(void) {
    gMem.in.clear();
    gMem.sent.clear();
    gMem.sentCount = 0;
    gMem.arrived.clear();
    gMem.gone = false;
    gMem.openable = true;
    gMem.responder = nullptr;
    gMem.ctx = nullptr;
    SerReleaseHold();  // a hold survives reopening the port: release it here
    SerUseMemByDefault();
}

void SerMemFeed(const void *aData, size_t aLen) {
    if (aLen == 0) return;
    if (gMem.in.empty()) gMem.in.emplace_back();
    Segment &s = gMem.in.back();
    if (s.pos == s.bytes.size()) {  // all through: keep it from growing for good
        s.bytes.clear();
        s.pos = 0;
    }
    s.bytes.append((const char *)aData, aLen);
}

void SerMemPause(SerClock::duration aQuiet) {
    if (aQuiet <= SerClock::duration::zero()) return;
    gMem.in.emplace_back();
    gMem.in.back().quiet = aQuiet;
}

size_t SerMemPending(void) {
    size_t n = 0;
    for (const Segment &s : gMem.in) n += s.bytes.size() - s.pos;
    return n;
}

const std::string &SerMemSent(void) { return gMem.sent; }
size_t SerMemSentCount(void) { return gMem.sentCount; }
void SerMemClearSent(void) { gMem.sent.clear(); }

void SerMemSetResponder(void (*aFn)(uint8_t, void *), void *aCtx) {
    gMem.responder = aFn;
    gMem.ctx = aCtx;
}

void SerMemUnplug(void) {
    if (!gMem.open || gMem.gone) return;
    gMem.gone = true;
}

void SerMemSetOpenable(bool aOpenable) { gMem.openable = aOpenable; }
