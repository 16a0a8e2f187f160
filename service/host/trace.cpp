#include "service/host/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/codec.h"
#include "platform/core/winmsg.h"
#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "service/host/tracer_link.h"

#ifndef VOSTREL_REVISION
#define VOSTREL_REVISION 0
#endif

namespace modTrace {

Field::Field(double v) : text(QString::number(v, 'g', 15)) {}

int Revision() { return VOSTREL_REVISION; }

namespace {

QString two(int v) { return QString::number(v).rightJustified(2, '0'); }

// Formatted again only when the second changes.
QString stamp() {
    thread_local plat::LocalTime last{-1, 0, 0, 0, 0, 0, 0};
    thread_local QString text;
    plat::LocalTime t = plat::Now();
    if (t.second != last.second || t.minute != last.minute || t.hour != last.hour || t.day != last.day ||
        t.month != last.month || t.year != last.year) {
        text = QString::number(t.year).rightJustified(4, '0') + two(t.month) + two(t.day) + ' ' + two(t.hour) +
               two(t.minute) + two(t.second);
        last = t;
    }
    return text;
}

QString joined(std::initializer_list<Field> fields) {
    QString out;
    bool first = true;
    for (const Field& f : fields) {
        if (!first) out += '\t';
        out += f.text;
        first = false;
    }
    return out;
}

// Appends one line to the open daily log in one write, whole or not at all:
// a line that does not fit under a file-size limit or on a full disk is
// left out, never torn. The first failure of each file is reported on
// standard error, as nowhere else is left to report it.
void WriteLogLine(const QByteArray& line) {
    // The file the last failure was told of: one notice per file.
    static QString failedFile;
    if (MFile::AppendWhole(MMain::LogFileNo, line) || failedFile == MMain::LogFilePath) return;
    failedFile = MMain::LogFilePath;
    std::fprintf(stderr, "vostrel: a line of the log %s was left out: %s\n", MMain::LogFilePath.toLocal8Bit().constData(),
                 std::strerror(errno));
}

}  // namespace

QString Clipped(const QString& text) {
    if (text.size() <= kClippedChars) return text;
    return text.left(kClippedChars) + QStringLiteral("... [cut: ") + QString::number(text.size()) +
           QStringLiteral(" characters in all]");
}

QString FormatLine(std::initializer_list<Field> fields) {
    return stamp() + '\t' + QString::number(Revision()) + '\t' + joined(fields);
}

void Trace(std::initializer_list<Field> fields) {
    if (MMain::LogFileNo == 0) MMain::OpenLogFile();
    if (MMain::LogFileNo > 0) {
        QByteArray line = plat::ToAnsi(FormatLine(fields));
        line.append("\r\n", 2);
        WriteLogLine(line);
    }
    if (TracerEnabled()) SendToTracer(fields);
}

}  // namespace modTrace
