// The driver state record and its small operations: the checksum, the
// cashier data appended to command texts, and the printer's error number.
#include <stdio.h>
#include <string.h>

#include "df_lib.h"
#include "printer.h"

tDF gDF;  // the default printer's record

byte DfCalcCheckSum(const char *aSeq, int2 *aLen) {
    byte chk = 0xFF;
    int2 n = 0;
    for (const unsigned char *p = (const unsigned char *)aSeq; *p; ++p) {
        chk ^= *p;
        ++n;
    }
    if (aLen) *aLen = n;
    return chk;
}

byte DfAddChecksum(char *aSeq) {
    int2 len = 0;
    byte chk = DfCalcCheckSum(aSeq, &len);
    snprintf(aSeq + len, 3, "%02X", chk);
    return (byte)(len + 2);
}

int DfAppendCI(char *aBuf) {
    DF_ENTER(-1);
    // nr_kasy and kasjer are bounded by their sizes; copy at most those.
    return sprintf(aBuf, "%.8s\r%.32s\r", Rec().nr_kasy, Rec().kasjer);
}

byte df_GetLastError(void) {
    DF_ENTER(0);
    return Rec().LastSeqErr == 0 ? 0 : Rec().LastSeqErrNo;
}
