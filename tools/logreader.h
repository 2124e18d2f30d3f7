// logreader.h - the one reader of the library's traffic log, shared by the
// program dflog and by the simulator's replay.
//
// The log holds a start line, the traffic as it crossed the line (CR written
// as '_', XON and XOFF left out, "\n<< " before bytes the PC sent and
// "\n>> " before bytes it received, wherever the direction changes), and an
// end line. parseLog() turns it back into runs of one direction each;
// decodeLog() reads the runs as the library and the printer see them:
// control characters, status bytes and sequences; describeLog() names what
// they mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dflog {

enum class Dir : uint8_t { Sent, Received };  // seen from the PC

// A place in the log file, both counted from 1.
struct Position {
    size_t line = 0;
    size_t column = 0;
};

// Bytes of one direction, as the log holds them ('_' may stand for CR).
struct Run {
    Dir dir = Dir::Sent;
    std::string bytes;
    size_t offset = 0;  // of the first byte in the file
    Position at;        // of the first byte
};

struct Log {
    std::vector<Run> runs;
    bool started = false;            // the file began with the start line
    bool ended = false;              // the end line was found
    std::vector<std::string> notes;  // what did not look like a complete log
    // Where byte `index` of run `run` stands in the file.
    Position positionOf(size_t run, size_t index) const;
};

extern const char *const kStartLine;  // "--------- LOG START ---...\n"
extern const char *const kEndLine;    // "\n---------- LOG END ---...\n"

Log parseLog(const std::string &content);
// Reads and parses a file ("-": standard input); false with a message when
// it cannot be read.
bool readLogFile(const std::string &path, Log &log, std::string &error);

// ---- what the bytes are ----

enum class EventKind {
    Control,   // ENQ, DLE or BEL sent; any other byte sent outside a sequence
    Status,    // a status byte received: DLE answer 0x70..0x77, ENQ answer 0x60..0x6F
    Sequence,  // ESC 'P' text ESC '\'
    Broken,    // a sequence that did not end in ESC '\'
    Stray,     // a received byte outside a sequence that is no status byte (the library drops it)
};

struct Event {
    EventKind kind = EventKind::Control;
    Dir dir = Dir::Sent;
    size_t run = 0, index = 0;  // first byte (the ESC of a sequence)
    Position at;
    uint8_t byte = 0;           // Control, Status, Stray
    std::string text;           // Sequence, Broken: between ESC 'P' and the end, as logged
    bool oneRun = true;         // Sequence: all of it lies in run `run`
    std::string why;            // Broken: how it ended
};

std::vector<Event> decodeLog(const Log &log);

// ---- commands and checksums ----

struct Command {
    std::string name;            // "LBTRSLN", "LBFSTRQ 27"; "" for an unknown one
    std::string ident;           // "$l", "#s"; "" when the text has none
    std::vector<long> params;    // the numbers before the identifier
    bool sentWithChecksum = false;   // the library sends it with its checksum
    bool replyWithChecksum = false;  // its reply ends in a checksum
    bool hasReply = false;           // the printer answers it with a reply sequence
};

// Names a command text (without checksum digits) by its identifier and, for
// shared identifiers, its leading numbers.
Command identify(const std::string &text);

// The checksum of a text: 0xFF xor every character.
uint8_t checksum(const std::string &text);

// A text as the log holds it: each '_' may have been a CR. The checksum of
// the text read with k of them as CR differs from the all-'_' one by
// (0x5F ^ 0x0D) when k is odd, so two values cover every reading.
struct ChecksumCheck {
    bool digits = false;     // the last two characters are hex digits
    bool matches = false;    // ... and equal the checksum of the rest under some reading
    std::string body;        // the text without the digits when they match, else the whole text
    std::string written;     // the two digits as found ("" when there are none)
    uint8_t expected = 0;    // checksum of the text without its last two characters (all '_' as CR)
    bool crParityOdd = false;  // matched only with an odd number of '_' read as CR
};
ChecksumCheck checkChecksum(const std::string &logged);

// ---- readable lines ----

struct Item {
    Position at;
    Dir dir = Dir::Sent;
    std::string what;     // "DLE", "ENQ status 0x64", "LBTRSLN \"1;0$l...\""
    std::string detail;   // bits, checksum verdict, error number
    bool failure = false;
};

struct Summary {
    size_t sequencesSent = 0;
    size_t failures = 0;
};

std::vector<Item> describeLog(const Log &log, Summary *summary = nullptr);

// A byte or text shown on one line: control characters as ^X, bytes from
// 0x80 as \xNN, '_' as in the log.
std::string visible(const std::string &bytes);

}  // namespace dflog
