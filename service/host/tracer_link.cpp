/*
 * Finds a running trace viewer, remembers its socket path in TracerWindow and passes trace lines
 * to it over one link shared by the whole process. StartTracer forgets the last search, may write
 * and launch the viewer, then searches again and turns the output on if one answers. After that a
 * line goes from SendToTracer through TracerMessage, which builds the bytes, to SendTracerMessage,
 * which connects when needed. Sending does not search by itself: TracerAvailable or
 * FindTracerWindow must have filled TracerWindow first.
 */
#include "service/host/tracer_link.h"

#include <QFile>
#include <QProcess>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "platform/tracer/tracer_resource.h"
#include "platform/tracer/tracer_wire.h"
#include "service/host/mmain.h"
#include "service/host/runtime_files.h"

namespace modTrace {

bool TracerOutputOn = false;
bool TracerSearched = false;
QString TracerWindow;
QString TracerAppWindow;

namespace {

// The object is not deleted, so trace calls made while other statics are being destroyed at exit
// still find it.
plat::tracer::Link& link() {
    static plat::tracer::Link* l = new plat::tracer::Link;  // lives for the process
    return *l;
}

// Pads to two digits, 7 to "07", which keeps the stamp at a fixed width.
QString two(int v) { return QString::number(v).rightJustified(2, '0'); }

QString stamp() {
    plat::LocalTime t = plat::Now();
    return QString::number(t.year).rightJustified(4, '0') + two(t.month) + two(t.day) + QLatin1Char(' ') +
           two(t.hour) + two(t.minute) + two(t.second);
}

// The first viewer that answers, oldest first.
QString findViewer(bool (*test)(const QString&)) {
    for (const std::string& v : plat::tracer::ListViewers()) {
        QString path = QString::fromStdString(v);
        if (test(path)) return path;
    }
    return {};
}

// Uses a Link of its own, so probing a viewer leaves the shared one from link() alone.
bool answers(const QString& viewer) {
    plat::tracer::Link probe;
    return probe.Connect(viewer.toStdString());
}

}  // namespace

QByteArray TracerMessage(std::initializer_list<Field> fields) {
    QString text;
    for (const Field& f : fields) {
        // An empty array adds nothing, while an empty text field still adds its TAB. The text "a"
        // followed by the array {"b", "c"} gives a, b and c, each with a TAB behind it.
        if (f.isArray) {
            for (const QString& item : f.items) text += item + QLatin1Char('\t');
        } else {
            text += f.text + QLatin1Char('\t');
        }
    }
    const QString sep = QStringLiteral("|@@|");
    QString msg = plat::ProgramName() + sep + QString::number(getpid()) + sep +
                  QString::number(static_cast<long>(syscall(SYS_gettid))) + sep + stamp() + sep + text;
    return plat::ToAnsi(msg);
}

void RegisterTracerResource() {
    // The static's initializer runs on the first call and not again, even with calls from several
    // threads, so the resource is registered once.
    static const bool registered = [] {
        MMain::RegisterResource(QStringLiteral("CUSTOM"), plat::tracer::ResourceName(),
                                plat::tracer::ProgramResource());
        return true;
    }();
    (void)registered;
}

bool WriteTracerProgram(const QString& path) {
    // Must come before the extraction, which needs the resource to be registered.
    RegisterTracerResource();
    try {
        MMain::ExtractResourceFile(path);
        return true;
    } catch (const MMain::ResourceError& e) {
        modTrace::Trace(QStringLiteral("trace viewer not written: ") + QString::fromStdString(e.what()));
        return false;
    }
}

void StartTracer(const QString& request) {
    // Makes the TracerAvailable call at the end search again instead of returning the earlier
    // answer.
    TracerSearched = false;
    const QString program = MMain::AppPath() + plat::tracer::ProgramFileName();
    if (!QFile::exists(program)) WriteTracerProgram(plat::tracer::ProgramFileName());
    if (!request.isEmpty()) {
        // No arguments, no shell; the viewer starts minimized by itself.
        QProcess p;
        p.setProgram(program);
        p.setWorkingDirectory(MMain::AppPath());
        p.setStandardInputFile(QProcess::nullDevice());
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        // The viewer listens where this process looks for it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without this variable the viewer could listen in another folder than the one ListViewers
        // looks in.
        env.insert(QString::fromLatin1(plat::tracer::kFolderVariable),
                   QString::fromStdString(plat::tracer::RuntimeFolder()));
        p.setProcessEnvironment(env);
        // Detached, so the viewer outlives both this QProcess object and the service.
        if (!p.startDetached()) modTrace::Trace(QStringLiteral("trace viewer not started: ") + p.errorString());
    }
    // A search that finds nothing leaves TracerOutputOn as it was.
    if (TracerAvailable()) TracerOutputOn = true;
}

void ShowTracer() {
    // Searches afresh on each call and connects with a local Link; TracerWindow and the shared
    // link stay untouched.
    FindTracerApp();
    if (TracerAppWindow.isEmpty()) return;
    plat::tracer::Link l;
    if (l.Connect(TracerAppWindow.toStdString()))
        l.Send(plat::tracer::kShowWindow, plat::tracer::kShowNormal, nullptr, 0, kTracerTimeoutMs);
}

// The flag is tested first, so no search happens while the output is off.
bool TracerEnabled() { return TracerOutputOn && TracerAvailable(); }

bool TracerAvailable() {
    if (!TracerSearched) {
        FindTracerWindow();
        // Set even when nothing was found, so later calls do not probe the sockets again until
        // StartTracer clears it.
        TracerSearched = true;
    }
    return !TracerWindow.isEmpty();
}

void SendToTracer(std::initializer_list<Field> fields) {
    // Tested before the message is built, which spares the formatting when no viewer is linked.
    if (!TracerWindow.isEmpty()) SendTracerMessage(TracerMessage(fields));
}

void SendTracerMessage(const QByteArray& bytes) {
    if (TracerWindow.isEmpty()) return;
    plat::tracer::Link& l = link();
    // Connects on the first send, after a lost connection, and when a new search has put another
    // path into TracerWindow.
    if (!l.Connected() || l.Path() != TracerWindow.toStdString()) {
        if (!l.Connect(TracerWindow.toStdString())) return;  // a closed viewer refuses at once
    }
    // The size is passed explicitly because the message has no terminating zero.
    l.Send(plat::tracer::kCopyData, 0, bytes.constData(), static_cast<std::size_t>(bytes.size()),
           kTracerTimeoutMs);
}

void FindTracerWindow() {
    TracerWindow.clear();
    // Drops the old connection, so the next send connects to whatever this search finds.
    link().Close();
    TracerWindow = findViewer(&IsTracerWindow);
}

void FindTracerApp() {
    TracerAppWindow.clear();
    TracerAppWindow = findViewer(&IsTracerApp);
}

bool IsTracerWindow(const QString& viewer) { return answers(viewer); }
bool IsTracerApp(const QString& viewer) { return answers(viewer); }

void ResetTracerForTests() {
    TracerOutputOn = TracerSearched = false;
    TracerWindow.clear();
    TracerAppWindow.clear();
    link().Close();
}

}  // namespace modTrace
