// amount.h - money in whole hundredths and quantities as exact decimals, the
// way the printer checks a line: no floating point anywhere.
#pragma once

#include <cstdint>
#include <string>

#include "wide.h"

namespace dfsim {

using Money = int64_t;  // hundredths

// "12.50", "7", ".5", "1.1": digits with at most one point and two decimals.
bool parseMoney(const std::string &text, Money &value);
// "12.50"; negative values get a leading '-'.
std::string formatMoney(Money value);

// A quantity: the first number in the text ("2.5kg" -> 2.5), up to 20 digits.
struct Quantity {
    Wide mantissa = 0;
    int scale = 0;  // digits after the point
};
bool parseQuantity(const std::string &text, Quantity &q);
bool sameQuantity(const Quantity &a, const Quantity &b);
// quantity x price, rounded half up to the hundredth.
Money times(const Quantity &q, Money price);

// A VAT rate in hundredths of a percent from "23,00" or "23.00".
bool parseRate(const std::string &text, int &hundredths);
std::string formatRate(int hundredths);  // "23.00"

// part of value in percent hundredths (for a rate or a discount), rounded half up.
Money percentOf(Money value, int hundredthsOfPercent);

}  // namespace dfsim
