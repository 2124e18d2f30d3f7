// logreader.h - the one reader of the library's traffic log, shared by the
// program dflog and by the simulator's replay.
//
// The log holds a start line, the traffic as it crossed the line (CR written
// as '_', XON and XOFF left out, "\n<< " before bytes the PC sent and
// "\n>> " before bytes it received, wherever the direction changes), and an
// end line. Three stages read it, each as a stream: LogParser turns the
// file's bytes back into runs of one direction each, LogDecoder reads the
// runs as the library and the printer see them (control characters, status
// bytes and sequences), LogDescriber names what they mean. dflog chains them
// over the file (describeLogFile) and keeps no more than one sequence; the
// whole-log functions (parseLog, readLogFile, decodeLog, describeLog) are
// the same stages collecting what they give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// Bytes of one run as they come from the parser: a run may come in several
// pieces, the first with index 0.
struct RunPiece {
    size_t run = 0;     // which run, counted from 0
    size_t index = 0;   // of the first byte within its run
    Dir dir = Dir::Sent;
    size_t offset = 0;  // of the first byte in the file
    Position at;        // of the first byte
    const char *data = nullptr;
    size_t size = 0;
};

// Splits the file into runs as its bytes come, in pieces of any size. Keeps
// a few bytes at a time (a line break may begin a header or the end line);
// the first end line ends the log.
class LogParser {
public:
    using Sink = std::function<void(const RunPiece &)>;
    explicit LogParser(Sink sink);
    ~LogParser();
    LogParser(const LogParser &) = delete;
    LogParser &operator=(const LogParser &) = delete;

    void feed(const char *data, size_t size);
    void finish();  // the end of the file: hands on what is kept

    bool started() const;
    bool ended() const;
    const std::vector<std::string> &notes() const;  // all of them after finish()

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Log parseLog(const std::string &content);
// A log named by its path must be a regular file: a device, a FIFO or a
// socket is refused before anything is read from it (it is opened without
// blocking, and looked at). Standard input ("-") is read as a stream, of at
// most kStreamMax bytes when it is not a regular file.
constexpr size_t kStreamMax = 64u << 20;
// What readLogFile keeps in memory at most: a log of more bytes is refused.
constexpr size_t kLogInMemoryMax = 64u << 20;
// Reads and parses a file ("-": standard input); false with a message naming
// the file and the reason when it cannot be read (a directory, no permission,
// not a regular file, more than kLogInMemoryMax bytes).
bool readLogFile(const std::string &path, Log &log, std::string &error);

// ---- what the bytes are ----

enum class EventKind {
    Control,   // ENQ, DLE or BEL sent; any other byte sent outside a sequence
    Status,    // a status byte received: DLE answer 0x70..0x77, ENQ answer 0x60..0x6F
    Sequence,  // ESC 'P' text ESC '\'
    Broken,    // a sequence that did not end in ESC '\'
    Stray,     // a received byte outside a sequence that is no status byte (the library drops it)
};

// The text of a sequence is kept up to this many characters, the longest
// the printer takes. A longer one is read to its end and given as Broken with
// its first characters only: a "sequence" that never ends does not fill the
// memory.
constexpr size_t kLongestKept = 65536;

struct Event {
    EventKind kind = EventKind::Control;
    Dir dir = Dir::Sent;
    size_t run = 0, index = 0;  // first byte (the ESC of a sequence)
    Position at;
    uint8_t byte = 0;           // Control, Status, Stray
    std::string text;           // Sequence, Broken: between ESC 'P' and the end, as logged (at most kLongestKept)
    size_t length = 0;          // Sequence, Broken: characters of the text, kept or not
    bool oneRun = true;         // Sequence: all of it lies in run `run`
    std::string why;            // Broken: how it ended
};

// Reads each direction as its receiver does, from run pieces in the order of
// the file; an event is handed on as soon as it is complete. Keeps one open
// sequence per direction.
class LogDecoder {
public:
    using Sink = std::function<void(const Event &)>;
    explicit LogDecoder(Sink sink);
    ~LogDecoder();
    LogDecoder(const LogDecoder &) = delete;
    LogDecoder &operator=(const LogDecoder &) = delete;

    void feed(const RunPiece &piece);
    void finish();  // the end of the log: what is still open is broken

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::vector<Event> decodeLog(const Log &log);
void decodeLog(const Log &log, const LogDecoder::Sink &sink);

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

// A byte from 0x80 of the printer's code page as UTF-8, "" when the page
// has none there (the byte is then shown as \xNN). Empty: every such byte
// as \xNN.
using ByteDecoder = std::function<std::string(uint8_t)>;

// Names the events in order; remembers the last command sent, which the
// answers refer to. Texts are shown with visible(text, decoder).
class LogDescriber {
public:
    explicit LogDescriber(ByteDecoder decoder = {}) : decoder_(std::move(decoder)) {}
    Item describe(const Event &e);
    const Summary &summary() const { return sum_; }

private:
    ByteDecoder decoder_;
    Summary sum_;
    Command last_;
    bool haveLast_ = false;
};

std::vector<Item> describeLog(const Log &log, Summary *summary = nullptr);

// dflog's reading: the file ("-": standard input) through the three stages
// as a stream, in memory bounded by the longest sequence. `notes` gets the
// notes of the whole file before `item` gets the first line: the file is read
// twice, standard input that is no file is kept in a temporary file for it
// (of at most kStreamMax bytes: a longer stream is refused).
// False with a message naming the file and the reason when it cannot be read.
// The texts are shown through `decoder` (see LogDescriber).
bool describeLogFile(const std::string &path, const std::function<void(const std::vector<std::string> &)> &notes,
                     const std::function<void(const Item &)> &item, Summary &summary, std::string &error,
                     const ByteDecoder &decoder = {});

// A byte or text shown on one line: control characters as ^X, bytes from
// 0x80 as \xNN (or, with a decoder, as the character of the printer's code
// page they are), '_' as in the log.
std::string visible(const std::string &bytes, const ByteDecoder &decoder = {});

}  // namespace dflog
