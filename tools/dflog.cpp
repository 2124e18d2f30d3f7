// dflog.cpp - prints a traffic log of the library readably: what went which
// way, each status byte with its bits, each sequence with its command name
// and checksum verdict, the error reports with their numbers.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "codepage.h"
#include "logreader.h"

namespace {

// Turns the command line into one call of dflog::describeLogFile and prints what comes back. That
// call first hands over the remarks about the whole file through notes, then the items one by one,
// in log order, through print, and fills sum only when it succeeds. A code page given with
// --encoding travels along as a decoder for single bytes. The exit status follows from sum, so it
// rests on the whole log and not on which lines were printed.
const char *const kUsage = "usage: dflog [--failures] [--encoding PAGE] LOG";

const char *const kAbout =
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
    "checksum is right when it matches either reading. Bytes from 0x80 are\n"
    "shown as \\xNN, or with --encoding as the letters of the printer's code\n"
    "page they are.";

const char *const kNote =
    "Exit status: 0 no failure, 1 failures found, 2 the log cannot be read or\n"
    "the arguments are wrong.";

}  // namespace

int main(int argc, char **argv) {
    bool onlyFailures = false;
    // A vector although one log is wanted: a second LOG then reaches the size check further down,
    // which answers it with its own message.
    std::vector<std::string> logs;
    dfcli::CommandLine cli("dflog", kUsage, kAbout);
    cli.app.footer(kNote);
    cli.app.add_option("LOG", logs, "the log to read ('-': standard input)");
    cli.app.add_flag("--failures", onlyFailures, "print only the failures");
    std::string encoding;
    cli.app
        .add_option("--encoding", encoding,
                    std::string("show the texts' bytes from 0x80 as the letters of this\n"
                                "code page (the printer's): ") + codepage::allNames())
        ->type_name("PAGE")
        ->check(dfcli::valueCheck([](const std::string &v) { return codepage::fromName(v).has_value(); },
                                  std::string("one of ") + codepage::allNames()));
    // A status of 0 or more ends the program here; a negative one means that the arguments were
    // taken and the work goes on.
    if (int status = cli.parse(argc, argv); status >= 0) return status;
    dflog::ByteDecoder decoder;
    if (!encoding.empty()) {
        // The check attached to the option accepts only names that fromName knows, so the optional
        // holds a value here.
        const codepage::Page page = *codepage::fromName(encoding);
        if (std::string why = codepage::unavailable(page); !why.empty())
            return cli.wrong("--encoding " + encoding + ": " + why);
        // The page is captured by value because the decoder is used after this block has ended. An
        // empty result makes visible() fall back to the \xNN form of the byte.
        decoder = [page](uint8_t b) {
            const std::string u = codepage::decode(page, std::string(1, static_cast<char>(b)));
            return u == "\xEF\xBF\xBD" ? std::string() : u;  // U+FFFD: a byte the page has no letter for
        };
    }
    if (logs.empty()) return cli.wrong("no LOG given: which traffic log to read ('-': standard input)");
    if (logs.size() > 1) return cli.wrong("one log at a time");
    const std::string &path = logs[0];

    // The log is read as a stream: one line at a time, never the whole of it.
    std::string error;
    dflog::Summary sum;
    auto notes = [](const std::vector<std::string> &all) {
        for (const std::string &n : all) std::printf("note: %s\n", n.c_str());
    };
    auto print = [&](const dflog::Item &it) {
        // Only the printing is skipped. The failures are counted before the item arrives here, so
        // the closing line and the exit status are the same with and without --failures.
        if (onlyFailures && !it.failure) return;
        char where[32];
        std::snprintf(where, sizeof where, "%zu:%zu", it.at.line, it.at.column);
        std::printf("%c %-8s %s %s%s%s\n", it.failure ? '!' : ' ', where,
                    it.dir == dflog::Dir::Sent ? "->" : "<-", it.what.c_str(),
                    it.detail.empty() ? "" : "  -- ", it.detail.c_str());
    };
    if (!dflog::describeLogFile(path, notes, print, sum, error, decoder)) {
        // Items may already have been printed when a later read fails; the flush puts them out
        // ahead of the message when both streams end in the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "dflog: %s\n", error.c_str());
        return 2;
    }
    std::printf("%zu sequence%s sent, %zu failure%s\n", sum.sequencesSent, sum.sequencesSent == 1 ? "" : "s",
                sum.failures, sum.failures == 1 ? "" : "s");
    return sum.failures ? 1 : 0;
}
