// serial_internal.h - what the character layer (serial.cpp) and the platform
// (serial_posix.cpp, or serial_mem.cpp in dflib_mem) of the serial line driver
// say to each other, the bound that the printer link puts on its waits, and
// the hooks through which the tests look at the driver's state. Internal to
// the library.
#ifndef DF_SERIAL_INTERNAL_H
#define DF_SERIAL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "serial.h"

using SerClock = std::chrono::steady_clock;

// ---- the platform, called by the character layer ----

// SerGetDevice is the platform's: the path SerSetDevice stored for the port
// (SerDeviceSet, kept by the character layer), else the platform's own
// default. SerDeviceSet: that path, NULL when none is set or the port is not 1..4.
const char *SerDeviceSet(int aPort);

// What the transmitter takes at once, as a UART's transmit FIFO does: with
// more than this in the device's output queue the transmitter is busy.
#define SER_TX_ROOM 16

// Opens the device of port aComm (1..4) at aBaudRate (a speed of the table),
// raw 8N1 with exclusive access, and starts the receive side. On failure
// writes one trace line "Error: cannot open <device>: <reason>" (none when
// aQuiet: the retries of a reopen) and returns -1 with nothing left open.
int SerPlatOpen(int aComm, uint32_t aBaudRate, int aQuiet);
// Stops the receive side, puts the device's previous settings back, unlocks
// and closes it. Only called while open (also when the device has gone).
void SerPlatClose(void);
// How many characters the device's output queue holds beyond what the
// transmitter takes at once: 0 when it can take a byte now, > 0 the excess,
// -1 when there is no usable device (closed or gone). With 0, *aRoom (when
// given) is how many it takes at once, at least 1.
long SerPlatTxBacklog(size_t *aRoom);
// Writes one byte, waiting for room no later than aDeadline. 1 written, 0 not
// (no room by the deadline, or the device is gone).
int SerPlatWrite(uint8_t aChar, SerClock::time_point aDeadline);
// Writes the first of aLen bytes and as many of the rest as the transmitter
// takes at once, at most aRoom (what SerPlatTxBacklog has just said), waiting
// for room no later than aDeadline. Returns how many were written; 0 as
// SerPlatWrite's 0.
size_t SerPlatWriteSome(const uint8_t *aData, size_t aLen, size_t aRoom, SerClock::time_point aDeadline);

// Waits in the caller's own thread for characters from the line, reading
// them itself, until some are in the ring, the device has gone, or aUntil;
// may return early. An answer then reaches the caller without passing
// through the receive thread, which would cost a second thread's wake-up per
// answer. False when the platform cannot (no usable device, or the in-memory
// line): the caller then sleeps until the receive side wakes it.
bool SerPlatReadInput(SerClock::time_point aUntil);

// The clock of every deadline in the driver: the monotonic clock, or the
// in-memory platform's own, which moves only when the library waits.
SerClock::time_point SerPlatNow(void);
// Sleeps on aCv (aLock held) until it is notified or aUntil has come; may
// return early, so callers test their condition again. The in-memory platform
// hands over the line's next bytes or moves its clock instead of blocking.
void SerPlatWaitUntil(std::unique_lock<std::mutex> &aLock, std::condition_variable &aCv,
                      SerClock::time_point aUntil);
// Sleeps aTime (the pause between the on-line wait's polls).
void SerPlatSleep(SerClock::duration aTime);

// ---- the receive side, called by the platform ----

// A chunk of bytes as read from the line, in order: XOFF and XON set and
// clear the hold, everything else goes into the ring; waiters are woken once.
void SerRxBytes(const uint8_t *aData, size_t aLen);
// Whether characters wait in the ring (the platform looks before it reads).
bool SerInputWaiting(void);
// The device is gone (hang-up, error, end of file; from the receive thread or
// a failed write): the port is marked failed and every waiter is woken. The
// receive side stops reading after this.
void SerDeviceGone(void);

// ---- character transfer, for the printer link ----
// Sends aLen characters as that many SerSendChr calls would, against the same
// countdown, with as few device writes as the transmitter allows: one for a
// short sequence instead of one per character, since every write wakes the
// device's driver (and, on a pty, the peer). Returns how many were sent;
// fewer than aLen: the countdown ran out, as SerSendChr's -1.
size_t SerSendChrs(const uint8_t *aChars, size_t aLen);

// ---- ring and log, inside the driver ----
void wstaw_znak(uint8_t z);                 // put one received character
int znak_z_bufora(void);                    // take the oldest one, -1 when none
int SERLOGCHAR(uint8_t aChar, uint8_t aDir);  // record one character: aDir 0 sent, 1 received

// ---- for the printer link ----

// The on-line wait's pause between two polls, on the driver's clock.
void SerSleepSeconds(int aSecs);
// Drops the characters waiting unread, as SerClrInBuf does, and says how many.
unsigned SerDropInput(void);

// The bound of a wait. A wait of the printer link (for a reply, an error
// report, a status byte) may take at most SER_WAIT_CHARS characters and may
// go on for at most SerWaitSeconds(Timeout, OffLineTimeOut) while characters
// keep coming. Without it a printer that floods the line, or noise that comes
// just often enough to beat every character timeout, holds the library for
// good. SerGetChar charges every character it hands out to the innermost
// budget: waits nest (a status query inside an on-line wait inside a reply
// wait has a budget of its own, and the outer one does not pay for it).
#define SER_WAIT_CHARS 2048
// (aPolls + 2) * (aTimeout + 1) seconds, aTimeout taken as at least 1 and
// aPolls as at least 0: longer than a silent printer or one that is on line
// but silent can keep any wait, so only a line that keeps delivering reaches it.
long SerWaitSeconds(int aTimeout, int aPolls);

class SerWaitBudget {
public:
    SerWaitBudget(int aTimeout, int aPolls);  // becomes the innermost budget
    ~SerWaitBudget();                         // the one outside counts again
    SerWaitBudget(const SerWaitBudget &) = delete;
    SerWaitBudget &operator=(const SerWaitBudget &) = delete;

    // Whether a budget is in force.
    static bool Active(void);
    // Whether the innermost budget is spent. The first time it is, the
    // trace gets "Error: wait given up after %u characters" or "... after
    // %ld seconds". False when no budget is in force.
    static bool Over(void);
    // One more character handed out (SerGetChar).
    static void Charge(void);

private:
    SerWaitBudget *outer_;
    unsigned taken_ = 0;
    long seconds_;
    SerClock::time_point until_;
    bool told_ = false;
};

// ---- hooks for the tests ----
extern "C" {
uint16_t SerTimeoutTicks(void);  // ticks loaded by the last SerSetTimeout
int SerTimeoutExpired(void);     // 1 when the countdown is 0
int SerHoldOnXoff(void);         // 1 while the printer holds the line with XOFF
int SerPortFailed(void);         // 1 when the open port's device has gone
}
// Ports opened after SerWatchWithPoll(1) watch the device with poll, as on a
// kernel without EPOLLEXCLUSIVE (serial_posix.cpp only).
void SerWatchWithPoll(int aOn);

// ---- the in-memory platform (serial_mem.cpp, in dflib_mem only) ----
// The line is two buffers and the clock is virtual: a test or a fuzzer says
// what the printer sends and when, and reads what the library sent. Nothing
// ever blocks: a wait hands over the next bytes that are due, or moves the
// clock on to its deadline. A byte takes one character time (10 bits at the
// open port's speed) in either direction.

// Empties both directions, releases an XOFF hold, puts the device back,
// openable, with no responder; the clock goes on from where it is.
void SerMemReset(void);
// Bytes the printer sends, after everything fed before.
void SerMemFeed(const void *aData, size_t aLen);
// The printer is quiet this long before the bytes fed after this.
void SerMemPause(SerClock::duration aQuiet);
// Bytes fed that have not yet arrived.
size_t SerMemPending(void);
// What the library wrote, in order (the first SER_MEM_SENT_MAX bytes), and
// how many bytes it wrote in all.
#define SER_MEM_SENT_MAX (1u << 20)
const std::string &SerMemSent(void);
size_t SerMemSentCount(void);
void SerMemClearSent(void);
// Called with every byte the library writes; it may feed an answer.
void SerMemSetResponder(void (*aFn)(uint8_t aSent, void *aCtx), void *aCtx);
// The device goes away, as a hang-up seen by a receive thread; and whether it
// can be opened (again).
void SerMemUnplug(void);
void SerMemSetOpenable(bool aOpenable);

#endif
