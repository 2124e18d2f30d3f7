// replay.h - plays the printer's side of a traffic log: `dfsim --replay LOG`.
//
// A log sent with a bug report holds what the PC sent and what it took from
// the line. The replay waits for the PC to send what the log says it sent,
// answers each complete sent run with the received run that follows it, and
// stops answering at the first byte of the PC that differs from the log.
// The log writes CR as '_' and leaves out XON and XOFF: a '_' of the PC's
// side matches CR or '_', and a '_' of the printer's side is sent as CR
// (the field terminator of the replies) unless a reply checksum says it was
// a '_'; every such place is listed as an ambiguity of the log.
//
// Replay is the engine and knows nothing of the wire; ReplayPty serves it on
// a pseudo-terminal as the simulator does, until the replay is over: the PC
// has sent the whole log and taken the last answer, or it has differed.
#pragma once

#include <signal.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logreader.h"

namespace dfsim {

struct ReplayOptions {
    // What a '_' of the printer's side is sent as when no checksum decides.
    char receivedUnderscore = '\r';
};

// The first place where the PC's bytes left the log.
struct ReplayMismatch {
    size_t pcOffset = 0;   // index of the PC's byte, 0 = the first byte it sent
    size_t run = 0, index = 0;
    dflog::Position at;    // where the log holds the expected byte (or its end)
    int expected = -1;     // that byte; -1: the log had ended
    uint8_t received = 0;
};

// A '_' of the log: CR or '_'.
struct ReplayAmbiguity {
    dflog::Dir dir = dflog::Dir::Sent;
    dflog::Position at;
    size_t pcOffset = 0;  // Sent: the PC's byte that met it
    char taken = '_';     // Sent: what the PC sent there; Received: what the replay sends
};

class Replay {
public:
    explicit Replay(dflog::Log log, ReplayOptions opt = ReplayOptions());

    // Printer bytes that come before anything of the PC's (a log that begins
    // with received bytes). onPcBytes() returns them first if this was not called.
    std::string start();
    // Takes the PC's bytes; returns what the printer answers to them.
    std::string onPcBytes(const std::string &in);

    bool failed() const { return failed_; }
    bool finished() const;        // the whole log was played without a difference
    size_t pcOffset() const { return pc_; }  // the PC's bytes matched so far
    size_t ignored() const { return ignored_; }  // the PC's bytes after the difference
    const ReplayMismatch &mismatch() const { return mismatch_; }
    // Received places are known from the start; sent ones as the PC meets them.
    std::vector<ReplayAmbiguity> ambiguities() const;
    // Where the replay stands: the difference, or how far the PC got, and the
    // ambiguous places of the log.
    std::string report() const;
    const dflog::Log &log() const { return log_; }

private:
    std::string flushReceived();
    void fail(int expected, uint8_t got);

    dflog::Log log_;
    ReplayOptions opt_;
    std::vector<std::string> answers_;  // per run: the bytes a received run is sent as
    std::vector<ReplayAmbiguity> receivedAmb_, sentAmb_;
    size_t run_ = 0, idx_ = 0;  // next expected byte of the PC
    size_t pc_ = 0, ignored_ = 0, logSent_ = 0;
    std::string pcRun_;         // what the PC sent of the current sent run
    bool started_ = false, failed_ = false;
    ReplayMismatch mismatch_;
};

// A Replay on a pseudo-terminal: the PC opens device() as it would open the
// simulator's. The pty is created (slave raw) by the constructor.
//
// The replay is over when the PC has sent the whole log and taken the last
// answer (the pty's input queue is empty; the PC is given kDrainBound to take
// it), or at once when the PC differs from the log. The thread then stops
// serving; the pty stays open until the owner stops the thread and destroys
// the object, which the PC sees as its device going away.
class ReplayPty {
public:
    // How long the last answer may wait for the PC to take it.
    static constexpr std::chrono::milliseconds kDrainBound{5000};

    explicit ReplayPty(Replay &replay);
    ~ReplayPty();  // stops the thread and closes the pty
    ReplayPty(const ReplayPty &) = delete;
    ReplayPty &operator=(const ReplayPty &) = delete;

    // Called once, on the pty's thread, when the PC first differs from the
    // log, with the replay's report. Set before start().
    void onMismatch(std::function<void(const std::string &report)> f);
    void start();
    void stop();
    const std::string &device() const;

    // Safe while the thread runs.
    bool failed() const;
    bool finished() const;
    std::string report() const;
    bool over() const;
    // Waits until the replay is over, at most `bound`; whether it is.
    bool waitOver(std::chrono::milliseconds bound) const;
    // Readable once the replay is over: to poll() together with other
    // descriptors.
    int overFd() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `dfsim --replay LOG`: reads the log, serves it on a pseudo-terminal and
// calls ready(device) (which prints the device, makes a link...; false ends
// the run), then waits until the replay is over or one of the signals in
// `stop` (which the caller has blocked) comes. Closes the pty, then writes to
// standard error the final report (what the log holds comes first). Returns
// the exit status: 0 the PC sent the whole log, 1 it differed or stopped
// short (or ready() failed), 2 the log cannot be read.
int runReplay(const std::string &logPath, const std::function<bool(const std::string &device)> &ready,
              const sigset_t &stop);

}  // namespace dfsim
