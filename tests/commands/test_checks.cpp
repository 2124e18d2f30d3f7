// The parameter checks: pure functions, no line needed.
#include <gtest/gtest.h>

#include <string>

#include "df_lib.h"

namespace {

struct TextCase {
    const char *text;  // nullptr: a null pointer
    int expected;
};

std::string show(const char *t) { return t ? "\"" + std::string(t) + "\"" : "(null)"; }

TEST(CheckNumParam, AmountLimits) {
    const TextCase cases[] = {
        {"123.45", 0},
        {"12345678.99", DF_ERR_PARAM_LENGTH},  // 11 characters
        {"1234567890", DF_ERR_PARAM_FORMAT},   // fits the length, 10 integer digits
        {"12345678", 0},                       // 8 integer digits
        {"123456789", DF_ERR_PARAM_FORMAT},    // 9 integer digits
        {"12345678.9", 0},
        {"1.23", 0},
        {"1.234", DF_ERR_PARAM_FORMAT},
        {"1,5", DF_ERR_PARAM_FORMAT},
        {"-5", DF_ERR_PARAM_FORMAT},
        {"+5", DF_ERR_PARAM_FORMAT},
        {" 5", DF_ERR_PARAM_FORMAT},
        {"5 ", DF_ERR_PARAM_FORMAT},
        {"1e3", DF_ERR_PARAM_FORMAT},
        {"1.2.3", DF_ERR_PARAM_FORMAT},
        {"..", DF_ERR_PARAM_FORMAT},
        {"", 0},
        {".", 0},
        {".5", 0},
        {"5.", 0},
        {"00000000.00", DF_ERR_PARAM_LENGTH},
        {"0000000.00", 0},  // leading zeros count as digits, 10 characters
        {nullptr, DF_ERR_PARAM_NULL},
    };
    for (const auto &c : cases) EXPECT_EQ(c.expected, DfCheckNumParam(c.text, 10, 8, 2)) << show(c.text);
}

TEST(CheckNumParam, ZeroDigitLimitsTestOnlyTheLength) {
    EXPECT_EQ(0, DfCheckNumParam("abc, -x.y.", 10, 0, 0));
    EXPECT_EQ(DF_ERR_PARAM_LENGTH, DfCheckNumParam("abcdefghijk", 10, 0, 0));
    EXPECT_EQ(DF_ERR_PARAM_NULL, DfCheckNumParam(nullptr, 10, 0, 0));
    // one digit limit above 0 and the characters are examined again
    EXPECT_EQ(DF_ERR_PARAM_FORMAT, DfCheckNumParam("abc", 10, 1, 0));
    EXPECT_EQ(DF_ERR_PARAM_FORMAT, DfCheckNumParam("1.5", 10, 1, 0));
    EXPECT_EQ(0, DfCheckNumParam(".5", 10, 0, 1));
}

TEST(CheckNumParam, LengthLimitZeroAdmitsOnlyTheEmptyText) {
    EXPECT_EQ(0, DfCheckNumParam("", 0, 8, 2));
    EXPECT_EQ(DF_ERR_PARAM_LENGTH, DfCheckNumParam("1", 0, 8, 2));
}

TEST(CheckNumParam, TextsOf256OrMoreFailEveryLimit) {
    std::string longText(256, '1');
    EXPECT_EQ(DF_ERR_PARAM_LENGTH, DfCheckNumParam(longText.c_str(), 255, 0, 0));
    EXPECT_EQ(0, DfCheckNumParam(longText.substr(1).c_str(), 255, 0, 0));
}

TEST(CheckQuantityParam, QuantityLimits) {
    const TextCase cases[] = {
        {"1", 0},
        {"5", 0},
        {"2.5", 0},
        {"2.5kg", 0},    // extent "2.5k": 4
        {"x12", 0},      // text before the number
        {"-5", 0},       // the sign is text before the number
        {"1.2.3", 0},    // 1.2 ended by the second point; the rest is not looked at
        {"1 2345678901234", 0},  // the second number is never examined
        {".a", 0},       // a number without digits, ended by a letter
        {"abc", DF_ERR_PARAM_FORMAT},
        {"", DF_ERR_PARAM_FORMAT},
        {".", DF_ERR_PARAM_FORMAT},
        {"kg.", DF_ERR_PARAM_FORMAT},  // a point at the very end, no digit
        {"12345678901", DF_ERR_PARAM_FORMAT},  // 11 integer digits
        {"1234567890kg", DF_ERR_PARAM_FORMAT}, // extent 11
        {"123456789kg", 0},                    // extent 10
        {"1234567890", 0},     // runs to the end: its 10 characters against 10
        {"kg 1234567890", 0},  // the text before it does not count
        {".1234567890", DF_ERR_PARAM_FORMAT},  // runs to the end: 11 characters
        {".123456789", 0},
        {"12345.67890", DF_ERR_PARAM_FORMAT},  // 11 characters at the end of the text
        {"12345.6789", 0},
        {"12345678901234567", DF_ERR_PARAM_LENGTH},  // 17 characters of any kind
        {"abcdefghijklmnopq", DF_ERR_PARAM_LENGTH},
        {"abcdefghijklmno1", 0},  // 16 characters
        {nullptr, DF_ERR_PARAM_NULL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, DfCheckQuantityParam(c.text, 16, 10, 10, 10)) << show(c.text);
}

TEST(CheckQuantityParam, DigitLimitsApplyToEitherPart) {
    EXPECT_EQ(0, DfCheckQuantityParam("12.34", 16, 10, 2, 2));
    EXPECT_EQ(DF_ERR_PARAM_FORMAT, DfCheckQuantityParam("123.4", 16, 10, 2, 2));
    EXPECT_EQ(DF_ERR_PARAM_FORMAT, DfCheckQuantityParam("1.234", 16, 10, 2, 2));
    EXPECT_EQ(DF_ERR_PARAM_FORMAT, DfCheckQuantityParam("1.234 szt", 16, 10, 2, 2));
    // the ending character counts against the number's limit
    EXPECT_EQ(0, DfCheckQuantityParam("123", 16, 3, 10, 10));
    EXPECT_EQ(DF_ERR_PARAM_FORMAT, DfCheckQuantityParam("123k", 16, 3, 10, 10));
    EXPECT_EQ(0, DfCheckQuantityParam("12k", 16, 3, 10, 10));
}

TEST(CheckStringParam, LimitAndNoLimit) {
    std::string s40(40, 'a'), s41(41, 'a'), s300(300, 'a');
    EXPECT_EQ(0, DfCheckStringParam(s40.c_str(), 40));
    EXPECT_EQ(DF_ERR_PARAM_LENGTH, DfCheckStringParam(s41.c_str(), 40));
    EXPECT_EQ(0, DfCheckStringParam("", 40));
    EXPECT_EQ(0, DfCheckStringParam(s300.c_str(), 0));  // 0: no limit
    EXPECT_EQ(DF_ERR_PARAM_LENGTH, DfCheckStringParam(s300.c_str(), 255));
    EXPECT_EQ(DF_ERR_PARAM_NULL, DfCheckStringParam(nullptr, 40));
    EXPECT_EQ(DF_ERR_PARAM_NULL, DfCheckStringParam(nullptr, 0));
}

struct Triple {
    int a, b, c;
    int expected;
};

TEST(CheckDate, Ranges) {
    const Triple cases[] = {
        {0, 1, 1, 0},      {99, 12, 31, 0},   {24, 2, 31, 0},  // the month's length is not tested
        {100, 1, 1, DF_ERR_PARAM_RANGE}, {-1, 1, 1, DF_ERR_PARAM_RANGE},
        {5, 0, 10, DF_ERR_PARAM_RANGE},  {5, 13, 10, DF_ERR_PARAM_RANGE},
        {5, 6, 0, DF_ERR_PARAM_RANGE},   {5, 6, 32, DF_ERR_PARAM_RANGE},
        {5, -1, 10, DF_ERR_PARAM_RANGE}, {5, 6, -31, DF_ERR_PARAM_RANGE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, DfCheckDate(c.a, c.b, c.c)) << c.a << "-" << c.b << "-" << c.c;
}

TEST(CheckTime, Ranges) {
    const Triple cases[] = {
        {0, 0, 0, 0},
        {23, 59, 59, 0},
        {24, 0, 0, DF_ERR_PARAM_RANGE},
        {12, 60, 0, DF_ERR_PARAM_RANGE},
        {12, 0, 60, DF_ERR_PARAM_RANGE},
        {-1, 0, 0, DF_ERR_PARAM_RANGE},
        {0, -1, 0, DF_ERR_PARAM_RANGE},
        {0, 0, -1, DF_ERR_PARAM_RANGE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, DfCheckTime(c.a, c.b, c.c)) << c.a << ":" << c.b << ":" << c.c;
}

}  // namespace
