// formatAmount(): hundredths as the printer's amounts are written, and back
// through parseAmount.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "decimal.h"

namespace {

using dfserve::Money;

// Formats amounts held as whole hundredths and compares the text, including zero padding, the sign
// and both ends of the Money range. Amounts from 0 to 9999999999 are also parsed back.
TEST(service_core_decimal, AmountsAreWrittenWithTwoDecimals) {
    struct Case {
        Money value;
        const char *text;
    };
    const Case cases[] = {
        {0, "0.00"},
        {5, "0.05"},
        {10, "0.10"},
        {99, "0.99"},
        {100, "1.00"},
        {1234567, "12345.67"},
        {9999999999, "99999999.99"},
        {-1, "-0.01"},
        {-250, "-2.50"},
        {std::numeric_limits<Money>::max(), "92233720368547758.07"},
        {std::numeric_limits<Money>::min(), "-92233720368547758.08"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.text, dfserve::formatAmount(c.value)) << c.value;
        Money back = 0;
        // Negative and larger amounts skip the way back; 9999999999, or 99999999.99, is the
        // largest one that takes it.
        if (c.value >= 0 && c.value <= 9999999999) {
            EXPECT_TRUE(dfserve::parseAmount(c.text, back)) << c.text;
            EXPECT_EQ(c.value, back) << c.text;
        }
    }
}

}  // namespace
