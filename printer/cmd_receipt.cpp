/* cmd_receipt.cpp - one receipt: open (LBTRSHDR), sale line (LBTRSLN),
 * deposit lines (LBDEP), cancel (LBTREXITCAN) and end (LBTREXIT). */
#include "cmd_text.h"
#include "df_lib.h"
#include "trace.h"
#include "printer.h"

int df_LBTRSHDR(byte aPl) {
    DF_ENTER(-1);
    if (aPl > 80) return DF_ERR_PARAM_RANGE;
    /* a receipt cannot be opened over an open one; a failed query (0xFF) has
     * the bit set as well, so an unreachable printer ends here too */
    byte status = df_ENQ();
    if (status & DF_ENQ_TRANSACTION) {
        DfTrace("drukarka w trybie transakcyjnym %2X\n", Rec().enq);
        return DF_ERR_TRANSACTION_OPEN;
    }
    return DfCmd<>().add("%d$h", aPl).send(DF_SEQ_CHK);
}

int df_LBTRSLN(byte aPi, byte aPr, const char *aNazwa, const char *aIlosc, byte aPtu,
               const char *aCena, const char *aBrutto, const char *aRabat) {
    DF_ENTER(-1);
    /* no discount text, no discount: the kind is sent as 0 */
    if (aRabat == NULL || aRabat[0] == '\0') aPr = 0;
    if (aPr > 4) return DF_ERR_PARAM_RANGE;
    int r = DfCheckStringParam(aNazwa, 40);
    if (r != DF_OK) return r;
    r = DfCheckQuantityParam(aIlosc, 16, 10, 10, 10);
    if (r != DF_OK) return r;
    r = DfCheckNumParam(aCena, 10, 8, 2);
    if (r != DF_OK) return r;
    r = DfCheckNumParam(aBrutto, 10, 8, 2);
    if (r != DF_OK) return r;
    if (aPtu != 'Z' && (aPtu < 'A' || aPtu > 'G')) return DF_ERR_PARAM_RANGE;

    DfCmd<> c;
    c.add("%d;%d$l%s\r%s\r%c/%s/%s/", aPi, aPr, aNazwa, aIlosc, aPtu, aCena, aBrutto);
    if (aPr != 0) c.add("%s/", aRabat); /* unchecked: a long one is refused */
    return c.send(DF_SEQ_CHK);
}

int _df_LBDEP(byte aMode, const char *aKwota, const char *aNr, const char *aIlosc) {
    DF_ENTER(-1);
    int r = DfCheckNumParam(aKwota, 10, 8, 2);
    if (r != DF_OK) return r;
    r = DfCheckQuantityParam(aIlosc, 16, 10, 10, 10);
    if (r != DF_OK) return r;
    r = DfCheckStringParam(aNr, 4);
    if (r != DF_OK) return r;
    return DfCmd<>().add("%d$d%s/%s\r%s\r", aMode, aKwota, aNr, aIlosc).send(DF_SEQ_CHK);
}

int df_LBDEP_P(const char *aKwota, const char *aNr, const char *aIlosc) {
    DF_ENTER(-1);
    return _df_LBDEP(6, aKwota, aNr, aIlosc);
}

int df_LBDEPSTR_P(const char *aKwota, const char *aNr, const char *aIlosc) {
    DF_ENTER(-1);
    return _df_LBDEP(7, aKwota, aNr, aIlosc);
}

int df_LBDEP_M(const char *aKwota, const char *aNr, const char *aIlosc) {
    DF_ENTER(-1);
    return _df_LBDEP(10, aKwota, aNr, aIlosc);
}

int df_LBDEPSTR_M(const char *aKwota, const char *aNr, const char *aIlosc) {
    DF_ENTER(-1);
    return _df_LBDEP(11, aKwota, aNr, aIlosc);
}

int df_LBTREXITCAN(byte aFlags) {
    DF_ENTER(-1);
    return DfCmd<>().add("0$e").addCI(aFlags).send(DF_SEQ_CHK);
}

int df_LBTREXIT(byte aPs, byte aPr, const char *aKod, const char *aWplata, const char *aTotal) {
    DF_ENTER(-1);
    if (aKod == NULL) aKod = "";
    if (aPs > 1 || aPr > 99) return DF_ERR_PARAM_RANGE;
    int r = DfCheckNumParam(aWplata, 10, 8, 2);
    if (r != DF_OK) return r;
    r = DfCheckNumParam(aTotal, 10, 8, 2);
    if (r != DF_OK) return r;
    /* the code is right-aligned in three characters; a longer one goes whole */
    return DfCmd<>().add("%d;%d$e%3s\r%s/%s/", aPs, aPr, aKod, aWplata, aTotal).send(DF_SEQ_CHK);
}
