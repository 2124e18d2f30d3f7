// dflog.cpp - prints a traffic log of the library readably: what went which
// way, each status byte with its bits, each sequence with its command name
// and checksum verdict, the error reports with their numbers.
#include <cstdio>
#include <cstring>
#include <string>

#include "logreader.h"

namespace {

const char *const kUsage =
    "usage: dflog [--failures] LOG\n"
    "Prints a traffic log written by the library (DfInit's log file) readably,\n"
    "one line per control character, status byte and sequence:\n"
    "\n"
    "  LINE:COLUMN  ->  sent by the PC     <-  received from the printer\n"
    "\n"
    "Status bytes are shown with their bits, sequences with their command name\n"
    "and checksum verdict, error reports with their numbers. Lines marked '!'\n"
    "are failures: error reports with a non-zero number, ENQ answers without\n"
    "\"command executed\", DLE answers that are not a plain \"on line\", wrong\n"
    "or missing checksums, broken sequences. The log writes CR as '_': a\n"
    "checksum is right when it matches either reading.\n"
    "\n"
    "  --failures   print only the failures\n"
    "  --help       this text\n"
    "\n"
    "LOG '-' reads standard input. Exit status: 0 no failure, 1 failures\n"
    "found, 2 the log cannot be read or the arguments are wrong.\n";

}  // namespace

int main(int argc, char **argv) {
    bool onlyFailures = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--failures") {
            onlyFailures = true;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "dflog: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else if (path.empty()) {
            path = a;
        } else {
            std::fprintf(stderr, "dflog: one log at a time\n%s", kUsage);
            return 2;
        }
    }
    if (path.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    dflog::Log log;
    std::string error;
    if (!dflog::readLogFile(path, log, error)) {
        std::fprintf(stderr, "dflog: %s\n", error.c_str());
        return 2;
    }
    for (const std::string &n : log.notes) std::printf("note: %s\n", n.c_str());

    dflog::Summary sum;
    for (const dflog::Item &it : dflog::describeLog(log, &sum)) {
        if (onlyFailures && !it.failure) continue;
        char where[32];
        std::snprintf(where, sizeof where, "%zu:%zu", it.at.line, it.at.column);
        std::printf("%c %-8s %s %s%s%s\n", it.failure ? '!' : ' ', where,
                    it.dir == dflog::Dir::Sent ? "->" : "<-", it.what.c_str(),
                    it.detail.empty() ? "" : "  -- ", it.detail.c_str());
    }
    std::printf("%zu sequence%s sent, %zu failure%s\n", sum.sequencesSent, sum.sequencesSent == 1 ? "" : "s",
                sum.failures, sum.failures == 1 ? "" : "s");
    return sum.failures ? 1 : 0;
}
