// harness.h - what the fuzz targets share: a fresh link on the in-memory line
// for every input, a reader that takes arguments from the input, the
// sequences the library put on the line, and a check that stops the run
// with a message when a property does not hold.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "df_lib.h"
#include "serial_internal.h"

namespace fuzz {

// Prints where, what and why, and aborts: libFuzzer saves the input as a crash.
[[noreturn]] void failAt(const char *aFile, int aLine, const char *aCond, const char *aFmt, ...)
    __attribute__((format(printf, 4, 5)));
#define FUZZ_CHECK(cond, ...) \
    do {                      \
        if (!(cond)) ::fuzz::failAt(__FILE__, __LINE__, #cond, __VA_ARGS__); \
    } while (0)

// Once per process: keeps a descriptor for fail() (libFuzzer may close
// standard error, which the library's trace would otherwise fill).
void init();

// Port 1 open on an empty in-memory line at aBaud, gDF zeroed but for the two
// timeouts, no log, nothing sent yet.
void openLine(int aTimeout, int aOffLine, uint32_t aBaud = 9600);
// Port and log closed, in-memory line emptied. Checks that no on-line wait is
// left open.
void closeLine();

// Seconds on the line's clock since aFrom.
double secondsSince(SerClock::time_point aFrom);

// Takes typed values from the fuzz input; past its end everything is 0.
class Input {
public:
    Input(const uint8_t *aData, size_t aSize) : p_(aData), end_(aData + aSize) {}
    uint8_t byte();
    uint16_t u16();
    uint32_t u32();
    int32_t i32() { return (int32_t)u32(); }
    bool flag() { return byte() & 1; }
    // A text of up to aMax characters, cut at its first NUL.
    std::string text(size_t aMax = 255);
    // The rest of the input.
    std::string rest();
    bool empty() const { return p_ >= end_; }

private:
    const uint8_t *p_, *end_;
};

// A text the library reads through a pointer: either null, or a heap copy of
// exactly its characters and a NUL, so that reading past it is caught.
class CText {
public:
    CText() = default;
    explicit CText(const std::string &aText) : buf_(aText.begin(), aText.end()) { buf_.push_back('\0'); null_ = false; }
    static CText null() { return CText(); }
    const char *get() const { return null_ ? nullptr : buf_.data(); }
    bool isNull() const { return null_; }
    std::string str() const { return null_ ? std::string() : std::string(buf_.data()); }
    // The text is as it was before the call (the library must not write it).
    bool intact(const std::string &aWas) const { return null_ || std::string(buf_.data(), buf_.size() - 1) == aWas; }

private:
    std::vector<char> buf_;
    bool null_ = true;
};

// The sequences on the line, in order: everything between ESC 'P' and ESC '\'.
std::vector<std::string> sentSequences();

}  // namespace fuzz
