/* cmd_fiscal.cpp - periodic fiscal reports over dates or numbers (LBFSKREP)
 * and the article database reports (LBDBREP, LBDBREPRS). */
#include "cmd_text.h"
#include "df_lib.h"
#include "printer.h"

static int IsRateLetter(byte aPtu) { return aPtu == 'Z' || (aPtu >= 'A' && aPtu <= 'G'); }

int df_LBFSKREP_D(byte aPy1, byte aPm1, byte aPd1, byte aPy2, byte aPm2, byte aPd2, byte aPt,
                  byte aFlags) {
    DF_ENTER(-1);
    int r = DfCheckDate(aPy1, aPm1, aPd1);
    if (r != DF_OK) return r;
    r = DfCheckDate(aPy2, aPm2, aPd2);
    if (r != DF_OK) return r;
    /* the order of the two dates is the printer's to judge */
    if (aPt != 0 && aPt != 1 && aPt != 6 && aPt != 7) return DF_ERR_PARAM_RANGE;
    return DfCmd<>()
        .add("%d;%d;%d;%d;%d;%d;%d#o", aPy1, aPm1, aPd1, aPy2, aPm2, aPd2, aPt)
        .addCI(aFlags)
        .send(DF_SEQ_CHK);
}

int df_LBFSKREP_R(byte aPt, word4 aOd, word4 aDo, byte aFlags) {
    DF_ENTER(-1);
    if ((aPt != 16 && aPt != 17) || aOd == 0 || aDo == 0 || aOd > aDo) return DF_ERR_PARAM_RANGE;
    /* the printer takes the numbers as signed 32-bit decimals */
    return DfCmd<>()
        .add("%d#o%ld/%ld/", aPt, (long)(int4)aOd, (long)(int4)aDo)
        .addCI(aFlags)
        .send(DF_SEQ_CHK);
}

int df_LBDBREP(byte aPs, const char *aNazwa, byte aPtu, byte aFlags, byte *aPe_o) {
    DF_ENTER(-1);
    /* name and rate letter are checked for every kind, also those that do not send them */
    if (!IsRateLetter(aPtu)) return DF_ERR_PARAM_RANGE;
    int r = DfCheckStringParam(aNazwa, 40);
    if (r != DF_OK) return r;
    if (aPs != 0 && aPs != 1 && aPs != 2 && aPs != 4) return DF_ERR_PARAM_RANGE;

    /* kind 1 names the article, kind 2 may carry the cashier data */
    DfCmd<> c;
    c.add("%d#b", aPs);
    if (aPs == 1) c.add("%s\r%c/", aNazwa, aPtu);
    if (aPs == 2) c.addCI(aFlags);
    r = c.send(DF_SEQ_CHK | DF_SEQ_REPLY);
    if (r == DF_OK && aPs == 1 && aPe_o != NULL) *aPe_o = Rec().ParmStack[1];
    return r;
}

int df_LBDBREPRS(const char *aNazwa, byte aPtu, byte *aPe_o, char **aPtu_o) {
    DF_ENTER(-1);
    if (!IsRateLetter(aPtu)) return DF_ERR_PARAM_RANGE;
    int r = DfCheckStringParam(aNazwa, 40);
    if (r != DF_OK) return r;
    r = DfCmd<>().add("$g%s\r%c/", aNazwa, aPtu).send(DF_SEQ_CHK | DF_SEQ_REPLY);
    if (r != DF_OK) return r;
    /* both fields must be in this reply: later offsets are an earlier reply's */
    if (Rec().SeqData == NULL || Rec().NrOfDataParms < 2) return DF_ERR_LINE;
    char *field0 = (char *)Rec().SeqData;
    char *field1 = (char *)(Rec().SeqData + Rec().DataParmsOffs[0]);
    if (aPe_o != NULL) *aPe_o = (byte)field0[0]; /* the character itself: "1" gives 0x31 */
    if (aPtu_o != NULL) *aPtu_o = field1;
    return DF_OK;
}
