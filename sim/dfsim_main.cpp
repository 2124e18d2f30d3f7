// dfsim_main.cpp - dfsim, the simulated fiscal printer as a program: prints
// the device to open (or links a path to it), or the TCP address it listens
// on, and plays the printer until it is interrupted.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "net.h"
#include "replay.h"
#include "sim.h"

namespace {

const char *const kUsage =
    "usage: dfsim [options]\n"
    "A simulated fiscal printer on a pseudo-terminal, or on a TCP port. Prints the\n"
    "device to open on the first line of standard output and runs until SIGINT or\n"
    "SIGTERM.\n"
    "\n"
    "  --link PATH          also make PATH a symbolic link to the device (removed\n"
    "                       at the end; only a link of its own into /dev/pts is\n"
    "                       ever replaced)\n"
    "  --tcp [HOST:]PORT    listen on a TCP port instead of a pty, as a network serial\n"
    "                       server: one connection at a time; HOST 127.0.0.1 unless\n"
    "                       given ([ADDR] for IPv6, 0.0.0.0 for every interface);\n"
    "                       PORT 0 takes a free one. The first line is then the\n"
    "                       device to give the library, tcp:HOST:PORT\n"
    "  --baud N             send at the pace of an N bit/s line (10 bits a character)\n"
    "  --paper FILE         append every printed document to FILE ('-': standard output)\n"
    "  --state FILE         keep the fiscal memory, totals, counters, rates, header\n"
    "                       and article database in FILE across restarts\n"
    "  --print-speed LPS    print LPS lines a second; the next command waits for the\n"
    "                       printing, and a full input buffer is held with XOFF\n"
    "  --verbose            log every byte and sequence to standard error\n"
    "  --replay LOG         play the printer's side of the traffic log LOG (on a pty):\n"
    "                       answer what the PC sends as the log says, and report on\n"
    "                       standard error where the PC first differs (--link\n"
    "                       applies, the other options do not); exit status 0 when\n"
    "                       the PC sent the whole log, 1 when it differed or stopped\n"
    "                       short, 2 when the log cannot be read\n"
    "\n"
    "faults:\n"
    "  --offline N          answer the first N DLE polls 0x70 (off line)\n"
    "  --paper-out N        answer the first N DLE polls 0x72 (off line, out of paper)\n"
    "  --malfunction        answer every DLE poll 0x71 (malfunction)\n"
    "  --silent-after N     answer N more command sequences, then nothing at all\n"
    "  --fail IDENT:ERRNO   refuse every command with identifier IDENT ('#c', '$l'...)\n"
    "                       with error number ERRNO (may be given more than once)\n"
    "  --bad-checksum IDENT answer the commands IDENT with a wrong reply checksum\n"
    "  --garbage TEXT       send TEXT before every answer; \\r, \\n, \\\\ and \\xNN\n"
    "                       stand for those bytes\n"
    "  --no-error-report    never send the \"#Z\" error report\n"
    "  --help               this text\n"
    "\n"
    "The error numbers, reply formats and the paper are described in docs/dfsim.md.\n";

bool number(const char *text, long &v) {
    if (!text || !*text) return false;
    char *end;
    errno = 0;
    v = std::strtol(text, &end, 10);
    return *end == '\0' && errno == 0 && v >= 0;
}

bool decimal(const char *text, double &v) {
    if (!text || !*text) return false;
    char *end;
    v = std::strtod(text, &end);
    return *end == '\0' && v >= 0;
}

std::string unescapeArg(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'r') {
            out += '\r';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Only a link that points into /dev/pts can be one this program made.
bool replaceableLink(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return false;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return std::strncmp(target, "/dev/pts/", 9) == 0;
}

int fail(const std::string &msg) {
    const bool named = msg.rfind("dfsim: ", 0) == 0;  // the simulator's own messages say who
    std::fprintf(stderr, "%s%s\n", named ? "" : "dfsim: ", msg.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    dfsim::Options opt;
    std::string link, garbage, replayLog;
    long offline = 0, paperOut = 0, silentAfter = -1;
    bool malfunction = false, noReport = false;
    std::vector<std::pair<std::string, int>> fails;
    std::vector<std::string> badChecksums;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        double d = 0;
        auto need = [&](bool ok) {
            if (!ok) {
                std::fprintf(stderr, "dfsim: %s needs a valid value\n%s", a.c_str(), kUsage);
                std::exit(2);
            }
            ++i;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--link") {
            need(val != nullptr && *val);
            link = val;
        } else if (a == "--tcp") {
            std::string host, port;
            need(val != nullptr && dfsim::splitListenAddress(val, host, port));
            opt.tcpListen = val;
        } else if (a == "--baud") {
            need(number(val, n) && n <= 10000000);
            opt.baud = static_cast<unsigned>(n);
        } else if (a == "--paper") {
            need(val != nullptr && *val);
            opt.paperFile = val;
        } else if (a == "--state") {
            need(val != nullptr && *val);
            opt.stateFile = val;
        } else if (a == "--print-speed") {
            need(decimal(val, d));
            opt.printLinesPerSecond = d;
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a == "--replay") {
            need(val != nullptr && *val);
            replayLog = val;
        } else if (a == "--offline") {
            need(number(val, offline));
        } else if (a == "--paper-out") {
            need(number(val, paperOut));
        } else if (a == "--malfunction") {
            malfunction = true;
        } else if (a == "--silent-after") {
            need(number(val, silentAfter) && silentAfter <= INT_MAX);
        } else if (a == "--fail") {
            std::string v = val ? val : "";
            size_t colon = v.find(':');
            need(colon == 2 && (v[0] == '#' || v[0] == '$') && number(v.c_str() + 3, n) && n > 0 &&
                 n < 256);
            fails.emplace_back(v.substr(0, 2), static_cast<int>(n));
        } else if (a == "--bad-checksum") {
            std::string v = val ? val : "";
            need(v.size() == 2 && (v[0] == '#' || v[0] == '$'));
            badChecksums.push_back(v);
        } else if (a == "--garbage") {
            need(val != nullptr);
            garbage = unescapeArg(val);
        } else if (a == "--no-error-report") {
            noReport = true;
        } else {
            std::fprintf(stderr, "dfsim: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }

    if (!replayLog.empty() && !opt.tcpListen.empty()) {
        std::fprintf(stderr, "dfsim: --replay serves a pty: not with --tcp\n%s", kUsage);
        return 2;
    }
    if (!link.empty() && !opt.tcpListen.empty()) {
        std::fprintf(stderr, "dfsim: --link names a pty: not with --tcp\n%s", kUsage);
        return 2;
    }

    // The printer's thread must not take the signals: block them first, then
    // wait for them here.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    if (!link.empty() && !replaceableLink(link))
        return fail("will not replace " + link + ": it is not a link of dfsim's own");

    if (!replayLog.empty()) {
        std::string device;
        int status = dfsim::runReplay(
            replayLog,
            [&](const std::string &dev) {
                device = dev;
                if (!link.empty()) {
                    unlink(link.c_str());
                    if (symlink(dev.c_str(), link.c_str()) != 0) {
                        fail("cannot make the link " + link + ": " + std::strerror(errno));
                        return false;
                    }
                }
                std::printf("%s\n", dev.c_str());
                std::fflush(stdout);
                return true;
            },
            sigs);
        if (!link.empty() && !device.empty()) {
            char target[PATH_MAX];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n >= 0) {
                target[n] = '\0';
                if (device == target) unlink(link.c_str());
            }
        }
        return status;
    }

    try {
        dfsim::Simulator sim(opt);
        std::vector<uint8_t> dle;
        dle.insert(dle.end(), static_cast<size_t>(offline), 0x70);
        dle.insert(dle.end(), static_cast<size_t>(paperOut), 0x72);
        if (!dle.empty()) sim.queueDleAnswers(dle);
        if (malfunction) sim.setDleDefault(0x71);
        if (silentAfter >= 0) sim.silentAfterCommands(static_cast<int>(silentAfter));
        for (const auto &f : fails) sim.failAlways(f.first, f.second);
        for (const auto &b : badChecksums) sim.badChecksumAlways(b, true);
        if (!garbage.empty()) sim.setGarbageBetween(garbage);
        if (noReport) sim.setNoErrorReport(true);

        if (!link.empty()) {
            unlink(link.c_str());
            if (symlink(sim.device().c_str(), link.c_str()) != 0)
                return fail("cannot make the link " + link + ": " + std::strerror(errno));
        }
        std::printf("%s\n", sim.device().c_str());
        std::fflush(stdout);
        sim.start();

        // What the printer received is recorded for tests; a program that
        // runs for days forgets it now and then.
        const timespec tick{10, 0};
        while (sigtimedwait(&sigs, nullptr, &tick) < 0) sim.clearRecord();

        sim.stop();
        if (!link.empty()) {
            char target[PATH_MAX];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n >= 0) {
                target[n] = '\0';
                if (sim.device() == target) unlink(link.c_str());
            }
        }
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    return 0;
}
