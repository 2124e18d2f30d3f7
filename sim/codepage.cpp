// codepage.cpp - the code pages' tables and the conversions; see codepage.h.
#include "codepage.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <locale.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace codepage {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Mazovia: the PC's code page 437 with the Polish letters in seventeen of
// its places (those of å ì Å É æ Æ ò ÿ £ ₧ á í ú ñ Ñ ª º; ó is where it
// was). glibc's iconv has no module for it.
const uint16_t kMazovia[128] = {
    // 0x80
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x0105, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x0107, 0x00C4, 0x0104,
    // 0x90
    0x0118, 0x0119, 0x0142, 0x00F4, 0x00F6, 0x0106, 0x00FB, 0x00F9, 0x015A, 0x00D6, 0x00DC, 0x00A2, 0x0141, 0x00A5, 0x015B, 0x0192,
    // 0xA0
    0x0179, 0x017B, 0x00F3, 0x00D3, 0x0144, 0x0143, 0x017A, 0x017C, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    // 0xB0
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    // 0xC0
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    // 0xD0
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    // 0xF0
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

struct PageInfo {
    Page page;
    const char *name;   // the setting's
    const char *iconv;  // glibc's name; nullptr: a table of our own (or none: ASCII)
    unsigned windows;   // the page's number in Windows (0: none)
};
const PageInfo kPages[] = {
    {Page::Mazovia, "mazovia", nullptr, 0},
    {Page::Cp852, "cp852", "IBM852", 852},
    {Page::Cp1250, "cp1250", "CP1250", 1250},
    {Page::Iso8859_2, "iso8859-2", "ISO-8859-2", 28592},
    {Page::Ascii, "ascii", nullptr, 20127},
};
const PageInfo &infoOf(Page p) { return kPages[static_cast<size_t>(p)]; }

void putUtf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code point at s[i], i moved past it; a byte that does not begin a
// well-formed sequence (RFC 3629: no overlong form, no surrogate, at most
// U+10FFFF) is U+FFFD and moves i by one.
uint32_t nextUtf8(const std::string &s, size_t &i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 4;
    if (n == 0) {
        ++i;
        return b;
    }
    if (n == 4 || i + n >= s.size()) {  // not a first byte, or the text ends within the sequence
        ++i;
        return kReplacement;
    }
    uint32_t c = b & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        c = (c << 6) | (t & 0x3F);
    }
    if ((n == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 3 && (c < 0x10000 || c > 0x10FFFF))) {
        ++i;
        return kReplacement;
    }
    i += n + 1;
    return c;
}

// A page's upper half both ways: byte -> code point (U+FFFD where the page
// defines none) and code point -> byte, sorted by code point.
struct Table {
    std::array<uint32_t, 128> up{};
    std::vector<std::pair<uint32_t, uint8_t>> down;
    std::string problem;  // "" : the table is there
};

Table build(const PageInfo &info) {
    Table t;
    t.up.fill(kReplacement);
    if (info.page == Page::Mazovia) {
        for (size_t b = 0; b < 128; ++b) t.up[b] = kMazovia[b];
    } else if (info.iconv) {
#ifdef _WIN32
        // the system's own tables of the page
        for (size_t b = 0; b < 128; ++b) {
            const char in = static_cast<char>(0x80 + b);
            wchar_t w[2];
            if (MultiByteToWideChar(info.windows, MB_ERR_INVALID_CHARS, &in, 1, w, 2) != 1) continue;
            const uint32_t c = static_cast<uint32_t>(w[0]);
            // the C1 controls of an ISO page print nothing; a byte the page leaves open is U+FFFD
            if (c >= 0xA0 && c != kReplacement) t.up[b] = c;
        }
#else
        iconv_t cd = iconv_open("UTF-8", info.iconv);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            t.problem = std::string("this system's iconv cannot convert from ") + info.iconv + " (" +
                        std::strerror(errno) + ")";
            return t;
        }
        for (size_t b = 0; b < 128; ++b) {
            char in = static_cast<char>(0x80 + b), out[8];
            char *ip = &in, *op = out;
            size_t il = 1, ol = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) continue;
            const std::string u(out, static_cast<size_t>(op - out));
            size_t i = 0;
            const uint32_t c = u.empty() ? kReplacement : nextUtf8(u, i);
            // the C1 controls of an ISO page print nothing
            if (c >= 0xA0 && i == u.size()) t.up[b] = c;
        }
        iconv_close(cd);
#endif
    }
    for (size_t b = 0; b < 128; ++b)
        if (t.up[b] != kReplacement) t.down.emplace_back(t.up[b], static_cast<uint8_t>(0x80 + b));
    std::sort(t.down.begin(), t.down.end());
    return t;
}

const Table &tableOf(Page p) {
    static const std::array<Table, 5> tables = [] {
        std::array<Table, 5> all;
        for (size_t k = 0; k < all.size(); ++k) all[k] = build(kPages[k]);
        return all;
    }();
    return tables[static_cast<size_t>(p)];
}

// The byte of a code point in the page; -1 when the page lacks it.
int byteOf(const Table &t, uint32_t c) {
    if (c < 0x80) return static_cast<int>(c);
    auto it = std::lower_bound(t.down.begin(), t.down.end(), std::make_pair(c, uint8_t(0)));
    return it != t.down.end() && it->first == c ? it->second : -1;
}

// The transliteration of one character into the page, by iconv's //TRANSLIT
// under C.UTF-8 (whose tables take a letter's accents away, "ż" -> "z", and
// spell out signs, "€" -> "EUR"); the C locale a program starts in has
// almost none. "?" when there is none. Mazovia goes by ASCII.
std::string transliterated(Page p, uint32_t c) {
    const PageInfo &info = infoOf(p);
    std::string result = "?";
    if (c == kReplacement) return result;
#ifdef _WIN32
    // the system's best fit into the page (ASCII for Mazovia): "ż" -> "z"
    if (c < 0x10000) {
        const wchar_t w = static_cast<wchar_t>(c);
        char out[8];
        BOOL usedDefault = FALSE;
        const UINT page = info.windows ? info.windows : 20127;
        const int n = WideCharToMultiByte(page, 0, &w, 1, out, sizeof out, "?", page == 65001 ? nullptr : &usedDefault);
        if (n > 0 && !usedDefault) result.assign(out, static_cast<size_t>(n));
    }
#else
    static const locale_t cUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    const std::string to = std::string(info.iconv ? info.iconv : "ASCII") + "//TRANSLIT";
    std::string in;
    putUtf8(in, c);
    if (!cUtf8) return result;
    const locale_t before = uselocale(cUtf8);
    iconv_t cd = iconv_open(to.c_str(), "UTF-8");
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        char out[32];
        char *ip = &in[0], *op = out;
        size_t il = in.size(), ol = sizeof out;
        const size_t r = iconv(cd, &ip, &il, &op, &ol);
        if (r != static_cast<size_t>(-1) && il == 0 && op != out) result.assign(out, static_cast<size_t>(op - out));
        iconv_close(cd);
    }
    uselocale(before);
#endif
    // what comes back is in the page, printable, and not more than a few characters
    const Table &t = tableOf(p);
    for (unsigned char b : result)
        if (b < 0x20 || b == 0x7F || (b >= 0x80 && t.up[b - 0x80] == kReplacement)) return "?";
    return result;
}

}  // namespace

const char *nameOf(Page p) { return infoOf(p).name; }

std::optional<Page> fromName(const std::string &name) {
    for (const PageInfo &i : kPages)
        if (name == i.name) return i.page;
    return std::nullopt;
}

const char *allNames() { return "mazovia, cp852, cp1250, iso8859-2, ascii"; }

std::string unavailable(Page p) { return tableOf(p).problem; }

std::string decode(Page p, const std::string &bytes) {
    const Table &t = tableOf(p);
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80)
            out += static_cast<char>(b);
        else
            putUtf8(out, t.up[b - 0x80]);
    }
    return out;
}

Encoded encode(Page p, const std::string &utf8, Missing m) {
    Encoded e;
    // the common case, a text of ASCII alone, is itself in every page
    if (std::none_of(utf8.begin(), utf8.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
        e.bytes = utf8;
        return e;
    }
    const Table &t = tableOf(p);
    e.bytes.reserve(utf8.size());
    size_t count = 0;
    for (size_t i = 0; i < utf8.size(); ++count) {
        const uint32_t c = nextUtf8(utf8, i);
        const int b = c == kReplacement ? -1 : byteOf(t, c);
        if (b >= 0) {
            e.bytes += static_cast<char>(b);
            continue;
        }
        if (m == Missing::Refuse) {
            e.complete = false;
            e.missing = c;
            e.missingAt = count;
            return e;
        }
        e.bytes += transliterated(p, c);
    }
    return e;
}

std::string describe(uint32_t c) {
    char u[16];
    std::snprintf(u, sizeof u, "U+%04X", static_cast<unsigned>(c));
    std::string out = u;
    if (c >= 0xA0 && c != kReplacement && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF) {
        out += " '";
        putUtf8(out, c);
        out += "'";
    }
    return out;
}

}  // namespace codepage
