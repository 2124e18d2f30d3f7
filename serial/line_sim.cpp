// line_sim.cpp - "sim:[OPTIONS]": the simulated printer in-process (see
// line_sim.h for the options). On the real clock the printer's thread serves
// one end of a socket pair and the line is a socket line on the other; on the
// virtual clock the printer is stepped in the caller's thread by the line's
// reads, writes and sleeps, and the line's clock is the one both go by.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include "win_compat.h"
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "line.h"
#include "line_sim.h"
#include "line_socket.h"
#include "sim.h"

namespace {

struct SimSettings {
    dfsim::Options printer;
    bool virtualClock = false;
    long offline = 0;
    long silentAfter = -1;
    double lose = 0;              // lose=P
    unsigned long long seed = 1;  // seed=S: of the lost answers and the power cuts
    long powerCut = 0;            // power-cut=N[:MS]
    long powerOffMs = 2000;
};

// What the test hooks reach in an open sim: line.
class SimHost {
public:
    virtual dfsim::Simulator *printer() = 0;
    virtual void idle(SerClock::duration aTime) = 0;

protected:
    ~SimHost() = default;
};

// ---- what the lines of the process share ----

std::mutex gMx;                               // all of the below
std::vector<SimHost *> gOpen;                 // open lines, the newest last
dfsim::Simulator *gAttached = nullptr;        // DfSimAttach
bool gUnplugged = false;
std::atomic<void (*)(bool)> gRunHook{nullptr};  // not under gMx: read at every step

void Register(SimHost *aHost) {
    std::lock_guard<std::mutex> lk(gMx);
    gOpen.push_back(aHost);
}

void Unregister(SimHost *aHost) {
    std::lock_guard<std::mutex> lk(gMx);
    for (auto it = gOpen.begin(); it != gOpen.end(); ++it) {
        if (*it == aHost) {
            gOpen.erase(it);
            return;
        }
    }
}

bool Unplugged(void) {
    std::lock_guard<std::mutex> lk(gMx);
    return gUnplugged;
}

// A printer of the line's options; NULL with the reason (a state file
// damaged, a paper file that cannot be written).
std::unique_ptr<dfsim::Simulator> MakePrinter(const SimSettings &aSet, int aServeFd, std::string &aWhy) {
    dfsim::Options opt = aSet.printer;
    opt.stepped = aSet.virtualClock;
    opt.serveFd = aServeFd;
    opt.recordLimit = dfsim::kLongRunRecord;  // a service may print on it for days
    std::unique_ptr<dfsim::Simulator> p;
    try {
        p.reset(new dfsim::Simulator(opt));
    } catch (const std::exception &e) {
        aWhy = e.what();
        return nullptr;
    }
    if (aSet.offline > 0) p->queueDleAnswers(std::vector<uint8_t>((size_t)aSet.offline, 0x70));
    if (aSet.silentAfter >= 0) p->silentAfterCommands((int)aSet.silentAfter);
    if (aSet.lose > 0) p->loseAnswers(aSet.lose, aSet.seed);
    // the cuts draw from a generator of their own, apart from the losses'
    if (aSet.powerCut > 0)
        p->powerCutEvery((int)aSet.powerCut, std::chrono::milliseconds(aSet.powerOffMs),
                         aSet.seed ^ 0x9E3779B97F4A7C15ULL);
    return p;
}

// ---- the real clock: the printer's thread on a socket pair ----

class RealSimLine : public DfSocketLine, public SimHost {
public:
    explicit RealSimLine(const SimSettings &aSet) : set_(aSet) {}
    ~RealSimLine() override {
        if (printer_) close(false);
    }

    bool open(uint32_t, bool, std::string &aWhy) override {
        if (Unplugged()) {
            aWhy = "No such device";
            return false;
        }
        int sv[2];
#ifdef _WIN32
        // no socketpair: two sockets on the loopback
        if (DfWinSocketPair(sv) != 0) {
#else
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
#endif
            aWhy = strerror(errno);
            return false;
        }
        printer_ = MakePrinter(set_, sv[0], aWhy);
        if (!printer_) {
#ifdef _WIN32
            DfWinCloseSocket(sv[0]);  // not taken: the printer never started
            DfWinCloseSocket(sv[1]);
#else
            ::close(sv[0]);  // not taken: the printer never started
            ::close(sv[1]);
#endif
            return false;
        }
        printer_->start();
        fd_ = sv[1];
        Register(this);
        return true;
    }
    long read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override {
        if (Unplugged()) return gone(aWhy);
        return DfSocketLine::read(aBuf, aLen, aUntil, aWhy);
    }
    long write(const uint8_t *aData, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override {
        if (Unplugged()) return gone(aWhy);
        return DfSocketLine::write(aData, aLen, aUntil, aWhy);
    }
    // The printer reads what comes as fast as it comes: there is no
    // transmitter to be busy.
    long queued() override { return 0; }
    bool setSpeed(uint32_t, std::string &) override { return true; }
    void close(bool aGone) override {
        if (!printer_) return;
        Unregister(this);
        DfSocketLine::close(aGone);  // lets the printer take what was sent, unless gone
        printer_->stop();
        printer_.reset();
    }

    dfsim::Simulator *printer() override { return printer_.get(); }
    void idle(SerClock::duration aTime) override { std::this_thread::sleep_for(aTime); }

private:
    static long gone(std::string &aWhy) {
        aWhy = "unplugged";
        return -1;
    }

    SimSettings set_;
    std::unique_ptr<dfsim::Simulator> printer_;
};

// ---- the virtual clock: the printer stepped in the caller's thread ----

// Brackets the printer's work for the run hook.
class Running {
public:
    Running() : hook_(gRunHook.load()) {
        if (hook_) hook_(true);
    }
    ~Running() {
        if (hook_) hook_(false);
    }

private:
    void (*hook_)(bool);
};

class VirtualSimLine : public DfLine, public SimHost {
public:
    explicit VirtualSimLine(const SimSettings &aSet) : set_(aSet) {}
    ~VirtualSimLine() override {
        if (open_) close(false);
    }

    bool open(uint32_t, bool, std::string &aWhy) override {
        dfsim::Simulator *attached;
        {
            std::lock_guard<std::mutex> lk(gMx);
            if (gUnplugged) {
                aWhy = "No such device";
                return false;
            }
            attached = gAttached;
        }
        if (attached) {
            printer_ = attached;
        } else if (!own_) {
            if (!(own_ = MakePrinter(set_, -1, aWhy))) return false;
            printer_ = own_.get();
        } else {
            printer_ = own_.get();
        }
        Running r;
        // one clock for line and printer, and it never goes back
        if (printer_->now() > now_) now_ = printer_->now();
        printer_->advance(now_);
        // a line opened has nothing waiting on it: what the printer sent
        // while nobody had the line open is gone
        uint8_t drop[256];
        while (printer_->take(drop, sizeof drop) > 0) {
        }
        open_ = true;
        Register(this);
        return true;
    }

    // The printer runs up to the time of the first byte it sends, or up to
    // the deadline when it sends nothing by then.
    long read(uint8_t *aBuf, size_t aLen, SerClock::time_point aUntil, std::string &aWhy) override {
        if (Unplugged()) return gone(aWhy);
        Running r;
        printer_->advance(now_);
        for (;;) {
            size_t n = printer_->take(aBuf, aLen);
            if (n > 0) return (long)n;
            SerClock::time_point due = printer_->nextDue();
            if (due > aUntil) {
                if (aUntil <= now_) return 0;  // only a look
                now_ = aUntil;
                printer_->advance(now_);
                return (long)printer_->take(aBuf, aLen);
            }
            if (due > now_) now_ = due;
            printer_->advance(now_);
        }
    }
    // The printer takes every byte at once, as the thread reads a pty.
    long write(const uint8_t *aData, size_t aLen, SerClock::time_point, std::string &aWhy) override {
        if (Unplugged()) return gone(aWhy);
        Running r;
        printer_->advance(now_);
        printer_->feed(aData, aLen);
        return (long)aLen;
    }
    long queued() override { return 0; }
    void drain(SerClock::duration) override {}
    bool setSpeed(uint32_t, std::string &) override { return true; }
    void close(bool) override {
        if (!open_) return;
        Unregister(this);
        open_ = false;
    }

    SerClock::time_point now() override { return now_; }
    // What the printer sends meanwhile stays on the line for the next read.
    void sleepUntil(SerClock::time_point aUntil) override {
        if (aUntil <= now_) return;
        now_ = aUntil;
        if (!open_ || Unplugged()) return;
        Running r;
        printer_->advance(now_);
    }

    dfsim::Simulator *printer() override { return printer_; }
    void idle(SerClock::duration aTime) override { sleepUntil(now_ + aTime); }

private:
    static long gone(std::string &aWhy) {
        aWhy = "unplugged";
        return -1;
    }

    SimSettings set_;
    std::unique_ptr<dfsim::Simulator> own_;  // made from the options, kept across reopens
    dfsim::Simulator *printer_ = nullptr;    // own_ or the attached one
    bool open_ = false;
    // as the in-memory line's: the countdown's 0 is long past
    SerClock::time_point now_ = SerClock::time_point(std::chrono::hours(1));
};

// ---- the options ----

bool Whole(const std::string &aText, long aMin, long aMax, long &aOut) {
    if (aText.empty() || aText.size() > 9) return false;
    long v = 0;
    for (char c : aText) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < aMin || v > aMax) return false;
    aOut = v;
    return true;
}

bool Option(const std::string &aItem, SimSettings &aSet) {
    size_t eq = aItem.find('=');
    std::string name = aItem.substr(0, eq);
    if (eq == std::string::npos) {
        if (name == "verbose") {
            aSet.printer.verbose = true;
            return true;
        }
        if (name == "runs") {
            aSet.printer.paceInRuns = true;
            return true;
        }
        return false;
    }
    std::string value = aItem.substr(eq + 1);
    long n;
    if (name == "paper" && !value.empty()) {
        aSet.printer.paperFile = value;
    } else if (name == "encoding" && codepage::fromName(value)) {
        aSet.printer.encoding = *codepage::fromName(value);
        // a page this system cannot convert is a value the option does not take
        if (!codepage::unavailable(aSet.printer.encoding).empty()) return false;
    } else if (name == "state" && !value.empty()) {
        aSet.printer.stateFile = value;
    } else if (name == "clock" && (value == "real" || value == "virtual")) {
        aSet.virtualClock = value == "virtual";
    } else if (name == "baud" && Whole(value, 1, 1000000, n)) {
        aSet.printer.baud = (unsigned)n;
    } else if (name == "print-speed" && !value.empty()) {
        char *end = nullptr;
        double lps = strtod(value.c_str(), &end);
        if (*end != '\0' || !std::isfinite(lps) || lps <= 0 || lps > 1e6 || !(value[0] >= '0' && value[0] <= '9'))
            return false;
        aSet.printer.printLinesPerSecond = lps;
    } else if (name == "offline" && Whole(value, 0, 100000, n)) {
        aSet.offline = n;
    } else if (name == "silent-after" && Whole(value, 0, 1000000000, n)) {
        aSet.silentAfter = n;
    } else if (name == "receipts" && !value.empty()) {
        aSet.printer.receiptsLog = value;
    } else if (name == "lose" && !value.empty()) {
        char *end = nullptr;
        double p = strtod(value.c_str(), &end);
        if (*end != '\0' || !(p >= 0 && p <= 1) || !(value[0] >= '0' && value[0] <= '9')) return false;
        aSet.lose = p;
    } else if (name == "seed" && !value.empty() && value.size() <= 20 &&
               value.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        aSet.seed = strtoull(value.c_str(), nullptr, 10);
        if (errno != 0) return false;
    } else if (name == "power-cut" && !value.empty()) {
        size_t colon = value.find(':');
        if (!Whole(value.substr(0, colon), 1, 1000000000, n)) return false;
        aSet.powerCut = n;
        if (colon != std::string::npos) {
            if (!Whole(value.substr(colon + 1), 0, 86400000, n)) return false;
            aSet.powerOffMs = n;
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<DfLine> DfLineSim(const char *aOptions, std::string &aWhy) {
    SimSettings set;
    std::string text = aOptions;
    if (!text.empty()) {
        size_t at = 0;
        for (;;) {
            size_t comma = text.find(',', at);
            std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (!Option(item, set)) {
                aWhy = "unknown sim: option \"" + item + "\"";
                return nullptr;
            }
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    if (set.virtualClock) return std::unique_ptr<DfLine>(new VirtualSimLine(set));
    return std::unique_ptr<DfLine>(new RealSimLine(set));
}

// ---- test hooks ----

dfsim::Simulator *DfSimPrinter(void) {
    std::lock_guard<std::mutex> lk(gMx);
    return gOpen.empty() ? nullptr : gOpen.back()->printer();
}

void DfSimAttach(dfsim::Simulator *aPrinter) {
    std::lock_guard<std::mutex> lk(gMx);
    gAttached = aPrinter;
}

void DfSimUnplug(void) {
    std::lock_guard<std::mutex> lk(gMx);
    gUnplugged = true;
}

void DfSimPlugIn(void) {
    std::lock_guard<std::mutex> lk(gMx);
    gUnplugged = false;
}

void DfSimIdle(SerClock::duration aTime) {
    SimHost *h;
    {
        std::lock_guard<std::mutex> lk(gMx);
        if (gOpen.empty()) return;
        h = gOpen.back();
    }
    h->idle(aTime);
}

void DfSimSetRunHook(void (*aHook)(bool)) { gRunHook.store(aHook); }
