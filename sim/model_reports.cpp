// model_reports.cpp - the daily report and the fiscal memory, the periodic
// reports over it, the record reads "#s", the cash reports, and the article
// database's report and query.
#include <cstdio>

#include "model_impl.h"

namespace dfsim {

namespace {

// Turns the day's counters and the stored fiscal records in st into printed reports and protocol
// replies. Each handler parses its command, checks formats and ranges, and only then prints or
// answers, so a rejected command prints nothing. The daily report alone closes a day: it copies
// the counters into a new record at the end of st.fiscal and zeroes them. The periodic report and
// the record reads then work from that list, while the shift and cash register reports show the
// running counters without resetting them. Record reads share readPos, which one command places
// and another advances.
std::string two(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// Puts a slash between fields and none after the last. An empty field keeps its place, so "a", ""
// and "b" give "a//b" and the later fields do not shift.
std::string join(const std::vector<std::string> &fields) {
    std::string s;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) s += '/';
        s += fields[i];
    }
    return s;
}

// The record holds a two-digit year, so the century is written into the format: year 24 prints as
// 2024.
std::string recordDate(const FiscalRecord &r) {
    char b[32];
    std::snprintf(b, sizeof b, "20%02d-%02d-%02d %02d:%02d", r.year, r.month, r.day, r.hour, r.minute);
    return b;
}

// Packs a date into one integer that sorts like the date, as month and day stay below 100: 24, 3,
// 5 gives 240305. Both sides of a comparison must use the same form of year; the callers here pass
// two digits.
int dateKey(int y, int m, int d) { return y * 10000 + m * 100 + d; }

}  // namespace

// "#r", the cashier's register number and name may follow
int Model::Impl::dailyReport(const Command &c) {
    if (c.count() != 0) return kBadFormat;
    if (receipt.open) return kReceiptOpen;
    // Tested before anything is changed, so with a full memory the day's counters stay as they
    // were.
    if (st.fiscal.size() >= kFiscalRecordsMax) return kOutOfRange;  // the fiscal memory is full
    FiscalRecord rec;
    // Numbers start at 1 and follow the position in the list: the record at index 0 is number 1.
    // The range test in periodicReport and the positions in records build on this.
    rec.number = static_cast<uint32_t>(st.fiscal.size() + 1);
    // One reading of the clock fills all the date and time fields, so they cannot come from two
    // different minutes.
    CivilTime t = now();
    rec.year = t.year % 100;
    rec.month = t.month;
    rec.day = t.day;
    rec.hour = t.hour;
    rec.minute = t.minute;
    std::vector<std::string> doc = {rule('='), centered("RAPORT DOBOWY FISKALNY"),
                                    leftRight("Raport nr " + std::to_string(rec.number), dateLine()),
                                    rule()};
    Money all = 0;
    // Every rate goes into the record and the sums, also those without a printed line: the skip
    // below comes after the adding and affects the paper only.
    for (int i = 0; i < kRates; ++i) {
        rec.totals[i] = st.day[i];
        // Tax is worked out once per rate on the whole day's total, not added up from single
        // receipts.
        Money tax = taxOf(i, st.day[i]);
        rec.tax += tax;
        all += st.day[i];
        // rates that are not set (and Z without sales) have nothing to show
        if (st.day[i] == 0 && (i == kZ || rateValue(i) == kRateUnset)) continue;
        doc.push_back(leftRight(std::string("SPRZEDAZ OPODATK. ") + rateLetter(i), formatMoney(st.day[i])));
        doc.push_back(leftRight(std::string("PTU ") + rateLetter(i) + " " + rateText(i) + " %",
                                formatMoney(tax)));
    }
    rec.receipts = st.dayReceipts;
    rec.cancelled = st.dayCancelled;
    doc.push_back(rule());
    doc.push_back(leftRight("SUMA PTU", formatMoney(rec.tax)));
    doc.push_back(leftRight("SUMA PLN", formatMoney(all)));
    doc.push_back(leftRight("LICZBA PARAGONOW", std::to_string(rec.receipts)));
    doc.push_back(leftRight("PARAGONY ANULOWANE", std::to_string(rec.cancelled)));
    doc.push_back(leftRight("GOTOWKA W KASIE", formatMoney(st.drawer)));
    if (!c.data.empty()) {
        // The register number and the name are optional. With fewer than two fields the line is
        // left out and the report is still made.
        std::vector<std::string> ci = splitFields(c.data, "\r");
        if (ci.size() >= 2) doc.push_back(leftRight("Kasa " + ci[0], "Kasjer " + ci[1]));
    }
    doc.push_back(centered(st.unique));
    doc.push_back(rule('='));
    // The record is stored and the lines are already text by now, so zeroing the counters cannot
    // alter either. The drawer is not zeroed: its cash carries over into the next day.
    st.fiscal.push_back(rec);
    for (Money &m : st.day) m = 0;
    st.dayReceipts = 0;
    st.dayCancelled = 0;
    dirty = true;
    print(doc);
    return kExecuted;
}

// "y1;m1;d1;y2;m2;d2;T#o" over dates (T 0, 1, 6, 7) or "T#ofrom/to/" over
// record numbers (T 16, 17); 0, 6, 16 print every record, the others only
// the sum; 6 and 7 are non-fiscal copies
int Model::Impl::periodicReport(const Command &c) {
    long t = 0;
    // Points into st.fiscal instead of copying. The pointers hold because nothing is added to that
    // list before the report is done.
    std::vector<const FiscalRecord *> picked;
    std::string range;
    if (c.count() == 7) {
        long v[7];
        for (int i = 0; i < 7; ++i)
            if (!c.number(i, v[i])) return kBadFormat;
        t = v[6];
        if (t != 0 && t != 1 && t != 6 && t != 7) return kOutOfRange;
        if (v[0] > 99 || v[3] > 99 || !validDate(2000 + static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])) ||
            !validDate(2000 + static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5])))
            return kOutOfRange;
        // Both ends count: for 24;3;1 to 24;3;31 the keys are 240301 and 240331, and a record of
        // 15 March, 240315, is picked. Dates in reverse order match nothing and end in kNoRecords,
        // unlike record numbers in reverse order, which are out of range.
        int from = dateKey(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]));
        int to = dateKey(static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]));
        for (const FiscalRecord &r : st.fiscal) {
            int k = dateKey(r.year, r.month, r.day);
            if (k >= from && k <= to) picked.push_back(&r);
        }
        char b[64];
        std::snprintf(b, sizeof b, "od 20%02ld-%02ld-%02ld do 20%02ld-%02ld-%02ld", v[0], v[1], v[2], v[3], v[4], v[5]);
        range = b;
    } else if (c.count() == 1) {
        if (!c.number(0, t)) return kBadFormat;
        if (t != 16 && t != 17) return kOutOfRange;
        FieldReader r(c.data);
        std::string a, b;
        // A temporary command lends its number parsing to the two texts from the data, so they
        // follow the same rules as ordinary parameters.
        Command nums;
        if (!r.next('/', a) || !r.next('/', b)) return kBadFormat;
        nums.params = {a, b};
        long from, to;
        if (!nums.number(0, from) || !nums.number(1, to)) return kBadFormat;
        // Records are numbered from 1, so 0 is refused. An upper end beyond the last record is
        // accepted and just picks what there is.
        if (from == 0 || from > to) return kOutOfRange;
        for (const FiscalRecord &rec : st.fiscal)
            if (rec.number >= static_cast<uint32_t>(from) && rec.number <= static_cast<uint32_t>(to))
                picked.push_back(&rec);
        range = "raporty nr " + std::to_string(from) + " do " + std::to_string(to);
    } else {
        return kBadFormat;
    }
    // Comes after the parsing, so a malformed command is reported as such even while a receipt is
    // open.
    if (receipt.open) return kReceiptOpen;
    if (picked.empty()) return kNoRecords;

    const bool detailed = t == 0 || t == 6 || t == 16;
    std::vector<std::string> doc = {rule('='), centered("RAPORT OKRESOWY"), centered(range)};
    if (t == 6 || t == 7) doc.push_back(centered("NIEFISKALNY"));
    doc.push_back(rule());
    Money sum[kRates] = {}, tax = 0;
    uint32_t receipts = 0, cancelled = 0;
    for (const FiscalRecord *r : picked) {
        if (detailed) doc.push_back(leftRight("Raport nr " + std::to_string(r->number), recordDate(*r)));
        Money all = 0;
        for (int i = 0; i < kRates; ++i) {
            sum[i] += r->totals[i];
            all += r->totals[i];
        }
        if (detailed) doc.push_back(leftRight("  SUMA PLN", formatMoney(all)));
        // Adds the tax stored with each daily report instead of computing it again, so a later
        // change of rates does not alter past figures.
        tax += r->tax;
        receipts += r->receipts;
        cancelled += r->cancelled;
    }
    doc.push_back(rule());
    Money all = 0;
    // The grand total takes in every rate; only rates with sales get a line.
    for (int i = 0; i < kRates; ++i) {
        all += sum[i];
        if (sum[i] != 0)
            doc.push_back(leftRight(std::string("SPRZEDAZ OPODATK. ") + rateLetter(i), formatMoney(sum[i])));
    }
    doc.push_back(leftRight("SUMA PTU", formatMoney(tax)));
    doc.push_back(leftRight("SUMA PLN", formatMoney(all)));
    doc.push_back(leftRight("LICZBA RAPORTOW DOBOWYCH", std::to_string(picked.size())));
    doc.push_back(leftRight("LICZBA PARAGONOW", std::to_string(receipts)));
    doc.push_back(leftRight("PARAGONY ANULOWANE", std::to_string(cancelled)));
    doc.push_back(leftRight("", dateLine()));
    doc.push_back(rule('='));
    print(doc);
    return kExecuted;
}

// "Pk;Pc;Pb#f": the cash report with payment forms, from the PC's figures
int Model::Impl::cashReportForms(const Command &c) {
    long pk, pc, pb;
    if (c.count() != 3 || !c.number(0, pk) || !c.number(1, pc) || !c.number(2, pb)) return kBadFormat;
    // These limits match the slots: 8 cards, 4 cheques and 4 vouchers make up the 16 names, and
    // higher values would read into the next group.
    if (pk > 8 || pc > 4 || pb > 4) return kOutOfRange;
    FieldReader r(c.data);
    std::string shift, cashierName, names[16], start, end, amounts[23], counts[3], reg;
    if (!r.next('\r', shift) || !r.next('\r', cashierName)) return kBadFormat;
    for (std::string &n : names)
        if (!r.next('\r', n)) return kBadFormat;
    if (!r.next('\r', start) || !r.next('\r', end)) return kBadFormat;
    for (std::string &a : amounts)
        if (!r.next('/', a)) return kBadFormat;
    for (std::string &n : counts)
        if (!r.next('\r', n)) return kBadFormat;
    if (!r.next('\r', reg)) return kBadFormat;
    if (receipt.open) return kReceiptOpen;
    std::vector<std::string> doc = {rule('='), centered("RAPORT KASY Z FORMAMI PLATNOSCI"),
                                    leftRight("Zmiana " + shift, "Kasjer " + cashierName),
                                    leftRight("Kasa " + reg, ""), leftRight("Od " + start, "Do " + end),
                                    rule(), leftRight("Przychod", amounts[0]),
                                    leftRight("Sprzedaz gotowkowa", amounts[1])};
    // Names and amounts lie in parallel groups, with amounts shifted by 2 for the takings and cash
    // sales in front. Cards use names 0 to 7 and amounts 2 to 9, cheques start at 8 and 10,
    // vouchers at 12 and 14. The second voucher is thus names[13] with amounts[15].
    for (long i = 0; i < pk; ++i) doc.push_back(leftRight("Karta " + names[i], amounts[2 + i]));
    for (long i = 0; i < pc; ++i) doc.push_back(leftRight("Czek " + names[8 + i], amounts[10 + i]));
    for (long i = 0; i < pb; ++i) doc.push_back(leftRight("Bon " + names[12 + i], amounts[14 + i]));
    doc.push_back(leftRight("Wplaty", amounts[18]));
    doc.push_back(leftRight("Przyjecia kaucji", amounts[19]));
    doc.push_back(leftRight("Wyplaty", amounts[20]));
    doc.push_back(leftRight("Wydania kaucji", amounts[21]));
    doc.push_back(leftRight("Stan kasy", amounts[22]));
    doc.push_back(leftRight("Paragony", counts[0]));
    doc.push_back(leftRight("Paragony anulowane", counts[1]));
    doc.push_back(leftRight("Storna", counts[2]));
    doc.push_back(leftRight("", dateLine()));
    doc.push_back(rule('='));
    print(doc);
    return kExecuted;
}

// "Ps#kshift\rcashier\r[register\r]": the shift report from the printer's figures
int Model::Impl::shiftReport(const Command &c) {
    long ps;
    if (c.count() != 1 || !c.number(0, ps)) return kBadFormat;
    FieldReader r(c.data);
    std::string shift, cashierName, reg;
    if (!r.next('\r', shift) || !r.next('\r', cashierName)) return kBadFormat;
    // The register may be missing altogether, and its line then has an empty right side. Anything
    // that follows the cashier must be a complete field.
    if (!r.atEnd() && !r.next('\r', reg)) return kBadFormat;
    if (receipt.open) return kReceiptOpen;
    Money all = 0;
    for (Money m : st.day) all += m;
    print({rule('='), centered("RAPORT ZMIANOWY"), leftRight("Zmiana", shift),
           leftRight("Kasjer", cashierName), leftRight("Kasa", reg), rule(),
           leftRight("Sprzedaz", formatMoney(all)),
           leftRight("Paragony", std::to_string(st.dayReceipts)),
           leftRight("Paragony anulowane", std::to_string(st.dayCancelled)),
           leftRight("Stan kasy", formatMoney(st.drawer)), leftRight("", dateLine()), rule('=')});
    return kExecuted;
}

// "#j": the cash register's figures of the day
int Model::Impl::cashRegisterReport(const Command &c) {
    if (c.count() != 0) return kBadFormat;
    if (receipt.open) return kReceiptOpen;
    std::vector<std::string> doc = {rule('='), centered("RAPORT KASY"), rule()};
    Money all = 0;
    for (int i = 0; i < kRates; ++i) {
        all += st.day[i];
        if (st.day[i] != 0)
            doc.push_back(leftRight(std::string("Sprzedaz ") + rateLetter(i), formatMoney(st.day[i])));
    }
    doc.push_back(leftRight("Sprzedaz razem", formatMoney(all)));
    doc.push_back(leftRight("Paragony", std::to_string(st.dayReceipts)));
    doc.push_back(leftRight("Paragony anulowane", std::to_string(st.dayCancelled)));
    doc.push_back(leftRight("Stan kasy", formatMoney(st.drawer)));
    doc.push_back(leftRight("Raporty dobowe", std::to_string(st.fiscal.size())));
    doc.push_back(leftRight("", dateLine()));
    doc.push_back(rule('='));
    print(doc);
    return kExecuted;
}

// "23#s" cash information, "24#s" fiscal memory summary, "25;y;m;d;h;mi;s#s"
// and "26#sN/" place the reading, "27#s" the next record (type 1: a daily
// report; type 25 after the last one)
int Model::Impl::records(const Command &c) {
    long kind;
    if (c.count() < 1 || !c.number(0, kind)) return kBadFormat;
    if (kind == 23 || kind == 24 || kind == 27) {
        if (c.count() != 1) return kBadFormat;
    } else if (kind == 25) {
        long v[6];
        if (c.count() != 7) return kBadFormat;
        for (int i = 0; i < 6; ++i)
            if (!c.number(i + 1, v[i])) return kBadFormat;
        if (v[0] > 99 || !validDate(2000 + static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2])) ||
            v[3] > 23 || v[4] > 59 || v[5] > 59)
            return kOutOfRange;
        long long at = civilSeconds(CivilTime{2000 + static_cast<int>(v[0]), static_cast<int>(v[1]),
                                              static_cast<int>(v[2]), static_cast<int>(v[3]),
                                              static_cast<int>(v[4]), static_cast<int>(v[5])});
        // Starts from the end position: if no record is late enough, the next "27#s" answers with
        // type 25.
        readPos = st.fiscal.size();
        // Stops at the first record in stored order that is not before the time asked for. Records
        // keep no seconds, so each counts as second 59 of its minute: a record of 10:15 is still
        // found when 10:15:30 is asked for.
        for (size_t i = 0; i < st.fiscal.size(); ++i) {
            const FiscalRecord &r = st.fiscal[i];
            if (civilSeconds(CivilTime{2000 + r.year, r.month, r.day, r.hour, r.minute, 59}) >= at) {
                readPos = i;
                break;
            }
        }
        return kExecuted;
    } else if (kind == 26) {
        if (c.count() != 1) return kBadFormat;
        FieldReader r(c.data);
        std::string n;
        Command num;
        long pos;
        if (!r.next('/', n)) return kBadFormat;
        num.params = {n};
        if (!num.number(0, pos)) return kBadFormat;
        // N is a position from 0, not a record number: N = 0 makes record 1 the next one. A
        // position past the end is cut to the end, so with 2 records N = 5 becomes 2.
        readPos = std::min(static_cast<size_t>(pos), st.fiscal.size());
        return kExecuted;
    } else {
        return kOutOfRange;
    }

    std::vector<std::string> f;
    out.replyChecksum = true;
    if (kind == 23) {
        CivilTime t = now();
        f = {std::to_string(lastError), "1", receipt.open ? "1" : "0", std::to_string(mode),
             std::to_string(st.sndmd), std::to_string(st.fiscal.size()), two(t.year % 100),
             two(t.month), two(t.day)};
        for (int i = 0; i < 7; ++i) f.push_back(rateText(i));
        f.push_back(std::to_string(st.dayReceipts));
        for (int i = 0; i < 7; ++i) f.push_back(formatMoney(st.day[i]));
        f.push_back(formatMoney(st.drawer));
        f.push_back(st.unique);
        out.reply = "23#X" + join(f);
    } else if (kind == 24) {
        // The totals are added up from all records on every request; no running sum is kept.
        Money sum[kRates] = {};
        uint32_t receipts = 0, cancelled = 0;
        for (const FiscalRecord &r : st.fiscal) {
            for (int i = 0; i < kRates; ++i) sum[i] += r.totals[i];
            receipts += r.receipts;
            cancelled += r.cancelled;
        }
        f.push_back(std::to_string(st.fiscal.size()));
        for (Money m : sum) f.push_back(formatMoney(m));
        f.push_back(std::to_string(receipts));
        f.push_back(std::to_string(cancelled));
        f.push_back(st.unique);
        out.reply = "24#X" + join(f);
    } else if (readPos < st.fiscal.size()) {
        // Reading moves the position on, so repeating "27#s" walks through the memory one record
        // at a time.
        const FiscalRecord &r = st.fiscal[readPos++];
        f = {std::to_string(r.number), two(r.year), two(r.month), two(r.day), two(r.hour), two(r.minute)};
        for (Money m : r.totals) f.push_back(formatMoney(m));
        f.push_back(formatMoney(r.tax));
        f.push_back(std::to_string(r.receipts));
        f.push_back(std::to_string(r.cancelled));
        out.reply = "1#X" + join(f);
    } else {
        // The position stays at the end here. Asking again gives type 25 again, until a daily
        // report adds a record, which is then the next one read.
        CivilTime t = now();
        f = {std::to_string(st.fiscal.size()), two(t.year % 100), two(t.month), two(t.day),
             two(t.hour), two(t.minute)};
        out.reply = "25#X" + join(f);
    }
    return kExecuted;
}

// "0#b" prints the article database, "2#b" the same signed by the cashier,
// "4#b" the number of articles per rate; all answer "0#b". "1#bname\rL/"
// answers "N#b": 0 the article is unknown, 1 known under that rate letter,
// 2 known under another one.
int Model::Impl::databaseReport(const Command &c) {
    long kind;
    if (c.count() != 1 || !c.number(0, kind)) return kBadFormat;
    // A lookup prints nothing and returns before the receipt test, so it also works while a
    // receipt is open.
    if (kind == 1) {
        FieldReader r(c.data);
        std::string name, letter;
        if (!r.next('\r', name) || !r.next('/', letter)) return kBadFormat;
        if (letter.size() != 1 || rateIndex(letter[0]) < 0) return kOutOfRange;
        auto it = st.articles.find(name);
        // An article stored under A gives 1 when asked with A and 2 when asked with B.
        int known = it == st.articles.end() ? 0 : it->second == letter[0] ? 1 : 2;
        out.reply = std::to_string(known) + "#b";
        return kExecuted;
    }
    if (kind != 0 && kind != 2 && kind != 4) return kOutOfRange;
    if (receipt.open) return kReceiptOpen;
    std::vector<std::string> doc = {rule('='), centered("BAZA TOWAROWA"), rule()};
    if (kind == 4) {
        int count[kRates] = {};
        // The rate index goes straight into the array, so this relies on each stored letter being
        // a valid rate letter.
        for (const auto &a : st.articles) ++count[rateIndex(a.second)];
        for (int i = 0; i < kRates; ++i)
            if (count[i]) doc.push_back(leftRight(std::string("Towary PTU ") + rateLetter(i), std::to_string(count[i])));
    } else {
        for (const auto &a : st.articles) doc.push_back(leftRight(a.first, std::string(1, a.second)));
    }
    doc.push_back(leftRight("Razem towarow", std::to_string(st.articles.size())));
    if (kind == 2) {
        // Only kind 2 prints the cashier, and only if both fields are there; otherwise the report
        // comes out without that line.
        std::vector<std::string> ci = splitFields(c.data, "\r");
        if (ci.size() >= 2) doc.push_back(leftRight("Kasa " + ci[0], "Kasjer " + ci[1]));
    }
    doc.push_back(leftRight("", dateLine()));
    doc.push_back(rule('='));
    out.reply = "0#b";
    print(doc);
    return kExecuted;
}

// "$gname\rL/" answers "#gS/L": S '0' unknown (L as asked), '1' known under
// L, '2' known under another letter (L is the database's)
int Model::Impl::databaseQuery(const Command &c) {
    if (c.count() != 0) return kBadFormat;
    FieldReader r(c.data);
    std::string name, letter;
    if (!r.next('\r', name) || !r.next('/', letter)) return kBadFormat;
    if (letter.size() != 1 || rateIndex(letter[0]) < 0) return kOutOfRange;
    auto it = st.articles.find(name);
    if (it == st.articles.end())
        out.reply = "#g0/" + letter;
    else if (it->second == letter[0])
        out.reply = "#g1/" + letter;
    else
        out.reply = std::string("#g2/") + it->second;
    return kExecuted;
}

}  // namespace dfsim
