// model.cpp - the printer model: dispatch of a command text to its handler,
// and the handlers of the device set-up, the queries, the cashier and the
// cash drawer. Receipts are in model_receipt.cpp, reports in model_reports.cpp.
//
// Every handler checks everything first and changes the state only when the
// command is going to be executed: a refused command leaves no trace but its
// error number.
#include <cstdio>
#include <ctime>
#ifdef _WIN32
// Executes printer commands one text at a time. Model::execute parses the text, dispatch picks a
// handler by the identifier, and the handler returns an error number, leaves any reply in "out"
// and sets "dirty" when the saved state has to be written. execute then records the error, writes
// pending receipts-log lines and saves. The handlers take no lock themselves: they run under the
// one execute holds on mu_, and the query methods at the end take the same lock to read the state.
#define timegm _mkgmtime  // the same, by its Windows name
#endif

#include "model_impl.h"

namespace dfsim {

// "A" to "G" become 0 to 6 and "Z" has the index kZ of its own. Anything else, small letters
// included, gives -1, which a caller must test before using it as an index.
int rateIndex(char letter) {
    if (letter >= 'A' && letter <= 'G') return letter - 'A';
    if (letter == 'Z') return kZ;
    return -1;
}

// The inverse of rateIndex. It checks nothing: the index must be kZ or 0 to 6.
char rateLetter(int index) { return index == kZ ? 'Z' : static_cast<char>('A' + index); }

// Counts the seconds as if the time were UTC, so no time zone or summer time enters and two
// printer times can simply be subtracted. struct tm counts years from 1900 and months from 0,
// hence the two corrections.
long long civilSeconds(const CivilTime &t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    return static_cast<long long>(timegm(&tm));
}

// Undoes civilSeconds with the same UTC reading; using localtime_r here would shift the result by
// the host's time zone.
CivilTime civilTime(long long seconds) {
    time_t s = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&s, &tm);
    return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The month is tested before it indexes the table. February gets its 29th day in years divisible
// by 4, except full centuries not divisible by 400: 2000 has one, 2100 has not.
bool validDate(int year, int month, int day) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// ---------------------------------------------------------------- Impl

Model::Impl::Impl(const Options &o) : opt(o), paper(o.paperFile, o.recordLimit, o.encoding) {}

// The printer's clock is the host's local time plus a stored offset in seconds, so it runs on by
// itself between commands. The local time is turned into seconds through timegm, as if it were
// UTC, so that the offset can be added plainly: 14:30:00 with an offset of -3600 reads 13:30:00.
CivilTime Model::Impl::now() const {
    time_t t = time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    long long local = static_cast<long long>(timegm(&tm));
    return civilTime(local + st.clockOffset);
}

std::string Model::Impl::dateLine() const {
    CivilTime t = now();
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    return b;
}

// Whether nothing has happened since the day's counters were last at zero. A cancelled receipt
// counts although it leaves no amount, so a day with just one of those is not empty and setRates
// refuses to run.
bool Model::Impl::dayEmpty() const {
    for (Money m : st.day)
        if (m != 0) return false;
    return st.dayReceipts == 0 && st.dayCancelled == 0;
}

// Prints a finished document and adds its lines to the outcome of the current command, blank lines
// included.
void Model::Impl::print(std::vector<std::string> doc) {
    out.printedLines += static_cast<int>(doc.size());
    paper.print(doc);
}

// The lines count for the command being executed, but they are held in the receipt's own paper and
// not handed to the printed output here.
void Model::Impl::printPart(Receipt &r, const std::vector<std::string> &lines) {
    out.printedLines += static_cast<int>(lines.size());
    r.paper.insert(r.paper.end(), lines.begin(), lines.end());
}

// "Z" has no slot in the rate table: it is exempt whatever setRates programmed. The index must be
// a valid one; the -1 of rateIndex is not handled here.
int Model::Impl::rateValue(int index) const {
    if (index == kZ) return kRateExempt;
    return st.rates[index];
}

// A slot that is not set is shown with the text of kRateNotUsed, the value by which the PC itself
// marks an unused rate in setRates.
std::string Model::Impl::rateText(int index) const {
    int v = rateValue(index);
    if (v == kRateUnset) return formatRate(kRateNotUsed);
    return formatRate(v);
}

// Rates are in hundredths of a percent, so 23 % is 2300. Values below 0 and from kRateNotUsed up
// yield no tax.
Money Model::Impl::taxOf(int index, Money gross) const {
    int r = rateValue(index);
    if (r < 0 || r >= kRateNotUsed) return 0;
    // VAT inside a gross amount: gross * r / (100% + r), rounded half up
    Wide num = static_cast<Wide>(gross) * r;
    // For a gross of 100 at 2300 the numerator is 230000 and the denominator 12300, about 18.70.
    // Doubling both and adding one denominator, 472300 / 24600, makes the integer division round
    // to 19 where a plain one would cut to 18.
    Wide den = 10000 + r;
    return static_cast<Money>((num * 2 + den) / (den * 2));
}

// Goes by the identifier alone, "#" and "$" being distinct: "#c" reads the clock and "$c" sets it.
// Parameters are left to the handlers, and the pairs "#i"/"#d" and "#g"/"#h" share one handler
// with a flag. A new command that replies needs an entry in Model::hasReply as well, since the
// outcome's hasReply comes from there.
int Model::Impl::dispatch(const Command &c) {
    const std::string &id = c.ident;
    if (id == "#e") return setMode(c);
    if (id == "$c") return setClock(c);
    if (id == "#c") return readClock(c);
    if (id == "#n") return lastErrorQuery(c);
    if (id == "#v") return identify(c);
    if (id == "$p") return setRates(c);
    if (id == "$f") return setHeader(c);
    if (id == "$d") return displayOrDeposit(c);
    if (id == "#l") return feed(c);
    if (id == "#a") return sendMode(c);
    if (id == "#p") return login(c);
    if (id == "#q") return logout(c);
    if (id == "#i") return cashIn(c, true);
    if (id == "#d") return cashIn(c, false);
    if (id == "#t") return cashStatus(c);
    if (id == "$h") return openReceipt(c);
    if (id == "$l") return saleLine(c);
    if (id == "$e") return endReceipt(c);
    if (id == "$x") return closeExtended(c);
    if (id == "#r") return dailyReport(c);
    if (id == "#o") return periodicReport(c);
    if (id == "#f") return cashReportForms(c);
    if (id == "#k") return shiftReport(c);
    if (id == "#j") return cashRegisterReport(c);
    if (id == "#s") return records(c);
    if (id == "#b") return databaseReport(c);
    if (id == "$g") return databaseQuery(c);
    if (id == "#g" || id == "#h") return cardTransaction(c, id == "#g");
    return kUnknownCommand;
}

// ---------------------------------------------------------------- set-up

int Model::Impl::setMode(const Command &c) {
    // The starting 0 is the mode set when the command comes without a parameter.
    long m = 0;
    if (c.count() > 1 || !c.data.empty()) return kBadFormat;
    if (c.count() == 1 && !c.number(0, m)) return kBadFormat;
    // number() accepts digits only, so there is no negative value to test for; the same holds for
    // the other range checks here.
    if (m > 3) return kOutOfRange;
    mode = static_cast<int>(m);
    return kExecuted;
}

// Takes year, month, day, hour, minute and second, the year as two digits after 2000. The checks
// run from the text to the state: format, ranges, open receipt, last fiscal record, and finally
// the size of the offset.
int Model::Impl::setClock(const Command &c) {
    long v[6];
    if (c.count() != 6) return kBadFormat;
    for (int i = 0; i < 6; ++i)
        if (!c.number(i, v[i])) return kBadFormat;
    CivilTime t{2000 + static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5])};
    if (v[0] > 99 || !validDate(t.year, t.month, t.day) || v[3] > 23 || v[4] > 59 || v[5] > 59)
        return kOutOfRange;
    if (receipt.open) return kReceiptOpen;
    long long set = civilSeconds(t);
    if (!st.fiscal.empty()) {
        const FiscalRecord &last = st.fiscal.back();
        // The comparison uses the record's time with 0 seconds. After a record of 18:45 the clock
        // may be set to 18:45:00, but 18:44:59 is refused.
        CivilTime lt{2000 + last.year, last.month, last.day, last.hour, last.minute, 0};
        if (set < civilSeconds(lt)) return kClockBackwards;
    }
    long long shown = civilSeconds(now());
    // The new offset builds on the old one, because the time shown already contains it. With an
    // offset of 300 and 12:05:00 shown, setting 12:00:00 brings the offset back to 0.
    long long offset = st.clockOffset + (set - shown);
    if (offset > kClockOffsetMax || offset < -kClockOffsetMax) return kOutOfRange;
    st.clockOffset = offset;
    dirty = true;
    // Printed after the offset is stored: dateLine goes through now() and so shows the new time.
    print({rule(), centered("ZMIANA ZEGARA"), leftRight("nowy czas", dateLine()), rule()});
    return kExecuted;
}

// Replies with the six values in the order setClock takes them, the year again as two digits, and
// slashes between all of them, the time included.
int Model::Impl::readClock(const Command &) {
    CivilTime t = now();
    char b[64];
    std::snprintf(b, sizeof b, "#c%02d/%02d/%02d/%02d/%02d/%02d", t.year % 100, t.month, t.day,
                  t.hour, t.minute, t.second);
    out.reply = b;
    return kExecuted;
}

// lastError still holds the number of an earlier command here, because execute updates it after
// the handler and leaves it alone for "#n". Two queries in a row therefore give the same answer,
// "#n04" for error 4.
int Model::Impl::lastErrorQuery(const Command &) {
    char b[32];
    // two digits at least: a lone character after the identifier would not make a field
    std::snprintf(b, sizeof b, "#n%02d", lastError);
    out.reply = b;
    return kExecuted;
}

int Model::Impl::identify(const Command &) {
    out.reply = "#vDFSIM/1.00";
    return kExecuted;
}

int Model::Impl::setRates(const Command &c) {
    long n = 0;
    if (c.count() != 1 && c.count() != 4) return kBadFormat;
    if (!c.number(0, n)) return kBadFormat;
    if (n < 1 || n > 7) return kOutOfRange;
    if (c.count() == 4) {
        // The optional date has to be a valid one, but nothing further is done with it.
        long y, m, d;
        if (!c.number(1, y) || !c.number(2, m) || !c.number(3, d)) return kBadFormat;
        if (y > 99 || !validDate(2000 + static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)))
            return kOutOfRange;
    }
    // the cashier's register number and name may stand before the rates
    std::string rates = c.data;
    // The rates start after the last CR, however many fields stand before them. Without a CR the
    // whole data is the rates.
    size_t cr = rates.rfind('\r');
    if (cr != std::string::npos) rates = rates.substr(cr + 1);
    std::vector<std::string> f = splitFields(rates, "/");
    // The last "/" is tested separately because splitFields gives two fields both for
    // "23.00/8.00/" and for "23.00/8.00", and the second lacks its terminator. The test for empty
    // comes before back(), which must not be called on an empty string.
    if (static_cast<long>(f.size()) != n || rates.empty() || rates.back() != '/') return kBadFormat;
    // Seven places suffice because n was limited to 7 above. Only the first n are filled, and the
    // loop that stores the rates reads no further.
    int v[7];
    for (long i = 0; i < n; ++i) {
        if (!parseRate(f[i], v[i])) return kBadFormat;
        if (v[i] > 9999 && v[i] != kRateNotUsed && v[i] != kRateExempt) return kOutOfRange;
    }
    if (receipt.open) return kReceiptOpen;
    // a rate change takes effect only on a reported day: totals would mix rates
    if (!dayEmpty()) return kDayNotReported;
    std::vector<std::string> doc = {rule(), centered("PROGRAMOWANIE STAWEK PTU")};
    for (int i = 0; i < 7; ++i) {
        // The whole table is replaced: with n = 2, "C" to "G" become unset even if they had rates
        // before. The PC's marker for an unused rate is stored as kRateUnset, the one form in
        // which the other code meets it.
        st.rates[i] = i < n ? (v[i] == kRateNotUsed ? kRateUnset : v[i]) : kRateUnset;
        std::string shown = st.rates[i] == kRateUnset ? "---"
                            : st.rates[i] == kRateExempt ? "zw."
                                                         : formatRate(st.rates[i]) + " %";
        doc.push_back(leftRight(std::string("PTU ") + rateLetter(i), shown));
    }
    doc.push_back(leftRight("", dateLine()));
    doc.push_back(rule());
    dirty = true;
    print(doc);
    return kExecuted;
}

int Model::Impl::setHeader(const Command &c) {
    long p = 0;
    if (c.count() != 1 || !c.number(0, p) || p != 0) return kBadFormat;
    // The header ends at the first 0xFF byte, and what follows is ignored. An empty header gets an
    // error number of its own, not the one for a malformed text.
    size_t end = c.data.find('\xFF');
    if (end == std::string::npos) return kBadFormat;
    std::string text = c.data.substr(0, end);
    if (text.empty()) return kEmptyName;
    if (text.size() > kHeaderMax) return kOutOfRange;
    if (receipt.open) return kReceiptOpen;
    st.header = text;
    dirty = true;
    std::vector<std::string> doc = {rule(), centered("NOWY NAGLOWEK")};
    // The stored header keeps its line ends; it is split at CR and LF for this print, and each
    // line is wrapped before it is centred.
    for (const std::string &l : splitFields(text, "\r\n"))
        for (const std::string &w : wrapped(l)) doc.push_back(centered(w));
    doc.push_back(rule());
    print(doc);
    return kExecuted;
}

int Model::Impl::displayOrDeposit(const Command &c) {
    if (c.count() != 1) return kBadFormat;
    // the display's mode comes right-aligned in two characters (" 2$d")
    std::string m = c.params[0];
    while (!m.empty() && m[0] == ' ') m.erase(0, 1);
    // The blanks are removed in a copy because number() accepts nothing but digits; deposit()
    // still receives the command as it came.
    Command trimmed = c;
    trimmed.params[0] = m;
    long mode = 0;
    if (!trimmed.number(0, mode)) return kBadFormat;
    // These four modes belong to the receipt's deposits. Every other number goes to the display,
    // which accepts those it does not know.
    if (mode == 6 || mode == 7 || mode == 10 || mode == 11) return deposit(static_cast<int>(mode), c);
    return showDisplay(static_cast<int>(mode), c.data);
}

// Changes the display text and notes it on the paper. The note goes to paper.print directly and
// not through print(), so it does not count as printed lines of the command. An unknown mode keeps
// the old text and notes it again.
int Model::Impl::showDisplay(int m, const std::string &text) {
    switch (m) {
    case 0: display.clear(); break;
    case 1: display = dateLine(); break;
    case 2:
    case 5: display = text; break;
    // The sum is taken at the moment of the command: lines sold later do not change the display
    // until it is asked again.
    case 3: display = receipt.open ? "SUMA " + formatMoney(receipt.sum()) : std::string(); break;
    default: break;  // accepted, nothing to show
    }
    paper.print({"[display] " + display});
    return kExecuted;
}

// Feeds 0 to 20 blank lines. They go through print() and so count as printed lines like any text.
int Model::Impl::feed(const Command &c) {
    long n = 0;
    if (c.count() != 1 || !c.number(0, n) || !c.data.empty()) return kBadFormat;
    if (n > 20) return kOutOfRange;
    print(std::vector<std::string>(static_cast<size_t>(n), std::string()));
    return kExecuted;
}

// Keeps the 0 or 1 in the saved state, so unlike the mode of "#e" it is marked for saving.
int Model::Impl::sendMode(const Command &c) {
    long n = 0;
    if (c.count() != 1 || !c.number(0, n) || !c.data.empty()) return kBadFormat;
    if (n > 1) return kOutOfRange;
    st.sndmd = static_cast<int>(n);
    dirty = true;
    return kExecuted;
}

// ---------------------------------------------------------------- cashier, cash

int Model::Impl::login(const Command &c) {
    // The data is a name and a register number, each ended by CR, with nothing after them.
    FieldReader r(c.data);
    std::string name, reg;
    if (!r.next('\r', name) || !r.next('\r', reg) || !r.atEnd()) return kBadFormat;
    if (name.empty()) return kEmptyName;
    if (name.size() > kCashierNameMax || reg.size() > kRegisterMax) return kOutOfRange;
    if (receipt.open) return kReceiptOpen;
    // The same cashier at the same register may log in again and gets a new slip. A different
    // name, or the same name at another register, is refused until a logout.
    if (!cashier.empty() && (cashier != name || registerNo != reg)) return kOtherCashier;
    cashier = name;
    registerNo = reg;
    dirty = true;  // the state file keeps who is logged in
    print({rule(), centered("ZALOGOWANIE KASJERA"), leftRight("Kasjer", name),
           leftRight("Kasa", reg), leftRight("", dateLine()), rule()});
    return kExecuted;
}

// The name and register number sent have to be there, but they are not compared: whoever is logged
// in is logged out, and the slip shows the stored names. With nobody logged in the command
// succeeds without printing anything.
int Model::Impl::logout(const Command &c) {
    FieldReader r(c.data);
    std::string name, reg;
    if (!r.next('\r', name) || !r.next('\r', reg) || !r.atEnd()) return kBadFormat;
    if (receipt.open) return kReceiptOpen;
    if (!cashier.empty())
        print({rule(), centered("WYLOGOWANIE KASJERA"), leftRight("Kasjer", cashier),
               leftRight("Kasa", registerNo), leftRight("", dateLine()), rule()});
    // Has to stand before the clear, because an empty name is how the code tells that nobody was
    // logged in.
    dirty = dirty || !cashier.empty();
    cashier.clear();
    registerNo.clear();
    return kExecuted;
}

// "0#i100.00/" and "0#d100.00/", the cashier's register number and name may follow
int Model::Impl::cashIn(const Command &c, bool in) {
    FieldReader r(c.data);
    std::string amount;
    Money v;
    if (!r.next('/', amount) || !parseMoney(amount, v)) return kBadFormat;
    if (receipt.open) return kReceiptOpen;
    // Paying out the exact content is allowed: from 100.00 the amount 100.00 leaves 0 and 100.01
    // is refused, so a payout cannot take the drawer below zero.
    if (!in && v > st.drawer) return kDrawerShort;
    // Compared by subtraction, so the sum is never formed when it would pass kTotalMax.
    if (in && v > kTotalMax - st.drawer) return kOutOfRange;
    st.drawer += in ? v : -v;
    dirty = true;
    print({rule(), centered(in ? "WPLATA DO KASY" : "WYPLATA Z KASY"),
           leftRight(in ? "Wplata" : "Wyplata", formatMoney(v)),
           leftRight("Stan kasy", formatMoney(st.drawer)), leftRight("", dateLine()), rule()});
    return kExecuted;
}

// Prints the drawer's content and changes nothing, so the state is not marked for saving.
int Model::Impl::cashStatus(const Command &) {
    if (receipt.open) return kReceiptOpen;
    print({rule(), centered("STAN KASY"), leftRight("Gotowka w kasie", formatMoney(st.drawer)),
           leftRight("", dateLine()), rule()});
    return kExecuted;
}

// "#g" card transaction, "#h" its cancellation: a slip with the card data
int Model::Impl::cardTransaction(const Command &c, bool sale) {
    // Eleven fields ended by CR must come before the amount, though the slip uses four of them:
    // f[4], f[5], f[6] and f[9]. Sale and cancellation differ in the title alone; neither touches
    // the drawer, and an open receipt does not stop them.
    FieldReader r(c.data);
    std::string f[11], amount;
    for (std::string &s : f)
        if (!r.next('\r', s)) return kBadFormat;
    Money v;
    if (!r.next('/', amount) || !parseMoney(amount, v)) return kBadFormat;
    print({rule(), centered(sale ? "TRANSAKCJA KARTA" : "ANULOWANIE TRANSAKCJI KARTA"),
           leftRight("Karta", f[5]), leftRight("Numer", f[6]), leftRight("Terminal", f[4]),
           leftRight("Autoryzacja", f[9]), leftRight("Kwota", formatMoney(v)),
           leftRight("", dateLine()), rule()});
    return kExecuted;
}

// ---------------------------------------------------------------- Model

Model::Model(const Options &opt) : impl_(new Impl(opt)) {
    // The state is loaded first because the receipts log is brought into line with it: a log line
    // the state never took is removed at the start.
    impl_->load();
    impl_->openReceiptsLog();
}

Model::~Model() = default;

// Decides from the text alone, whether or not the command will be executed. It takes no lock, so
// execute can call it while holding mu_, which cannot be locked twice. Of the "#s" records, only
// kinds 23, 24 and 27 have a reply.
bool Model::hasReply(const std::string &text) {
    Command c = parseCommand(text);
    const std::string &id = c.ident;
    if (id == "#c" || id == "#n" || id == "#v" || id == "#b" || id == "$g") return true;
    long kind = 0;
    return id == "#s" && c.number(0, kind) && (kind == 23 || kind == 24 || kind == 27);
}

// Runs one command from text to saved state under a single lock, so another thread sees the model
// before or after a command and never halfway through it.
Outcome Model::execute(const std::string &text) {
    std::lock_guard<std::mutex> lk(mu_);
    Impl &d = *impl_;
    // Starts from an empty outcome; the reply and line count of the previous command would
    // otherwise carry over.
    d.out = Outcome();
    d.out.hasReply = hasReply(text);
    Command c = parseCommand(text);
    int err = c.ident.empty() ? kUnknownCommand : d.dispatch(c);
    d.out.error = err;
    if (err != kExecuted) {
        // A handler may have begun its reply before it failed; a refused command must not send it.
        // hasReply stays as set, so it describes the kind of command and not its success.
        d.out.reply.clear();
        d.out.replyChecksum = false;
    }
    // the error-number query reports the command before it, not itself
    if (c.ident != "#n") d.lastError = err;
    // Unlike lastError this is updated for "#n" too, so after an error-number query it describes
    // the query.
    d.lastExecuted = err == kExecuted;
    // a closing goes to the receipts log before the state takes it (a log
    // line the state never took is taken off at the next start)
    if (!d.logPending.empty()) d.writeReceiptsLog();
    // Written only after a command that changed something kept in the state file; plain queries
    // cause no save.
    if (d.dirty) {
        d.save();
        d.dirty = false;
    }
    return d.out;
}

// Records an error without running a command: the next "#n" reports this number and lastExecuted()
// turns false. Neither the outcome nor the saved state is touched.
void Model::refuse(int error) {
    std::lock_guard<std::mutex> lk(mu_);
    impl_->lastError = error;
    impl_->lastExecuted = false;
}

// Puts back what a printer forgets when its power goes: mode, read position, last error and
// display. The open receipt, the cashier and the saved state are left as they are, so a sale can
// go on after a power cut.
void Model::switchedOn() {
    std::lock_guard<std::mutex> lk(mu_);
    Impl &d = *impl_;
    d.mode = 0;
    d.readPos = 0;
    d.lastError = 0;
    d.lastExecuted = true;
    d.display.clear();
}

bool Model::lastExecuted() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->lastExecuted;
}

bool Model::receiptOpen() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->receipt.open;
}

int Model::sermMode() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->mode;
}

int Model::lastError() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->lastError;
}

std::string Model::paper() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->paper.text();
}

std::string Model::display() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->display;
}

// An empty text means either a letter that does not exist or a rate that is not set; "Z" gives
// "exempt".
std::string Model::rate(char letter) const {
    std::lock_guard<std::mutex> lk(mu_);
    int i = rateIndex(letter);
    if (i < 0) return std::string();
    int v = impl_->rateValue(i);
    if (v == kRateUnset) return std::string();
    if (v == kRateExempt) return "exempt";
    return formatRate(v);
}

// An unknown letter gives 0, the same as a rate without sales.
Money Model::dayTotal(char letter) const {
    std::lock_guard<std::mutex> lk(mu_);
    int i = rateIndex(letter);
    return i < 0 ? 0 : impl_->st.day[i];
}

Money Model::drawer() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->st.drawer;
}

uint32_t Model::dayReceipts() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->st.dayReceipts;
}

uint32_t Model::dayCancelled() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->st.dayCancelled;
}

uint32_t Model::receiptNumber() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->st.receiptNumber;
}

// Returns a copy made under the lock, so the caller can go through it while the printer goes on
// executing commands.
std::vector<FiscalRecord> Model::fiscalMemory() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->st.fiscal;
}

std::string Model::header() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->st.header;
}

std::string Model::cashier() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->cashier;
}

// Gives the character with value 0, not the digit, for a name that is not in the database. find is
// used because operator[] would add the unknown name. Names match byte for byte, in the bytes they
// were stored with.
char Model::articleRate(const std::string &name) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = impl_->st.articles.find(name);
    return it == impl_->st.articles.end() ? 0 : it->second;
}

// Gives 0 when no receipt is open, without looking at what the receipt object may still hold.
Money Model::receiptSum() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->receipt.open ? impl_->receipt.sum() : 0;
}

// A copy again, for the same reason as fiscalMemory(): the list may change once the lock is
// released.
std::vector<ClosedReceipt> Model::receipts() const {
    std::lock_guard<std::mutex> lk(mu_);
    return impl_->closed;
}

}  // namespace dfsim
