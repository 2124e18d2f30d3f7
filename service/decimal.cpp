// decimal.cpp - exact money and quantities.
#include "decimal.h"

namespace dfserve {

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
// Fits an __int128 up to n = 38; parseQuantity stops at 20 digits, so the scales it yields stay
// within that.
__int128 pow10(int n) {
    __int128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}
}  // namespace

// value is written only on success; every refusal leaves the caller's amount as it was.
bool parseAmount(const std::string &text, Money &value, bool allowNegative) {
    size_t i = 0;
    bool negative = false;
    if (allowNegative && !text.empty() && text[0] == '-') {
        negative = true;
        i = 1;
    }
    Money whole = 0;
    int frac = 0, fracDigits = 0, digits = 0, wholeDigits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            if (point) return false;
            point = true;
        } else if (digit(c)) {
            ++digits;
            if (point) {
                if (++fracDigits > 2) return false;
                frac = frac * 10 + (c - '0');
            } else {
                // Leading zeros don't count towards the 12, so "007" has one whole digit. The
                // limit keeps whole * 100 far inside 64 bits.
                if (whole > 0 || c != '0') ++wholeDigits;
                if (wholeDigits > 12) return false;
                whole = whole * 10 + (c - '0');
            }
        } else {
            return false;
        }
    }
    // Refuses texts without a digit, such as "", "." and "-".
    if (digits == 0) return false;
    // One decimal means tenths: "12.5" has frac 5, made 50, and gives 1250.
    if (fracDigits == 1) frac *= 10;
    value = whole * 100 + frac;
    if (negative) value = -value;
    return true;
}

std::string formatAmount(Money value) {
    // written backwards into a buffer: a receipt formats several per line
    uint64_t a = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char buf[32];
    char *end = buf + sizeof buf, *p = end;
    *--p = static_cast<char>('0' + a % 10);
    *--p = static_cast<char>('0' + a / 10 % 10);
    *--p = '.';
    a /= 100;
    // Runs at least once, so 5 becomes "0.05" and not ".05".
    do {
        *--p = static_cast<char>('0' + a % 10);
        a /= 10;
    } while (a);
    if (value < 0) *--p = '-';
    return std::string(p, end);
}

bool parseQuantity(const std::string &text, Quantity &q) {
    size_t i = 0;
    while (i < text.size() && !digit(text[i]) && text[i] != '.') ++i;
    if (i == text.size()) return false;
    __int128 m = 0;
    int scale = 0, digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (digit(c)) {
            // Leading zeros and decimals count too, which bounds both the mantissa and the scale.
            if (++digits > 20) return false;
            m = m * 10 + (c - '0');
            if (point) ++scale;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            // A unit or a second point ends the number: "1.2.3" is read as 1.2.
            break;
        }
    }
    if (digits == 0) return false;
    q.mantissa = m;
    q.scale = scale;
    return true;
}

Money times(const Quantity &q, Money price) {
    __int128 den = pow10(q.scale);
    __int128 num = q.mantissa * price;
    // Doubling both sides adds the half without a fraction: 2.5 x 199 has num 4975 and den 10, so
    // 9960 / 20 = 498.
    return static_cast<Money>((num * 2 + den) / (den * 2));
}

Money percentOf(Money value, Money hundredthsOfPercent) {
    __int128 num = static_cast<__int128>(value) * hundredthsOfPercent;
    bool neg = num < 0;
    // Rounding works on the magnitude, so halves go away from zero: 1% (100) of -50 is -0.5 and
    // gives -1.
    if (neg) num = -num;
    Money r = static_cast<Money>((num * 2 + 10000) / 20000);
    return neg ? -r : r;
}

}  // namespace dfserve
