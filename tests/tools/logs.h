// logs.h - traffic logs for the tool tests, written the way the library
// writes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "logreader.h"

namespace dftest {

using Traffic = std::vector<std::pair<dflog::Dir, std::string>>;

constexpr dflog::Dir S = dflog::Dir::Sent;
constexpr dflog::Dir R = dflog::Dir::Received;

// The log file of this traffic (real bytes: CR becomes '_'); `last` is the
// direction the library remembered from before the log was opened.
inline std::string libraryLog(const Traffic &traffic, dflog::Dir last = S, bool closed = true) {
    std::string f = dflog::kStartLine;
    dflog::Dir dir = last;
    for (const auto &t : traffic) {
        for (char c : t.second) {
            if (t.first != dir) {
                dir = t.first;
                f += dir == S ? "\n<< " : "\n>> ";
            }
            f += c == '\r' ? '_' : c;
        }
    }
    if (closed) f += dflog::kEndLine;
    return f;
}

// ESC 'P' text ESC '\'.
inline std::string seq(const std::string &text) { return "\x1bP" + text + "\x1b\\"; }

// The text with its two upper-case checksum digits.
inline std::string chk(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    uint8_t c = dflog::checksum(text);
    return text + hex[c >> 4] + hex[c & 15];
}

}  // namespace dftest
