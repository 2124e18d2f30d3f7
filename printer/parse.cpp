// Splitting a received sequence into its numeric parameters, its
// two-character identifier and its data fields, in place.
#include "df_link.h"

static bool IsTerm(byte c) {
    return c == ';' || c == '/' || c == '\r' || c == 0xFF || c == DF_ESC || c == 0;
}

static bool IsBlank(byte c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The decimal number at the start of a parameter (leading blanks and a sign
// allowed), reduced to its low 8 bits; never reads at or past aEnd. The sum
// wraps modulo 2^64, which keeps the low 8 bits of any number exact.
static byte ParmValue(const byte *p, const byte *aEnd) {
    while (p < aEnd && IsBlank(*p)) ++p;
    bool neg = false;
    if (p < aEnd && (*p == '+' || *p == '-')) neg = (*p++ == '-');
    unsigned long long v = 0;
    while (p < aEnd && *p >= '0' && *p <= '9') v = v * 10 + (unsigned)(*p++ - '0');
    if (neg) v = 0 - v;
    return (byte)v;
}

int DFPARSESEQ(byte *aSeq, word aSeqLen, byte *aSeqId, byte *aBytParmStack, byte **aDataPtr,
               word *aDataStack, byte *aNrOfDataParms) {
    const byte *end = aSeq + aSeqLen;
    const byte *lastToken = aSeq;
    int count = 0;
    bool found = false;
    // A text without '#' or '$' has no identifier: it reads as two NULs and
    // the data part is empty.
    aSeqId[0] = 0;
    aSeqId[1] = 0;
    *aDataPtr = aSeq + aSeqLen;
    for (word i = 0; i < aSeqLen && !found; ++i) {
        byte c = aSeq[i];
        if (c == '#' || c == '$') {
            aSeqId[0] = c;
            aSeqId[1] = (word)(i + 1) < aSeqLen ? aSeq[i + 1] : 0;
            *aDataPtr = aSeq + ((word)(i + 2) < aSeqLen ? i + 2 : aSeqLen);
            found = true;
            c = ';';
        }
        if (c == ';') {
            ++count;
            // Only 15 parameters fit; further ones are read past and dropped.
            if (count <= DF_MAX_NUM_PARMS) aBytParmStack[count] = ParmValue(lastToken, end);
            lastToken = aSeq + i + 1;
        }
    }
    aBytParmStack[0] = (byte)(count <= DF_MAX_NUM_PARMS ? count : DF_MAX_NUM_PARMS);
    word dataLen = (word)(aSeqLen - (*aDataPtr - aSeq));
    if (dataLen > 2) return DFPARSEDATA(*aDataPtr, dataLen, aDataStack, aNrOfDataParms);
    *aNrOfDataParms = 0;
    return 0;
}

int DFPARSEDATA(byte *aDataPtr, word aDataLen, word *aDataStack, byte *aNrOfDataParms) {
    int fields = 0;
    word offs = 0;
    while (offs < aDataLen) {
        word n = offs;
        while (n < aDataLen && !IsTerm(aDataPtr[n])) ++n;
        if (n < aDataLen) aDataPtr[n] = 0;
        // Field 0 has no entry; at most 32 more fit. Fields past the 33rd
        // are still ended but not counted.
        if (fields >= 1 && fields <= 32) aDataStack[fields - 1] = offs;
        ++fields;
        offs = (word)(n + 1);
    }
    *aNrOfDataParms = (byte)(fields <= DF_MAX_DATA_FIELDS ? fields : DF_MAX_DATA_FIELDS);
    return 0;
}
