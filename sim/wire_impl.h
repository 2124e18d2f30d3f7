// wire_impl.h - the state of the printer's side of the line, shared by
// wire.cpp (the thread: framing, status bytes, answers, flow, pace, the TCP
// connection; and the step that the thread and a stepped printer's host both
// run) and simulator.cpp (the pty, the listening socket or the descriptor
// served, and the public calls). Not part of the interface.
#pragma once

#ifdef _WIN32
#include "win_compat.h"
#else
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "net.h"
#include "record.h"
#include "sim.h"

namespace dfsim {

constexpr uint8_t ENQ = 0x05, DLE = 0x10, ESC = 0x1B, XON = 0x11, XOFF = 0x13;
constexpr size_t kInputBuffer = 256;   // the printer's input buffer
constexpr size_t kXoffAt = kInputBuffer - 32;  // room left for what is already on the way
constexpr size_t kXonAt = 64;
constexpr size_t kLongestSequence = 65536;  // longer ones are dropped whole

struct Scripted {
    std::string ident;
    int error = 0;
    std::string text;
    ReplyChecksum chk = ReplyChecksum::None;
};

// Something the PC sent that waits while the printer is busy printing.
struct Pending {
    bool enq = false;
    SeqIn seq;
};

// Everything the printer's thread and the public calls share; `mu` guards
// all of it but the descriptors and `running`.
struct Simulator::Impl {
    Options opt;
    int master = -1, slave = -1, wake = -1;  // the pty (none on TCP)
    std::unique_ptr<TcpListener> tcp;        // with Options::tcpListen
    bool served = false;                     // Options::serveFd: io is that descriptor
    std::string dev;
    std::thread thread;
    std::atomic<bool> running{false};

    mutable std::mutex mu;  // everything below
    mutable std::condition_variable cv;

    // The descriptor the printer reads and writes: the pty's master, or the
    // TCP connection (-1 while none). On TCP one connection at a time: the
    // next is accepted when it has ended.
    int io = -1;
    bool dropRequested = false;  // dropConnection(): end it, read nothing more from it
    bool refusing = false;       // refuseConnections(): nothing listens
    unsigned requests = 0, requestsDone = 0;  // listening changes asked for / carried out

    std::unique_ptr<Model> model;

    // record
    std::vector<RxByte> rx;
    std::vector<SeqIn> seqs;
    size_t rxCount = 0, seqCount = 0;  // since the last clearRecord, what recordLimit dropped included

    // framing
    bool inSeq = false, esc = false, tooLong = false;
    std::string buf;

    // status bytes
    int enqStatus = -1;
    std::deque<uint8_t> dleQueue;
    uint8_t dleDefault = 0x74;

    // faults
    bool silent = false;
    int silentAfter = -1;
    bool noErrorReport = false;
    std::string garbage;
    std::vector<Scripted> failNext, replyNext, reportNext;
    std::map<std::string, int> failAlways;
    std::vector<std::string> badChecksum;

    // lost answers and power cuts (the exactly-once tests)
    double loseP = 0;             // loseAnswers(): the chance a command's answer is lost
    std::mt19937_64 loseRng;
    bool loseEnq = false;         // the ENQ status after the last command is the answer lost
    bool off = false;             // the power is cut
    bool xoffAtCut = false;       // the PC was held by XOFF when it went
    uint64_t powerGen = 0;        // one more for each cut: a power-on scheduled for an earlier one is void
    int cutEvery = 0;             // powerCutEvery(): commands between cuts on average (0 none)
    Clock::duration cutFor{};
    std::mt19937_64 cutRng;
    long untilCut = 0;            // commands left before the next cut
    FaultCounts faults;

    // output, paced
    std::string out;
    Clock::time_point nextByteAt;
    // Options::paceInput: what has been read, each character with the time
    // it has come by on the paced line, taken in by takeInDue().
    std::deque<std::pair<uint8_t, Clock::time_point>> inQ;
    Clock::time_point inAt;  // when the last character read has come
    bool pacesInput() const { return opt.baud > 0 && opt.paceInput && !opt.stepped; }
    void takeInDue(Clock::time_point aNow);
    bool outInSeq = false;  // the front of out is inside a sequence (between ESC 'P' and ESC '\')
    std::string delivered;  // stepped: sent, not yet taken by the host

    // the printer's clock when stepped (Options::stepped)
    Clock::time_point stepNow{};
    // after(): actions by the time they are due
    std::multimap<Clock::time_point, std::function<void()>> actions;

    // printing
    std::deque<Pending> pending;
    size_t pendingBytes = 0;
    Clock::time_point busyUntil;
    bool xoffSent = false;

    void log(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    // The printer's time: the monotonic clock, or the host's when stepped.
    Clock::time_point now() const { return opt.stepped ? stepNow : Clock::now(); }
    // Whether there is a PC to send to (a stepped printer always has its host).
    bool connected() const { return opt.stepped || io >= 0; }
    void wakeThread() const {
#ifdef _WIN32
        DfWinWakeSend(wake);  // a socket on Windows (win_compat.h)
#else
        uint64_t one = 1;
        ssize_t r = write(wake, &one, sizeof one);
        (void)r;
#endif
    }

    // ---- output ----
    void send(const std::string &bytes) {
        startPace();
        out += bytes;
    }
    void sendAnswer(const std::string &bytes) {
        if (!garbage.empty()) send(garbage);
        send(bytes);
    }
    void sendSeq(const std::string &text);
    void sendFront(uint8_t c) {
        startPace();
        out.insert(out.begin(), static_cast<char>(c));
    }
    // A printer that sends in runs: output after a quiet line (the
    // schedule more than a millisecond behind) starts the schedule now.
    void startPace() {
        if (!inRuns() || !out.empty()) return;
        Clock::time_point t = now();
        if (nextByteAt < t - std::chrono::milliseconds(1)) nextByteAt = t;
    }
    void flushOutput();
    // Whether what is sent goes in runs (Options::paceInRuns, threaded, paced).
    bool inRuns() const { return opt.baud > 0 && opt.paceInRuns && !opt.stepped; }
    // The threaded printer on a paced line: how many characters from the
    // front of out leave in one write, at the time the last of them is due
    // (paceGroup), and the characters that have left taken off out.
    size_t paceGroup() const;
    Clock::time_point outputDue(Clock::time_point aNow) const;  // when the next run is due (baud > 0)
    void takeOut(size_t n);
    // When something is next due after a step at aNow (max: nothing); with
    // aOutput false, a paced character is not counted (sendDueBy's).
    Clock::time_point nextDue(Clock::time_point aNow, bool aOutput = true) const;
    // Stepped: the paced characters due by aUntil leave in one go, each
    // counted at its own time.
    void sendDueBy(Clock::time_point aUntil);
    int pollTimeoutNs() const;
    // Everything due at the printer's time now: the scheduled actions (run
    // with lk unlocked), the commands that waited for the printing, the flow
    // control, the characters due to leave. lk holds mu.
    void step(std::unique_lock<std::mutex> &lk);

    // ---- the TCP connection ----
    void acceptConnection();
    void endConnection(const char *why);
    void applyRequests();  // a drop, refusing or listening again

    // ---- input ----
    void onBytes(const uint8_t *p, size_t n);
    void onByte(uint8_t c, Clock::time_point at);
    void outsideByte(uint8_t c);
    void onSequence(const std::string &raw);
    void answerEnq();
    void answerDle();
    void execute(const SeqIn &s);
    bool draw(std::mt19937_64 &rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    void loseAnswer(std::vector<std::string> &answer);  // what of a command's answer is lost
    void powerOff(Clock::duration offFor);
    void powerBack();
    void drawNextCut() {
        untilCut = std::uniform_int_distribution<long>(1, 2L * cutEvery - 1)(cutRng);
    }
    bool busy() const { return now() < busyUntil || !pending.empty(); }
    void runPending();
    void updateFlow();

    void loop();
};

}  // namespace dfsim
