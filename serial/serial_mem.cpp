// serial_mem.cpp - the serial line driver's platform in memory, for tests and
// fuzzers (library dflib_mem, in place of serial_posix.cpp): what the printer
// sends comes from a buffer, what the library sends goes into one, and the
// clock is virtual. Nothing blocks and nothing sleeps: a wait hands over the
// bytes that are due next, or moves the clock on to its deadline, so a fuzz
// run through a silent printer's on-line waits takes no real time.
//
// Time model: a byte takes one character time (10 bits at the open port's
// speed) in either direction, and the line is full duplex: while the library
// writes a byte, a byte of the printer's may arrive. A pause fed between the
// bytes is the printer being quiet that long. One thread does everything: the
// caller's; the character layer's mutex is let go while bytes are handed over.
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>

#include "serial.h"
#include "serial_internal.h"
#include "trace.h"

#define SER_PORTS 4
// Bytes handed over by one wait: a reader takes them before the next wait,
// so the ring does not fill while someone reads.
#define MEM_CHUNK 64

namespace {

struct Segment {
    SerClock::duration quiet{0};  // before the first byte
    std::string bytes;
    size_t pos = 0;                // the next byte to come
    SerClock::duration spent{0};   // of the next byte's character time
};

struct MemLine {
    SerClock::time_point now = SerClock::time_point(std::chrono::hours(1));  // the countdown's 0 is long past
    std::deque<Segment> in;
    std::string sent;
    size_t sentCount = 0;
    bool open = false;
    bool gone = false;
    bool openable = true;
    uint32_t speed = 9600;
    void (*responder)(uint8_t, void *) = nullptr;
    void *ctx = nullptr;
};

MemLine gMem;

SerClock::duration CharTime(void) {
    return std::chrono::duration_cast<SerClock::duration>(std::chrono::nanoseconds(10000000000LL / gMem.speed));
}

// Moves the clock towards aTo, handing over at most aMax bytes as they come
// due; stops early once aMax bytes are over. Nothing arrives while the device
// is away: the line is dead.
void Advance(SerClock::time_point aTo, size_t aMax) {
    uint8_t chunk[MEM_CHUNK];
    size_t n = 0;
    const SerClock::duration ct = CharTime();
    while (gMem.now < aTo && n < aMax && n < sizeof chunk) {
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
        chunk[n++] = (uint8_t)s.bytes[s.pos++];
    }
    if (n) SerRxBytes(chunk, n);
}

}  // namespace

// ---- device mapping: a name, nothing behind it ----

const char *SerGetDevice(int aPort) {
    static char fallback[SER_PORTS][8];
    if (aPort < 1 || aPort > SER_PORTS) return NULL;
    if (const char *set = SerDeviceSet(aPort)) return set;
    snprintf(fallback[aPort - 1], sizeof fallback[0], "mem%d", aPort);
    return fallback[aPort - 1];
}

// ---- the platform ----

int SerPlatOpen(int aComm, uint32_t aBaudRate, int aQuiet) {
    if (!gMem.openable) {
        if (!aQuiet) DfTrace("Error: cannot open %s: No such device\n", SerGetDevice(aComm));
        return -1;
    }
    gMem.open = true;
    gMem.gone = false;
    gMem.speed = aBaudRate ? aBaudRate : 9600;
    return 0;
}

void SerPlatClose(void) {
    gMem.open = false;
    gMem.gone = false;
}

long SerPlatTxBacklog(size_t *aRoom) {
    if (!gMem.open || gMem.gone) return -1;
    if (aRoom) *aRoom = 1;  // one byte at a time: each takes its character time
    return 0;
}

int SerPlatWrite(uint8_t aChar, SerClock::time_point) {
    if (!gMem.open || gMem.gone) return 0;
    if (gMem.sent.size() < SER_MEM_SENT_MAX) gMem.sent.push_back((char)aChar);
    ++gMem.sentCount;
    if (gMem.responder) gMem.responder(aChar, gMem.ctx);
    Advance(gMem.now + CharTime(), 1);  // full duplex: a byte may come in meanwhile
    return 1;
}

size_t SerPlatWriteSome(const uint8_t *aData, size_t aLen, size_t, SerClock::time_point aDeadline) {
    return aLen > 0 && SerPlatWrite(aData[0], aDeadline) ? 1 : 0;
}

SerClock::time_point SerPlatNow(void) { return gMem.now; }

// The line's bytes come in through the waits below, in the caller's thread anyway.
bool SerPlatReadInput(SerClock::time_point) { return false; }

void SerPlatWaitUntil(std::unique_lock<std::mutex> &aLock, std::condition_variable &,
                      SerClock::time_point aUntil) {
    aLock.unlock();  // handing bytes over wakes waiters, under that mutex
    Advance(aUntil, MEM_CHUNK);
    aLock.lock();
}

void SerPlatSleep(SerClock::duration aTime) {
    SerClock::time_point until = gMem.now + aTime;
    while (gMem.now < until) Advance(until, MEM_CHUNK);  // what comes meanwhile waits in the ring
}

// ---- control, for tests and fuzzers ----

void SerMemReset(void) {
    gMem.in.clear();
    gMem.sent.clear();
    gMem.sentCount = 0;
    gMem.gone = false;
    gMem.openable = true;
    gMem.responder = nullptr;
    gMem.ctx = nullptr;
    const uint8_t xon = 0x11;
    SerRxBytes(&xon, 1);  // a hold survives reopening the port: release it here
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
    SerDeviceGone();
}

void SerMemSetOpenable(bool aOpenable) { gMem.openable = aOpenable; }
