// sim.h - dfsim, the simulated fiscal printer, as a class that a program or a
// test runs in-process. The printer sits on the master side of a
// pseudo-terminal; the library opens the slave side (device()). Or it listens
// on a TCP port as a network serial server, and device() is "tcp:HOST:PORT".
// Or it serves a descriptor it is given (one end of a socket pair), or runs
// with no thread and no descriptor, stepped by its host on the host's clock:
// the library's "sim:" line hosts it these two ways.
//
// The wire side (framing, status bytes, XON/XOFF, pacing, faults) is kept
// apart from the printer model (commands -> state -> replies, error numbers,
// paper). Shares no code with the library: it is the library's independent
// peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codepage.h"

namespace dfsim {

using Clock = std::chrono::steady_clock;

// Checksum of a text as the printer computes it: 0xFF xor every character.
uint8_t checksum(const std::string &text);
// The text followed by its two upper-case checksum digits ("3#e" -> "3#e8A").
std::string withChecksum(const std::string &text);
// ESC 'P' text ESC '\'.
std::string frame(const std::string &text);

struct Options {
    unsigned baud = 0;            // 0: unpaced; else pace what it sends at baud/10 chars a second
    // With baud: the thread hands what it sends over in runs, each written
    // when its last character is due (up to 16, a sequence's end closing
    // one), as a USB adapter does; else each character at its own time, as
    // a UART. A stepped printer always hands each over at its own time.
    bool paceInRuns = false;
    // With baud: what it is sent is taken at that pace too, each character
    // one character time after the one before, as on a real line (a pty or
    // a socket hands a whole write over at once). Not when stepped.
    bool paceInput = false;
    std::string paperFile;        // "" : paper kept in memory only (paper()); "-": standard output
    std::string stateFile;        // "" : state lives in memory
    double printLinesPerSecond = 0;  // 0: printing takes no time
    bool verbose = false;         // log what it sees to standard error
    // "" : on a pty; else listen on this TCP address instead: "PORT" (on
    // 127.0.0.1), "HOST:PORT" or "[V6ADDR]:PORT"; port 0 takes a free one
    std::string tcpListen;
    // >= 0: serve this descriptor, one end of a stream socket pair, instead
    // of a pty; the simulator takes it over and closes it, and device() is "".
    int serveFd = -1;
    // No thread and no descriptor: the host runs the printer step by step on
    // its own clock (feed(), advance(), take(), nextDue()). Every fault and
    // every record works as on a pty; the times are the host's.
    bool stepped = false;
    // "" : none; else every fiscal receipt closed is appended to this file as
    // one JSON line (number, total, footer lines, time), written before the
    // state file takes the closing; at the start a last line that the state
    // file never took (its receipt still open there) is taken off.
    std::string receiptsLog;
    // 0: what the PC sent (received(), sequences() and the rest of that
    // record) and paper() keep everything since the start. N: they keep the
    // newest part only, at least N bytes received, N / 32 sequences, N / 32
    // receipts() and N characters of paper and at most twice as many, so
    // that a printer that runs for long holds a bounded memory (a paper file
    // and a receipts log still get everything; waitBytes and waitSequences
    // count everything since the last clearRecord).
    size_t recordLimit = 0;
    // The code page the printer prints in: the texts it receives (names,
    // footer lines, the cashier, the display) are in it, and its paper (in
    // memory, in paperFile) and the receipts log are written in UTF-8.
    codepage::Page encoding = codepage::Page::Mazovia;
};

// The record limit of a printer that may run for days: the dfsim program's
// and a sim: line's.
constexpr size_t kLongRunRecord = 8192;

// A fiscal receipt the printer closed.
struct ClosedReceipt {
    uint32_t number = 0;              // the receipt's number (receipts ever closed)
    std::string total;                // what it came to, "8.98"
    std::vector<std::string> footer;  // its footer lines as given (in UTF-8), the empty ones left out
    std::string time;                 // when, on the system's clock: "2026-12-24T09:18:50.384Z"
};

// How often the faults of the exactly-once tests struck.
struct FaultCounts {
    size_t answersLost = 0;  // commands carried out whose answer was lost
    size_t powerCuts = 0;
};

// One byte the PC sent, with the time it arrived.
struct RxByte {
    uint8_t value;
    Clock::time_point at;
};

// One sequence the PC sent.
struct SeqIn {
    std::string raw;           // everything between ESC 'P' and ESC '\', checksum digits included
    std::string text;          // the command text, checksum digits removed when they were found
    bool hasChecksum = false;  // the last two characters were hex digits matching the rest
    Clock::time_point at;
};

// How a scripted reply carries its checksum.
enum class ReplyChecksum { None, Upper, Lower, Wrong };

class Model;  // the printer model (sim/model.h)

class Simulator {
public:
    explicit Simulator(const Options &opt = Options());
    ~Simulator();  // stops the thread and closes the pty
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // The pty is created (and its slave set raw) by the constructor, or the
    // TCP port bound and listened on (std::runtime_error when it cannot be);
    // start() runs the printer thread, stop() ends it. A stopped printer is
    // silent. A stepped printer has no thread: start() and stop() do nothing.
    void start();
    void stop();
    const std::string &device() const;  // slave path, e.g. /dev/pts/7, or tcp:127.0.0.1:4001

    // ---- the printer's clock, and a stepped printer (Options::stepped) ----
    // The printer's time: the monotonic clock, or for a stepped printer the
    // time its host has advanced it to (it starts at the clock's epoch).
    Clock::time_point now() const;
    // Runs action once the printer's clock has gone on by delay: in the
    // printer's thread, or for a stepped printer within the advance() that
    // passes that time. The action may call the public members (not the
    // stepping ones).
    void after(Clock::duration delay, std::function<void()> action);
    // Bytes from the PC, arriving now; what they cause happens at once.
    void feed(const uint8_t *data, size_t n);
    // The printer's time goes on to t (never back), everything due on the
    // way happening at its own time: a paced character leaves, printing
    // ends and the commands waiting for it run, a scheduled action runs.
    void advance(Clock::time_point t);
    // When the next of these is due (Clock::time_point::max(): nothing is,
    // the printer waits for the PC).
    Clock::time_point nextDue() const;
    // What the printer has sent that the host has not yet taken: at most n
    // bytes into out, in order; how many.
    size_t take(uint8_t *out, size_t n);

    // ---- the TCP connection (nothing happens on a pty) ----
    // Ends the current connection at once, as a network that fails; nothing
    // more is read from it, and what was on its way to the PC is lost. The
    // next connection is accepted as usual.
    void dropConnection();
    // While on, nothing listens: connections are refused (the port stays the
    // simulator's). Does not end the current connection. Returns when the
    // change is in force.
    void refuseConnections(bool on);

    // ---- what the PC sent ----
    // (with Options::recordLimit, the newest part of each)
    std::string received() const;                 // every byte so far, in order
    std::vector<RxByte> receivedWithTimes() const;
    std::vector<SeqIn> sequences() const;          // completed sequences, in order
    std::vector<std::string> texts() const;        // their .text, in order
    size_t countOf(uint8_t byte) const;            // how many times a byte came (ENQ, DLE...)
    void clearRecord();                            // forget all of the above
    // Block until at least n sequences (bytes) have come; false on timeout.
    bool waitSequences(size_t n, std::chrono::milliseconds timeout) const;
    bool waitBytes(size_t n, std::chrono::milliseconds timeout) const;

    // ---- status bytes ----
    // ENQ answer: -1 = from the model (0x60 | executed 0x04 | transaction 0x02), else this byte.
    void setEnqStatus(int status);
    // DLE answers: the queued bytes are used first, one per DLE; then the default (0x74).
    void queueDleAnswers(const std::vector<uint8_t> &answers);
    void setDleDefault(uint8_t status);

    // ---- faults of the line ----
    void setSilent(bool silent);             // answer nothing at all (status bytes included)
    void silentAfterCommands(int n);         // after n more sequences, fall silent (-1: never)
    void setNoErrorReport(bool on);          // never send the "#Z" error report
    void holdXoff();                         // send XOFF now
    void releaseXon();                       // send XON now
    void sendRaw(const std::string &bytes);  // send these bytes now
    void setGarbageBetween(const std::string &bytes);  // sent before every answer ("" none)

    // ---- faults for the exactly-once rule: lost answers and power cuts ----
    // Each command is carried out, and then with probability p its answer is
    // lost: its reply, its error report or both (modes 2 and 3), or the ENQ
    // status byte the PC asks for after it when nothing else answers it. The
    // draws come from a generator seeded with seed: the same seed, the same
    // losses for the same commands. p 0 ends it.
    void loseAnswers(double p, uint64_t seed);
    // The power goes now: the printer answers nothing (status bytes
    // included), carries out no command, and forgets a sequence half
    // received, the commands waiting and what it had not yet sent. After
    // offFor on the printer's clock (Clock::duration::max(): until powerOn())
    // it is switched on again with what its state file keeps: in mode 0, the
    // records read from the first, an open receipt still open.
    void powerCut(Clock::duration offFor);
    void powerOn();  // now (nothing when the power is on)
    bool poweredOff() const;
    // The power goes again and again: after a number of commands drawn from 1
    // to 2n - 1 (n on average), for offFor each time; a cut falls before the
    // command that draws it (not carried out) or after it (carried out, its
    // answer lost), as drawn. The draws come from seed. n 0 ends it.
    void powerCutEvery(int n, Clock::duration offFor, uint64_t seed);
    FaultCounts faultCounts() const;

    // ---- scripted answers (one-shot, matched by identifier such as "$l", "#s") ----
    // The next command with this identifier is refused with errorNumber (the
    // error report carries it; in modes 0/1 the ENQ status lacks 0x04).
    void failNext(const std::string &ident, int errorNumber);
    // Every command with this identifier is refused with errorNumber (0 clears).
    void failAlways(const std::string &ident, int errorNumber);
    // The next command with this identifier is answered with this reply text
    // in place of the model's (the error report follows in modes 2 and 3).
    void replyNext(const std::string &ident, const std::string &replyText,
                   ReplyChecksum chk = ReplyChecksum::None);
    // The next command with this identifier gets this error report text in
    // place of "N#Z" (for example "1#X" to send a wrong identifier).
    void errorReportNext(const std::string &ident, const std::string &reportText);
    // Every reply to a command with this identifier carries a wrong checksum
    // (until switched off): the program's --bad-checksum.
    void badChecksumAlways(const std::string &ident, bool on);

    // ---- the printer itself ----
    Model &model();
    int sermMode() const;             // error-handling mode as the printer keeps it
    std::string paper() const;        // everything printed so far (also with paperFile; recordLimit: the newest)
    std::string display() const;      // last display text
    // The fiscal receipts it closed since it started, in order (a cancelled
    // receipt is not one; with Options::recordLimit the newest of them); with
    // Options::receiptsLog also in that file (all of them).
    std::vector<ClosedReceipt> receipts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dfsim
