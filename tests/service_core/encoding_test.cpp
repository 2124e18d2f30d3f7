// validate() with the printer's code page: the texts' lengths are the
// printer's characters, a character the page lacks is transliterated (and
// counts as what it becomes) or refused naming the field, two names that
// print the same are one article, and the journaled body stays UTF-8.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "svc.h"

namespace svctest {
namespace {

using codepage::Page;
using dfserve::FieldError;
using dfserve::TextEncoding;
using dfserve::validate;
using ::testing::HasSubstr;

const Page kPages[] = {Page::Mazovia, Page::Cp852, Page::Cp1250, Page::Iso8859_2, Page::Ascii};

std::string times(size_t n, const std::string &s) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The example receipt with one text field set; the field's path.
struct TextField {
    const char *path;
    size_t limit;
    std::function<void(Json &, const std::string &)> set;
    JobKind kind = JobKind::Receipt;
};
const TextField kFields[] = {
    {"lines/0/name", 40, [](Json &b, const std::string &t) { b["lines"][0]["name"] = t; }},
    {"footer/0", 40, [](Json &b, const std::string &t) { b["footer"][0] = t; }},
    {"cashier", 32, [](Json &b, const std::string &t) { b["cashier"] = t; }},
    {"till", 8, [](Json &b, const std::string &t) { b["till"] = t; }},
    {"text", 251, [](Json &b, const std::string &t) { b = {{"text", t}}; }, JobKind::Display},
    // a raw command's text, any text as far as validation goes
    {"text", 255, [](Json &b, const std::string &t) { b = {{"text", t}}; }, JobKind::Raw},
};

std::vector<FieldError> check(const TextField &f, const std::string &text, const TextEncoding &e) {
    Json body = exampleReceipt();
    f.set(body, text);
    return validate(f.kind, body, true, nullptr, nullptr, e);
}

TEST(service_core_encoding, LengthsAreThePrintersCharacters) {
    for (Page p : kPages) {
        for (const TextField &f : kFields) {
            SCOPED_TRACE(std::string(codepage::nameOf(p)) + " " + f.path);
            TextEncoding e;
            e.page = p;
            auto good = check(f, times(f.limit, "ż"), e);
            EXPECT_TRUE(good.empty()) << good[0].field << ": " << good[0].reason;
            auto bad = check(f, times(f.limit + 1, "ż"), e);
            ASSERT_EQ(1u, bad.size());
            EXPECT_EQ(f.path, bad[0].field);
            EXPECT_EQ("longer than " + std::to_string(f.limit) + " characters (" + std::to_string(f.limit + 1) +
                          " in the printer's code page " + codepage::nameOf(p) + ")",
                      bad[0].reason);
        }
    }
    // three footer lines of 40 letters each: 120 characters of the closing's
    // 255, though 240 bytes in UTF-8
    Json body = exampleReceipt();
    body["footer"] = {times(40, "ż"), times(40, "Ł"), times(40, "ó")};
    auto errs = validate(JobKind::Receipt, body, false, nullptr, nullptr, TextEncoding());
    EXPECT_TRUE(errs.empty()) << errs[0].field << ": " << errs[0].reason;
}

// A transliterated character counts as what the printer gets: "€" is three
// letters where the page has no euro sign, one where it has.
TEST(service_core_encoding, ATransliteratedCharacterCountsAsWhatItBecomes) {
    Json body = exampleReceipt();
    body["lines"][0]["name"] = std::string(38, 'a') + "€";
    TextEncoding mazovia, cp1250;
    cp1250.page = Page::Cp1250;
    auto errs = validate(JobKind::Receipt, body, false, nullptr, nullptr, mazovia);
    ASSERT_EQ(1u, errs.size());
    EXPECT_EQ("lines/0/name", errs[0].field);
    EXPECT_THAT(errs[0].reason, HasSubstr("41 in the printer's code page mazovia"));
    EXPECT_TRUE(validate(JobKind::Receipt, body, false, nullptr, nullptr, cp1250).empty());
}

TEST(service_core_encoding, ARefusingPrinterNamesTheFieldAndTheCharacter) {
    struct Case {
        Page page;
        const char *text;
        const char *says;  // "" : taken
    } cases[] = {
        {Page::Ascii, "Zażółć", "character 3 is U+017C 'ż', which the printer's code page ascii lacks"},
        {Page::Mazovia, "Żubrówka €", "character 10 is U+20AC '€', which the printer's code page mazovia lacks"},
        {Page::Iso8859_2, "Łódź „x”", "character 6 is U+201E '„', which the printer's code page iso8859-2 lacks"},
        {Page::Cp1250, "Żubrówka €", ""},
        {Page::Mazovia, "Żubrówka", ""},
    };
    for (const Case &c : cases) {
        for (const TextField &f : kFields) {
            SCOPED_TRACE(std::string(codepage::nameOf(c.page)) + " " + c.text + " " + f.path);
            if (f.limit < 12) continue;  // the till's 8 is too short for these
            TextEncoding refuse;
            refuse.page = c.page;
            refuse.refuse = true;
            auto errs = check(f, c.text, refuse);
            if (!*c.says) {
                EXPECT_TRUE(errs.empty()) << errs[0].field << ": " << errs[0].reason;
                continue;
            }
            ASSERT_EQ(1u, errs.size());
            EXPECT_EQ(f.path, errs[0].field);
            EXPECT_EQ(c.says, errs[0].reason);
            // transliterated, the same text is taken
            refuse.refuse = false;
            EXPECT_TRUE(check(f, c.text, refuse).empty());
        }
    }
}

// The printer keeps one rate per article by the name it prints: "Żubr" and
// "Zubr" are one article on a printer of ASCII, two on one of Mazovia.
TEST(service_core_encoding, NamesThatPrintTheSameAreOneArticle) {
    Json body = exampleReceipt();
    body["lines"][0]["name"] = "Żubr";
    body["lines"][1]["name"] = "Zubr";
    body["lines"][1]["vat"] = "B";
    TextEncoding ascii;
    ascii.page = Page::Ascii;
    auto errs = validate(JobKind::Receipt, body, false, nullptr, nullptr, ascii);
    ASSERT_EQ(1u, errs.size());
    EXPECT_EQ("lines/1/vat", errs[0].field);
    EXPECT_THAT(errs[0].reason, HasSubstr("as the printer spells it, \"Zubr\""));
    EXPECT_TRUE(validate(JobKind::Receipt, body, false, nullptr, nullptr, TextEncoding()).empty());
}

// What is journaled (and digested) is the body's UTF-8 whatever the page.
TEST(service_core_encoding, TheJournaledBodyStaysUtf8) {
    Json body = exampleReceipt();
    body["lines"][0]["name"] = "Żubrówka";
    body["footer"][0] = "Dziękujemy";
    std::string expected;
    ASSERT_TRUE(validate(JobKind::Receipt, body, false, nullptr, &expected).empty());
    EXPECT_THAT(expected, HasSubstr("Żubrówka"));
    for (Page p : kPages) {
        TextEncoding e;
        e.page = p;
        std::string text;
        Json n;
        ASSERT_TRUE(validate(JobKind::Receipt, body, false, &n, &text, e).empty()) << codepage::nameOf(p);
        EXPECT_EQ(expected, text) << codepage::nameOf(p);
        EXPECT_EQ("Żubrówka", n["lines"][0]["name"]);
    }
}

}  // namespace
}  // namespace svctest
