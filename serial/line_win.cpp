// line_win.cpp - Windows: a serial port, "COMn" or "\\.\COMn" (n 1..256),
// opened for this program alone, 8N1 at the speed set with SetCommState,
// with no flow control in the driver (the printer's XOFF and XON reach the
// library, which holds its own sending), DTR and RTS off.
//
// The port is opened for plain (not overlapped) I/O, and no call on it
// waits for the line: a read takes what the driver holds (the read timeouts
// {MAXDWORD, 0, 0}: at once, with what has come), a write hands over no
// more than the library's few characters and is bounded by their time on
// the line. A wait for characters is a look at the driver's count
// (ClearCommError) every millisecond, beside the line's wake-up event, so
// that dfp_Cancel ends it at once; the rest of a millisecond before a paced
// answer is due is spent looking (readAfter). An overlapped read or wait
// costs a round trip through the system for every call (under Wine several
// hundred microseconds, each read of an answer's few characters), and
// WaitCommEvent needs the modem lines, which a pty under Wine does not have.
//
// While a port is open the system timer runs at 1 ms (timeBeginPeriod), or
// every wait of a millisecond would last up to 15.6 ms.
//
// Before the port is opened, at the first open and at every reopen, what
// the device behind the name is (identity_win.cpp: a USB adapter's vendor,
// product and serial number) is looked up: a reopen that finds another
// device under the name (another adapter, a modem) refuses it untouched.
//
// Two openers of one port are kept apart twice over: CreateFile shares
// nothing (Windows refuses a second opener with ERROR_ACCESS_DENIED), and a
// named mutex of the port's name, held while it is open, is what another
// program of this library meets where the system does not refuse (a port
// that Wine maps to a Unix device), as flock(2) is on Linux.
#include "identity.h"
#include "line.h"
#include "win_compat.h"

#include <ctype.h>
#include <mmsystem.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace {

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
    explicit ComLine(const char *aName) : name_(aName) {
        char path[32];
        snprintf(path, sizeof path, "\\\\.\\COM%d", DfComNumber(aName));
        path_ = path;
        snprintf(path, sizeof path, "Local\\dflib-COM%d", DfComNumber(aName));
        lockName_ = path;
    }
    ~ComLine() override {
        if (h_ != INVALID_HANDLE_VALUE) close(false);
    }

    bool open(uint32_t aBaudRate, bool aRetry, std::string &aWhy) override {
        // what the device is, before it is opened: a reopen takes only the
        // device of the first open
        refused_ = false;
        if (!DfSameDevice(name_, aRetry, identity_, aWhy)) {
            refused_ = true;
            return false;
        }
        HANDLE lock = CreateMutexA(NULL, FALSE, lockName_.c_str());
        if (lock == NULL || GetLastError() == ERROR_ALREADY_EXISTS) {
            if (lock) CloseHandle(lock);
            aWhy = "in use by another program (locked)";
            return false;
        }
        // no sharing: the port is this program's alone until it closes it
        HANDLE h = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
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
        if (!setSpeed(aBaudRate, aWhy)) {
            if (aWhy.empty()) aWhy = DfWinErrorText(GetLastError());
            SetCommState(h, &old);
            CloseHandle(h);
            CloseHandle(lock);
            h_ = INVALID_HANDLE_VALUE;
            return false;
        }
        lock_ = lock;
        probedAt_ = SerClock::now();
        timerFine_ = timeBeginPeriod(1) == TIMERR_NOERROR;
        return true;
    }

    // Every field set, nothing inherited: 8N1, binary, no parity check, no
    // CTS/DSR/XON/XOFF flow control, DTR and RTS off. The timeouts: a read
    // returns at once with what has come; a write has twice its characters'
    // time on the line and a second.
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
        COMMTIMEOUTS t;
        memset(&t, 0, sizeof t);
        t.ReadIntervalTimeout = MAXDWORD;
        t.WriteTotalTimeoutMultiplier = (DWORD)(2u * 10000u / aBaudRate + 1);  // ms a character, twice over
        t.WriteTotalTimeoutConstant = 1000;
        if (!SetCommTimeouts(h_, &t)) {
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
            DWORD ms = MsUntil(aUntil);
            if (WaitForSingleObject((HANDLE)wakeFd_, ms < 1 ? ms : 1) == WAIT_OBJECT_0) return 0;  // woken
        }
    }

    // A serial port delivers no faster than its speed: what the caller needs
    // cannot all be there before aFrom, so the wait until then watches only
    // the wake-up event, in whole milliseconds rounded down (the system's
    // waits end later than asked), and the rest of the last one looks at the
    // count until aFrom (or until a whole buffer has come).
    bool paced() override { return true; }
    long readAfter(SerClock::time_point aFrom, uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil,
                   std::string &aWhy) override {
        if (aFrom > aUntil) aFrom = aUntil;
        long long us = std::chrono::duration_cast<std::chrono::microseconds>(aFrom - SerClock::now()).count();
        DWORD ms = us >= 1000 ? (DWORD)std::min<long long>(us / 1000, 0x7FFFFFFF) : 0;
        if (ms > 0 && WaitForSingleObject((HANDLE)wakeFd_, ms) == WAIT_OBJECT_0) return 0;  // woken
        COMSTAT st;
        DWORD errors = 0;
        while (SerClock::now() < aFrom && ClearCommError(h_, &errors, &st) && st.cbInQue < aLen) SwitchToThread();
        return read(aBuf, aLen, aUntil, aWhy);
    }

    long write(const uint8_t *aData, size_t aLen, SerClock::time_point, std::string &aWhy) override {
        DWORD n = 0;
        if (!WriteFile(h_, aData, (DWORD)std::min<size_t>(aLen, 4096), &n, NULL)) {
            DWORD e = GetLastError();
            if (e != ERROR_TIMEOUT && e != ERROR_SEM_TIMEOUT) return gone(e, aWhy);
        }
        return (long)n;  // at its timeout: what went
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
        SetCommState(h_, &old_);  // fails on a device that has gone: nothing to restore then
        CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        CloseHandle(lock_);
        lock_ = NULL;
        if (timerFine_) timeEndPeriod(1);
        timerFine_ = false;
    }

private:
    // What the driver holds now: > 0 bytes, 0 none, -1 the device has gone.
    // The count comes first (ClearCommError, which fails on a device that
    // has been unplugged); a read when it is 0 is made only every kProbe, to
    // tell a device that has hung up (its read fails) from a quiet one.
    long readNow(uint8_t *aBuf, size_t aLen, std::string &aWhy) {
        COMSTAT st;
        DWORD errors = 0;
        if (!ClearCommError(h_, &errors, &st)) return gone(GetLastError(), aWhy);
        if (st.cbInQue == 0) {
            SerClock::time_point t = SerClock::now();
            if (t - probedAt_ < kProbe) return 0;
            probedAt_ = t;
        }
        DWORD n = 0;
        DWORD len = (DWORD)std::min<size_t>(aLen, 4096);
        if (st.cbInQue > 0 && st.cbInQue < len) len = st.cbInQue;
        if (!ReadFile(h_, aBuf, len, &n, NULL)) return gone(GetLastError(), aWhy);
        return (long)n;
    }

    static long gone(DWORD aError, std::string &aWhy) {
        aWhy = DfWinErrorText(aError);
        return -1;
    }

    static constexpr std::chrono::milliseconds kProbe{20};

    std::string name_;      // as the caller gave it
    std::string identity_;  // the device's at the first open ("" when it does not tell)
    std::string path_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    DCB old_ = {};
    uint32_t speed_ = 9600;
    std::string lockName_;
    HANDLE lock_ = NULL;  // the named mutex, held while the port is open
    SerClock::time_point probedAt_;  // the last read made with nothing counted
    bool timerFine_ = false;         // timeBeginPeriod(1) holds while the port is open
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
