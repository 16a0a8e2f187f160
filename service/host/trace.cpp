#include "service/host/trace.h"

#include "platform/core/codec.h"
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "service/host/trace_queue.h"
#include "service/host/tracer_link.h"

#ifndef VOSTREL_REVISION
#define VOSTREL_REVISION 0
#endif

namespace modTrace {

Field::Field(double v) : text(QString::number(v, 'g', 15)) {}

int Revision() { return VOSTREL_REVISION; }

namespace {

QString two(int v) { return QString::number(v).rightJustified(2, '0'); }

QString stamp() {
    plat::LocalTime t = plat::Now();
    return QString::number(t.year).rightJustified(4, '0') + two(t.month) + two(t.day) + ' ' + two(t.hour) +
           two(t.minute) + two(t.second);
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
    QByteArray line;
    if (MMain::LogFileNo > 0) {
        line = plat::ToAnsi(FormatLine(fields));
        line.append("\r\n", 2);
    }
    QueueLine(line, TracerEnabled() ? TracerMessage(fields) : QByteArray());
}

}  // namespace modTrace
