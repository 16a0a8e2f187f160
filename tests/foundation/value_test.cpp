/*
 * Checks the variant value type and the decimal, date, array and error types it works with,
 * following Visual Basic's rules for text, conversion and rounding. Tables pair an input with its
 * expected text or number, and failing conversions run through ErrorOf, which yields the error
 * number to compare. Three numbers recur: 6 for a result out of range, 13 for a value of the wrong
 * kind and 94 for Null.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "service/foundation/collection.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/value.h"
#include "tests/foundation/test_util.h"

using rt::Date;
using rt::Decimal;
using rt::Value;
using rt::VType;

namespace {

// Parsing from text keeps the written scale, so "1.50" and "1.5" can be told apart, which a double
// could not do.
Value Dec(const char* s) { return Value(Decimal::Parse(QString::fromLatin1(s))); }

TEST(ValueText, EveryKindPrintsAsTheRunTimePrintsIt) {
    struct Case {
        Value v;
        const char* text;
    } cases[] = {
        {Value(), ""},
        {Value(true), "True"},
        {Value(false), "False"},
        {Value(std::int16_t(-5)), "-5"},
        {Value(2147483647), "2147483647"},
        {Dec("1.50"), "1.5"},
        {Dec("-0.000"), "0"},
        {Dec("0.05"), "0.05"},
        {Dec("-12.340"), "-12.34"},
        {Dec("100"), "100"},
        {Dec("79228162514264337593543950335"), "79228162514264337593543950335"},
        {Dec("1e-28"), "0.0000000000000000000000000001"},
        {Value(0.1), "0.1"},
        {Value(-2.5), "-2.5"},
        {Value(1.0 / 3), "0.333333333333333"},
        {Value(123456789012345.0), "123456789012345"},
        {Value(1e15), "1E+15"},
        {Value(1234567890123456.0), "1.23456789012346E+15"},
        {Value(1.5e-7), "1.5E-07"},
        {Value(1e100), "1E+100"},
        {Value(0.1 + 0.2), "0.3"},
        {Value(-0.0), "0"},
        {Value(Date::FromParts(2024, 1, 5, 9, 3, 7)), "2024/1/5 9:03:07"},
        {Value(Date::FromParts(2024, 12, 25)), "2024/12/25"},
        {Value(Date{0.5}), "12:00:00"},
        {Value(Date{-1.25}), "1899/12/29 6:00:00"},
        {Value(Date{0}), "1899/12/30"},
        {Value(QStringLiteral("abc")), "abc"},
    };
    // Doubles print with at most 15 significant digits, so 0.1 + 0.2 shows as 0.3, and the
    // exponent form starts at 1E+15. Dates leave out a midnight time, and day 0 is left out when
    // there is a time: 0.5 is just 12:00:00.
    for (const Case& c : cases) EXPECT_EQ(c.v.ToText(), QString::fromUtf8(c.text)) << c.text;
}

TEST(ValueText, NullObjectsAndArraysHaveNoText) {
    EXPECT_EQ(ErrorOf([] { (void)Value::Null().ToText(); }), 94);
    // A live object without a text form is a type mismatch, while an object reference that holds
    // nothing is error 91 below.
    EXPECT_EQ(ErrorOf([] { (void)Value(std::make_shared<Dictionary>()).ToText(); }), 13);
    EXPECT_EQ(ErrorOf([] { (void)Value::MakeArray({Value(1)}).ToText(); }), 13);
    EXPECT_EQ(ErrorOf([] { (void)Value(rt::ObjectRef()).ToText(); }), 91);
    EXPECT_EQ(ErrorOf([] { (void)Value(rt::ObjectRef()).ToLong(); }), 91);
}

TEST(ValueConvert, WholeNumbersRoundHalvesToEven) {
    struct Case {
        Value v;
        std::int32_t expected;
    } cases[] = {
        {Value(0.5), 0},   {Value(1.5), 2},   {Value(2.5), 2},     {Value(3.5), 4},     {Value(-2.5), -2},
        {Value(-3.5), -4}, {Value(2.4999), 2}, {Value(2.5001), 3}, {Dec("2.5"), 2},     {Dec("3.5"), 4},
        {Dec("-0.5"), 0},  {Dec("7.50000000000000000000000001"), 8}, {Value("2.5"), 2}, {Value(" 12 "), 12},
        {Value("1e3"), 1000}, {Value("&H10"), 16}, {Value("&Hff"), 255}, {Value("&HAb"), 171}, {Value("5-"), -5}, {Value(true), -1},   {Value(false), 0},
        {Value("&10"), 8}, {Value("&O17"), 15}, {Value(), 0},      {Value(std::int16_t(-7)), -7}, {Value(Date{1.5}), 2},
        {Value(-2147483648.5), -2147483647 - 1},
    };
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, but the decimal just above 7.5
    // gives 8. In text, &H marks hex, & or &O octal, and a sign may follow the digits. The last
    // row rounds to -2^31, which fits, so the range is tested after rounding.
    for (const Case& c : cases) EXPECT_EQ(c.v.ToLong(), c.expected) << c.v.TypeName().toStdString() << " "
                                                                    << c.v.ToText().toStdString();
    // 32766.5 goes down to the even 32766 and fits; 32767.5 in the next test goes up to 32768 and
    // overflows.
    EXPECT_EQ(Value(32766.5).ToInteger(), 32766);
    EXPECT_EQ(Value(-32768.5).ToInteger(), -32768);
    EXPECT_EQ(Value("-3.5").ToInteger(), -4);
}

TEST(ValueConvert, OverflowTypeMismatchAndNullAreTheirErrors) {
    struct Case {
        std::function<void()> fn;
        int error;
        const char* what;
    } cases[] = {
        {[] { (void)Value(2147483647.5).ToLong(); }, 6, "rounds to 2^31"},
        {[] { (void)Value("2147483648").ToLong(); }, 6, "text beyond 32 bits"},
        {[] { (void)Dec("1e20").ToLong(); }, 6, "decimal beyond 32 bits"},
        {[] { (void)Value(std::nan("")).ToLong(); }, 6, "NaN"},
        {[] { (void)Value(32767.5).ToInteger(); }, 6, "rounds to 2^15"},
        {[] { (void)Value(40000).ToInteger(); }, 6, "Long beyond 16 bits"},
        {[] { (void)Value(1e39).ToSingle(); }, 6, "beyond Single"},
        {[] { (void)Value("1e30").ToDecimal(); }, 6, "beyond Decimal"},
        {[] { (void)Value("1e400").ToDouble(); }, 6, "beyond Double"},
        {[] { (void)Value("abc").ToLong(); }, 13, "letters"},
        {[] { (void)Value("").ToLong(); }, 13, "empty text"},
        {[] { (void)Value("1-2").ToDecimal(); }, 13, "sign inside"},
        {[] { (void)Value("--1").ToDouble(); }, 13, "two signs"},
        {[] { (void)Value("-1-").ToDouble(); }, 13, "sign both sides"},
        {[] { (void)Value("1.2.3").ToDouble(); }, 13, "two points"},
        {[] { (void)Value(".").ToDouble(); }, 13, "point alone"},
        {[] { (void)Value("e5").ToDouble(); }, 13, "exponent alone"},
        {[] { (void)Value("x").ToBoolean(); }, 13, "no Boolean text"},
        {[] { (void)Value(std::make_shared<Dictionary>()).ToLong(); }, 13, "object"},
        {[] { (void)Value::MakeArray({}).ToDouble(); }, 13, "array"},
        {[] { (void)Value::Null().ToLong(); }, 94, "Null to Long"},
        {[] { (void)Value::Null().ToBoolean(); }, 94, "Null to Boolean"},
    };
    // Text that is no number at all gives 13, whereas a well-formed number too large for the
    // target gives 6.
    for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.fn), c.error) << c.what;
    // 3.4e38 lies just below the largest float. Neighbouring floats are about 2e31 apart there, so
    // the tolerance is a few steps wide.
    EXPECT_NEAR(Value(3.4e38).ToSingle(), 3.4e38f, 1e32);
}

TEST(ValueConvert, BooleansFromTextAndNumbers) {
    struct Case {
        Value v;
        bool expected;
    } cases[] = {
        {Value("true"), true}, {Value("FALSE"), false}, {Value(" True "), true}, {Value("0"), false},
        {Value("2"), true},    {Value("-0.0"), false},  {Value(Dec("0.000")), false}, {Value(0.001), true},
        {Value(), false},      {Value(std::int16_t(1)), true},
    };
    // The words are matched without regard to case or outer blanks; other text is read as a
    // number. 0.001 is True, so the value is compared with zero and not rounded to a whole number
    // first.
    for (const Case& c : cases) EXPECT_EQ(c.v.ToBoolean(), c.expected) << c.v.ToText().toStdString();
}

TEST(Decimals, TextIsReadExactlyAndRoundedOnlyBeyondTheScale) {
    struct Case {
        const char* in;
        const char* out;
        // Digits kept after the point, 28 at most. It counts trailing zeros that the text drops:
        // 007.10 prints as 7.1 with scale 2, and 1.5E-3 has 1 + 3 = 4.
        int scale;
    } cases[] = {
        {"1e5", "100000", 0},
        {"1E+2", "100", 0},
        {"1.5E-3", "0.0015", 4},
        {"+7", "7", 0},
        {"7+", "7", 0},
        {"1.", "1", 0},
        {".25", "0.25", 2},
        {"1e", "1", 0},
        {"007.10", "7.1", 2},
        {"12345678901234567890123", "12345678901234567890123", 0},
        {"0.1234567890123456789012345678901", "0.1234567890123456789012345679", 28},
        {"7.9228162514264337593543950335", "7.9228162514264337593543950335", 28},
        {"1.00000000000000000000000000005", "1", 28},   // half, to even
        {"1.00000000000000000000000000015", "1.0000000000000000000000000002", 28},
        {"0.00000000000000000000000000015", "0.0000000000000000000000000002", 28},
        {"0.000000000000000000000000000025", "0", 28},
        {"1e-30", "0", 28},
        {"79228162514264337593543950335", "79228162514264337593543950335", 0},
        {"7922816251426433759354395033.56", "7922816251426433759354395034", 0},
        {"-0", "0", 0},
    };
    for (const Case& c : cases) {
        Decimal d;
        // TryParse returns an error number, 0 for success, instead of raising it.
        ASSERT_EQ(Decimal::TryParse(QString::fromLatin1(c.in), d), 0) << c.in;
        // The digits must also fit in 96 bits. For 7922816251426433759354395033.56, one decimal
        // would need the digits 79228162514264337593543950336, one more than the maximum, so it
        // rounds to a whole number with scale 0.
        EXPECT_EQ(d.ToString(), QString::fromLatin1(c.out)) << c.in;
        EXPECT_EQ(d.Scale(), c.scale) << c.in;
    }
    Decimal d;
    // This is 2^96, one more than the largest decimal.
    EXPECT_EQ(Decimal::TryParse(u"79228162514264337593543950336", d), 6);
    EXPECT_EQ(Decimal::TryParse(u"1e29", d), 6);
    EXPECT_EQ(Decimal::TryParse(u"1e999999999999", d), 6);
    // Zero stays zero whatever the exponent, and a value too small to hold becomes zero; neither
    // is an error, unlike the huge positive exponent above.
    EXPECT_EQ(Decimal::TryParse(u"0e999999999999", d), 0);
    EXPECT_EQ(Decimal::TryParse(u"1e-999999999999", d), 0);
    EXPECT_TRUE(d.IsZero());
}

TEST(Decimals, CompareRoundAndConvert) {
    EXPECT_EQ(Decimal::Parse(u"1.50"), Decimal::Parse(u"1.5"));
    // Equality looks at the value, while Identical also requires the same scale.
    EXPECT_FALSE(Decimal::Parse(u"1.50").Identical(Decimal::Parse(u"1.5")));
    EXPECT_LT(Decimal::Parse(u"-2").Compare(Decimal::Parse(u"1")), 0);
    EXPECT_GT(Decimal::Parse(u"-1").Compare(Decimal::Parse(u"-1.0001")), 0);
    // Bringing both to one scale would multiply the largest value by ten and pass 96 bits, so the
    // comparison must cope with more than that width.
    EXPECT_GT(Decimal::Parse(u"79228162514264337593543950335").Compare(Decimal::Parse(u"7.9")), 0);
    EXPECT_EQ(Decimal::Parse(u"0").Compare(Decimal::Parse(u"-0.00")), 0);
    // Halves go to the even neighbour on both sides of zero: -7.5 to -8, and 6.5 to 6.
    EXPECT_EQ(static_cast<long long>(Decimal::Parse(u"-7.5").RoundToInteger()), -8);
    EXPECT_EQ(static_cast<long long>(Decimal::Parse(u"6.5").RoundToInteger()), 6);
    EXPECT_DOUBLE_EQ(Decimal::Parse(u"0.1").ToDouble(), 0.1);
    EXPECT_DOUBLE_EQ(Decimal::Parse(u"-123.456").ToDouble(), -123.456);
    // The decimal takes the short form 0.1, not the longer binary value that the double really
    // holds.
    EXPECT_EQ(Decimal::FromDouble(0.1).ToString(), QStringLiteral("0.1"));
    EXPECT_EQ(Decimal::FromDouble(-2.5e-5).ToString(), QStringLiteral("-0.000025"));
    EXPECT_EQ(ErrorOf([] { (void)Decimal::FromDouble(1e30); }), 6);
    // The digits end at 2^96 - 1 and the scale at 28; one step beyond either is an overflow.
    EXPECT_EQ(ErrorOf([] { (void)Decimal::FromParts(static_cast<rt::u128>(1) << 96, 0, false); }), 6);
    EXPECT_EQ(ErrorOf([] { (void)Decimal::FromParts(1, 29, false); }), 6);
}

TEST(Dates, LocalTimesRoundTripAndTextDatesParse) {
    // A leap day with milliseconds: the time passes through a fraction of a day held in a double
    // and must come back without losing a second or a millisecond.
    const plat::LocalTime t{2024, 2, 29, 23, 59, 58, 250};
    const plat::LocalTime back = Date::FromLocalTime(t).ToLocalTime();
    EXPECT_EQ(back.year, 2024);
    EXPECT_EQ(back.month, 2);
    EXPECT_EQ(back.day, 29);
    EXPECT_EQ(back.hour, 23);
    EXPECT_EQ(back.second, 58);
    EXPECT_EQ(back.millisecond, 250);
    // Before day 0 the whole part is the day and the fraction still counts forward from midnight:
    // day -1 at 6:00 is -1.25, not -0.75.
    EXPECT_DOUBLE_EQ(Date::FromParts(1899, 12, 29, 6).serial, -1.25);
    // Day 0 is 1899-12-30, which makes the first day of 1900 number 2.
    EXPECT_DOUBLE_EQ(Date::FromParts(1900, 1, 1).serial, 2);
    EXPECT_EQ(Value("2024-01-05 09:03:07").ToDate().serial, Date::FromParts(2024, 1, 5, 9, 3, 7).serial);
    EXPECT_EQ(Value("2024/1/5").ToDate().serial, Date::FromParts(2024, 1, 5).serial);
    // A time without a date falls on day 0, so noon is 0.5.
    EXPECT_DOUBLE_EQ(Value("12:00").ToDate().serial, 0.5);
    // A day that does not exist is refused rather than carried over into March.
    EXPECT_EQ(ErrorOf([] { (void)Value("2023-02-30").ToDate(); }), 13);
    EXPECT_EQ(ErrorOf([] { (void)Value("yesterday").ToDate(); }), 13);
    // The number itself is valid but lies beyond the last possible date, hence 6 and not 13.
    EXPECT_EQ(ErrorOf([] { (void)Value(1e9).ToDate(); }), 6);
    // 23:59:59.6 is shown as the next day's midnight, as the whole second it rounds to
    EXPECT_EQ(Value(Date::FromLocalTime({2024, 1, 5, 23, 59, 59, 600})).ToText(), QStringLiteral("2024/1/6"));
}

TEST(Arrays, BoundsCopiesAndErrors) {
    Value empty = Value::MakeArray({});
    EXPECT_EQ(empty.LBound(), 0);
    // The upper bound of an empty array is one below its lower bound, so a loop between the two
    // runs zero times.
    EXPECT_EQ(empty.UBound(), -1);
    EXPECT_EQ(ErrorOf([&] { (void)empty.At(0); }), 9);

    Value a = Value::MakeArray({Value(1), Value("x")});
    Value b = a;  // arrays are values: changing the copy leaves the original
    // At gives access to the element itself, so this assignment would show in a too if the two
    // shared storage.
    b.At(0) = Value(2);
    EXPECT_EQ(a.At(0).ToLong(), 1);
    EXPECT_EQ(b.At(0).ToLong(), 2);
    EXPECT_EQ(a.UBound(), 1);
    EXPECT_EQ(ErrorOf([&] { (void)a.At(2); }), 9);
    EXPECT_EQ(ErrorOf([] { (void)Value(1).UBound(); }), 13);
    // The second argument is the lower bound: the single element sits at index 1, and index 0 is
    // out of range.
    Value based = Value::MakeArray({Value(7)}, 1);
    EXPECT_EQ(based.At(1).ToLong(), 7);
    EXPECT_EQ(ErrorOf([&] { (void)based.At(0); }), 9);
}

TEST(Values, KindsTypeNamesAndIdentity) {
    auto d = std::make_shared<Dictionary>();
    Value ref(d);
    EXPECT_EQ(ref.Type(), VType::Object);
    EXPECT_EQ(ref.As<Dictionary>(), d);
    // Asking for another class gives a null pointer, not an error, which lets callers probe for a
    // type.
    EXPECT_EQ(ref.As<rt::Collection>(), nullptr);
    EXPECT_EQ(ref.TypeName(), QStringLiteral("Dictionary"));
    EXPECT_EQ(Value(rt::ObjectRef()).TypeName(), QStringLiteral("Nothing"));
    EXPECT_EQ(Value(std::int16_t(1)).TypeName(), QStringLiteral("Integer"));
    EXPECT_EQ(Value(1).TypeName(), QStringLiteral("Long"));
    EXPECT_EQ(Dec("1").TypeName(), QStringLiteral("Decimal"));
    EXPECT_EQ(Value::MakeArray({}).TypeName(), QStringLiteral("Variant()"));
    EXPECT_TRUE(Identical(ref, Value(d)));
    // Objects are identical when they are the same instance; two separate empty dictionaries are
    // not.
    EXPECT_FALSE(Identical(ref, Value(std::make_shared<Dictionary>())));
    // The kind counts as well as the value, so a Long 1 and a Double 1 differ, as do decimals of
    // different scale. Arrays, in contrast to objects, are compared by their contents.
    EXPECT_FALSE(Identical(Value(1), Value(1.0)));
    EXPECT_FALSE(Identical(Dec("1.0"), Dec("1")));
    EXPECT_TRUE(Identical(Value::MakeArray({Value(1), Value("a")}), Value::MakeArray({Value(1), Value("a")})));
}

TEST(Errors, CarryNumberAndTheRunTimeDescription) {
    struct Case {
        int number;
        const char* text;
    } cases[] = {
        {5, "Invalid procedure call or argument"},
        {6, "Overflow"},
        {9, "Subscript out of range"},
        {13, "Type mismatch"},
        {94, "Invalid use of Null"},
        {457, "This key is already associated with an element of this collection"},
        {32811, "Application-defined or object-defined error"},
    };
    // Given just a number, the error looks up its description; 32811 gets the general text for
    // application-defined errors.
    for (const Case& c : cases) {
        rt::VbError e(c.number);
        EXPECT_EQ(e.Number(), c.number);
        EXPECT_EQ(e.Description(), QString::fromLatin1(c.text));
    }
    // A description passed in takes the place of the looked-up one, and what() puts the number in
    // front of it.
    rt::VbError own(1001, QStringLiteral("own text"), QStringLiteral("cSomething"));
    EXPECT_EQ(own.Description(), QStringLiteral("own text"));
    EXPECT_EQ(own.Source(), QStringLiteral("cSomething"));
    EXPECT_STREQ(own.what(), "1001: own text");
}

}  // namespace
