// serial.cpp - the character layer of the serial line driver: the receive
// ring, the printer's XON/XOFF hold, the timeout countdown, character transfer,
// the traffic log, the port open and close logic, the reopening of a device
// that has gone, and the budget of the printer link's waits. The device, the
// clock and the sleeping are the platform's (serial_posix.cpp, or
// serial_mem.cpp for tests and fuzzers); nothing here calls the operating
// system.
//
// Two threads meet here: the caller's, and the platform's receive thread,
// which feeds the ring and the hold. The ring has one writer per position, so
// it needs no lock: the receive side stores a byte and then publishes buf_wri
// with release; the taker reads buf_wri with acquire before the byte, and
// gives the cell back by publishing buf_read with release. The receive side
// is whoever reads the line: the receive thread, or a waiting caller that
// reads the device itself (SerPlatReadInput); the platform lets only one of
// them at a time hand bytes over. The mutex and the condition variable exist
// only so that a waiting caller sleeps instead of polling.
#include "serial.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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

// ---- state ----

// receive ring (one producer: the receive thread; one consumer: the caller)
static uint8_t bufor[RING_SIZE];
static std::atomic<uint16_t> buf_read{0};  // next cell to take (caller writes)
static std::atomic<uint16_t> buf_wri{0};   // next cell to fill (receive side writes)
static std::atomic<unsigned> gSerDropped{0};  // characters dropped on a full ring, not yet reported

// nonzero while the printer has sent XOFF and no XON since; written only by
// the receive side, so a hold survives closing and reopening the port
static std::atomic<int16_t> gHoldOnXOFF{0};

// The countdown is a deadline on the monotonic clock: "the countdown is 0"
// means that this moment has come. The epoch is long past, so it starts at 0.
static SerClock::time_point gSerTimeOut;
static uint16_t gSerTimeOutTicks;  // ticks of the last load

// traffic log
static FILE *gSerLogFile = NULL;
static uint8_t SeqLogging = 0;  // 1 while gSerLogFile is open
static uint8_t gSerLogDir = 0;  // direction of the last character logged: 0 sent, 1 received

// port: comm_irq holds the open port's number, 0 while no port is open
static int16_t comm_irq = 0;
static uint32_t baud_rate = 0;                 // speed of the open port
static std::atomic<int> gSerPortFailed{0};     // the open port's device has gone
static bool gSerPlatOpen = false;              // the platform holds a device for the open port
static bool gSerReopenTried = false;           // since the device went: gSerLastReopen holds
static SerClock::time_point gSerLastReopen;    // the last attempt to reopen it

// a waiting caller sleeps here; the receive side wakes it
static std::mutex gSerWaitMx;
static std::condition_variable gSerWaitCv;

static const uint32_t gSerSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400};

// ---- device mapping: the paths set by SerSetDevice ----

#define SER_PORTS 4
static char gSerDevice[SER_PORTS][PATH_MAX];  // "" when not set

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

const char *SerDeviceSet(int aPort) {
    if (aPort < 1 || aPort > SER_PORTS) return NULL;
    return gSerDevice[aPort - 1][0] ? gSerDevice[aPort - 1] : NULL;
}

// ---- receive ring ----

// Puts one received character. Never waits and never fails: when 511
// characters are waiting the new one is dropped (the waiting ones are older
// and already part of a sequence) and counted, and the next SerGetChar
// reports the loss.
void wstaw_znak(uint8_t z) {
    uint16_t w = buf_wri.load(std::memory_order_relaxed);
    uint16_t next = (uint16_t)((w + 1) % RING_SIZE);
    if (next == buf_read.load(std::memory_order_acquire)) {
        gSerDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    bufor[w] = z;
    buf_wri.store(next, std::memory_order_release);
}

// The oldest unread character, 0..255, or -1 when the ring is empty.
int znak_z_bufora(void) {
    uint16_t r = buf_read.load(std::memory_order_relaxed);
    if (r == buf_wri.load(std::memory_order_acquire)) return -1;
    int c = bufor[r];
    buf_read.store((uint16_t)((r + 1) % RING_SIZE), std::memory_order_release);
    return c;
}

static bool SerRingEmpty(void) {
    return buf_read.load(std::memory_order_relaxed) == buf_wri.load(std::memory_order_acquire);
}

bool SerInputWaiting(void) { return !SerRingEmpty(); }

void SerClrInBuf(void) {
    if (comm_irq != 0) {
        // the receive side owns buf_wri while the port is open: only catch up with it
        buf_read.store(buf_wri.load(std::memory_order_acquire), std::memory_order_release);
        return;
    }
    buf_read.store(0, std::memory_order_relaxed);
    buf_wri.store(0, std::memory_order_relaxed);
    gSerDropped.store(0, std::memory_order_relaxed);  // a loss of an earlier opening is no news
}

unsigned SerDropInput(void) {
    uint16_t w = buf_wri.load(std::memory_order_acquire);
    unsigned n = (unsigned)(w + RING_SIZE - buf_read.load(std::memory_order_relaxed)) % RING_SIZE;
    if (comm_irq != 0)
        buf_read.store(w, std::memory_order_release);  // the cells up to w are given back
    else
        SerClrInBuf();
    return n;
}

static void SerWakeWaiters(void) {
    { std::lock_guard<std::mutex> lk(gSerWaitMx); }  // a waiter is either asleep or has not yet looked
    gSerWaitCv.notify_all();
}

void SerRxBytes(const uint8_t *aData, size_t aLen) {
    for (size_t i = 0; i < aLen; ++i) {
        uint8_t z = aData[i];
        if (z == CHR_XOFF)
            gHoldOnXOFF.store(1, std::memory_order_release);
        else if (z == CHR_XON)
            gHoldOnXOFF.store(0, std::memory_order_release);
        else
            wstaw_znak(z);
    }
    SerWakeWaiters();
}

void SerDeviceGone(void) {
    gSerPortFailed.store(1, std::memory_order_release);
    SerWakeWaiters();
}

// ---- countdown ----

static SerClock::duration SerTicksToDuration(uint16_t aTicks) {
    // one tick of the PC timer is 65536/1193182 s
    return std::chrono::duration_cast<SerClock::duration>(
        std::chrono::nanoseconds((uint64_t)aTicks * 65536u * 1000000000u / 1193182u));
}

static void SerReopen(void);

int SerSetTimeout(int secs) {
    SerReopen();  // every exchange step starts here: the place to find the device back
    gSerTimeOutTicks = (uint16_t)((unsigned)secs * 18u);  // 16 bits, as the tick counter had
    gSerTimeOut = SerPlatNow() + SerTicksToDuration(gSerTimeOutTicks);
    return 0;
}

static bool SerExpired(void) { return SerPlatNow() >= gSerTimeOut; }

void SerSleepSeconds(int aSecs) {
    DfTraceFlush();
    if (aSecs > 0) SerPlatSleep(std::chrono::seconds(aSecs));
}

// ---- the budget of a wait ----

static SerWaitBudget *gSerBudget = NULL;  // the innermost; only the caller's thread touches it

long SerWaitSeconds(int aTimeout, int aPolls) {
    long t = aTimeout > 1 ? aTimeout : 1;
    long p = aPolls > 0 ? aPolls : 0;
    return (p + 2) * (t + 1);
}

SerWaitBudget::SerWaitBudget(int aTimeout, int aPolls)
    : outer_(gSerBudget), seconds_(SerWaitSeconds(aTimeout, aPolls)),
      until_(SerPlatNow() + std::chrono::seconds(seconds_)) {
    gSerBudget = this;
}

SerWaitBudget::~SerWaitBudget() { gSerBudget = outer_; }

bool SerWaitBudget::Active(void) { return gSerBudget != NULL; }

void SerWaitBudget::Charge(void) {
    if (gSerBudget) ++gSerBudget->taken_;
}

bool SerWaitBudget::Over(void) {
    SerWaitBudget *b = gSerBudget;
    if (b == NULL) return false;
    bool chars = b->taken_ >= SER_WAIT_CHARS;
    if (!chars && SerPlatNow() < b->until_) return false;
    if (!b->told_) {
        b->told_ = true;
        if (chars)
            DfTrace("Error: wait given up after %u characters\n", b->taken_);
        else
            DfTrace("Error: wait given up after %ld seconds\n", b->seconds_);
    }
    return true;
}

// ---- traffic log ----

// The console echo makes control characters visible instead of letting the
// terminal act on them: C0 controls other than LF, and DEL, in caret
// notation (ESC "^[", ENQ "^E", DLE "^P", DEL "^?"), bytes 0x80..0xFF as
// "\xNN"; LF stays a newline. stdout is not flushed here: on a terminal it is
// line-buffered, elsewhere the C library flushes it in its own time.
static void SerEcho(uint8_t c) {
    if (c == '\n')
        putchar('\n');
    else if (c < 0x20) {
        putchar('^');
        putchar(c + 0x40);
    } else if (c == 0x7F)
        fputs("^?", stdout);
    else if (c >= 0x80)
        printf("\\x%02X", c);
    else
        putchar(c);
}

int SERLOGCHAR(uint8_t aChar, uint8_t aDir) {
    if (gSerLogFile == NULL) return 0;
    if (aDir != gSerLogDir) {
        gSerLogDir = aDir;
        fprintf(gSerLogFile, "\n%s ", aDir ? ">>" : "<<");
    }
    if (aChar == CHR_CR) aChar = '_';
    fputc(aChar, gSerLogFile);
    SerEcho(aChar);
    fflush(gSerLogFile);
    return 0;
}

int SerOpenLog(const char *aFName) {
    const char *name = aFName ? aFName : "ser_log.txt";
    // A second open replaces the first log, which gets its end line: nothing
    // is left unclosed, and reopening the same name cannot write into a file
    // that the new open has just emptied.
    if (gSerLogFile != NULL) SerCloseLog();
    FILE *f = fopen(name, "w");
    if (f == NULL) return -1;
    gSerLogFile = f;
    fputs("--------- LOG START ----------------------------\n", f);
    fflush(f);
    SeqLogging = 1;
    return 0;
}

int SerCloseLog(void) {
    if (gSerLogFile == NULL) return -1;
    fputs("\n---------- LOG END -----------------------------\n", gSerLogFile);
    fclose(gSerLogFile);
    gSerLogFile = NULL;
    SeqLogging = 0;
    return 0;
}

// ---- character transfer ----

int SerGetChar(void) {
    unsigned dropped = gSerDropped.exchange(0, std::memory_order_relaxed);
    if (dropped) DfTrace("Error: receive buffer full, %u characters dropped\n", dropped);
    for (;;) {
        int c = znak_z_bufora();  // the ring first: a waiting character beats the countdown
        if (c >= 0) {
            if (SeqLogging) SERLOGCHAR((uint8_t)c, 1);
            SerWaitBudget::Charge();
            return c;
        }
        if (SerExpired()) {
            DfTrace("Error: Timeout while receiving...\n");
            return -1;
        }
        DfTraceFlush();  // nothing traced stays unseen while the library waits
        if (SerPlatReadInput(gSerTimeOut)) continue;
        std::unique_lock<std::mutex> lk(gSerWaitMx);
        if (SerRingEmpty()) SerPlatWaitUntil(lk, gSerWaitCv, gSerTimeOut);
    }
}

// Sleeps until the hold changes from aHeld, or until aUntil; a caller that
// waits for the hold, for a gone device or for a busy transmitter sleeps here.
static void SerWaitTx(bool aHeld, SerClock::time_point aUntil) {
    DfTraceFlush();
    std::unique_lock<std::mutex> lk(gSerWaitMx);
    if ((gHoldOnXOFF.load(std::memory_order_acquire) != 0) == aHeld) SerPlatWaitUntil(lk, gSerWaitCv, aUntil);
}

// When the queue holds aBacklog characters too many: the time they take on
// the line (10 bits each), at least a millisecond, but not past aDeadline.
static SerClock::time_point SerDrainTime(long aBacklog, SerClock::time_point aDeadline) {
    uint32_t speed = baud_rate ? baud_rate : 9600;
    auto t = SerPlatNow() + std::chrono::microseconds(1000 + (uint64_t)aBacklog * 10u * 1000000u / speed);
    return t < aDeadline ? t : aDeadline;
}

size_t SerSendChrs(const uint8_t *aChars, size_t aLen) {
    SerReopen();
    size_t sent = 0;
    while (sent < aLen) {
        // hold and transmitter before the countdown: what can go at once goes
        bool held = gHoldOnXOFF.load(std::memory_order_acquire) != 0;
        size_t room = 1;
        long backlog = held ? -1 : SerPlatTxBacklog(&room);
        if (!held && backlog == 0) {
            size_t n = SerPlatWriteSome(aChars + sent, aLen - sent, room, gSerTimeOut);
            if (n > 0) {
                if (SeqLogging)
                    for (size_t i = 0; i < n; ++i) SERLOGCHAR(aChars[sent + i], 0);
                sent += n;
                continue;
            }
            backlog = -1;  // no room by the deadline, or the device has gone
        }
        if (SerExpired()) {
            DfTrace("Error: Timeout while sending...\n");
            return sent;
        }
        // a gone device is a silent line: wait for the deadline like a held one
        SerWaitTx(held, backlog > 0 ? SerDrainTime(backlog, gSerTimeOut) : gSerTimeOut);
    }
    return sent;
}

int SerSendChr(uint8_t aChar) { return SerSendChrs(&aChar, 1) == 1 ? 0 : -1; }

int SerSendChrIm(uint8_t aChar) {
    SerReopen();  // the on-line wait polls with it: a device that is back answers the poll
    SerClock::time_point bound = SerPlatNow() + SENDIM_BOUND;
    for (;;) {
        long backlog = SerPlatTxBacklog(NULL);
        if (backlog < 0) return 0;  // no device: nothing goes, nothing is logged
        if (backlog == 0) break;
        if (SerPlatNow() >= bound) {
            DfTrace("Error: Timeout while sending...\n");
            return 0;
        }
        SerWaitTx(gHoldOnXOFF.load(std::memory_order_acquire) != 0, SerDrainTime(backlog, bound));
    }
    if (SerPlatWrite(aChar, bound)) {
        if (SeqLogging) SERLOGCHAR(aChar, 0);
    } else if (!SerPortFailed()) {
        DfTrace("Error: Timeout while sending...\n");  // a gone device stays silent, as a silent printer would
    }
    return 0;
}

// ---- port open and close ----

int SerInit(int aComm, uint32_t aBaudRate) {
    if (comm_irq != 0) {
        DfTrace("Error: Port already open !\n");
        return -1;
    }
    bool known = false;
    for (uint32_t s : gSerSpeeds) known = known || s == aBaudRate;
    if (!known) {
        DfTrace("Error: Incorrect baud rate passed to SerInit !\n");
        return -1;
    }
    baud_rate = aBaudRate;
    if (aComm < 1 || aComm > 4) return -1;
    DfTraceFlush();  // opening may wait (a network serial server is given 5 s to answer)
    SerClrInBuf();
    gSerPortFailed.store(0, std::memory_order_release);
    if (SerPlatOpen(aComm, aBaudRate, 0) != 0) return -1;  // the platform has said why
    comm_irq = (int16_t)aComm;
    gSerPlatOpen = true;
    gSerReopenTried = false;
    return 0;
}

int SerClose(void) {
    if (comm_irq == 0) return -1;
    DfTraceFlush();  // closing may wait for the last characters to leave
    if (gSerPlatOpen) SerPlatClose();
    gSerPlatOpen = false;
    comm_irq = 0;
    gSerPortFailed.store(0, std::memory_order_release);
    return 0;
}

// A port whose device has gone (an adapter unplugged, the other end of a pty
// closed) stays open for the caller, who sees a silent line. Here it gets its
// device back: the old one is let go at the first attempt, so that a device
// plugged in again can take the same name, and then the same path is opened
// at the same speed at most once a second, quietly, until it opens. Characters
// that were waiting in the ring stay; the XOFF hold stays, as at any reopen.
static void SerReopen(void) {
    if (comm_irq == 0 || !SerPortFailed()) return;
    SerClock::time_point now = SerPlatNow();
    if (gSerReopenTried && now - gSerLastReopen < REOPEN_EVERY) return;
    gSerReopenTried = true;
    gSerLastReopen = now;
    if (gSerPlatOpen) SerPlatClose();
    gSerPlatOpen = false;
    // cleared before the open: a new receive side that finds the device gone at once sets it again
    gSerPortFailed.store(0, std::memory_order_release);
    if (SerPlatOpen(comm_irq, baud_rate, 1) != 0) {
        gSerPortFailed.store(1, std::memory_order_release);
        return;
    }
    gSerPlatOpen = true;
    gSerReopenTried = false;
    DfTrace("Port %d reopened: %s\n", comm_irq, SerGetDevice(comm_irq));
}

// ---- test hooks ----

uint16_t SerTimeoutTicks(void) { return gSerTimeOutTicks; }
int SerTimeoutExpired(void) { return SerExpired() ? 1 : 0; }
int SerHoldOnXoff(void) { return gHoldOnXOFF.load(std::memory_order_acquire) != 0; }
int SerPortFailed(void) { return gSerPortFailed.load(std::memory_order_acquire); }
