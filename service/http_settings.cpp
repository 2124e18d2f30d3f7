// http_settings.cpp - the command line's and the configuration file's values,
// checked; see http_settings.h.
#include "http_settings.h"
#include "texts.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace dfserve::http {

namespace {

// Used by finish() when the journal is still empty; being a relative name, it puts the file in the
// working directory.
const char *const kDefaultJournal = "dfserve-journal.sqlite";
const char *const kPaperName = "dfserve-paper.txt";

// Null tells loadConfigFile() that the key is no limit, and it goes on to its later branches. The
// pointer leads into doorLimits()' static vector, so it stays valid while the program runs.
const Limit *limitOf(const std::string &key) {
    for (const Limit &l : doorLimits())
        if (key == l.key) return &l;
    return nullptr;
}

// Cuts at the last slash: "/etc/df/a.json" gives "/etc/df" and "a.json" gives ".". "/a.json" gives
// "/", where a plain substr would leave an empty folder.
std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// With folder "/etc/df", "token" becomes "/etc/df/token". An empty path stays empty, so that a
// value left blank does not turn into the name of a folder.
std::string fromFolder(const std::string &folder, const std::string &path) {
    if (path.empty() || path[0] == '/' || folder == ".") return path;
    return folder + "/" + path;
}

// An empty text is refused, so a colon or '@' with nothing after it does not count as a number.
// The length is not bounded here: callers limit it before std::stol, which throws on overflow.
bool allDigits(const std::string &s) {
    if (s.empty()) return false;
    // std::isdigit is undefined for negative values, which a plain char may hold for bytes from
    // 0x80; hence the cast.
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The certificate and the key read as PEM, and the key the certificate's.
void checkTlsPair(const std::string &certPath, const std::string &keyPath) {
    // Both paths are looked at before either is opened: a missing file or a folder gets a plain
    // message, and a FIFO cannot make fopen wait for a writer.
    for (const std::string &f : {certPath, keyPath}) {
        struct stat st;
        if (stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw SettingsError("the TLS file '" + f + "' cannot be read");
    }
    // A failed open or parse only leaves a null pointer here; the throwing waits until everything
    // is closed and freed.
    FILE *c = std::fopen(certPath.c_str(), "r");
    X509 *cert = c ? PEM_read_X509(c, nullptr, nullptr, nullptr) : nullptr;
    if (c) std::fclose(c);
    FILE *k = std::fopen(keyPath.c_str(), "r");
    EVP_PKEY *key = k ? PEM_read_PrivateKey(k, nullptr, nullptr, nullptr) : nullptr;
    if (k) std::fclose(k);
    // OpenSSL keeps failures in a queue of the thread. It is emptied here and again after the
    // comparison, so that a later TLS call does not find a stale error from this check.
    ERR_clear_error();
    // The result is kept because the objects are freed before it is reported; after that the two
    // pointers are only tested for null.
    const bool match = cert && key && X509_check_private_key(cert, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    // match is also false when either object is missing, so the two more exact messages have to
    // come first.
    if (!cert) throw SettingsError("--tls-cert '" + certPath + "' is not a PEM certificate");
    if (!key) throw SettingsError("--tls-key '" + keyPath + "' is not a PEM private key (without a passphrase)");
    if (!match) throw SettingsError("--tls-key '" + keyPath + "' does not match the certificate '" + certPath + "'");
}

}  // namespace

// regex_match must cover the whole text, so 32 characters pass while 33 or none fail. As '=' is
// not allowed in an id, parsePrinter() can split at the first one.
bool validPrinterId(const std::string &id) {
    static const std::regex re("[A-Za-z0-9_-]{1,32}");
    return std::regex_match(id, re);
}

// Only the exact speeds pass. 0 is not among them, and parsePrinter() relies on that to refuse a
// number too long to convert.
bool validBaud(long baud) {
    for (long b : {1200L, 2400L, 4800L, 9600L, 19200L, 38400L})
        if (b == baud) return true;
    return false;
}

PrinterConfig parsePrinter(const std::string &text) {
    PrinterConfig p;
    size_t eq = text.find('=');
    if (eq == std::string::npos) throw SettingsError("'" + text + "' is not ID=DEVICE[@BAUD]");
    p.id = text.substr(0, eq);
    p.device = text.substr(eq + 1);
    if (!validPrinterId(p.id))
        throw SettingsError("'" + text + "': the id '" + p.id + "' is not 1 to 32 of A-Z a-z 0-9 _ -");
    // the last '@' followed by digits only is the speed; a device's own '@'
    // (a file name of sim:) stays in the device
    size_t at = p.device.rfind('@');
    // A tail of digits is taken as a speed even when it is a wrong one: "a=/dev/x@9601" is refused
    // and not opened as a device of that name.
    if (at != std::string::npos && allDigits(p.device.substr(at + 1))) {
        std::string baud = p.device.substr(at + 1);
        p.device.erase(at);
        // The longest speed has five digits. Anything over six becomes 0 without reaching
        // std::stol, which could throw its own exception, and validBaud() then refuses it with the
        // usual message.
        long b = baud.size() > 6 ? 0 : std::stol(baud);
        if (!validBaud(b))
            throw SettingsError("'" + text + "': the speed " + baud + " is not one of 1200 2400 4800 9600 19200 38400");
        p.baud = static_cast<uint32_t>(b);
    }
    // Tested after the speed is cut off, so that "a=@9600" is caught as well as "a=".
    if (p.device.empty()) throw SettingsError("'" + text + "' names no device");
    // Only the first 40 characters are shown, so that an overlong argument does not fill the
    // message.
    if (p.device.size() > 512) throw SettingsError("'" + text.substr(0, 40) + "...': the device is too long");
    // Through the unsigned cast, bytes from 0x80, as in UTF-8 file names, do not look negative and
    // pass.
    for (char c : p.device)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw SettingsError("the device of '" + p.id + "' has a control character");
    return p;
}

// The form is chosen by the text: digits alone are a port, a leading '[' means IPv6, and the rest
// is split at its last colon. host and port are written only after the last check, so a throw
// leaves the caller's values as they were.
void parseListen(const std::string &text, std::string &host, int &port) {
    std::string h, portText;
    if (allDigits(text)) {
        h = "127.0.0.1";
        portText = text;
    } else if (!text.empty() && text[0] == '[') {
        // In "[::1]:8631" the bracket closes at index 4, so the address is the 3 characters from 1
        // and the port starts at 6. The length test comes before text[close + 1] is read, which
        // covers "[::1]" with no port.
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw SettingsError("'" + text + "' is not [V6ADDR]:PORT");
        h = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) throw SettingsError("'" + h + "' is not an IPv6 address");
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) throw SettingsError("'" + text + "' is not HOST:PORT");
        // ":8631" means loopback, not every interface. For "::1:8631" the split leaves "::1",
        // whose colons lead to the message about brackets.
        h = colon == 0 ? "127.0.0.1" : text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (h.find(':') != std::string::npos) throw SettingsError("'" + text + "': an IPv6 address goes in brackets");
        // Only the characters and the length are checked; no name is looked up here.
        static const std::regex name("[A-Za-z0-9.-]{1,253}");
        if (!std::regex_match(h, name)) throw SettingsError("'" + h + "' is not a host name or address");
    }
    // The order keeps std::stol from throwing: an empty or non-numeric text stops at the first
    // test and a long one at the second, so that at most "99999" is converted and then fails the
    // range.
    if (!allDigits(portText) || portText.size() > 5 || std::stol(portText) > 65535)
        throw SettingsError("'" + text + "': '" + portText + "' is not a port 0 to 65535");
    host = h;
    port = std::stoi(portText);
}

// finish() uses this to decide whether a token is needed. The text itself is judged, without a
// lookup: any name other than "localhost" counts as not loopback, even if it would resolve to
// 127.0.0.1.
bool isLoopback(const std::string &host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return false;
}

bool validOrigin(const std::string &origin) {
    static const std::regex re("https?://([A-Za-z0-9.-]{1,253}|\\[[0-9A-Fa-f:.]{2,45}\\])(:[0-9]{1,5})?");
    return std::regex_match(origin, re);
}

// The token file: a regular file that only its owner may read or write,
// read with a bound. Opened without blocking, so that a FIFO or a device
// named by mistake is refused by fstat before anything waits on it.
std::string readTokenFile(const std::string &path) {
    const std::string what = "--token-file '" + path + "': ";
    // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal
    // named by mistake from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw SettingsError(what + "cannot be read (" + strerror(errno) + ")");
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    // The open descriptor is asked, not the path again, so the file that is checked is the file
    // that is read, even if the name is given to another one meanwhile.
    if (fstat(fd, &st) != 0) throw SettingsError(what + "cannot be read (" + strerror(errno) + ")");
    if (!S_ISREG(st.st_mode)) throw SettingsError(what + "not a regular file");
    // 0600 and 0400 pass; 0640 is refused for its group read bit. Execute bits are not looked at.
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw SettingsError(what + "its mode is " + mode +
                            ": a token file must not be readable or writable by its group or others (chmod 600)");
    }
    // One byte more than is allowed: a file over 4096 bytes shows itself by filling the buffer,
    // and the rest of it is never read.
    std::string text(4097, '\0');
    size_t got = 0;
    // read() may give less than was asked for, so the loop runs until the end of the file or a
    // full buffer. A call interrupted by a signal is simply repeated.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SettingsError(what + "cannot be read (" + strerror(errno) + ")");
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (text.size() > 4096) throw SettingsError(what + "longer than 4096 bytes");
    // Without a newline find() gives npos and substr takes the whole text. Later lines are
    // ignored, though they count towards the 4096 bytes.
    std::string token = text.substr(0, text.find('\n'));
    // A file with CRLF line ends would otherwise fail the control character check below.
    if (!token.empty() && token.back() == '\r') token.pop_back();
    // the token itself is never put into a message
    if (token.size() < 16) throw SettingsError(what + "the token has fewer than 16 characters");
    for (char c : token)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            throw SettingsError(what + "the token has a space or a control character");
    return token;
}

// Errors in single fields are collected in bad and thrown as one message, so that the user sees
// them all in one run. Good fields are stored as they are met, so s may be partly changed when
// this throws.
void loadConfigFile(const std::string &path, ProgramSettings &s) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError("--config '" + path + "': cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().size() > 1024 * 1024) throw SettingsError("--config '" + path + "': larger than 1 MiB");
    Json j;
    try {
        // The library's exception is turned into a SettingsError, with its text kept, so that the
        // caller has one type to handle for a bad file.
        j = Json::parse(text.str());
    } catch (const Json::exception &e) {
        throw SettingsError("--config '" + path + "': not JSON: " + e.what());
    }
    if (!j.is_object()) throw SettingsError("--config '" + path + "': not a JSON object");

    const std::string folder = folderOf(path);
    std::vector<std::string> bad;
    auto wrong = [&](const std::string &field, const std::string &why) { bad.push_back(field + ": " + why); };
    // On a wrong type this reports and leaves out as it was. It returns nothing, which is why the
    // callers test is_string() again before they store the text.
    auto text_ = [&](const Json &v, const std::string &field, std::string &out) {
        if (!v.is_string()) return wrong(field, "not a text");
        out = v.get<std::string>();
    };
    // Both bounds are included. A refused value leaves out untouched, so a caller starts it below
    // the range and can tell afterwards whether a number was read.
    auto number = [&](const Json &v, const std::string &field, long lo, long hi, long &out) {
        if (!v.is_number_integer() || v.get<long>() < lo || v.get<long>() > hi)
            return wrong(field, "not a whole number " + std::to_string(lo) + " to " + std::to_string(hi));
        out = v.get<long>();
    };

    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        const Json &v = it.value();
        // 0 stands for "nothing read". That works because every range used with this n starts at 1
        // or higher; a field that may be 0 needs another start value, as the budgets below have.
        long n = 0;
        std::string t;
        if (k == "listen") {
            text_(v, k, t);
            try {
                // A value that is not a text has been reported already; parsing the empty t would
                // add a second complaint about the same field.
                if (v.is_string()) parseListen(t, s.http.host, s.http.port);
            } catch (const SettingsError &e) {
                wrong(k, e.what());
            }
        } else if (k == "journal") {
            text_(v, k, t);
            if (v.is_string()) s.core.journal = fromFolder(folder, t);
        } else if (k == "tokenFile") {
            text_(v, k, t);
            if (v.is_string()) s.tokenFile = fromFolder(folder, t);
        } else if (k == "tlsCert") {
            text_(v, k, t);
            if (v.is_string()) s.http.tlsCert = fromFolder(folder, t);
        } else if (k == "tlsKey") {
            text_(v, k, t);
            if (v.is_string()) s.http.tlsKey = fromFolder(folder, t);
        } else if (k == "allowRaw") {
            // Both flags are set, but finish() copies the door's flag over the core's, so in the
            // end the door's decides.
            if (!v.is_boolean()) wrong(k, "not true or false");
            else s.core.allowRaw = s.http.allowRaw = v.get<bool>();
        } else if (k == "allowOrigins") {
            if (!v.is_array()) {
                wrong(k, "not a list of origins");
                continue;
            }
            // The list replaces the origins held so far. A bad entry is reported by its index from
            // 0, as in "allowOrigins/1" for the second.
            s.http.allowOrigins.clear();
            for (size_t i = 0; i < v.size(); ++i) {
                if (!v[i].is_string() || !validOrigin(v[i].get<std::string>()))
                    wrong(k + "/" + std::to_string(i), "not an origin such as https://pos.example:8443");
                else s.http.allowOrigins.push_back(v[i].get<std::string>());
            }
        } else if (k == "queueLimit") {
            number(v, k, 1, 100000, n);
            if (n) s.core.queueLimit = static_cast<size_t>(n);
        } else if (k == "deadlineSeconds") {
            number(v, k, 1, 7 * 24 * 3600, n);
            if (n) s.core.defaultDeadline = std::chrono::seconds(n);
        } else if (k == "retentionDays") {
            number(v, k, 7, 36500, n);
            if (n) s.core.retention = std::chrono::hours(24 * n);
        } else if (k == "threads") {
            number(v, k, 2, 256, n);
            if (n) s.http.threads = static_cast<size_t>(n);
        } else if (const Limit *lim = limitOf(k)) {
            // The table row supplies both the range and the target: "maxConnections" takes 16 to
            // 1000000, and set() writes it to the member of that row.
            number(v, k, lim->lowest, lim->highest, n);
            if (n) lim->set(s.http, n);
        } else if (k == "printers") {
            if (!v.is_array()) {
                wrong(k, "not a list of printers");
                continue;
            }
            // The file's list replaces earlier printers. An empty list is accepted, and finish()
            // then adds the simulated printer if there is still none.
            s.core.printers.clear();
            for (size_t i = 0; i < v.size(); ++i) {
                const std::string at = k + "/" + std::to_string(i);
                const Json &p = v[i];
                if (!p.is_object()) {
                    wrong(at, "not an object {\"id\", \"device\", \"baud\", \"encoding\", \"unmappable\"}");
                    continue;
                }
                // Fields left out keep PrinterConfig's defaults. good drops to false at an error
                // but the loop goes on, so that each wrong field of the printer is reported.
                PrinterConfig pc;
                bool good = true;
                for (auto f = p.begin(); f != p.end(); ++f) {
                    if (f.key() == "id") {
                        if (!f->is_string() || !validPrinterId(f->get<std::string>())) {
                            wrong(at + "/id", "not 1 to 32 of A-Z a-z 0-9 _ -");
                            good = false;
                        } else pc.id = f->get<std::string>();
                    } else if (f.key() == "device") {
                        if (!f->is_string() || f->get<std::string>().empty() || f->get<std::string>().size() > 512) {
                            wrong(at + "/device", "not a device (1 to 512 characters)");
                            good = false;
                        } else pc.device = f->get<std::string>();
                    } else if (f.key() == "baud") {
                        // The type is tested first, because get() throws on a value of another
                        // type; the other fields keep the same order.
                        if (!f->is_number_integer() || !validBaud(f->get<long>())) {
                            wrong(at + "/baud", "not one of 1200 2400 4800 9600 19200 38400");
                            good = false;
                        } else pc.baud = f->get<uint32_t>();
                    } else if (f.key() == "encoding") {
                        // Two different refusals: a name that fromName() does not know gets the
                        // list of names, while a known page may still give a reason in
                        // unavailable(). Only an empty reason lets the page through.
                        const auto page = f->is_string() ? codepage::fromName(f->get<std::string>()) : std::nullopt;
                        const std::string why = page ? codepage::unavailable(*page) : "";
                        if (!page || !why.empty()) {
                            wrong(at + "/encoding", page ? why : std::string("not one of ") + codepage::allNames());
                            good = false;
                        } else pc.encoding.page = *page;
                    } else if (f.key() == "unmappable") {
                        if (!f->is_string() || (*f != "transliterate" && *f != "refuse")) {
                            wrong(at + "/unmappable", "not transliterate or refuse");
                            good = false;
                        } else pc.encoding.refuse = *f == "refuse";
                    } else if (f.key() == "budgets") {
                        // the printer's budgets (docs/service.md, "Budgets"): each field optional
                        if (!f->is_object()) {
                            wrong(at + "/budgets", "not an object of budgets");
                            good = false;
                            continue;
                        }
                        Budgets &b = pc.budgets;
                        struct Field {
                            const char *name;
                            int *to;
                            long lo, hi;
                        };
                        // The pointers lead into pc.budgets, so an accepted number lands in this
                        // printer at once. onLineRounds is the only one that may be 0.
                        const Field fields[] = {{"answerSeconds", &b.answerSeconds, 1, 3600},
                                                {"onLineRounds", &b.onLineRounds, 0, 100},
                                                {"closingSeconds", &b.closingSeconds, 1, 3600},
                                                {"longSeconds", &b.longSeconds, 1, 3600},
                                                {"longLines", &b.longLines, 1, 1000},
                                                {"statusSeconds", &b.statusSeconds, 1, 3600}};
                        for (auto g = f->begin(); g != f->end(); ++g) {
                            const Field *hit = nullptr;
                            for (const Field &x : fields)
                                if (g.key() == x.name) hit = &x;
                            const std::string gat = at + "/budgets/" + g.key();
                            if (!hit) {
                                wrong(gat, "unknown field");
                                good = false;
                                continue;
                            }
                            // -1 is below every lo in the table, so n stays under lo exactly when
                            // number() refused the value. Starting at 0 would make a refused
                            // onLineRounds look like a valid 0.
                            long n = -1;
                            number(*g, gat, hit->lo, hit->hi, n);
                            if (n < hit->lo) good = false;
                            else *hit->to = static_cast<int>(n);
                        }
                    } else if (f.key() == "errorTexts") {
                        // a JSON file of the printer's error numbers in words
                        if (!f->is_string() || f->get<std::string>().empty()) {
                            wrong(at + "/errorTexts", "not a file name");
                            good = false;
                            continue;
                        }
                        try {
                            // Whatever loadErrorTexts() throws as a std::exception becomes one
                            // more entry in the list, so the other fields are still checked.
                            pc.errorTexts = loadErrorTexts(fromFolder(folder, f->get<std::string>()));
                        } catch (const std::exception &e) {
                            wrong(at + "/errorTexts", e.what());
                            good = false;
                        }
                    } else {
                        wrong(at + "/" + f.key(), "unknown field");
                        good = false;
                    }
                }
                // Asked only when nothing else was wrong, so that a printer with a bad id is not
                // also said to have none.
                if (good && (pc.id.empty() || pc.device.empty())) {
                    wrong(at, "needs an id and a device");
                    good = false;
                }
                if (good) s.core.printers.push_back(pc);
            }
        } else if (k == "mqtt") {
            if (!v.is_object()) {
                wrong(k, "not an object {\"url\", \"site\", \"caFile\", \"user\", \"passwordFile\"}");
                continue;
            }
            for (auto f = v.begin(); f != v.end(); ++f) {
                const std::string at = k + "/" + f.key();
                // Picks the member for the field's name; null marks an unknown one.
                std::string *into = f.key() == "url"            ? &s.mqtt.url
                                    : f.key() == "site"         ? &s.mqtt.site
                                    : f.key() == "caFile"       ? &s.mqtt.caFile
                                    : f.key() == "user"         ? &s.mqtt.user
                                    : f.key() == "passwordFile" ? &s.mqtt.passwordFile
                                                                : nullptr;
                if (!into) {
                    wrong(at, "unknown field");
                } else if (!f->is_string() || f->get<std::string>().empty()) {
                    wrong(at, "not a text (empty: leave the field out)");
                } else {
                    *into = f->get<std::string>();
                    // Only these two are paths and follow the file's folder; url, site and user
                    // are kept as written.
                    if (f.key() == "caFile" || f.key() == "passwordFile") *into = fromFolder(folder, *into);
                }
            }
        } else {
            wrong(k, "unknown field");
        }
    }
    if (!bad.empty()) {
        std::string all;
        for (const std::string &b : bad) all += (all.empty() ? "" : "; ") + b;
        throw SettingsError("--config '" + path + "': " + all);
    }
}

// The order matters: the journal gets its default before the simulated paper is placed beside it,
// and the token is read before the address is judged. Unlike loadConfigFile(), this stops at the
// first problem.
void finish(ProgramSettings &s) {
    s.core.allowRaw = s.http.allowRaw;
    if (s.core.journal.empty()) s.core.journal = kDefaultJournal;
    std::set<std::string> ids, devices;
    for (const PrinterConfig &p : s.core.printers) {
        // insert() gives false for a value already in the set. Ids and devices are compared as
        // plain text.
        if (!ids.insert(p.id).second) throw SettingsError("the printer id '" + p.id + "' is given twice");
        if (!devices.insert(p.device).second) throw SettingsError("the device '" + p.device + "' is given twice");
    }
    if (s.core.printers.empty()) {
        const std::string folder = folderOf(s.core.journal);
        PrinterConfig sim;
        sim.id = "sim";
        // A journal "/var/df/j.sqlite" gives "sim:paper=/var/df/dfserve-paper.txt"; the default
        // journal gives "sim:paper=dfserve-paper.txt".
        sim.device = "sim:paper=" + (folder == "." ? std::string(kPaperName) : folder + "/" + kPaperName);
        s.core.printers.push_back(sim);
        s.simulated = true;
    }
    // True when exactly one of the two is empty. Past this line a certificate implies a key, so
    // testing the certificate alone is enough.
    if (s.http.tlsCert.empty() != s.http.tlsKey.empty())
        throw SettingsError("--tls-cert and --tls-key go together");
    if (!s.http.tlsCert.empty()) checkTlsPair(s.http.tlsCert, s.http.tlsKey);
    if (!s.tokenFile.empty()) s.http.token = readTokenFile(s.tokenFile);
    // readTokenFile() never returns fewer than 16 characters, so an empty token here means that
    // none was given.
    if (!isLoopback(s.http.host) && s.http.token.empty())
        throw SettingsError("listening on " + s.http.host +
                            ", which is not a loopback address, needs a token (--token-file FILE)");
}

// Each row of doorLimits() has one of the two pointers set. v is not checked here: a negative one
// would become a huge size_t, so callers must have applied the range first.
void Limit::set(Settings &s, long v) const {
    if (count) s.*count = static_cast<size_t>(v);
    else s.*seconds = v;
}

// The configuration file and the command line both work from this table, so a new row reaches
// both. Its lowest value must be at least 1, because loadConfigFile() takes 0 for "nothing read"
// and LimitOptions takes -1 for "not given".
const std::vector<Limit> &doorLimits() {
    static const std::vector<Limit> limits = {
        {"maxHeaderBytes", "--max-header-bytes", "the request line and header fields, in bytes (16384)", 1024, 1024 * 1024,
         nullptr, &Settings::maxHeaderBytes},
        {"maxHeaderFields", "--max-header-fields", "header fields of a request (100)", 8, 10000, nullptr,
         &Settings::maxHeaderFields},
        {"maxBodyBytes", "--max-body-bytes", "a request's body, in bytes (65536)", 1024, 16 * 1024 * 1024, nullptr,
         &Settings::maxBody},
        {"headerTimeoutSeconds", "--header-timeout", "seconds for a request's line and header (10)", 1, 3600,
         &Settings::headerTimeoutSeconds, nullptr},
        {"idleTimeoutSeconds", "--idle-timeout", "seconds a kept-alive connection waits for a request (5)", 1, 3600,
         &Settings::idleTimeoutSeconds, nullptr},
        {"ioTimeoutSeconds", "--io-timeout", "seconds for reading a body, writing an answer (5)", 1, 3600,
         &Settings::ioTimeoutSeconds, nullptr},
        {"maxConnections", "--max-connections", "connections at once (1024)", 16, 1000000, nullptr,
         &Settings::maxConnections},
        {"maxConnectionsPerAddress", "--max-connections-per-address", "connections at once from one address (64)", 1,
         1000000, nullptr, &Settings::maxConnectionsPerAddress},
    };
    return limits;
}

void LimitOptions::add(CLI::App &app) {
    const std::vector<Limit> &all = doorLimits();
    // The vector gets its full size before any option is bound. CLI11 keeps references to the
    // elements, so given must not be resized, nor this object moved, until the command line is
    // parsed.
    given.assign(all.size(), -1);
    for (size_t i = 0; i < all.size(); ++i) {
        const Limit &l = all[i];
        // Range includes both ends, and a value outside it fails the parsing, so apply() sees only
        // numbers within the limits or the -1 set above.
        app.add_option(l.option, given[i], l.help)->type_name("N")->check(CLI::Range(l.lowest, l.highest));
    }
}

// Writes only the options that were given. Called after loadConfigFile() on the same settings, it
// therefore lets the command line win and keeps the file's other values.
void LimitOptions::apply(Settings &s) const {
    const std::vector<Limit> &all = doorLimits();
    // The second bound covers an apply() without add(): given is then empty and nothing is
    // written.
    for (size_t i = 0; i < all.size() && i < given.size(); ++i)
        if (given[i] >= 0) all[i].set(s, given[i]);
}

std::string baseUrl(const Settings &s, int port) {
    std::string host = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
    return std::string(s.tlsCert.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace dfserve::http
