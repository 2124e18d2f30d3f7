// serial_internal.h - what the character layer (serial.cpp) and the platform
// (serial_posix.cpp) of the serial line driver say to each other, and the
// hooks through which the tests look at the driver's state. Internal to the
// library.
#ifndef DF_SERIAL_INTERNAL_H
#define DF_SERIAL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>

#include "serial.h"

using SerClock = std::chrono::steady_clock;

// ---- the platform, called by the character layer ----

// What the transmitter takes at once, as a UART's transmit FIFO does: with
// more than this in the device's output queue the transmitter is busy.
#define SER_TX_ROOM 16

// Opens the device of port aComm (1..4) at aBaudRate (a speed of the table),
// raw 8N1 with exclusive access, and starts the receive thread. On failure
// writes one trace line "Error: cannot open <device>: <reason>" and returns -1
// with nothing left open.
int SerPlatOpen(int aComm, uint32_t aBaudRate);
// Stops the receive thread, puts the device's previous settings back, unlocks
// and closes it. Only called while open.
void SerPlatClose(void);
// How many characters the device's output queue holds beyond what the
// transmitter takes at once: 0 when it can take a byte now, > 0 the excess,
// -1 when there is no usable device (closed or gone).
long SerPlatTxBacklog(void);
// Writes one byte, waiting for room no later than aDeadline. 1 written, 0 not
// (no room by the deadline, or the device is gone).
int SerPlatWrite(uint8_t aChar, SerClock::time_point aDeadline);

// ---- the receive side, called by the platform's receive thread ----

// A chunk of bytes as read from the line, in order: XOFF and XON set and
// clear the hold, everything else goes into the ring; waiters are woken once.
void SerRxBytes(const uint8_t *aData, size_t aLen);
// The device is gone (hang-up, error, end of file; from the receive thread or
// a failed write): the port is marked failed and every waiter is woken. The
// receive thread stops reading after this.
void SerDeviceGone(void);

// ---- ring and log, inside the driver ----
void wstaw_znak(uint8_t z);                 // put one received character
int znak_z_bufora(void);                    // take the oldest one, -1 when none
int SERLOGCHAR(uint8_t aChar, uint8_t aDir);  // record one character: aDir 0 sent, 1 received

// ---- hooks for the tests ----
extern "C" {
uint16_t SerTimeoutTicks(void);  // ticks loaded by the last SerSetTimeout
int SerTimeoutExpired(void);     // 1 when the countdown is 0
int SerHoldOnXoff(void);         // 1 while the printer holds the line with XOFF
int SerPortFailed(void);         // 1 when the open port's device has gone
}

#endif
