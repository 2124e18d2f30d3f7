// fuzz_parse - DFPARSESEQ and DFPARSEDATA on any stored sequence, held
// against the parsing rules written out independently here: the numeric
// parameters, the identifier, the data fields and their offsets. The input
// sits in a heap block of exactly its length, so reading past it is caught;
// the outputs sit in blocks of exactly their documented sizes.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

bool isTerm(uint8_t c) { return c == ';' || c == '/' || c == '\r' || c == 0xFF || c == 0x1B || c == 0; }

// A parameter's value: the decimal number at its start, blanks and a sign
// allowed, low 8 bits. Stops at the end of the stored text.
uint8_t parmValue(const std::string &s, size_t from, size_t to) {
    size_t i = from;
    while (i < to && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool neg = false;
    if (i < to && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    uint8_t v = 0;
    for (; i < to && s[i] >= '0' && s[i] <= '9'; ++i) v = (uint8_t)(v * 10 + (s[i] - '0'));
    return neg ? (uint8_t)(0 - v) : v;
}

struct Parsed {
    std::vector<uint8_t> parms;  // every one, not only the first 15
    uint8_t id[2] = {0, 0};
    size_t data;                 // offset of the data part
    std::vector<size_t> fields;  // offsets, from the data part, of every field
    std::string after;           // the text after parsing, terminators made NUL
};

Parsed parseRules(std::string s) {
    Parsed p;
    size_t len = s.size(), token = 0;
    p.data = len;
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = (uint8_t)s[i];
        bool id = c == '#' || c == '$';
        if (id) {
            p.id[0] = c;
            p.id[1] = i + 1 < len ? (uint8_t)s[i + 1] : 0;
            p.data = i + 2 < len ? i + 2 : len;
        }
        if (id || c == ';') {
            p.parms.push_back(parmValue(s, token, len));
            token = i + 1;
        }
        if (id) break;
    }
    size_t dataLen = len - p.data;
    if (dataLen > 2) {
        size_t offs = 0;
        while (offs < dataLen) {
            size_t n = offs;
            while (n < dataLen && !isTerm((uint8_t)s[p.data + n])) ++n;
            if (n < dataLen) s[p.data + n] = 0;
            p.fields.push_back(offs);
            offs = n + 1;
        }
    }
    p.after = s;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize) {
    if (aSize < 1) return 0;
    // As the dispatcher stores it (text, ESC, the length counting the ESC) or,
    // with the first byte odd, as any bytes at all.
    bool asStored = (aData[0] & 1) == 0;
    std::string text((const char *)aData + 1, aSize - 1);
    if (asStored) text.push_back('\x1b');
    if (text.size() > 0xFFFF) return 0;
    const size_t len = text.size();

    std::unique_ptr<uint8_t[]> seq(new uint8_t[len ? len : 1]);
    memcpy(seq.get(), text.data(), len);
    std::unique_ptr<uint8_t[]> id(new uint8_t[2]), parms(new uint8_t[16]), count(new uint8_t[1]);
    std::unique_ptr<uint16_t[]> offs(new uint16_t[32]);
    memset(parms.get(), 0xEE, 16);
    uint8_t *dataPtr = nullptr;
    int r = DFPARSESEQ(seq.get(), (uint16_t)len, id.get(), parms.get(), &dataPtr, offs.get(), count.get());
    FUZZ_CHECK(r == 0, "DFPARSESEQ %d", r);

    Parsed p = parseRules(text);
    size_t kept = p.parms.size() < 15 ? p.parms.size() : 15;
    FUZZ_CHECK(parms[0] == kept, "%u parameters, the rules give %zu", parms[0], p.parms.size());
    for (size_t i = 0; i < kept; ++i)
        FUZZ_CHECK(parms[1 + i] == p.parms[i], "parameter %zu is %u, the rules give %u", i + 1, parms[1 + i], p.parms[i]);
    FUZZ_CHECK(id[0] == p.id[0] && id[1] == p.id[1], "identifier");
    FUZZ_CHECK(dataPtr == seq.get() + p.data, "data part at %td, the rules give %zu", dataPtr - seq.get(), p.data);
    size_t fields = p.fields.size() < 33 ? p.fields.size() : 33;
    FUZZ_CHECK(count[0] == fields, "%u fields, the rules give %zu", count[0], p.fields.size());
    for (size_t i = 1; i < fields; ++i)
        FUZZ_CHECK(offs[i - 1] == p.fields[i], "field %zu at %u, the rules give %zu", i, offs[i - 1], p.fields[i]);
    FUZZ_CHECK(memcmp(seq.get(), p.after.data(), len) == 0, "the terminators were not the ones made NUL");
    // in a stored sequence every field ends inside it
    if (asStored)
        for (size_t i = 0; i < fields; ++i) {
            const uint8_t *f = dataPtr + (i ? offs[i - 1] : 0);
            FUZZ_CHECK(memchr(f, 0, (size_t)(seq.get() + len - f)) != nullptr, "field %zu runs off the sequence", i);
        }

    // DFPARSEDATA on its own, over any length within the block
    if (len > 0) {
        uint16_t dlen = (uint16_t)(aData[0] % (len + 1));
        std::unique_ptr<uint8_t[]> data(new uint8_t[dlen ? dlen : 1]);
        memcpy(data.get(), text.data(), dlen);
        uint8_t n = 0xEE;
        FUZZ_CHECK(DFPARSEDATA(data.get(), dlen, offs.get(), &n) == 0, "DFPARSEDATA");
        FUZZ_CHECK(n <= 33, "%u fields", n);
    }
    return 0;
}
