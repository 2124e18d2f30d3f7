// fuzz_commands - every command operation with any texts and numbers. The
// operation's text is written out here on its own, from the command set's
// documented formats and checks; the properties:
// - a call that its checks refuse returns that code and puts nothing on the
//   line;
// - a call that passes puts on the line exactly ESC 'P', the documented text,
//   its checksum when the command carries one, and ESC '\';
// - that text is never longer than the command buffer allows (255
//   characters, 383 for df_LBCSHREP1); a text that would be longer is refused
//   with -23 and nothing is sent;
// - nothing is read past a caller's text or array (each sits in a heap block
//   of exactly its size) and the caller's texts are not changed.
// The printer on the in-memory line answers in mode 3: DLE 0x74, ENQ with a
// status byte of the input, a reply of the input for the commands that have
// one, then the error report.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "rules.h"

using fuzz::CText;
using fuzz::Input;

namespace {

// ---- the printer's side ----

struct Printer {
    // Set anew for each input to 0x64 or, for one value in sixteen of the choosing nibble, to
    // 0x66.
    uint8_t enqStatus = 0x64;
    std::string reply;  // the reply text, framed when sent; "" none
    // The bytes arrive one per call of answer(), so the place within a sequence has to be kept
    // between calls.
    bool inSeq = false, esc = false;
};
// Shared by the operations, which store a reply here, and answer(), which sends it while the call
// under test is running. It is reset for each input, so nothing carries over from the one before.
Printer gPrinter;

std::string framed(const std::string &aText) { return "\x1bP" + aText + "\x1b\\"; }

// Follows the library's output byte by byte. Within ESC 'P' ... ESC '\' it only looks for the end,
// so a 0x05 or 0x10 inside a caller's text is not answered as ENQ or DLE. An ESC that turns out
// not to end the sequence is dropped, but a second ESC right after it counts as a new start, so
// ESC ESC '\' still ends it.
void answer(uint8_t c, void *) {
    Printer &p = gPrinter;
    if (p.inSeq) {
        if (p.esc) {
            p.esc = false;
            if (c == '\\') {
                p.inSeq = false;
                // Reply and error report are fed in one piece, the reply first. The report is the
                // same "0#Z" for every command, whatever the command's text was.
                std::string out = (p.reply.empty() ? "" : framed(p.reply)) + framed("0#Z");
                SerMemFeed(out.data(), out.size());
                return;
            }
        }
        if (c == 0x1B) p.esc = true;
        return;
    }
    if (p.esc) {
        p.esc = false;
        if (c == 'P') {
            p.inSeq = true;
            return;
        }
    }
    if (c == 0x1B) p.esc = true;
    if (c == 0x05) SerMemFeed(&p.enqStatus, 1);
    if (c == 0x10) SerMemFeed("\x74", 1);
}

// ---- the expected text ----

std::string fmt(const char *aFmt, ...) __attribute__((format(printf, 1, 2)));
// Meant for short pieces made of numbers. Callers' texts are joined on outside it, since a piece
// that does not fit the buffer stops the run instead of being cut short, which would give a wrong
// expectation.
std::string fmt(const char *aFmt, ...) {
    va_list ap;
    va_start(ap, aFmt);
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, aFmt, ap);
    va_end(ap);
    FUZZ_CHECK(n >= 0 && (size_t)n < sizeof buf, "reference piece too long");
    return buf;
}

// "%2s" and "%3s" of a text of any length
std::string right(const std::string &s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

// What one operation should do, worked out before the call is made. An operation goes on building
// the text after a refusal; the test compares it with the line only if code is still 0 at the end.
struct Expect {
    int code = 0;           // what the checks give: 0 passes
    std::string text;
    bool chk = true;        // DF_SEQ_CHK
    size_t limit = 255;     // the command buffer, NUL excluded
    bool enqFirst = false;  // df_LBTRSHDR asks ENQ first
    // The first refusal stands and later ones are ignored, so the order of the refuse() calls in
    // an operation is the order in which the library must check. A passed check gives 0, which
    // changes nothing here, so results can be handed over untested.
    void refuse(int c) {
        if (code == 0) code = c;
    }
    void add(const std::string &s) { text += s; }
    // the cashier data, with room for the longest made sure of first
    void ci() {
        // The longest cashier data take 8 + 1 + 32 + 1 = 42 characters, and the NUL makes 43. A
        // text of 213 characters passes, as 213 + 42 = 255; one of 214 is refused even if the
        // actual cashier data are short. strnlen is needed because the test may fill both fields
        // without a NUL.
        if (text.size() > 256 - 43) refuse(DF_ERR_PARAM_RANGE);
        text += std::string(gDF.nr_kasy, strnlen(gDF.nr_kasy, 8)) + "\r" +
                std::string(gDF.kasjer, strnlen(gDF.kasjer, 32)) + "\r";
    }
};

// ---- the checks' rules ----

int amount(const CText &t, int maxLen = 10, int maxIntg = 8, int maxFact = 2) {
    return fuzz::numRule(t.get(), maxLen, maxIntg, maxFact);
}
int quantity(const CText &t) { return fuzz::quantityRule(t.get(), 16, 10, 10, 10); }
int str(const CText &t, size_t maxLen) { return fuzz::stringRule(t.get(), (int)maxLen); }

// The day is held against 31 in every month, so 31 February passes here. The year has two digits,
// 0 to 99.
bool date(int y, int m, int d) { return y >= 0 && y <= 99 && m >= 1 && m <= 12 && d >= 1 && d <= 31; }
bool time(int h, int m, int s) { return h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 59; }
bool rateLetter(uint8_t c) { return c == 'Z' || (c >= 'A' && c <= 'G'); }

// ---- arguments from the input ----

// A text argument: raw, amount-like, long, or now and then null.
CText text(Input &in) {
    // The low three bits choose the kind: one value in eight is null, two are amount-like, one is
    // a single character repeated, and the other four are raw text. The top two bits pick the
    // character to repeat.
    uint8_t k = in.byte();
    switch (k & 7) {
    case 0:
        return CText::null();
    case 1:
    case 2: {
        // 0 to 12 characters, so that lengths fall on both sides of the 10 that amount() allows.
        // One of the 21 symbols is the point, so some texts have none and some have several.
        size_t n = in.byte() % 13;
        std::string s;
        while (n--) s.push_back("0123456789.0123456789"[in.byte() % 21]);
        return CText(s);
    }
    case 3:
        // Lengths run to 59, past the limit of 40 that the item names and extra lines have.
        return CText(std::string(in.byte() % 60, "xX9."[k >> 6]));
    default:
        return CText(in.text());
    }
}

// Keeps a call's text arguments alive until the test has looked at them, each with a copy of its
// contents taken before the call.
struct Args {
    std::vector<CText> texts;
    std::vector<std::string> was;
    Input &in;
    // t() hands out references into texts, and the operations hold many of them at once. Growing
    // the vector would move the elements and leave those references dangling, so the room is
    // reserved first. The largest user, opCshrep1, takes 44; an operation with more than 64 would
    // need a larger reserve.
    explicit Args(Input &aIn) : in(aIn) { texts.reserve(64); }
    // Each call uses up input bytes, so the order of the a.t() calls in an operation is part of
    // the input's format: reordering them changes what a stored input means.
    const CText &t() {
        texts.push_back(text(in));
        was.push_back(texts.back().str());
        return texts.back();
    }
    bool intact() const {
        for (size_t i = 0; i < texts.size(); ++i)
            if (!texts[i].intact(was[i])) return false;
        return true;
    }
};

std::string s(const CText &t) { return t.str(); }

// ---- the operations ----

// Each one takes its arguments, writes down what it expects and runs the call.
typedef int (*Op)(Args &a, Expect &e);

int opSetck(Args &a, Expect &e) {
    int v[6];
    // The top bit of a first byte chooses between any 32-bit number and a small one from -128 to
    // 127, so that both sides of the date and time limits are met often.
    for (int &x : v) x = (a.in.byte() & 0x80) ? a.in.i32() : (int8_t)a.in.byte();
    byte f = a.in.byte();
    if (!date(v[0], v[1], v[2]) || !time(v[3], v[4], v[5])) e.refuse(DF_ERR_PARAM_RANGE);
    e.add(fmt("%d;%d;%d;%d;%d;%d;$c", v[0], v[1], v[2], v[3], v[4], v[5]));
    if (f & DF_APPEND_CI) e.ci();
    return df_LBSETCK(v[0], v[1], v[2], v[3], v[4], v[5], f);
}

int opDsp(Args &a, Expect &e) {
    byte m = a.in.byte();
    // Mode 2 is one of the two that carry a text, and would rarely come up from a free byte.
    if (a.in.flag()) m = 2;
    const CText &t = a.t();
    e.chk = false;
    // Only modes 2 and 5 use the text; the others ignore it, null or not. The text has no check of
    // its own beyond null, so its length is bounded by the command buffer alone. The mode is
    // padded to two places: 5 gives " 5$d".
    if (m == 2 || m == 5) {
        if (t.isNull()) e.refuse(DF_ERR_PARAM_NULL);
        e.add(fmt("%2d$d", m) + s(t));
    } else {
        e.add(fmt("%2d$d", m));
    }
    return df_LBDSP(m, t.get());
}

int opSetptu(Args &a, Expect &e) {
    byte n = a.in.byte() % 9, f = a.in.byte();
    std::unique_ptr<struct tm> tm(new struct tm());
    // tm_year counts from 1900, so 100 stands for the year 0 of the command, and the signed byte
    // reaches both below 0 and above 99.
    tm->tm_year = 100 + (int8_t)a.in.byte();
    tm->tm_mon = (int8_t)a.in.byte();
    tm->tm_mday = (int8_t)a.in.byte();
    bool tmNull = (a.in.byte() & 0x1F) == 0, ratesNull = (a.in.byte() & 0x1F) == 0;
    // The block has exactly n entries, so that reading a rate too many is caught.
    std::unique_ptr<word[]> rates(new word[n ? n : 1]);
    for (int i = 0; i < n; ++i) {
        word r = a.in.u16();
        // The remainder lies in 0 to 10199, close to the limits 9999, 10000 and 10100. With the
        // top bit set the value is at least 32768 and must be refused.
        rates[i] = (r & 0x8000) ? r : (word)(r % 10200);
    }
    if (n == 0 || n > 7) e.refuse(DF_ERR_PARAM_RANGE);
    // Without a date the tm is not looked at, so a null one is no reason to refuse.
    if (f & DF_PTU_NO_DATE) {
        e.add(fmt("%d$p", n));
    } else {
        if (tmNull) e.refuse(DF_ERR_PARAM_NULL);
        // The object exists even when null is to be passed, so the expectation can be worked out
        // here in both cases; the refusal for null has already been noted and stands.
        int y = tm->tm_year - 100, m = tm->tm_mon + 1, d = tm->tm_mday;
        if (!date(y, m, d)) e.refuse(DF_ERR_PARAM_RANGE);
        e.add(fmt("%d;%d;%d;%d$p", n, y, m, d));
    }
    if (f & DF_APPEND_CI) e.ci();
    // The rates come after the cashier data, in the text as in the checks: a text too long for the
    // cashier data is refused before a null rates pointer is.
    if (ratesNull) e.refuse(DF_ERR_PARAM_NULL);
    for (int i = 0; i < n && e.code == 0; ++i) {
        word r = rates[i];
        if (r > 9999 && r != 10000 && r != 10100) e.refuse(DF_ERR_PARAM_RANGE);
        // The rate is in hundredths: 2350 gives "23,50/" and 10100 gives "101,00/". The loop ends
        // at the first refusal, as the text no longer matters then.
        e.add(fmt("%d,%02d/", r / 100, r % 100));
    }
    return df_LBSETPTU(n, ratesNull ? nullptr : rates.get(), tmNull ? nullptr : tm.get(), f);
}

int opSethdr(Args &a, Expect &e) {
    const CText &h = a.t();
    byte f = a.in.byte();
    // A heading of 210 characters passes this check, but with "0$f" and the 0xFF byte it makes
    // 214, one more than ci() accepts. With DF_APPEND_CI the longest that passes is therefore 209.
    e.refuse(str(h, 210));
    e.add("0$f" + s(h) + "\xFF");
    if (f & DF_APPEND_CI) e.ci();
    return df_LBSETHDR(h.get(), f);
}

int opFeed(Args &a, Expect &e) {
    byte n = a.in.byte();
    if (n > 20) e.refuse(DF_ERR_PARAM_RANGE);
    e.add(fmt("%d#l", n));
    return df_LBFEED(n);
}

int opSndmd(Args &a, Expect &e) {
    byte n = a.in.byte();
    if (n > 1) e.refuse(DF_ERR_PARAM_RANGE);
    e.add(fmt("%d#a", n));
    return df_LBSNDMD(n);
}

int opTrshdr(Args &a, Expect &e) {
    byte n = a.in.byte();
    if (a.in.flag()) n %= 81;
    if (n > 80) e.refuse(DF_ERR_PARAM_RANGE);
    // This operation sends a byte before its command, so the test treats its line differently,
    // both after a refusal and when comparing what was sent.
    e.enqFirst = true;
    e.add(fmt("%d$h", n));
    return df_LBTRSHDR(n);
}

int opTrsln(Args &a, Expect &e) {
    byte pi = a.in.byte(), pr = a.in.byte() % 6;
    const CText &nazwa = a.t(), &ilosc = a.t();
    byte ptu = a.in.byte();
    if (a.in.flag()) ptu = "ABCDEFGZ"[ptu % 8];
    const CText &cena = a.t(), &brutto = a.t(), &rabat = a.t();
    // A missing or empty rabat switches the discount off before pr is checked. So pr = 5 with an
    // empty rabat passes, and the text then carries 0 and no closing rabat field.
    if (rabat.isNull() || s(rabat).empty()) pr = 0;
    if (pr > 4) e.refuse(DF_ERR_PARAM_RANGE);
    // These checks can give different codes, so their order decides which one is returned. rabat
    // is not among them: its form is free, and its length counts only towards the whole text.
    e.refuse(str(nazwa, 40));
    e.refuse(quantity(ilosc));
    e.refuse(amount(cena));
    e.refuse(amount(brutto));
    if (!rateLetter(ptu)) e.refuse(DF_ERR_PARAM_RANGE);
    e.add(fmt("%d;%d$l", pi, pr) + s(nazwa) + "\r" + s(ilosc) + "\r" + std::string(1, (char)ptu) + "/" + s(cena) +
          "/" + s(brutto) + "/");
    if (pr != 0) e.add(s(rabat) + "/");
    return df_LBTRSLN(pi, pr, nazwa.get(), ilosc.get(), ptu, cena.get(), brutto.get(), rabat.get());
}

int opDep(Args &a, Expect &e) {
    const byte modes[] = {6, 7, 10, 11};
    byte which = a.in.byte();
    // Bit 2 of which picks the general call with any mode byte. Otherwise the low two bits pick a
    // wrapper, and modes[] must list the modes in the order of the switch cases below.
    byte mode = (which & 4) ? a.in.byte() : modes[which & 3];
    const CText &kwota = a.t(), &nr = a.t(), &ilosc = a.t();
    e.refuse(amount(kwota));
    e.refuse(quantity(ilosc));
    // nr is checked last although it stands before ilosc in the text; when both are bad, the code
    // for ilosc is the one expected.
    e.refuse(str(nr, 4));
    e.add(fmt("%d$d", mode) + s(kwota) + "/" + s(nr) + "\r" + s(ilosc) + "\r");
    if (which & 4) return _df_LBDEP(mode, kwota.get(), nr.get(), ilosc.get());
    switch (which & 3) {
    case 0: return df_LBDEP_P(kwota.get(), nr.get(), ilosc.get());
    case 1: return df_LBDEPSTR_P(kwota.get(), nr.get(), ilosc.get());
    case 2: return df_LBDEP_M(kwota.get(), nr.get(), ilosc.get());
    default: return df_LBDEPSTR_M(kwota.get(), nr.get(), ilosc.get());
    }
}

int opTrexitcan(Args &a, Expect &e) {
    byte f = a.in.byte();
    e.add("0$e");
    if (f & DF_APPEND_CI) e.ci();
    return df_LBTREXITCAN(f);
}

int opTrexit(Args &a, Expect &e) {
    byte ps = a.in.byte() % 3, pr = a.in.byte() % 120;
    const CText &kod = a.t(), &wplata = a.t(), &total = a.t();
    if (ps > 1 || pr > 99) e.refuse(DF_ERR_PARAM_RANGE);
    e.refuse(amount(wplata));
    e.refuse(amount(total));
    // kod has no check. It is padded on the left to three places, so "7" becomes "  7", and a
    // longer one goes out whole.
    e.add(fmt("%d;%d$e", ps, pr) + right(s(kod), 3) + "\r" + s(wplata) + "/" + s(total) + "/");
    return df_LBTREXIT(ps, pr, kod.get(), wplata.get(), total.get());
}

int opTrxend(Args &a, Expect &e) {
    byte n[11];
    // Each switch is 0 to 5, enough to pass the limits of pn, pc and px, while the other switches
    // count as plain on or off.
    for (byte &x : n) x = a.in.byte() % 6;
    byte pn = n[0], pc = n[1], py = n[2], px = n[3], pg = n[4], pk = n[5], pz = n[6], pb = n[7], po1 = n[8],
         po2 = n[9], prr = n[10];
    const CText &kod = a.t(), &l1 = a.t(), &l2 = a.t(), &l3 = a.t(), &kn = a.t(), &cn = a.t(), &bn = a.t(),
                &total = a.t(), &rabat = a.t(), &wplata = a.t(), &karta = a.t(), &czek = a.t(), &bon = a.t(),
                &prz = a.t(), &wyd = a.t(), &reszta = a.t();
    if (pn > 3 || pc > 2 || px > 4) e.refuse(DF_ERR_PARAM_RANGE);
    const CText *lines[3] = {&l1, &l2, &l3};
    std::string line[5];
    // pn can be 4 or 5 here, since a refusal does not end the operation; the second condition
    // keeps the index inside lines[].
    for (int i = 0; i < pn && i < 3; ++i) {
        e.refuse(str(*lines[i], 40));
        line[i] = s(*lines[i]);
    }
    // An amount that is switched off goes out as "0" and its argument is not checked, so a null or
    // malformed one must not cause a refusal. name() does the same with an empty field.
    auto amt = [&](byte sw, const CText &t) {
        if (!sw) return std::string("0");
        e.refuse(amount(t));
        return s(t);
    };
    auto name = [&](byte sw, const CText &t) {
        if (!sw) return std::string();
        e.refuse(str(t, 16));
        return s(t);
    };
    // The initialisers run from left to right, and each may refuse, so this order is also the
    // order of the checks: for card, cheque and voucher the amount comes before its name.
    // Reordering the variables would change the expected code.
    std::string dis = amt(px, rabat), cash = amt(pg, wplata), card = amt(pk, karta), cardN = name(pk, kn),
                chq = amt(pz, czek), chqN = name(pz, cn), vou = amt(pb, bon), vouN = name(pb, bn),
                in = amt(po1, prz), out = amt(po2, wyd), chg = amt(prr, reszta);
    // total is checked for null only, and after all the fields above, so a bad amount there takes
    // precedence.
    if (total.isNull()) e.refuse(DF_ERR_PARAM_NULL);
    e.add(fmt("%d;%d;%d;%d;%d;%d;%d;%d;%d;%d;%d$x", pn, pc, py, px, pg, pk, pz, pb, po1, po2, prr) +
          right(s(kod), 3) + "\r");
    // Five line fields are always sent. At most three can hold a text; the unused ones stay empty
    // but keep their "\r".
    for (auto &l : line) e.add(l + "\r");
    e.add(cardN + "\r" + chqN + "\r" + vouN + "\r" + s(total) + "/" + dis + "/" + cash + "/" + card + "/" + chq +
          "/" + vou + "/" + in + "/" + out + "/" + chg + "/");
    return df_LBTRXEND(pn, pc, py, px, pg, pk, pz, pb, po1, po2, prr, kod.get(), l1.get(), l2.get(), l3.get(),
                       kn.get(), cn.get(), bn.get(), total.get(), rabat.get(), wplata.get(), karta.get(), czek.get(),
                       bon.get(), prz.get(), wyd.get(), reszta.get());
}

int opCard(Args &a, Expect &e) {
    byte which = a.in.byte();
    const CText &cmd = (which & 2) ? a.t() : a.t();  // taken either way: the same input shape
    std::string cmdText = (which & 2) ? s(cmd) : ((which & 1) ? "#h" : "#g");
    bool cmdNull = (which & 2) && cmd.isNull();
    byte ps = a.in.byte() % 3, pn = a.in.byte();
    const CText &kasy = a.t(), &kasjera = a.t(), &par = a.t(), &kontr = a.t(), &term = a.t(), &nk = a.t(),
                &numer = a.t();
    // 0 to 13, so that the months just outside 1 to 12 come up as well.
    byte dm = a.in.byte() % 14, dr = a.in.byte();
    const CText &kod = a.t(), &kwota = a.t();
    if (cmdNull) e.refuse(DF_ERR_PARAM_NULL);
    e.refuse(str(kasjera, 5));
    e.refuse(str(par, 12));
    e.refuse(str(kontr, 15));
    e.refuse(str(term, 8));
    e.refuse(str(nk, 16));
    e.refuse(str(numer, 20));
    e.refuse(str(kod, 15));
    e.refuse(amount(kwota));
    // kasy is needed only when ps is 0. Otherwise both it and kasjera go out as empty fields, yet
    // kasjera has already been checked above and can still cause a refusal.
    if (ps == 0 && kasy.isNull()) e.refuse(DF_ERR_PARAM_NULL);
    if (dm == 0 || dm > 12 || dr > 99) e.refuse(DF_ERR_PARAM_RANGE);
    e.add(fmt("%d;%d", ps, pn) + right(cmdText, 2));
    e.add(ps == 0 ? right(s(kasy), 2) + "\r" + s(kasjera) + "\r" : std::string("\r\r"));
    e.add(s(par) + "\r" + s(kontr) + "\r" + s(term) + "\r" + s(nk) + "\r");
    e.add(s(numer) + fmt("\r%d\r%d\r", dm, dr) + s(kod) + "\r" + s(kwota) + "/");
    if (which & 2)
        return _df_LBCARD(cmd.get(), ps, pn, kasy.get(), kasjera.get(), par.get(), kontr.get(), term.get(), nk.get(),
                          numer.get(), dm, dr, kod.get(), kwota.get());
    if (which & 1)
        return df_LBSTOCARD(ps, pn, kasy.get(), kasjera.get(), par.get(), kontr.get(), term.get(), nk.get(),
                            numer.get(), dm, dr, kod.get(), kwota.get());
    return df_LBTRSCARD(ps, pn, kasy.get(), kasjera.get(), par.get(), kontr.get(), term.get(), nk.get(), numer.get(),
                        dm, dr, kod.get(), kwota.get());
}

int opCash(Args &a, Expect &e) {
    byte which = a.in.byte();
    const CText &cmd = a.t(), &kwota = a.t();
    byte f = a.in.byte();
    std::string cmdText = (which & 2) ? s(cmd) : ((which & 1) ? "#d" : "#i");
    // cmd is taken from the input for the wrappers too, but they ignore it, so a null one counts
    // only for the general call.
    if ((which & 2) && cmd.isNull()) e.refuse(DF_ERR_PARAM_NULL);
    e.refuse(amount(kwota));
    e.add("0" + right(cmdText, 2) + s(kwota) + "/");
    if (f & DF_APPEND_CI) e.ci();
    if (which & 2) return _df_LBCSH(cmd.get(), kwota.get(), f);
    return (which & 1) ? df_LBDECCSH(kwota.get(), f) : df_LBINCCSH(kwota.get(), f);
}

int opCshsts(Args &a, Expect &e) {
    byte f = a.in.byte();
    e.add("0#t");
    if (f & DF_APPEND_CI) e.ci();
    return df_LBCSHSTS(f);
}

int opLog(Args &a, Expect &e) {
    byte which = a.in.byte();
    const CText &cmd = a.t(), &kasjer = a.t(), &nr = a.t();
    std::string cmdText = (which & 2) ? s(cmd) : ((which & 1) ? "#q" : "#p");
    if ((which & 2) && cmd.isNull()) e.refuse(DF_ERR_PARAM_NULL);
    e.refuse(str(kasjer, 32));
    e.refuse(str(nr, 8));
    e.add("0" + right(cmdText, 2) + s(kasjer) + "\r" + s(nr) + "\r");
    // The general call returns before the cashier data are compared, as its command can be any
    // text and need not be a login or a logout.
    if (which & 2) return _df_LBLOG(cmd.get(), kasjer.get(), nr.get());
    int r = (which & 1) ? df_LBLOGOUT(kasjer.get(), nr.get()) : df_LBLOGIN(kasjer.get(), nr.get());
    if (r == 0) {
        // the cashier data follow a login and are emptied by a logout
        std::string k = (which & 1) ? "" : s(kasjer), n = (which & 1) ? "" : s(nr);
        FUZZ_CHECK(k == gDF.kasjer && n == gDF.nr_kasy, "cashier data after a login or logout");
    }
    return r;
}

int opCshrep1(Args &a, Expect &e) {
    byte pk = a.in.byte() % 10, pc = a.in.byte() % 6, pb = a.in.byte() % 6;
    const CText &zmiana = a.t(), &kasjer = a.t();
    const CText *names[16], *amounts[16];
    // Only addresses are kept here; they stay valid because Args reserved its room beforehand.
    for (auto &n : names) n = &a.t();
    const CText &pocz = a.t(), &kon = a.t(), &przych = a.t(), &sprz = a.t();
    for (auto &m : amounts) m = &a.t();
    const CText &wpl = a.t(), &przyj = a.t(), &wypl = a.t(), &wyd = a.t(), &stan = a.t();
    word4 cnt[3];
    // The small numbers run from 0 to 100000, so that the first value past the limit of 99999 is
    // among them.
    for (word4 &c : cnt) c = (a.in.byte() & 0x80) ? a.in.u32() : a.in.u32() % 100001;
    const CText &nrKasy = a.t();
    e.limit = 383;
    if (pk > 8 || pb > 4 || pc > 4) e.refuse(DF_ERR_PARAM_RANGE);
    e.refuse(str(zmiana, 8));
    e.refuse(str(kasjer, 32));
    e.refuse(str(pocz, 15));
    e.refuse(str(kon, 15));
    e.refuse(str(nrKasy, 8));
    if (cnt[0] > 99999 || cnt[1] > 99999 || cnt[2] > 99999) e.refuse(DF_ERR_PARAM_RANGE);
    std::string slotName[16], slotAmount[16];
    // The 16 slots form three groups, 0-7, 8-11 and 12-15, filled according to pk, pc and pb. With
    // pc = 2, slots 8 and 9 carry the arguments, while 10 and 11 go out as an empty name and "0"
    // with their arguments unchecked. The loop is bounded by the group's size, so a count that is
    // too large cannot run into the next group.
    const int first[3] = {0, 8, 12}, used[3] = {pk, pc, pb};
    for (int k = 0; k < 3; ++k)
        for (int i = first[k]; i < first[k] + (k == 0 ? 8 : 4); ++i) {
            slotName[i] = "";
            slotAmount[i] = "0";
            if (i - first[k] < used[k]) {
                // Within a slot the amount is checked before the name, although in the text all
                // the names come before the amounts.
                e.refuse(amount(*amounts[i]));
                e.refuse(str(*names[i], 16));
                slotName[i] = s(*names[i]);
                slotAmount[i] = s(*amounts[i]);
            }
        }
    // These seven amounts are checked for null only; their form is free and their length counts
    // towards the limit of 383.
    for (const CText *f : {&przych, &sprz, &wpl, &przyj, &wypl, &wyd, &stan})
        if (f->isNull()) e.refuse(DF_ERR_PARAM_NULL);
    e.add(fmt("%d;%d;%d#f", pk, pc, pb) + s(zmiana) + "\r" + s(kasjer) + "\r");
    for (auto &n : slotName) e.add(n + "\r");
    e.add(s(pocz) + "\r" + s(kon) + "\r" + s(przych) + "/" + s(sprz) + "/");
    for (auto &m : slotAmount) e.add(m + "/");
    e.add(s(wpl) + "/" + s(przyj) + "/" + s(wypl) + "/" + s(wyd) + "/" + s(stan) + "/" +
          fmt("%ld\r%ld\r%ld\r", (long)cnt[0], (long)cnt[1], (long)cnt[2]) + s(nrKasy) + "\r");
    int2 kept = gDF.Timeout;
    int r = df_LBCSHREP1(pk, pc, pb, zmiana.get(), kasjer.get(), names[0]->get(), names[1]->get(),
                         names[2]->get(), names[3]->get(), names[4]->get(), names[5]->get(), names[6]->get(),
                         names[7]->get(), names[8]->get(), names[9]->get(), names[10]->get(), names[11]->get(),
                         names[12]->get(), names[13]->get(), names[14]->get(), names[15]->get(), pocz.get(),
                         kon.get(), przych.get(), sprz.get(), amounts[0]->get(), amounts[1]->get(),
                         amounts[2]->get(), amounts[3]->get(), amounts[4]->get(), amounts[5]->get(),
                         amounts[6]->get(), amounts[7]->get(), amounts[8]->get(), amounts[9]->get(),
                         amounts[10]->get(), amounts[11]->get(), amounts[12]->get(), amounts[13]->get(),
                         amounts[14]->get(), amounts[15]->get(), wpl.get(), przyj.get(), wypl.get(), wyd.get(),
                         stan.get(), cnt[0], cnt[1], cnt[2], nrKasy.get());
    // Checked whatever the call returned, so the timeout must also be back after a refusal or a
    // failed exchange.
    FUZZ_CHECK(gDF.Timeout == kept, "the caller's timeout was not put back");
    return r;
}

int opCshrep(Args &a, Expect &e) {
    byte ps = a.in.byte();
    const CText &zmiana = a.t(), &kasjer = a.t(), &nr = a.t();
    e.refuse(str(zmiana, 8));
    e.refuse(str(kasjer, 32));
    // A null nr leaves the field out altogether, while an empty one still sends its "\r". The two
    // must stay distinct.
    if (!nr.isNull()) e.refuse(str(nr, 8));
    e.add(fmt("%d#k", ps) + s(zmiana) + "\r" + s(kasjer) + "\r");
    if (!nr.isNull()) e.add(s(nr) + "\r");
    return df_LBCSHREP(ps, zmiana.get(), kasjer.get(), nr.get());
}

int opDayrep(Args &a, Expect &e) {
    byte f = a.in.byte();
    e.add("#r");
    if (f & DF_APPEND_CI) e.ci();
    return df_LBDAYREP(f);
}

int opCasrep(Args &, Expect &e) {
    e.add("#j");
    int2 kept = gDF.Timeout;
    int r = df_LBCASREP();
    FUZZ_CHECK(gDF.Timeout == kept, "the caller's timeout was not put back");
    return r;
}

// A reply for the queries: a text of the input, with its checksum where the
// command wants one (most of the time a right one).
void queryReply(Args &a, bool aChk) {
    std::string r = a.in.text(200);
    // Three values in four get the matching checksum; the rest send the text as it is, so that the
    // library's handling of a bad checksum is reached too.
    if (aChk && a.in.byte() % 4) {
        uint8_t c = 0xFF;
        for (char ch : r) c ^= (uint8_t)ch;
        r += fmt("%02X", c);
    }
    gPrinter.reply = r;
}

// Looks at where the pointer starts, with the end of the buffer excluded, and not at how far the
// text reaches.
bool inRcvBuf(const void *p) {
    return p >= (const void *)gDF.RcvBuf && p < (const void *)(gDF.RcvBuf + DF_RCVBUF_SIZE);
}

int opQuery(Args &a, Expect &e) {
    byte which = a.in.byte() % 3;
    queryReply(a, false);
    e.chk = false;
    std::unique_ptr<byte[]> out(new byte[5]);
    char *typ = nullptr, *ver = nullptr;
    int r;
    switch (which) {
    case 0:
        e.add("0#c");
        r = df_LBSENDCK(&out[0], &out[1], &out[2], &out[3], &out[4]);
        break;
    case 1:
        e.add("#n");
        r = df_LBERNRQ(&out[0]);
        break;
    default:
        e.add("#v");
        r = df_LBIDRQ(&typ, &ver);
        // The pointers mean something only after a success; after a failure they may still be
        // null.
        if (r == 0) FUZZ_CHECK(inRcvBuf(typ) && inRcvBuf(ver), "the texts are not in RcvBuf");
        break;
    }
    return r;
}

int opFstrq(Args &a, Expect &e) {
    const byte kinds[] = {23, 24, 27};
    byte which = a.in.byte(), maxFields = a.in.byte() % 40;
    // Bit 2 picks the general call with any kind byte. Otherwise the kind is one of the three that
    // have a wrapper, and the text is the same by either way.
    byte kind = (which & 4) ? a.in.byte() : kinds[which % 3];
    queryReply(a, true);
    e.chk = false;
    e.add(fmt("%d#s", kind));
    size_t n = maxFields ? maxFields : 1;  // entry 0 is always written
    // The parentheses set all entries to null, so the ones the call does not fill are accepted
    // below. The block holds exactly n entries, so that writing more than maxFields allows is
    // caught.
    std::unique_ptr<char *[]> ptrs(new char *[n]());
    std::unique_ptr<byte[]> count(new byte[1]), type(new byte[1]);
    int r;
    if (which & 4)
        r = _df_LBFSTRQ(kind, maxFields, ptrs.get(), count.get(), type.get());
    else if (kind == 23)
        r = df_LBFSTRQ23(maxFields, ptrs.get(), count.get());
    else if (kind == 24)
        r = df_LBFSTRQ24(maxFields, ptrs.get(), count.get());
    else
        r = df_LBFSTRQ27(maxFields, ptrs.get(), count.get(), type.get());
    if (r == 0) {
        FUZZ_CHECK(count[0] == gDF.NrOfDataParms, "the field count");
        for (size_t i = 0; i < n; ++i) FUZZ_CHECK(ptrs[i] == nullptr || inRcvBuf(ptrs[i]), "field %zu not in RcvBuf", i);
    }
    return r;
}

int opFstrq25(Args &a, Expect &e) {
    byte v[6];
    for (byte &x : v) x = a.in.byte() % 128;
    if (!date(v[0], v[1], v[2]) || !time(v[3], v[4], v[5])) e.refuse(DF_ERR_PARAM_RANGE);
    e.chk = false;
    e.add(fmt("25;%d;%d;%d;%d;%d;%d#s", v[0], v[1], v[2], v[3], v[4], v[5]));
    return df_LBFSTRQ25(v[0], v[1], v[2], v[3], v[4], v[5]);
}

int opFstrq26(Args &a, Expect &e) {
    word4 nr = a.in.u32();
    e.chk = false;
    // The number is written as a signed 32-bit one: 4294967295 gives "26#s-1/".
    e.add(fmt("26#s%ld/", (long)(int32_t)nr));
    return df_LBFSTRQ26(nr);
}

int opFskrepD(Args &a, Expect &e) {
    byte v[7];
    for (byte &x : v) x = a.in.byte() % 128;
    byte f = a.in.byte();
    // Each date is checked by itself. Their order is not, so a range that ends before it starts is
    // expected to pass.
    if (!date(v[0], v[1], v[2]) || !date(v[3], v[4], v[5])) e.refuse(DF_ERR_PARAM_RANGE);
    if (v[6] != 0 && v[6] != 1 && v[6] != 6 && v[6] != 7) e.refuse(DF_ERR_PARAM_RANGE);
    e.add(fmt("%d;%d;%d;%d;%d;%d;%d#o", v[0], v[1], v[2], v[3], v[4], v[5], v[6]));
    if (f & DF_APPEND_CI) e.ci();
    return df_LBFSKREP_D(v[0], v[1], v[2], v[3], v[4], v[5], v[6], f);
}

int opFskrepR(Args &a, Expect &e) {
    byte pt = a.in.byte();
    if (a.in.flag()) pt = 16 + (pt & 1);
    word4 od = a.in.u32(), to = a.in.u32();
    byte f = a.in.byte();
    // The numbers are compared unsigned but written signed below: with pt 16, od = 1 and to =
    // 4294967295 pass and give "16#o1/-1/".
    if ((pt != 16 && pt != 17) || od == 0 || to == 0 || od > to) e.refuse(DF_ERR_PARAM_RANGE);
    e.add(fmt("%d#o%ld/%ld/", pt, (long)(int32_t)od, (long)(int32_t)to));
    if (f & DF_APPEND_CI) e.ci();
    return df_LBFSKREP_R(pt, od, to, f);
}

int opDbrep(Args &a, Expect &e) {
    byte ps = a.in.byte() % 6, ptu = a.in.byte(), f = a.in.byte();
    if (a.in.flag()) ptu = "ABCDEFGZ"[ptu % 8];
    const CText &nazwa = a.t();
    queryReply(a, false);
    // The rate letter and the name are checked for every ps, although only ps 1 puts them on the
    // line. A bad name therefore refuses even a command that would not carry it.
    if (!rateLetter(ptu)) e.refuse(DF_ERR_PARAM_RANGE);
    e.refuse(str(nazwa, 40));
    if (ps == 3 || ps > 4) e.refuse(DF_ERR_PARAM_RANGE);
    e.add(fmt("%d#b", ps));
    if (ps == 1) e.add(s(nazwa) + "\r" + std::string(1, (char)ptu) + "/");
    // The flag counts for ps 2 alone; with any other ps it must leave the text as it is.
    if (ps == 2 && (f & DF_APPEND_CI)) e.ci();
    std::unique_ptr<byte[]> pe(new byte[1]);
    return df_LBDBREP(ps, nazwa.get(), ptu, f, pe.get());
}

int opDbreprs(Args &a, Expect &e) {
    byte ptu = a.in.byte();
    if (a.in.flag()) ptu = "ABCDEFGZ"[ptu % 8];
    const CText &nazwa = a.t();
    queryReply(a, false);
    if (!rateLetter(ptu)) e.refuse(DF_ERR_PARAM_RANGE);
    e.refuse(str(nazwa, 40));
    e.add("$g" + s(nazwa) + "\r" + std::string(1, (char)ptu) + "/");
    std::unique_ptr<byte[]> pe(new byte[1]);
    char *ptuOut = nullptr;
    int r = df_LBDBREPRS(nazwa.get(), ptu, pe.get(), &ptuOut);
    if (r == 0) FUZZ_CHECK(inRcvBuf(ptuOut), "the rate text is not in RcvBuf");
    return r;
}

int opSerm(Args &a, Expect &e) {
    byte m = a.in.byte() % 6;
    if (m > 3) e.refuse(DF_ERR_PARAM_RANGE);
    e.add(fmt("%d#e", m));
    return df_LBSERM(m);
}

// The first input byte, modulo the length of this table, selects the operation. Inserting,
// removing or reordering entries makes stored inputs run other operations; even appending changes
// the modulus.
const Op kOps[] = {opSetck, opDsp,      opSetptu,  opSethdr,  opFeed,    opSndmd,  opTrshdr, opTrsln,
                   opDep,   opTrexitcan, opTrexit, opTrxend,  opCard,    opCash,   opCshsts, opLog,
                   opCshrep1, opCshrep, opDayrep,  opCasrep,  opQuery,   opFstrq,  opFstrq25, opFstrq26,
                   opFskrepD, opFskrepR, opDbrep,  opDbreprs, opSerm};

std::string hex2(uint8_t v) { return fmt("%02X", v); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init();
    return 0;
}

// One input is one call: set up line, printer and cashier data, let the operation note its
// expectation and make the call, then compare the return code and the bytes sent with it. The
// input is read in that same order, so each step's bytes depend on what the steps before it took.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize) {
    Input in(aData, aSize);
    const size_t opIndex = in.byte() % (sizeof kOps / sizeof kOps[0]);
    fuzz::openLine(1, 1);
    // Set for every input, since the simulated printer's answers are those of mode 3 and one of
    // the operations is df_LBSERM.
    gDF.SERM_mode = 3;
    gPrinter = Printer();
    gPrinter.enqStatus = (in.byte() & 0x0F) == 0 ? 0x66 : 0x64;
    SerMemSetResponder(answer, nullptr);
    // cashier data: empty, or any bytes at all (an application may leave them unterminated)
    if (in.flag()) {
        // Every byte of both fields is overwritten, the last one included, so there may be no NUL
        // in them at all.
        for (char &c : gDF.nr_kasy) c = (char)in.byte();
        for (char &c : gDF.kasjer) c = (char)in.byte();
    }

    Args args(in);
    Expect e;
    int r = kOps[opIndex](args, e);
    // The length is judged after the operation's own checks, so an earlier refusal keeps its code.
    // With the usual limit a text of 255 characters passes and one of 256 is refused.
    if (e.code == 0 && e.text.size() > e.limit) e.code = DF_ERR_PARAM_RANGE;

    static const bool show = getenv("FUZZ_SHOW") != nullptr;  // to look at what a seed reaches
    if (show) {
        fprintf(stdout, "op %zu: checks give %d, returned %d, text \"%s\"\nline:", opIndex, e.code, r, e.text.c_str());
        for (unsigned char c : SerMemSent()) fprintf(stdout, " %02X", c);
        fprintf(stdout, "\n");
    }
    FUZZ_CHECK(args.intact(), "op %zu changed a caller's text", opIndex);
    const std::string &line = SerMemSent();
    if (e.code != 0) {
        FUZZ_CHECK(r == e.code, "op %zu returned %d, its checks give %d (text of %zu)", opIndex, r, e.code,
                   e.text.size());
        // A refusal by the range check has to come before the ENQ, so the line must still be
        // empty. The other operations must be silent after any refusal.
        if (e.enqFirst && r == DF_ERR_PARAM_RANGE && e.text.size() <= e.limit)
            FUZZ_CHECK(line.empty(), "op %zu sent %zu bytes before refusing", opIndex, line.size());
        else if (!e.enqFirst)
            FUZZ_CHECK(line.empty(), "op %zu sent %zu bytes and returned %d", opIndex, line.size(), r);
    } else {
        // Good arguments do not promise success: the reply comes from the input and may be
        // unusable, so line and printer errors are allowed. A refusal code is not.
        FUZZ_CHECK(r == 0 || r == DF_ERR_LINE || r == DF_ERR_PRINTER || (e.enqFirst && r == DF_ERR_TRANSACTION_OPEN),
                   "op %zu returned %d for what its checks pass: \"%s\"", opIndex, r, e.text.c_str());
        std::string want = e.text;
        if (e.chk) {
            // The checksum starts at 0xFF and XORs in every character of the text, without the
            // framing. For "#r" that is FF ^ 23 ^ 72 = AE, so "#rAE" goes between ESC 'P' and ESC
            // '\'.
            uint8_t c = 0xFF;
            for (char ch : e.text) c ^= (uint8_t)ch;
            want += hex2(c);
        }
        want = framed(want);
        std::string got = line;
        if (e.enqFirst) {
            FUZZ_CHECK(!got.empty() && got[0] == 0x05, "df_LBTRSHDR did not ask ENQ first");
            // With the ENQ taken off, the rest can be compared like any other command.
            got.erase(0, 1);
            if (r == DF_ERR_TRANSACTION_OPEN) {
                FUZZ_CHECK(got.find("\x1bP") == std::string::npos, "a receipt opened over an open one");
                // With a transaction open the command must not go out, so nothing is left to
                // expect; an empty want passes the comparison below.
                want.clear();
            }
        }
        size_t same = 0;
        while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
        // A sequence is sent whole, unless the line fails on the way (-1): then
        // what went is its beginning, and only the on-line wait's DLE polls follow.
        bool whole = same == want.size();
        // Everything from the first difference on must be 0x10. If the line stopped exactly there,
        // nothing is left to search and the result is npos as well.
        bool cut = r == DF_ERR_LINE && got.find_first_not_of('\x10', same) == std::string::npos;
        FUZZ_CHECK(whole || cut, "op %zu returned %d and put on the line something else than \"%s\" (from byte %zu on)",
                   opIndex, r, e.text.c_str(), same);
        FUZZ_CHECK(e.text.size() <= e.limit, "a text of %zu characters", e.text.size());
    }
    fuzz::closeLine();
    return 0;
}
