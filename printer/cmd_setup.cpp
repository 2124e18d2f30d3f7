/* cmd_setup.cpp - device set-up: clock (LBSETCK), display (LBDSP), VAT rates
 * (LBSETPTU), receipt header (LBSETHDR), paper feed (LBFEED) and the LBSNDMD
 * mode switch. */
#include "cmd_text.h"
#include "df_lib.h"
#include "trace.h"
#include "printer.h"

#define DF_CMD_BUF 256

int df_LBSETCK(int aYY, int aMM, int aDD, int aHH, int amm, int aSS, byte aFlags) {
    DF_ENTER(-1);
    int r = DfCheckDate(aYY, aMM, aDD);
    if (r != DF_OK) return r;
    r = DfCheckTime(aHH, amm, aSS);
    if (r != DF_OK) return r;

    char buf[DF_CMD_BUF];
    tDfText t;
    DfTextInit(&t, buf, sizeof buf);
    DfTextAdd(&t, "%d;%d;%d;%d;%d;%d;$c", aYY, aMM, aDD, aHH, amm, aSS);
    if (aFlags & DF_APPEND_CI) DfTextAddCI(&t);
    r = DfTextResult(&t);
    if (r != DF_OK) return r;
    return DfSendSeq(buf, DF_SEQ_CHK);
}

int df_LBDSP(byte aMode, const char *aStr) {
    DF_ENTER(-1);
    char buf[DF_CMD_BUF];
    tDfText t;
    DfTextInit(&t, buf, sizeof buf);
    /* only modes 2 and 5 carry a text */
    if (aMode == 2 || aMode == 5) {
        if (aStr == NULL) return DF_ERR_PARAM_NULL;
        DfTextAdd(&t, "%2d$d%s", aMode, aStr);
    } else {
        DfTextAdd(&t, "%2d$d", aMode);
    }
    int r = DfTextResult(&t);
    if (r != DF_OK) return r;
    return DfSendSeq(buf, 0);
}

int df_LBSETPTU(byte aNumStawek, const word *aStVat, const struct tm *aTm, byte aFlags) {
    DF_ENTER(-1);
    if (aNumStawek == 0 || aNumStawek > 7) return DF_ERR_PARAM_RANGE;

    char buf[DF_CMD_BUF];
    tDfText t;
    DfTextInit(&t, buf, sizeof buf);
    if (aFlags & DF_PTU_NO_DATE) {
        DfTextAdd(&t, "%d$p", aNumStawek);
    } else {
        if (aTm == NULL) return DF_ERR_PARAM_NULL;
        /* a two-digit year of this century: an earlier year goes negative and
         * fails the date check */
        int year = aTm->tm_year - 100, month = aTm->tm_mon + 1, day = aTm->tm_mday;
        int r = DfCheckDate(year, month, day);
        if (r != DF_OK) return r;
        DfTextAdd(&t, "%d;%d;%d;%d$p", aNumStawek, year, month, day);
    }
    /* the cashier data stand between the date part and the rates */
    if (aFlags & DF_APPEND_CI) DfTextAddCI(&t);
    if (aStVat == NULL) return DF_ERR_PARAM_NULL;
    for (int i = 0; i < aNumStawek; i++) {
        word rate = aStVat[i];
        if (rate > 9999 && rate != 10000 && rate != 10100) return DF_ERR_PARAM_RANGE;
        DfTextAdd(&t, "%d,%02d/", rate / 100, rate % 100);
    }
    int r = DfTextResult(&t);
    if (r != DF_OK) return r;
    DfTrace("Programowanie stawek\n%s\n", buf);
    return DfSendSeq(buf, DF_SEQ_CHK);
}

int df_LBSETHDR(const char *aHdr, byte aFlags) {
    DF_ENTER(-1);
    int r = DfCheckStringParam(aHdr, 210);
    if (r != DF_OK) return r;

    char buf[DF_CMD_BUF];
    tDfText t;
    DfTextInit(&t, buf, sizeof buf);
    /* the header ends in the byte 0xFF, not in CR */
    DfTextAdd(&t, "0$f%s%c", aHdr, 0xFF);
    if (aFlags & DF_APPEND_CI) DfTextAddCI(&t);
    r = DfTextResult(&t);
    if (r != DF_OK) return r;
    return DfSendSeq(buf, DF_SEQ_CHK);
}

int df_LBFEED(byte aLines) {
    DF_ENTER(-1);
    if (aLines > 20) return DF_ERR_PARAM_RANGE;
    char buf[DF_CMD_BUF];
    tDfText t;
    DfTextInit(&t, buf, sizeof buf);
    DfTextAdd(&t, "%d#l", aLines);
    int r = DfTextResult(&t);
    if (r != DF_OK) return r;
    return DfSendSeq(buf, DF_SEQ_CHK);
}

int df_LBSNDMD(byte aPs) {
    DF_ENTER(-1);
    if (aPs > 1) return DF_ERR_PARAM_RANGE;
    char buf[DF_CMD_BUF];
    tDfText t;
    DfTextInit(&t, buf, sizeof buf);
    DfTextAdd(&t, "%d#a", aPs);
    int r = DfTextResult(&t);
    if (r != DF_OK) return r;
    return DfSendSeq(buf, DF_SEQ_CHK);
}
