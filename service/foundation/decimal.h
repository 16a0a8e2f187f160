// Decimal numbers: sign, 96-bit integer magnitude and a power-of-ten scale
// of 0 to 28, exact in base 10.
#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>

namespace rt {

using u128 = unsigned __int128;
using i128 = __int128;

class Decimal {
public:
    static constexpr int kMaxScale = 28;

    Decimal() = default;
    // From a magnitude below 2^96 and a scale of 0 to 28 (error 6 otherwise).
    static Decimal FromParts(u128 magnitude, int scale, bool negative);
    static Decimal FromInt(std::int64_t v);
    // Rounded to 15 significant digits first, as the run-time converts a
    // Double; error 6 when the value is out of range or not finite.
    static Decimal FromDouble(double v);

    // The run-time's text-to-number rule: optional blanks around, one sign
    // in front or behind, digits with one optional point, an optional
    // exponent (e, E, d or D, with its own sign). Digits beyond what the
    // 96 bits and scale 28 hold are rounded, halves to even.
    // Gives 0 on success, else the error number: 13 for malformed text,
    // 6 when the value is too large.
    static int TryParse(QStringView text, Decimal& out);
    // As TryParse, raising the error.
    static Decimal Parse(QStringView text);

    u128 Magnitude() const { return (static_cast<u128>(hi_) << 64) | lo_; }
    int Scale() const { return scale_; }
    bool Negative() const { return negative_; }
    bool IsZero() const { return lo_ == 0 && hi_ == 0; }

    // Digits with a point where the scale needs one, trailing zeros of the
    // fraction dropped, "-" in front of a negative non-zero value.
    QString ToString() const;
    double ToDouble() const;
    // Nearest integer, halves to even.
    i128 RoundToInteger() const;

    // Numeric comparison (-1, 0, 1); 1.50 and 1.5 are equal.
    int Compare(const Decimal& other) const;
    bool operator==(const Decimal& o) const { return Compare(o) == 0; }
    // Same sign, magnitude and scale.
    bool Identical(const Decimal& o) const {
        return lo_ == o.lo_ && hi_ == o.hi_ && scale_ == o.scale_ && negative_ == o.negative_;
    }

private:
    std::uint64_t lo_ = 0;
    std::uint32_t hi_ = 0;
    std::uint8_t scale_ = 0;
    bool negative_ = false;
};

// The parts of a number text by the run-time's rule (see Decimal::TryParse):
// value = (negative ? -1 : 1) * digits * 10^exponent. `digits` has no leading
// zeros; it is empty for zero.
struct NumberText {
    bool negative = false;
    std::string digits;
    std::int64_t exponent = 0;
};
bool ParseNumberText(QStringView text, NumberText& out);

}  // namespace rt
