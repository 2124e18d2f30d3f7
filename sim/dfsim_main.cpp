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

#include "cli.h"
#include "net.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "replay.h"
#endif
#include "sim.h"

namespace {

// Turns the command line into simulator options and fault settings, then either replays a traffic
// log or runs a Simulator until it is told to stop. The helpers that check an option's text during
// the parse mostly convert it again afterwards, so the code after the parse does not repeat their
// error handling. The order in main matters: conflicts between options, then the signal mask, then
// the device, then the link, and the device name on standard output last of these, because a
// caller may act as soon as it reads that line. The link is removed at the end if it still points
// to this run's device.
const char *const kUsage = "usage: dfsim [options]";

const char *const kAbout =
    "A simulated fiscal printer on a pseudo-terminal, or on a TCP port. Prints the\n"
    "device to open on the first line of standard output and runs until SIGINT or\n"
    "SIGTERM (a replay: until the log is played out or the PC differs from it).";

const char *const kNote = "The error numbers, reply formats and the paper are described in docs/dfsim.md.";

// Reads a whole decimal number of 0 or more: "12x" fails because the parse stops before the end,
// and a number too large for long fails through errno. A null or empty text returns before v is
// written, and main relies on that: an option left out keeps the default its variable started
// with.
bool number(const char *text, long &v) {
    if (!text || !*text) return false;
    char *end;
    errno = 0;
    v = std::strtol(text, &end, 10);
    return *end == '\0' && errno == 0 && v >= 0;
}

// "P[:SEED]": a chance of 0 to 1 and a seed (1 when left out).
bool chanceAndSeed(const std::string &text, double &p, unsigned long long &seed) {
    // Without a colon find gives npos, and substr(0, npos) is the whole text, so "0.25" and
    // "0.25:7" take the same path as far as the chance.
    const size_t colon = text.find(':');
    const std::string chance = text.substr(0, colon);
    if (chance.empty()) return false;
    char *end;
    p = std::strtod(chance.c_str(), &end);
    // Written as a negated range because strtod also reads "nan": every comparison with NaN is
    // false, so the negation refuses it, where "p < 0 || p > 1" would let it pass.
    if (*end != '\0' || !(p >= 0 && p <= 1)) return false;
    seed = 1;
    if (colon == std::string::npos) return true;
    const std::string s = text.substr(colon + 1);
    // strtoull accepts a minus sign and wraps the value round, so the first character must be a
    // digit. This also refuses "0.25:", whose seed is empty.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    errno = 0;
    seed = std::strtoull(s.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

// "N[:MS[:SEED]]": commands between cuts on average (1 or more), the time
// off in milliseconds (2000 when left out) and a seed (1).
bool powerCutSchedule(const std::string &text, long &every, long &ms, unsigned long long &seed) {
    // Cut at every colon, empty parts included: "50::7" gives "50", "" and "7", and the empty
    // middle part is then refused instead of standing for the default.
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (parts.size() > 3) return false;
    ms = 2000;
    seed = 1;
    // A whole number from 0 to max, digits only, so strtoull meets no sign and needs no end
    // pointer. The largest 64-bit value has 20 digits, which is the length limit; a 20-digit
    // number beyond it is caught by errno.
    auto whole = [](const std::string &t, unsigned long long max, unsigned long long &v) {
        if (t.empty() || t.size() > 20) return false;
        for (char c : t)
            if (c < '0' || c > '9') return false;
        errno = 0;
        v = std::strtoull(t.c_str(), nullptr, 10);
        return errno == 0 && v <= max;
    };
    unsigned long long v;
    // At most 1000000000, so that main can cast the count to int; even 2N-1, the longest gap the
    // help text names, is then 1999999999 and fits in 31 bits.
    if (!whole(parts[0], 1000000000, v) || v < 1) return false;
    every = static_cast<long>(v);
    if (parts.size() > 1) {
        // The limit is 24 hours in milliseconds. "50:1000" therefore ends with every 50, ms 1000
        // and the seed still 1 from above.
        if (!whole(parts[1], 86400000, v)) return false;
        ms = static_cast<long>(v);
    }
    if (parts.size() > 2 && !whole(parts[2], ~0ULL, seed)) return false;
    return true;
}

// The counterpart of number() for fractions: nothing may follow the value, "v >= 0" refuses
// negatives and NaN alike, and an empty text leaves v unwritten.
bool decimal(const char *text, double &v) {
    if (!text || !*text) return false;
    char *end;
    v = std::strtod(text, &end);
    return *end == '\0' && v >= 0;
}

// Turns the escapes of --garbage into bytes in one pass from left to right. A backslash at the
// very end stays a backslash, and one before any other character gives that character.
std::string unescapeArg(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        // The character after the backslash is consumed here, so an escaped backslash cannot start
        // another escape: two backslashes and an "r" give a backslash and the letter, not a CR.
        char c = s[++i];
        if (c == 'r') {
            out += '\r';
        } else if (c == 'n') {
            // The hex form below needs two hex digits; with fewer the "x" falls to the last
            // branch, so \x4 gives the two characters "x4".
            out += '\n';
        } else if (c == 'x' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Exactly two digits go to strtol, so \x414 is the byte 0x41 followed by the character
            // "4". The result may hold a zero byte, which std::string keeps.
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

#ifdef _WIN32
// Windows: the program runs until Ctrl+C, Ctrl+Break or its console closes.
HANDLE gStop = CreateEventA(NULL, TRUE, FALSE, NULL);

// Windows calls this on a thread of its own, so it does no more than signal the event main waits
// for. TRUE says the event was handled, which keeps the default handler from ending the process
// before main has stopped the simulator. The event is a manual-reset one, so a signal that comes
// before the wait is not lost.
BOOL WINAPI onConsoleEvent(DWORD) {
    SetEvent(gStop);
    return TRUE;
}
#else
// Only a link that points into /dev/pts can be one this program made.
bool replaceableLink(const std::string &path) {
    // lstat looks at the link itself, not at what it points to, so a link left behind by a run
    // whose pty is gone is still recognised.
    struct stat st;
    // A path where nothing exists is free to use; any other failure, such as a directory that may
    // not be searched, counts as not replaceable.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return false;
    char target[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept back for the one added below.
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return std::strncmp(target, "/dev/pts/", 9) == 0;
}
#endif

// Prints the message on standard error and returns 1, so that a caller can write "return
// fail(...)". rfind with position 0 tests only the start of the text, which makes it a
// starts-with.
int fail(const std::string &msg) {
    const bool named = msg.rfind("dfsim: ", 0) == 0;  // the simulator's own messages say who
    std::fprintf(stderr, "%s%s\n", named ? "" : "dfsim: ", msg.c_str());
    return 1;
}

}  // namespace

// Returns 0 after an ordinary stop, 1 through fail(), the replay's own status with --replay, and
// whatever cli.parse or cli.wrong gives when the options end the run.
int main(int argc, char **argv) {
    dfsim::Options opt;
    opt.recordLimit = dfsim::kLongRunRecord;  // it may run for days
    std::string link, garbage, replayLog, baud, printSpeed, offlineArg, paperOutArg, silentArg;
    std::string loseArg, powerCutArg, encoding;
    bool malfunction = false, noReport = false;
    std::vector<std::string> failArgs, badChecksums;

    // Every value is checked as text here and converted after the parse.
    auto path = dfcli::valueCheck([](const std::string &v) { return !v.empty(); }, "a path");
    // Builds a check for whole numbers of 0 to max. The inner lambda takes max by value because
    // the check is used during the parse, long after this call has returned.
    auto upTo = [](long max, const std::string &what) {
        return dfcli::valueCheck(
            [max](const std::string &v) {
                long n;
                return number(v.c_str(), n) && n <= max;
            },
            what);
    };
    // Two characters exactly, the first "#" or "$": "#c" passes, "#" and "c#" do not. The second
    // character is not looked at.
    auto ident = [](const std::string &v) { return v.size() == 2 && (v[0] == '#' || v[0] == '$'); };

    dfcli::CommandLine cli("dfsim", kUsage, kAbout);
    CLI::App &app = cli.app;
    app.footer(kNote);
    app.add_option("--link", link,
                   "also make PATH a symbolic link to the device (removed\n"
                   "at the end; only a link of its own into /dev/pts is\n"
                   "ever replaced)")
        ->type_name("PATH")
        ->check(path);
    app.add_option("--tcp", opt.tcpListen,
                   "listen on a TCP port instead of a pty, as a network serial\n"
                   "server: one connection at a time; HOST 127.0.0.1 unless\n"
                   "given ([ADDR] for IPv6, 0.0.0.0 for every interface);\n"
                   "PORT 0 takes a free one. The first line is then the\n"
                   "device to give the library, tcp:HOST:PORT")
        ->type_name("[HOST:]PORT")
        ->check(dfcli::valueCheck(
            [](const std::string &v) {
                std::string host, port;
                return dfsim::splitListenAddress(v, host, port);
            },
            "[HOST:]PORT (PORT 0 to 65535, [ADDR]:PORT for IPv6)"));
    // The upper limit also keeps the value within unsigned, to which it is cast after the parse.
    app.add_option("--baud", baud, "send at the pace of an N bit/s line (10 bits a character)")
        ->type_name("N")
        ->check(upTo(10000000, "a speed of 0 to 10000000 bit/s"));
    app.add_flag("--pace-input", opt.paceInput,
                 "with --baud, take what it is sent at that pace too (a real\n"
                 "line's pace both ways; a pty hands a whole write over at once)");
    app.add_option("--paper", opt.paperFile, "append every printed document to FILE ('-': standard output)")
        ->type_name("FILE")
        ->check(path);
    app.add_option("--encoding", encoding,
                   std::string("the code page the printer prints in (mazovia by\n"
                               "default): ") + codepage::allNames() + ";\n"
                               "the paper and the receipts log are written in UTF-8")
        ->type_name("PAGE")
        ->check(dfcli::valueCheck([](const std::string &v) { return codepage::fromName(v).has_value(); },
                                  std::string("one of ") + codepage::allNames()));
    app.add_option("--state", opt.stateFile,
                   "keep the fiscal memory, totals, counters, rates, header\n"
                   "and article database in FILE across restarts")
        ->type_name("FILE")
        ->check(path);
    app.add_option("--print-speed", printSpeed,
                   "print LPS lines a second; the next command waits for the\n"
                   "printing, and a full input buffer is held with XOFF")
        ->type_name("LPS")
        ->check(dfcli::valueCheck(
            [](const std::string &v) {
                double d;
                return decimal(v.c_str(), d);
            },
            "a number of lines a second (0 or more)"));
    app.add_option("--receipts-log", opt.receiptsLog,
                   "append every fiscal receipt closed to FILE as one JSON\n"
                   "line: number, total, footer lines, time")
        ->type_name("FILE")
        ->check(path);
    app.add_flag("--verbose", opt.verbose, "log every byte and sequence to standard error");
    app.add_option("--replay", replayLog,
                   "play the printer's side of the traffic log LOG (on a pty):\n"
                   "answer what the PC sends as the log says, and report on\n"
                   "standard error where the PC first differs (--link\n"
                   "applies, the other options do not); ends by itself:\n"
                   "status 0 once the log is played out and its last answer\n"
                   "taken, 1 at once at the first difference (the pty closes)\n"
                   "or when stopped short, 2 when the log cannot be read")
        ->type_name("LOG")
        ->check(path);
    cli.addHelp();

    app.option_defaults()->group("faults");
    app.add_option("--offline", offlineArg, "answer the first N DLE polls 0x70 (off line)")
        ->type_name("N")
        ->check(upTo(LONG_MAX, "a count (0 or more)"));
    app.add_option("--paper-out", paperOutArg, "answer the first N DLE polls 0x72 (off line, out of paper)")
        ->type_name("N")
        ->check(upTo(LONG_MAX, "a count (0 or more)"));
    app.add_flag("--malfunction", malfunction, "answer every DLE poll 0x71 (malfunction)");
    // Bounded by INT_MAX and not by LONG_MAX as the poll counts are, because the count is handed
    // to the simulator as an int.
    app.add_option("--silent-after", silentArg, "answer N more command sequences, then nothing at all")
        ->type_name("N")
        ->check(upTo(INT_MAX, "a count of 0 to " + std::to_string(INT_MAX)));
    // Each --fail takes a single value and TakeAll keeps all the repeats; without the limit of
    // one, a single --fail could swallow the arguments after it.
    app.add_option("--fail", failArgs,
                   "refuse every command with identifier IDENT ('#c', '$l'...)\n"
                   "with error number ERRNO (may be given more than once)")
        ->type_name("IDENT:ERRNO")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(dfcli::valueCheck(
            [ident](const std::string &v) {
                long n;
                // The length is tested first, so that v[2] exists and at least one character
                // follows the colon. "#c:12" passes as identifier "#c" and number 12; "#c:0"
                // fails, since 0 is the number of a command that was executed.
                return v.size() > 3 && v[2] == ':' && ident(v.substr(0, 2)) && number(v.c_str() + 3, n) &&
                       n > 0 && n < 256;
            },
            "IDENT:ERRNO (IDENT '#' or '$' and a letter, ERRNO 1 to 255)"));
    app.add_option("--bad-checksum", badChecksums, "answer the commands IDENT with a wrong reply checksum")
        ->type_name("IDENT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(dfcli::valueCheck(ident, "an IDENT ('#' or '$' and a letter)"));
    app.add_option("--garbage", garbage,
                   "send TEXT before every answer; \\r, \\n, \\\\ and \\xNN\n"
                   "stand for those bytes")
        ->type_name("TEXT");
    app.add_flag("--no-error-report", noReport, "never send the \"#Z\" error report");
    app.add_option("--lose-answers", loseArg,
                   "carry out each command, then lose its answer (reply,\n"
                   "error report or the ENQ status after it) with chance P\n"
                   "(0 to 1), drawn from SEED (1 when left out)")
        ->type_name("P[:SEED]")
        ->check(dfcli::valueCheck(
            [](const std::string &v) {
                double p;
                unsigned long long seed;
                return chanceAndSeed(v, p, seed);
            },
            "P[:SEED] (P 0 to 1, SEED a whole number)"));
    app.add_option("--power-cut-every", powerCutArg,
                   "cut the power after about N commands (1 to 2N-1, drawn\n"
                   "from SEED, 1 when left out), for MS milliseconds (2000);\n"
                   "then on again with its state: mode 0, a receipt open\n"
                   "still open; again and again")
        ->type_name("N[:MS[:SEED]]")
        ->check(dfcli::valueCheck(
            [](const std::string &v) {
                long every, ms;
                unsigned long long seed;
                return powerCutSchedule(v, every, ms, seed);
            },
            "N[:MS[:SEED]] (N 1 or more, MS up to 86400000)"));

    // A status of 0 or more ends the program here; a negative one lets it go on.
    if (int status = cli.parse(argc, argv); status >= 0) return status;

    // silentAfter starts at -1 to tell "not given" from "--silent-after 0", which is a valid
    // request for silence from the first command on.
    long n = 0, offline = 0, paperOut = 0, silentAfter = -1;
    double d = 0;
    if (number(baud.c_str(), n)) opt.baud = static_cast<unsigned>(n);
    // The optional is dereferenced without a test because the option's check has already made
    // fromName succeed on this same text.
    if (!encoding.empty()) opt.encoding = *codepage::fromName(encoding);
    // Asked for the default page too, not just for one named on the command line, so a missing
    // converter is reported before a device is opened.
    if (std::string why = codepage::unavailable(opt.encoding); !why.empty())
        return cli.wrong("--encoding " + std::string(codepage::nameOf(opt.encoding)) + ": " + why);
    if (decimal(printSpeed.c_str(), d)) opt.printLinesPerSecond = d;
    number(offlineArg.c_str(), offline);
    number(paperOutArg.c_str(), paperOut);
    number(silentArg.c_str(), silentAfter);
    std::vector<std::pair<std::string, int>> fails;
    // Cuts "#c:12" into "#c" and 12. The text passed the check of --fail, so the digits start at
    // index 3 and atoi needs no error handling.
    for (const std::string &f : failArgs) fails.emplace_back(f.substr(0, 2), std::atoi(f.c_str() + 3));
    garbage = unescapeArg(garbage);

    if (!replayLog.empty() && !opt.tcpListen.empty()) return cli.wrong("--replay serves a pty: not with --tcp");
    if (!link.empty() && !opt.tcpListen.empty()) return cli.wrong("--link names a pty: not with --tcp");

#ifdef _WIN32
    // no pseudo-terminals: the printer is served on a TCP port only
    if (!replayLog.empty()) return cli.wrong("--replay plays the log on a pty: not on Windows");
    if (!link.empty()) return cli.wrong("--link names a pty: not on Windows");
    if (opt.tcpListen.empty()) return cli.wrong("on Windows the printer is served with --tcp (there are no pseudo-terminals)");
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    // The printer's thread must not take the signals: block them first, then
    // wait for them here.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, so this has to stand before
    // the Simulator and the replay. sigwait needs the signals blocked as well: unblocked, they
    // would end the process and the link would stay behind.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    // Refused before any device is opened. The old link itself is left alone until the new one can
    // take its place.
    if (!link.empty() && !replaceableLink(link))
        return fail("will not replace " + link + ": it is not a link of dfsim's own");

    if (!replayLog.empty()) {
        std::string device;
        int status = dfsim::runReplay(
            replayLog,
            [&](const std::string &dev) {
                // Remembered so that the clean-up after the replay can tell whether a device was
                // ever announced and whether the link still leads to it.
                device = dev;
                if (!link.empty()) {
                    unlink(link.c_str());
                    if (symlink(dev.c_str(), link.c_str()) != 0) {
                        fail("cannot make the link " + link + ": " + std::strerror(errno));
                        return false;
                    }
                }
                std::printf("%s\n", dev.c_str());
                // Standard output is fully buffered when it goes to a pipe or file; without the
                // flush a program waiting for the device name would wait until the buffer filled
                // or dfsim ended.
                std::fflush(stdout);
                return true;
            },
            sigs);
        if (!link.empty() && !device.empty()) {
            char target[PATH_MAX];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n >= 0) {
                target[n] = '\0';
                // Compared first because another dfsim may have pointed the same link at its own
                // device in the meantime; that link is not this run's to remove.
                if (device == target) unlink(link.c_str());
            }
        }
        return status;
    }
#endif

    try {
        // The device is known once the object is constructed, but it is started further down, so
        // all the faults are in place before the first command is answered.
        dfsim::Simulator sim(opt);
        std::vector<uint8_t> dle;
        // The answers are queued in this order: "--offline 2 --paper-out 1" gives 0x70, 0x70,
        // 0x72.
        dle.insert(dle.end(), static_cast<size_t>(offline), 0x70);
        dle.insert(dle.end(), static_cast<size_t>(paperOut), 0x72);
        if (!dle.empty()) sim.queueDleAnswers(dle);
        if (malfunction) sim.setDleDefault(0x71);
        if (silentAfter >= 0) sim.silentAfterCommands(static_cast<int>(silentAfter));
        for (const auto &f : fails) sim.failAlways(f.first, f.second);
        for (const auto &b : badChecksums) sim.badChecksumAlways(b, true);
        if (!garbage.empty()) sim.setGarbageBetween(garbage);
        if (noReport) sim.setNoErrorReport(true);
        double loseP = 0;
        unsigned long long loseSeed = 1, cutSeed = 1;
        long cutEvery = 0, cutMs = 0;
        // A chance of 0 is valid but switches nothing on. loseP keeps its 0 when the option is
        // absent, and the report at the end tests it.
        if (!loseArg.empty() && chanceAndSeed(loseArg, loseP, loseSeed) && loseP > 0)
            sim.loseAnswers(loseP, loseSeed);
        if (!powerCutArg.empty() && powerCutSchedule(powerCutArg, cutEvery, cutMs, cutSeed))
            sim.powerCutEvery(static_cast<int>(cutEvery), std::chrono::milliseconds(cutMs), cutSeed);

#ifndef _WIN32
        if (!link.empty()) {
            // symlink does not overwrite an existing name, so the old link has to go first;
            // replaceableLink has already approved it.
            unlink(link.c_str());
            if (symlink(sim.device().c_str(), link.c_str()) != 0)
                return fail("cannot make the link " + link + ": " + std::strerror(errno));
        }
#endif
        // Printed after the link is made, so that whoever reads this line can open the device by
        // either name.
        std::printf("%s\n", sim.device().c_str());
        std::fflush(stdout);
        sim.start();

        // until SIGINT or SIGTERM (its records keep their newest part only:
        // the record limit above)
#ifdef _WIN32
        WaitForSingleObject(gStop, INFINITE);
#else
        // The signals have been blocked since before the simulator was built, so one that arrived
        // during the start is still pending and sigwait returns at once.
        int sig = 0;
        sigwait(&sigs, &sig);
#endif

        sim.stop();
        // Reported after stop(), and only when one of the two random faults was on, so an ordinary
        // run ends without this line.
        if (loseP > 0 || cutEvery > 0) {
            const dfsim::FaultCounts f = sim.faultCounts();
            std::fprintf(stderr, "dfsim: %zu answers lost, %zu power cuts\n", f.answersLost, f.powerCuts);
        }
#ifndef _WIN32
        if (!link.empty()) {
            char target[PATH_MAX];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n >= 0) {
                target[n] = '\0';
                // As after a replay: the link is removed only while it still names this run's
                // device.
                if (sim.device() == target) unlink(link.c_str());
            }
        }
#endif
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    return 0;
}
