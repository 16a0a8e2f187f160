/*
 * Builds numbered run-time errors: Raise and the one-argument constructor look up the standard
 * text by number, and both constructors end in the same code, which formats the message for what()
 * once, up front.
 */
#include "service/foundation/errors.h"

#include <cstdio>

namespace rt {

QString ErrorDescription(int number) {
    switch (number) {
    case 5: return QStringLiteral("Invalid procedure call or argument");
    case 6: return QStringLiteral("Overflow");
    case 7: return QStringLiteral("Out of memory");
    case 9: return QStringLiteral("Subscript out of range");
    case 11: return QStringLiteral("Division by zero");
    case 13: return QStringLiteral("Type mismatch");
    case 91: return QStringLiteral("Object variable or With block variable not set");
    case 94: return QStringLiteral("Invalid use of Null");
    case 438: return QStringLiteral("Object doesn't support this property or method");
    case 457: return QStringLiteral("This key is already associated with an element of this collection");
    // Numbers such as 32811 from Dictionary.Remove have no text of their own and end here.
    default: return QStringLiteral("Application-defined or object-defined error");
    }
}

VbError::VbError(int number) : VbError(number, ErrorDescription(number)) {}

VbError::VbError(int number, QString description, QString source)
    : number_(number), description_(std::move(description)), source_(std::move(source)) {
    // "<number>: <description>", written into one buffer of its final size:
    // conversions raise and their callers trap by the thousand.
    char digits[16];
    // Sixteen bytes are enough for a 32-bit number: "-2147483648" is 11 characters and a
    // terminating zero.
    const int n = std::snprintf(digits, sizeof digits, "%d", number_);
    // Reads the member, since the parameter holding the text has been moved from.
    const QByteArray text = description_.toUtf8();
    what_.reserve(n + 2 + text.size());
    what_.append(digits, n).append(": ", 2).append(text);
}

void Raise(int number) { throw VbError(number); }

}  // namespace rt
