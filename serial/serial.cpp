// serial.cpp - the character layer of the serial line driver: the receive
// ring, the printer's XON/XOFF hold, the timeout countdown, character
// transfer, the traffic log, the port open and close logic, and the
// reopening of a device that has gone. The device and its clock are the
// line's (line.h); nothing here calls the operating system but through a line.
//
// Every piece of state belongs to a port (SerPort). The Ser* operations act
// on the calling thread's port: the one a printer handle has made current
// (SerUsePort), else the default port of the plain API. The line is read in
// the caller's own thread, when the caller needs characters: a wait for an
// answer is a read of the device until the deadline, and what the line holds
// beyond the wanted characters is taken into the ring (and its XON and XOFF
// into the hold) on the way. Without a receive thread, a port has no locks
// and an answer wakes the one thread that waits for it.
#include "serial.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "line.h"
#include "serial_internal.h"
#include "trace.h"

#define RING_SIZE 512
#define CHR_XON 0x11
#define CHR_XOFF 0x13
#define CHR_CR 0x0D

// SerSendChrIm has no countdown of its own. On a UART the transmitter frees
// within one character time; a device queue that has not drained to
// SER_TX_ROOM within a second will not drain at all, so a second is its bound.
#define SENDIM_BOUND std::chrono::seconds(1)

// A port whose device has gone tries to reopen it at most this often.
#define REOPEN_EVERY std::chrono::seconds(1)

// Bytes taken from the line by one read.
#define READ_CHUNK 256

// A deadline long past: a read with it only takes what the line holds now.
static const SerClock::time_point kLookOnly{};

struct SerPort {
    // receive ring
    uint8_t bufor[RING_SIZE];
    uint16_t buf_read = 0;  // next cell to take
    uint16_t buf_wri = 0;   // next cell to fill
    unsigned dropped = 0;   // characters dropped on a full ring, not yet reported

    // set while the printer has sent XOFF and no XON since; a hold survives
    // closing and reopening the port
    bool hold = false;

    // The countdown is a deadline on the line's clock: "the countdown is 0"
    // means that this moment has come. The epoch is long past, so it starts at 0.
    SerClock::time_point timeOut{};
    uint16_t timeOutTicks = 0;  // ticks of the last load

    // traffic log
    FILE *logFile = NULL;
    uint8_t logDir = 0;  // direction of the last character logged: 0 sent, 1 received

    // port: comm is the open port's number (0 for a device named by a handle)
    bool open = false;
    int comm = 0;
    std::string device;            // the device opened
    uint32_t baud = 0;             // speed of the open port
    std::unique_ptr<DfLine> line;  // kept across reopens: its clock goes on
    std::mutex lineMx;             // the line against a cancel from another thread
    bool lineOpen = false;         // the line holds the device
    bool failed = false;           // the open port's device has gone
    bool goneTold = false;
    bool reopenTried = false;      // since the device went: lastReopen holds
    SerClock::time_point lastReopen;
    unsigned reopened = 0;         // reopens that succeeded
    std::string refusal;           // what the last reopen found under the name, when it was not taken
    // the last read of the line only looked and found nothing: a sending
    // that follows at once needs no look of its own for an XOFF
    bool lookedEmpty = false;
    // At most this many characters can be in the device's output queue: what
    // was written since the queue was last seen empty, or since the printer
    // last spoke (it answers only after it has taken what was sent).
    size_t txSince = 0;

    // the line is paced (DfLine::paced): when the last read that brought
    // characters returned, and how many characters the next SerGetChar needs
    // before its caller can go on (SerExpect)
    bool paced = false;
    SerClock::time_point lastRx{};
    unsigned expect = 0;
    // a paced line: when a read last found the line drained (it took less
    // than it asked for, or nothing), with nothing written since; none (the
    // epoch) otherwise (see LookBefore)
    SerClock::time_point drainedAt{};

    std::atomic<bool> cancelled{false};
};

static const uint32_t gSerSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400};

// ---- which port ----

static SerPort *DefaultPort(void) {
    static SerPort *port = new SerPort();  // never destroyed: the at-exit close may still need it
    return port;
}

static thread_local SerPort *tSerPort = NULL;

static SerPort &Cur(void) { return tSerPort ? *tSerPort : *DefaultPort(); }

SerPort *SerPortNew(void) { return new SerPort(); }

void SerPortFree(SerPort *aPort) {
    if (aPort == NULL || aPort == DefaultPort()) return;
    SerUsePort use(aPort);
    if (aPort->open) SerClose();
    SerCloseLog();
    delete aPort;
}

SerPort *SerDefaultPort(void) { return DefaultPort(); }

SerUsePort::SerUsePort(SerPort *aPort) : prev_(tSerPort) { tSerPort = aPort; }
SerUsePort::~SerUsePort() { tSerPort = prev_; }

// ---- device mapping: the paths set by SerSetDevice ----

#define SER_PORTS 4
static char gSerDevice[SER_PORTS][PATH_MAX];  // "" when not set
static std::atomic<bool> gSerMemDefault{false};

void SerUseMemByDefault(void) { gSerMemDefault.store(true); }

int SerSetDevice(int aPort, const char *aPath) {
    if (aPort < 1 || aPort > SER_PORTS) return -1;
    if (aPath == NULL) {
        gSerDevice[aPort - 1][0] = '\0';
        return 0;
    }
    size_t n = strlen(aPath);
    if (n == 0 || n >= sizeof gSerDevice[0]) return -1;
    memcpy(gSerDevice[aPort - 1], aPath, n + 1);
    return 0;
}

const char *SerGetDevice(int aPort) {
    static char fallback[SER_PORTS][16];
    if (aPort < 1 || aPort > SER_PORTS) return NULL;
    if (gSerDevice[aPort - 1][0]) return gSerDevice[aPort - 1];
    if (gSerMemDefault.load()) return "mem:";
    char var[] = "DF_COMn";
    var[6] = (char)('0' + aPort);
    const char *env = getenv(var);
    if (env != NULL && env[0] != '\0') return env;
#ifdef _WIN32
    snprintf(fallback[aPort - 1], sizeof fallback[0], "COM%d", aPort);
#else
    snprintf(fallback[aPort - 1], sizeof fallback[0], "/dev/ttyS%d", aPort - 1);
#endif
    return fallback[aPort - 1];
}

// ---- the clock ----

static SerClock::time_point Now(SerPort &p) { return p.line ? p.line->now() : SerClock::now(); }

SerClock::time_point SerPlatNow(void) { return Now(Cur()); }

// ---- receive ring ----

// Puts one received character. Never waits and never fails: when 511
// characters are waiting the new one is dropped (the waiting ones are older
// and already part of a sequence) and counted, and the next SerGetChar
// reports the loss.
static void PutChar(SerPort &p, uint8_t z) {
    uint16_t next = (uint16_t)((p.buf_wri + 1) % RING_SIZE);
    if (next == p.buf_read) {
        ++p.dropped;
        return;
    }
    p.bufor[p.buf_wri] = z;
    p.buf_wri = next;
}

void wstaw_znak(uint8_t z) { PutChar(Cur(), z); }

static int TakeChar(SerPort &p) {
    if (p.buf_read == p.buf_wri) return -1;
    int c = p.bufor[p.buf_read];
    p.buf_read = (uint16_t)((p.buf_read + 1) % RING_SIZE);
    return c;
}

// The oldest unread character, 0..255, or -1 when the ring is empty.
int znak_z_bufora(void) { return TakeChar(Cur()); }

static unsigned RingCount(const SerPort &p) { return (unsigned)(p.buf_wri + RING_SIZE - p.buf_read) % RING_SIZE; }

static void RxBytes(SerPort &p, const uint8_t *aData, size_t aLen) {
    if (aLen) p.txSince = 0;
    for (size_t i = 0; i < aLen; ++i) {
        uint8_t z = aData[i];
        if (z == CHR_XOFF)
            p.hold = true;
        else if (z == CHR_XON)
            p.hold = false;
        else
            PutChar(p, z);
    }
}

void SerReleaseHold(void) { Cur().hold = false; }

// ---- reading the line ----

static void Gone(SerPort &p, const std::string &aWhy) {
    if (!p.goneTold) {
        p.goneTold = true;
        DfTrace("Error: %s gone: %s\n", p.device.c_str(), aWhy.c_str());
    }
    p.failed = true;
}

static bool Usable(const SerPort &p) { return p.open && p.lineOpen && !p.failed; }

// Reads what the line has into the ring and the hold, waiting no later than
// aUntil for something to come; with a deadline that has passed, only looks.
// At most what the ring has room for is read, unless aAll: then everything
// the line holds is taken, and what the ring cannot hold is dropped and
// counted, as a receiver that nobody reads drops it. Without a usable device
// it waits for the deadline as a silent line would.
static void ReadLine(SerPort &p, SerClock::time_point aUntil, bool aAll = false,
                     SerClock::time_point aFrom = SerClock::time_point{}) {
    p.lookedEmpty = false;
    if (p.cancelled.load(std::memory_order_acquire)) return;
    if (!Usable(p)) {
        if (p.line && Now(p) < aUntil) p.line->sleepUntil(aUntil);
        return;
    }
    uint8_t chunk[READ_CHUNK];
    for (;;) {
        size_t room = RING_SIZE - 1 - RingCount(p);
        size_t want = aAll ? sizeof chunk : (room < sizeof chunk ? room : sizeof chunk);
        if (want == 0) want = 1;  // a full ring still sees XON, XOFF and the end of the device
        std::string why;
        long n = aFrom != SerClock::time_point{} ? p.line->readAfter(aFrom, chunk, want, aUntil, why)
                                                 : p.line->read(chunk, want, aUntil, why);
        if (n < 0) {
            Gone(p, why);
            return;
        }
        if (n == 0) {
            p.lookedEmpty = aUntil == kLookOnly;
            if (p.paced) p.drainedAt = SerClock::now();
            return;
        }
        if (p.paced) {
            p.lastRx = SerClock::now();
            if ((size_t)n < want) p.drainedAt = p.lastRx;
        }
        RxBytes(p, chunk, (size_t)n);
        if (!aAll) return;
        aUntil = kLookOnly;  // the rest only if it is there now
    }
}

// The look before a command (for an XOFF, stray characters and the end of
// the device), made as ReadLine(p, kLookOnly, true) makes it, but left out on
// a paced line that a read found drained less than a character time ago with
// nothing written since: a character that ends within that time was already
// on the wire when the line was read, and a look made then would not have
// found it either (it is taken by the next read, as one that came just after
// a look is). Turnaround exchanges back to back then make no look at all.
static void LookBefore(SerPort &p) {
    if (p.paced && p.baud != 0 && p.drainedAt != SerClock::time_point{} &&
        SerClock::now() - p.drainedAt < std::chrono::nanoseconds(10000000000ull / p.baud) &&
        !p.cancelled.load(std::memory_order_relaxed)) {
        p.lookedEmpty = true;
        return;
    }
    ReadLine(p, kLookOnly, true);
}

// ---- countdown ----

static SerClock::duration SerTicksToDuration(uint16_t aTicks) {
    // one tick of the PC timer is 65536/1193182 s
    return std::chrono::duration_cast<SerClock::duration>(
        std::chrono::nanoseconds((uint64_t)aTicks * 65536u * 1000000000u / 1193182u));
}

static void SerReopen(SerPort &p);

int SerSetTimeout(int secs) {
    SerPort &p = Cur();
    SerReopen(p);  // every exchange step starts here: the place to find the device back
    p.timeOutTicks = (uint16_t)((unsigned)secs * 18u);  // 16 bits, as the tick counter had
    p.timeOut = Now(p) + SerTicksToDuration(p.timeOutTicks);
    return 0;
}

// Shortens the running countdown to at most aLeft from now (a bounded open
// shares one deadline among its waits).
void SerLimitTimeout(SerClock::duration aLeft) {
    SerPort &p = Cur();
    SerClock::time_point t = Now(p) + aLeft;
    if (t < p.timeOut) p.timeOut = t;
}

static bool Expired(SerPort &p) { return Now(p) >= p.timeOut; }

// Waits aSecs seconds on the line's clock; what the printer sends meanwhile
// is taken into the ring. A cancel ends the wait.
void SerSleepSeconds(int aSecs) {
    if (aSecs <= 0) {
        DfTraceFlush();
        return;
    }
    SerSleepFor(std::chrono::seconds(aSecs));
}

void SerSleepFor(SerClock::duration aTime) {
    DfTraceFlush();
    if (aTime <= SerClock::duration::zero()) return;
    SerPort &p = Cur();
    SerClock::time_point until = Now(p) + aTime;
    while (Now(p) < until && !p.cancelled.load(std::memory_order_acquire)) {
        if (!p.line) {
            std::this_thread::sleep_until(until);
            return;
        }
        if (Usable(p))
            ReadLine(p, until, true);
        else
            p.line->sleepUntil(until);
    }
}

// ---- traffic log ----

static int LogChar(SerPort &p, uint8_t aChar, uint8_t aDir) {
    if (p.logFile == NULL) return 0;
    if (aDir != p.logDir) {
        p.logDir = aDir;
        fprintf(p.logFile, "\n%s ", aDir ? ">>" : "<<");
    }
    if (aChar == CHR_CR) aChar = '_';
    fputc(aChar, p.logFile);
    DfEchoChar(aChar);
    fflush(p.logFile);
    return 0;
}

int SERLOGCHAR(uint8_t aChar, uint8_t aDir) { return LogChar(Cur(), aChar, aDir); }

int SerOpenLog(const char *aFName) {
    SerPort &p = Cur();
    const char *name = aFName ? aFName : "ser_log.txt";
    // A second open replaces the first log, which gets its end line: nothing
    // is left unclosed, and reopening the same name cannot write into a file
    // that the new open has just emptied.
    if (p.logFile != NULL) SerCloseLog();
#ifdef _WIN32
    FILE *f = fopen(name, "wbN");  // the same bytes as on Linux (binary), not inherited (N)
#else
    FILE *f = fopen(name, "we");
#endif
    if (f == NULL) return -1;
    p.logFile = f;
    fputs("--------- LOG START ----------------------------\n", f);
    fflush(f);
    return 0;
}

int SerCloseLog(void) {
    SerPort &p = Cur();
    if (p.logFile == NULL) return -1;
    fputs("\n---------- LOG END -----------------------------\n", p.logFile);
    fclose(p.logFile);
    p.logFile = NULL;
    return 0;
}

// ---- character transfer ----

void SerClrInBuf(void) {
    SerPort &p = Cur();
    // what the line holds now is as unread as what the ring holds
    if (Usable(p)) LookBefore(p);
    p.buf_read = p.buf_wri = 0;
    if (!p.open) p.dropped = 0;  // a loss of an earlier opening is no news
}

unsigned SerDropInput(void) {
    SerPort &p = Cur();
    // what the line holds now is as unread as what the ring holds
    if (Usable(p)) LookBefore(p);
    unsigned n = RingCount(p);
    p.buf_read = p.buf_wri = 0;
    return n;
}

bool SerInputWaiting(void) { return RingCount(Cur()) != 0; }

void SerExpect(unsigned aChars) { Cur().expect = aChars; }

// When aChars characters that follow the last ones read are due on the
// port's line, at 10 bits each: none (the epoch) when the line is not paced
// or fewer than two are wanted (the next one is waited for as it comes).
static SerClock::time_point DueBy(SerPort &p, unsigned aChars) {
    if (!p.paced || aChars < 2 || p.baud == 0 || p.lastRx == SerClock::time_point{}) return SerClock::time_point{};
    return p.lastRx + std::chrono::nanoseconds((uint64_t)aChars * 10000000000ull / p.baud);
}

int SerGetChar(void) {
    SerPort &p = Cur();
    unsigned expect = p.expect;
    p.expect = 0;
    if (p.dropped) {
        DfTrace("Error: receive buffer full, %u characters dropped\n", p.dropped);
        p.dropped = 0;
    }
    for (;;) {
        int c = TakeChar(p);  // the ring first: a waiting character beats the countdown
        if (c >= 0) {
            LogChar(p, (uint8_t)c, 1);
            return c;
        }
        if (p.cancelled.load(std::memory_order_acquire)) return -1;
        if (Expired(p)) {
            DfTrace("Error: Timeout while receiving...\n");
            return -1;
        }
        DfTraceFlush();  // nothing traced stays unseen while the library waits
        ReadLine(p, p.timeOut, false, DueBy(p, expect));
        expect = 0;  // what comes later than due is waited for as it comes
    }
}

// When the queue holds aBacklog characters too many: the time they take on
// the line (10 bits each), at least a millisecond, but not past aDeadline.
static SerClock::time_point DrainTime(SerPort &p, long aBacklog, SerClock::time_point aDeadline) {
    uint32_t speed = p.baud ? p.baud : 9600;
    auto t = Now(p) + std::chrono::microseconds(1000 + (uint64_t)aBacklog * 10u * 1000000u / speed);
    return t < aDeadline ? t : aDeadline;
}

// How many characters the device's output queue holds beyond what the
// transmitter takes at once: 0 when it can take a byte now, > 0 the excess,
// -1 when there is no usable device. With 0, *aRoom is how many it takes.
static long TxBacklog(SerPort &p, size_t *aRoom) {
    if (!Usable(p)) return -1;
    if (p.txSince < SER_TX_ROOM) {  // no need to ask the device
        if (aRoom) *aRoom = SER_TX_ROOM - p.txSince;
        return 0;
    }
    long queued = p.line->queued();
    p.txSince = queued > 0 ? (size_t)queued : 0;
    if (queued > SER_TX_ROOM) return queued - SER_TX_ROOM;
    if (aRoom) *aRoom = queued < SER_TX_ROOM ? (size_t)(SER_TX_ROOM - queued) : 1;
    return 0;
}

static size_t WriteSome(SerPort &p, const uint8_t *aData, size_t aLen, SerClock::time_point aUntil) {
    std::string why;
    long n = p.line->write(aData, aLen, aUntil, why);
    if (n < 0) {
        Gone(p, why);
        return 0;
    }
    p.txSince += (size_t)n;
    p.drainedAt = SerClock::time_point{};  // the printer may answer what went
    return (size_t)n;
}

size_t SerSendChrs(const uint8_t *aChars, size_t aLen) {
    SerPort &p = Cur();
    SerReopen(p);
    size_t sent = 0;
    while (sent < aLen) {
        if (p.cancelled.load(std::memory_order_acquire)) return sent;
        // an XOFF that came while nobody read holds this sending too (a look
        // made just before, by the dropping of unread input, counts)
        if (Usable(p) && !p.lookedEmpty) LookBefore(p);
        p.lookedEmpty = false;
        // hold and transmitter before the countdown: what can go at once goes
        size_t room = 1;
        long backlog = p.hold ? -1 : TxBacklog(p, &room);
        if (!p.hold && backlog == 0) {
            size_t n = WriteSome(p, aChars + sent, aLen - sent < room ? aLen - sent : room, p.timeOut);
            if (n > 0) {
                for (size_t i = 0; i < n; ++i) LogChar(p, aChars[sent + i], 0);
                sent += n;
                continue;
            }
            backlog = -1;  // no room by the deadline, or the device has gone
        }
        if (Expired(p)) {
            DfTrace("Error: Timeout while sending...\n");
            return sent;
        }
        // wait for the XON, the queue, or (a gone device is a silent line) the deadline
        DfTraceFlush();
        ReadLine(p, backlog > 0 ? DrainTime(p, backlog, p.timeOut) : p.timeOut, true);
    }
    return sent;
}

int SerSendChr(uint8_t aChar) { return SerSendChrs(&aChar, 1) == 1 ? 0 : -1; }

int SerSendChrIm(uint8_t aChar) {
    SerPort &p = Cur();
    SerReopen(p);  // the on-line wait polls with it: a device that is back answers the poll
    SerClock::time_point bound = Now(p) + SENDIM_BOUND;
    for (;;) {
        long backlog = TxBacklog(p, NULL);
        if (backlog < 0) return 0;  // no device: nothing goes, nothing is logged
        if (backlog == 0) break;
        if (Now(p) >= bound || p.cancelled.load(std::memory_order_acquire)) {
            DfTrace("Error: Timeout while sending...\n");
            return 0;
        }
        DfTraceFlush();
        ReadLine(p, DrainTime(p, backlog, bound), true);
    }
    if (WriteSome(p, &aChar, 1, bound) == 1)
        LogChar(p, aChar, 0);
    else if (!p.failed)
        DfTrace("Error: Timeout while sending...\n");  // a gone device stays silent, as a silent printer would
    return 0;
}

// ---- port open and close ----

// A program that ends with the default port open still gets the device's
// settings back and its lock released (the line knows whether this process
// is the one that opened it).
static void SerCloseAtExit(void) {
    SerPort *p = DefaultPort();
    if (!p->open) return;
    SerUsePort use(p);
    SerClose();
}

static int OpenPort(SerPort &p, int aComm, const char *aDevice, uint32_t aBaudRate) {
    if (p.open) {
        DfTrace("Error: Port already open !\n");
        return -1;
    }
    bool known = false;
    for (uint32_t s : gSerSpeeds) known = known || s == aBaudRate;
    if (!known) {
        DfTrace("Error: Incorrect baud rate passed to SerInit !\n");
        return -1;
    }
    p.baud = aBaudRate;
    if (aDevice == NULL) return -1;
    DfTraceFlush();  // opening may wait (a network serial server is given 5 s to answer)
    std::string why;
    std::unique_ptr<DfLine> line = DfLineFor(aDevice, why);
    bool refused = false;
    if (line && !line->open(aBaudRate, false, why)) {
        refused = line->refused();
        line.reset();
    }
    if (!line) {
        // a device that is not the printer's says so in its own words
        if (refused)
            DfTrace("Error: %s\n", why.c_str());
        else
            DfTrace("Error: cannot open %s: %s\n", aDevice, why.c_str());
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(p.lineMx);
        p.line = std::move(line);
    }
    p.buf_read = p.buf_wri = 0;
    p.dropped = 0;
    p.device = aDevice;
    p.comm = aComm;
    p.open = true;
    p.lineOpen = true;
    p.failed = false;
    p.goneTold = false;
    p.reopenTried = false;
    p.refusal.clear();
    p.txSince = 0;
    p.paced = p.line->paced();
    p.lastRx = SerClock::time_point{};
    p.drainedAt = SerClock::time_point{};
    p.expect = 0;
    if (&p == DefaultPort()) {
        static bool atExitSet = false;
        if (!atExitSet) atExitSet = atexit(SerCloseAtExit) == 0;
    }
    return 0;
}

int SerInit(int aComm, uint32_t aBaudRate) {
    SerPort &p = Cur();
    if (!p.open && (aComm < 1 || aComm > 4)) {
        bool known = false;
        for (uint32_t s : gSerSpeeds) known = known || s == aBaudRate;
        if (!known) DfTrace("Error: Incorrect baud rate passed to SerInit !\n");
        return -1;
    }
    return OpenPort(p, aComm, p.open ? NULL : SerGetDevice(aComm), aBaudRate);
}

int SerOpenDevice(const char *aDevice, uint32_t aBaudRate) {
    // a handle's open names its device in every failure, a wrong speed too
    bool known = false;
    for (uint32_t s : gSerSpeeds) known = known || s == aBaudRate;
    if (aDevice && !known) {
        DfTrace("Error: cannot open %s: baud rate %u is not one of 1200, 2400, 4800, 9600, 19200, 38400\n",
                aDevice, (unsigned)aBaudRate);
        return -1;
    }
    int comm = 0;
    if (aDevice && strncmp(aDevice, "COM", 3) == 0 && aDevice[3] >= '1' && aDevice[3] <= '4' && aDevice[4] == 0) {
        comm = aDevice[3] - '0';
        aDevice = SerGetDevice(comm);
    }
    return OpenPort(Cur(), comm, aDevice, aBaudRate);
}

int SerClose(void) {
    SerPort &p = Cur();
    if (!p.open) return -1;
    DfTraceFlush();  // closing may wait for the last characters to leave
    std::unique_ptr<DfLine> line;
    {
        std::lock_guard<std::mutex> lk(p.lineMx);
        line = std::move(p.line);
    }
    if (line && p.lineOpen) line->close(p.failed);
    line.reset();
    p.lineOpen = false;
    p.open = false;
    p.comm = 0;
    p.failed = false;
    return 0;
}

// A port whose device has gone (an adapter unplugged, the other end of a pty
// closed) stays open for the caller, who sees a silent line. Here it gets its
// device back: the old one is let go at the first attempt, so that a device
// plugged in again can take the same name, and then the same device is
// opened at the same speed at most once a second, quietly, until it opens.
// What is found under the name and is not the printer's (somebody's
// terminal, another device: the line checks before it touches it) is
// refused, with one trace line for each new finding.
// Characters that were waiting in the ring stay; the XOFF hold stays, as at
// any reopen.
static void SerReopen(SerPort &p) {
    if (!p.open || !p.failed || !p.line) return;
    SerClock::time_point now = Now(p);
    if (p.reopenTried && now - p.lastReopen < REOPEN_EVERY) return;
    p.reopenTried = true;
    p.lastReopen = now;
    if (p.lineOpen) p.line->close(true);
    p.lineOpen = false;
    std::string why;
    if (!p.line->open(p.baud, true, why)) {
        // a device under the name that is not the printer's is said once,
        // and again only when what is there changes
        if (p.line->refused() && why != p.refusal) DfTrace("Error: %s\n", why.c_str());
        p.refusal = p.line->refused() ? why : std::string();
        return;
    }
    p.refusal.clear();
    p.lineOpen = true;
    p.failed = false;
    p.goneTold = false;
    p.reopenTried = false;
    p.txSince = 0;
    ++p.reopened;
    if (p.comm)
        DfTrace("Port %d reopened: %s\n", p.comm, p.device.c_str());
    else
        DfTrace("Line reopened: %s\n", p.device.c_str());
}

unsigned SerReopenCount(void) { return Cur().reopened; }

// ---- cancelling a call, from any thread ----

void SerCancel(SerPort *aPort) {
    aPort->cancelled.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lk(aPort->lineMx);
    if (aPort->line) aPort->line->wake();
}

bool SerCancelled(void) { return Cur().cancelled.load(std::memory_order_acquire); }

void SerRested(void) {
    SerPort &p = Cur();
    if (!p.cancelled.exchange(false)) return;
    std::lock_guard<std::mutex> lk(p.lineMx);
    if (p.line) p.line->rested();
}

// ---- test hooks ----
// The hooks look at the line first, as a receiver that never stops reading
// would have: what the printer has sent is taken in.

static SerPort &Looked(void) {
    SerPort &p = Cur();
    if (Usable(p)) ReadLine(p, kLookOnly, true);
    return p;
}

uint16_t SerTimeoutTicks(void) { return Cur().timeOutTicks; }
int SerTimeoutExpired(void) { return Expired(Cur()) ? 1 : 0; }
int SerHoldOnXoff(void) { return Looked().hold ? 1 : 0; }
int SerPortFailed(void) { return Looked().failed ? 1 : 0; }
void SerWatchWithPoll(int) {}
