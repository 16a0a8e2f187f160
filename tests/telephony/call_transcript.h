// A transcript of one call flow on virtual time, for golden-file tests.
//
// The recorder is the test's event loop: it passes everything on to a
// plat::VirtualLoop and looks at the form and the box each time the code
// under test reaches the loop (a tick or clock read, a pump, a timer), which
// the service does before every trace line and the box at every SDK call.
// So the transcript keeps the order in which things happened:
//   sdk      every SDK call the service made, with arguments and result
//            (window, playback and recording handles by name: <hwnd>, <rec 1>)
//   notify   every notification, as the bytes sent to a client (CR LF shown)
//   box      every line the form's log box shows
//   prompt   the prompt label, when it changes
//   device   the device label, when it changes
//   image    the state images shown, when they change
//   buttons  the call buttons, when one changes (on / off = disabled / hidden)
//   trace    every other log line
//   do       a step of the flow itself (what the user, the line or the client did)
// Each line starts with the virtual milliseconds since Start.
#pragma once

#include <QFile>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "platform/core/winmsg.h"

class FServer;
namespace vbox {
class Driver;
}

class CallTranscript : public plat::EventLoop {
public:
    explicit CallTranscript(plat::VirtualLoop& inner) : inner_(inner) {}

    // Starts the transcript: time 0 is now; the window as it stands is its
    // first lines; earlier SDK calls and log lines are left out.
    void Start(FServer& form, vbox::Driver& box);
    // Takes in what is still pending and ends the transcript.
    void Stop();
    // A step of the flow, written as a "do" line.
    void Step(const QString& what);
    // Moves virtual time forward (VirtualLoop::Advance).
    void Advance(std::uint32_t ms);
    // `text` is written as `placeholder` everywhere, also inside the
    // Base64 of url64 fields (for values that change from run to run).
    void AddPlaceholder(const QString& text, const QString& placeholder);
    QStringList Lines() const { return lines_; }

    // ---- plat::EventLoop --------------------------------------------------------
    std::uint32_t Tick() override;
    plat::LocalTime Now() override;
    int AddTimer(std::uint32_t intervalMs, std::function<void()> fn) override;
    void RemoveTimer(int id) override { inner_.RemoveTimer(id); }
    void PumpOnce() override;
    void Wait(std::uint32_t ms, const std::function<bool()>& stop) override;
    void Wake() override { inner_.Wake(); }

    // The notification text as the bytes a client gets: ANSI, CR LF at the
    // end, bytes outside printable ASCII as \xNN (CR LF as \r\n).
    static QString ShownBytes(const QString& text);

private:
    struct View {
        QString prompt, device, images, buttons;
    };
    struct Handle {
        QString shown;  // <play n>, <rec n>
        QString file;
    };
    void Observe();
    View Look() const;
    void Emit(std::int64_t at, const QString& kind, QString text);
    QString Placed(QString text) const;
    QString ShownCall(QString call);
    QString PlacedUrl64(const QString& notification) const;
    QStringList NewLogLines();
    QStringList NewBoxLines();

    plat::VirtualLoop& inner_;
    FServer* form_ = nullptr;
    vbox::Driver* box_ = nullptr;
    bool recording_ = false;
    bool observing_ = false;
    std::uint32_t start_ = 0;
    std::uint32_t lastTick_ = 0;  // the tick at the last look: when what was seen since happened
    View view_;
    QString logPath_;
    qint64 logPos_ = 0;
    QByteArray logRest_;  // a line not yet ended
    QString boxText_;
    QList<QPair<QString, QString>> placeholders_;
    QMap<std::int32_t, Handle> playHandles_, recHandles_;
    QStringList lines_;
};
