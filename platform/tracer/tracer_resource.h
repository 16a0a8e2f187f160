// The trace viewer program, carried by the service as its resource.
#pragma once

#include <QByteArray>
#include <QString>

namespace plat::tracer {

// The resource's name, and the viewer's file name in the program folder.
inline QString ResourceName() { return QStringLiteral("TRACER"); }
inline QString ProgramFileName() { return QStringLiteral("Tracer"); }

// The program's bytes (no copy; they live for the whole process).
QByteArray ProgramResource();

}  // namespace plat::tracer
