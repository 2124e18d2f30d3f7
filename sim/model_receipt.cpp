// model_receipt.cpp - the receipt: header, sale lines and their
// cancellation, deposit lines, the closings "$e" and "$x" with their checks
// of total, payments and change, and the day's totals they feed.
#include <cstdio>

#include "model_impl.h"

namespace dfsim {

namespace {

std::string quantityTimesPrice(const std::string &qty, Money price) {
    return "   " + qty + " x " + formatMoney(price);
}

// The discount of a line or a receipt as sent: the amount or percent, and the change.
bool parseDiscount(int kind, Money base, const std::string &text, Money &change, Money &sent) {
    // The figure as sent goes back to the caller next to the computed change, because saleLine()
    // stores it and compares it when a line is cancelled.
    if (!parseMoney(text, sent)) return false;
    change = dfsim::discountChange(kind, base, sent);
    return true;
}

// Kinds 1 and 2 lower the price ("rabat"), the others raise it ("narzut"); the sign itself is
// carried by the change printed beside the label.
const char *discountLabel(int kind) {
    return kind == 1 || kind == 2 ? "rabat" : "narzut";
}

}  // namespace

// Kinds 2 and 4 read `sent` as hundredths of a percent: with a base of 1000 (10.00) and 1000 sent
// (10.00 %), kind 2 gives -100 and kind 4 gives +100. The caller adds the result to the base and
// must check that what remains is acceptable.
Money discountChange(int kind, Money base, Money sent) {
    if (kind < 1 || kind > 4) return 0;
    Money d = (kind == 1 || kind == 3) ? sent : percentOf(base, static_cast<int>(sent));
    return (kind == 1 || kind == 2) ? -d : d;
}

// Adds each line's value, so line discounts are already in it, while deposits and a discount on
// the whole receipt are not. Both closings compare the total they are sent with this figure.
Money Receipt::sum() const {
    Money s = 0;
    for (const SaleLine &l : lines)
        if (!l.cancelled) s += l.value;
    return s;
}

// A cancelled deposit leaves two flagged entries, the original and the cancelling line, so neither
// is counted here.
Money Receipt::depositsIn() const {
    Money s = 0;
    for (const DepositLine &d : deposits)
        if (!d.cancelled && d.mode == 6) s += d.amount;
    return s;
}

Money Receipt::depositsOut() const {
    Money s = 0;
    for (const DepositLine &d : deposits)
        if (!d.cancelled && d.mode == 10) s += d.amount;
    return s;
}

// "N$h": N lines announced (0: lines follow one by one, as many as wanted)
int Model::Impl::openReceipt(const Command &c) {
    long n = 0;
    if (c.count() != 1 || !c.number(0, n) || !c.data.empty()) return kBadFormat;
    if (n > kAnnouncedMax) return kOutOfRange;
    // A second header is refused while a receipt is open; without this check the assignment below
    // would drop its lines without counting a cancellation.
    if (receipt.open) return kReceiptOpen;
    receipt = Receipt();
    receipt.open = true;
    dirty = true;  // the open receipt is kept in the state file, line by line
    receipt.announced = static_cast<int>(n);
    std::vector<std::string> doc = {rule('=')};
    for (const std::string &l : splitFields(st.header, "\r\n"))
        for (const std::string &w : wrapped(l)) doc.push_back(centered(w));
    char nr[32];
    // The number is only previewed here: with 12 receipts closed this prints 0013. closeReceipt()
    // does the increment, so a cancelled receipt uses up no number and the next one opened shows
    // the same.
    std::snprintf(nr, sizeof nr, "nr %04u", st.receiptNumber + 1);
    doc.push_back(rule());
    doc.push_back(leftRight(dateLine(), nr));
    doc.push_back(centered("PARAGON FISKALNY"));
    doc.push_back(rule());
    printPart(receipt, doc);
    return kExecuted;
}

// "Pi;Pr$lname\rquantity\rR/price/gross/[discount/]"; Pi 0 cancels an
// earlier line with the same name, quantity, rate, price and gross
int Model::Impl::saleLine(const Command &c) {
    // Serves both a sale and its cancellation, which go through the same parsing and checks. Each
    // refusal returns before the receipt or the article database is touched, so a refused line
    // leaves no trace.
    long pi = 0, pr = 0;
    if (c.count() != 2 || !c.number(0, pi) || !c.number(1, pr)) return kBadFormat;
    if (!receipt.open) return kNoReceipt;
    FieldReader r(c.data);
    std::string name, qtyText, letter, priceText, grossText, discText;
    if (!r.next('\r', name) || !r.next('\r', qtyText) || !r.next('/', letter) ||
        !r.next('/', priceText) || !r.next('/', grossText))
        return kBadFormat;
    // The discount kind is checked before its field is read, since it decides whether that field
    // is there at all; with kind 0 an extra field fails the atEnd() test.
    if (pr > 4) return kOutOfRange;
    if (pr != 0 && !r.next('/', discText)) return kBadFormat;
    if (!r.atEnd()) return kBadFormat;
    if (name.empty()) return kEmptyName;
    if (name.size() > kArticleNameMax || qtyText.size() > kQuantityTextMax) return kOutOfRange;
    if (letter.size() != 1 || rateIndex(letter[0]) < 0) return kOutOfRange;
    const int ri = rateIndex(letter[0]);
    if (rateValue(ri) == kRateUnset) return kRateNotSet;
    SaleLine line;
    line.name = name;
    line.qtyText = qtyText;
    line.rate = letter[0];
    if (!parseQuantity(qtyText, line.qty) || !parseMoney(priceText, line.price) ||
        !parseMoney(grossText, line.gross))
        return kBadFormat;
    if (line.qty.mantissa == 0) return kOutOfRange;
    // The gross is worked out again from quantity and price and must agree to the hundredth: 2 x
    // 4.49 has to be sent as 8.98.
    if (times(line.qty, line.price) != line.gross) return kGrossMismatch;
    line.value = line.gross;
    line.discountKind = static_cast<int>(pr);
    Money change = 0;
    if (pr != 0) {
        if (!parseDiscount(line.discountKind, line.gross, discText, change, line.discountText))
            return kBadFormat;
        // A percent discount must stay under 100.00 % (10000), and something must be left to pay:
        // taking 5.00 off a line of 5.00 is refused. A line without a discount skips this test.
        if ((pr == 2 && line.discountText >= 10000) || line.gross + change <= 0) return kBadDiscount;
        line.value += change;
    }

    std::vector<std::string> doc;
    // Cancellation. The line must repeat the discount kind and figure too, besides the fields
    // named above, or a line sold at another value could be struck out.
    if (pi == 0) {
        SaleLine *found = nullptr;
        // The first matching line not yet cancelled is taken, so two identical sales need two
        // cancellations, one for each.
        for (SaleLine &l : receipt.lines) {
            if (!l.cancelled && l.name == line.name && sameQuantity(l.qty, line.qty) &&
                l.rate == line.rate && l.price == line.price && l.gross == line.gross &&
                l.discountKind == line.discountKind && l.discountText == line.discountText) {
                found = &l;
                break;
            }
        }
        if (!found) return kNothingToCancel;
        // The line is flagged and stays in the list: sum() and perRate() skip it, but it still
        // counts towards kReceiptLinesMax.
        found->cancelled = true;
        dirty = true;
        doc.push_back("STORNO " + name);
        // Prints the discounted value with its sign turned, which is exactly what drops out of the
        // sum: a 10.00 line sold with 1.00 off shows -9.00.
        doc.push_back(leftRight(quantityTimesPrice(qtyText, line.price),
                                formatMoney(-found->value) + " " + letter));
        printPart(receipt, doc);
        return kExecuted;
    }

    // saleLines is not lowered by a cancellation, so with two lines announced and sold, cancelling
    // one does not make room for a third.
    if (receipt.announced > 0 && receipt.saleLines >= receipt.announced) return kTooManyLines;
    if (receipt.lines.size() >= kReceiptLinesMax) return kTooManyLines;
    // The first sale of a name ties it to its rate letter; selling it later under another letter
    // is refused. The entry is made at once and stays even if the receipt is cancelled.
    auto known = st.articles.find(name);
    if (known != st.articles.end() && known->second != line.rate) return kArticleOtherRate;
    if (known == st.articles.end()) {
        if (st.articles.size() >= kArticlesMax) return kOutOfRange;  // the database is full
        st.articles[name] = line.rate;
    }
    dirty = true;
    receipt.lines.push_back(line);
    ++receipt.saleLines;
    doc.push_back(name);
    // Shows the gross before the discount; the change gets its own line below. That makes at most
    // three lines per sale, the figure Receipt::kPaperMax is built on.
    doc.push_back(leftRight(quantityTimesPrice(qtyText, line.price),
                            formatMoney(line.gross) + " " + letter));
    if (pr != 0)
        doc.push_back(leftRight(std::string("  ") + discountLabel(line.discountKind),
                                formatMoney(change) + "  "));
    printPart(receipt, doc);
    return kExecuted;
}

// "M$damount/number\rquantity\r": 6 taken, 7 its cancellation, 10 paid back,
// 11 its cancellation. The amount is the line's value.
int Model::Impl::deposit(int m, const Command &c) {
    if (!receipt.open) return kNoReceipt;
    FieldReader r(c.data);
    std::string amountText, number, qty;
    DepositLine d;
    d.mode = m;
    if (!r.next('/', amountText) || !r.next('\r', number) || !r.next('\r', qty) || !r.atEnd() ||
        !parseMoney(amountText, d.amount))
        return kBadFormat;
    if (number.size() > kDepositNumberMax || qty.size() > kQuantityTextMax) return kOutOfRange;
    // Cancelling lines are stored as well, so each of them uses up one of the places.
    if (receipt.deposits.size() >= kReceiptDepositsMax) return kTooManyLines;
    d.number = number;
    d.qtyText = qty;
    const char *label = m == 6 ? "KAUCJA POBRANA" : m == 7 ? "STORNO KAUCJI POBRANEJ"
                        : m == 10 ? "KAUCJA ZWROCONA" : "STORNO KAUCJI ZWROCONEJ";
    // The mode being cancelled is one lower: 7 looks for a 6, 11 for a 10. Amount and number must
    // agree; the quantity text is not compared.
    if (m == 7 || m == 11) {
        DepositLine *found = nullptr;
        for (DepositLine &e : receipt.deposits)
            if (!e.cancelled && e.mode == m - 1 && e.amount == d.amount && e.number == d.number) {
                found = &e;
                break;
            }
        if (!found) return kNoDepositToCancel;
        found->cancelled = true;
        d.cancelled = true;  // kept for the record, counts for nothing
    }
    receipt.deposits.push_back(d);
    dirty = true;
    // The sign shows the effect on what the customer owes: a deposit taken, or a pay-back
    // cancelled, adds to it, and the other two modes reduce it.
    Money shown = (m == 6 || m == 11) ? d.amount : -d.amount;
    printPart(receipt, {label, leftRight("   nr " + number + "  x " + qty, formatMoney(shown))});
    return kExecuted;
}

// Ends the open receipt without booking it: day totals, drawer and receipt number stay as they
// are, and only the count of cancelled receipts goes up.
void Model::Impl::cancelReceipt(const char *why) {
    std::vector<std::string> doc = receipt.paper;
    doc.push_back(rule());
    doc.push_back(centered(why));
    doc.push_back(leftRight("", dateLine()));
    doc.push_back(rule('='));
    // Stands for the four lines pushed above, so it has to change with them; the lines already in
    // receipt.paper are left out of the count.
    out.printedLines += 4;
    paper.print(doc);
    ++st.dayCancelled;
    dirty = true;
    receipt = Receipt();
}

void Model::Impl::perRate(Money toPay, Money out[kRates]) const {
    for (int i = 0; i < kRates; ++i) out[i] = 0;
    for (const SaleLine &l : receipt.lines)
        if (!l.cancelled) out[rateIndex(l.rate)] += l.value;
    const Money sum = receipt.sum();
    if (sum != 0 && toPay != sum) {
        Money spread = 0;
        int largest = 0;
        for (int i = 0; i < kRates; ++i) {
            out[i] = static_cast<Money>(static_cast<Wide>(out[i]) * toPay / sum);
            spread += out[i];
            if (out[i] > out[largest]) largest = i;
        }
        out[largest] += toPay - spread;
    }
}

bool Model::Impl::fitsTotals(Money toPay, Money toDrawer) const {
    Money add[kRates];
    perRate(toPay, add);
    for (int i = 0; i < kRates; ++i)
        if (add[i] > kTotalMax - st.day[i]) return false;
    const Wide drawer = static_cast<Wide>(st.drawer) + toDrawer;
    return drawer <= kTotalMax && drawer >= -kTotalMax;
}

// Books a closed receipt: the day's totals per rate, the counters, and prints
// the rest of it.
void Model::Impl::closeReceipt(Money toPay, const std::vector<std::string> &before,
                               const std::vector<std::string> &after) {
    // Nothing is refused from here on: the caller has already checked fitsTotals() with the same
    // toPay and has updated the drawer itself.
    Money booked[kRates];
    perRate(toPay, booked);
    std::vector<std::string> doc = receipt.paper;
    doc.insert(doc.end(), before.begin(), before.end());
    doc.push_back(rule());
    Money tax = 0;
    for (int i = 0; i < kRates; ++i) {
        if (booked[i] == 0) continue;
        st.day[i] += booked[i];
        doc.push_back(leftRight(std::string("SPRZEDAZ OPODATKOWANA ") + rateLetter(i),
                                formatMoney(booked[i])));
        // Tax is taken on the whole booked amount of a rate, not line by line, so it is rounded
        // once per rate.
        Money t = taxOf(i, booked[i]);
        tax += t;
        if (rateValue(i) == kRateExempt)
            doc.push_back(leftRight(std::string("PTU ") + rateLetter(i) + " zw.", "0.00"));
        else
            doc.push_back(leftRight(std::string("PTU ") + rateLetter(i) + " " +
                                        formatRate(rateValue(i)) + " %",
                                    formatMoney(t)));
    }
    doc.push_back(leftRight("SUMA PTU", formatMoney(tax)));
    doc.push_back(leftRight("SUMA PLN", formatMoney(toPay)));
    doc.insert(doc.end(), after.begin(), after.end());
    char nr[48];
    // Raised before the number is printed and before recordClosed() reads it, so paper and log
    // agree with the number shown at opening.
    ++st.receiptNumber;
    ++st.dayReceipts;
    std::snprintf(nr, sizeof nr, "#%04u %s", st.receiptNumber,
                  cashier.empty() ? "" : cashier.c_str());
    doc.push_back(leftRight(nr, dateLine()));
    doc.push_back(centered(st.unique));
    doc.push_back(rule('='));
    // Counts only the lines added by this closing, as cancelReceipt() does.
    out.printedLines += static_cast<int>(doc.size() - receipt.paper.size());
    paper.print(doc);
    recordClosed(toPay);
    dirty = true;
    receipt = Receipt();
}

// "0$e" cancels the receipt (whatever follows); "1;Pr$ecode\rpayment/total/"
// closes it paid in cash.
int Model::Impl::endReceipt(const Command &c) {
    long ps = 0, pr = 0;
    if (c.count() < 1 || c.count() > 2 || !c.number(0, ps) || (c.count() == 2 && !c.number(1, pr)))
        return kBadFormat;
    if (ps > 1 || pr > 99) return kOutOfRange;
    if (!receipt.open) return kNoReceipt;
    // Decided before the data is read, so a cancellation cannot fail on a malformed or missing
    // total.
    if (ps == 0) {
        cancelReceipt("*** PARAGON ANULOWANY ***");
        return kExecuted;
    }
    FieldReader r(c.data);
    std::string code, payText, totalText;
    Money pay, total;
    if (!r.next('\r', code) || !r.next('/', payText) || !r.next('/', totalText) ||
        !parseMoney(payText, pay) || !parseMoney(totalText, total))
        return kBadFormat;
    // Cancelled lines still count as content, so a receipt whose lines were all cancelled can be
    // closed with a total of zero.
    if (receipt.lines.empty() && receipt.deposits.empty()) return kEmptyReceipt;
    if (total != receipt.sum()) return kTotalMismatch;
    // The total sent covers sales only and deposits come on top: sales of 8.98 with a deposit of
    // 0.50 taken make 9.48 due. It turns negative when the deposits paid back exceed the rest.
    const Money due = total + receipt.depositsIn() - receipt.depositsOut();
    if (pay == 0 && due > 0) pay = due;  // nothing said: paid exactly, in cash
    if (pay < due) return kPaymentShort;
    const Money change = pay - due;
    if (!fitsTotals(total, due)) return kOutOfRange;
    // The drawer gains what is due, not what was handed over, since the change goes back out. This
    // comes after the last check, so a refused closing moves no cash.
    st.drawer += due;
    std::vector<std::string> after;
    if (receipt.depositsIn() != 0)
        after.push_back(leftRight("KAUCJE POBRANE", formatMoney(receipt.depositsIn())));
    if (receipt.depositsOut() != 0)
        after.push_back(leftRight("KAUCJE ZWROCONE", formatMoney(receipt.depositsOut())));
    after.push_back(leftRight("GOTOWKA", formatMoney(pay)));
    after.push_back(leftRight("RESZTA", formatMoney(change)));
    after.push_back(leftRight("", code));
    closeReceipt(total, {}, after);
    return kExecuted;
}

// "Pn;Pc;Py;Px;Pg;Pk;Pz;Pb;Po1;Po2;Pr$xcode\r" five footer lines, three
// payment names, then total/discount/cash/card/cheque/voucher/deposits
// received/deposits paid out/change/
int Model::Impl::closeExtended(const Command &c) {
    long p[11];
    if (c.count() != 11) return kBadFormat;
    for (int i = 0; i < 11; ++i)
        if (!c.number(i, p[i])) return kBadFormat;
    if (!receipt.open) return kNoReceipt;
    const long pn = p[0], pc = p[1], px = p[3], pg = p[4], pk = p[5], pz = p[6], pb = p[7];
    const long po1 = p[8], po2 = p[9], pr = p[10];
    if (pn > 3 || pc > 2 || px > 4) return kOutOfRange;
    FieldReader r(c.data);
    std::string code, footer[5], names[3], amountText[9];
    Money a[9];
    if (!r.next('\r', code)) return kBadFormat;
    for (std::string &f : footer)
        if (!r.next('\r', f)) return kBadFormat;
    for (std::string &n : names)
        if (!r.next('\r', n)) return kBadFormat;
    // All nine amounts must be present and readable, even those whose flag is off and whose value
    // is then ignored.
    for (int i = 0; i < 9; ++i)
        if (!r.next('/', amountText[i]) || !parseMoney(amountText[i], a[i])) return kBadFormat;
    if (!r.atEnd()) return kBadFormat;
    const Money total = a[0];
    if (receipt.lines.empty() && receipt.deposits.empty()) return kEmptyReceipt;
    if (total != receipt.sum()) return kTotalMismatch;

    Money toPay = total, discount = 0, discountSent = 0;
    if (px != 0) {
        if (!parseDiscount(static_cast<int>(px), total, amountText[1], discount, discountSent))
            return kBadFormat;
        if ((px == 2 && discountSent >= 10000) || total + discount <= 0) return kBadDiscount;
        toPay += discount;
    }
    // deposits: the receipt's deposit lines, or the amounts given here when it has none
    const bool depositLines = !receipt.deposits.empty();
    // Deposit lines on the receipt take precedence; the amounts sent here are then only compared
    // with them, and only where their flag is set.
    Money depIn = depositLines ? receipt.depositsIn() : (po1 ? a[6] : 0);
    Money depOut = depositLines ? receipt.depositsOut() : (po2 ? a[7] : 0);
    if (depositLines && ((po1 && a[6] != depIn) || (po2 && a[7] != depOut))) return kDepositMismatch;
    const Money due = toPay + depIn - depOut;

    Money cash = pg ? a[2] : 0;
    const Money card = pk ? a[3] : 0, cheque = pz ? a[4] : 0, voucher = pb ? a[5] : 0;
    const Money nonCash = card + cheque + voucher;
    if (cash == 0 && nonCash == 0 && due > 0) cash = due;  // no payment given: exact, in cash
    // Change can only come out of cash, so card, cheque and voucher together may not exceed what
    // is due. The first condition lets a receipt through whose due amount is negative and which
    // has no such payment.
    if (nonCash > 0 && nonCash > due) return kNonCashTooHigh;
    if (cash + nonCash < due) return kPaymentShort;
    // With 9.48 due, 5.00 by card and 5.00 in cash, the change is 0.52 and the drawer gains 4.48.
    const Money change = cash + nonCash - due;
    if (pr && a[8] != change) return kChangeMismatch;
    if (!fitsTotals(toPay, cash - change)) return kOutOfRange;
    st.drawer += cash - change;

    std::vector<std::string> before, after;
    if (px != 0) {
        before.push_back(leftRight("PODSUMA", formatMoney(total)));
        before.push_back(leftRight(discountLabel(static_cast<int>(px)), formatMoney(discount)));
    }
    if (depIn != 0) after.push_back(leftRight("KAUCJE POBRANE", formatMoney(depIn)));
    if (depOut != 0) after.push_back(leftRight("KAUCJE ZWROCONE", formatMoney(-depOut)));
    if (depIn != 0 || depOut != 0) after.push_back(leftRight("DO ZAPLATY", formatMoney(due)));
    if (cash != 0) after.push_back(leftRight("GOTOWKA", formatMoney(cash)));
    if (card != 0) after.push_back(leftRight("KARTA " + names[0], formatMoney(card)));
    if (cheque != 0) after.push_back(leftRight("CZEK " + names[1], formatMoney(cheque)));
    if (voucher != 0) after.push_back(leftRight("BON " + names[2], formatMoney(voucher)));
    after.push_back(leftRight("RESZTA", formatMoney(change)));
    // Set only once nothing can be refused any more. recordClosed() takes the footer and clears
    // it, so a later "$e" closing is recorded without one.
    closingFooter.clear();
    for (const std::string &f : footer) {
        if (f.empty()) continue;
        after.push_back(centered(f));
        closingFooter.push_back(f);
    }
    after.push_back(leftRight("", code));
    closeReceipt(toPay, before, after);
    return kExecuted;
}

}  // namespace dfsim
