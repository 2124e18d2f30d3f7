// harness.cpp - see harness.h.
#include "harness.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "df_link.h"
#include "printer.h"

namespace fuzz {

// Gives each fuzz input an empty in-memory line, decodes its bytes into typed arguments and reads
// back what was sent. openLine goes before the library calls and closeLine after them;
// sentSequences belongs in between, since both reset the line. A failed check ends in failAt,
// which writes to the descriptor that init duplicated.
static int gReportFd = -1;

void init() {
    if (gReportFd < 0) gReportFd = dup(2);
}

void failAt(const char *aFile, int aLine, const char *aCond, const char *aFmt, ...) {
    char line[4096];
    int n = snprintf(line, sizeof line, "%s:%d: %s: ", aFile, aLine, aCond);
    if (n < 0) n = 0;
    va_list ap;
    va_start(ap, aFmt);
    // snprintf returns the length it wanted, so n can exceed the buffer; without this test the
    // remaining size would wrap around.
    if ((size_t)n < sizeof line) vsnprintf(line + n, sizeof line - (size_t)n, aFmt, ap);
    va_end(ap);
    // Capped at 4095 to leave room for the newline, which takes the terminator's place.
    size_t len = strnlen(line, sizeof line - 1);
    line[len++] = '\n';
    if (write(gReportFd >= 0 ? gReportFd : 2, line, len) < 0) {
    }
    abort();
}

void openLine(int aTimeout, int aOffLine, uint32_t aBaud) {
    SerClose();
    SerCloseLog();
    SerMemReset();
    memset(&gDF, 0, sizeof gDF);
    if (SerInit(1, aBaud) != 0) failAt(__FILE__, __LINE__, "SerInit", "the in-memory line does not open");
    gDF.Timeout = (int2)aTimeout;
    gDF.OffLineTimeOut = (int2)aOffLine;
}

void closeLine() {
    FUZZ_CHECK(DfCur()->onLineDepth == 0, "on-line wait depth %d left behind", DfCur()->onLineDepth);
    DfClose();
    SerMemReset();
}

double secondsSince(SerClock::time_point aFrom) {
    return std::chrono::duration<double>(SerPlatNow() - aFrom).count();
}

uint8_t Input::byte() { return p_ < end_ ? *p_++ : 0; }

// Low byte first: 34 12 gives 0x1234.
uint16_t Input::u16() {
    uint16_t v = byte();
    return (uint16_t)(v | (byte() << 8));
}

uint32_t Input::u32() {
    uint32_t v = u16();
    return v | ((uint32_t)u16() << 16);
}

// With aMax 4 and a length byte of 9, four characters are taken and the rest stay for later reads.
std::string Input::text(size_t aMax) {
    size_t n = byte();
    if (n > aMax) n = aMax;
    std::string s;
    while (n-- > 0 && p_ < end_) s.push_back((char)*p_++);
    size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

std::string Input::rest() {
    std::string s((const char *)p_, (size_t)(end_ - p_));
    p_ = end_;
    return s;
}

std::vector<std::string> sentSequences() {
    std::vector<std::string> out;
    const std::string &line = SerMemSent();
    size_t at = 0;
    for (;;) {
        size_t start = line.find("\x1bP", at);
        if (start == std::string::npos) break;
        // A sequence without its end stops the scan and is left out.
        size_t end = line.find("\x1b\\", start + 2);
        if (end == std::string::npos) break;
        out.push_back(line.substr(start + 2, end - start - 2));
        at = end + 2;
    }
    return out;
}

}  // namespace fuzz
