// decimal.h - money in whole hundredths and quantities as exact decimals, the
// way the printer checks a sale line: no floating point anywhere.
#pragma once

#include <cstdint>
#include <string>

namespace dfserve {

using Money = int64_t;  // hundredths

// "12.50", "7", ".5", "5.": digits with at most one point and two decimals,
// at least one digit, at most 12 before the point. A leading '-' only when
// allowNegative (the drawer of the cash-register information can be below 0).
bool parseAmount(const std::string &text, Money &value, bool allowNegative = false);
// "12.50"; a negative value gets a leading '-'.
std::string formatAmount(Money value);

// A quantity: the first number in its text ("2.5kg" is 2.5), as the printer
// reads it: skip to the first digit or point, then digits with one point.
struct Quantity {
    __int128 mantissa = 0;
    int scale = 0;  // digits after the point
};
bool parseQuantity(const std::string &text, Quantity &q);
// quantity x price, rounded half up to the hundredth.
Money times(const Quantity &q, Money price);
// the part of value given in hundredths of a percent, rounded half up.
Money percentOf(Money value, Money hundredthsOfPercent);

}  // namespace dfserve
