// Enc64: UTF-8 bytes of a text and the Base64 text of bytes (RFC 4648
// alphabet, "=" padding, no line breaks), for the Base64 fields of the
// client notifications.
#pragma once

#include <QByteArray>
#include <QString>

namespace Enc64 {

// The UTF-8 encoding of the text, without a terminating zero; a lone
// surrogate becomes U+FFFD. The empty text raises error 9: it has no bytes.
QByteArray StringToUtf8(const QString& text);

// The Base64 text of the bytes; the empty text for no bytes. Never raises.
QString Base64Encode(const QByteArray& bytes);

// The bytes of a Base64 text in the form Base64Encode writes (length a
// multiple of four, "=" only as the last one or two characters, nothing
// outside the alphabet); false and no bytes for anything else.
bool Base64Decode(const QString& text, QByteArray& bytes);

}  // namespace Enc64
