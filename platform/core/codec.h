// Text conversions: the system ANSI code page and code page 936 are both
// CP936 (GBK). Characters that do not convert become "?", as on
// Windows.
#pragma once

#include <QByteArray>
#include <QString>

namespace plat {

QByteArray ToAnsi(const QString& text);
QString FromAnsi(const QByteArray& bytes);
inline QByteArray ToCp936(const QString& text) { return ToAnsi(text); }
inline QString FromCp936(const QByteArray& bytes) { return FromAnsi(bytes); }

}  // namespace plat
