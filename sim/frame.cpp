// frame.cpp - the checksum and the sequence frame, as the printer computes them.
#include "sim.h"

#include <cstdio>

namespace dfsim {

uint8_t checksum(const std::string &text) {
    uint8_t sum = 0xFF;
    for (unsigned char c : text) sum ^= c;
    return sum;
}

std::string withChecksum(const std::string &text) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", checksum(text));
    return text + digits;
}

std::string frame(const std::string &text) {
    return std::string("\x1bP") + text + "\x1b\\";
}

}  // namespace dfsim
