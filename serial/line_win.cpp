// line_win.cpp - Windows: a serial port, "COMn" or "\\.\COMn" (n 1..256),
// opened for this program alone, 8N1 at the speed set with SetCommState,
// with no flow control in the driver (the printer's XOFF and XON reach the
// library, which holds its own sending), DTR and RTS off.
//
// A read takes what the driver holds at once (as many characters as it
// says it has, the timeouts {MAXDWORD, 0, 0}); when there is nothing it waits for a character with an overlapped
// WaitCommEvent(EV_RXCHAR), beside the line's wake-up event, until the
// caller's deadline. A wait that the deadline or the wake-up ends stays
// pending for the next read (no cancel on every quiet wait).
//
// Two openers of one port are kept apart twice over: CreateFile shares
// nothing (Windows refuses a second opener with ERROR_ACCESS_DENIED), and a
// named mutex of the port's name, held while it is open, is what another
// program of this library meets where the system does not refuse (a port
// that Wine maps to a Unix device), as flock(2) is on Linux.
#include "line.h"
#include "win_compat.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace {

// The longest a wait for a character goes without looking at the count.
const DWORD kLookMs = 50;

DWORD MsUntil(SerClock::time_point aUntil) {
    auto left = aUntil - SerClock::now();
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (us <= 0) return 0;
    long long ms = (us + 999) / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)ms;
}

std::string OpenError(DWORD aError) {
    switch (aError) {
    // no sharing: a second opener is refused with one of these
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return "in use by another program (exclusive)";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    default: return DfWinErrorText(aError);
    }
}

class ComLine : public DfLine {
public:
    explicit ComLine(const char *aName) {
        char path[32];
        snprintf(path, sizeof path, "\\\\.\\COM%d", DfComNumber(aName));
        path_ = path;
        readOv_.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        waitOv_.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        writeOv_.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        snprintf(path, sizeof path, "Local\\dflib-COM%d", DfComNumber(aName));
        lockName_ = path;
    }
    ~ComLine() override {
        if (h_ != INVALID_HANDLE_VALUE) close(false);
        CloseHandle(readOv_.hEvent);
        CloseHandle(waitOv_.hEvent);
        CloseHandle(writeOv_.hEvent);
    }

    bool open(uint32_t aBaudRate, bool, std::string &aWhy) override {
        HANDLE lock = CreateMutexA(NULL, FALSE, lockName_.c_str());
        if (lock == NULL || GetLastError() == ERROR_ALREADY_EXISTS) {
            if (lock) CloseHandle(lock);
            aWhy = "in use by another program (locked)";
            return false;
        }
        // no sharing: the port is this program's alone until it closes it
        HANDLE h = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            aWhy = OpenError(GetLastError());
            CloseHandle(lock);
            return false;
        }
        DCB old;
        memset(&old, 0, sizeof old);
        old.DCBlength = sizeof old;
        if (!GetCommState(h, &old)) {
            aWhy = DfWinErrorText(GetLastError());
            CloseHandle(h);
            CloseHandle(lock);
            return false;
        }
        h_ = h;
        old_ = old;
        // a read returns at once with what has come
        COMMTIMEOUTS t;
        memset(&t, 0, sizeof t);
        t.ReadIntervalTimeout = MAXDWORD;
        if (!SetCommTimeouts(h, &t) || !SetCommMask(h, EV_RXCHAR) || !setSpeed(aBaudRate, aWhy)) {
            if (aWhy.empty()) aWhy = DfWinErrorText(GetLastError());
            SetCommState(h, &old);
            CloseHandle(h);
            CloseHandle(lock);
            h_ = INVALID_HANDLE_VALUE;
            return false;
        }
        lock_ = lock;
        waiting_ = false;
        return true;
    }

    // Every field set, nothing inherited: 8N1, binary, no parity check, no
    // CTS/DSR/XON/XOFF flow control, DTR and RTS off.
    bool setSpeed(uint32_t aBaudRate, std::string &aWhy) override {
        DCB d;
        memset(&d, 0, sizeof d);
        d.DCBlength = sizeof d;
        d.BaudRate = aBaudRate;
        d.fBinary = TRUE;
        d.fParity = FALSE;
        d.fOutxCtsFlow = FALSE;
        d.fOutxDsrFlow = FALSE;
        d.fDtrControl = DTR_CONTROL_DISABLE;
        d.fDsrSensitivity = FALSE;
        d.fTXContinueOnXoff = TRUE;
        d.fOutX = FALSE;
        d.fInX = FALSE;
        d.fErrorChar = FALSE;
        d.fNull = FALSE;
        d.fRtsControl = RTS_CONTROL_DISABLE;
        d.fAbortOnError = FALSE;
        d.XonLim = 2048;
        d.XoffLim = 512;
        d.ByteSize = 8;
        d.Parity = NOPARITY;
        d.StopBits = ONESTOPBIT;
        d.XonChar = 0x11;
        d.XoffChar = 0x13;
        if (!SetCommState(h_, &d)) {
            aWhy = DfWinErrorText(GetLastError());
            return false;
        }
        // read back what matters
        DCB r;
        memset(&r, 0, sizeof r);
        r.DCBlength = sizeof r;
        if (!GetCommState(h_, &r)) {
            aWhy = DfWinErrorText(GetLastError());
            return false;
        }
        if (r.BaudRate != aBaudRate || r.ByteSize != 8 || r.Parity != NOPARITY || r.StopBits != ONESTOPBIT ||
            r.fOutX || r.fInX || r.fOutxCtsFlow || r.fOutxDsrFlow) {
            aWhy = "the line settings were not accepted";
            return false;
        }
        speed_ = aBaudRate;
        return true;
    }

    long read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override {
        for (;;) {
            long n = readNow(aBuf, aLen, aWhy);
            if (n != 0) return n;
            if (SerClock::now() >= aUntil) return 0;
            if (broken_ && !waiting_) {
                broken_ = false;
                if ((n = probe(aBuf, aWhy)) != 0) return n;
                DWORD ms = MsUntil(aUntil);
                if (WaitForSingleObject((HANDLE)wakeFd_, ms < 1 ? ms : 1) == WAIT_OBJECT_0) return 0;
                continue;
            }
            if (!waiting_) {
                // a character that came before the wait began may not wake
                // it: look once more after it has begun (the wait stays
                // pending; a later end of it with nothing there only
                // means another look)
                if (!startWait(aWhy)) return -1;
                if (waiting_ && (n = readNow(aBuf, aLen, aWhy)) != 0) return n;
            }
            if (waiting_) {
                // the wait is looked past at least every kLookMs, in case
                // the driver's event is lost
                HANDLE hs[2] = {waitOv_.hEvent, (HANDLE)wakeFd_};
                DWORD ms = MsUntil(aUntil);
                DWORD w = WaitForMultipleObjects(2, hs, FALSE, ms < kLookMs ? ms : kLookMs);
                if (w == WAIT_OBJECT_0 + 1) return 0;  // woken: the wait stays pending
                if (w == WAIT_TIMEOUT) {
                    if (SerClock::now() >= aUntil) return 0;  // the wait stays pending
                    if ((n = readNow(aBuf, aLen, aWhy)) != 0) return n;
                    continue;
                }
                if (!endWait(aWhy)) return -1;
            }
        }
    }

    // A serial port delivers no faster than its speed: what the caller needs
    // cannot all be there before aFrom, so the wait until then watches only
    // the wake-up event (each character read as it comes would cost a wait
    // and a read of its own).
    bool paced() override { return true; }
    long readAfter(SerClock::time_point aFrom, uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil,
                   std::string &aWhy) override {
        if (aFrom > aUntil) aFrom = aUntil;
        DWORD ms = MsUntil(aFrom);
        if (ms > 0 && WaitForSingleObject((HANDLE)wakeFd_, ms) == WAIT_OBJECT_0) return 0;  // woken
        return read(aBuf, aLen, aUntil, aWhy);
    }

    long write(const uint8_t *aData, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override {
        ResetEvent(writeOv_.hEvent);
        writeOv_.Offset = writeOv_.OffsetHigh = 0;
        DWORD n = 0;
        if (WriteFile(h_, aData, (DWORD)std::min<size_t>(aLen, 4096), &n, &writeOv_)) return (long)n;
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
            aWhy = DfWinErrorText(e);
            return -1;
        }
        // A write that the driver has taken is not cancelled at the
        // caller's deadline (its characters may be on their way already):
        // with no flow control it ends within their time on the line. Only
        // a wake-up, or twice that time and a second, cancels it.
        DWORD bound = MsUntil(aUntil);
        DWORD own = 1000 + (DWORD)(2000ull * 10u * std::min<size_t>(aLen, 4096) / speed_);
        HANDLE hs[2] = {writeOv_.hEvent, (HANDLE)wakeFd_};
        DWORD w = WaitForMultipleObjects(2, hs, FALSE, bound > own ? bound : own);
        if (w != WAIT_OBJECT_0) CancelIoEx(h_, &writeOv_);  // what has gone is counted below
        if (!GetOverlappedResult(h_, &writeOv_, &n, TRUE)) {
            e = GetLastError();
            if (e == ERROR_OPERATION_ABORTED) return (long)n;
            aWhy = DfWinErrorText(e);
            return -1;
        }
        return (long)n;
    }

    long queued() override {
        COMSTAT st;
        DWORD errors = 0;
        if (!ClearCommError(h_, &errors, &st)) return 0;
        return (long)st.cbOutQue;
    }

    // Without flow control the queue always drains, so the bound only
    // matters for a device that has stopped working.
    void drain(SerClock::duration aBound) override {
        SerClock::time_point bound = SerClock::now() + aBound;
        long q;
        while ((q = queued()) > 0) {
            if (SerClock::now() >= bound) {
                PurgeComm(h_, PURGE_TXCLEAR);  // it will not go: drop it
                return;
            }
            Sleep((DWORD)(1 + (uint64_t)q * 10u * 1000u / speed_));
        }
    }

    void close(bool aGone) override {
        if (h_ == INVALID_HANDLE_VALUE) return;
        if (!aGone) drain(std::chrono::seconds(2));
        if (waiting_) {
            SetCommMask(h_, 0);  // ends the wait
            CancelIoEx(h_, &waitOv_);
            WaitForSingleObject(waitOv_.hEvent, 1000);  // a device gone may never answer
            waiting_ = false;
        }
        SetCommState(h_, &old_);  // fails on a device that has gone: nothing to restore then
        CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        CloseHandle(lock_);
        lock_ = NULL;
    }

private:
    // What the driver holds now: > 0 bytes, 0 none, -1 the device has gone.
    // The count comes first (ClearCommError): a read of no more than that
    // completes at once everywhere (Wine leaves an overlapped read that
    // finds nothing pending, whatever the timeouts say).
    long readNow(uint8_t *aBuf, size_t aLen, std::string &aWhy) {
        COMSTAT st;
        DWORD errors = 0;
        if (!ClearCommError(h_, &errors, &st)) return gone(GetLastError(), aWhy);
        if (st.cbInQue == 0) return 0;
        ResetEvent(readOv_.hEvent);
        readOv_.Offset = readOv_.OffsetHigh = 0;
        DWORD n = 0;
        DWORD len = (DWORD)std::min<size_t>(std::min<size_t>(aLen, st.cbInQue), 4096);
        if (!ReadFile(h_, aBuf, len, &n, &readOv_)) {
            DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) return gone(e, aWhy);
            // the characters are there: it ends at once (a device gone may not answer)
            if (WaitForSingleObject(readOv_.hEvent, 1000) != WAIT_OBJECT_0) CancelIoEx(h_, &readOv_);
            if (!GetOverlappedResult(h_, &readOv_, &n, TRUE)) return gone(GetLastError(), aWhy);
        }
        return (long)n;
    }

    // After a wait that ended with an error and nothing to read: a read of
    // one character tells a device that has hung up (it fails at once) from
    // a quiet one (it stays pending, and is taken back).
    long probe(uint8_t *aBuf, std::string &aWhy) {
        ResetEvent(readOv_.hEvent);
        readOv_.Offset = readOv_.OffsetHigh = 0;
        DWORD n = 0;
        if (ReadFile(h_, aBuf, 1, &n, &readOv_)) return (long)n;
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) return gone(e, aWhy);
        if (WaitForSingleObject(readOv_.hEvent, 0) != WAIT_OBJECT_0) CancelIoEx(h_, &readOv_);
        if (!GetOverlappedResult(h_, &readOv_, &n, TRUE)) {
            e = GetLastError();
            return e == ERROR_OPERATION_ABORTED ? 0 : gone(e, aWhy);
        }
        return (long)n;
    }

    bool startWait(std::string &aWhy) {
        ResetEvent(waitOv_.hEvent);
        events_ = 0;
        if (WaitCommEvent(h_, &events_, &waitOv_)) return true;  // already there: read again
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) return gone(e, aWhy) >= 0;
        waiting_ = true;
        return true;
    }

    // A wait that ends with an error is only the end of that wait: Wine
    // ends it so when the modem lines cannot be read (a pty has none). The
    // next look at the count tells whether the device has gone; the wait
    // after it is then a short sleep, not another WaitCommEvent that would
    // end the same way at once.
    bool endWait(std::string &) {
        waiting_ = false;
        DWORD n = 0;
        broken_ = !GetOverlappedResult(h_, &waitOv_, &n, FALSE);
        return true;
    }

    static long gone(DWORD aError, std::string &aWhy) {
        aWhy = DfWinErrorText(aError);
        return -1;
    }

    std::string path_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    DCB old_ = {};
    uint32_t speed_ = 9600;
    std::string lockName_;
    HANDLE lock_ = NULL;  // the named mutex, held while the port is open
    OVERLAPPED readOv_ = {};
    OVERLAPPED waitOv_ = {};
    OVERLAPPED writeOv_ = {};
    DWORD events_ = 0;
    bool waiting_ = false;  // a WaitCommEvent is pending on waitOv_
    bool broken_ = false;   // the last one ended with an error
};

}  // namespace

int DfComNumber(const char *aDevice) {
    const char *p = aDevice;
    if (strncmp(p, "\\\\.\\", 4) == 0) p += 4;
    if (strlen(p) < 4 || toupper((unsigned char)p[0]) != 'C' || toupper((unsigned char)p[1]) != 'O' ||
        toupper((unsigned char)p[2]) != 'M')
        return 0;
    p += 3;
    if (*p < '1' || *p > '9') return 0;  // no leading zero
    int n = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > 256) return 0;
    }
    return n;
}

std::unique_ptr<DfLine> DfLineCom(const char *aName) { return std::unique_ptr<DfLine>(new ComLine(aName)); }
