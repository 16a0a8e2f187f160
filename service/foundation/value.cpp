#include "service/foundation/value.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/core/local_time.h"

namespace rt {
namespace {

constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::int64_t kDay0FromEpoch = -25569;  // 1899-12-30 in days from 1970-01-01

bool IsBlank(QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Returns a view into the caller's text, not a copy, so it lives only as long as that text.
QStringView Trimmed(QStringView s) {
    qsizetype a = 0, b = s.size();
    while (a < b && IsBlank(s[a])) ++a;
    while (b > a && IsBlank(s[b - 1])) --b;
    return s.mid(a, b - a);
}

// "&H1F" (hex) and "&O17" or "&17" (octal), up to 32 bits; four hex digits
// or fewer read as a 16-bit number, as the run-time reads such literals.
bool ParseHexOct(QStringView text, std::int64_t& out) {
    QStringView s = Trimmed(text);
    if (s.size() < 2 || s[0] != u'&') return false;
    int base = 8;
    qsizetype i = 1;
    if (s[1] == u'H' || s[1] == u'h') {
        base = 16;
        i = 2;
    } else if (s[1] == u'O' || s[1] == u'o') {
        i = 2;
    }
    if (i >= s.size()) return false;
    // Held in 64 bits so that the limit check sees the excess before anything wraps: sixteen times
    // 0xFFFFFFFF plus 15 still fits.
    std::uint64_t v = 0;
    // Leading zeros count too, since the width follows the digits written and not the size of the
    // number: "&HFFFF" is -1, but "&H0FFFF" is 65535.
    qsizetype digits = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0 || d >= base) return false;
        v = v * base + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu) return false;
        ++digits;
    }
    // The casts keep the bit pattern and let the top bit become the sign, so "&H8000" gives
    // -32768. Octal text takes the 32-bit branch whatever its length: "&O177777" is 65535.
    if (base == 16 && digits <= 4) out = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    else out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
}

QString Pad2(int v) { return v < 10 ? QLatin1Char('0') + QString::number(v) : QString::number(v); }

// "yyyy-m-d" or "yyyy/m/d", optionally followed by a time; or a time alone
// ("h:mm" or "h:mm:ss").
bool ParseDateText(QStringView text, Date& out) {
    QStringView s = Trimmed(text);
    int nums[6] = {0, 0, 0, 0, 0, 0};
    int count = 0;
    bool hasDate = false;
    qsizetype i = 0;
    // Reads digits at the shared position i and moves it on. Stopping after five keeps v far from
    // overflow; a sixth digit is left standing and fails the separator or end check that follows.
    auto readNum = [&](int& v) {
        qsizetype start = i;
        v = 0;
        while (i < s.size() && s[i] >= u'0' && s[i] <= u'9' && i - start < 5) v = v * 10 + (s[i++].unicode() - '0');
        return i > start;
    };
    int v = 0;
    if (!readNum(v)) return false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'/')) {
        const QChar sep = s[i];
        nums[0] = v;
        ++i;
        if (!readNum(nums[1]) || i >= s.size() || s[i] != sep) return false;
        ++i;
        if (!readNum(nums[2])) return false;
        hasDate = true;
        count = 3;
        if (i < s.size()) {
            if (s[i] != u' ' && s[i] != u'T') return false;
            while (i < s.size() && (s[i] == u' ' || s[i] == u'T')) ++i;
            if (!readNum(v)) return false;
        } else {
            v = -1;
        }
    }
    if (v >= 0) {
        nums[3] = v;
        // A plain number such as "45000" fails here for want of a colon, which lets ToDate go on
        // to read it as a serial.
        if (i >= s.size() || s[i] != u':') return false;
        ++i;
        if (!readNum(nums[4])) return false;
        if (i < s.size() && s[i] == u':') {
            ++i;
            if (!readNum(nums[5])) return false;
        }
        if (i != s.size()) return false;
        count = 6;
    }
    if (hasDate && (nums[1] < 1 || nums[1] > 12 || nums[2] < 1 || nums[2] > 31)) return false;
    if (count == 6 && (nums[3] > 23 || nums[4] > 59 || nums[5] > 59)) return false;
    if (hasDate) {
        // Written before the month-end check, so callers may use out only when the result is true.
        out = Date::FromParts(nums[0], nums[1], nums[2], nums[3], nums[4], nums[5]);
        // Reject days past the month's end (2023-02-30).
        plat::LocalTime t = out.ToLocalTime();
        if (t.day != nums[2]) return false;
    } else {
        // A time alone falls on day 0: "18:00" gives 0.75.
        out = Date{(nums[3] * 3600.0 + nums[4] * 60.0 + nums[5]) / 86400.0};
    }
    return true;
}

}  // namespace

// ---- Date ---------------------------------------------------------------------

Date Date::FromLocalTime(const plat::LocalTime& t) {
    // Midnight is converted on its own so that the division below is exact; before 1970 a time of
    // day would make it truncate toward zero, onto the wrong day.
    plat::LocalTime day{t.year, t.month, t.day, 0, 0, 0, 0};
    const std::int64_t days = plat::ToEpochMs(day) / kMsPerDay - kDay0FromEpoch;
    const double frac =
        static_cast<double>(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond) / kMsPerDay;
    // The time of day moves the serial away from zero on either side. For 1899-12-29 06:00 days is
    // -1 and frac 0.25, giving -1.25; adding would give -0.75, which reads back as day 0 at 18:00.
    return Date{days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac};
}

Date Date::FromParts(int year, int month, int day, int hour, int minute, int second) {
    return FromLocalTime(plat::LocalTime{year, month, day, hour, minute, second, 0});
}

plat::LocalTime Date::ToLocalTime() const {
    // Truncation, not floor, mirrors FromLocalTime: -1.25 is day -1 plus a quarter day.
    double dayPart = std::trunc(serial);
    std::int64_t ms = std::llround(std::fabs(serial - dayPart) * kMsPerDay);
    std::int64_t days = static_cast<std::int64_t>(dayPart);
    // Rounding can fill up the day: 0.9999999999 comes to 86400000 ms and becomes midnight of day
    // 1.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        ++days;
    }
    return plat::FromEpochMs((days + kDay0FromEpoch) * kMsPerDay + ms);
}

// ---- text forms -----------------------------------------------------------------

QString DoubleToText(double d) {
    if (d == 0) return QStringLiteral("0");
    if (std::isnan(d)) return QStringLiteral("-1.#IND");
    if (std::isinf(d)) return d > 0 ? QStringLiteral("1.#INF") : QStringLiteral("-1.#INF");
    char buf[40];
    // Fifteen digits drop the noise of binary fractions, so 0.1 + 0.2 prints as "0.3".
    std::snprintf(buf, sizeof buf, "%.15G", d);
    return QString::fromLatin1(buf);
}

QString SingleToText(float f) {
    if (f == 0) return QStringLiteral("0");
    if (std::isnan(f)) return QStringLiteral("-1.#IND");
    if (std::isinf(f)) return f > 0 ? QStringLiteral("1.#INF") : QStringLiteral("-1.#INF");
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.7G", static_cast<double>(f));
    return QString::fromLatin1(buf);
}

QString DateToText(Date d) {
    // Shown to the whole second.
    plat::LocalTime t = d.ToLocalTime();
    // Rounds through epoch milliseconds so that a carry reaches the date as well: 23:59:59.700
    // gets 300 ms added and becomes 0:00:00 of the next day.
    if (t.millisecond >= 500) {
        t = plat::FromEpochMs(plat::ToEpochMs(t) + 1000 - t.millisecond);
    }
    const bool dayZero = t.year == 1899 && t.month == 12 && t.day == 30;
    const bool midnight = t.hour == 0 && t.minute == 0 && t.second == 0;
    const QString time = QString::number(t.hour) + u':' + Pad2(t.minute) + u':' + Pad2(t.second);
    if (dayZero && !midnight) return time;
    const QString date = QString::number(t.year) + u'/' + QString::number(t.month) + u'/' + QString::number(t.day);
    return midnight ? date : date + u' ' + time;
}

double TextToDouble(QStringView text) {
    std::int64_t hex = 0;
    if (ParseHexOct(text, hex)) return static_cast<double>(hex);
    NumberText nt;
    if (!ParseNumberText(text, nt)) Raise(ErrTypeMismatch);
    if (nt.digits.empty()) return 0;
    std::string s;
    s.reserve(nt.digits.size() + 24);
    if (nt.negative) s += '-';
    s += nt.digits;
    s += 'e';
    // Digits and exponent go to strtod as one number, so it is rounded once: "15" with exponent -1
    // becomes "15e-1", or 1.5.
    s += std::to_string(nt.exponent);
    const double d = std::strtod(s.c_str(), nullptr);
    if (std::isinf(d)) Raise(ErrOverflow);
    return d;
}

// Rounds in the current floating-point mode, to even by default: 2.5 gives 2 and 3.5 gives 4. The
// limit applies to the rounded number, so 2147483647.4 passes and 2147483647.5 raises. The test is
// negated because NaN fails every comparison and must raise too.
std::int32_t RoundToLong(double d) {
    const double r = std::nearbyint(d);
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) Raise(ErrOverflow);
    return static_cast<std::int32_t>(r);
}

std::int16_t RoundToInteger(double d) {
    const double r = std::nearbyint(d);
    if (!(r >= -32768.0 && r <= 32767.0)) Raise(ErrOverflow);
    return static_cast<std::int16_t>(r);
}

// ---- Value ----------------------------------------------------------------------

Value Value::MakeArray(std::vector<Value> items, std::int32_t lbound) {
    Array a;
    a.lbound = lbound;
    a.items = std::move(items);
    return Value(std::move(a));
}

bool Value::IsNumber() const {
    switch (Type()) {
    case VType::Boolean:
    case VType::Integer:
    case VType::Long:
    case VType::Decimal:
    case VType::Double: return true;
    default: return false;
    }
}

QString Value::TypeName() const {
    switch (Type()) {
    case VType::Empty: return QStringLiteral("Empty");
    case VType::Null: return QStringLiteral("Null");
    case VType::Boolean: return QStringLiteral("Boolean");
    case VType::Integer: return QStringLiteral("Integer");
    case VType::Long: return QStringLiteral("Long");
    case VType::Decimal: return QStringLiteral("Decimal");
    case VType::Double: return QStringLiteral("Double");
    case VType::Date: return QStringLiteral("Date");
    case VType::String: return QStringLiteral("String");
    case VType::Object: {
        const ObjectRef& o = ObjectRefValue();
        return o ? o->TypeName() : QStringLiteral("Nothing");
    }
    case VType::Array: return QStringLiteral("Variant()");
    }
    return {};
}

QString Value::ToText() const {
    switch (Type()) {
    case VType::Empty: return {};
    case VType::Null: Raise(ErrInvalidNull);
    case VType::Boolean: return BoolRef() ? QStringLiteral("True") : QStringLiteral("False");
    case VType::Integer: return QString::number(IntegerRef());
    case VType::Long: return QString::number(LongRef());
    case VType::Decimal: return DecimalRef().ToString();
    case VType::Double: return DoubleToText(DoubleRef());
    case VType::Date: return DateToText(DateRef());
    case VType::String: return StringRef();
    case VType::Object: if (!ObjectRefValue()) Raise(ErrObjectNotSet); break;
    case VType::Array: break;
    }
    Raise(ErrTypeMismatch);
}

// The other numeric conversions send here the kinds they do not handle themselves, so their errors
// for Null, for objects and for arrays come from this switch.
double Value::ToDouble() const {
    switch (Type()) {
    case VType::Empty: return 0;
    case VType::Null: Raise(ErrInvalidNull);
    // True is -1, and the Boolean branches of ToLong, ToInteger and ToDecimal must agree with it.
    case VType::Boolean: return BoolRef() ? -1 : 0;
    case VType::Integer: return IntegerRef();
    case VType::Long: return LongRef();
    case VType::Decimal: return DecimalRef().ToDouble();
    case VType::Double: return DoubleRef();
    case VType::Date: return DateRef().serial;
    case VType::String: return TextToDouble(StringRef());
    case VType::Object: if (!ObjectRefValue()) Raise(ErrObjectNotSet); break;
    case VType::Array: break;
    }
    Raise(ErrTypeMismatch);
}

std::int32_t Value::ToLong() const {
    switch (Type()) {
    case VType::Boolean: return BoolRef() ? -1 : 0;
    case VType::Integer: return IntegerRef();
    case VType::Long: return LongRef();
    case VType::Decimal: {
        const i128 r = DecimalRef().RoundToInteger();
        if (r < INT32_MIN || r > INT32_MAX) Raise(ErrOverflow);
        return static_cast<std::int32_t>(r);
    }
    default: return RoundToLong(ToDouble());
    }
}

std::int16_t Value::ToInteger() const {
    switch (Type()) {
    case VType::Boolean: return BoolRef() ? -1 : 0;
    case VType::Integer: return IntegerRef();
    case VType::Long:
        if (LongRef() < INT16_MIN || LongRef() > INT16_MAX) Raise(ErrOverflow);
        return static_cast<std::int16_t>(LongRef());
    case VType::Decimal: {
        const i128 r = DecimalRef().RoundToInteger();
        if (r < INT16_MIN || r > INT16_MAX) Raise(ErrOverflow);
        return static_cast<std::int16_t>(r);
    }
    default: return RoundToInteger(ToDouble());
    }
}

bool Value::ToBoolean() const {
    switch (Type()) {
    case VType::Boolean: return BoolRef();
    case VType::Decimal: return !DecimalRef().IsZero();
    case VType::String: {
        // Text other than the two words must be a number, so "0" is false, "-2" is true and
        // "maybe" raises a type mismatch.
        const QStringView s = Trimmed(StringRef());
        if (s.compare(u"True", Qt::CaseInsensitive) == 0) return true;
        if (s.compare(u"False", Qt::CaseInsensitive) == 0) return false;
        return TextToDouble(s) != 0;
    }
    default: return ToDouble() != 0;
    }
}

float Value::ToSingle() const {
    const double d = ToDouble();
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) Raise(ErrOverflow);
    return static_cast<float>(d);
}

Decimal Value::ToDecimal() const {
    switch (Type()) {
    case VType::Empty: return Decimal{};
    case VType::Boolean: return Decimal::FromInt(BoolRef() ? -1 : 0);
    case VType::Integer: return Decimal::FromInt(IntegerRef());
    case VType::Long: return Decimal::FromInt(LongRef());
    case VType::Decimal: return DecimalRef();
    case VType::String: {
        std::int64_t hex = 0;
        if (ParseHexOct(StringRef(), hex)) return Decimal::FromInt(hex);
        return Decimal::Parse(StringRef());
    }
    default: return Decimal::FromDouble(ToDouble());
    }
}

Date Value::ToDate() const {
    switch (Type()) {
    case VType::Date: return DateRef();
    case VType::String: {
        Date d;
        if (ParseDateText(StringRef(), d)) return d;
        // a number in text is a serial, as any number is
        const double serial = TextToDouble(StringRef());
        if (serial < -657434.0 || serial >= 2958466.0) Raise(ErrOverflow);
        return Date{serial};
    }
    default: {
        const double serial = ToDouble();
        // Same range as for text, but negated so that a NaN held in a Double raises as well. The
        // upper limit is excluded, which leaves day 2958465 its full time of day.
        if (!(serial >= -657434.0 && serial < 2958466.0)) Raise(ErrOverflow);
        return Date{serial};
    }
    }
}

const Array& Value::ArrayRef() const {
    if (const auto* a = std::get_if<std::shared_ptr<Array>>(&v_)) return **a;
    Raise(ErrTypeMismatch);
}

std::int32_t Value::LBound() const { return ArrayRef().lbound; }

std::int32_t Value::UBound() const {
    const Array& a = ArrayRef();
    // With lbound 1 and three items this is 3.
    return a.lbound + static_cast<std::int32_t>(a.items.size()) - 1;
}

const Value& Value::At(std::int32_t index) const {
    const Array& a = ArrayRef();
    // Widened first, because the subtraction can leave 32 bits: index 2147483647 with lbound -1 is
    // offset 2147483648.
    const std::int64_t i = static_cast<std::int64_t>(index) - a.lbound;
    if (i < 0 || i >= static_cast<std::int64_t>(a.items.size())) Raise(ErrSubscript);
    return a.items[static_cast<size_t>(i)];
}

// On a non-const value this overload is chosen even for reading, so a read can trigger the copy
// too. Finish with the reference before copying the value: the copy shares the array, and a later
// write through the old reference would show in both.
Value& Value::At(std::int32_t index) {
    auto* p = std::get_if<std::shared_ptr<Array>>(&v_);
    if (!p) Raise(ErrTypeMismatch);
    // The copy is one level deep: nested arrays stay shared until written through their own At,
    // and object elements still refer to the same objects. It precedes the index check, so even a
    // failing call leaves this value with its own array.
    if (p->use_count() > 1) *p = std::make_shared<Array>(**p);
    Array& a = **p;
    const std::int64_t i = static_cast<std::int64_t>(index) - a.lbound;
    if (i < 0 || i >= static_cast<std::int64_t>(a.items.size())) Raise(ErrSubscript);
    return a.items[static_cast<size_t>(i)];
}

bool Identical(const Value& a, const Value& b) {
    // Kinds are not converted, so an Integer 1 and a Long 1 are not identical.
    if (a.Type() != b.Type()) return false;
    switch (a.Type()) {
    case VType::Empty:
    case VType::Null: return true;
    case VType::Boolean: return a.BoolRef() == b.BoolRef();
    case VType::Integer: return a.IntegerRef() == b.IntegerRef();
    case VType::Long: return a.LongRef() == b.LongRef();
    case VType::Decimal: return a.DecimalRef().Identical(b.DecimalRef());
    case VType::Double: return a.DoubleRef() == b.DoubleRef();
    case VType::Date: return a.DateRef().serial == b.DateRef().serial;
    case VType::String: return a.StringRef() == b.StringRef();
    case VType::Object: return a.ObjectRefValue() == b.ObjectRefValue();
    case VType::Array: {
        const Array& x = a.ArrayRef();
        const Array& y = b.ArrayRef();
        if (x.lbound != y.lbound || x.items.size() != y.items.size()) return false;
        for (size_t i = 0; i < x.items.size(); ++i)
            if (!Identical(x.items[i], y.items[i])) return false;
        return true;
    }
    }
    return false;
}

}  // namespace rt
