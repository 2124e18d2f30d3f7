// wide.h - the simulator's 128-bit integer (Wide): amounts times quantities
// and rates stay exact. GCC's __int128 where the target has it; a small
// two's-complement class of the same arithmetic where it does not (32-bit
// targets: the i686 Windows build).
#pragma once

#include <cstdint>

namespace dfsim {

#ifdef __SIZEOF_INT128__
using Wide = __int128;
#else
class Wide {
public:
    Wide() = default;
    Wide(int64_t v) : lo_(static_cast<uint64_t>(v)), hi_(v < 0 ? ~0ULL : 0) {}  // NOLINT: as an integer converts
    explicit operator int64_t() const { return static_cast<int64_t>(lo_); }

    friend Wide operator+(Wide a, Wide b) {
        Wide r;
        r.lo_ = a.lo_ + b.lo_;
        r.hi_ = a.hi_ + b.hi_ + (r.lo_ < a.lo_ ? 1 : 0);
        return r;
    }
    friend Wide operator-(Wide a) { return Wide(~a.lo_, ~a.hi_) + Wide(1); }
    friend Wide operator-(Wide a, Wide b) { return a + -b; }
    friend Wide operator*(Wide a, Wide b) {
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
        return Wide(r[0] | (r[1] << 32), r[2] | (r[3] << 32));
    }
    // truncated toward zero, as the built-in type divides
    friend Wide operator/(Wide a, Wide b) {
        bool neg = a.negative() != b.negative();
        Wide n = a.negative() ? -a : a, d = b.negative() ? -b : b;
        Wide q, rem;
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
    Wide &operator*=(Wide b) { return *this = *this * b; }
    Wide &operator+=(Wide b) { return *this = *this + b; }
    friend bool operator==(Wide a, Wide b) { return a.lo_ == b.lo_ && a.hi_ == b.hi_; }
    friend bool operator!=(Wide a, Wide b) { return !(a == b); }
    friend bool operator<(Wide a, Wide b) {
        if (a.negative() != b.negative()) return a.negative();
        return lessU(a, b);
    }
    friend bool operator>(Wide a, Wide b) { return b < a; }
    friend bool operator<=(Wide a, Wide b) { return !(b < a); }
    friend bool operator>=(Wide a, Wide b) { return !(a < b); }

private:
    Wide(uint64_t lo, uint64_t hi) : lo_(lo), hi_(hi) {}
    bool negative() const { return (hi_ >> 63) != 0; }
    bool bitAt(int b) const { return ((b < 64 ? lo_ >> b : hi_ >> (b - 64)) & 1) != 0; }
    void setBit(int b) {
        if (b < 64) lo_ |= 1ULL << b;
        else hi_ |= 1ULL << (b - 64);
    }
    Wide shl1() const { return Wide(lo_ << 1, (hi_ << 1) | (lo_ >> 63)); }
    static bool lessU(Wide a, Wide b) { return a.hi_ != b.hi_ ? a.hi_ < b.hi_ : a.lo_ < b.lo_; }

    uint64_t lo_ = 0, hi_ = 0;
};
#endif

}  // namespace dfsim
