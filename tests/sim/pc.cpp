/*
 * Plays the PC's side of the simulator's line for the tests, with helpers for temporary files and
 * protocol frames. Pc owns the descriptor, and its readers are built on byte(), so they share one
 * stream: what one of them takes is gone for the next. Line joins a simulator to a Pc on its
 * device. Printer adds error reports on top, reading up to the report that ends a command before
 * it returns its number.
 */
#include "pc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace simtest {

Scratch::Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dfsimtestXXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the buffer must be writable and
    // path_ is set only afterwards.
    if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

Scratch::~Scratch() {
    std::error_code ec;
    // With the error_code overload a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string seq(const std::string &text, bool withChecksum) {
    return dfsim::frame(withChecksum ? dfsim::withChecksum(text) : text);
}

Pc::Pc(const std::string &device) {
    // O_NONBLOCK lets byte() keep its own deadline, and O_CLOEXEC keeps the line from staying open
    // in programs a test starts.
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + device);
    termios t;
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
}

Pc::~Pc() {
    if (fd_ >= 0) ::close(fd_);
}

void Pc::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

int Pc::byte(Ms timeout) {
    if (!pushedBack.empty()) {
        unsigned char c = static_cast<unsigned char>(pushedBack[0]);
        pushedBack.erase(0, 1);
        return c;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        unsigned char c;
        ssize_t n = ::read(fd_, &c, 1);
        if (n == 1) return c;
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        // The deadline is looked at after the read, so a timeout of 0 still returns a byte that is
        // already waiting.
        if (left.count() <= 0) return -1;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

std::string Pc::drain(Ms quiet) {
    std::string out;
    // Each byte gets the full `quiet` again, so a steady stream is read however long it lasts.
    for (int c; (c = byte(quiet)) >= 0;) out += static_cast<char>(c);
    return out;
}

std::string Pc::nextSeq(Ms timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // One deadline covers the skipped bytes and the whole sequence, unlike in drain(), so a
    // trickle of bytes cannot prolong the wait.
    auto left = [&] {
        auto l = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        return l.count() > 0 ? l : Ms(0);
    };
    int prev = -1;
    for (int c; (c = byte(left())) >= 0; prev = c) {
        if (prev == ESC && c == 'P') {
            std::string text;
            for (int d; (d = byte(left())) >= 0;) {
                if (d == ESC) {
                    int e = byte(left());
                    if (e == '\\') return text;
                    text += static_cast<char>(d);
                    if (e >= 0) text += static_cast<char>(e);
                    continue;
                }
                text += static_cast<char>(d);
            }
            break;
        }
    }
    return "<timeout>";
}

int Pc::status(char query, Ms timeout) {
    send(std::string(1, query));
    return byte(timeout);
}

std::vector<std::string> Pc::exchange(const std::string &text, bool withChecksum, Ms first) {
    command(text, withChecksum);
    // the first answer may take a while; the rest follows at once
    int c = byte(first);
    if (c < 0) return {};
    std::string bytes(1, static_cast<char>(c));
    bytes += drain();
    return sequencesIn(bytes);
}

std::vector<std::string> sequencesIn(const std::string &bytes) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t start = bytes.find("\x1bP", pos);
        if (start == std::string::npos) break;
        size_t end = bytes.find("\x1b\\", start + 2);
        if (end == std::string::npos) break;
        out.push_back(bytes.substr(start + 2, end - start - 2));
        pos = end + 2;
    }
    return out;
}

// sim is declared before pc, so the device exists when pc opens it, and pc is closed before the
// simulator goes.
Line::Line(const dfsim::Options &opt) : sim(opt), pc(sim.device()) { sim.start(); }

bool Line::setMode(int mode) {
    pc.command(std::to_string(mode) + "#e");
    int s = pc.status(ENQ);
    return s >= 0 && (s & 0x04) != 0;
}

Printer::Printer(const dfsim::Options &opt) : Line(opt) {
    if (!setMode(3)) throw std::runtime_error("the printer did not take mode 3");
}

int Printer::run(const std::string &text, std::string *reply, bool withChecksum) {
    pc.command(text, withChecksum);
    std::string before;
    for (;;) {
        std::string s = pc.nextSeq();
        if (s == "<timeout>") return -1;
        size_t z = s.find("#Z");
        // "7#Z" ends the command with 7 and a bare "#Z" with 0; a sequence with "#Z" elsewhere
        // counts as a reply, and only the last reply is kept.
        if (z != std::string::npos && z + 2 == s.size()) {
            if (reply) *reply = before;
            return z == 0 ? 0 : std::stoi(s.substr(0, z));
        }
        before = s;
    }
}

std::string Printer::query(const std::string &text) {
    std::string reply;
    return run(text, &reply, false) == 0 ? reply : std::string();
}

}  // namespace simtest
