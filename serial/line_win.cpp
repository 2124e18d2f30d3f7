// line_win.cpp - Windows: a serial port, "COMn" or "\\.\COMn" (n 1..256),
// opened for this program alone, 8N1 at the speed set with SetCommState,
// with no flow control in the driver (the printer's XOFF and XON reach the
// library, which holds its own sending), DTR and RTS off.
//
// Reads are overlapped. With the timeouts {MAXDWORD, MAXDWORD, long} a read
// ends as soon as one character has come; the wait for it watches the
// line's wake-up event too and ends at the caller's deadline, while the read
// stays pending for the next call (no cancel on every quiet wait). What it
// brings beyond what the caller takes is kept for the next read.
#include "line.h"
#include "win_compat.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace {

// A pending read's timeout: far beyond any deadline of the library (a
// completion with nothing read before it means the device has gone).
const DWORD kReadTimeoutMs = 0x7FFFFFF0;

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
        writeOv_.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    }
    ~ComLine() override {
        if (h_ != INVALID_HANDLE_VALUE) close(false);
        CloseHandle(readOv_.hEvent);
        CloseHandle(writeOv_.hEvent);
    }

    bool open(uint32_t aBaudRate, bool, std::string &aWhy) override {
        // no sharing: the port is this program's alone until it closes it
        HANDLE h = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            aWhy = OpenError(GetLastError());
            return false;
        }
        DCB old;
        memset(&old, 0, sizeof old);
        old.DCBlength = sizeof old;
        if (!GetCommState(h, &old)) {
            aWhy = DfWinErrorText(GetLastError());
            CloseHandle(h);
            return false;
        }
        h_ = h;
        old_ = old;
        COMMTIMEOUTS t;
        memset(&t, 0, sizeof t);
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = kReadTimeoutMs;
        if (!SetCommTimeouts(h, &t) || !setSpeed(aBaudRate, aWhy)) {
            if (aWhy.empty()) aWhy = DfWinErrorText(GetLastError());
            SetCommState(h, &old);
            CloseHandle(h);
            h_ = INVALID_HANDLE_VALUE;
            return false;
        }
        PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
        have_ = at_ = 0;
        pending_ = false;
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
            if (at_ < have_) {
                size_t n = std::min(aLen, have_ - at_);
                memcpy(aBuf, buf_ + at_, n);
                at_ += n;
                return (long)n;
            }
            if (!pending_ && !startRead(aWhy)) return -1;
            if (pending_) {
                HANDLE hs[2] = {readOv_.hEvent, (HANDLE)wakeFd_};
                DWORD w = WaitForMultipleObjects(2, hs, FALSE, MsUntil(aUntil));
                if (w != WAIT_OBJECT_0) return 0;  // the deadline, or woken: the read stays pending
                if (!finishRead(aWhy)) return -1;
            }
        }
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
        HANDLE hs[2] = {writeOv_.hEvent, (HANDLE)wakeFd_};
        DWORD w = WaitForMultipleObjects(2, hs, FALSE, MsUntil(aUntil));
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
        if (pending_) {
            CancelIoEx(h_, &readOv_);
            DWORD n;
            GetOverlappedResult(h_, &readOv_, &n, TRUE);
            pending_ = false;
        }
        SetCommState(h_, &old_);  // fails on a device that has gone: nothing to restore then
        CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        have_ = at_ = 0;
    }

private:
    // Starts a read; one that completes at once fills the buffer.
    bool startRead(std::string &aWhy) {
        ResetEvent(readOv_.hEvent);
        readOv_.Offset = readOv_.OffsetHigh = 0;
        started_ = SerClock::now();
        DWORD n = 0;
        if (ReadFile(h_, buf_, sizeof buf_, &n, &readOv_)) return got(n, aWhy);
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) return gone(e, aWhy);
        pending_ = true;
        return true;
    }

    bool finishRead(std::string &aWhy) {
        pending_ = false;
        DWORD n = 0;
        if (!GetOverlappedResult(h_, &readOv_, &n, FALSE)) return gone(GetLastError(), aWhy);
        return got(n, aWhy);
    }

    // A read that ends with nothing long before its timeout: the device has
    // gone (a hung-up line reads as the end of its file).
    bool got(DWORD aN, std::string &aWhy) {
        have_ = aN;
        at_ = 0;
        if (aN == 0 && SerClock::now() - started_ < std::chrono::milliseconds(kReadTimeoutMs / 2)) {
            aWhy = "end of file";
            return false;
        }
        return true;
    }

    static bool gone(DWORD aError, std::string &aWhy) {
        aWhy = DfWinErrorText(aError);
        return false;
    }

    std::string path_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    DCB old_ = {};
    uint32_t speed_ = 9600;
    OVERLAPPED readOv_ = {};
    OVERLAPPED writeOv_ = {};
    bool pending_ = false;
    SerClock::time_point started_{};
    uint8_t buf_[512];
    size_t have_ = 0, at_ = 0;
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
