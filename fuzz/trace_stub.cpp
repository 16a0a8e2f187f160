// The service's log in the fuzz targets: the parsers under test trace what
// they refuse; here those lines are dropped (the log writer, its files and
// the viewer are not what the targets exercise).
#include "service/host/trace.h"

namespace modTrace {

Field::Field(double v) : text(QString::number(v)) {}

void Trace(std::initializer_list<Field>) {}

QString Clipped(const QString& text) { return text.left(kClippedChars); }

}  // namespace modTrace
