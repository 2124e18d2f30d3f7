/* cmd_trxend.cpp - the extended receipt end (LBTRXEND): total, footer lines,
 * code, discount, payment forms, deposits and change. A part that is switched
 * off is still sent, as "0" for an amount and empty for a name or line, so the
 * command always has its 29 fields. */
#include "cmd_text.h"
#include "df_lib.h"
#include "printer.h"

static const char kEmpty[] = "";
static const char kZero[] = "0";

/* An amount that is switched on is checked and sent; one that is off sends "0". */
static int TakeAmount(byte aSwitch, const char *aText, const char **aSlot) {
    if (aSwitch == 0) return DF_OK;
    int r = DfCheckNumParam(aText, 10, 8, 2);
    if (r == DF_OK) *aSlot = aText;
    return r;
}

static int TakeName(byte aSwitch, const char *aText, const char **aSlot) {
    if (aSwitch == 0) return DF_OK;
    int r = DfCheckStringParam(aText, 16);
    if (r == DF_OK) *aSlot = aText;
    return r;
}

int df_LBTRXEND(byte aPn, byte aPc, byte aPy, byte aPx, byte aPg, byte aPk, byte aPz, byte aPb,
                byte aPo1, byte aPo2, byte aPr, const char *aKod, const char *aLinia1,
                const char *aLinia2, const char *aLinia3, const char *aNazwaKarty,
                const char *aNazwaCzeku, const char *aNazwaBonu, const char *aTotal,
                const char *aRabat, const char *aWplata, const char *aKarta, const char *aCzek,
                const char *aBon, const char *aPrzyjecie, const char *aWydanie,
                const char *aReszta) {
    DF_ENTER(-1);
    const char *kod = aKod ? aKod : kEmpty;
    const char *line[5] = {kEmpty, kEmpty, kEmpty, kEmpty, kEmpty};
    const char *cardName = kEmpty, *chequeName = kEmpty, *voucherName = kEmpty;
    const char *discount = kZero, *cash = kZero, *card = kZero, *cheque = kZero,
               *voucher = kZero, *depIn = kZero, *depOut = kZero, *change = kZero;
    int r;

    if (aPn > 3 || aPc > 2 || aPx > 4) return DF_ERR_PARAM_RANGE;

    const char *given[3] = {aLinia1, aLinia2, aLinia3};
    for (int i = 0; i < aPn; i++) {
        r = DfCheckStringParam(given[i], 40);
        if (r != DF_OK) return r;
        line[i] = given[i];
    }
    if ((r = TakeAmount(aPx, aRabat, &discount)) != DF_OK) return r;
    if ((r = TakeAmount(aPg, aWplata, &cash)) != DF_OK) return r;
    if ((r = TakeAmount(aPk, aKarta, &card)) != DF_OK) return r;
    if ((r = TakeName(aPk, aNazwaKarty, &cardName)) != DF_OK) return r;
    if ((r = TakeAmount(aPz, aCzek, &cheque)) != DF_OK) return r;
    if ((r = TakeName(aPz, aNazwaCzeku, &chequeName)) != DF_OK) return r;
    if ((r = TakeAmount(aPb, aBon, &voucher)) != DF_OK) return r;
    if ((r = TakeName(aPb, aNazwaBonu, &voucherName)) != DF_OK) return r;
    if ((r = TakeAmount(aPo1, aPrzyjecie, &depIn)) != DF_OK) return r;
    if ((r = TakeAmount(aPo2, aWydanie, &depOut)) != DF_OK) return r;
    if ((r = TakeAmount(aPr, aReszta, &change)) != DF_OK) return r;
    /* the total is always sent but has no check of its own */
    if (aTotal == NULL) return DF_ERR_PARAM_NULL;

    DfCmd<> c;
    c.add("%d;%d;%d;%d;%d;%d;%d;%d;", aPn, aPc, aPy, aPx, aPg, aPk, aPz, aPb);
    c.add("%d;%d;%d$x%3s\r", aPo1, aPo2, aPr, kod);
    for (int i = 0; i < 5; i++) c.add("%s\r", line[i]);
    c.add("%s\r%s\r%s\r%s/%s/%s/", cardName, chequeName, voucherName, aTotal, discount, cash);
    c.add("%s/%s/%s/%s/%s/%s/", card, cheque, voucher, depIn, depOut, change);
    return c.send(DF_SEQ_CHK);
}
