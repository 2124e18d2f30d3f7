// logreader.cpp - parsing, decoding and naming of the traffic log.
#include "logreader.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace dflog {

const char *const kStartLine = "--------- LOG START ----------------------------\n";
const char *const kEndLine = "\n---------- LOG END -----------------------------\n";

namespace {

constexpr uint8_t ESC = 0x1B, ENQ = 0x05, DLE = 0x10, BEL = 0x07;
// What one '_' read as CR changes in a checksum.
constexpr uint8_t kCrFlip = '_' ^ '\r';
// The library keeps at most this many characters of a received sequence.
constexpr size_t kMaxReceived = 510;

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

std::string byteName(uint8_t b) { return "0x" + hex2(b); }

bool startsWith(const std::string &s, size_t pos, const char *prefix) {
    return s.compare(pos, std::char_traits<char>::length(prefix), prefix) == 0;
}

void advance(Position &p, char c) {
    if (c == '\n') {
        ++p.line;
        p.column = 1;
    } else {
        ++p.column;
    }
}

}  // namespace

// ---------------------------------------------------------------- parsing

Position Log::positionOf(size_t run, size_t index) const {
    if (run >= runs.size()) return {};
    const Run &r = runs[run];
    Position p = r.at;
    for (size_t i = 0; i < index && i < r.bytes.size(); ++i) advance(p, r.bytes[i]);
    return p;
}

Log parseLog(const std::string &content) {
    Log log;
    const std::string start = kStartLine, end = kEndLine;
    size_t pos = 0, stop = content.size();
    Position at{1, 1};
    if (content.compare(0, start.size(), start) == 0) {
        log.started = true;
        pos = start.size();
        at = {2, 1};
    } else {
        log.notes.push_back("the file does not begin with the start line: read from its first byte");
    }
    if (content.size() >= pos + end.size() && content.compare(content.size() - end.size(), end.size(), end) == 0) {
        log.ended = true;
        stop = content.size() - end.size();
    } else {
        size_t e = content.find(end, pos);
        if (e != std::string::npos) {
            log.ended = true;
            stop = e;
            log.notes.push_back("text after the end line ignored");
        } else {
            log.notes.push_back("no end line: the log was cut short (or the link never closed)");
        }
    }

    // A header is written only where the direction changes, so "\n<< " in a
    // sent run (or "\n>> " in a received one) is traffic. The first header
    // may repeat the remembered direction: the library keeps it across logs.
    Dir dir = Dir::Sent;
    bool any = false;  // a run has been opened
    const size_t bodyStart = pos;
    while (pos < stop) {
        if (content[pos] == '\n' && pos + 4 <= stop &&
            (startsWith(content, pos, "\n<< ") || startsWith(content, pos, "\n>> "))) {
            Dir d = content[pos + 1] == '<' ? Dir::Sent : Dir::Received;
            if (d != dir || pos == bodyStart) {
                dir = d;
                for (int k = 0; k < 4; ++k) advance(at, content[pos + k]);
                pos += 4;
                any = false;
                continue;
            }
        }
        if (!any || log.runs.back().dir != dir) {
            Run r;
            r.dir = dir;
            r.offset = pos;
            r.at = at;
            log.runs.push_back(r);
            any = true;
        }
        log.runs.back().bytes += content[pos];
        advance(at, content[pos]);
        ++pos;
    }
    return log;
}

bool readLogFile(const std::string &path, Log &log, std::string &error) {
    std::string content;
    if (path == "-") {
        content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            error = "cannot open " + path;
            return false;
        }
        content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (f.bad()) {
            error = "cannot read " + path;
            return false;
        }
    }
    log = parseLog(content);
    return true;
}

// ---------------------------------------------------------------- decoding

namespace {

// One direction's reader; its state carries over the runs of the other
// direction that interrupt it (an on-line poll in the middle of a sequence).
class Decoder {
public:
    Decoder(Dir dir, std::vector<Event> &out) : dir_(dir), out_(out) {}

    void feed(size_t run, size_t index, Position at, uint8_t c) {
        switch (state_) {
        case State::Outside:
            outside(run, index, at, c);
            break;
        case State::Esc:
            state_ = State::Outside;
            if (c == 'P') {
                state_ = State::InSeq;
                seq_.text.clear();
                seq_.oneRun = true;
            } else {
                if (dir_ == Dir::Sent) emit(EventKind::Control, pending_, ESC);
                else emit(EventKind::Stray, pending_, ESC);
                outside(run, index, at, c);
            }
            break;
        case State::InSeq:
            if (run != seq_.run) seq_.oneRun = false;
            if (c == ESC) {
                state_ = State::InSeqEsc;
            } else if (c == DLE && dir_ == Dir::Sent) {
                // the on-line wait polls while a character of the sequence waits
                emit(EventKind::Control, {run, index, at}, c);
            } else {
                seq_.text += static_cast<char>(c);
            }
            break;
        case State::InSeqEsc:
            state_ = State::Outside;
            if (c == '\\') {
                finish(EventKind::Sequence, "");
            } else {
                finish(EventKind::Broken, "ESC followed by " + byteName(c) + " in place of '\\'");
                outside(run, index, at, c);
            }
            break;
        }
    }

    void end() {
        if (state_ == State::InSeq || state_ == State::InSeqEsc)
            finish(EventKind::Broken, "cut off by the end of the log");
        else if (state_ == State::Esc)
            emit(dir_ == Dir::Sent ? EventKind::Control : EventKind::Stray, pending_, ESC);
        state_ = State::Outside;
    }

private:
    enum class State { Outside, Esc, InSeq, InSeqEsc };
    struct Where {
        size_t run = 0, index = 0;
        Position at;
    };
    struct Open {
        size_t run = 0, index = 0;
        Position at;
        std::string text;
        bool oneRun = true;
    };

    void outside(size_t run, size_t index, Position at, uint8_t c) {
        if (c == ESC) {
            state_ = State::Esc;
            pending_ = {run, index, at};
            seq_.run = run;
            seq_.index = index;
            seq_.at = at;
            return;
        }
        if (dir_ == Dir::Sent) {
            emit(EventKind::Control, {run, index, at}, c);
        } else if ((c & 0xF8) == 0x70 || (c & 0xF0) == 0x60) {
            emit(EventKind::Status, {run, index, at}, c);
        } else {
            emit(EventKind::Stray, {run, index, at}, c);
        }
    }

    void emit(EventKind kind, const Where &w, uint8_t c) {
        Event e;
        e.kind = kind;
        e.dir = dir_;
        e.run = w.run;
        e.index = w.index;
        e.at = w.at;
        e.byte = c;
        out_.push_back(e);
    }

    void finish(EventKind kind, const std::string &why) {
        Event e;
        e.kind = kind;
        e.dir = dir_;
        e.run = seq_.run;
        e.index = seq_.index;
        e.at = seq_.at;
        e.text = seq_.text;
        e.oneRun = seq_.oneRun;
        e.why = why;
        out_.push_back(e);
    }

    Dir dir_;
    std::vector<Event> &out_;
    State state_ = State::Outside;
    Where pending_;
    Open seq_;
};

}  // namespace

std::vector<Event> decodeLog(const Log &log) {
    std::vector<Event> out;
    Decoder sent(Dir::Sent, out), received(Dir::Received, out);
    for (size_t r = 0; r < log.runs.size(); ++r) {
        const Run &run = log.runs[r];
        Decoder &d = run.dir == Dir::Sent ? sent : received;
        Position at = run.at;
        for (size_t i = 0; i < run.bytes.size(); ++i) {
            d.feed(r, i, at, static_cast<uint8_t>(run.bytes[i]));
            advance(at, run.bytes[i]);
        }
    }
    sent.end();
    received.end();
    return out;
}

// ---------------------------------------------------------------- commands

uint8_t checksum(const std::string &text) {
    uint8_t c = 0xFF;
    for (unsigned char ch : text) c ^= ch;
    return c;
}

Command identify(const std::string &text) {
    Command cmd;
    size_t pos = text.find_first_of("#$");
    if (pos == std::string::npos) return cmd;
    cmd.ident = text.substr(pos, 2);
    std::string head = text.substr(0, pos);
    if (!head.empty()) {
        size_t from = 0;
        for (;;) {
            size_t semi = head.find(';', from);
            std::string tok = head.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
            cmd.params.push_back(std::strtol(tok.c_str(), nullptr, 10));
            if (semi == std::string::npos) break;
            from = semi + 1;
        }
    }
    const long first = cmd.params.empty() ? 0 : cmd.params[0];

    struct Entry {
        const char *ident, *name;
        bool chk, reply;
    };
    static const Entry table[] = {
        {"$c", "LBSETCK", true, false},    {"$p", "LBSETPTU", true, false},
        {"$f", "LBSETHDR", true, false},   {"#l", "LBFEED", true, false},
        {"#a", "LBSNDMD", true, false},    {"$h", "LBTRSHDR", true, false},
        {"$l", "LBTRSLN", true, false},    {"$x", "LBTRXEND", true, false},
        {"#g", "LBTRSCARD", true, false},  {"#h", "LBSTOCARD", true, false},
        {"#i", "LBINCCSH", true, false},   {"#d", "LBDECCSH", true, false},
        {"#t", "LBCSHSTS", true, false},   {"#p", "LBLOGIN", true, false},
        {"#q", "LBLOGOUT", true, false},   {"#f", "LBCSHREP1", true, false},
        {"#k", "LBCSHREP", true, false},   {"#r", "LBDAYREP", true, false},
        {"#j", "LBCASREP", true, false},   {"#c", "LBSENDCK", false, true},
        {"#n", "LBERNRQ", false, true},    {"#v", "LBIDRQ", false, true},
        {"#o", "LBFSKREP", true, false},   {"#b", "LBDBREP", true, true},
        {"$g", "LBDBREPRS", true, true},   {"#e", "LBSERM", true, false},
    };
    if (cmd.ident == "$d") {
        // deposits share the display's identifier; their modes tell them apart
        bool deposit = first == 6 || first == 7 || first == 10 || first == 11;
        cmd.name = deposit ? "LBDEP" : "LBDSP";
        cmd.sentWithChecksum = deposit;
    } else if (cmd.ident == "$e") {
        // "0$e" (and the cashier data after it) cancels; "Ps;Pr$e..." ends the receipt
        cmd.name = cmd.params.size() == 1 ? "LBTREXITCAN" : "LBTREXIT";
        cmd.sentWithChecksum = true;
    } else if (cmd.ident == "#s") {
        if (first >= 23 && first <= 27) {
            cmd.name = "LBFSTRQ " + std::to_string(first);
            cmd.hasReply = first != 25 && first != 26;
            cmd.replyWithChecksum = cmd.hasReply;
        }
    } else {
        for (const Entry &e : table) {
            if (cmd.ident == e.ident) {
                cmd.name = e.name;
                cmd.sentWithChecksum = e.chk;
                cmd.hasReply = e.reply;
                break;
            }
        }
    }
    return cmd;
}

ChecksumCheck checkChecksum(const std::string &logged) {
    ChecksumCheck ck;
    ck.body = logged;
    const size_t n = logged.size();
    auto flipFor = [](const std::string &s) {
        size_t k = 0;
        for (char c : s) k += c == '_';
        return k;
    };
    if (n >= 2 && std::isxdigit(static_cast<unsigned char>(logged[n - 2])) &&
        std::isxdigit(static_cast<unsigned char>(logged[n - 1]))) {
        ck.digits = true;
        ck.written = logged.substr(n - 2);
        std::string rest = logged.substr(0, n - 2);
        unsigned v = static_cast<unsigned>(std::strtoul(ck.written.c_str(), nullptr, 16));
        uint8_t plain = checksum(rest);
        size_t unders = flipFor(rest);
        ck.expected = (unders % 2) ? plain ^ kCrFlip : plain;
        if (v == plain || (unders > 0 && v == static_cast<uint8_t>(plain ^ kCrFlip))) {
            ck.matches = true;
            ck.body = rest;
            ck.crParityOdd = v != plain;
        }
    } else {
        uint8_t plain = checksum(logged);
        ck.expected = (flipFor(logged) % 2) ? plain ^ kCrFlip : plain;
    }
    return ck;
}

// ---------------------------------------------------------------- naming

std::string visible(const std::string &bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c < 0x20) {
            s += '^';
            s += static_cast<char>(c + 0x40);
        } else if (c == 0x7F) {
            s += "^?";
        } else if (c >= 0x80) {
            s += "\\x" + hex2(c);
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

namespace {

std::string dleBits(uint8_t b) {
    std::string s = (b & 0x04) ? "on line" : "off line";
    if (b & 0x02) s += ", out of paper";
    if (b & 0x01) s += ", malfunction";
    return s;
}

std::string enqBits(uint8_t b) {
    std::string s = (b & 0x04) ? "command executed" : "command not executed";
    s += (b & 0x02) ? ", transaction open" : ", no transaction";
    if (b & 0x09) s += ", other bits " + byteName(b & 0x09);
    return s;
}

std::string quoted(const std::string &text) { return "\"" + visible(text) + "\""; }

}  // namespace

std::vector<Item> describeLog(const Log &log, Summary *summary) {
    std::vector<Item> items;
    Summary sum;
    Command last;          // the last command sent
    bool haveLast = false;
    auto after = [&]() { return haveLast ? "; after " + (last.name.empty() ? last.ident : last.name) : std::string(); };

    for (const Event &e : decodeLog(log)) {
        Item it;
        it.at = e.at;
        it.dir = e.dir;
        switch (e.kind) {
        case EventKind::Control:
            switch (e.byte) {
            case ENQ: it.what = "ENQ"; it.detail = "status query"; break;
            case DLE: it.what = "DLE"; it.detail = "on-line query"; break;
            case BEL: it.what = "BEL"; break;
            default: it.what = "byte " + byteName(e.byte) + " " + quoted(std::string(1, static_cast<char>(e.byte))); break;
            }
            break;
        case EventKind::Status:
            if ((e.byte & 0xF8) == 0x70) {
                it.what = "DLE status " + byteName(e.byte);
                it.detail = dleBits(e.byte);
                it.failure = !(e.byte & 0x04) || (e.byte & 0x03);
            } else {
                it.what = "ENQ status " + byteName(e.byte);
                it.detail = enqBits(e.byte) + after();
                it.failure = !(e.byte & 0x04);
            }
            break;
        case EventKind::Stray:
            it.what = "byte " + byteName(e.byte);
            it.detail = "outside a sequence: the library drops it";
            break;
        case EventKind::Broken:
            it.what = std::string(e.dir == Dir::Sent ? "broken sequence " : "broken reply ") + quoted(e.text);
            it.detail = e.why;
            it.failure = true;
            break;
        case EventKind::Sequence:
            if (e.dir == Dir::Sent) {
                ChecksumCheck ck = checkChecksum(e.text);
                Command cmd = identify(ck.body);
                ++sum.sequencesSent;
                it.what = (cmd.name.empty() ? "unknown command" : cmd.name) + " " + quoted(ck.body);
                if (ck.matches) {
                    it.detail = "checksum " + ck.written + " right";
                } else if (cmd.sentWithChecksum && ck.digits) {
                    it.detail = "checksum " + ck.written + " wrong: the text gives " + hex2(ck.expected);
                    it.failure = true;
                } else if (cmd.sentWithChecksum) {
                    it.detail = "checksum missing: the text gives " + hex2(ck.expected);
                    it.failure = true;
                } else {
                    it.detail = "no checksum";
                }
                if (cmd.ident.empty()) it.detail += "; no identifier";
                else if (cmd.name.empty()) it.detail += "; identifier " + cmd.ident + " unknown";
                last = cmd;
                haveLast = true;
            } else {
                Command r = identify(e.text);
                if (r.ident == "#Z") {
                    long n = r.params.empty() ? 0 : r.params[0];
                    it.what = "error report " + quoted(e.text);
                    it.detail = "error " + std::to_string(n) + (n == 0 ? " (executed)" : "") + after();
                    it.failure = n != 0;
                } else if (haveLast && last.replyWithChecksum) {
                    ChecksumCheck ck = checkChecksum(e.text);
                    it.what = "reply " + quoted(ck.body);
                    if (ck.matches) {
                        it.detail = "checksum " + ck.written + " right";
                    } else {
                        it.detail = ck.digits ? "checksum " + ck.written + " wrong: the text gives " + hex2(ck.expected)
                                              : "checksum missing";
                        it.failure = true;
                    }
                    it.detail += "; to " + last.name;
                } else {
                    it.what = "reply " + quoted(e.text);
                    it.detail = haveLast ? "to " + (last.name.empty() ? last.ident : last.name) : "";
                }
                if (e.text.size() > kMaxReceived) {
                    it.detail += "; longer than 510 characters: the library drops it";
                    it.failure = true;
                }
            }
            break;
        }
        if (it.failure) ++sum.failures;
        items.push_back(std::move(it));
    }
    if (summary) *summary = sum;
    return items;
}

}  // namespace dflog
