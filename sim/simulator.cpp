// simulator.cpp - the simulated printer's public face: the pty it opens, the
// TCP port it listens on or the descriptor it serves, the thread it starts
// and stops (or the steps its host drives), what it recorded, and the faults
// a test scripts while it runs.
#include <errno.h>
#ifdef _WIN32
// Windows: every descriptor here is a socket (the wake-up one too), and
// there is no pty
#include "win_compat.h"
#define close(fd) DfWinCloseSocket(fd)
#define SHUT_RDWR SD_BOTH
#else
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

#ifndef _WIN32
#include "rawpty.h"
#endif
#include "wire_impl.h"

namespace dfsim {

Simulator::Simulator(const Options &opt) : impl_(new Impl) {
    Impl &d = *impl_;
    d.opt = opt;
    d.model.reset(new Model(opt));
#ifdef _WIN32
    d.wake = DfWinWakeSocket();
#else
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#endif
    d.nextByteAt = d.now();
    d.busyUntil = d.now();
    if (opt.stepped) return;  // no descriptor: the host takes what it sends
    if (opt.serveFd >= 0) {
        d.served = true;
        d.io = opt.serveFd;
#ifdef _WIN32
        DfWinNonBlocking(d.io);
#else
        fcntl(d.io, F_SETFL, fcntl(d.io, F_GETFL) | O_NONBLOCK);
        fcntl(d.io, F_SETFD, FD_CLOEXEC);
#endif
        return;
    }
    if (!opt.tcpListen.empty()) {
        d.tcp.reset(new TcpListener(opt.tcpListen));
        d.dev = d.tcp->device();
        return;
    }
#ifdef _WIN32
    throw std::runtime_error("dfsim: no pseudo-terminals on Windows: serve the printer with --tcp");
#else
    RawPty pty = openRawPty("dfsim");
    d.master = pty.master;
    d.slave = pty.slave;
    d.dev = pty.device;
    d.io = d.master;
#endif
}

Simulator::~Simulator() {
    // The thread has to be joined before the descriptors it works with are closed.
    stop();
    Impl &d = *impl_;
    // A served descriptor is owned from construction on and closed here. With a pty, io is the
    // same number as master, so it must not be closed twice.
    if ((d.tcp || d.served) && d.io >= 0) close(d.io);
    if (d.master >= 0) close(d.master);
    if (d.slave >= 0) close(d.slave);
    if (d.wake >= 0) close(d.wake);
}

void Simulator::start() {
    // A stepped printer leaves running false, so calls that test it do their work on the caller's
    // thread. The exchange makes a second start() a no-op; assigning over a joinable std::thread
    // would terminate the program.
    if (impl_->opt.stepped || impl_->running.exchange(true)) return;
    impl_->thread = std::thread([this] { impl_->loop(); });
}

void Simulator::stop() {
    // Only the call that turns running from true to false joins, so the destructor may follow an
    // explicit stop(). The flag is cleared before the wake-up, or the thread could wake, still
    // find it set and wait again.
    if (!impl_->running.exchange(false)) return;
    impl_->wakeThread();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// The constructor fills this in for a TCP port or a pty only.
const std::string &Simulator::device() const { return impl_->dev; }

Clock::time_point Simulator::now() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->now();
}

void Simulator::after(Clock::duration delay, std::function<void()> action) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        // The delay becomes a fixed due time here, counted from the printer's own now().
        impl_->actions.emplace(impl_->now() + delay, std::move(action));
    }
    impl_->wakeThread();
}

// ---- a stepped printer: the host's calls ----

void Simulator::feed(const uint8_t *data, size_t n) {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (n > 0) impl_->onBytes(data, n);
    impl_->step(lk);
}

// Moves a stepped printer's time forward, stopping at each due time. From tick 100 to 150 with
// something due at 130: characters up to 129 go out, a step runs at 130, then characters up to 149
// and a last step at 150. Time is never set back.
void Simulator::advance(Clock::time_point t) {
    std::unique_lock<std::mutex> lk(impl_->mu);
    Impl &d = *impl_;
    if (!d.opt.stepped) return;
    d.step(lk);  // what became due at the time it stands at (a fault just set)
    // one step at the time of each thing due on the way (after a step,
    // nothing is due at its own time any more); the paced characters that
    // leave between two of them go together, before the next
    for (;;) {
        Clock::time_point due = d.nextDue(d.stepNow, false);
        if (due > t) break;
        if (due > d.stepNow) {
            d.sendDueBy(due - Clock::duration(1));
            d.stepNow = due;
        } else {
            // Without this tick, something that stays due at the current time would keep the loop
            // from ending.
            d.stepNow += Clock::duration(1);  // an action that was due at once: time still moves on
        }
        d.step(lk);
    }
    if (t > d.stepNow) {
        d.sendDueBy(t - Clock::duration(1));
        d.stepNow = t;
        d.step(lk);
    }
}

Clock::time_point Simulator::nextDue() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->nextDue(impl_->now());
}

size_t Simulator::take(uint8_t *out, size_t n) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::string &d = impl_->delivered;
    // Hands over at most what is there: asked for 10 with 4 waiting, it copies 4, empties the
    // buffer and returns 4; with none waiting it returns 0.
    n = std::min(n, d.size());
    std::memcpy(out, d.data(), n);
    d.erase(0, n);
    return n;
}

void Simulator::dropConnection() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->tcp || impl_->io < 0) return;
    // the PC sees the end now; the thread closes the socket, and reads
    // nothing more from it meanwhile
    shutdown(impl_->io, SHUT_RDWR);
    impl_->dropRequested = true;
    // With no thread running nobody would act on the request, so the connection is ended right
    // here.
    if (!impl_->running.load()) impl_->endConnection("dropped");
    impl_->wakeThread();
}

void Simulator::refuseConnections(bool on) {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (!impl_->tcp) return;
    impl_->refusing = on;
    // only the thread touches the listening socket while it polls it
    if (!impl_->running.load()) {
        impl_->applyRequests();
        return;
    }
    // Each caller takes a ticket: if requests was 4, this one waits until requestsDone reaches 5.
    // The wait releases mu so the thread can get on, and its 50 ms limit has running looked at
    // again, so a stop() meanwhile ends the wait even without a notification.
    const unsigned mine = ++impl_->requests;
    impl_->wakeThread();
    while (impl_->requestsDone < mine && impl_->running.load())
        impl_->cv.wait_for(lk, std::chrono::milliseconds(50));
}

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
    impl_->rxCount = impl_->seqCount = 0;
}

bool Simulator::waitSequences(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->seqCount >= n; });
}

bool Simulator::waitBytes(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->rxCount >= n; });
}

void Simulator::setEnqStatus(int status) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->enqStatus = status;
}

void Simulator::queueDleAnswers(const std::vector<uint8_t> &answers) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Added behind answers still queued, so several calls line up in order.
    impl_->dleQueue.insert(impl_->dleQueue.end(), answers.begin(), answers.end());
}

void Simulator::setDleDefault(uint8_t status) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->dleDefault = status;
}

void Simulator::setSilent(bool silent) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->silent = silent;
        // Ending the silence also disarms a count set by silentAfterCommands(); starting it leaves
        // that count alone.
        if (!silent) impl_->silentAfter = -1;
    }
    impl_->wakeThread();  // commands that waited while it was silent run now
}

void Simulator::silentAfterCommands(int n) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        // 0 silences the printer at once and a negative n lets it speak again; a positive n only
        // sets the count and leaves the present silence as it is.
        impl_->silentAfter = n;
        if (n == 0) impl_->silent = true;
        if (n < 0) impl_->silent = false;
    }
    impl_->wakeThread();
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
    // Queued at the end, so the same ident may be scripted several times, unlike failAlways(),
    // which holds one number per ident.
    impl_->failNext.push_back(Scripted{ident, errorNumber, std::string(), ReplyChecksum::None});
}

void Simulator::failAlways(const std::string &ident, int errorNumber) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // A later number replaces the earlier one, and 0 lifts the fault: 5, then 7, leaves 7; then 0
    // leaves nothing.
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
    // Removing first keeps an ident in the list at most once, so a single call with on false
    // clears it however often it was switched on.
    v.erase(std::remove(v.begin(), v.end(), ident), v.end());
    if (on) v.push_back(ident);
}

// This and the three calls below go straight to the model without taking mu. The reference must
// not outlive the Simulator.
Model &Simulator::model() { return *impl_->model; }

int Simulator::sermMode() const { return impl_->model->sermMode(); }

std::string Simulator::paper() const { return impl_->model->paper(); }

std::string Simulator::display() const { return impl_->model->display(); }

}  // namespace dfsim
