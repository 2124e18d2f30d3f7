/* cmd_query.cpp - queries: clock (LBSENDCK), error number (LBERNRQ), type and
 * version (LBIDRQ), the record reads (LBFSTRQ 23, 24, 27) and their
 * positioning requests (LBFSTRQ 25, 26).
 *
 * A reply field is read only when the reply has it: the offsets of fields
 * beyond Rec().NrOfDataParms are left over from an earlier reply. */
#include <stdlib.h>

#include "cmd_text.h"
#include "df_lib.h"
#include "printer.h"

/* Start of data field i of the last reply; the caller has made sure it exists. */
static char *Field(int i) {
    return (char *)(Rec().SeqData + (i == 0 ? 0 : Rec().DataParmsOffs[i - 1]));
}

/* Fields the reply holds, bounded by what the offset array can describe. */
static int FieldCount(void) {
    if (Rec().SeqData == NULL) return 0;
    int n = Rec().NrOfDataParms;
    return n > DF_MAX_DATA_FIELDS ? DF_MAX_DATA_FIELDS : n;
}

/* Data field i as a decimal number (blanks and a sign may lead, conversion
 * stops at the first other character), its low 8 bits into *aOut. strtol
 * rather than a scan: an overlong number saturates instead of overflowing. */
static int FieldByte(int i, byte *aOut) {
    const char *text = Field(i);
    char *end;
    long value = strtol(text, &end, 10);
    if (end == text) return DF_ERR_LINE;
    if (aOut != NULL) *aOut = (byte)(unsigned long)value;
    return DF_OK;
}

int df_LBSENDCK(byte *aPy_o, byte *aPm_o, byte *aPd_o, byte *aPh_o, byte *aPmm_o) {
    DF_ENTER(-1);
    int r = DfSendSeq("0#c", DF_SEQ_REPLY);
    if (r != DF_OK) return r;
    if (FieldCount() < 5) return DF_ERR_LINE;
    byte *out[5] = {aPy_o, aPm_o, aPd_o, aPh_o, aPmm_o};
    for (int i = 0; i < 5; i++)
        if ((r = FieldByte(i, out[i])) != DF_OK) return r;
    return DF_OK;
}

int df_LBERNRQ(byte *aPe_o) {
    DF_ENTER(-1);
    int r = DfSendSeq("#n", DF_SEQ_REPLY);
    if (r != DF_OK) return r;
    if (FieldCount() < 1) return DF_ERR_LINE;
    return FieldByte(0, aPe_o);
}

int df_LBIDRQ(char **aTyp_o, char **aWersja_o) {
    DF_ENTER(-1);
    int r = DfSendSeq("#v", DF_SEQ_REPLY);
    if (r != DF_OK) return r;
    if (FieldCount() < 2) return DF_ERR_LINE;
    if (aTyp_o != NULL) *aTyp_o = Field(0);
    if (aWersja_o != NULL) *aWersja_o = Field(1);
    return DF_OK;
}

int _df_LBFSTRQ(byte aPs, byte aMaxFields, char **aDataPtr, byte *aNrOfFields, byte *aRecordType) {
    DF_ENTER(-1);
    int r = DfCmd<>().add("%d#s", aPs).send(DF_SEQ_REPLY | DF_SEQ_REPLY_CHK);
    if (r != DF_OK) return r;
    if (Rec().SeqData == NULL) return DF_ERR_LINE; /* nothing was parsed */

    /* the full count, even beyond what the caller's array takes */
    if (aNrOfFields != NULL) *aNrOfFields = Rec().NrOfDataParms;
    if (aDataPtr != NULL) {
        /* entry 0 always; the others only for fields this reply has */
        aDataPtr[0] = Field(0);
        int n = FieldCount();
        if (aMaxFields < n) n = aMaxFields;
        for (int i = 1; i < n; i++) aDataPtr[i] = Field(i);
    }
    if (aPs == 27 && aRecordType != NULL) *aRecordType = Rec().ParmStack[1];
    return DF_OK;
}

int df_LBFSTRQ23(byte aMaxFields, char **aDataPtr, byte *aNrOfFields) {
    DF_ENTER(-1);
    return _df_LBFSTRQ(23, aMaxFields, aDataPtr, aNrOfFields, NULL);
}

int df_LBFSTRQ24(byte aMaxFields, char **aDataPtr, byte *aNrOfFields) {
    DF_ENTER(-1);
    return _df_LBFSTRQ(24, aMaxFields, aDataPtr, aNrOfFields, NULL);
}

int df_LBFSTRQ27(byte aMaxFields, char **aDataPtr, byte *aNrOfFields, byte *aRecordType) {
    DF_ENTER(-1);
    return _df_LBFSTRQ(27, aMaxFields, aDataPtr, aNrOfFields, aRecordType);
}

int df_LBFSTRQ25(byte aPy, byte aPm, byte aPd, byte aPh, byte aPmin, byte aPsec) {
    DF_ENTER(-1);
    int r = DfCheckDate(aPy, aPm, aPd);
    if (r != DF_OK) return r;
    r = DfCheckTime(aPh, aPmin, aPsec);
    if (r != DF_OK) return r;
    return DfCmd<>().add("25;%d;%d;%d;%d;%d;%d#s", aPy, aPm, aPd, aPh, aPmin, aPsec).send(0);
}

int df_LBFSTRQ26(word4 aNr) {
    DF_ENTER(-1);
    /* the printer takes the record number as a signed 32-bit decimal */
    return DfCmd<>().add("26#s%ld/", (long)(int4)aNr).send(0);
}
