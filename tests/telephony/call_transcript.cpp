/*
 * Turns a running call flow into lines of text by polling. Tick, Now, PumpOnce and the wrapped
 * timer callbacks run Observe, which collects the SDK calls, log lines and screen changes since
 * the last look and hands them to Emit for placeholders and layout. A finding is stamped with the
 * tick of the look before; an SDK call brings its own. Start must come first, since form_ and box_
 * are null until then. The recorder asks inner_ for the time, because its own Tick would look
 * again.
 */
#include "tests/telephony/call_transcript.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "platform/core/codec.h"
#include "platform/voicebox/driver.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"

namespace {
constexpr const char* kNotifyPrefix = "NotifyClient:";
}  // namespace

void CallTranscript::Start(FServer& form, vbox::Driver& box) {
    form_ = &form;
    box_ = &box;
    // The result is dropped: an earlier call would turn up in the first look with a tick from
    // before time 0.
    box.TakeCalls();
    logPath_ = MMain::LogFilePath;
    logPos_ = QFile(logPath_).size();
    logRest_.clear();
    boxText_ = form.txtOutput->toPlainText();
    lines_.clear();
    playHandles_.clear();
    recHandles_.clear();
    start_ = lastTick_ = inner_.Tick();
    recording_ = true;
    view_ = View{};
    // The first view is written in full and then kept in view_, so the next look reports just what
    // differs from it.
    View now = Look();
    Emit(0, "prompt", now.prompt);
    Emit(0, "device", now.device);
    Emit(0, "image", now.images);
    Emit(0, "buttons", now.buttons);
    view_ = now;
}

void CallTranscript::Stop() {
    // The look must come before the flag is cleared, since Observe writes nothing once recording_
    // is false.
    Observe();
    recording_ = false;
}

void CallTranscript::Step(const QString& what) {
    // Looks first, so that effects of the previous step stand above this step's line.
    Observe();
    Emit(static_cast<std::int64_t>(inner_.Tick() - start_), "do", what);
}

void CallTranscript::Advance(std::uint32_t ms) {
    inner_.Advance(ms);
    Observe();
}

void CallTranscript::AddPlaceholder(const QString& text, const QString& placeholder) {
    // With an empty text QString::replace would put the placeholder between all characters. Pairs
    // apply in the order added, so a text that contains another has to be added before it.
    if (!text.isEmpty()) placeholders_.append({text, placeholder});
}

// ---- the loop ---------------------------------------------------------------------------

std::uint32_t CallTranscript::Tick() {
    Observe();
    return inner_.Tick();
}

plat::LocalTime CallTranscript::Now() {
    Observe();
    return inner_.Now();
}

int CallTranscript::AddTimer(std::uint32_t intervalMs, std::function<void()> fn) {
    // The look before fn keeps earlier events apart from the callback's own. The id is the inner
    // loop's, so RemoveTimer can pass it on unchanged.
    return inner_.AddTimer(intervalMs, [this, fn = std::move(fn)] {
        Observe();
        fn();
        Observe();
    });
}

void CallTranscript::PumpOnce() {
    Observe();
    inner_.PumpOnce();
    Observe();
}

void CallTranscript::Wait(std::uint32_t ms, const std::function<bool()>& stop) {
    // VirtualLoop::Wait, a millisecond at a time, with a look at each.
    const std::uint32_t begin = inner_.Tick();
    // The pump precedes both exits, so even ms = 0 pumps and asks stop. With ms = 2 and nothing
    // else moving time, it pumps at 0, 1, 2 and 3 ms and returns at 3. The unsigned difference
    // survives a wrap of the tick.
    for (;;) {
        PumpOnce();
        if (stop && stop()) return;
        if (inner_.Tick() - begin > ms) return;
        inner_.Advance(1);
    }
}

// ---- looking ----------------------------------------------------------------------------

CallTranscript::View CallTranscript::Look() const {
    View v;
    v.prompt = form_->lblPrompt->text();
    v.device = form_->lblDevice->text();
    QStringList shown;
    // isHidden asks about the image itself; isVisible would be false for each of them while the
    // window is not on screen.
    for (QLabel* img : {form_->imgPhoneBad, form_->imgPhoneGood, form_->imgOffhook, form_->imgOffHook2,
                        form_->imgCalling, form_->imgRing, form_->imgRing2})
        if (!img->isHidden()) shown << img->objectName();
    v.images = shown.isEmpty() ? QStringLiteral("-") : shown.join(' ');
    auto state = [](QPushButton* b) {
        return QString(b->isHidden() ? "hidden" : b->isEnabled() ? "on" : "off");
    };
    v.buttons = "dial=" + state(form_->cmdDial) + " answer=" + state(form_->cmdOffhook) +
                " hangup=" + state(form_->cmdHangUp) + " play=" + state(form_->cmdPlay) +
                " stopplay=" + state(form_->cmdStopPlay);
    return v;
}

QStringList CallTranscript::NewLogLines() {
    QStringList out;
    if (MMain::LogFilePath != logPath_) {  // the daily log moved to a new file
        logPath_ = MMain::LogFilePath;
        // The new file is read from its start, and half a line of the old one must not be joined
        // to it.
        logPos_ = 0;
        logRest_.clear();
    }
    QFile f(logPath_);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return out;
    if (f.size() <= logPos_) return out;
    f.seek(logPos_);
    QByteArray bytes = logRest_ + f.readAll();
    // bytes begins with the old rest, which logPos_ has counted already: with 3 bytes of rest and
    // 10 new ones it holds 13, and the position moves by 10.
    logPos_ += bytes.size() - logRest_.size();
    int end = bytes.lastIndexOf("\r\n");
    if (end < 0) {
        logRest_ = bytes;
        return out;
    }
    // For "a\r\nb\r\nc" the last CR LF is at 4: "a\r\nb" is split below and "c" waits here for its
    // end.
    logRest_ = bytes.mid(end + 2);
    for (const QByteArray& raw : bytes.left(end).split('\n')) {
        QString line = plat::FromAnsi(raw.endsWith('\r') ? raw.chopped(1) : raw);
        // time stamp TAB revision TAB fields
        int a = line.indexOf('\t');
        int b = a < 0 ? -1 : line.indexOf('\t', a + 1);
        out << (b < 0 ? line : line.mid(b + 1));
    }
    return out;
}

QStringList CallTranscript::NewBoxLines() {
    const QString text = form_->txtOutput->toPlainText();
    if (!text.startsWith(boxText_)) boxText_.clear();  // the box was cleared
    const QString added = text.mid(boxText_.size());
    const int end = added.lastIndexOf('\n');
    if (end < 0) return {};
    // With "a\n" seen and "a\nb\nc" in the box, "b" is returned and "c" stays unseen until its
    // line feed comes.
    boxText_ += added.left(end + 1);
    return added.left(end).split('\n');
}

void CallTranscript::Observe() {
    // observing_ keeps a look from starting inside another when something called below reaches the
    // loop again.
    if (!recording_ || observing_) {
        if (!observing_) lastTick_ = inner_.Tick();
        return;
    }
    observing_ = true;
    const std::int64_t at = static_cast<std::int64_t>(lastTick_ - start_);
    for (const vbox::SdkCall& c : box_->TakeCalls())
        Emit(static_cast<std::int64_t>(c.tick - start_), "sdk", ShownCall(plat::FromAnsi(QByteArray::fromStdString(c.text))));
    QStringList shown = NewBoxLines();
    // A log line equal to the next waiting box line is written once, as box. Box lines x, y with
    // log lines x, z give box x, trace z, box y.
    for (const QString& line : NewLogLines()) {
        if (!shown.isEmpty() && shown.front() == line) {  // the log box's own trace of its line
            Emit(at, "box", shown.takeFirst());
        } else if (line.startsWith(kNotifyPrefix)) {
            // Base64 fields are replaced before the bytes are escaped, so that non-ASCII
            // characters in decoded text become \xNN too.
            Emit(at, "notify", ShownBytes(PlacedUrl64(line.mid(int(qstrlen(kNotifyPrefix))))));
        } else {
            Emit(at, "trace", line);
        }
    }
    for (const QString& line : shown) Emit(at, "box", line);
    View now = Look();
    if (now.prompt != view_.prompt) Emit(at, "prompt", now.prompt);
    if (now.device != view_.device) Emit(at, "device", now.device);
    if (now.images != view_.images) Emit(at, "image", now.images);
    if (now.buttons != view_.buttons) Emit(at, "buttons", now.buttons);
    view_ = now;
    lastTick_ = inner_.Tick();
    observing_ = false;
}

QString CallTranscript::ShownCall(QString call) {
    // The window handle is whatever the window manager gave out.
    static const QRegularExpression event(R"(^QNV_Event\((-?\d+),(-?\d+),(\d+),)");
    QRegularExpressionMatch m = event.match(call);
    if (m.hasMatch() && m.captured(3).toLongLong() == form_->hWnd()) {
        call.replace(m.capturedStart(3), m.capturedLength(3), "<hwnd>");
        return call;
    }
    // Playback and recording handles are numbered as the box gives them
    // out over the whole run: a handle is shown as <play n> / <rec n>, n
    // counting from 1 in this transcript.
    static const QRegularExpression media(R"(^QNV_(PlayFile|RecordFile)\((-?\d+),(-?\d+),(-?\d+),(.*)\)=(-?\d+)$)");
    m = media.match(call);
    if (!m.hasMatch()) return call;
    const bool play = m.captured(1) == "PlayFile";
    QMap<std::int32_t, Handle>& handles = play ? playHandles_ : recHandles_;
    const std::int32_t op = m.captured(3).toInt(), arg = m.captured(4).toInt(), result = m.captured(6).toInt();
    QString rest = m.captured(5), shownArg = m.captured(4), shownResult = m.captured(6);
    if (op == 1) {
        // A result of 0 or less is not taken as a handle and stays a number in the transcript.
        if (result > 0) {
            // The started file: the text argument after the handle-less values.
            static const QRegularExpression name(R"re("(.*)"$)re");
            QRegularExpressionMatch n = name.match(rest);
            // The right side is evaluated before the entry is made, so the first handle in an
            // empty map gets 1.
            handles[result] = Handle{QString("<%1 %2>").arg(play ? "play" : "rec").arg(handles.size() + 1),
                                     n.hasMatch() ? n.captured(1) : QString()};
            shownResult = handles[result].shown;
        }
    } else if (handles.contains(arg)) {
        shownArg = handles[arg].shown;
        // The stop with a name buffer answers the length of the final name.
        if (!play && op == 8 && result == plat::ToAnsi(handles[arg].file).size())
            shownResult = "len(\"" + handles[arg].file + "\")";
    }
    return "QNV_" + m.captured(1) + "(" + m.captured(2) + "," + m.captured(3) + "," + shownArg + "," + rest + ")=" +
           shownResult;
}

// ---- writing ----------------------------------------------------------------------------

QString CallTranscript::Placed(QString text) const {
    for (const auto& [from, to] : placeholders_) text.replace(from, to);
    return text;
}

QString CallTranscript::PlacedUrl64(const QString& notification) const {
    // "url64":"<Base64>" (and ssurl64): a value that holds a placeholder's
    // text is written as <base64:decoded text with the placeholder>.
    static const QRegularExpression field(R"re("(\w*url64)":"([A-Za-z0-9+/=]*)")re");
    QString out;
    qsizetype from = 0;
    for (QRegularExpressionMatch m : field.globalMatch(notification)) {
        QString decoded = QString::fromUtf8(QByteArray::fromBase64(m.captured(2).toLatin1()));
        QString placed = Placed(decoded);
        out += notification.mid(from, m.capturedStart() - from);
        // A field without a placeholder's text keeps its Base64 exactly as logged.
        if (placed != decoded)
            out += '"' + m.captured(1) + "\":\"<base64:" + placed + ">\"";
        else
            out += m.captured(0);
        from = m.capturedEnd();
    }
    return out + notification.mid(from);
}

QString CallTranscript::ShownBytes(const QString& text) {
    QByteArray bytes = plat::ToAnsi(text) + "\r\n";
    QString out;
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        // The backslash is doubled below, so a backslash followed by n in the text can't be taken
        // for a line feed.
        if (b == '\r') out += "\\r";
        else if (b == '\n') out += "\\n";
        else if (b == '\\') out += "\\\\";
        else if (b >= 0x20 && b < 0x7f) out += QChar(b);
        else out += QString("\\x%1").arg(b, 2, 16, QChar('0'));
    }
    return out;
}

void CallTranscript::Emit(std::int64_t at, const QString& kind, QString text) {
    // The text goes in last, so a "%1" inside it is not filled in. At 1500 an sdk line starts with
    // two spaces, 1500, two spaces and sdk padded to 7.
    lines_ << QString("%1  %2 %3").arg(at, 6).arg(kind, -7).arg(Placed(text));
}
