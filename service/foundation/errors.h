// Numbered run-time errors: what class members raise and callers trap.
#pragma once

#include <QString>
#include <exception>

namespace rt {

// The error numbers the service raises and traps.
enum ErrorNumber : int {
    ErrInvalidArgument = 5,    // invalid procedure call or argument
    ErrOverflow = 6,
    ErrOutOfMemory = 7,
    ErrSubscript = 9,          // subscript out of range
    ErrTypeMismatch = 13,
    ErrObjectNotSet = 91,
    ErrInvalidNull = 94,       // invalid use of Null
    ErrNotSupported = 438,     // object doesn't support this property or method
    ErrDuplicateKey = 457,
    ErrAbsentKey = 32811,      // raised by Dictionary.Remove for a key it does not hold
};

// The run-time's own description of an error number; numbers it has no text
// for get "Application-defined or object-defined error".
QString ErrorDescription(int number);

class VbError : public std::exception {
public:
    explicit VbError(int number);
    VbError(int number, QString description, QString source = {});

    int Number() const { return number_; }
    const QString& Description() const { return description_; }
    const QString& Source() const { return source_; }
    const char* what() const noexcept override { return what_.constData(); }

private:
    int number_;
    QString description_;
    QString source_;
    QByteArray what_;
};

// Raises error `number` with the run-time's description.
[[noreturn]] void Raise(int number);

}  // namespace rt
