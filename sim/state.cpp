// state.cpp - the state file: what a printer keeps over a power cycle (fiscal
// memory, the day's totals and counters, the rate table, the header, the
// article database, the clock's offset). One text line per item, written to
// a temporary file that is then renamed over the old one, so that a crash
// leaves either the old state or the new one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "model_impl.h"

namespace dfsim {

namespace {

const char *const kMagic = "dfsim-state 1";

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

bool unescape(const std::string &s, std::string &out) {
    out.clear();
    if (s == "%") return true;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        unsigned v;
        if (std::sscanf(s.substr(i + 1, 2).c_str(), "%2x", &v) != 1) return false;
        out += static_cast<char>(v);
        i += 2;
    }
    return true;
}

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
    o << "end\n";
    const std::string text = o.str();

    const std::string tmp = opt.stateFile + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += static_cast<size_t>(w);
    }
    // on the disk before the rename makes it the state
    if (ok) ok = ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) ok = std::rename(tmp.c_str(), opt.stateFile.c_str()) == 0;
    if (!ok) {
        std::fprintf(stderr, "dfsim: cannot write the state file %s: %s\n", opt.stateFile.c_str(),
                     std::strerror(errno));
        ::unlink(tmp.c_str());
    }
}

void Model::Impl::load() {
    if (opt.stateFile.empty()) return;
    std::ifstream in(opt.stateFile);
    if (!in) return;  // a new printer
    auto bad = [&](const std::string &why) {
        throw std::runtime_error("dfsim: the state file " + opt.stateFile + " is damaged: " + why);
    };
    std::string line;
    if (!std::getline(in, line) || line != kMagic) bad("not a state file");
    Persistent p;
    p.articles.clear();
    bool ended = false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string key;
        l >> key;
        if (key == "end") {
            ended = true;
            break;
        }
        std::string text;
        if (key == "unique") {
            l >> text;
            if (!unescape(text, p.unique)) bad(line);
        } else if (key == "rates") {
            for (int &r : p.rates) l >> r;
        } else if (key == "header") {
            l >> text;
            if (!unescape(text, p.header)) bad(line);
        } else if (key == "clock") {
            l >> p.clockOffset;
        } else if (key == "drawer") {
            l >> p.drawer;
        } else if (key == "day") {
            for (Money &m : p.day) l >> m;
        } else if (key == "counters") {
            l >> p.dayReceipts >> p.dayCancelled >> p.receiptNumber;
        } else if (key == "sndmd") {
            l >> p.sndmd;
        } else if (key == "article") {
            char letter;
            std::string name;
            l >> letter >> text;
            if (rateIndex(letter) < 0 || !unescape(text, name)) bad(line);
            p.articles[name] = letter;
        } else if (key == "record") {
            FiscalRecord r;
            l >> r.number >> r.year >> r.month >> r.day >> r.hour >> r.minute;
            for (Money &m : r.totals) l >> m;
            l >> r.tax >> r.receipts >> r.cancelled;
            p.fiscal.push_back(r);
        } else {
            bad(line);
        }
        if (l.fail()) bad(line);
    }
    if (!ended) bad("it ends early");
    st = p;
}

}  // namespace dfsim
