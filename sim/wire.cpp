// wire.cpp - the printer's side of the line: the thread that reads and
// answers, sequence framing, status bytes, XON/XOFF, pacing and the scripted
// faults, on a pty, on one TCP connection at a time or on a descriptor it
// serves. The step that runs what is due (step()) is the same for the thread
// and for a stepped printer, whose host calls feed() and advance() on its own
// clock instead. What a command does is the model's business (model.cpp).
#include <errno.h>
#ifdef _WIN32
// Windows: the PC's side is a socket (a TCP connection or the sim: line's
// pair), the wake-up one too; poll is Winsock's
#include "win_compat.h"
#else
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "wire_impl.h"

namespace dfsim {

namespace {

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

}  // namespace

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

void Simulator::Impl::sendSeq(const std::string &text) {
    log("-> %s", visible(text).c_str());
    sendAnswer(frame(text));
}

// With Options::paceInRuns a paced line's characters leave in runs, each
// written when its last character is due: no character is earlier than its
// line time, and the end of every sequence, which is what the PC waits for,
// is exactly on it; the characters before it in the run are late by up to
// kPaceGroup - 1 character times, as a USB adapter hands on what came in one
// go (a serial line behind, which paces again, then makes the answer that
// much later: that is why it is not the default). A run ends with a
// sequence's ESC '\', before and after a flow byte (XON and XOFF go alone,
// at once), with a byte between sequences (a status byte goes alone), or at
// kPaceGroup characters. One write, and one wake-up of the printer and of
// the PC, for a whole short answer instead of one per character.
constexpr size_t kPaceGroup = 16;

size_t Simulator::Impl::paceGroup() const {
    const size_t limit = std::min(out.size(), kPaceGroup);
    bool seq = outInSeq;
    for (size_t i = 0; i < limit; ++i) {
        const uint8_t c = static_cast<uint8_t>(out[i]);
        if (c == XON || c == XOFF) return i == 0 ? 1 : i;
        const uint8_t next = i + 1 < out.size() ? static_cast<uint8_t>(out[i + 1]) : 0;
        if (c == ESC && next == 'P') {
            seq = true;
            ++i;
            continue;
        }
        if (!seq) return i + 1;  // between sequences: this byte ends the run
        if (c == ESC && next == '\\') return std::min(i + 2, limit);
    }
    return limit;
}

Clock::time_point Simulator::Impl::outputDue(Clock::time_point aNow) const {
    Clock::time_point at = nextByteAt;
    // in runs, a run is written when its last character is due
    if (inRuns()) at += std::chrono::nanoseconds(10000000000LL / opt.baud) * static_cast<long>(paceGroup() - 1);
    return std::max(at, aNow);
}

void Simulator::Impl::takeOut(size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (out[i] != static_cast<char>(ESC) || i + 1 >= out.size()) continue;
        if (out[i + 1] == 'P') outInSeq = true;
        if (out[i + 1] == '\\') outInSeq = false;
    }
    out.erase(0, n);
}

void Simulator::Impl::flushOutput() {
    // with no connection it waits for the next, as it would in the pty
    while (connected() && !out.empty()) {
        size_t n = out.size();
        Clock::time_point t = now();
        if (opt.baud > 0 && !inRuns()) {
            // one character every 10/baud seconds, on a fixed schedule
            if (nextByteAt < t - std::chrono::milliseconds(1)) nextByteAt = t;
            if (t < nextByteAt) return;
            n = 1;
        } else if (opt.baud > 0) {
            // the same schedule, a run at the time of its last character (a
            // line that had nothing to send starts it again: send())
            n = paceGroup();
            const auto before = std::chrono::nanoseconds(10000000000LL / opt.baud) * static_cast<long>(n - 1);
            if (nextByteAt + before < t - std::chrono::milliseconds(1)) nextByteAt = t - before;  // the thread was late
            if (t < nextByteAt + before) return;
        }
        ssize_t w;
        if (opt.stepped) {
            delivered.append(out, 0, n);  // the host takes it
            w = static_cast<ssize_t>(n);
        } else {
            // a PC that has gone must give EPIPE, not a SIGPIPE that ends the process
#ifdef _WIN32
            w = ::send((SOCKET)io, out.data(), (int)n, 0);
            if (w < 0) DfWinSockErrno();
#else
            w = tcp || served ? ::send(io, out.data(), n, MSG_NOSIGNAL) : write(io, out.data(), n);
#endif
        }
        if (w < 0) {
            if (errno == EINTR) continue;
            if ((tcp || served) && errno != EAGAIN && errno != EWOULDBLOCK) endConnection(std::strerror(errno));
            return;  // EAGAIN: the line is full, poll for POLLOUT
        }
        takeOut(static_cast<size_t>(w));
        if (opt.baud > 0)
            nextByteAt += std::chrono::nanoseconds(10000000000LL / opt.baud) * w;
    }
}

Clock::time_point Simulator::Impl::nextDue(Clock::time_point aNow, bool aOutput) const {
    Clock::time_point due = Clock::time_point::max();
    if (aOutput && connected() && !out.empty() && opt.baud > 0) due = outputDue(aNow);
    // the end of the printing: run what waits, and give the line back. A
    // silent printer runs nothing that waits: setSilent(false) wakes it.
    if ((!pending.empty() && !silent && !off) || (xoffSent && pending.empty())) due = std::min(due, std::max(busyUntil, aNow));
    if (!actions.empty()) due = std::min(due, actions.begin()->first);
    if (!inQ.empty()) due = std::min(due, std::max(inQ.front().second, aNow));
    return due;
}

void Simulator::Impl::sendDueBy(Clock::time_point aUntil) {
    if (!opt.stepped || opt.baud == 0 || out.empty() || nextByteAt > aUntil) return;
    const auto charTime = std::chrono::nanoseconds(10000000000LL / opt.baud);
    size_t n = std::min(out.size(), static_cast<size_t>((aUntil - nextByteAt) / charTime) + 1);
    delivered.append(out, 0, n);
    takeOut(n);
    nextByteAt += charTime * n;
}

// Nanoseconds until something is due (-1: nothing, wait for input).
int Simulator::Impl::pollTimeoutNs() const {
    Clock::time_point now = Clock::now();
    Clock::time_point due = nextDue(now);
    if (due == Clock::time_point::max()) return -1;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(due, now) - now).count();
    return static_cast<int>(std::min<long long>(ns, 500000000));
}

void Simulator::Impl::step(std::unique_lock<std::mutex> &lk) {
    takeInDue(now());
    while (!actions.empty() && actions.begin()->first <= now()) {
        std::function<void()> action = std::move(actions.begin()->second);
        actions.erase(actions.begin());
        lk.unlock();
        action();
        lk.lock();
    }
    runPending();
    updateFlow();
    flushOutput();
}

// ---------------------------------------------------------------- input

void Simulator::Impl::onBytes(const uint8_t *p, size_t n) {
    Clock::time_point at = now();
    if (pacesInput()) {
        // the first character of a burst has come when it is read; each
        // after it one character time later
        const auto charTime = std::chrono::nanoseconds(10000000000LL / opt.baud);
        for (size_t i = 0; i < n; ++i) {
            inAt = inQ.empty() && inAt < at ? at : inAt + charTime;
            inQ.emplace_back(p[i], inAt);
        }
        takeInDue(at);
        return;
    }
    for (size_t i = 0; i < n; ++i) onByte(p[i], at);
    cv.notify_all();
}

void Simulator::Impl::takeInDue(Clock::time_point aNow) {
    bool took = false;
    while (!inQ.empty() && inQ.front().second <= aNow) {
        onByte(inQ.front().first, inQ.front().second);
        inQ.pop_front();
        took = true;
    }
    if (took) cv.notify_all();
}

void Simulator::Impl::onByte(uint8_t c, Clock::time_point at) {
    rx.push_back(RxByte{c, at});
    ++rxCount;
    keepNewest(rx, opt.recordLimit);
    if (inSeq) {
        if (esc) {
            esc = false;
            if (c == '\\') {
                inSeq = false;
                if (tooLong)
                    log("sequence longer than %lu characters dropped", static_cast<unsigned long>(kLongestSequence));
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
        if (silent || off) return;
        if (!pending.empty()) {
            // asked after a command that waits to be executed: answered after it
            pending.push_back(Pending{true, SeqIn()});
        } else {
            answerEnq();
        }
    } else if (c == DLE) {
        if (!silent && !off) answerDle();
    }
    // BEL and anything else outside a sequence: nothing to do
}

void Simulator::Impl::answerEnq() {
    if (loseEnq) {
        loseEnq = false;
        log("ENQ: the answer is lost");
        return;
    }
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
    s.at = now();
    if (raw.size() >= 2 && isHex(raw[raw.size() - 2]) && isHex(raw[raw.size() - 1])) {
        std::string body = raw.substr(0, raw.size() - 2);
        unsigned v = static_cast<unsigned>(std::stoul(raw.substr(raw.size() - 2), nullptr, 16));
        if (v == checksum(body)) {
            s.hasChecksum = true;
            s.text = body;
        }
    }
    seqs.push_back(s);
    ++seqCount;
    keepNewest(seqs, fewerOf(opt.recordLimit));
    log("<- %s%s", visible(s.text).c_str(), s.hasChecksum ? " (checksum ok)" : "");
    if (silent || off) return;
    if (silentAfter == 0) {
        silent = true;
        log("silent from now on");
        return;
    }
    bool cutAfter = false;
    if (cutEvery > 0 && --untilCut <= 0) {
        drawNextCut();
        // the power goes as the command comes (a printer busy printing loses
        // what waits), or once it is carried out: its answer goes with it
        cutAfter = !busy() && draw(cutRng, 0.5);
        if (!cutAfter) {
            powerOff(cutFor);
            return;
        }
    }
    if (busy()) {
        pending.push_back(Pending{false, s});
        pendingBytes += raw.size() + 4;
        updateFlow();
        return;
    }
    execute(s);
    if (cutAfter) powerOff(cutFor);
}

void Simulator::Impl::execute(const SeqIn &s) {
    loseEnq = false;  // only the status asked for right after a command is the one lost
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

    std::vector<std::string> answer;  // the sequences that answer it, in order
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
        answer.push_back(t);
        if (reports) answer.push_back(reportText);
    } else if (o.hasReply && o.error != kExecuted) {
        // a failed query: its error number in place of the reply; in modes 0
        // and 1 the same text stands as the reply, so the PC is not left waiting
        if (reports || mode < 2) answer.push_back(reportText);
    } else {
        if (o.hasReply) {
            std::string t = o.replyChecksum ? withChecksum(o.reply) : o.reply;
            if (std::find(badChecksum.begin(), badChecksum.end(), ident) != badChecksum.end()) {
                char d[3];
                std::snprintf(d, sizeof d, "%02X", checksum(o.reply) ^ 0x5A);
                t = o.reply + d;
            }
            answer.push_back(t);
        }
        if (reports) answer.push_back(reportText);
    }
    if (loseP > 0 && draw(loseRng, loseP)) loseAnswer(answer);
    for (const std::string &t : answer) sendSeq(t);

    if (silentAfter > 0 && --silentAfter == 0) {
        silent = true;
        log("silent from now on");
    }
    if (o.printedLines > 0 && opt.printLinesPerSecond > 0) {
        auto t = std::chrono::duration<double>(o.printedLines / opt.printLinesPerSecond);
        busyUntil = now() + std::chrono::duration_cast<Clock::duration>(t);
    }
}

// Carried out, and then the answer is lost: a reply with its error report
// loses either or both; a command that nothing answers loses the ENQ status
// the PC asks for after it.
void Simulator::Impl::loseAnswer(std::vector<std::string> &answer) {
    ++faults.answersLost;
    if (answer.empty()) {
        loseEnq = true;
        log("the answer (the ENQ status after it) will be lost");
        return;
    }
    size_t from = 0, to = answer.size();  // the part lost
    if (answer.size() > 1) {
        switch (std::uniform_int_distribution<int>(0, 2)(loseRng)) {
        case 0: break;                     // all of it
        case 1: to = 1; break;             // the reply
        default: from = to - 1; break;     // the error report
        }
    }
    for (size_t i = from; i < to; ++i) log("answer lost: %s", visible(answer[i]).c_str());
    answer.erase(answer.begin() + static_cast<long>(from), answer.begin() + static_cast<long>(to));
}

// The power goes: nothing is answered or carried out until it comes back,
// and what the printer held only while on goes with it.
void Simulator::Impl::powerOff(Clock::duration offFor) {
    if (!off) {
        off = true;
        ++faults.powerCuts;
        log("power cut");
        out.clear();
    outInSeq = false;
        pending.clear();
        pendingBytes = 0;
        busyUntil = now();
        inSeq = esc = tooLong = false;
        buf.clear();
        loseEnq = false;
        xoffAtCut = xoffSent;
        xoffSent = false;
    }
    const uint64_t gen = ++powerGen;
    if (offFor == Clock::duration::max()) return;
    actions.emplace(now() + offFor, [this, gen] {
        std::lock_guard<std::mutex> lk(mu);
        if (off && powerGen == gen) powerBack();
    });
}

void Simulator::Impl::powerBack() {
    off = false;
    ++powerGen;
    model->switchedOn();
    log("power back");
    // the PC held by an XOFF before the cut may send again
    if (xoffAtCut) send(std::string(1, static_cast<char>(XON)));
    xoffAtCut = false;
    cv.notify_all();
}

void Simulator::Impl::runPending() {
    while (!pending.empty() && now() >= busyUntil && !silent && !off) {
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

void Simulator::Impl::acceptConnection() {
    int fd = tcp->accept();
    if (fd < 0) return;
    io = fd;
    nextByteAt = now();
    log("connection accepted");
}

// What was on its way to the PC goes with the connection; the printer itself
// (a sequence half received, a command being printed) carries on, as behind
// a converter whose network side has gone.
void Simulator::Impl::endConnection(const char *why) {
    if (io < 0) return;
    log("connection ended: %s", why);
#ifdef _WIN32
    DfWinCloseSocket(io);
#else
    close(io);
#endif
    io = -1;
    out.clear();
    inQ.clear();  // what was still on its way is lost with the line
    outInSeq = false;
    dropRequested = false;
}

void Simulator::Impl::applyRequests() {
    if (dropRequested) endConnection("dropped");
    if (tcp) {
        if (refusing)
            tcp->refuse();
        else if (tcp->fd() < 0 && !tcp->listen())
            log("cannot listen again: %s", std::strerror(errno));
    }
    if (requestsDone != requests) {
        requestsDone = requests;
        cv.notify_all();
    }
}

void Simulator::Impl::loop() {
    uint8_t in[512];
    // A paced line sends on a schedule of character times (260 us at
    // 38400); the default timer slack lets each character be 50 us late.
#ifndef _WIN32
    if (opt.baud > 0) prctl(PR_SET_TIMERSLACK, 1UL);
#endif
    while (running.load()) {
        int timeoutNs, fd, listening;
        bool wantOut;
        {
            std::lock_guard<std::mutex> lk(mu);
            applyRequests();
            timeoutNs = pollTimeoutNs();
            wantOut = io >= 0 && !out.empty();
            if (wantOut && opt.baud > 0) {
                Clock::time_point t = Clock::now();
                wantOut = t >= outputDue(t);
            }
            fd = io;
            listening = tcp && io < 0 ? tcp->fd() : -1;  // -1: poll leaves it out
        }
#ifdef _WIN32
        pollfd fds[3] = {{(SOCKET)(intptr_t)fd, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0},
                         {(SOCKET)(intptr_t)wake, POLLIN, 0},
                         {(SOCKET)(intptr_t)listening, POLLIN, 0}};
        // milliseconds, rounded up: a paced character is never early
        int r = DfWinPoll(fds, 3, timeoutNs >= 0 ? (timeoutNs + 999999) / 1000000 : -1);
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) DfWinWakeDrain(wake);
#else
        pollfd fds[3] = {{fd, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0},
                         {wake, POLLIN, 0},
                         {listening, POLLIN, 0}};
        timespec ts{0, 0};
        if (timeoutNs >= 0) ts.tv_nsec = timeoutNs;
        int r = ppoll(fds, 3, timeoutNs >= 0 ? &ts : nullptr, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            ssize_t n = read(wake, &v, sizeof v);
            (void)n;
        }
#endif
        std::unique_lock<std::mutex> lk(mu);
        // a connection dropped meanwhile is not read again
        const bool current = fd >= 0 && fd == io && !dropRequested;
        if (current && (fds[0].revents & POLLIN)) {
#ifdef _WIN32
            ssize_t n = recv((SOCKET)io, (char *)in, sizeof in, 0);
            if (n < 0) DfWinSockErrno();
#else
            ssize_t n = read(io, in, sizeof in);
#endif
            if (n > 0)
                onBytes(in, static_cast<size_t>(n));
            else if ((tcp || served) && (n == 0 || (errno != EAGAIN && errno != EINTR)))
                endConnection(n == 0 ? "closed by the PC" : std::strerror(errno));
        } else if (current && (fds[0].revents & (POLLHUP | POLLERR))) {
            if (tcp || served)
                endConnection("hang-up");
            else  // cannot happen while we hold the slave open; do not spin if it does
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (listening >= 0 && listening == tcp->fd() && io < 0 && (fds[2].revents & POLLIN)) acceptConnection();
        step(lk);
    }
    // a change asked for while the thread was ending is not left waiting
    std::lock_guard<std::mutex> lk(mu);
    applyRequests();
}

}  // namespace dfsim
