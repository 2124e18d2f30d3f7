// state.cpp - the state file: what a printer keeps over a power cycle (fiscal
// memory, the day's totals and counters, the rate table, the header, the
// article database, the clock's offset, the cashier logged in and an open
// receipt). One text line per item, written to a fresh temporary file in the
// same directory that is then renamed over the old one, so that a crash
// leaves either the old state or the new one.
//
// The reader takes nothing on trust: the file and each line are read within
// their bounds (kStateFileMax, kStateLineMax), and every field must be one the
// printer's commands could have made. Anything else makes the file damaged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>

#include "posix_win.h"
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "model_impl.h"

namespace dfsim {

namespace {

// Version 2 keeps the cashier and the open receipt; version 1 files (without
// them) are read as well.
const char *const kMagic = "dfsim-state 2";
const char *const kMagicV1 = "dfsim-state 1";

// A receipt's paper line is at most 40 characters, a little more when a long
// name or amount overflows it.
constexpr size_t kPaperLineMax = 2 * kPaperWidth;

// Texts are written with %XX for spaces, controls, '%' and bytes above 0x7E.
std::string escape(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c <= 0x20 || c == '%' || c >= 0x7F) {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out.empty() ? "%" : out;  // a lone '%' stands for the empty text
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unescape(const std::string &s, std::string &out) {
    out.clear();
    if (s == "%") return true;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Reads a file line by line without ever holding more than one line of at
// most kStateLineMax characters, and no more than kStateFileMax bytes in all:
// a file of any size or an endless stream costs no more memory than a valid one.
class LineReader {
public:
    enum Result { kLine, kEnd, kTooLong, kTooLarge, kReadError };

    explicit LineReader(int fd) : fd_(fd) {}

    // The next line, without its '\n' (the last line may lack it).
    Result next(std::string &line) {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                if (eof_) return line.empty() ? kEnd : kLine;
                ssize_t n = ::read(fd_, buf_, sizeof buf_);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return kReadError;
                if (n == 0) {
                    eof_ = true;
                    continue;
                }
                total_ += static_cast<size_t>(n);
                if (total_ > kStateFileMax) return kTooLarge;
                pos_ = 0;
                len_ = static_cast<size_t>(n);
            }
            const char *start = buf_ + pos_;
            const char *nl = static_cast<const char *>(std::memchr(start, '\n', len_ - pos_));
            const size_t chunk = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
            if (line.size() + chunk > kStateLineMax) return kTooLong;
            line.append(start, chunk);
            pos_ += chunk;
            if (nl) {
                ++pos_;
                return kLine;
            }
        }
    }

private:
    int fd_;
    char buf_[16384];
    size_t pos_ = 0, len_ = 0, total_ = 0;
    bool eof_ = false;
};

// Fields separated by single spaces, as save() writes them.
std::vector<std::string> tokens(const std::string &line) {
    std::vector<std::string> t;
    size_t start = 0;
    for (;;) {
        size_t sp = line.find(' ', start);
        t.push_back(line.substr(start, sp - start));
        if (sp == std::string::npos) break;
        start = sp + 1;
    }
    return t;
}

// A decimal integer from lo to hi: an optional '-', then 1 to 19 digits.
bool integer(const std::string &t, long long lo, long long hi, long long &v) {
    size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
    if (t.size() == i || t.size() - i > 19) return false;
    Wide m = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        m = m * 10 + (t[i] - '0');
    }
    if (t[0] == '-') m = -m;
    if (m < lo || m > hi) return false;
    v = static_cast<long long>(m);
    return true;
}

template <typename T>
bool integer(const std::string &t, long long lo, long long hi, T &out) {
    long long v;
    if (!integer(t, lo, hi, v)) return false;
    out = static_cast<T>(v);
    return true;
}

// An amount a command can carry (0 to what parseMoney takes), in hundredths.
bool amount(const std::string &t, Money &v) {
    Money back;
    return integer(t, 0, LLONG_MAX, v) && parseMoney(formatMoney(v), back) && back == v;
}

// A text of min to max characters without any of the bytes in `forbidden`
// (a text field of a command cannot hold the byte that ends it).
bool text(const std::string &t, size_t min, size_t max, const std::string &forbidden,
          std::string &out) {
    return unescape(t, out) && out.size() >= min && out.size() <= max &&
           out.find_first_of(forbidden) == std::string::npos;
}

bool validRate(int r) { return r == kRateUnset || (r >= 0 && r <= 9999) || r == kRateExempt; }

// The printer's unique number: three capital letters and eight digits.
bool validUnique(const std::string &u) {
    if (u.size() != 11) return false;
    for (size_t i = 0; i < u.size(); ++i)
        if (i < 3 ? (u[i] < 'A' || u[i] > 'Z') : (u[i] < '0' || u[i] > '9')) return false;
    return true;
}

// A fresh file next to `path`, created here and now: returns its descriptor
// (and its name in `tmp`), -1 with errno set when it cannot be made.
int createTemporary(const std::string &path, mode_t mode, std::string &tmp) {
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::mt19937_64 gen;
    try {
        std::random_device rd;
        gen.seed((static_cast<uint64_t>(rd()) << 32) ^ rd());
    } catch (const std::exception &) {  // no source of randomness: the clock and the process
        gen.seed(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 static_cast<uint64_t>(::getpid()));
    }
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kChars) - 2);
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::string suffix;
        for (int i = 0; i < 12; ++i) suffix += kChars[pick(gen)];
        tmp = path + "." + suffix + ".tmp";
        // O_EXCL: never an existing file, nor a link planted under that name
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

#ifndef _WIN32  // the folder is flushed on Linux only
std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
#endif

}  // namespace

void Model::Impl::save() {
    if (opt.stateFile.empty()) return;
    std::ostringstream o;
    o << kMagic << "\n";
    o << "unique " << escape(st.unique) << "\n";
    o << "rates";
    for (int r : st.rates) o << " " << r;
    o << "\n";
    o << "header " << escape(st.header) << "\n";
    o << "clock " << st.clockOffset << "\n";
    o << "drawer " << st.drawer << "\n";
    o << "day";
    for (Money m : st.day) o << " " << m;
    o << "\n";
    o << "counters " << st.dayReceipts << " " << st.dayCancelled << " " << st.receiptNumber << "\n";
    o << "sndmd " << st.sndmd << "\n";
    for (const auto &a : st.articles) o << "article " << a.second << " " << escape(a.first) << "\n";
    for (const FiscalRecord &r : st.fiscal) {
        o << "record " << r.number << " " << r.year << " " << r.month << " " << r.day << " " << r.hour
          << " " << r.minute;
        for (Money m : r.totals) o << " " << m;
        o << " " << r.tax << " " << r.receipts << " " << r.cancelled << "\n";
    }
    if (!cashier.empty()) o << "cashier " << escape(cashier) << " " << escape(registerNo) << "\n";
    if (receipt.open) {
        o << "receipt " << receipt.announced << "\n";
        for (const SaleLine &l : receipt.lines)
            o << "sale " << escape(l.name) << " " << escape(l.qtyText) << " " << l.rate << " "
              << l.price << " " << l.gross << " " << l.discountKind << " " << l.discountText << " "
              << l.value << " " << (l.cancelled ? 1 : 0) << "\n";
        for (const DepositLine &d : receipt.deposits)
            o << "deposit " << d.mode << " " << d.amount << " " << escape(d.number) << " "
              << escape(d.qtyText) << " " << (d.cancelled ? 1 : 0) << "\n";
        for (const std::string &l : receipt.paper) o << "paper " << escape(l) << "\n";
    }
    o << "end\n";
    const std::string text = o.str();

    // the file keeps its permissions; a new one is readable by all
    mode_t mode = 0644;
    struct stat old;
    const bool hadOld = ::stat(opt.stateFile.c_str(), &old) == 0;
    if (hadOld) mode = old.st_mode & 07777;
    std::string tmp;
    int err = 0;
    auto failed = [&err]() {
        if (err == 0) err = errno;
        return false;
    };
    int fd = createTemporary(opt.stateFile, mode, tmp);
    bool ok = fd >= 0 || failed();
    if (ok && hadOld) ok = ::fchmod(fd, mode) == 0 || failed();
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0 || failed();
        if (ok) done += static_cast<size_t>(w);
    }
    // on the disk before the rename makes it the state
    if (ok) ok = ::fsync(fd) == 0 || failed();
    if (fd >= 0 && ::close(fd) != 0) ok = failed();
#ifdef _WIN32
    // rename does not replace a file there
    if (ok && !MoveFileExA(tmp.c_str(), opt.stateFile.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        errno = EACCES;
        ok = failed();
    }
#else
    if (ok) ok = std::rename(tmp.c_str(), opt.stateFile.c_str()) == 0 || failed();
#endif
    if (!ok) {
        if (fd >= 0) ::unlink(tmp.c_str());  // ours, and only ours
        std::fprintf(stderr, "dfsim: cannot write the state file %s: %s\n", opt.stateFile.c_str(),
                     std::strerror(err));
        return;
    }
#ifndef _WIN32
    // and the rename on the disk too (MOVEFILE_WRITE_THROUGH on Windows)
    const std::string dir = directoryOf(opt.stateFile);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0)
        std::fprintf(stderr, "dfsim: cannot flush the directory of the state file %s: %s\n",
                     opt.stateFile.c_str(), std::strerror(errno));
    if (dfd >= 0) ::close(dfd);
#endif
}

void Model::Impl::load() {
    if (opt.stateFile.empty()) return;
    const std::string &path = opt.stateFile;
    // without blocking: a FIFO would wait here for a writer, with the
    // program's signals blocked; it is refused below, as any file that is
    // not a regular one
#ifdef _WIN32
    int fd = ::open(path.c_str(), O_RDONLY | O_BINARY);  // no FIFO to wait for there
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
#endif
    if (fd < 0) {
        if (errno == ENOENT) return;  // a new printer
        throw std::runtime_error("dfsim: cannot read the state file " + path + ": " +
                                 std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    auto damaged = [&](const std::string &why) {
        throw std::runtime_error("dfsim: the state file " + path + " is damaged: " + why);
    };
    struct stat sb;
    if (::fstat(fd, &sb) != 0)
        throw std::runtime_error("dfsim: cannot read the state file " + path + ": " + std::strerror(errno));
    if (!S_ISREG(sb.st_mode))
        throw std::runtime_error("dfsim: the state file " + path + " is not a regular file (a device, a FIFO or a "
                                 "socket): a state is kept in a file of its own");
#ifndef _WIN32
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
    if (sb.st_size > static_cast<off_t>(kStateFileMax))
        damaged("it is too large (" + std::to_string(sb.st_size) + " bytes, at most " +
                std::to_string(kStateFileMax) + ")");

    LineReader reader(fd);
    std::string line;
    size_t lineNo = 0;
    auto nextLine = [&]() {
        LineReader::Result r = reader.next(line);
        ++lineNo;
        if (r == LineReader::kTooLong)
            damaged("line " + std::to_string(lineNo) + " is longer than " +
                    std::to_string(kStateLineMax) + " characters");
        if (r == LineReader::kTooLarge)
            damaged("it is larger than " + std::to_string(kStateFileMax) + " bytes");
        if (r == LineReader::kReadError)
            throw std::runtime_error("dfsim: cannot read the state file " + path + ": " +
                                     std::strerror(errno));
        return r == LineReader::kLine;
    };

    if (!nextLine() || (line != kMagic && line != kMagicV1)) damaged("not a state file");

    Persistent p;
    p.articles.clear();
    Receipt rc;
    std::string who, reg;
    std::set<std::string> seen;  // the keys that come once
    bool ended = false;
    while (nextLine()) {
        const std::vector<std::string> t = tokens(line);
        const std::string &key = t[0];
        auto bad = [&](const std::string &why) {
            damaged("line " + std::to_string(lineNo) + " (" + key.substr(0, 16) + "): " + why);
        };
        auto fields = [&](size_t n) {
            if (t.size() != n + 1) bad(std::to_string(n) + " fields expected");
        };
        auto once = [&]() {
            if (!seen.insert(key).second) bad("a second time");
        };
        auto inReceipt = [&]() {
            if (!rc.open) bad("no receipt before it");
        };
        std::string s;
        if (key == "end") {
            fields(0);
            ended = true;
            break;
        } else if (key == "unique") {
            once();
            fields(1);
            if (!text(t[1], 0, 11, "", s) || !validUnique(s))
                bad("not three capital letters and eight digits");
            p.unique = s;
        } else if (key == "rates") {
            once();
            fields(7);
            for (int i = 0; i < 7; ++i)
                if (!integer(t[1 + i], INT_MIN, INT_MAX, p.rates[i]) || !validRate(p.rates[i]))
                    bad("a rate is not 0.00 to 99.99 %, exempt or not set");
        } else if (key == "header") {
            once();
            fields(1);
            if (!text(t[1], 1, kHeaderMax, "\xFF", p.header))
                bad("not 1 to " + std::to_string(kHeaderMax) + " characters");
        } else if (key == "clock") {
            once();
            fields(1);
            if (!integer(t[1], -kClockOffsetMax, kClockOffsetMax, p.clockOffset))
                bad("the clock's offset is out of range");
        } else if (key == "drawer") {
            once();
            fields(1);
            if (!integer(t[1], -kTotalMax, kTotalMax, p.drawer)) bad("the amount is out of range");
        } else if (key == "day") {
            once();
            fields(kRates);
            for (int i = 0; i < kRates; ++i)
                if (!integer(t[1 + i], 0, kTotalMax, p.day[i])) bad("an amount is out of range");
        } else if (key == "counters") {
            once();
            fields(3);
            if (!integer(t[1], 0, UINT32_MAX, p.dayReceipts) ||
                !integer(t[2], 0, UINT32_MAX, p.dayCancelled) ||
                !integer(t[3], 0, UINT32_MAX, p.receiptNumber))
                bad("a counter is out of range");
        } else if (key == "sndmd") {
            once();
            fields(1);
            if (!integer(t[1], 0, 1, p.sndmd)) bad("not 0 or 1");
        } else if (key == "article") {
            fields(2);
            if (p.articles.size() >= kArticlesMax)
                bad("more than " + std::to_string(kArticlesMax) + " articles");
            if (t[1].size() != 1 || rateIndex(t[1][0]) < 0) bad("not a rate letter");
            if (!text(t[2], 1, kArticleNameMax, "\r", s))
                bad("the name is not 1 to " + std::to_string(kArticleNameMax) + " characters");
            if (!p.articles.emplace(s, t[1][0]).second) bad("the article a second time");
        } else if (key == "record") {
            fields(6 + kRates + 3);
            if (p.fiscal.size() >= kFiscalRecordsMax)
                bad("more than " + std::to_string(kFiscalRecordsMax) + " fiscal records");
            FiscalRecord r;
            if (!integer(t[1], 1, UINT32_MAX, r.number) || r.number != p.fiscal.size() + 1)
                bad("not the next record's number");
            if (!integer(t[2], 0, 99, r.year) || !integer(t[3], 1, 12, r.month) ||
                !integer(t[4], 1, 31, r.day) || !validDate(2000 + r.year, r.month, r.day) ||
                !integer(t[5], 0, 23, r.hour) || !integer(t[6], 0, 59, r.minute))
                bad("not a date and time");
            Money all = 0;
            for (int i = 0; i < kRates; ++i) {
                if (!integer(t[7 + i], 0, kTotalMax, r.totals[i])) bad("an amount is out of range");
                all += r.totals[i];
            }
            if (!integer(t[7 + kRates], 0, all, r.tax)) bad("the VAT is more than the gross");
            if (!integer(t[8 + kRates], 0, UINT32_MAX, r.receipts) ||
                !integer(t[9 + kRates], 0, UINT32_MAX, r.cancelled))
                bad("a counter is out of range");
            p.fiscal.push_back(r);
        } else if (key == "cashier") {
            once();
            fields(2);
            if (!text(t[1], 1, kCashierNameMax, "\r", who))
                bad("the name is not 1 to " + std::to_string(kCashierNameMax) + " characters");
            if (!text(t[2], 0, kRegisterMax, "\r", reg))
                bad("the register is more than " + std::to_string(kRegisterMax) + " characters");
        } else if (key == "receipt") {
            once();
            fields(1);
            if (!integer(t[1], 0, kAnnouncedMax, rc.announced))
                bad("not 0 to " + std::to_string(kAnnouncedMax) + " lines announced");
            rc.open = true;
        } else if (key == "sale") {
            inReceipt();
            fields(9);
            const size_t most = rc.announced > 0 ? static_cast<size_t>(rc.announced) : kReceiptLinesMax;
            if (rc.lines.size() >= most) bad("more sale lines than the receipt may have");
            SaleLine l;
            if (!text(t[1], 1, kArticleNameMax, "\r", l.name))
                bad("the name is not 1 to " + std::to_string(kArticleNameMax) + " characters");
            if (!text(t[2], 1, kQuantityTextMax, "\r", l.qtyText) || !parseQuantity(l.qtyText, l.qty) ||
                l.qty.mantissa == 0)
                bad("not a quantity of at most " + std::to_string(kQuantityTextMax) + " characters");
            if (t[3].size() != 1 || rateIndex(t[3][0]) < 0) bad("not a rate letter");
            l.rate = t[3][0];
            if (!amount(t[4], l.price) || !amount(t[5], l.gross)) bad("an amount is out of range");
            if (times(l.qty, l.price) != l.gross) bad("the gross is not quantity x price");
            if (!integer(t[6], 0, 4, l.discountKind) || !amount(t[7], l.discountText) ||
                (l.discountKind == 0 && l.discountText != 0) ||
                (l.discountKind == 2 && l.discountText >= 10000))
                bad("not a discount");
            const Money value = l.gross + discountChange(l.discountKind, l.gross, l.discountText);
            if (!integer(t[8], LLONG_MIN, LLONG_MAX, l.value) || l.value != value ||
                (l.discountKind != 0 && l.value <= 0))
                bad("the value is not the gross with its discount");
            int cancelled;
            if (!integer(t[9], 0, 1, cancelled)) bad("not 0 or 1");
            l.cancelled = cancelled == 1;
            rc.lines.push_back(l);
        } else if (key == "deposit") {
            inReceipt();
            fields(5);
            if (rc.deposits.size() >= kReceiptDepositsMax)
                bad("more than " + std::to_string(kReceiptDepositsMax) + " deposit lines");
            DepositLine d;
            int cancelled;
            if (!integer(t[1], 6, 11, d.mode) || d.mode == 8 || d.mode == 9) bad("not a deposit mode");
            if (!amount(t[2], d.amount)) bad("the amount is out of range");
            if (!text(t[3], 0, kDepositNumberMax, "\r", d.number))
                bad("the number is more than " + std::to_string(kDepositNumberMax) + " characters");
            if (!text(t[4], 0, kQuantityTextMax, "\r", d.qtyText))
                bad("the quantity is more than " + std::to_string(kQuantityTextMax) + " characters");
            if (!integer(t[5], 0, 1, cancelled) || ((d.mode == 7 || d.mode == 11) && cancelled != 1))
                bad("not 0 or 1, or a cancellation that is not marked so");
            d.cancelled = cancelled == 1;
            rc.deposits.push_back(d);
        } else if (key == "paper") {
            inReceipt();
            fields(1);
            if (rc.paper.size() >= Receipt::kPaperMax)
                bad("more than " + std::to_string(Receipt::kPaperMax) + " lines of paper");
            if (!text(t[1], 0, kPaperLineMax, "", s))
                bad("longer than " + std::to_string(kPaperLineMax) + " characters");
            rc.paper.push_back(s);
        } else {
            bad("not a key of the state file");
        }
    }
    if (!ended) damaged("it ends early");
    if (nextLine()) damaged("line " + std::to_string(lineNo) + ": something after the end");

    // the open receipt against the rest: its lines were sold at rates that are
    // set, and registered their articles
    if (rc.open) {
        if (rc.paper.empty()) damaged("the open receipt has no paper");
        for (size_t n = 0; n < rc.lines.size(); ++n) {
            const SaleLine &l = rc.lines[n];
            const std::string which = "sale line " + std::to_string(n + 1) + " of the open receipt";
            const int i = rateIndex(l.rate);
            if (i != kZ && p.rates[i] == kRateUnset) damaged(which + " has a rate that is not set");
            auto a = p.articles.find(l.name);
            if (a == p.articles.end() || a->second != l.rate)
                damaged(which + " is not in the article database under its rate");
        }
        rc.saleLines = static_cast<int>(rc.lines.size());
    }
    st = p;
    receipt = rc;
    cashier = who;
    registerNo = reg;
}

}  // namespace dfsim
