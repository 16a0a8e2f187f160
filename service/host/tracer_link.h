// modTrace, the viewer side: the link from the service's log to the
// outside trace viewer (platform/tracer). The viewer is written out of the
// service's resources and started from the main form's log button; once
// linked, every trace line also goes to the viewer as one WM_COPYDATA
// message, answered by the viewer, within 5000 ms.
//
// What was found on Windows as windows with the properties
// WqTracer_TRACEWIN and WqTracer_APPLICATION, this finds as viewer sockets
// in the per-user runtime folder (mode 0700); the "window" values below are
// those sockets' paths, empty for none.
#pragma once

#include <QByteArray>
#include <QString>
#include <initializer_list>

#include "service/host/trace.h"

namespace modTrace {

// ---- state (all off / empty at start) -----------------------------------------
extern bool TracerOutputOn;    // switched on by StartTracer; stays on
extern bool TracerSearched;    // searched since the last StartTracer
extern QString TracerWindow;   // the linked viewer; kept after it closes
extern QString TracerAppWindow;

constexpr int kTracerTimeoutMs = 5000;

// Writes the viewer into the program folder when it is missing, starts one
// more viewer when `request` is not empty, and switches the output on when
// a viewer can be found now.
void StartTracer(const QString& request);
// Brings the first viewer found up in its normal size.
void ShowTracer();
// TracerOutputOn and TracerAvailable.
bool TracerEnabled();
// On the first call after StartTracer, searches the viewer; then whether
// one was found.
bool TracerAvailable();
// Sends the fields of one trace line to the linked viewer; every failure
// (no viewer, a closed one, the time limit) is ignored.
void SendToTracer(std::initializer_list<Field> fields);
// Sends one message made by TracerMessage to the linked viewer, the same way.
void SendTracerMessage(const QByteArray& message);

void FindTracerWindow();
void FindTracerApp();
bool IsTracerWindow(const QString& viewer);
bool IsTracerApp(const QString& viewer);

// The bytes sent for one trace line: the program name, "|@@|", the
// process id (what stands for the program's instance handle), "|@@|", the
// thread id, "|@@|", the local time as yyyymmdd hhnnss, "|@@|", then every
// field (an array field: every element) followed by a TAB, in the ANSI
// code page, with no terminating zero.
QByteArray TracerMessage(std::initializer_list<Field> fields);

// The viewer program is the service's resource "TRACER" of type "CUSTOM".
void RegisterTracerResource();
// Writes the viewer from the resource to `path` (a file name in the program
// folder, or an absolute path) through a temporary file renamed into place;
// false, with a trace line, when it cannot.
bool WriteTracerProgram(const QString& path);

// Tests: everything back to its state at start (and the link closed).
void ResetTracerForTests();

}  // namespace modTrace
