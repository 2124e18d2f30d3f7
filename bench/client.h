// client.h - the baseline: the least a program can do to speak to the
// printer. It opens the device raw and blocking, writes each command in one
// write and reads the answer with blocking reads; no thread, no ring, no
// trace, no log.
#pragma once

#include <cstdint>
#include <string>

#include <termios.h>

namespace dfbench {

class MinimalClient {
public:
    explicit MinimalClient(const std::string &device);
    ~MinimalClient();
    MinimalClient(const MinimalClient &) = delete;
    MinimalClient &operator=(const MinimalClient &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Writes the bytes and reads up to the end of the next sequence; returns
    // the text between ESC 'P' and ESC '\' ("" when none came within 5 s).
    std::string exchange(const std::string &bytes);
    // Writes the query byte and returns the status byte (-1: none came).
    int status(uint8_t query);

private:
    int readSome();
    int fd_ = -1;
    struct termios old_;
    std::string in_;  // read but not yet taken
};

}  // namespace dfbench
