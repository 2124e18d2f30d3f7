// amount.cpp - exact decimal money and quantities.
#include "amount.h"

#include <cctype>
#include <cstdio>

namespace dfsim {

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
Wide pow10(int n) {
    Wide p = 1;
    while (n-- > 0) p *= 10;
    return p;
}
}  // namespace

// "1.1" leaves whole 1 and frac 1, scaled to 10, so value becomes 110. value is written only on
// success.
bool parseMoney(const std::string &text, Money &value) {
    Money whole = 0;
    int frac = 0, fracDigits = 0, digits = 0;
    bool point = false;
    for (char c : text) {
        if (c == '.') {
            if (point) return false;
            point = true;
        } else if (digit(c)) {
            ++digits;
            if (point) {
                if (++fracDigits > 2) return false;
                frac = frac * 10 + (c - '0');
            } else {
                // Tested before the multiplication, so whole stays near 10^12 and whole * 100
                // still fits in 64 bits.
                if (whole > 100000000000LL) return false;
                whole = whole * 10 + (c - '0');
            }
        } else {
            return false;
        }
    }
    // Digits are counted on both sides of the point: "7." and ".5" pass, "" and "." do not.
    if (digits == 0) return false;
    if (fracDigits == 1) frac *= 10;
    value = whole * 100 + frac;
    return true;
}

std::string formatMoney(Money value) {
    char buf[32];
    // The sign is printed apart, since -5 / 100 is 0 and would lose it: -5 gives "-0.05".
    Money a = value < 0 ? -value : value;
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", value < 0 ? "-" : "",
                  static_cast<long long>(a / 100), static_cast<long long>(a % 100));
    return buf;
}

bool parseQuantity(const std::string &text, Quantity &q) {
    size_t i = 0;
    while (i < text.size() && !digit(text[i]) && text[i] != '.') ++i;
    if (i == text.size()) return false;
    Wide m = 0;
    int scale = 0, digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (digit(c)) {
            if (++digits > 20) return false;
            m = m * 10 + (c - '0');
            if (point) ++scale;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    q.mantissa = m;
    q.scale = scale;
    return true;
}

bool sameQuantity(const Quantity &a, const Quantity &b) {
    int s = a.scale > b.scale ? a.scale : b.scale;
    // Both are brought to the larger scale, so 2.5 (25, scale 1) equals 2.50 (250, scale 2).
    return a.mantissa * pow10(s - a.scale) == b.mantissa * pow10(s - b.scale);
}

Money times(const Quantity &q, Money price) {
    Wide den = pow10(q.scale);
    Wide num = q.mantissa * price;
    return static_cast<Money>((num * 2 + den) / (den * 2));
}

bool parseRate(const std::string &text, int &hundredths) {
    std::string t = text;
    for (char &c : t)
        if (c == ',') c = '.';
    Money v;
    if (!parseMoney(t, v) || v > 10100) return false;
    hundredths = static_cast<int>(v);
    return true;
}

std::string formatRate(int hundredths) { return formatMoney(hundredths); }

Money percentOf(Money value, int hundredthsOfPercent) {
    Wide num = static_cast<Wide>(value) * hundredthsOfPercent;
    bool neg = num < 0;
    if (neg) num = -num;
    Money r = static_cast<Money>((num * 2 + 10000) / 20000);
    return neg ? -r : r;
}

}  // namespace dfsim
