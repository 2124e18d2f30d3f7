// fuzz_checks - the parameter checks with any text and any limits, held
// against their rules as the command set documents them, written out here on
// their own. The text sits in a heap block of exactly its characters and NUL
// (reading past it is caught) and must be unchanged afterwards.
#include <string.h>

#include <string>

#include "harness.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

int numRule(const char *p, int maxLen, int maxIntg, int maxFact) {
    if (!p) return DF_ERR_PARAM_NULL;
    std::string s(p);
    if ((int)s.size() > maxLen) return DF_ERR_PARAM_LENGTH;
    if (maxIntg == 0 && maxFact == 0) return DF_OK;
    int intg = 0, fact = 0;
    bool point = false;
    for (char c : s) {
        if (c == '.') {
            if (point) return DF_ERR_PARAM_FORMAT;
            point = true;
        } else if (digit(c)) {
            (point ? fact : intg)++;
        } else {
            return DF_ERR_PARAM_FORMAT;
        }
    }
    return intg > maxIntg || fact > maxFact ? DF_ERR_PARAM_FORMAT : DF_OK;
}

// A number (digits, a point, digits) somewhere in a text; a number ended by
// a character is held with that character against maxNum.
int quantityRule(const char *p, int maxStr, int maxNum, int maxIntg, int maxFact) {
    if (!p) return DF_ERR_PARAM_NULL;
    std::string s(p);
    size_t len = s.size();
    if ((int)len > maxStr) return DF_ERR_PARAM_LENGTH;
    size_t i = 0;
    while (i < len && !digit(s[i]) && s[i] != '.') ++i;
    if (i == len) return DF_ERR_PARAM_FORMAT;  // no number at all
    size_t j = i;
    int intg = 0, fact = 0;
    while (j < len && digit(s[j])) ++intg, ++j;
    if (j < len && s[j] == '.') {
        ++j;
        while (j < len && digit(s[j])) ++fact, ++j;
    }
    bool ended = j < len;
    size_t extent = ended ? j - i + 1 : j - i;
    if (!ended && intg + fact == 0) return DF_ERR_PARAM_FORMAT;  // a point alone at the end
    if (intg > maxIntg || fact > maxFact) return DF_ERR_PARAM_FORMAT;
    if ((int)extent > maxNum) return DF_ERR_PARAM_FORMAT;
    return DF_OK;
}

int stringRule(const char *p, int maxLen) {
    if (!p) return DF_ERR_PARAM_NULL;
    return maxLen > 0 && (int)strlen(p) > maxLen ? DF_ERR_PARAM_LENGTH : DF_OK;
}

int dateRule(int y, int m, int d) {
    return y < 0 || y > 99 || m < 1 || m > 12 || d < 1 || d > 31 ? DF_ERR_PARAM_RANGE : DF_OK;
}

int timeRule(int h, int m, int s) {
    return h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 ? DF_ERR_PARAM_RANGE : DF_OK;
}

// Small numbers most of the time, so that the ranges' edges are met often.
int smallOrAny(fuzz::Input &in) {
    uint8_t k = in.byte();
    if (k & 0x80) return in.i32();
    return (int)(int8_t)in.byte();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize) {
    fuzz::Input in(aData, aSize);
    int which = in.byte() % 5;
    uint8_t a = in.byte(), b = in.byte(), c = in.byte(), d = in.byte();
    bool null = (in.byte() & 0x0F) == 0;
    std::string was = in.rest();
    size_t nul = was.find('\0');
    if (nul != std::string::npos) was.resize(nul);
    fuzz::CText text = null ? fuzz::CText::null() : fuzz::CText(was);

    switch (which) {
    case 0: {
        int r = DfCheckNumParam(text.get(), a, b, c);
        FUZZ_CHECK(r == numRule(text.get(), a, b, c), "DfCheckNumParam(\"%s\", %u, %u, %u) = %d, the rules give %d",
                   text.str().c_str(), a, b, c, r, numRule(text.get(), a, b, c));
        break;
    }
    case 1: {
        int r = DfCheckQuantityParam(text.get(), a, b, c, d);
        int e = quantityRule(text.get(), a, b, c, d);
        FUZZ_CHECK(r == e, "DfCheckQuantityParam(\"%s\", %u, %u, %u, %u) = %d, the rules give %d",
                   text.str().c_str(), a, b, c, d, r, e);
        break;
    }
    case 2: {
        int r = DfCheckStringParam(text.get(), a);
        FUZZ_CHECK(r == stringRule(text.get(), a), "DfCheckStringParam(\"%s\", %u) = %d", text.str().c_str(), a, r);
        break;
    }
    case 3: {
        fuzz::Input nums(aData, aSize);
        nums.byte();
        int y = smallOrAny(nums), m = smallOrAny(nums), dd = smallOrAny(nums);
        int r = DfCheckDate(y, m, dd);
        FUZZ_CHECK(r == dateRule(y, m, dd), "DfCheckDate(%d, %d, %d) = %d", y, m, dd, r);
        break;
    }
    case 4: {
        fuzz::Input nums(aData, aSize);
        nums.byte();
        int h = smallOrAny(nums), m = smallOrAny(nums), s = smallOrAny(nums);
        int r = DfCheckTime(h, m, s);
        FUZZ_CHECK(r == timeRule(h, m, s), "DfCheckTime(%d, %d, %d) = %d", h, m, s, r);
        break;
    }
    }
    FUZZ_CHECK(text.intact(was), "the check changed its text");
    return 0;
}
