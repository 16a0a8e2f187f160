// modTrace: the one writer of the service's log (daily log file and the
// outside trace viewer).
#pragma once

#include <QString>
#include <QStringList>
#include <initializer_list>

namespace modTrace {

// One field of a trace line, turned into text the way the Windows form runtime
// does (Booleans as True/False). An array field contributes its elements.
struct Field {
    QString text;
    QStringList items;
    bool isArray = false;

    Field(const QString& s) : text(s) {}
    Field(const char* s) : text(QString::fromUtf8(s)) {}
    Field(bool b) : text(b ? QStringLiteral("True") : QStringLiteral("False")) {}
    Field(int v) : text(QString::number(v)) {}
    Field(long v) : text(QString::number(v)) {}
    Field(long long v) : text(QString::number(v)) {}
    Field(unsigned v) : text(QString::number(v)) {}
    Field(double v);
    static Field Array(const QStringList& items) {
        Field f(QString{});
        f.items = items;
        f.isArray = true;
        f.text = items.join('\t');
        return f;
    }
};

// Writes one line: time stamp, TAB, revision, TAB, the fields joined by TAB.
void Trace(std::initializer_list<Field> fields);
inline void Trace(const QString& text) { Trace({Field(text)}); }

// A text from outside (a client's line, say) as a trace line shows it: at
// most kClippedChars characters, a longer one cut there with its full
// length noted, so one long line cannot swell the log.
inline constexpr qsizetype kClippedChars = 4096;
QString Clipped(const QString& text);

// The program revision number written in every line.
int Revision();

// The text of one log line without its CR LF (for tests and the viewer).
QString FormatLine(std::initializer_list<Field> fields);

}  // namespace modTrace
