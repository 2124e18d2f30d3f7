// serial_internal.h - the ports of the serial line driver as the printer
// link uses them, the bound that the printer link puts on its waits, and the
// hooks through which the tests look at the driver's state. Internal to the
// library.
#ifndef DF_SERIAL_INTERNAL_H
#define DF_SERIAL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>

#include "serial.h"

#include "line.h"

// ---- ports ----

// All the state of one port: ring, hold, countdown, traffic log, line. The
// Ser* operations act on the calling thread's current port: the one made
// current by a SerUsePort in force, else the default port.
struct SerPort;
SerPort *SerPortNew(void);
void SerPortFree(SerPort *aPort);  // closes it first; the default port is never freed
SerPort *SerDefaultPort(void);

class SerUsePort {
public:
    explicit SerUsePort(SerPort *aPort);
    ~SerUsePort();
    SerUsePort(const SerUsePort &) = delete;
    SerUsePort &operator=(const SerUsePort &) = delete;

private:
    SerPort *prev_;
};

// Opens the current port on a device named by its text: COM1..COM4 (the
// mapping of SerGetDevice), a path, or a scheme of line.h. As SerInit.
int SerOpenDevice(const char *aDevice, uint32_t aBaudRate);

// A call blocked on aPort ends: every wait of the port returns at once until
// SerRested. Callable from any thread.
void SerCancel(SerPort *aPort);
bool SerCancelled(void);
void SerRested(void);

// Shortens the running countdown to at most aLeft from now.
void SerLimitTimeout(SerClock::duration aLeft);
// How often the current port's device was reopened after it had gone.
unsigned SerReopenCount(void);
// Clears the XOFF hold (the in-memory line's reset).
void SerReleaseHold(void);
// Ports with no device set open the in-memory line from now on.
void SerUseMemByDefault(void);

// What the transmitter takes at once, as a UART's transmit FIFO does: with
// more than this in the device's output queue the transmitter is busy.
#define SER_TX_ROOM 16

// The clock of every deadline of the current port: its line's clock.
SerClock::time_point SerPlatNow(void);

// Whether characters wait in the ring.
bool SerInputWaiting(void);

// The caller cannot go on before aChars more characters have come (the rest
// of a sequence is at least its ESC '\'). On a paced line (DfLine::paced)
// the next SerGetChar that finds the ring empty then sleeps until that many
// are due at the port's speed, counted from the last characters read,
// instead of waking for each one; what comes later than due is waited for
// as always. For the next SerGetChar only.
void SerExpect(unsigned aChars);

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
void SerSleepFor(SerClock::duration aTime);
// Drops the characters waiting unread, as SerClrInBuf does, and says how many.
unsigned SerDropInput(void);

// ---- hooks for the tests ----
extern "C" {
uint16_t SerTimeoutTicks(void);  // ticks loaded by the last SerSetTimeout
int SerTimeoutExpired(void);     // 1 when the countdown is 0
int SerHoldOnXoff(void);         // 1 while the printer holds the line with XOFF
int SerPortFailed(void);         // 1 when the open port's device has gone
}
// Kept for the tests of an earlier reading path; the line is read by the
// caller now, and there is nothing to choose.
void SerWatchWithPoll(int aOn);

// ---- the in-memory line (line_mem.cpp, "mem:") ----
// The line is two buffers and the clock is virtual: a test or a fuzzer says
// what the printer sends and when, and reads what the library sent. Nothing
// ever blocks: a wait hands over the next bytes that are due, or moves the
// clock on to its deadline. A byte takes one character time (10 bits at the
// open port's speed) in either direction.

// Empties both directions, releases an XOFF hold, puts the device back,
// openable, with no responder; the clock goes on from where it is. From now
// on a port with no device set opens the in-memory line.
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
