// The code pages: every Polish letter both ways in each page, every byte of
// each page back to itself, transliteration and refusal of what a page
// lacks; and the simulated printer's paper and receipts log in UTF-8.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "codepage.h"
#include "pc.h"

using codepage::Missing;
using codepage::Page;
using namespace simtest;

namespace {

const Page kPages[] = {Page::Mazovia, Page::Cp852, Page::Cp1250, Page::Iso8859_2, Page::Ascii};

// ąćęłńóśźż ĄĆĘŁŃÓŚŹŻ and their bytes in each page (0: the page has none);
// the bytes as the pages' own tables give them, not as this code does
struct Letter {
    const char *utf8;
    char base;  // what it is transliterated to
    unsigned char mazovia, cp852, cp1250, iso;
};
const Letter kPolish[] = {
    {"ą", 'a', 0x86, 0xA5, 0xB9, 0xB1}, {"ć", 'c', 0x8D, 0x86, 0xE6, 0xE6}, {"ę", 'e', 0x91, 0xA9, 0xEA, 0xEA},
    {"ł", 'l', 0x92, 0x88, 0xB3, 0xB3}, {"ń", 'n', 0xA4, 0xE4, 0xF1, 0xF1}, {"ó", 'o', 0xA2, 0xA2, 0xF3, 0xF3},
    {"ś", 's', 0x9E, 0x98, 0x9C, 0xB6}, {"ź", 'z', 0xA6, 0xAB, 0x9F, 0xBC}, {"ż", 'z', 0xA7, 0xBE, 0xBF, 0xBF},
    {"Ą", 'A', 0x8F, 0xA4, 0xA5, 0xA1}, {"Ć", 'C', 0x95, 0x8F, 0xC6, 0xC6}, {"Ę", 'E', 0x90, 0xA8, 0xCA, 0xCA},
    {"Ł", 'L', 0x9C, 0x9D, 0xA3, 0xA3}, {"Ń", 'N', 0xA5, 0xE3, 0xD1, 0xD1}, {"Ó", 'O', 0xA3, 0xE0, 0xD3, 0xD3},
    {"Ś", 'S', 0x98, 0x97, 0x8C, 0xA6}, {"Ź", 'Z', 0xA0, 0x8D, 0x8F, 0xAC}, {"Ż", 'Z', 0xA1, 0xBD, 0xAF, 0xAF},
};

unsigned char byteIn(Page p, const Letter &l) {
    switch (p) {
    case Page::Mazovia: return l.mazovia;
    case Page::Cp852: return l.cp852;
    case Page::Cp1250: return l.cp1250;
    case Page::Iso8859_2: return l.iso;
    case Page::Ascii: return 0;
    }
    return 0;
}

TEST(CodePage, EveryPolishLetterBothWaysInEachPage) {
    for (Page p : kPages) {
        SCOPED_TRACE(codepage::nameOf(p));
        ASSERT_EQ("", codepage::unavailable(p));
        for (const Letter &l : kPolish) {
            SCOPED_TRACE(l.utf8);
            const unsigned char b = byteIn(p, l);
            const codepage::Encoded strict = codepage::encode(p, l.utf8, Missing::Refuse);
            if (b) {
                EXPECT_TRUE(strict.complete);
                EXPECT_EQ(std::string(1, static_cast<char>(b)), strict.bytes);
                EXPECT_EQ(l.utf8, codepage::decode(p, std::string(1, static_cast<char>(b))));
            } else {
                EXPECT_FALSE(strict.complete);
                EXPECT_EQ(std::string(), strict.bytes);
                EXPECT_EQ(std::string(1, l.base), codepage::encode(p, l.utf8).bytes);
            }
        }
    }
}

// Each byte the page defines is one character that encodes back to that
// byte (no two bytes share a character); the others are U+FFFD, and ASCII
// is itself in every page.
TEST(CodePage, EveryByteOfEachPageComesBackAsItself) {
    const std::string replacement = "\xEF\xBF\xBD";
    for (Page p : kPages) {
        SCOPED_TRACE(codepage::nameOf(p));
        size_t defined = 0;
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            const std::string u = codepage::decode(p, byte);
            if (b < 0x80) {
                EXPECT_EQ(byte, u);
                continue;
            }
            if (u == replacement) continue;
            ++defined;
            const codepage::Encoded back = codepage::encode(p, u, Missing::Refuse);
            EXPECT_TRUE(back.complete) << b;
            EXPECT_EQ(byte, back.bytes) << b;
        }
        // the undefined: ASCII's whole upper half, CP1250's five holes,
        // ISO 8859-2's C1 controls; Mazovia and CP852 define every byte
        const size_t expected = p == Page::Ascii ? 0 : p == Page::Cp1250 ? 123 : p == Page::Iso8859_2 ? 96 : 128;
        EXPECT_EQ(expected, defined);
    }
}

// Of the whole of Unicode only the characters of the page's table are taken,
// each as its one byte: no two code points share a byte, nothing else slips in.
TEST(CodePage, OnlyThePagesOwnCharactersAreTaken) {
    for (Page p : kPages) {
        SCOPED_TRACE(codepage::nameOf(p));
        size_t taken = 0;
        for (uint32_t c = 0x80; c <= 0x10FFFF; c = c == 0xD7FF ? 0xE000 : c + 1) {
            std::string u;
            if (c < 0x800) {
                u = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            } else if (c < 0x10000) {
                u = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
            } else {
                u = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
            }
            const codepage::Encoded e = codepage::encode(p, u, Missing::Refuse);
            if (!e.complete) {
                EXPECT_EQ(c, e.missing);
                continue;
            }
            ++taken;
            ASSERT_EQ(1u, e.bytes.size()) << c;
            EXPECT_GE(static_cast<unsigned char>(e.bytes[0]), 0x80) << c;
            EXPECT_EQ(u, codepage::decode(p, e.bytes)) << c;
        }
        EXPECT_EQ(p == Page::Ascii ? 0u : p == Page::Cp1250 ? 123u : p == Page::Iso8859_2 ? 96u : 128u, taken);
    }
}

// What is not well-formed UTF-8 is one U+FFFD a byte: an overlong form, a
// surrogate, a code point beyond U+10FFFF, a sequence cut short.
TEST(CodePage, MalformedUtf8IsRefusedOrAQuestionMark) {
    for (const char *bad : {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                            "\xF5\x80\x80\x80", "\xC5", "\xE2\x82", "\x80", "\xFF"}) {
        const std::string text = std::string("a") + bad;
        SCOPED_TRACE(text);
        const codepage::Encoded e = codepage::encode(Page::Mazovia, text, Missing::Refuse);
        EXPECT_FALSE(e.complete);
        EXPECT_EQ(0xFFFDu, e.missing);
        EXPECT_EQ(1u, e.missingAt);
        EXPECT_EQ("a" + std::string(std::strlen(bad), '?'), codepage::encode(Page::Mazovia, text).bytes);
    }
}

TEST(CodePage, WhatAPageLacksIsTransliteratedOrRefused) {
    struct Case {
        Page page;
        const char *text, *transliterated;
        uint32_t missing;  // 0: the page has all of it
        size_t at;         // the missing character's index
    } cases[] = {
        {Page::Mazovia, "Żubrówka €", "\xA1ubr\xA2wka EUR", 0x20AC, 9},
        {Page::Cp852, "Żubrówka €", "\xBDubr\xA2wka EUR", 0x20AC, 9},
        {Page::Cp1250, "Żubrówka €", "\xAFubr\xF3wka \x80", 0, 0},  // CP1250 has the euro
        {Page::Iso8859_2, "„Żubr”", ",,\xAFubr\"", 0x201E, 0},
        {Page::Ascii, "Żółć gęślą", "Zolc gesla", 0x017B, 0},
        {Page::Ascii, "Straße Æ", "Strasse AE", 0x00DF, 4},
        {Page::Mazovia, "茶 tea", "? tea", 0x8336, 0},         // no transliteration: '?'
        {Page::Cp852, "ab\xFF" "c", "ab?c", 0xFFFD, 2},        // not UTF-8
        {Page::Ascii, "plain text", "plain text", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(codepage::nameOf(c.page)) + " " + c.text);
        EXPECT_EQ(c.transliterated, codepage::encode(c.page, c.text, Missing::Transliterate).bytes);
        const codepage::Encoded refused = codepage::encode(c.page, c.text, Missing::Refuse);
        EXPECT_EQ(c.missing == 0, refused.complete);
        if (c.missing) {
            EXPECT_EQ(c.missing, refused.missing);
            EXPECT_EQ(c.at, refused.missingAt);
        }
    }
    EXPECT_EQ("U+20AC '€'", codepage::describe(0x20AC));
    EXPECT_EQ("U+FFFD", codepage::describe(0xFFFD));
}

TEST(CodePage, NamesOfTheSettings) {
    for (Page p : kPages) EXPECT_EQ(p, codepage::fromName(codepage::nameOf(p)));
    for (const char *bad : {"", "utf-8", "CP852", "iso-8859-2", "latin2"}) EXPECT_FALSE(codepage::fromName(bad)) << bad;
}

// The printer lays a receipt out in its code page (a byte a character) and
// writes the paper and the receipts log in UTF-8.
TEST(CodePage, ThePrinterWritesItsPaperInUtf8) {
    Scratch dir;
    dfsim::Options opt;
    opt.encoding = Page::Cp852;
    opt.paperFile = dir.file("paper.txt");
    opt.receiptsLog = dir.file("receipts.jsonl");
    Printer p(opt);
    const std::string name = codepage::encode(Page::Cp852, "Żubrówka").bytes;
    const std::string thanks = codepage::encode(Page::Cp852, "Dziękujemy").bytes;
    ASSERT_EQ(0, p.run("1$h"));
    ASSERT_EQ(0, p.run("1;0$l" + name + "\r1\rA/25.99/25.99/"));
    ASSERT_EQ(0, p.run("1;0;0;0;0;0;0;0;0;0;0$xKAS\r" + thanks + "\r\r\r\r\r\r\r\r25.99/0/0/0/0/0/0/0/0/"));

    const std::string paper = p.sim.paper();
    EXPECT_EQ(paper, slurp(opt.paperFile));
    EXPECT_NE(std::string::npos, paper.find("Żubrówka")) << paper;
    EXPECT_NE(std::string::npos, paper.find("Dziękujemy")) << paper;
    // each line is at most the paper's 40 characters wide, counted as letters
    size_t start = 0;
    for (size_t nl; (nl = paper.find('\n', start)) != std::string::npos; start = nl + 1) {
        size_t letters = 0;
        for (size_t i = start; i < nl; ++i) letters += (static_cast<unsigned char>(paper[i]) & 0xC0) != 0x80;
        EXPECT_LE(letters, 40u) << paper.substr(start, nl - start);
    }
    ASSERT_EQ(1u, p.sim.receipts().size());
    EXPECT_EQ(std::vector<std::string>{"Dziękujemy"}, p.sim.receipts()[0].footer);
    const nlohmann::json logged = nlohmann::json::parse(slurp(opt.receiptsLog));
    EXPECT_EQ("Dziękujemy", logged["footer"][0]);
}

}  // namespace
