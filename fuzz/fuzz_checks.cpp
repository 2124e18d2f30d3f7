// fuzz_checks - the parameter checks with any text and any limits, held
// against their rules as the command set documents them, written out here on
// their own. The text sits in a heap block of exactly its characters and NUL
// (reading past it is caught) and must be unchanged afterwards.
#include <string.h>

#include <string>

#include "harness.h"
#include "rules.h"

namespace {

using fuzz::dateRule;
using fuzz::numRule;
using fuzz::quantityRule;
using fuzz::stringRule;
using fuzz::timeRule;

// Small numbers most of the time, so that the ranges' edges are met often.
int smallOrAny(fuzz::Input &in) {
    uint8_t k = in.byte();
    if (k & 0x80) return in.i32();
    return (int)(int8_t)in.byte();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize) {
    fuzz::Input in(aData, aSize);
    int which = in.byte() % 5;
    uint8_t a = in.byte(), b = in.byte(), c = in.byte(), d = in.byte();
    bool null = (in.byte() & 0x0F) == 0;
    std::string was = in.rest();
    size_t nul = was.find('\0');
    if (nul != std::string::npos) was.resize(nul);
    fuzz::CText text = null ? fuzz::CText::null() : fuzz::CText(was);

    switch (which) {
    case 0: {
        int r = DfCheckNumParam(text.get(), a, b, c);
        FUZZ_CHECK(r == numRule(text.get(), a, b, c), "DfCheckNumParam(\"%s\", %u, %u, %u) = %d, the rules give %d",
                   text.str().c_str(), a, b, c, r, numRule(text.get(), a, b, c));
        break;
    }
    case 1: {
        int r = DfCheckQuantityParam(text.get(), a, b, c, d);
        int e = quantityRule(text.get(), a, b, c, d);
        FUZZ_CHECK(r == e, "DfCheckQuantityParam(\"%s\", %u, %u, %u, %u) = %d, the rules give %d",
                   text.str().c_str(), a, b, c, d, r, e);
        break;
    }
    case 2: {
        int r = DfCheckStringParam(text.get(), a);
        FUZZ_CHECK(r == stringRule(text.get(), a), "DfCheckStringParam(\"%s\", %u) = %d", text.str().c_str(), a, r);
        break;
    }
    case 3: {
        fuzz::Input nums(aData, aSize);
        nums.byte();
        int y = smallOrAny(nums), m = smallOrAny(nums), dd = smallOrAny(nums);
        int r = DfCheckDate(y, m, dd);
        FUZZ_CHECK(r == dateRule(y, m, dd), "DfCheckDate(%d, %d, %d) = %d", y, m, dd, r);
        break;
    }
    case 4: {
        fuzz::Input nums(aData, aSize);
        nums.byte();
        int h = smallOrAny(nums), m = smallOrAny(nums), s = smallOrAny(nums);
        int r = DfCheckTime(h, m, s);
        FUZZ_CHECK(r == timeRule(h, m, s), "DfCheckTime(%d, %d, %d) = %d", h, m, s, r);
        break;
    }
    }
    FUZZ_CHECK(text.intact(was), "the check changed its text");
    return 0;
}
