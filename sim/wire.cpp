// wire.cpp - the printer's side of the line: the pty, the thread that reads
// and answers, sequence framing, status bytes, XON/XOFF, pacing and the
// scripted faults. What a command does is the model's business (model.cpp).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <map>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "command.h"
#include "model.h"
#include "sim.h"

namespace dfsim {

namespace {

constexpr uint8_t ENQ = 0x05, DLE = 0x10, ESC = 0x1B, XON = 0x11, XOFF = 0x13;
constexpr size_t kInputBuffer = 256;   // the printer's input buffer
constexpr size_t kXoffAt = kInputBuffer - 32;  // room left for what is already on the way
constexpr size_t kXonAt = 64;
constexpr size_t kLongestSequence = 65536;  // longer ones are dropped whole

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string visible(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, c == '\r' ? "\\r" : "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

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

}  // namespace

struct Simulator::Impl {
    Options opt;
    int master = -1, slave = -1, wake = -1;
    std::string dev;
    std::thread thread;
    std::atomic<bool> running{false};

    mutable std::mutex mu;  // everything below
    mutable std::condition_variable cv;

    std::unique_ptr<Model> model;

    // record
    std::vector<RxByte> rx;
    std::vector<SeqIn> seqs;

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

    // output, paced
    std::string out;
    Clock::time_point nextByteAt;

    // printing
    std::deque<Pending> pending;
    size_t pendingBytes = 0;
    Clock::time_point busyUntil;
    bool xoffSent = false;

    void log(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    void wakeThread() const {
        uint64_t one = 1;
        ssize_t r = write(wake, &one, sizeof one);
        (void)r;
    }

    // ---- output ----
    void send(const std::string &bytes) { out += bytes; }
    void sendAnswer(const std::string &bytes) {
        if (!garbage.empty()) send(garbage);
        send(bytes);
    }
    void sendSeq(const std::string &text) {
        log("-> %s", visible(text).c_str());
        sendAnswer(frame(text));
    }
    void sendFront(uint8_t c) { out.insert(out.begin(), static_cast<char>(c)); }
    void flushOutput();
    int pollTimeoutNs() const;

    // ---- input ----
    void onBytes(const uint8_t *p, size_t n);
    void onByte(uint8_t c, Clock::time_point at);
    void outsideByte(uint8_t c);
    void onSequence(const std::string &raw);
    void answerEnq();
    void answerDle();
    void execute(const SeqIn &s);
    bool busy() const { return Clock::now() < busyUntil || !pending.empty(); }
    void runPending();
    void updateFlow();

    void loop();
};

void Simulator::Impl::log(const char *fmt, ...) const {
    if (!opt.verbose) return;
    va_list ap;
    va_start(ap, fmt);
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "dfsim: %s\n", line);
}

// ---------------------------------------------------------------- output

void Simulator::Impl::flushOutput() {
    while (!out.empty()) {
        size_t n = out.size();
        Clock::time_point now = Clock::now();
        if (opt.baud > 0) {
            // one character every 10/baud seconds, on a fixed schedule
            if (nextByteAt < now - std::chrono::milliseconds(1)) nextByteAt = now;
            if (now < nextByteAt) return;
            n = 1;
        }
        ssize_t w = write(master, out.data(), n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: the pty is full, poll for POLLOUT
        }
        out.erase(0, static_cast<size_t>(w));
        if (opt.baud > 0)
            nextByteAt += std::chrono::nanoseconds(10000000000LL / opt.baud) * w;
    }
}

// Nanoseconds until something is due (-1: nothing, wait for input).
int Simulator::Impl::pollTimeoutNs() const {
    Clock::time_point now = Clock::now();
    Clock::time_point due = Clock::time_point::max();
    if (!out.empty() && opt.baud > 0) due = std::max(nextByteAt, now);
    if (!pending.empty()) due = std::min(due, std::max(busyUntil, now));
    if (due == Clock::time_point::max()) return -1;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
    return static_cast<int>(std::min<long long>(ns, 500000000));
}

// ---------------------------------------------------------------- input

void Simulator::Impl::onBytes(const uint8_t *p, size_t n) {
    Clock::time_point at = Clock::now();
    for (size_t i = 0; i < n; ++i) onByte(p[i], at);
    cv.notify_all();
}

void Simulator::Impl::onByte(uint8_t c, Clock::time_point at) {
    rx.push_back(RxByte{c, at});
    if (inSeq) {
        if (esc) {
            esc = false;
            if (c == '\\') {
                inSeq = false;
                if (tooLong)
                    log("sequence longer than %zu characters dropped", kLongestSequence);
                else
                    onSequence(buf);
                buf.clear();
            } else if (c == 'P') {
                log("broken sequence dropped: %s", visible(buf).c_str());
                buf.clear();  // ESC 'P' again: a new sequence starts
                tooLong = false;
            } else {
                log("broken sequence dropped: %s", visible(buf).c_str());
                inSeq = false;
                buf.clear();
                outsideByte(c);
            }
        } else if (c == ESC) {
            esc = true;
        } else if (buf.size() < kLongestSequence) {
            buf += static_cast<char>(c);
        } else {
            tooLong = true;
        }
        updateFlow();
        return;
    }
    if (esc) {
        esc = false;
        if (c == 'P') {
            inSeq = true;
            tooLong = false;
            buf.clear();
            return;
        }
    }
    outsideByte(c);
}

void Simulator::Impl::outsideByte(uint8_t c) {
    if (c == ESC) {
        esc = true;
    } else if (c == ENQ) {
        if (silent) return;
        if (!pending.empty()) {
            // asked after a command that waits to be executed: answered after it
            pending.push_back(Pending{true, SeqIn()});
        } else {
            answerEnq();
        }
    } else if (c == DLE) {
        if (!silent) answerDle();
    }
    // BEL and anything else outside a sequence: nothing to do
}

void Simulator::Impl::answerEnq() {
    uint8_t s;
    if (enqStatus >= 0) {
        s = static_cast<uint8_t>(enqStatus);
    } else {
        s = 0x60;
        if (model->lastExecuted()) s |= 0x04;
        if (model->receiptOpen()) s |= 0x02;
    }
    log("ENQ -> 0x%02X", s);
    sendAnswer(std::string(1, static_cast<char>(s)));
}

void Simulator::Impl::answerDle() {
    uint8_t s = dleDefault;
    if (!dleQueue.empty()) {
        s = dleQueue.front();
        dleQueue.pop_front();
    }
    log("DLE -> 0x%02X", s);
    sendAnswer(std::string(1, static_cast<char>(s)));
}

void Simulator::Impl::onSequence(const std::string &raw) {
    SeqIn s;
    s.raw = raw;
    s.text = raw;
    s.at = Clock::now();
    if (raw.size() >= 2 && isHex(raw[raw.size() - 2]) && isHex(raw[raw.size() - 1])) {
        std::string body = raw.substr(0, raw.size() - 2);
        unsigned v = static_cast<unsigned>(std::stoul(raw.substr(raw.size() - 2), nullptr, 16));
        if (v == checksum(body)) {
            s.hasChecksum = true;
            s.text = body;
        }
    }
    seqs.push_back(s);
    log("<- %s%s", visible(s.text).c_str(), s.hasChecksum ? " (checksum ok)" : "");
    if (silent) return;
    if (silentAfter == 0) {
        silent = true;
        log("silent from now on");
        return;
    }
    if (busy()) {
        pending.push_back(Pending{false, s});
        pendingBytes += raw.size() + 4;
        updateFlow();
        return;
    }
    execute(s);
}

void Simulator::Impl::execute(const SeqIn &s) {
    const std::string ident = identOf(s.text);
    auto takeScripted = [&](std::vector<Scripted> &list, Scripted &found) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->ident == ident) {
                found = *it;
                list.erase(it);
                return true;
            }
        }
        return false;
    };

    Outcome o;
    Scripted fail;
    bool refused = takeScripted(failNext, fail);
    auto always = failAlways.find(ident);
    if (!refused && always != failAlways.end()) {
        fail.error = always->second;
        refused = true;
    }
    if (refused) {
        model->refuse(fail.error);
        o.error = fail.error;
        o.hasReply = Model::hasReply(s.text);
    } else {
        o = model->execute(s.text);
    }

    if (o.error != kExecuted) log("refused with error %d", o.error);
    const int mode = model->sermMode();
    const bool modeCommand = ident == "#e";  // confirmed by ENQ, never by a report
    const bool reports = mode >= 2 && !modeCommand && !noErrorReport;
    Scripted report;
    const std::string reportText =
        takeScripted(reportNext, report) ? report.text : std::to_string(o.error) + "#Z";

    Scripted scripted;
    if (takeScripted(replyNext, scripted)) {
        std::string t = scripted.text;
        char d[3];
        switch (scripted.chk) {
        case ReplyChecksum::None: break;
        case ReplyChecksum::Upper: t = withChecksum(t); break;
        case ReplyChecksum::Lower:
            std::snprintf(d, sizeof d, "%02x", checksum(t));
            t += d;
            break;
        case ReplyChecksum::Wrong:
            std::snprintf(d, sizeof d, "%02X", checksum(t) ^ 0x5A);
            t += d;
            break;
        }
        sendSeq(t);
        if (reports) sendSeq(reportText);
    } else if (o.hasReply && o.error != kExecuted) {
        // a failed query: its error number in place of the reply; in modes 0
        // and 1 the same text stands as the reply, so the PC is not left waiting
        if (reports || mode < 2) sendSeq(reportText);
    } else {
        if (o.hasReply) {
            std::string t = o.replyChecksum ? withChecksum(o.reply) : o.reply;
            if (std::find(badChecksum.begin(), badChecksum.end(), ident) != badChecksum.end()) {
                char d[3];
                std::snprintf(d, sizeof d, "%02X", checksum(o.reply) ^ 0x5A);
                t = o.reply + d;
            }
            sendSeq(t);
        }
        if (reports) sendSeq(reportText);
    }

    if (silentAfter > 0 && --silentAfter == 0) {
        silent = true;
        log("silent from now on");
    }
    if (o.printedLines > 0 && opt.printLinesPerSecond > 0) {
        auto t = std::chrono::duration<double>(o.printedLines / opt.printLinesPerSecond);
        busyUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(t);
    }
}

void Simulator::Impl::runPending() {
    while (!pending.empty() && Clock::now() >= busyUntil && !silent) {
        Pending p = pending.front();
        pending.pop_front();
        if (p.enq) {
            answerEnq();
        } else {
            pendingBytes -= std::min(pendingBytes, p.seq.raw.size() + 4);
            execute(p.seq);
        }
        updateFlow();
    }
}

void Simulator::Impl::updateFlow() {
    size_t held = busy() ? pendingBytes + (inSeq ? buf.size() + 2 : 0) : 0;
    if (!xoffSent && held >= kXoffAt) {
        xoffSent = true;
        log("input buffer full: XOFF");
        sendFront(XOFF);
    } else if (xoffSent && held <= kXonAt) {
        xoffSent = false;
        log("input buffer has room: XON");
        send(std::string(1, static_cast<char>(XON)));
    }
}

// ---------------------------------------------------------------- thread

void Simulator::Impl::loop() {
    uint8_t in[512];
    while (running.load()) {
        int timeoutNs;
        bool wantOut;
        {
            std::lock_guard<std::mutex> lk(mu);
            timeoutNs = pollTimeoutNs();
            wantOut = !out.empty() && (opt.baud == 0 || Clock::now() >= nextByteAt);
        }
        pollfd fds[2] = {{master, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0},
                         {wake, POLLIN, 0}};
        timespec ts{0, 0};
        if (timeoutNs >= 0) ts.tv_nsec = timeoutNs;
        int r = ppoll(fds, 2, timeoutNs >= 0 ? &ts : nullptr, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            ssize_t n = read(wake, &v, sizeof v);
            (void)n;
        }
        std::lock_guard<std::mutex> lk(mu);
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(master, in, sizeof in);
            if (n > 0) onBytes(in, static_cast<size_t>(n));
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // cannot happen while we hold the slave open; do not spin if it does
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        runPending();
        flushOutput();
    }
}

// ---------------------------------------------------------------- the class

Simulator::Simulator(const Options &opt) : impl_(new Impl) {
    Impl &d = *impl_;
    d.opt = opt;
    d.model.reset(new Model(opt));
    char name[128] = {};
    if (openpty(&d.master, &d.slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("dfsim: cannot open a pseudo-terminal: ") + strerror(errno));
    d.dev = name;
    // Raw at once: master and slave share this termios, and nothing the
    // printer writes before the PC opens the slave may be echoed or translated.
    termios t;
    tcgetattr(d.slave, &t);
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(d.slave, TCSANOW, &t);
    fcntl(d.master, F_SETFL, fcntl(d.master, F_GETFL) | O_NONBLOCK);
    fcntl(d.master, F_SETFD, FD_CLOEXEC);
    fcntl(d.slave, F_SETFD, FD_CLOEXEC);
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d.nextByteAt = Clock::now();
    d.busyUntil = Clock::now();
}

Simulator::~Simulator() {
    stop();
    Impl &d = *impl_;
    if (d.master >= 0) close(d.master);
    if (d.slave >= 0) close(d.slave);
    if (d.wake >= 0) close(d.wake);
}

void Simulator::start() {
    if (impl_->running.exchange(true)) return;
    impl_->thread = std::thread([this] { impl_->loop(); });
}

void Simulator::stop() {
    if (!impl_->running.exchange(false)) return;
    impl_->wakeThread();
    if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string &Simulator::device() const { return impl_->dev; }

std::string Simulator::received() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::string s;
    for (const RxByte &b : impl_->rx) s += static_cast<char>(b.value);
    return s;
}

std::vector<RxByte> Simulator::receivedWithTimes() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->rx;
}

std::vector<SeqIn> Simulator::sequences() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->seqs;
}

std::vector<std::string> Simulator::texts() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<std::string> t;
    for (const SeqIn &s : impl_->seqs) t.push_back(s.text);
    return t;
}

size_t Simulator::countOf(uint8_t byte) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return static_cast<size_t>(std::count_if(impl_->rx.begin(), impl_->rx.end(),
                                             [byte](const RxByte &b) { return b.value == byte; }));
}

void Simulator::clearRecord() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->rx.clear();
    impl_->seqs.clear();
}

bool Simulator::waitSequences(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->seqs.size() >= n; });
}

bool Simulator::waitBytes(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->rx.size() >= n; });
}

void Simulator::setEnqStatus(int status) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->enqStatus = status;
}

void Simulator::queueDleAnswers(const std::vector<uint8_t> &answers) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->dleQueue.insert(impl_->dleQueue.end(), answers.begin(), answers.end());
}

void Simulator::setDleDefault(uint8_t status) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->dleDefault = status;
}

void Simulator::setSilent(bool silent) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->silent = silent;
    if (!silent) impl_->silentAfter = -1;
}

void Simulator::silentAfterCommands(int n) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->silentAfter = n;
    if (n == 0) impl_->silent = true;
    if (n < 0) impl_->silent = false;
}

void Simulator::setNoErrorReport(bool on) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->noErrorReport = on;
}

void Simulator::holdXoff() {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->sendFront(XOFF);
    }
    impl_->wakeThread();
}

void Simulator::releaseXon() {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->sendFront(XON);
    }
    impl_->wakeThread();
}

void Simulator::sendRaw(const std::string &bytes) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->send(bytes);
    }
    impl_->wakeThread();
}

void Simulator::setGarbageBetween(const std::string &bytes) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->garbage = bytes;
}

void Simulator::failNext(const std::string &ident, int errorNumber) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->failNext.push_back(Scripted{ident, errorNumber, std::string(), ReplyChecksum::None});
}

void Simulator::failAlways(const std::string &ident, int errorNumber) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (errorNumber == 0)
        impl_->failAlways.erase(ident);
    else
        impl_->failAlways[ident] = errorNumber;
}

void Simulator::replyNext(const std::string &ident, const std::string &replyText, ReplyChecksum chk) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->replyNext.push_back(Scripted{ident, 0, replyText, chk});
}

void Simulator::errorReportNext(const std::string &ident, const std::string &reportText) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->reportNext.push_back(Scripted{ident, 0, reportText, ReplyChecksum::None});
}

void Simulator::badChecksumAlways(const std::string &ident, bool on) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto &v = impl_->badChecksum;
    v.erase(std::remove(v.begin(), v.end(), ident), v.end());
    if (on) v.push_back(ident);
}

Model &Simulator::model() { return *impl_->model; }

int Simulator::sermMode() const { return impl_->model->sermMode(); }

std::string Simulator::paper() const { return impl_->model->paper(); }

std::string Simulator::display() const { return impl_->model->display(); }

}  // namespace dfsim
