// logreader.cpp - parsing, decoding and naming of the traffic log.
#include "logreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "sim/posix_win.h"
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/errors.h"

namespace dflog {

// Turns the bytes of a traffic log into described items through a chain of three stages. LogParser
// cuts the text into runs of one direction and hands them on in pieces, LogDecoder makes events of
// these bytes with a separate state for each direction, and LogDescriber names each event, judges
// it and counts the failures. Each stage takes its input in portions of whatever size and keeps
// what is undecided, so finish() must be called on the parser first and then on the decoder, or
// the last bytes are lost. The describer remembers the last complete sequence sent, so events must
// reach it in log order. parseLog, readLogFile and describeLog work on a log in memory,
// describeLogFile on a stream.
const char *const kStartLine = "--------- LOG START ----------------------------\n";
// The leading line break belongs to the marker: the parser looks for headers and for the end line
// only from a '\n' on, and that break is not counted as traffic.
const char *const kEndLine = "\n---------- LOG END -----------------------------\n";

namespace {

constexpr uint8_t ESC = 0x1B, ENQ = 0x05, DLE = 0x10, BEL = 0x07;
// What one '_' read as CR changes in a checksum.
constexpr uint8_t kCrFlip = '_' ^ '\r';
// The library keeps at most this many characters of a received sequence.
constexpr size_t kMaxReceived = 510;
// Characters of an overlong sequence shown on its line.
constexpr size_t kShownOfOverlong = 72;
// A run's bytes are handed on in pieces of at most this many.
constexpr size_t kPiece = 65536;

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

std::string byteName(uint8_t b) { return "0x" + hex2(b); }

// Counts bytes, not letters: a byte of a multi-byte character moves the column by one like any
// other. Lines and columns start at 1.
void advance(Position &p, char c) {
    if (c == '\n') {
        ++p.line;
        p.column = 1;
    } else {
        ++p.column;
    }
}

// A literal with its length.
struct Text {
    const char *text;
    size_t size;
};
const Text kFromPc{"\n<< ", 4}, kToPc{"\n>> ", 4};

// The n bytes at p are the beginning of `whole` (or all of it).
bool beginsAs(const char *p, size_t n, const Text &whole) {
    // True while p could still grow into the literal; the parser uses it to decide whether to wait
    // for more bytes. With "\n<" it holds for kFromPc, with "\n<x" it does not.
    return n <= whole.size && std::memcmp(p, whole.text, n) == 0;
}

// The opposite case of beginsAs: the literal must be there in full, and bytes may follow it.
bool startsWith(const char *p, size_t n, const Text &prefix) {
    return n >= prefix.size && std::memcmp(p, prefix.text, prefix.size) == 0;
}

}  // namespace

// ---------------------------------------------------------------- parsing

Position Log::positionOf(size_t run, size_t index) const {
    // A run that does not exist gives a default Position, and an index past the end of the run
    // gives the place just behind its last byte. The walk starts at the beginning of the run, so
    // its cost grows with the index.
    if (run >= runs.size()) return {};
    const Run &r = runs[run];
    Position p = r.at;
    for (size_t i = 0; i < index && i < r.bytes.size(); ++i) advance(p, r.bytes[i]);
    return p;
}

// Moves from Start through Body to AfterEnd and never back. Start collects bytes in head until the
// start line is complete or ruled out, Body separates headers from traffic, and AfterEnd only
// notes that more text came. holdAt and holdOffset advance with each body byte, header bytes
// included, so places refer to the file and not to the run.
struct LogParser::Impl {
    enum class Phase { Start, Body, AfterEnd };

    Sink sink;
    Phase phase = Phase::Start;
    std::string head;       // Start: the bytes so far, while they may be the start line
    // Body: bytes from a line break on that may be a header or the end line;
    // holdAt and holdOffset are the place of the first.
    std::string hold;
    Position holdAt{1, 1};
    size_t holdOffset = 0;
    bool bodyBegun = false;  // a byte of the body has been taken (as traffic or header)
    Dir dir = Dir::Sent;
    bool runOpen = false;    // traffic since the last header
    size_t runs = 0;         // runs opened
    size_t runIndex = 0;     // bytes of the current run handed on or in `piece`
    std::string piece;       // bytes of the current run not yet handed on
    RunPiece pieceInfo;      // ... and where they begin
    bool started = false, ended = false, trailing = false, finished = false;
    std::vector<std::string> notes;

    // data points into piece and is valid only during the sink's call, since piece is emptied
    // right after it. A sink that needs the bytes later must copy them.
    void flush() {
        if (piece.empty()) return;
        pieceInfo.data = piece.data();
        pieceInfo.size = piece.size();
        sink(pieceInfo);
        piece.clear();
    }

    // Bytes of traffic at holdAt/holdOffset; a line break only alone.
    void traffic(const char *p, size_t n) {
        // A run is opened by its first byte of traffic, not by its header, so two headers in a row
        // leave no empty run behind. What is left of the previous run goes out first, while
        // pieceInfo still describes it.
        if (!runOpen) {
            flush();
            runOpen = true;
            pieceInfo.run = runs++;
            runIndex = 0;
        }
        // The place of a piece is that of its first byte, so it is recorded only when the piece is
        // empty; later appends must not touch it.
        if (piece.empty()) {
            pieceInfo.index = runIndex;
            pieceInfo.dir = dir;
            pieceInfo.offset = holdOffset;
            pieceInfo.at = holdAt;
        }
        piece.append(p, n);
        runIndex += n;
        if (piece.size() >= kPiece) flush();
        // A single byte may be a line break and has to go through advance(). Longer stretches come
        // from body(), which cuts them at each '\n', so there adding n to the column is enough.
        if (n == 1) {
            skip(*p);
        } else {
            holdAt.column += n;
            holdOffset += n;
            bodyBegun = true;
        }
    }

    void skip(char c) {
        advance(holdAt, c);
        ++holdOffset;
        bodyBegun = true;
    }

    // Takes what is held as far as it is decided; at the end of the file
    // everything is.
    void resolve(bool atEnd) {
        static const Text endLine{kEndLine, std::strlen(kEndLine)};
        size_t used = 0;
        // Example: with "\n<<" held the loop stops and waits. If 'x' comes next, neither a header
        // nor the end line is possible any more: the '\n' goes on as traffic, and then '<', '<'
        // and 'x' follow one by one. With a space instead, the four bytes form a header.
        while (used < hold.size()) {
            const char *rest = hold.data() + used;
            const size_t n = hold.size() - used;
            if (rest[0] != '\n') {
                traffic(rest, 1);
                ++used;
                continue;
            }
            // Tested before the headers and only for the complete line with its closing line
            // break. A log that is cut within the end line therefore has that fragment taken as
            // traffic and counts as not ended.
            if (startsWith(rest, n, endLine)) {
                ended = true;
                phase = Phase::AfterEnd;
                trailing = n > endLine.size;
                hold.clear();
                return;
            }
            const bool fromPc = startsWith(rest, n, kFromPc);
            if (fromPc || startsWith(rest, n, kToPc)) {
                // A header is written only where the direction changes, so
                // "\n<< " in a sent run (or "\n>> " in a received one) is
                // traffic. The first header may repeat the remembered
                // direction: the library keeps it across logs.
                Dir d = fromPc ? Dir::Sent : Dir::Received;
                // bodyBegun is false only before the first byte of the body. Without that test a
                // first "\n<< " would be taken as traffic, because dir starts as Sent.
                if (d != dir || !bodyBegun) {
                    dir = d;
                    // The run is closed but its bytes stay in piece; the next traffic() or
                    // finish() hands them on.
                    runOpen = false;
                    for (int k = 0; k < 4; ++k) skip(rest[k]);
                    used += 4;
                    continue;
                }
            } else if (!atEnd && (beginsAs(rest, n, kFromPc) || beginsAs(rest, n, kToPc) || beginsAs(rest, n, endLine))) {
                break;  // the next bytes decide
            }
            // Only the line break is given up here. The bytes behind it are looked at again from
            // the top of the loop, as another '\n' among them may begin a header of its own.
            traffic("\n", 1);
            ++used;
        }
        hold.erase(0, used);
    }

    void body(char c) {
        hold += c;
        resolve(false);
    }

    // Body bytes: what cannot begin a header or the end line goes on as it is.
    void body(const char *p, size_t n) {
        // The phase is tested on each round because the end line can be completed in the middle of
        // the block; what then remains of it counts as text after the end.
        while (n > 0 && phase == Phase::Body) {
            // While something is held, bytes must go one at a time, so that resolve() decides at
            // the earliest byte. The fast path below would overtake the held ones.
            if (!hold.empty()) {
                body(*p++);
                --n;
                continue;
            }
            const char *lf = static_cast<const char *>(std::memchr(p, '\n', n));
            const size_t plain = lf ? static_cast<size_t>(lf - p) : n;
            if (plain > 0) traffic(p, plain);
            p += plain;
            n -= plain;
            if (lf) {
                body(*p++);
                --n;
            }
        }
        if (n > 0) trailing = true;
    }

    // head is swapped out before anything else, since its bytes are either the start line, which
    // is dropped, or the beginning of the body, which is replayed through body().
    void beginBody(bool withStartLine) {
        phase = Phase::Body;
        std::string kept;
        kept.swap(head);
        if (withStartLine) {
            started = true;
            holdAt = {2, 1};
            holdOffset = kept.size();
            return;
        }
        notes.push_back("the file does not begin with the start line: read from its first byte");
        body(kept.data(), kept.size());
    }

    void feed(const char *data, size_t size) {
        static const Text startLine{kStartLine, std::strlen(kStartLine)};
        size_t i = 0;
        while (phase == Phase::Start && i < size) {
            // The start line may be spread over several calls, so it is matched byte by byte. The
            // first byte that does not fit sends all of head into the body, and the rest of the
            // block follows below.
            head += data[i++];
            if (!beginsAs(head.data(), head.size(), startLine)) beginBody(false);
            else if (head.size() == startLine.size) beginBody(true);
        }
        if (i == size) return;
        if (phase == Phase::Body) body(data + i, size - i);
        else trailing = true;
    }

    // Ends the parse once; further calls do nothing. An empty or very short file is still in Start
    // and becomes a body here. The held bytes have to be resolved before the flush, because they
    // may add to the last piece.
    void finish() {
        if (finished) return;
        finished = true;
        if (phase == Phase::Start) beginBody(false);
        if (phase == Phase::Body) resolve(true);
        flush();
        if (!ended) notes.push_back("no end line: the log was cut short (or the link never closed)");
        else if (trailing) notes.push_back("text after the end line ignored");
    }
};

LogParser::LogParser(Sink sink) : impl_(new Impl) { impl_->sink = std::move(sink); }
LogParser::~LogParser() = default;
void LogParser::feed(const char *data, size_t size) { impl_->feed(data, size); }
void LogParser::finish() { impl_->finish(); }
bool LogParser::started() const { return impl_->started; }
bool LogParser::ended() const { return impl_->ended; }
const std::vector<std::string> &LogParser::notes() const { return impl_->notes; }

namespace {

// Collects the pieces into whole runs.
struct LogBuilder {
    // The parser's sink holds the address of this object, so a LogBuilder must stay where it was
    // made and not be copied or moved.
    Log log;
    LogParser parser{[this](const RunPiece &p) {
        // Index 0 occurs in exactly one piece of a run, its first. Later pieces of the same run
        // are appended to the last entry.
        if (p.index == 0) {
            Run r;
            r.dir = p.dir;
            r.offset = p.offset;
            r.at = p.at;
            log.runs.push_back(std::move(r));
        }
        log.runs.back().bytes.append(p.data, p.size);
    }};

    // finish() comes first because it delivers the last piece and completes the notes. The log is
    // moved out, so this can be called only once.
    Log done() {
        parser.finish();
        log.started = parser.started();
        log.ended = parser.ended();
        log.notes = parser.notes();
        return std::move(log);
    }
};

// A file read in blocks, or standard input.
class Input {
public:
    // Standard input is not closed, as it was not opened here.
    ~Input() {
        if (fd_ >= 0 && own_) close(fd_);
    }

    // On false the message is in error. A path must name a regular file, whereas standard input
    // may also be a pipe or a terminal; regular() tells the caller which it is. A directory is
    // refused in both cases.
    bool open(const std::string &path, std::string &error) {
        name_ = path == "-" ? "standard input" : path;
        if (path == "-") {
            fd_ = 0;
        } else {
#ifdef _WIN32
            fd_ = ::open(path.c_str(), O_RDONLY | O_BINARY);  // no FIFO to wait for there
#else
            // without blocking: a FIFO would wait here for a writer
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
#endif
            own_ = true;
            if (fd_ < 0) return fail("cannot open", errno, error);
        }
        struct stat st;
        if (fstat(fd_, &st) != 0) return fail("cannot read", errno, error);
        if (S_ISDIR(st.st_mode)) return fail("cannot read", EISDIR, error);
        regular_ = S_ISREG(st.st_mode);
        // For anything but a regular file the size stays 0, so a limit tested against size() alone
        // says nothing about a pipe; the bytes read must be counted too.
        size_ = regular_ ? static_cast<size_t>(st.st_size) : 0;
        if (own_) {
            if (!regular_) {
                error = "cannot read " + name_ + ": not a regular file (" + kindOf(st.st_mode) +
                        "); a log is read from a file, or from standard input ('-')";
                return false;
            }
#ifndef _WIN32
            const int flags = fcntl(fd_, F_GETFL);
            // O_NONBLOCK was needed only to get past the opening. It is taken off again so that
            // the reads wait for data in the ordinary way.
            if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("cannot read", errno, error);
#endif
        }
        return true;
    }

    static std::string kindOf(mode_t m) {
        if (S_ISCHR(m)) return "a character device";
        if (S_ISBLK(m)) return "a block device";
        if (S_ISFIFO(m)) return "a FIFO";
#ifdef S_ISSOCK
        if (S_ISSOCK(m)) return "a socket";
#endif
        return "not a file";
    }

    // Bytes into buf; 0 at the end of the file, -1 with a message on an error.
    ssize_t read(char *buf, size_t size, std::string &error) {
        for (;;) {
            ssize_t n = ::read(fd_, buf, size);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            fail("cannot read", errno, error);
            return -1;
        }
    }

    int fd() const { return fd_; }
    bool regular() const { return regular_; }
    size_t size() const { return size_; }  // a regular file's, when opened
    const std::string &name() const { return name_; }

    // Returns false in every case, so that a caller can set the message and give up in one
    // statement. The error number is passed in because later calls could change errno.
    bool fail(const char *what, int err, std::string &error) const {
        error = std::string(what) + " " + name_ + ": " + std::strerror(err);
        return false;
    }

private:
    int fd_ = -1;
    bool own_ = false, regular_ = false;
    size_t size_ = 0;
    std::string name_;
};

// Whole MiB, rounded down: 67108864 >> 20 gives "64 MiB".
std::string mib(size_t n) { return std::to_string(n >> 20) + " MiB"; }

constexpr size_t kBlock = 1 << 16;

}  // namespace

Log parseLog(const std::string &content) {
    LogBuilder b;
    b.parser.feed(content.data(), content.size());
    return b.done();
}

// log is assigned only on success; after a failure it still holds what the caller had in it.
bool readLogFile(const std::string &path, Log &log, std::string &error) {
    Input in;
    if (!in.open(path, error)) return false;
    const std::string tooLarge = "cannot read " + in.name() + ": larger than " + mib(kLogInMemoryMax) +
                                 ", more than a log is (it is read whole into memory)";
    if (in.size() > kLogInMemoryMax) {
        error = tooLarge;
        return false;
    }
    LogBuilder b;
    std::string buf(kBlock, '\0');
    size_t total = 0;
    for (;;) {
        ssize_t n = in.read(&buf[0], buf.size(), error);
        if (n < 0) return false;
        if (n == 0) break;
        total += static_cast<size_t>(n);
        // Repeats the limit for the bytes actually read, which covers a pipe and a file that grows
        // while it is being read. A log of exactly the limit is accepted.
        if (total > kLogInMemoryMax) {
            error = tooLarge;
            return false;
        }
        b.parser.feed(buf.data(), static_cast<size_t>(n));
    }
    log = b.done();
    return true;
}

// ---------------------------------------------------------------- decoding

namespace {

// One direction's reader; its state carries over the runs of the other
// direction that interrupt it (an on-line poll in the middle of a sequence).
class Decoder {
public:
    // Keeps a reference to the sink, not a copy, so the sink must live at least as long as the
    // decoder.
    Decoder(Dir dir, const LogDecoder::Sink &out) : dir_(dir), out_(out) {}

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
                seq_.length = 0;
                seq_.oneRun = true;
            } else {
                // The ESC is reported at its own place, kept in pending_, before the byte that
                // showed it to be alone. This keeps the events of one direction in order.
                if (dir_ == Dir::Sent) emit(EventKind::Control, pending_, ESC);
                else emit(EventKind::Stray, pending_, ESC);
                outside(run, index, at, c);
            }
            break;
        case State::InSeq:
            // Bytes of the other direction came in between when the run number differs from that
            // of the opening ESC. The sequence goes on all the same and is only marked.
            if (run != seq_.run) seq_.oneRun = false;
            if (c == ESC) {
                state_ = State::InSeqEsc;
            } else if (c == DLE && dir_ == Dir::Sent) {
                // the on-line wait polls while a character of the sequence waits
                emit(EventKind::Control, {run, index, at}, c);
            } else {
                // Past the limit the text stops growing but length goes on counting, so memory
                // stays bounded and finish() can still tell how long the sequence was.
                if (seq_.length < kLongestKept) seq_.text += static_cast<char>(c);
                ++seq_.length;
            }
            break;
        case State::InSeqEsc:
            state_ = State::Outside;
            if (c == '\\') {
                finish(EventKind::Sequence, "");
            } else {
                finish(EventKind::Broken, "ESC followed by " + byteName(c) + " in place of '\\'");
                // The unexpected byte may itself be an ESC. Passing it to outside() lets it open
                // the next sequence, so one damaged sequence does not take the following one with
                // it.
                outside(run, index, at, c);
            }
            break;
        }
    }

    // Reports what is still open when the log ends: a sequence without its end as Broken, a lone
    // ESC as a single byte.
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
        size_t length = 0;
        bool oneRun = true;
    };

    // Decides about a byte that belongs to no sequence. From the printer, 0x70 to 0x77 is the
    // answer to DLE and 0x60 to 0x6F the answer to ENQ; anything else, such as 0x78, is Stray.
    // From the PC, every byte but ESC is a Control.
    void outside(size_t run, size_t index, Position at, uint8_t c) {
        if (c == ESC) {
            state_ = State::Esc;
            pending_ = {run, index, at};
            // The place goes into seq_ already now, before it is known whether a 'P' follows,
            // because a sequence is reported at its ESC.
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
        out_(e);
    }

    void finish(EventKind kind, std::string why) {
        // Tested for each way a sequence can end, so a properly closed one turns into Broken as
        // well when it is too long. If it was damaged besides, both reasons are joined with "; ".
        if (seq_.length > kLongestKept) {
            // the printer drops it whole, and so does the library
            kind = EventKind::Broken;
            if (!why.empty()) why += "; ";
            why += "longer than " + std::to_string(kLongestKept) + " characters (" + std::to_string(seq_.length) +
                   "): dropped";
        }
        Event e;
        e.kind = kind;
        e.dir = dir_;
        e.run = seq_.run;
        e.index = seq_.index;
        e.at = seq_.at;
        e.text = std::move(seq_.text);
        e.length = seq_.length;
        e.oneRun = seq_.oneRun;
        e.why = std::move(why);
        // The state is put back before the event goes out; the text itself has been moved into it.
        seq_.text.clear();
        seq_.length = 0;
        out_(e);
    }

    Dir dir_;
    const LogDecoder::Sink &out_;
    State state_ = State::Outside;
    Where pending_;
    Open seq_;
};

}  // namespace

struct LogDecoder::Impl {
    // Declared before the two decoders, which refer to it. The constructor of LogDecoder assigns
    // the real sink later, and the references see it because the object stays the same; an Impl
    // must therefore not be copied or moved.
    Sink sink;
    Decoder sent{Dir::Sent, sink}, received{Dir::Received, sink};
    bool finished = false;
};

LogDecoder::LogDecoder(Sink sink) : impl_(new Impl) { impl_->sink = std::move(sink); }
LogDecoder::~LogDecoder() = default;

// Each direction has its own decoder, so a sequence interrupted by bytes of the other side goes on
// with the next run of its own. Pieces must come in log order, but where a run is cut into pieces
// makes no difference.
void LogDecoder::feed(const RunPiece &piece) {
    Decoder &d = piece.dir == Dir::Sent ? impl_->sent : impl_->received;
    Position at = piece.at;
    for (size_t i = 0; i < piece.size; ++i) {
        d.feed(piece.run, piece.index + i, at, static_cast<uint8_t>(piece.data[i]));
        advance(at, piece.data[i]);
    }
}

void LogDecoder::finish() {
    if (impl_->finished) return;
    // Set so that a second call does not report anything twice. Open sequences of the PC are
    // reported before those of the printer, whichever began first.
    impl_->finished = true;
    impl_->sent.end();
    impl_->received.end();
}

// Feeds each run as a single piece, with index left at its default, through the same decoder that
// the stream uses, so both ways give the same events.
void decodeLog(const Log &log, const LogDecoder::Sink &sink) {
    LogDecoder d(sink);
    for (size_t r = 0; r < log.runs.size(); ++r) {
        const Run &run = log.runs[r];
        RunPiece p;
        p.run = r;
        p.dir = run.dir;
        p.offset = run.offset;
        p.at = run.at;
        p.data = run.bytes.data();
        p.size = run.bytes.size();
        d.feed(p);
    }
    d.finish();
}

std::vector<Event> decodeLog(const Log &log) {
    std::vector<Event> out;
    decodeLog(log, [&](const Event &e) { out.push_back(e); });
    return out;
}

// ---------------------------------------------------------------- commands

uint8_t checksum(const std::string &text) {
    uint8_t c = 0xFF;
    for (unsigned char ch : text) c ^= ch;
    return c;
}

// The identifier is the first '#' or '$' and the character after it; what stands before it is read
// as numbers separated by ';'. Without such a sign the result is empty, and with an unlisted
// identifier only the name stays empty; describe() tells these cases apart.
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
            // An empty or non-numeric part counts as 0: "6;;3$d" gives 6, 0 and 3. The positions
            // are kept, which matters because the first number can choose the command.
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
    // Columns: identifier, name, whether the command is sent with a checksum, whether a reply is
    // expected. The identifiers are distinct, so the order has no effect. "$d", "$e" and "#s" are
    // not listed because their parameters decide about them.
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
        // Outside 23 to 27 the name stays empty, so the sequence is later shown as an unknown
        // identifier. Of the five, 25 and 26 have no reply; the other three have one that carries
        // a checksum.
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

// Treats the last two characters as a checksum if both are hex digits. Only when they match are
// they cut from body; otherwise body keeps the whole text, so a wrong checksum remains visible in
// the output.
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
        // Each '_' that was a CR changes the sum by the same value, so two of them cancel out and
        // only odd or even matters. expected takes all of them as CR. For "A_" the plain sum is
        // E1, and with the CR it is E1^52=B3.
        ck.expected = (unders % 2) ? plain ^ kCrFlip : plain;
        // It is unknown which '_' were CR, so one is enough to allow both sums: "A_E1" and "A_B3"
        // both match, the second with crParityOdd set. Without a '_' only the plain sum counts.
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

std::string visible(const std::string &bytes, const ByteDecoder &decoder) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x80 && decoder) {
            const std::string u = decoder(c);
            if (!u.empty()) {
                s += u;
                continue;
            }
        }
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

// 0x74 gives "on line"; 0x76 gives "on line, out of paper", which describe() counts as a failure
// although the printer is on line.
std::string dleBits(uint8_t b) {
    std::string s = (b & 0x04) ? "on line" : "off line";
    if (b & 0x02) s += ", out of paper";
    if (b & 0x01) s += ", malfunction";
    return s;
}

std::string enqBits(uint8_t b) {
    std::string s = (b & 0x04) ? "command executed" : "command not executed";
    s += (b & 0x02) ? ", transaction open" : ", no transaction";
    // The bits that have no text of their own here are shown as a number: 0x6C gives "command
    // executed, no transaction, other bits 0x08".
    if (b & 0x09) s += ", other bits " + byteName(b & 0x09);
    return s;
}

std::string quoted(const std::string &text, const ByteDecoder &decoder) {
    return "\"" + visible(text, decoder) + "\"";
}

// The text of a sequence on its line; of an overlong one only the beginning.
std::string quotedText(const Event &e, const ByteDecoder &decoder) {
    // length exceeds the kept text only when the decoder stopped storing; every other text is
    // shown in full.
    if (e.length <= e.text.size()) return quoted(e.text, decoder);
    return "\"" + visible(e.text.substr(0, kShownOfOverlong), decoder) + "\"...";
}

// "error 12 (simulator: ...)": the number, and what the simulator means by it.
std::string errorText(long n) {
    std::string s = "error " + std::to_string(n);
    if (n == 0) return s + " (executed)";
    // Numbers above 255 are not looked up and appear without a meaning, as do those for which the
    // simulator has none.
    const char *meaning = n <= 255 ? dfsim::errorMeaning(static_cast<int>(n)) : nullptr;
    if (meaning) s += std::string(" (simulator: ") + meaning + ")";
    return s;
}

}  // namespace

// Turns one event into one line and updates the state that later events rely on: last_ for naming
// the command an answer belongs to, and the two counters. Each event must therefore be described
// exactly once and in order.
Item LogDescriber::describe(const Event &e) {
    auto after = [&]() { return haveLast_ ? "; after " + (last_.name.empty() ? last_.ident : last_.name) : std::string(); };
    Item it;
    it.at = e.at;
    it.dir = e.dir;
    switch (e.kind) {
    case EventKind::Control:
        switch (e.byte) {
        case ENQ: it.what = "ENQ"; it.detail = "status query"; break;
        case DLE: it.what = "DLE"; it.detail = "on-line query"; break;
        case BEL: it.what = "BEL"; break;
        default: it.what = "byte " + byteName(e.byte) + " " + quoted(std::string(1, static_cast<char>(e.byte)), decoder_); break;
        }
        break;
    case EventKind::Status:
        // The decoder lets only 0x60 to 0x77 through as Status, so what is not a DLE answer here
        // is an ENQ answer.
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
        it.what = std::string(e.dir == Dir::Sent ? "broken sequence " : "broken reply ") + quotedText(e, decoder_);
        it.detail = e.why;
        it.failure = true;
        break;
    case EventKind::Sequence:
        if (e.dir == Dir::Sent) {
            ChecksumCheck ck = checkChecksum(e.text);
            Command cmd = identify(ck.body);
            ++sum_.sequencesSent;
            it.what = (cmd.name.empty() ? "unknown command" : cmd.name) + " " + quoted(ck.body, decoder_);
            // A match is reported as right even for a command that needs no checksum. A wrong or
            // missing one is a failure only where sentWithChecksum is set.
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
            // Remembered for unknown commands too, whose answers are then named by the identifier.
            // A broken sequence does not get here, so answers after it are still assigned to the
            // command before.
            last_ = cmd;
            haveLast_ = true;
        } else {
            Command r = identify(e.text);
            // Tested before the reply with a checksum, because an error report can arrive in place
            // of the expected reply and carries none to check. A report without a number counts as
            // 0, which is "executed" and no failure.
            if (r.ident == "#Z") {
                long n = r.params.empty() ? 0 : r.params[0];
                it.what = "error report " + quoted(e.text, decoder_);
                it.detail = errorText(n) + after();
                it.failure = n != 0;
            } else if (haveLast_ && last_.replyWithChecksum) {
                ChecksumCheck ck = checkChecksum(e.text);
                it.what = "reply " + quoted(ck.body, decoder_);
                if (ck.matches) {
                    it.detail = "checksum " + ck.written + " right";
                } else {
                    it.detail = ck.digits ? "checksum " + ck.written + " wrong: the text gives " + hex2(ck.expected)
                                          : "checksum missing";
                    it.failure = true;
                }
                // The name can be used without a fallback: identify() sets replyWithChecksum only
                // for commands to which it has given a name.
                it.detail += "; to " + last_.name;
            } else {
                it.what = "reply " + quoted(e.text, decoder_);
                it.detail = haveLast_ ? "to " + (last_.name.empty() ? last_.ident : last_.name) : "";
            }
            if (e.text.size() > kMaxReceived) {
                it.detail += "; longer than 510 characters: the library drops it";
                it.failure = true;
            }
        }
        break;
    }
    // The only place where failures are counted, so an item with several faults counts once.
    if (it.failure) ++sum_.failures;
    return it;
}

std::vector<Item> describeLog(const Log &log, Summary *summary) {
    std::vector<Item> items;
    LogDescriber d;
    decodeLog(log, [&](const Event &e) { items.push_back(d.describe(e)); });
    if (summary) *summary = d.summary();
    return items;
}

// ---------------------------------------------------------------- a file as a stream

bool describeLogFile(const std::string &path, const std::function<void(const std::vector<std::string> &)> &notes,
                     const std::function<void(const Item &)> &item, Summary &summary, std::string &error,
                     const ByteDecoder &decoder) {
    // Reads the input twice: once for the notes, then again for the items. On false error is set
    // and summary is untouched, but if the second reading fails, items may already have been
    // handed out.
    Input in;
    if (!in.open(path, error)) return false;
    std::string buf(kBlock, '\0');

    // First the notes, which only the end of the file decides: a file is read
    // through once for them (and read again from where it began); anything
    // else (a pipe) is kept in a temporary file on the way.
    off_t begin = in.regular() ? lseek(in.fd(), 0, SEEK_CUR) : -1;
    FILE *spool = nullptr;
    if (begin < 0) {
        spool = std::tmpfile();
        if (!spool) return in.fail("cannot make a temporary file for", errno, error);
    }
    // Closes the temporary file on every way out of the function; a file made by tmpfile() is
    // removed when it is closed.
    struct Closer {
        FILE *f;
        ~Closer() {
            if (f) std::fclose(f);
        }
    } closer{spool};

    // The runs are thrown away here; this parser runs only for its notes.
    LogParser scan([](const RunPiece &) {});
    size_t total = 0;
    for (;;) {
        ssize_t n = in.read(&buf[0], buf.size(), error);
        if (n < 0) return false;
        if (n == 0) break;
        scan.feed(buf.data(), static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        // The limit holds only for what is copied to the temporary file; a regular file is read
        // again in place and may be larger.
        if (spool && total > kStreamMax) {
            error = "cannot read " + in.name() + ": a stream of more than " + mib(kStreamMax) +
                    " (it is kept in a temporary file to be read twice); give the log as a file";
            return false;
        }
        if (spool && std::fwrite(buf.data(), 1, static_cast<size_t>(n), spool) != static_cast<size_t>(n))
            return in.fail("cannot keep in a temporary file", errno, error);
    }
    scan.finish();
    notes(scan.notes());

    int fd = in.fd();
    if (spool) {
        // The second reading uses the descriptor directly, so whatever stdio still holds in its
        // buffer must be written first.
        if (std::fflush(spool) != 0) return in.fail("cannot keep in a temporary file", errno, error);
        fd = fileno(spool);
        begin = 0;
    }
    if (lseek(fd, begin, SEEK_SET) < 0) return in.fail("cannot read", errno, error);

    // Then the lines: parser, decoder and describer in a chain, over the same
    // bytes (no more of them, should the file have grown since).
    LogDescriber describer(decoder);
    LogDecoder events([&](const Event &e) { item(describer.describe(e)); });
    LogParser parser([&](const RunPiece &p) { events.feed(p); });
    for (size_t left = total; left > 0;) {
        ssize_t n = ::read(fd, &buf[0], std::min(left, buf.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return in.fail("cannot read", errno, error);
        // The file has become shorter since the first reading. The items end with what is there,
        // and the notes stay those of the first pass.
        if (n == 0) break;
        parser.feed(buf.data(), static_cast<size_t>(n));
        left -= static_cast<size_t>(n);
    }
    // The parser must finish first: its last piece may still hold the end of a sequence, which the
    // decoder would otherwise report as cut off.
    parser.finish();
    events.finish();
    summary = describer.summary();
    return true;
}

}  // namespace dflog
