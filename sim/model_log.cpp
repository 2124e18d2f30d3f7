// model_log.cpp - the fiscal receipts the printer closed: kept in memory
// (Model::receipts()) and, with Options::receiptsLog, appended to a file as
// one JSON line each, so that a test running the printer in another process
// can count what it printed:
//
//   {"number":12,"total":"8.98","footer":["Zamowienie 1234"],"time":"2026-12-24T09:18:50.384Z"}
//
// The line is written (one write(2) to a file opened for appending) before
// the state file takes the closing. A printer that goes between the two
// (killed, or its power cut) has the receipt open again in its state file,
// and its log one line too many: the next start takes that line off, so the
// log holds exactly the receipts the printer's memory holds as closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "posix_win.h"
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "model_impl.h"
#include "record.h"

namespace dfsim {

namespace {

// JSON string of a UTF-8 text: quotes, backslash and controls escaped.
std::string jsonText(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string isoNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const time_t secs = system_clock::to_time_t(now);
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char b[96];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return b;
}

// The number of a log line: what follows "number": at its start.
bool numberOf(const std::string &line, unsigned long &n) {
    const char *key = "{\"number\":";
    if (line.compare(0, std::strlen(key), key) != 0) return false;
    const char *p = line.c_str() + std::strlen(key);
    char *end = nullptr;
    errno = 0;
    n = std::strtoul(p, &end, 10);
    return end != p && errno == 0;
}

}  // namespace

void Model::Impl::recordClosed(Money total) {
    ClosedReceipt r;
    r.number = st.receiptNumber;
    r.total = formatMoney(total);
    // the footer lines in UTF-8, as the paper has them
    for (const std::string &f : closingFooter) r.footer.push_back(codepage::decode(opt.encoding, f));
    r.time = isoNow();
    closingFooter.clear();
    if (log.fd >= 0) {
        std::string line = "{\"number\":" + std::to_string(r.number) + ",\"total\":" + jsonText(r.total) +
                           ",\"footer\":[";
        for (size_t i = 0; i < r.footer.size(); ++i) line += (i ? "," : "") + jsonText(r.footer[i]);
        line += "],\"time\":" + jsonText(r.time) + "}\n";
        logPending += line;
    }
    closed.push_back(std::move(r));
    keepNewest(closed, fewerOf(opt.recordLimit));
}

void Model::Impl::openReceiptsLog() {
    if (opt.receiptsLog.empty()) return;
    const std::string &path = opt.receiptsLog;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("dfsim: cannot open the receipts log " + path + ": " + std::strerror(errno));
    log.fd = fd;
    // the receipt the state holds open is one more than those it closed: a
    // last line of that number was logged by a closing the state never took
    if (!receipt.open) return;
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0) return;
    // the last line, read from the end (a line is well under 4 KiB)
    const off_t size = sb.st_size;
    const off_t from = size > 4096 ? size - 4096 : 0;
    std::string tail(static_cast<size_t>(size - from), '\0');
    if (::pread(fd, &tail[0], tail.size(), from) != static_cast<ssize_t>(tail.size())) return;
    if (tail.back() != '\n') return;  // not a line of ours: left alone
    const size_t start = tail.rfind('\n', tail.size() - 2);
    const size_t at = start == std::string::npos ? 0 : start + 1;
    if (start == std::string::npos && from > 0) return;
    unsigned long n = 0;
    if (!numberOf(tail.substr(at), n) || n != static_cast<unsigned long>(st.receiptNumber) + 1) return;
    if (::ftruncate(fd, from + static_cast<off_t>(at)) != 0)
        std::fprintf(stderr, "dfsim: cannot take the last line off the receipts log %s: %s\n", path.c_str(),
                     std::strerror(errno));
}

void Model::Impl::writeReceiptsLog() {
    const std::string text = std::move(logPending);
    logPending.clear();
    size_t done = 0;
    while (log.fd >= 0 && done < text.size()) {
        ssize_t w = ::write(log.fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::fprintf(stderr, "dfsim: cannot write the receipts log %s: %s\n", opt.receiptsLog.c_str(),
                         std::strerror(errno));
            return;
        }
        done += static_cast<size_t>(w);
    }
}

}  // namespace dfsim
