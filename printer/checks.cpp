/* checks.cpp - the parameter checks every command runs before it formats its
 * text. Pure functions: no state, no output, the text is not changed. */
#include <string.h>

#include "df_lib.h"

static int IsDigit(char c) { return c >= '0' && c <= '9'; }

int DfCheckNumParam(const char *aParamPtr, byte aMaxLen, byte aMaxIntg, byte aMaxFact) {
    if (aParamPtr == NULL) return DF_ERR_PARAM_NULL;
    size_t len = strlen(aParamPtr);
    if (len > aMaxLen) return DF_ERR_PARAM_LENGTH;
    /* limits 0/0: a plain bounded text, its characters are not examined */
    if (aMaxIntg == 0 && aMaxFact == 0) return DF_OK;

    unsigned intg = 0, fact = 0;
    int point = 0;
    for (size_t i = 0; i < len; i++) {
        char c = aParamPtr[i];
        if (c == '.') {
            if (point) return DF_ERR_PARAM_FORMAT;
            point = 1;
        } else if (IsDigit(c)) {
            if (point)
                fact++;
            else
                intg++;
        } else {
            return DF_ERR_PARAM_FORMAT;
        }
    }
    if (fact > aMaxFact || intg > aMaxIntg) return DF_ERR_PARAM_FORMAT;
    return DF_OK;
}

/* A quantity is a number with optional text around it ("2.5kg", "x12"). The
 * number's extent - its own characters plus the character that ends it - is
 * held against aMaxNumLen; a number that runs to the end of the text counts
 * its own characters only. */
int DfCheckQuantityParam(const char *aParamPtr, byte aMaxStringLen, byte aMaxNumLen, byte aMaxIntg,
                         byte aMaxFact) {
    if (aParamPtr == NULL) return DF_ERR_PARAM_NULL;
    size_t len = strlen(aParamPtr);
    if (len > aMaxStringLen) return DF_ERR_PARAM_LENGTH;

    enum { BEFORE, INTEGER, FRACTION } state = BEFORE;
    unsigned intg = 0, fact = 0;
    size_t start = 0, extent = 0;
    int ended = 0;
    for (size_t i = 0; i < len && !ended; i++) {
        char c = aParamPtr[i];
        switch (state) {
        case BEFORE:
            if (IsDigit(c)) {
                state = INTEGER;
                intg = 1;
                start = i;
            } else if (c == '.') {
                state = FRACTION;
                start = i;
            }
            break;
        case INTEGER:
            if (IsDigit(c))
                intg++;
            else if (c == '.')
                state = FRACTION;
            else
                ended = 1, extent = i - start + 1;
            break;
        case FRACTION:
            if (IsDigit(c))
                fact++;
            else
                ended = 1, extent = i - start + 1;
            break;
        }
    }
    if (state == BEFORE) return DF_ERR_PARAM_FORMAT; /* no number at all */
    if (!ended) {
        if (intg + fact == 0) return DF_ERR_PARAM_FORMAT; /* a point at the very end */
        extent = len - start;
    }
    if (intg > aMaxIntg || fact > aMaxFact) return DF_ERR_PARAM_FORMAT;
    if (extent > aMaxNumLen) return DF_ERR_PARAM_FORMAT;
    return DF_OK;
}

int DfCheckStringParam(const char *aParamPtr, byte aMaxLen) {
    if (aParamPtr == NULL) return DF_ERR_PARAM_NULL;
    if (aMaxLen > 0 && strlen(aParamPtr) > aMaxLen) return DF_ERR_PARAM_LENGTH;
    return DF_OK;
}

int DfCheckDate(int aYear, int aMonth, int aDay) {
    if (aYear < 0 || aYear > 99 || aMonth < 1 || aMonth > 12 || aDay < 1 || aDay > 31)
        return DF_ERR_PARAM_RANGE;
    return DF_OK;
}

int DfCheckTime(int aHour, int aMinute, int aSecond) {
    if (aHour < 0 || aHour > 23 || aMinute < 0 || aMinute > 59 || aSecond < 0 || aSecond > 59)
        return DF_ERR_PARAM_RANGE;
    return DF_OK;
}
