// rules.h - the parameter checks' rules as the command set documents them,
// written out here on their own, against which the fuzz targets hold the
// library's checks (fuzz_checks) and the commands' refusals (fuzz_commands).
#pragma once

#include <string.h>

#include <string>

#include "df_lib.h"

namespace fuzz {

inline bool digit(char c) { return c >= '0' && c <= '9'; }

inline int numRule(const char *p, int maxLen, int maxIntg, int maxFact) {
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
inline int quantityRule(const char *p, int maxStr, int maxNum, int maxIntg, int maxFact) {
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

inline int stringRule(const char *p, int maxLen) {
    if (!p) return DF_ERR_PARAM_NULL;
    return maxLen > 0 && (int)strlen(p) > maxLen ? DF_ERR_PARAM_LENGTH : DF_OK;
}

inline int dateRule(int y, int m, int d) {
    return y < 0 || y > 99 || m < 1 || m > 12 || d < 1 || d > 31 ? DF_ERR_PARAM_RANGE : DF_OK;
}

inline int timeRule(int h, int m, int s) {
    return h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 ? DF_ERR_PARAM_RANGE : DF_OK;
}

}  // namespace fuzz
