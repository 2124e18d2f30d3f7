// wide.h - the simulator's 128-bit integer (Wide): amounts times quantities
// and rates stay exact. GCC's __int128 where the target has it; WideInt, a
// small two's-complement class of the same arithmetic, where it does not
// (32-bit targets: the i686 Windows build). WideInt is there on every target,
// so that its test runs against __int128 (tests/sim/wide_test.cpp).
#pragma once

#include <cstdint>

namespace dfsim {

class WideInt {
public:
    WideInt() = default;
    WideInt(int64_t v) : lo_(static_cast<uint64_t>(v)), hi_(v < 0 ? ~0ULL : 0) {}  // NOLINT: as an integer converts
    explicit operator int64_t() const { return static_cast<int64_t>(lo_); }

    friend WideInt operator+(WideInt a, WideInt b) {
        WideInt r;
        r.lo_ = a.lo_ + b.lo_;
        r.hi_ = a.hi_ + b.hi_ + (r.lo_ < a.lo_ ? 1 : 0);
        return r;
    }
    friend WideInt operator-(WideInt a) { return WideInt(~a.lo_, ~a.hi_) + WideInt(1); }
    friend WideInt operator-(WideInt a, WideInt b) { return a + -b; }
    friend WideInt operator*(WideInt a, WideInt b) {
        // the low 128 bits of the product, from 32-bit pieces
        uint64_t x[4] = {a.lo_ & 0xFFFFFFFFu, a.lo_ >> 32, a.hi_ & 0xFFFFFFFFu, a.hi_ >> 32};
        uint64_t y[4] = {b.lo_ & 0xFFFFFFFFu, b.lo_ >> 32, b.hi_ & 0xFFFFFFFFu, b.hi_ >> 32};
        uint64_t r[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            uint64_t carry = 0;
            for (int j = 0; i + j < 4; ++j) {
                uint64_t t = x[i] * y[j] + r[i + j] + carry;  // < 2^64: 32-bit pieces
                r[i + j] = t & 0xFFFFFFFFu;
                carry = t >> 32;
            }
        }
        return WideInt(r[0] | (r[1] << 32), r[2] | (r[3] << 32));
    }
    // truncated toward zero, as the built-in type divides
    friend WideInt operator/(WideInt a, WideInt b) {
        bool neg = a.negative() != b.negative();
        WideInt n = a.negative() ? -a : a, d = b.negative() ? -b : b;
        WideInt q, rem;
        for (int bit = 127; bit >= 0; --bit) {
            rem = rem.shl1();
            if (n.bitAt(bit)) rem.lo_ |= 1;
            if (!lessU(rem, d)) {
                rem = rem - d;
                q.setBit(bit);
            }
        }
        return neg ? -q : q;
    }
    WideInt &operator*=(WideInt b) { return *this = *this * b; }
    WideInt &operator+=(WideInt b) { return *this = *this + b; }
    friend bool operator==(WideInt a, WideInt b) { return a.lo_ == b.lo_ && a.hi_ == b.hi_; }
    friend bool operator!=(WideInt a, WideInt b) { return !(a == b); }
    friend bool operator<(WideInt a, WideInt b) {
        if (a.negative() != b.negative()) return a.negative();
        return lessU(a, b);
    }
    friend bool operator>(WideInt a, WideInt b) { return b < a; }
    friend bool operator<=(WideInt a, WideInt b) { return !(b < a); }
    friend bool operator>=(WideInt a, WideInt b) { return !(a < b); }

private:
    WideInt(uint64_t lo, uint64_t hi) : lo_(lo), hi_(hi) {}
    bool negative() const { return (hi_ >> 63) != 0; }
    bool bitAt(int b) const { return ((b < 64 ? lo_ >> b : hi_ >> (b - 64)) & 1) != 0; }
    void setBit(int b) {
        if (b < 64) lo_ |= 1ULL << b;
        else hi_ |= 1ULL << (b - 64);
    }
    WideInt shl1() const { return WideInt(lo_ << 1, (hi_ << 1) | (lo_ >> 63)); }
    static bool lessU(WideInt a, WideInt b) { return a.hi_ != b.hi_ ? a.hi_ < b.hi_ : a.lo_ < b.lo_; }

    uint64_t lo_ = 0, hi_ = 0;

public:
    uint64_t lowBits() const { return lo_; }
    uint64_t highBits() const { return hi_; }
};

#ifdef __SIZEOF_INT128__
using Wide = __int128;
#else
using Wide = WideInt;
#endif

}  // namespace dfsim
