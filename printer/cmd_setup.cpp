/* cmd_setup.cpp - device set-up: clock (LBSETCK), display (LBDSP), VAT rates
 * (LBSETPTU), receipt header (LBSETHDR), paper feed (LBFEED) and the LBSNDMD
 * mode switch. */
#include "cmd_text.h"
#include "df_lib.h"
#include "trace.h"
#include "printer.h"

int df_LBSETCK(int aYY, int aMM, int aDD, int aHH, int amm, int aSS, byte aFlags) {
    DF_ENTER(-1);
    int r = DfCheckDate(aYY, aMM, aDD);
    if (r != DF_OK) return r;
    r = DfCheckTime(aHH, amm, aSS);
    if (r != DF_OK) return r;
    return DfCmd<>()
        .add("%d;%d;%d;%d;%d;%d;$c", aYY, aMM, aDD, aHH, amm, aSS)
        .addCI(aFlags)
        .send(DF_SEQ_CHK);
}

int df_LBDSP(byte aMode, const char *aStr) {
    DF_ENTER(-1);
    /* only modes 2 and 5 carry a text */
    bool withText = aMode == 2 || aMode == 5;
    if (withText && aStr == NULL) return DF_ERR_PARAM_NULL;
    DfCmd<> c;
    c.add("%2d$d", aMode);
    if (withText) c.add("%s", aStr);
    return c.send(0);
}

/* The rates are traced as they go out. */
static int SendRates(const char *aText, byte aFlags) {
    DfTrace("Programowanie stawek\n%s\n", aText);
    return DfSendSeq(aText, aFlags);
}

int df_LBSETPTU(byte aNumStawek, const word *aStVat, const struct tm *aTm, byte aFlags) {
    DF_ENTER(-1);
    if (aNumStawek == 0 || aNumStawek > 7) return DF_ERR_PARAM_RANGE;
    bool dated = !(aFlags & DF_PTU_NO_DATE);
    int year = 0, month = 0, day = 0;
    if (dated) {
        if (aTm == NULL) return DF_ERR_PARAM_NULL;
        /* a two-digit year of this century: an earlier year goes negative and
         * fails the date check */
        year = aTm->tm_year - 100;
        month = aTm->tm_mon + 1;
        day = aTm->tm_mday;
        int r = DfCheckDate(year, month, day);
        if (r != DF_OK) return r;
    }
    if (aStVat == NULL) return DF_ERR_PARAM_NULL;
    for (int i = 0; i < aNumStawek; i++) {
        word rate = aStVat[i];
        if (rate > 9999 && rate != 10000 && rate != 10100) return DF_ERR_PARAM_RANGE;
    }

    DfCmd<> c;
    if (dated)
        c.add("%d;%d;%d;%d$p", aNumStawek, year, month, day);
    else
        c.add("%d$p", aNumStawek);
    /* the cashier data stand between the date part and the rates */
    c.addCI(aFlags);
    for (int i = 0; i < aNumStawek; i++) c.add("%d,%02d/", aStVat[i] / 100, aStVat[i] % 100);
    return c.send(DF_SEQ_CHK, SendRates);
}

int df_LBSETHDR(const char *aHdr, byte aFlags) {
    DF_ENTER(-1);
    int r = DfCheckStringParam(aHdr, 210);
    if (r != DF_OK) return r;
    /* the header ends in the byte 0xFF, not in CR */
    return DfCmd<>().add("0$f%s%c", aHdr, 0xFF).addCI(aFlags).send(DF_SEQ_CHK);
}

int df_LBFEED(byte aLines) {
    DF_ENTER(-1);
    if (aLines > 20) return DF_ERR_PARAM_RANGE;
    return DfCmd<>().add("%d#l", aLines).send(DF_SEQ_CHK);
}

int df_LBSNDMD(byte aPs) {
    DF_ENTER(-1);
    if (aPs > 1) return DF_ERR_PARAM_RANGE;
    return DfCmd<>().add("%d#a", aPs).send(DF_SEQ_CHK);
}
