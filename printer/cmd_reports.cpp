/* cmd_reports.cpp - cash-register reports: with payment forms (LBCSHREP1),
 * of the register or shift (LBCSHREP), daily (LBDAYREP) and LBCASREP. */
#include "cmd_text.h"
#include "df_lib.h"
#include "printer.h"

/* the long reports take the printer a while: their exchange gets 10 s */
#define DF_REPORT_TIMEOUT 10

// Static storage, so a slot pointing at one of these stays valid until the command text is
// formatted.
static const char kEmpty[] = "";
static const char kZero[] = "0";

/* One kind of payment form: the first aUsed slots take the caller's checked
 * amount and name, the others stay empty and "0". */
static int TakeForms(byte aUsed, int aSlots, const char *const *aAmounts,
                     const char *const *aNames, const char **aAmountSlot,
                     const char **aNameSlot) {
    // Every slot gets its default first, because the command sends all of them whatever the count:
    // with 2 of 4 used, slots 2 and 3 go out as an empty name and "0".
    for (int i = 0; i < aSlots; i++) {
        aAmountSlot[i] = kZero;
        aNameSlot[i] = kEmpty;
    }
    // aUsed must not exceed aSlots, or this writes past the caller's arrays; the caller's range
    // check ensures it. Entries from aUsed on are not looked at, so they may be null.
    for (int i = 0; i < aUsed; i++) {
        int r = DfCheckNumParam(aAmounts[i], 10, 8, 2);
        if (r != DF_OK) return r;
        r = DfCheckStringParam(aNames[i], 16);
        if (r != DF_OK) return r;
        // The slot keeps the caller's pointer, not a copy, so the text must stay unchanged until
        // it is formatted.
        aAmountSlot[i] = aAmounts[i];
        aNameSlot[i] = aNames[i];
    }
    return DF_OK;
}

/* Sends with the long-report timeout and puts the caller's back, whatever the outcome. */
static int SendReport(const char *aText, byte aFlags) {
    // The timeout lives in the shared record, so without the restore below later commands would
    // also wait 10 s per exchange step.
    int2 kept = Rec().Timeout;
    Rec().Timeout = DF_REPORT_TIMEOUT;
    int r = DfSendSeq(aText, aFlags);
    Rec().Timeout = kept;
    return r;
}

// Checks everything first, then builds the text, so a bad argument returns its code before
// anything is sent. The first failing check decides the code.
int df_LBCSHREP1(byte aPk, byte aPc, byte aPb, const char *aZmiana, const char *aKasjer,
                 const char *aNazwaK1, const char *aNazwaK2, const char *aNazwaK3,
                 const char *aNazwaK4, const char *aNazwaK5, const char *aNazwaK6,
                 const char *aNazwaK7, const char *aNazwaK8, const char *aNazwaCz1,
                 const char *aNazwaCz2, const char *aNazwaCz3, const char *aNazwaCz4,
                 const char *aNazwaB1, const char *aNazwaB2, const char *aNazwaB3,
                 const char *aNazwaB4, const char *aPoczatek, const char *aKoniec,
                 const char *aPrzychod, const char *aSprzedGot, const char *aKarta1,
                 const char *aKarta2, const char *aKarta3, const char *aKarta4,
                 const char *aKarta5, const char *aKarta6, const char *aKarta7,
                 const char *aKarta8, const char *aCzek1, const char *aCzek2, const char *aCzek3,
                 const char *aCzek4, const char *aBon1, const char *aBon2, const char *aBon3,
                 const char *aBon4, const char *aWplaty, const char *aPrzyjecia,
                 const char *aWyplaty, const char *aWydania, const char *aStanKasy,
                 word4 aIlParag, word4 aIlAnul, word4 aIlStorno, const char *aNrKasy) {
    DF_ENTER(-1);
    int r;
    // These limits are the sizes of the form arrays below, so this test has to come before
    // TakeForms.
    if (aPk > 8 || aPb > 4 || aPc > 4) return DF_ERR_PARAM_RANGE;
    if ((r = DfCheckStringParam(aZmiana, 8)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aKasjer, 32)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aPoczatek, 15)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aKoniec, 15)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aNrKasy, 8)) != DF_OK) return r;
    if (aIlParag > 99999 || aIlAnul > 99999 || aIlStorno > 99999) return DF_ERR_PARAM_RANGE;

    // Amounts and names are gathered in the same order, so one index pairs a form's amount with
    // its name.
    const char *const cardAmounts[8] = {aKarta1, aKarta2, aKarta3, aKarta4,
                                        aKarta5, aKarta6, aKarta7, aKarta8};
    const char *const cardNames[8] = {aNazwaK1, aNazwaK2, aNazwaK3, aNazwaK4,
                                      aNazwaK5, aNazwaK6, aNazwaK7, aNazwaK8};
    const char *const chequeAmounts[4] = {aCzek1, aCzek2, aCzek3, aCzek4};
    const char *const chequeNames[4] = {aNazwaCz1, aNazwaCz2, aNazwaCz3, aNazwaCz4};
    const char *const voucherAmounts[4] = {aBon1, aBon2, aBon3, aBon4};
    const char *const voucherNames[4] = {aNazwaB1, aNazwaB2, aNazwaB3, aNazwaB4};
    /* slots 0-7 cards, 8-11 cheques, 12-15 vouchers */
    const char *amount[16], *name[16];
    if ((r = TakeForms(aPk, 8, cardAmounts, cardNames, amount, name)) != DF_OK) return r;
    // The offset 8 skips the card slots; the vouchers below start at 8 + 4 = 12.
    if ((r = TakeForms(aPc, 4, chequeAmounts, chequeNames, amount + 8, name + 8)) != DF_OK)
        return r;
    if ((r = TakeForms(aPb, 4, voucherAmounts, voucherNames, amount + 12, name + 12)) != DF_OK)
        return r;
    /* the seven figures without a check of their own are sent as given, but
     * never read through a null pointer */
    const char *const figures[7] = {aPrzychod, aSprzedGot, aWplaty, aPrzyjecia,
                                    aWyplaty, aWydania, aStanKasy};
    for (int i = 0; i < 7; i++)
        if (figures[i] == NULL) return DF_ERR_PARAM_NULL;

    // Sixteen names of 16 characters, each with its CR, take 16 * 17 = 272 bytes, already more
    // than the default 256. A text that outgrows this buffer too makes send return
    // DF_ERR_PARAM_RANGE without calling SendReport.
    DfCmd<DF_CSHREP1_BUF> c;
    c.add("%d;%d;%d#f%s\r%s\r", aPk, aPc, aPb, aZmiana, aKasjer);
    // All sixteen names go out before any amount, so a form is matched by position: name[8] and
    // amount[8] are both the first cheque.
    for (int i = 0; i < 16; i++) c.add("%s\r", name[i]);
    c.add("%s\r%s\r%s/%s/", aPoczatek, aKoniec, aPrzychod, aSprzedGot);
    for (int i = 0; i < 16; i++) c.add("%s/", amount[i]);
    // The casts match %ld, since word4 is a 32-bit unsigned type and need not be as wide as long.
    c.add("%s/%s/%s/%s/%s/%ld\r%ld\r%ld\r", aWplaty, aPrzyjecia, aWyplaty, aWydania, aStanKasy,
          (long)aIlParag, (long)aIlAnul, (long)aIlStorno);
    c.add("%s\r", aNrKasy);
    return c.send(DF_SEQ_CHK, SendReport);
}

// aPs is sent without a range check, and the exchange runs with the caller's own timeout, not the
// long-report one.
int df_LBCSHREP(byte aPs, const char *aZmiana, const char *aKasjer, const char *aNrKasy) {
    DF_ENTER(-1);
    int r;
    if ((r = DfCheckStringParam(aZmiana, 8)) != DF_OK) return r;
    if ((r = DfCheckStringParam(aKasjer, 32)) != DF_OK) return r;
    /* the register number is optional here: null leaves it out */
    if (aNrKasy != NULL && (r = DfCheckStringParam(aNrKasy, 8)) != DF_OK) return r;

    DfCmd<> c;
    c.add("%d#k%s\r%s\r", aPs, aZmiana, aKasjer);
    // Null drops the field together with its CR, so the text then ends after the cashier's name.
    if (aNrKasy != NULL) c.add("%s\r", aNrKasy);
    return c.send(DF_SEQ_CHK);
}

// Only the DF_APPEND_CI bit of aFlags matters here; without it the command is the bare "#r".
int df_LBDAYREP(byte aFlags) {
    DF_ENTER(-1);
    return DfCmd<>().add("#r").addCI(aFlags).send(DF_SEQ_CHK);
}

// The text is fixed, so it needs no DfCmd buffer and goes straight to SendReport for the longer
// timeout.
int df_LBCASREP(void) {
    DF_ENTER(-1);
    return SendReport("#j", DF_SEQ_CHK);
}
