// Value: the tagged value every class and module of the service passes
// around (dictionary keys and items, JSON values, table cells), with the
// run-time's conversions between its kinds.
#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "platform/core/winmsg.h"
#include "service/foundation/decimal.h"
#include "service/foundation/errors.h"

namespace rt {

class Value;

// Kinds, in the order of the run-time's type numbers.
enum class VType : std::uint8_t {
    Empty,
    Null,
    Boolean,
    Integer,  // 16-bit
    Long,     // 32-bit
    Decimal,
    Double,
    Date,
    String,
    Object,
    Array,
};

struct EmptyValue {};
struct NullValue {};

// A date and time: days since 1899-12-30 00:00, the fraction being the time
// of day. For days before 1899-12-30 the fraction still counts forward from
// that day's midnight (-1.25 is 1899-12-29 06:00).
struct Date {
    double serial = 0;

    static Date FromLocalTime(const plat::LocalTime& t);
    static Date FromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
    // Rounded to the millisecond.
    plat::LocalTime ToLocalTime() const;
};

// Base of every class whose instances values refer to (Dictionary,
// Collection, ...). Object values are references: copying a Value copies
// the reference, and two references are the same object by identity.
class Object {
public:
    virtual ~Object() = default;
    // The class name, as the run-time's TypeName gives it.
    virtual QString TypeName() const { return QStringLiteral("Object"); }
};
using ObjectRef = std::shared_ptr<Object>;

// An array value: elements from a lower bound on (0 unless said). An array
// with no elements has upper bound lbound - 1.
struct Array {
    std::int32_t lbound = 0;
    std::vector<Value> items;
};

class Value {
public:
    Value() = default;
    Value(bool b) : v_(b) {}
    Value(std::int16_t i) : v_(i) {}
    Value(std::int32_t i) : v_(i) {}
    Value(double d) : v_(d) {}
    Value(const Decimal& d) : v_(d) {}
    Value(Date d) : v_(d) {}
    Value(const QString& s) : v_(s) {}
    Value(QString&& s) : v_(std::move(s)) {}
    Value(const char* s) : v_(QString::fromUtf8(s)) {}
    Value(QStringView s) : v_(s.toString()) {}
    Value(ObjectRef o) : v_(std::move(o)) {}
    template <class T, class = std::enable_if_t<std::is_base_of_v<Object, T>>>
    Value(std::shared_ptr<T> o) : v_(ObjectRef(std::move(o))) {}
    Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
    Value(NullValue) : v_(NullValue{}) {}

    static Value Null() { return Value(NullValue{}); }
    // A 0-based (or `lbound`-based) array of the given elements.
    static Value MakeArray(std::vector<Value> items, std::int32_t lbound = 0);

    VType Type() const { return static_cast<VType>(v_.index()); }
    bool IsEmpty() const { return Type() == VType::Empty; }
    bool IsNull() const { return Type() == VType::Null; }
    bool IsObject() const { return Type() == VType::Object; }
    bool IsArray() const { return Type() == VType::Array; }
    bool IsString() const { return Type() == VType::String; }
    // Boolean, Integer, Long, Decimal, Double (not Date, not numeric text).
    bool IsNumber() const;
    // The run-time's TypeName: "Empty", "Null", "Boolean", "Integer", "Long",
    // "Decimal", "Double", "Date", "String", the object's class name (or
    // "Nothing"), and "Variant()" for arrays.
    QString TypeName() const;

    // Stored contents without conversion (the kind must match; checked by
    // assertion only).
    bool BoolRef() const { return std::get<bool>(v_); }
    std::int16_t IntegerRef() const { return std::get<std::int16_t>(v_); }
    std::int32_t LongRef() const { return std::get<std::int32_t>(v_); }
    const Decimal& DecimalRef() const { return std::get<Decimal>(v_); }
    double DoubleRef() const { return std::get<double>(v_); }
    Date DateRef() const { return std::get<Date>(v_); }
    const QString& StringRef() const { return std::get<QString>(v_); }
    const ObjectRef& ObjectRefValue() const { return std::get<ObjectRef>(v_); }

    // The object of an object value cast to T; null when this is not an
    // object value or the object is not a T.
    template <class T>
    std::shared_ptr<T> As() const {
        if (const auto* o = std::get_if<ObjectRef>(&v_)) return std::dynamic_pointer_cast<T>(*o);
        return nullptr;
    }

    // ---- conversions (raise VbError: 13 type mismatch, 6 overflow, 94 Null,
    // 91 for the reference to no object)
    // Text as the run-time prints values: Empty "", Booleans "True"/"False",
    // numbers in their shortest decimal form (Double with 15 significant
    // digits, "E+nn"/"E-nn" beyond that), dates as "yyyy/M/d H:mm:ss" (the
    // date alone at midnight, the time alone on day 0).
    QString ToText() const;
    std::int32_t ToLong() const;      // nearest, halves to even; error 6 outside 32 bits
    std::int16_t ToInteger() const;   // nearest, halves to even; error 6 outside 16 bits
    bool ToBoolean() const;           // numbers: non-zero; text: True/False any case or a number
    float ToSingle() const;
    double ToDouble() const;
    Decimal ToDecimal() const;
    Date ToDate() const;

    // ---- arrays (error 13 when not an array, 9 for an index out of bounds)
    std::int32_t LBound() const;
    std::int32_t UBound() const;
    const Value& At(std::int32_t index) const;
    Value& At(std::int32_t index);  // the array is copied first when shared
    const Array& ArrayRef() const;

    // Same kind and same contents; objects by identity; arrays element-wise.
    friend bool Identical(const Value& a, const Value& b);

private:
    using Storage = std::variant<EmptyValue, NullValue, bool, std::int16_t, std::int32_t, Decimal, double, Date,
                                 QString, ObjectRef, std::shared_ptr<Array>>;
    Storage v_;
};

bool Identical(const Value& a, const Value& b);

// ---- the conversions as free functions, for callers that convert text -----
// The run-time's text-to-number rule (ParseNumberText) plus "&H" hex and
// "&O" octal forms; error 13 when the text is no number, 6 when it is too
// large for a Double.
double TextToDouble(QStringView text);
// Double to text with 15 significant digits ("0.1", "1E+15", "1.5E-07").
QString DoubleToText(double d);
// Single to text with 7 significant digits.
QString SingleToText(float f);
QString DateToText(Date d);
// Nearest integer, halves to even, error 6 outside 32 / 16 bits.
std::int32_t RoundToLong(double d);
std::int16_t RoundToInteger(double d);

}  // namespace rt
