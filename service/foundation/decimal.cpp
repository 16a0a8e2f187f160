/*
 * Converts text, integers and doubles to base-10 values and back, and rounds and compares them.
 * Short plain text is read straight into a 64-bit integer; other text is split by ParseNumberText
 * and rounded to as many fraction places as fit. Doubles are printed first and then parsed as
 * text. The conversions build their non-default results through FromParts, which checks the
 * limits. Trailing zeros stay in the stored scale, so comparing and printing have to allow for
 * them.
 */
#include "service/foundation/decimal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "service/foundation/errors.h"

namespace rt {
namespace {

constexpr u128 kLimit = static_cast<u128>(1) << 96;  // magnitudes stay below this

// Callers pass a scale or a difference of scales, at most 28, so the product stays well inside 128
// bits.
u128 Pow10(int n) {
    u128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

bool IsBlank(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Rounds the digit string to its first `keep` digits (keep may be 0 or
// negative: the value is then below one unit of the kept place), halves to
// even. keep is at most 30, so the result fits 128 bits.
u128 RoundDigits(const std::string& d, std::int64_t keep) {
    const std::int64_t n = static_cast<std::int64_t>(d.size());
    if (keep >= n) {
        u128 m = 0;
        for (char c : d) m = m * 10 + static_cast<unsigned>(c - '0');
        for (std::int64_t i = n; i < keep; ++i) m *= 10;
        return m;
    }
    if (keep < 0) return 0;  // below half a unit
    u128 m = 0;
    for (std::int64_t i = 0; i < keep; ++i) m = m * 10 + static_cast<unsigned>(d[i] - '0');
    const int first = d[keep] - '0';
    bool restNonZero = false;
    for (std::int64_t i = keep + 1; i < n && !restNonZero; ++i) restNonZero = d[i] != '0';
    // A tie goes up only when the kept number is odd: with keep 1, "25" gives 2 and "35" gives 4,
    // while "251" gives 3 because a non-zero digit follows the 5.
    if (first > 5 || (first == 5 && (restNonZero || (m & 1)))) ++m;
    return m;
}

}  // namespace

// Splits without rounding. "-0.050e2" keeps the digits "50", counts three fraction digits and gets
// the exponent 2 - 3 = -1, so the value is -(50 * 10^-1) = -5.
bool ParseNumberText(QStringView text, NumberText& out) {
    out = NumberText{};
    qsizetype i = 0, n = text.size();
    while (i < n && IsBlank(text[i].unicode())) ++i;
    while (n > i && IsBlank(text[n - 1].unicode())) --n;
    bool leadingSign = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        out.negative = text[i] == u'-';
        leadingSign = true;
        ++i;
    }
    bool anyDigit = false, point = false;
    std::int64_t fractionDigits = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= '0' && c <= '9') {
            anyDigit = true;
            if (point) ++fractionDigits;
            if (c != '0' || !out.digits.empty()) out.digits.push_back(static_cast<char>(c));
            else if (point) {
                // a zero before the first significant digit only moves the point
            }
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!anyDigit) return false;
    // Zeros between the point and the first significant digit were not kept;
    // the fraction count above still counts them, which is what the scale needs.
    std::int64_t exponent = 0;
    if (i < n && (text[i] == u'e' || text[i] == u'E' || text[i] == u'd' || text[i] == u'D')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == u'+' || text[i] == u'-')) {
            expNegative = text[i] == u'-';
            ++i;
        }
        for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
            // Digits past this bound are still consumed but no longer added, so a very long
            // exponent stays below 10^10 and cannot overflow.
            if (exponent < 1000000000) exponent = exponent * 10 + (text[i].unicode() - '0');
        }
        if (expNegative) exponent = -exponent;
    }
    if (i < n && !leadingSign && (text[i] == u'+' || text[i] == u'-')) {
        out.negative = text[i] == u'-';
        ++i;
    }
    // Whatever is left makes the text malformed, such as a second point, a second sign or a blank
    // between digits.
    if (i != n) return false;
    out.exponent = exponent - fractionDigits;
    // Zero gets one form whatever was written: "-0.00e5" ends with no digits, no sign and exponent
    // 0.
    if (out.digits.empty()) {
        out.negative = false;
        out.exponent = 0;
    }
    return true;
}

Decimal Decimal::FromParts(u128 magnitude, int scale, bool negative) {
    // Below 2^96 the part above the low 64 bits fits the 32-bit field, so the casts that follow
    // lose nothing.
    if (magnitude >= kLimit || scale < 0 || scale > kMaxScale) Raise(ErrOverflow);
    Decimal d;
    d.lo_ = static_cast<std::uint64_t>(magnitude);
    d.hi_ = static_cast<std::uint32_t>(magnitude >> 64);
    d.scale_ = static_cast<std::uint8_t>(scale);
    // A zero magnitude never carries a sign, though it keeps its scale.
    d.negative_ = negative && magnitude != 0;
    return d;
}

Decimal Decimal::FromInt(std::int64_t v) {
    const bool neg = v < 0;
    // Widening before the negation matters for the smallest 64-bit integer, whose positive
    // counterpart does not fit 64 bits.
    const u128 m = neg ? static_cast<u128>(-(static_cast<i128>(v))) : static_cast<u128>(v);
    return FromParts(m, 0, neg);
}

Decimal Decimal::FromDouble(double v) {
    if (!std::isfinite(v)) Raise(ErrOverflow);
    char buf[64];
    // One digit before the point and 14 after it make 15 significant digits, so the double sum 0.1
    // + 0.2 becomes 0.300000000000000.
    std::snprintf(buf, sizeof buf, "%.14e", v);
    return Parse(QString::fromLatin1(buf));
}

int Decimal::TryParse(QStringView text, Decimal& out) {
    // Fast path: [-]digits[.digits] with at most 19 digits.
    {
        const qsizetype n = text.size();
        qsizetype i = 0;
        bool neg = false;
        if (n > 0 && text[0] == u'-') {
            neg = true;
            i = 1;
        }
        std::uint64_t m = 0;
        int digits = 0, scale = 0;
        bool point = false, ok = i < n;
        for (; i < n; ++i) {
            const char16_t c = text[i].unicode();
            if (c >= '0' && c <= '9') {
                // Nineteen digits always fit an unsigned 64-bit integer, twenty may not. Leading
                // zeros count here too; longer text just takes the general path below.
                if (++digits > 19) {
                    ok = false;
                    break;
                }
                m = m * 10 + (c - '0');
                if (point) ++scale;
            } else if (c == '.' && !point) {
                point = true;
            } else {
                ok = false;
                break;
            }
        }
        if (ok && digits > 0 && scale <= kMaxScale) {
            out = FromParts(m, scale, neg);
            return 0;
        }
    }
    NumberText nt;
    if (!ParseNumberText(text, nt)) return ErrTypeMismatch;
    if (nt.digits.empty()) {
        out = Decimal{};
        return 0;
    }
    const std::int64_t nd = static_cast<std::int64_t>(nt.digits.size());
    const std::int64_t intDigits = nd + nt.exponent;  // digits before the point
    // 2^96 has 29 digits, so a number with 30 or more before the point cannot fit at any scale.
    if (intDigits > 29) return ErrOverflow;
    std::int64_t scale = nt.exponent < 0 ? std::min<std::int64_t>(kMaxScale, -nt.exponent) : 0;
    for (;;) {
        // `keep` is the number of leading digits that survive at this scale. For "1e3" it is 4
        // with one digit present, so RoundDigits appends three zeros; for a tiny value it is
        // negative and the result is zero.
        std::int64_t keep = intDigits + scale;
        if (keep > 30) {
            scale -= keep - 30;
            keep = 30;
        }
        if (scale < 0) return ErrOverflow;
        const u128 m = RoundDigits(nt.digits, keep);
        if (m < kLimit) {
            out = FromParts(m, static_cast<int>(scale), nt.negative);
            return 0;
        }
        if (scale == 0) return ErrOverflow;
        // Gives up one fraction place and rounds again from the original digits, so no rounding
        // builds on an earlier one. 7.9228162514264337593543950336 reaches exactly 2^96 at scale
        // 28 and becomes 7.922816251426433759354395034 at scale 27.
        --scale;
    }
}

Decimal Decimal::Parse(QStringView text) {
    Decimal d;
    if (int err = TryParse(text, d)) Raise(err);
    return d;
}

QString Decimal::ToString() const {
    u128 m = Magnitude();
    char buf[64];
    int len = 0;
    do {
        buf[len++] = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    while (len <= scale_) buf[len++] = '0';  // at least one digit before the point
    // buf holds the digits in reverse order; drop trailing fraction zeros.
    int fracStart = 0, scale = scale_;
    while (scale > 0 && buf[fracStart] == '0') {
        ++fracStart;
        --scale;
    }
    QString s;
    s.reserve(len + 2);
    if (negative_ && !IsZero()) s += u'-';
    for (int i = len - 1; i >= fracStart; --i) {
        // The point goes in front of the highest fraction digit left. For 150 at scale 2 the
        // buffer holds "051"; one zero is dropped, and "1", the point and "5" come out. At scale 0
        // the index never matches, so no point is written.
        if (i == fracStart + scale - 1) s += u'.';
        s += QChar(buf[i]);
    }
    return s;
}

double Decimal::ToDouble() const {
    u128 m = Magnitude();
    char buf[80];
    int len = 0;
    char rev[40];
    int r = 0;
    do {
        rev[r++] = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    if (negative_) buf[len++] = '-';
    while (r > 0) buf[len++] = rev[--r];
    // The scale becomes a negative exponent, so 1.5 is read back from "15e-1" in a single
    // conversion, with no division of doubles and its extra rounding.
    len += std::snprintf(buf + len, sizeof buf - len, "e-%d", static_cast<int>(scale_));
    return std::strtod(buf, nullptr);
}

i128 Decimal::RoundToInteger() const {
    const u128 p = Pow10(scale_);
    const u128 m = Magnitude();
    u128 q = m / p;
    const u128 rem = m % p;
    if (scale_ > 0) {
        const u128 twice = rem * 2;
        // Comparing twice the remainder with the divisor finds the half exactly: 2.5 has 5 * 2 =
        // 10 and an even 2, so it stays 2, while 3.5 becomes 4. The sign is applied afterwards, so
        // -2.5 gives -2.
        if (twice > p || (twice == p && (q & 1))) ++q;
    }
    const i128 v = static_cast<i128>(q);
    return negative_ ? -v : v;
}

int Decimal::Compare(const Decimal& o) const {
    const bool za = IsZero(), zb = o.IsZero();
    if (za && zb) return 0;
    const bool na = negative_ && !za, nb = o.negative_ && !zb;
    if (na != nb) return na ? -1 : 1;
    // Same sign: compare magnitudes at a common scale. Scaling up by at most
    // 10^28 overflows 128 bits only for large values, so compare integer
    // parts first.
    const u128 pa = Pow10(scale_), pb = Pow10(o.scale_);
    const u128 ia = Magnitude() / pa, ib = o.Magnitude() / pb;
    int c = 0;
    if (ia != ib) {
        c = ia < ib ? -1 : 1;
    } else {
        u128 fa = Magnitude() % pa, fb = o.Magnitude() % pb;
        // fractions below 10^28 < 2^94; bring both to scale 28
        fa *= Pow10(kMaxScale - scale_);
        // With equal integer parts the fractions decide: for 1.50 and 1.5, 50 * 10^26 equals 5 *
        // 10^27.
        fb *= Pow10(kMaxScale - o.scale_);
        c = fa == fb ? 0 : (fa < fb ? -1 : 1);
    }
    // Between two negative values the larger magnitude is the smaller number, so the result is
    // turned round.
    return na ? -c : c;
}

}  // namespace rt
