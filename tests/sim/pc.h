// pc.h - the PC's end of the line for the simulator's own tests: opens the
// simulator's device raw and speaks the protocol byte by byte, without the
// library.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sim.h"

namespace simtest {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr char ENQ = 0x05, DLE = 0x10, ESC = 0x1B, XON = 0x11, XOFF = 0x13;

// A private temporary directory, removed with its files.
class Scratch {
public:
    Scratch();
    ~Scratch();
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string slurp(const std::string &path);

// ESC 'P' text [checksum] ESC '\'
std::string seq(const std::string &text, bool withChecksum = true);

class Pc {
public:
    explicit Pc(const std::string &device);
    ~Pc();
    Pc(const Pc &) = delete;
    Pc &operator=(const Pc &) = delete;

    void send(const std::string &bytes);
    void command(const std::string &text, bool withChecksum = true) { send(seq(text, withChecksum)); }
    // The next byte (status bytes, XON, XOFF, anything); -1 on timeout.
    int byte(Ms timeout = 2000ms);
    // Everything that arrives until the line has been quiet for `quiet`.
    std::string drain(Ms quiet = 150ms);
    // The text of the next complete sequence (ESC 'P' ... ESC '\'), bytes
    // before it dropped; "<timeout>" when none comes.
    std::string nextSeq(Ms timeout = 2000ms);
    // Sends the query byte and returns the answer byte (-1 on timeout).
    int status(char query, Ms timeout = 2000ms);

    // A command and the sequences that answer it: waits up to `first` for the
    // answer to begin, then reads until the line is quiet.
    std::vector<std::string> exchange(const std::string &text, bool withChecksum = true,
                                      Ms first = 2000ms);

    std::string pushedBack;  // bytes read but not yet consumed

private:
    int fd_ = -1;
};

// The sequences in a stretch of received bytes (texts between the frames).
std::vector<std::string> sequencesIn(const std::string &bytes);

// A running simulator with the PC's end open on it.
struct Line {
    explicit Line(const dfsim::Options &opt = dfsim::Options());
    dfsim::Simulator sim;
    Pc pc;
    // "N#e" and its ENQ confirmation; true when the printer took it.
    bool setMode(int mode);
};

// A printer in error-handling mode 3, driven one command at a time.
struct Printer : Line {
    explicit Printer(const dfsim::Options &opt = dfsim::Options());
    // Sends a command and reads up to its error report: returns the error
    // number (-1 when no report came); the reply before it goes to *reply.
    int run(const std::string &text, std::string *reply = nullptr, bool withChecksum = true);
    // A query's reply ("" when refused), its error report checked to be 0.
    std::string query(const std::string &text);
};

}  // namespace simtest
