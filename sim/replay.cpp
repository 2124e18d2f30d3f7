// replay.cpp - the replay engine and its pseudo-terminal.
#include "replay.h"
#include "rawpty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dfsim {

namespace {

// Bytes of the log shown in a report line at most.
constexpr size_t kShown = 72;
// Ambiguous places listed in a report, of each side.
constexpr size_t kListed = 10;

// A negative value is the end-of-log marker that fail() stores in expected. The byte '_' gets its
// own case because the log writes CR that way too, so the reader must be told that either would
// have matched; 0x41 simply becomes "0x41 'A'".
std::string byteText(int b) {
    if (b < 0) return "the end of the log";
    char h[16];
    std::snprintf(h, sizeof h, "0x%02X", static_cast<unsigned>(b) & 0xFF);
    std::string s = h;
    switch (b) {
    case 0x05: return s + " ENQ";
    case 0x07: return s + " BEL";
    case 0x0D: return s + " CR";
    case 0x10: return s + " DLE";
    case 0x1B: return s + " ESC";
    case '_': return s + " '_' (CR or '_')";
    default: break;
    }
    if (b >= 0x20 && b < 0x7F) return s + " '" + static_cast<char>(b) + "'";
    return s;
}

std::string where(const dflog::Position &p) {
    return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

// The cut is made on the raw bytes before dflog::visible() runs, so kShown limits log bytes and
// not the length of the resulting text.
std::string shown(const std::string &bytes) {
    std::string v = dflog::visible(bytes.substr(0, kShown));
    if (bytes.size() > kShown) v += "...";
    return "\"" + v + "\"";
}

// The casts matter: std::isxdigit is undefined for a negative char, and log bytes may be 0x80 or
// above.
bool hexDigits(const std::string &t) {
    size_t n = t.size();
    return n >= 2 && std::isxdigit(static_cast<unsigned char>(t[n - 2])) &&
           std::isxdigit(static_cast<unsigned char>(t[n - 1]));
}

}  // namespace

// ---------------------------------------------------------------- engine

Replay::Replay(dflog::Log log, ReplayOptions opt) : log_(std::move(log)), opt_(opt) {
    // The reading opposite to the configured default, put in where a checksum proves the default
    // wrong.
    const char other = opt_.receivedUnderscore == '\r' ? '_' : '\r';
    // One entry per run, with those of sent runs left empty, so that a run number indexes
    // log_.runs and answers_ alike.
    answers_.resize(log_.runs.size());
    for (size_t r = 0; r < log_.runs.size(); ++r) {
        const dflog::Run &run = log_.runs[r];
        if (run.dir == dflog::Dir::Sent) {
            logSent_ += run.bytes.size();
            continue;
        }
        std::string &a = answers_[r];
        // The substitution is one byte for one byte, so an index into the run's bytes is also
        // valid in its answer. The checksum correction and the ambiguity list below both rely on
        // that.
        a = run.bytes;
        for (char &c : a)
            if (c == '_') c = opt_.receivedUnderscore;
    }

    // A reply that carries a checksum tells how many of its '_' were CR, up
    // to parity: when the default reading does not match and the other does,
    // the last '_' is sent the other way.
    dflog::Command last;
    bool haveLast = false;
    dflog::decodeLog(log_, [&](const dflog::Event &e) {
        if (e.kind != dflog::EventKind::Sequence) return;
        if (e.dir == dflog::Dir::Sent) {
            // Remembers the PC's latest command, because only the command tells whether the reply
            // that follows carries a checksum.
            last = dflog::identify(dflog::checkChecksum(e.text).body);
            haveLast = true;
            return;
        }
        // The reply must lie within one run, since the correction below addresses it by a single
        // run and index. Without a known command that promises a checksum, two trailing hex digits
        // could be plain data.
        if (!haveLast || !last.replyWithChecksum || !e.oneRun || !hexDigits(e.text)) return;
        // An error report is not the command's reply. It is passed over and the remembered command
        // stays, so a reply after it is still matched.
        if (dflog::identify(e.text).ident == "#Z") return;
        std::string rest = e.text.substr(0, e.text.size() - 2);
        size_t lastU = rest.rfind('_');
        if (lastU == std::string::npos) return;
        std::string read = rest;
        for (char &c : read)
            if (c == '_') c = opt_.receivedUnderscore;
        unsigned v = static_cast<unsigned>(std::strtoul(e.text.substr(e.text.size() - 2).c_str(), nullptr, 16));
        uint8_t plain = dflog::checksum(read);
        // Reading one '_' the other way changes an XOR checksum by 0x5F ^ 0x0D = 0x52, and two
        // such changes cancel out, so only odd or even can be told. If the default reading gives
        // 0x8A and the log's digits are D8, then 0x8A ^ 0x52 = 0xD8 and one place is switched. If
        // neither reading matches, the default stands.
        if (plain == v || static_cast<uint8_t>(plain ^ ('_' ^ '\r')) != v) return;
        answers_[e.run][e.index + 2 + lastU] = other;  // ESC 'P' come first
    });

    // Runs after the checksum pass so that taken records the byte that will really be sent,
    // corrections included.
    for (size_t r = 0; r < log_.runs.size(); ++r) {
        const dflog::Run &run = log_.runs[r];
        if (run.dir != dflog::Dir::Received) continue;
        for (size_t i = 0; i < run.bytes.size(); ++i) {
            if (run.bytes[i] != '_') continue;
            ReplayAmbiguity a;
            a.dir = dflog::Dir::Received;
            a.at = log_.positionOf(r, i);
            a.taken = answers_[r][i];
            receivedAmb_.push_back(a);
        }
    }
}

// Joins all received runs standing at run_ and leaves run_ on the next sent run or past the end.
// onPcBytes() depends on this: it compares the PC's bytes with whatever run_ points to.
std::string Replay::flushReceived() {
    std::string out;
    while (run_ < log_.runs.size() && log_.runs[run_].dir == dflog::Dir::Received) {
        out += answers_[run_];
        ++run_;
        idx_ = 0;
    }
    return out;
}

// Works once; later calls return nothing. onPcBytes() goes through here too, as otherwise the PC's
// first byte could be compared with a received run.
std::string Replay::start() {
    if (started_) return std::string();
    started_ = true;
    return flushReceived();
}

// run_ and idx_ are left where they are, so they keep naming the expected byte. Past the end there
// is no such byte, and the position just after the last run's final byte is given instead; an
// empty log keeps the default position.
void Replay::fail(int expected, uint8_t got) {
    failed_ = true;
    mismatch_.pcOffset = pc_;
    mismatch_.run = run_;
    mismatch_.index = idx_;
    mismatch_.expected = expected;
    mismatch_.received = got;
    if (run_ < log_.runs.size()) {
        mismatch_.at = log_.positionOf(run_, idx_);
    } else if (!log_.runs.empty()) {
        mismatch_.at = log_.positionOf(log_.runs.size() - 1, log_.runs.back().bytes.size());
    }
}

// Answers earned before a difference are still returned. With a log of sent "AB", received "x",
// sent "C", the input "ABD" returns "x" and fails at offset 2, expecting 'C'.
std::string Replay::onPcBytes(const std::string &in) {
    std::string out = start();
    // Taken as unsigned char so that bytes from 0x80 up compare by value with the log's byte,
    // which is cast the same way.
    for (unsigned char b : in) {
        if (failed_) {
            ++ignored_;
            continue;
        }
        if (run_ >= log_.runs.size()) {
            fail(-1, b);
            continue;
        }
        const dflog::Run &run = log_.runs[run_];
        unsigned char e = static_cast<unsigned char>(run.bytes[idx_]);
        bool ok = e == '_' ? (b == '_' || b == '\r') : b == e;
        if (!ok) {
            fail(e, b);
            continue;
        }
        // Recorded before pc_ is advanced, so pcOffset is the zero-based index of this very byte.
        if (e == '_') {
            ReplayAmbiguity a;
            a.dir = dflog::Dir::Sent;
            a.at = log_.positionOf(run_, idx_);
            a.pcOffset = pc_;
            a.taken = static_cast<char>(b);
            sentAmb_.push_back(a);
        }
        pcRun_ += static_cast<char>(b);
        ++pc_;
        // The answer falls due with the last byte of a sent run, not with the first byte of the
        // next one. pcRun_ is cleared here because report() shows only the run in which the PC
        // differed.
        if (++idx_ == run.bytes.size()) {
            ++run_;
            idx_ = 0;
            pcRun_.clear();
            out += flushReceived();
        }
    }
    return out;
}

// Says only that the PC's side is complete; whether the last answer was taken is for ReplayPty to
// find out. It can turn false again, since one more byte from the PC is a difference.
bool Replay::finished() const { return !failed_ && run_ >= log_.runs.size(); }

// The PC's places come first, then the printer's; the two lists are not merged into log order.
std::vector<ReplayAmbiguity> Replay::ambiguities() const {
    std::vector<ReplayAmbiguity> all = sentAmb_;
    all.insert(all.end(), receivedAmb_.begin(), receivedAmb_.end());
    return all;
}

std::string Replay::report() const {
    std::ostringstream o;
    if (failed_) {
        const ReplayMismatch &m = mismatch_;
        // Here m.run is past the last run, so the log must not be indexed with it as the other
        // branch does.
        if (m.expected < 0) {
            o << "replay: byte " << m.pcOffset << " of the PC, " << byteText(m.received)
              << ", came after the end of the log (" << where(m.at) << ")\n";
        } else {
            const dflog::Run &run = log_.runs[m.run];
            o << "replay: byte " << m.pcOffset << " of the PC differs from the log at " << where(m.at)
              << ": the log has " << byteText(m.expected) << ", the PC sent " << byteText(m.received) << "\n";
            o << "  the log:  " << shown(run.bytes) << " (from " << where(run.at) << ")\n";
            o << "  the PC:   " << shown(pcRun_) << " and then " << byteText(m.received) << "\n";
        }
        o << "  the replay answers nothing more";
        if (ignored_) o << "; " << ignored_ << " later byte" << (ignored_ == 1 ? "" : "s") << " of the PC ignored";
        o << "\n";
    } else if (finished()) {
        o << "replay: the PC sent all " << pc_ << " bytes of the log and got every answer\n";
    } else {
        // Neither failed nor finished means run_ is still a valid index.
        const dflog::Run &run = log_.runs[run_];
        o << "replay: the PC has sent " << pc_ << " of the log's " << logSent_ << " bytes; the log goes on at "
          << where(log_.positionOf(run_, idx_)) << " with " << shown(run.bytes.substr(idx_)) << "\n";
    }

    // Counted from the log itself, because sentAmb_ holds only the places the PC has reached so
    // far.
    size_t sentTotal = 0;
    for (const dflog::Run &r : log_.runs)
        if (r.dir == dflog::Dir::Sent)
            for (char c : r.bytes) sentTotal += c == '_';
    if (sentTotal + receivedAmb_.size() == 0) return o.str();
    o << "the log is ambiguous where it holds '_' (CR is written so): " << sentTotal << " place"
      << (sentTotal == 1 ? "" : "s") << " on the PC's side (" << sentAmb_.size() << " reached), "
      << receivedAmb_.size() << " on the printer's\n";
    auto list = [&](const std::vector<ReplayAmbiguity> &v, const char *what) {
        for (size_t i = 0; i < v.size() && i < kListed; ++i) {
            const ReplayAmbiguity &a = v[i];
            o << "  " << where(a.at) << ": " << what << (a.taken == '\r' ? "CR" : "'_'");
            if (a.dir == dflog::Dir::Sent) o << " (its byte " << a.pcOffset << ")";
            o << "\n";
        }
        if (v.size() > kListed) o << "  ... and " << (v.size() - kListed) << " more\n";
    };
    list(sentAmb_, "the PC sent ");
    list(receivedAmb_, "replayed as ");
    return o.str();
}

// ---------------------------------------------------------------- pty

namespace {

// After the last write the input queue of the pty is trusted to be empty only
// this much later: the kernel moves written bytes into it a moment after.
constexpr std::chrono::milliseconds kSettle{100};
// How often the input queue is looked at while the last answer drains.
constexpr int kDrainPollMs = 10;

}  // namespace

// State shared by the serving thread and the owner's calls. mu guards replay, out, reported and
// over; the descriptors are set before the thread starts and closed after it has ended.
struct ReplayPty::Impl {
    using Clock = std::chrono::steady_clock;

    // Held by reference, so the Replay must outlive this object.
    Replay &replay;
    int master = -1, slave = -1;
    // stop() writes a byte here to wake a poll() that may be waiting without a timeout.
    int wake[2] = {-1, -1};
    int overPipe[2] = {-1, -1};  // readable once the replay is over
    std::string device;
    mutable std::mutex mu;
    mutable std::condition_variable overCv;
    std::string out;  // answers not yet written
    std::function<void(const std::string &)> onMismatch;
    bool reported = false;
    bool over = false;               // under mu
    Clock::time_point lastWrite;     // of an answer to the master
    Clock::time_point playedOutAt;   // when the PC had sent the whole log
    bool playedOut = false;
    std::atomic<bool> running{false};
    std::thread thread;

    explicit Impl(Replay &r) : replay(r) {}
    ~Impl() {
        for (int fd : {master, slave, wake[0], wake[1], overPipe[0], overPipe[1]})
            if (fd >= 0) close(fd);
    }
    void loop();
    // Under mu: whether the replay is over now; -1 or the poll timeout until
    // it should be looked at again.
    bool checkOver(int &timeoutMs);
    void writeOut();
};

// If a step here throws, ~ReplayPty does not run, but impl_ is already built and its destructor
// closes whatever was opened so far.
ReplayPty::ReplayPty(Replay &replay) : impl_(new Impl(replay)) {
    RawPty pty = openRawPty("dfsim --replay");
    impl_->master = pty.master;
    impl_->slave = pty.slave;
    impl_->device = pty.device;
    // Non-blocking is needed for the wake pipe: loop() reads it until nothing is left, and a
    // blocking read would hang there.
    if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(impl_->overPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
}

// The thread must be joined before Impl goes: it uses Impl's descriptors and mutex, and destroying
// a joinable std::thread terminates the program.
ReplayPty::~ReplayPty() { stop(); }

void ReplayPty::onMismatch(std::function<void(const std::string &)> f) { impl_->onMismatch = std::move(f); }

const std::string &ReplayPty::device() const { return impl_->device; }

void ReplayPty::start() {
    if (impl_->running.exchange(true)) return;
    impl_->thread = std::thread([this] { impl_->loop(); });
}

// The exchange lets only one caller go on to the join. running stays true when loop() ends by
// itself at the end of the replay, so a later stop() still joins the thread.
void ReplayPty::stop() {
    if (!impl_->running.exchange(false)) return;
    char c = 0;
    ssize_t n = write(impl_->wake[1], &c, 1);
    (void)n;
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool ReplayPty::failed() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->replay.failed();
}

bool ReplayPty::finished() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->replay.finished();
}

std::string ReplayPty::report() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->replay.report();
}

bool ReplayPty::over() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->over;
}

// over is set under mu, so the notification cannot slip in between the check and the wait,
// although it is sent after mu is released.
bool ReplayPty::waitOver(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    return impl_->overCv.wait_for(lk, bound, [this] { return impl_->over; });
}

// Nothing here reads the byte that loop() writes, so the descriptor stays readable. Callers should
// only poll it; reading would take the signal away from others.
int ReplayPty::overFd() const { return impl_->overPipe[0]; }

// Called with mu held. The master is non-blocking, so this does not stall; what a short or failed
// write leaves over stays in out for a later round.
void ReplayPty::Impl::writeOut() {
    if (out.empty()) return;
    ssize_t n = write(master, out.data(), out.size());
    if (n > 0) {
        out.erase(0, static_cast<size_t>(n));
        lastWrite = Clock::now();
    }
}

bool ReplayPty::Impl::checkOver(int &timeoutMs) {
    timeoutMs = -1;
    // A difference ends the replay at once, whatever is still unsent.
    if (replay.failed()) return true;
    if (!replay.finished()) return false;
    const Clock::time_point now = Clock::now();
    // The time for draining starts when the log is first seen as finished, even if part of the
    // last answer is still in out.
    if (!playedOut) {
        playedOut = true;
        playedOutAt = now;
    }
    if (now - playedOutAt >= kDrainBound) return true;  // a PC that does not read: do not wait for ever
    int queued = 0;
    // The answer counts as taken when nothing is left to write, the last write has settled and the
    // slave's input queue is empty. Without the settle time, a queue looked at just after the
    // write could seem empty before the bytes had arrived in it.
    if (out.empty() && now - lastWrite >= kSettle && ioctl(slave, TIOCINQ, &queued) == 0 && queued == 0)
        return true;
    // The PC reading its input does not wake poll() on the master side, so the queue has to be
    // looked at again by timer.
    timeoutMs = kDrainPollMs;
    return false;
}

void ReplayPty::Impl::loop() {
    char buf[512];
    int timeoutMs = -1;
    while (running.load()) {
        bool wantOut;
        {
            std::lock_guard<std::mutex> lk(mu);
            wantOut = !out.empty();
        }
        pollfd fds[2] = {{master, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            while (read(wake[0], buf, sizeof buf) > 0) {
            }
        }
        std::string mismatchReport;
        bool ended = false;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (fds[0].revents & POLLIN) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) out += replay.onPcBytes(std::string(buf, static_cast<size_t>(n)));
            } else if (fds[0].revents & (POLLHUP | POLLERR)) {
                // cannot happen while the slave is held open; do not spin if it does
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fds[0].revents & POLLOUT || !wantOut || replay.failed()) writeOut();
            if (replay.failed() && !reported) {
                reported = true;
                mismatchReport = replay.report();
            }
            ended = checkOver(timeoutMs);
            if (ended) {
                // the pipe first: whoever sees over() true finds it readable
                char c = 0;
                ssize_t n = write(overPipe[1], &c, 1);
                (void)n;
                over = true;
            }
        }
        if (!mismatchReport.empty() && onMismatch) onMismatch(mismatchReport);
        if (ended) {
            // the answers due before a difference have had their one write
            overCv.notify_all();
            return;
        }
    }
}

// ---------------------------------------------------------------- program

int runReplay(const std::string &logPath, const std::function<bool(const std::string &)> &ready,
              const sigset_t &stop) {
    dflog::Log log;
    std::string error;
    // The log is read with the stopping signals let through (no thread of
    // the replay runs yet): standard input that gives nothing does not keep
    // a SIGTERM or SIGINT waiting.
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    const bool read = dflog::readLogFile(logPath, log, error);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (!read) {
        std::fprintf(stderr, "dfsim: %s\n", error.c_str());
        return 2;
    }
    size_t fromPc = 0, toPc = 0;
    for (const dflog::Run &r : log.runs) (r.dir == dflog::Dir::Sent ? fromPc : toPc) += r.bytes.size();
    std::fprintf(stderr, "replay: %s: %zu bytes expected from the PC, %zu to answer\n", logPath.c_str(), fromPc,
                 toPc);
    for (const std::string &n : log.notes) std::fprintf(stderr, "replay: note: %s\n", n.c_str());

    try {
        Replay replay(std::move(log));
        std::unique_ptr<ReplayPty> pty(new ReplayPty(replay));
        if (!ready(pty->device())) return 1;
        int sigs = signalfd(-1, &stop, SFD_CLOEXEC);
        if (sigs < 0) throw std::runtime_error(std::string("cannot wait for signals: ") + std::strerror(errno));
        pty->start();
        // the end of the replay, or a signal
        pollfd fds[2] = {{pty->overFd(), POLLIN, 0}, {sigs, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        close(sigs);
        // the PC sees its device go away before the report is written
        pty.reset();
        std::fputs(replay.report().c_str(), stderr);
        return replay.finished() ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dfsim: %s\n", e.what());
        return 1;
    }
}

}  // namespace dfsim
