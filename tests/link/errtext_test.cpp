// DfErrorText: a text for every return code in English and Polish, the
// unknown-code text with its number, and the choice of language.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "df_lib.h"

namespace {

// Every return code the library has, with a word each language's text must
// hold, so that a text that landed on the wrong code is caught.
struct CodeCase {
    int code;
    // Both words are matched with strstr, so case counts and the word may stand anywhere in the
    // text. Where the text must name an identifier such as df_GetLastError or NULL, the two
    // languages share the word.
    const char *enWord;
    const char *plWord;
};
// The size of this table is also the number of distinct texts expected per language, so a code
// listed twice would fail the uniqueness check.
const CodeCase kCodes[] = {
    {DF_OK, "succeeded", "powodzeniem"},
    {DF_ERR_LINE, "printer", "drukarki"},
    {DF_ERR_PRINTER, "df_GetLastError", "df_GetLastError"},
    {DF_ERR_PARAM_NULL, "NULL", "NULL"},
    {DF_ERR_PARAM_LENGTH, "too long", "za dlugi"},
    {DF_ERR_PARAM_FORMAT, "amount", "kwota"},
    {DF_ERR_PARAM_RANGE, "out of range", "poza zakresem"},
    {DF_ERR_TRANSACTION_OPEN, "receipt", "paragon"},
};

// Accepts 0x20 to 0x7E only, so a Polish letter with a diacritic fails, as does a line break. An
// empty string passes, which is why the caller checks for that separately.
bool PlainPrintableAscii(const char *s) {
    for (; *s; s++)
        if ((unsigned char)*s < 0x20 || (unsigned char)*s > 0x7E) return false;
    return true;
}

TEST(ErrorText, EveryCodeHasItsOwnTextInBothLanguages) {
    // Sets of strings, not pointers: two codes with the same wording collapse into one entry even
    // if their texts lie at different addresses.
    std::set<std::string> en, pl;
    for (const CodeCase &c : kCodes) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        const char *e = DfErrorText(c.code, "en");
        const char *p = DfErrorText(c.code, "pl");
        // Fatal checks, since strstr and the set inserts below would dereference a null pointer.
        ASSERT_NE(nullptr, e);
        ASSERT_NE(nullptr, p);
        EXPECT_STRNE("", e);
        EXPECT_STRNE("", p);
        EXPECT_STRNE(e, p);
        EXPECT_NE(nullptr, strstr(e, c.enWord)) << e;
        EXPECT_NE(nullptr, strstr(p, c.plWord)) << p;
        EXPECT_TRUE(PlainPrintableAscii(e)) << e;
        EXPECT_TRUE(PlainPrintableAscii(p)) << p;
        // a known code is not reported as unknown
        EXPECT_EQ(nullptr, strstr(e, "unknown")) << e;
        EXPECT_EQ(nullptr, strstr(p, "nieznany")) << p;
        // one sentence: no full stop inside or at the end
        EXPECT_EQ(nullptr, strchr(e, '.')) << e;
        EXPECT_EQ(nullptr, strchr(p, '.')) << p;
        // known texts are fixed: the same pointer each time, whatever came between
        DfErrorText(-7, "en");
        // On const char pointers EXPECT_EQ compares addresses, not characters, which is what is
        // wanted here.
        EXPECT_EQ(e, DfErrorText(c.code, "en"));
        EXPECT_EQ(p, DfErrorText(c.code, "pl"));
        en.insert(e);
        pl.insert(p);
    }
    EXPECT_EQ(std::size(kCodes), en.size()) << "two codes share an English text";
    EXPECT_EQ(std::size(kCodes), pl.size()) << "two codes share a Polish text";
}

TEST(ErrorText, UnknownCodeNamesItsNumber) {
    // INT_MIN gives the longest number, 11 characters with its sign, and has no positive
    // counterpart in an int.
    const int codes[] = {-7, 1, -2, -9, -11, -19, -24, -39, -41, INT_MIN, INT_MAX};
    for (int code : codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        // Each result is copied into a string at once, so no check depends on a pointer outliving
        // the next unknown code.
        EXPECT_EQ("unknown return code " + std::to_string(code),
                  std::string(DfErrorText(code, "en")));
        EXPECT_EQ("nieznany kod powrotu " + std::to_string(code),
                  std::string(DfErrorText(code, "pl")));
        EXPECT_EQ("unknown return code " + std::to_string(code),
                  std::string(DfErrorText(code, NULL)));
    }
}

TEST(ErrorText, UnknownCodeTextSurvivesKnownCodesAndOtherThreads) {
    // Kept as a pointer on purpose: the last check must read the same storage again after the
    // other calls.
    const char *mine = DfErrorText(-7, "pl");
    ASSERT_STREQ("nieznany kod powrotu -7", mine);
    DfErrorText(DF_ERR_LINE, "en");
    std::string other;
    // The text is copied inside the thread, so its pointer is not used after the thread ends; the
    // join makes reading the copy race-free.
    std::thread t([&other] { other = DfErrorText(-99, "en"); });
    t.join();
    EXPECT_EQ("unknown return code -99", other);
    EXPECT_STREQ("nieznany kod powrotu -7", mine);
}

// The cases fix the rule: "pl" in either case, then the end or one of _ - . @, means Polish;
// anything else, NULL included, means English.
TEST(ErrorText, LanguageChoice) {
    struct LangCase {
        const char *lang;
        bool polish;
    } cases[] = {
        {"en", false},      {"EN", false},       {"en_US", false},    {"en-GB", false},
        {"pl", true},       {"PL", true},        {"Pl", true},        {"pl_PL", true},
        {"pl-PL", true},    {"pl_PL.UTF-8", true}, {"pl.utf8", true}, {"pl@euro", true},
        {NULL, false},      {"", false},         {"de", false},       {"p", false},
        {"plx", false},     {"polish", false},   {" pl", false},      {"_pl", false},
        {"xpl", false},
    };
    const std::string en = DfErrorText(DF_ERR_PRINTER, "en");
    const std::string pl = DfErrorText(DF_ERR_PRINTER, "pl");
    for (const LangCase &c : cases) {
        // NULL is handled apart because building a std::string from it is undefined.
        SCOPED_TRACE(c.lang ? std::string("lang \"") + c.lang + "\"" : "lang NULL");
        EXPECT_EQ(c.polish ? pl : en, std::string(DfErrorText(DF_ERR_PRINTER, c.lang)));
        // The unknown-code text must follow the same choice: "pl@euro" gives "nieznany kod powrotu
        // -3", "plx" the English one.
        EXPECT_EQ(c.polish ? "nieznany kod powrotu -3" : "unknown return code -3",
                  std::string(DfErrorText(-3, c.lang)));
    }
}

}  // namespace
