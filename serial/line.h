// line.h - the line under a port: one object per open device, with one table
// of operations (open, read until a deadline, write, drain, set speed,
// close), and one backend per kind of device, chosen by the device's name:
//
//   /dev/ttyUSB0, COM1..COM4 (mapped by the character layer)   tty (termios)
//   COM1..COM256, \\.\COMn (Windows)                            Win32 serial port
//   tcp:HOST:PORT                                               raw TCP to a converter
//   rfc2217:HOST:PORT                                           Telnet with the COM port option
//   sim:[OPTIONS]                                               the simulated printer in-process
//   mem:                                                        the in-memory line of tests and fuzzers
//
// A line keeps no state outside its object. Every wait of a line ends at its
// deadline, when the line's wake() is called (from any thread: that is how a
// call is cancelled), or when something arrives; a line never spins.
// Internal to the library.
#ifndef DF_LINE_H
#define DF_LINE_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>

using SerClock = std::chrono::steady_clock;

// What a line's waits watch to be woken: an eventfd, or on Windows an event
// (a HANDLE, manual reset: set by wake(), reset by rested()).
#ifdef _WIN32
typedef void *DfWake;
#else
typedef int DfWake;
#endif

class DfLine {
public:
    virtual ~DfLine();

    // Opens the device at aBaudRate (a speed of the table), raw 8N1 with
    // exclusive access where the device has it. aRetry: a reopen after the
    // device went away (a converter is then given less time). False with the
    // reason in aWhy; nothing is left open then.
    virtual bool open(uint32_t aBaudRate, bool aRetry, std::string &aWhy) = 0;
    // Reads what the line has, waiting no later than aUntil: > 0 bytes read,
    // 0 nothing came by then (or wake() was called), -1 the device has gone
    // (the reason in aWhy). A deadline in the past only looks.
    virtual long read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) = 0;
    // Writes at most aLen bytes, waiting for room no later than aUntil: > 0
    // written, 0 no room by then, -1 the device has gone (aWhy).
    virtual long write(const uint8_t *aData, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) = 0;
    // Characters written that have not yet left (0 when it cannot tell).
    virtual long queued() = 0;
    // Lets what is queued leave, for at most aBound; drops what will not.
    virtual void drain(SerClock::duration aBound) = 0;
    // Sets the line's speed (the open sets the first one).
    virtual bool setSpeed(uint32_t aBaudRate, std::string &aWhy) = 0;
    // Closes the device. aGone: it has gone, there is nothing to drain or put back.
    virtual void close(bool aGone) = 0;

    // The line's clock: the monotonic clock, or a virtual one that moves only
    // while the library waits (then a 20 s off-line wait takes no real time).
    virtual SerClock::time_point now();
    // Waits until aUntil, or until wake(); what arrives meanwhile is left on
    // the line for the next read.
    virtual void sleepUntil(SerClock::time_point aUntil);
    // Ends the wait in progress and every later one until rested(): callable
    // from any thread.
    virtual void wake();
    // Takes back a wake() (the cancelled call has ended).
    virtual void rested();

    // Whether characters come no faster than the speed of the open: a tty,
    // whose device is a serial line (or a pty with a printer that paces
    // itself). Then readAfter() may sleep until what is wanted is due.
    virtual bool paced();
    // Reads as read() does, when what the caller needs cannot all be there
    // before aFrom: a paced line waits until then without looking at the
    // line (wake() ends the wait), reads what has come, and waits on as
    // read() when nothing has. Other lines read at once.
    virtual long readAfter(SerClock::time_point aFrom, uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil,
                           std::string &aWhy);

    // Whether the last open() failed because the device under the name is
    // not the printer's (somebody's terminal, another device): aWhy then
    // names the device and ends "; not taken", and nothing was changed on it.
    bool refused() const { return refused_; }

protected:
    DfLine();
#ifdef _WIN32
    DfWake wakeFd_ = nullptr;  // an event every wait of a real device also watches
#else
    int wakeFd_ = -1;  // an eventfd every wait of a real device also watches
#endif
    bool refused_ = false;
};

// The line for a device name, by its scheme; NULL with the reason when the
// name is malformed or names no backend (nothing is opened yet).
std::unique_ptr<DfLine> DfLineFor(const char *aDevice, std::string &aWhy);

// Backends (line_*.cpp)
std::unique_ptr<DfLine> DfLineTty(const char *aPath);
std::unique_ptr<DfLine> DfLineTcp(const char *aDevice, std::string &aWhy);
std::unique_ptr<DfLine> DfLineMem(void);

// The reads and writes of a real device (a tty, or with aSocket a
// connection): at most aLen bytes, waiting no later than aUntil, as
// DfLine::read and DfLine::write answer. A read polls first, then reads: one
// system call when the line has nothing, two for an answer; 0 bytes after
// poll said readable means the device has gone. A socket is written with
// MSG_NOSIGNAL: a server that has gone gives EPIPE, not a SIGPIPE that ends
// the application.
long DfLineReadFd(int aFd, bool aSocket, DfWake aWakeFd, uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil,
                  std::string &aWhy);
long DfLineWriteFd(int aFd, bool aSocket, DfWake aWakeFd, const uint8_t *aData, size_t aLen,
                   SerClock::time_point aUntil, std::string &aWhy);

// The wait of a real device: poll on aFd for aEvents and on the wake-up
// eventfd, until aUntil. The poll bits of aFd, 0 when the time ran out or the
// line was woken.
short DfLinePoll(int aFd, short aEvents, DfWake aWakeFd, SerClock::time_point aUntil);

#ifdef _WIN32
// Windows: a serial port, "COMn" (1..256) or "\\.\COMn" (line_win.cpp); the
// sockets of the lines above are Winsock's (their SOCKET kept in an int)
std::unique_ptr<DfLine> DfLineCom(const char *aName);
// The port's number when aDevice names one as above, else 0.
int DfComNumber(const char *aDevice);
// Whether wake() has been called and not yet taken back by rested().
bool DfLineWoken(DfWake aWake);
#endif

#endif
