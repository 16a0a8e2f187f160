// The log as the tests read it: the text of every line after its time stamp
// and revision fields, decoded from the Chinese code page.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include "platform/core/codec.h"
#include "service/host/mmain.h"

// The bytes of the log at `path` (the open log when not given); empty when
// the file cannot be read.
inline QByteArray LogFileBytes(const QString& path = MMain::LogFilePath) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The texts of the CR LF lines of log bytes; a line without the two
// leading fields is kept whole.
inline QStringList LogTextsOf(const QByteArray& bytes) {
    QStringList out;
    for (const QString& line : plat::FromAnsi(bytes).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        qsizetype a = line.indexOf('\t');
        qsizetype b = a < 0 ? -1 : line.indexOf('\t', a + 1);
        out << (b < 0 ? line : line.mid(b + 1));
    }
    return out;
}

// The texts of the lines of the log at `path` (the open log when not given).
inline QStringList LogLineTexts(const QString& path = MMain::LogFilePath) { return LogTextsOf(LogFileBytes(path)); }
