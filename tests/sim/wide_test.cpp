// The simulator's portable 128-bit integer (dfsim::WideInt, what Wide is on
// a 32-bit target) against GCC's __int128 over a table of operands: the
// amounts' arithmetic must come out the same on every build.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wide.h"

#ifdef __SIZEOF_INT128__
namespace {

using dfsim::WideInt;

// WideInt's value as a built-in one, bit for bit
__int128 asBuiltIn(WideInt w) {
    return static_cast<__int128>((static_cast<unsigned __int128>(w.highBits()) << 64) | w.lowBits());
}

TEST(WideInt, AgreesWithInt128) {
    const std::vector<int64_t> values = {0, 1, -1, 2, 7, -7, 10, 100, 9999, 10000, 10023, -10023,
                                         INT64_C(123456789012), -INT64_C(987654321098), INT64_C(1) << 40,
                                         INT64_MAX, INT64_MIN + 1, INT64_C(99999999999999999)};
    for (int64_t a : values) {
        for (int64_t b : values) {
            SCOPED_TRACE(testing::Message() << a << " and " << b);
            const __int128 A = a, B = b;
            const WideInt x(a), y(b);
            EXPECT_EQ(A + B, asBuiltIn(x + y));
            EXPECT_EQ(A - B, asBuiltIn(x - y));
            EXPECT_EQ(A * B, asBuiltIn(x * y));
            EXPECT_EQ(A < B, x < y);
            EXPECT_EQ(A == B, x == y);
            if (b != 0) {
                EXPECT_EQ(A / B, asBuiltIn(x / y));
                // the rounding of the amounts: (n * 2 + d) / (d * 2) on a product
                const __int128 n = A * 10023, d = B < 0 ? -B : B;
                const WideInt wn = x * WideInt(10023), wd = y < WideInt(0) ? -y : y;
                EXPECT_EQ((n * 2 + d) / (d * 2), asBuiltIn((wn * WideInt(2) + wd) / (wd * WideInt(2))));
            }
        }
    }
}

TEST(WideInt, TwentyDigitQuantities) {
    // a quantity of 20 digits, as parseQuantity builds it
    WideInt m(0);
    __int128 M = 0;
    for (char c : std::string("99999999999999999999")) {
        m = m * WideInt(10) + WideInt(c - '0');
        M = M * 10 + (c - '0');
    }
    EXPECT_EQ(M, asBuiltIn(m));
    EXPECT_EQ(M * 12345 / 1000, asBuiltIn(m * WideInt(12345) / WideInt(1000)));
}

}  // namespace
#endif
