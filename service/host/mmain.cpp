/*
 * Starts the service and holds the global state that the start fills in. Main takes the
 * single-instance lock, lowers the priority, has its caller create the UI and passes the arguments
 * to MainProc. MainProc parses the switches into the globals, opens the day's log and shows either
 * the recognition test window or the main form. Parsing has to come before the log is opened,
 * because the instance number is part of the log's name; complaints about switches wait in a list
 * until then. The remaining functions deal with ticks, messages and the change of log file from
 * day to day.
 */
#include "service/host/mmain.h"

#include <QFileInfo>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/foundation/mfile.h"
#include "service/foundation/value.h"
#include "service/host/crash_filter.h"
#include "service/host/runtime_files.h"
#include "service/host/trace.h"
#include "service/speech/fserver2.h"

namespace MMain {

QString StartCommand;
std::int32_t ClientNotifyPort = 0;
std::int32_t ServicePort = 0;
QString DeviceMac;
std::int32_t InstanceNo = 0;
bool OptAi = false;
bool OptAc = false;
std::int16_t OptCom = 0;
bool Verbose = false;
bool ForceDial = false;
QString DeviceSn;
bool OptMp = false;
QString OptSa;
bool AsrTestMode = false;
QString AsrTestFile;
bool UseAli20 = false;
QString SavePath;
// Empty until Main or ResetState sets it to the program folder; MainProc replaces it with SavePath
// when one was given.
QString ConfigFolder;
bool LogToFile = true;
bool OptLocal = false;
bool MainFormLoaded = false;
bool Quitting = false;
std::int32_t AsrEngine = 0;
bool SipMode = true;
std::int32_t SipAccountId = -1;
std::int32_t DeviceKind = 0;
bool localSipMode = true;
bool enableDAR = true;
std::int32_t RtpPort = 0;
QString LogFilePath;
// Above 0 it is the number of the open log file, 0 means none is open and one may be tried, and -1
// means opening failed and is not tried again for this file.
std::int32_t LogFileNo = 0;

namespace {
// ShowMessage tests this before use, since calling an empty std::function throws.
std::function<void(const QString&)> g_formMessageSink;
}

void SetFormMessageSink(std::function<void(const QString&)> sink) { g_formMessageSink = std::move(sink); }

void ResetState() {
    StartCommand.clear();
    ClientNotifyPort = ServicePort = 0;
    DeviceMac.clear();
    InstanceNo = 0;
    OptAi = OptAc = false;
    OptCom = 0;
    Verbose = ForceDial = false;
    DeviceSn.clear();
    OptMp = false;
    OptSa.clear();
    AsrTestMode = false;
    AsrTestFile.clear();
    UseAli20 = false;
    SavePath.clear();
    ConfigFolder = AppPath();
    LogToFile = true;
    OptLocal = MainFormLoaded = Quitting = false;
    AsrEngine = 0;
    SipMode = true;
    SipAccountId = -1;
    DeviceKind = 0;
    localSipMode = true;
    enableDAR = true;
    RtpPort = 0;
    LogFilePath.clear();
    // Only a positive number stands for an open file, and it has to be closed before the next line
    // forgets it.
    if (LogFileNo > 0) MFile::CloseNumber(LogFileNo);
    LogFileNo = 0;
    modPjSip::LogSip = true;
    modPjSip::record16k = false;
    modPjSip::UseSoundCard = true;
    modPjSip::SipRegister = false;
    modPjSip::SipRegisterError = false;
    g_formMessageSink = nullptr;
}

QString AppPath() { return plat::ProgramFolder() + '/'; }

// ---- switches -------------------------------------------------------------------

namespace {

// A switch value converted as the runtime converts text (a whole number
// with halves to even; a Boolean as True/False or a number); no value when
// it does not convert.
template <typename T>
std::optional<T> convert(const QString& value, T (rt::Value::*to)() const) {
    // A conversion error becomes an empty result here, so a mistyped switch cannot end the start.
    try {
        return (rt::Value(value).*to)();
    } catch (const rt::VbError&) {
        return std::nullopt;
    }
}
std::optional<std::int32_t> toLong(const QString& value) { return convert(value, &rt::Value::ToLong); }
std::optional<std::int16_t> toInteger(const QString& value) { return convert(value, &rt::Value::ToInteger); }
std::optional<bool> toBool(const QString& value) { return convert(value, &rt::Value::ToBoolean); }

// Lines about switches that did not convert: traced once the log is open.
QStringList g_switchWarnings;

// Parsing runs before the log is open, so the lines are kept until MainProc writes them out.
void ignored(const QString& token) { g_switchWarnings << "ignored switch with a value that does not convert: " + token; }

// When conv yields nothing, the target keeps the value it had, normally its default, and the token
// is noted for the log.
template <typename T, typename Conv>
void setFrom(T& target, const QString& token, const QString& value, Conv conv) {
    auto v = conv(value);
    if (v)
        target = static_cast<T>(*v);
    else
        ignored(token);
}

// The first matching prefix wins and the function returns. The "=" belongs to each prefix, which
// keeps "--l=" from catching "--local=" or "--logfile=". A switch that matches nothing is dropped
// without a warning.
void applySwitch(const QString& token) {
    struct Text { const char* prefix; QString* target; };
    struct Long { const char* prefix; std::int32_t* target; };
    struct Bool { const char* prefix; bool* target; };
    const Text texts[] = {{"--c=", &StartCommand}, {"--sn=", &DeviceSn}, {"--sa=", &OptSa}};
    const Long longs[] = {{"--p=", &ClientNotifyPort}, {"--l=", &ServicePort}};
    // "--verbose=" and "--debug=" share one target, so the later of the two on the command line
    // decides.
    const Bool bools[] = {{"--ai=", &OptAi},          {"--ac=", &OptAc},         {"--verbose=", &Verbose},
                          {"--asrtest=", &AsrTestMode}, {"--debug=", &Verbose},    {"--ali20=", &UseAli20},
                          {"--logsip=", &modPjSip::LogSip}, {"--sipreg=", &modPjSip::SipRegister},
                          {"--logfile=", &LogToFile}, {"--local=", &OptLocal},   {"--mp=", &OptMp}};
    for (const Text& s : texts)
        if (token.startsWith(QLatin1String(s.prefix))) {
            *s.target = token.mid(static_cast<int>(strlen(s.prefix)));
            return;
        }
    for (const Long& s : longs)
        if (token.startsWith(QLatin1String(s.prefix))) {
            setFrom(*s.target, token, token.mid(static_cast<int>(strlen(s.prefix))), toLong);
            return;
        }
    for (const Bool& s : bools)
        if (token.startsWith(QLatin1String(s.prefix))) {
            setFrom(*s.target, token, token.mid(static_cast<int>(strlen(s.prefix))), toBool);
            return;
        }
    if (token.startsWith(QLatin1String("--i="))) {
        QString value = token.mid(4);
        QString number = value;
        if (value.contains('-')) {
            // "--i=0A1B-2" gives DeviceMac "0A1B" and InstanceNo 2. Without a "-" the whole value
            // is the number and DeviceMac stays as it was.
            QStringList pieces = value.split('-');
            DeviceMac = pieces[0];
            number = pieces.value(1);
        }
        setFrom(InstanceNo, token, number, toLong);
        return;
    }
    if (token.startsWith(QLatin1String("--com="))) {
        setFrom(OptCom, token, token.mid(6), toInteger);
        return;
    }
    if (token.startsWith(QLatin1String("--savepath="))) {
        SavePath = token.mid(11);
        // Quotes are removed wherever they stand in the value, not just at its ends.
        SavePath.remove('"');
        return;
    }
    // This switch is matched in any letter case. The value is still cut from the token as typed,
    // behind the 13 characters of the prefix.
    if (token.toLower().startsWith(QLatin1String("--force_dial="))) {
        setFrom(ForceDial, token, token.mid(13), toBool);
        return;
    }
}

}  // namespace

void ParseCommandLine(const QStringList& args) {
    QStringList tokens;
    for (const QString& a : args) tokens << a;
    QString line = tokens.join(' ').trimmed();
    // The test looks for "--" anywhere in the joined line. The arguments "open" and "x" give
    // StartCommand "open x"; with one switch among them, StartCommand is set by "--c=" alone.
    if (!line.contains(QLatin1String("--"))) {
        StartCommand = line;
        return;
    }
    // Order matters: a plain token is taken as the test file only if "--asrtest=" has already
    // turned the mode on. Of several such tokens the last one stays.
    for (const QString& raw : tokens) {
        QString token = raw.trimmed();
        if (token.isEmpty()) continue;
        if (token.startsWith(QLatin1String("--")))
            applySwitch(token);
        else if (AsrTestMode)
            AsrTestFile = token;
    }
}

// ---- start-up -------------------------------------------------------------------

StartOutcome Main(const QStringList& args, const std::function<void()>& startUi) {
    // Steps 1-5 run before the UI exists, so idle priority is set before any
    // thread of the UI toolkit starts.
    SipMode = true;
    modPjSip::record16k = false;
    ConfigFolder = AppPath();
    QString lockError;
    // The lock comes first, so a second instance leaves before it touches the priority, the UI or
    // the log.
    switch (plat::AcquireSingleInstance(&lockError)) {
    case plat::InstanceLock::Acquired: break;
    case plat::InstanceLock::HeldByAnother: return StartOutcome::AnotherInstanceRuns;
    case plat::InstanceLock::Failed:
        // Running without the test could make a second instance of this
        // folder: the start ends, and says why where it can.
        if (startUi) startUi();  // the loop that tells the date
        ParseCommandLine(args);  // the instance number names the log
        OpenDailyLog();
        LogText(QStringLiteral("start ended: the single-instance lock ") + lockError);
        // OpenLogFile swallows a failed open, so the reason goes to stderr as well.
        std::fprintf(stderr, "vostrel: start ended: the single-instance lock %s\n", qPrintable(lockError));
        return StartOutcome::LockFailed;
    }
    plat::SetIdlePriority();
    // These defaults have to be set before MainProc parses the switches, or they would overwrite
    // what the command line asked for.
    LogToFile = true;
    SipMode = true;
    SipAccountId = -1;
    modPjSip::LogSip = true;
    modPjSip::UseSoundCard = true;
    // The parameter defaults to an empty function, hence the test.
    if (startUi) startUi();
    modSystemExecption::InstallSystemErrorHandler();
    MainProc(args);
    return StartOutcome::Started;
}

void OpenDailyLog() {
    QString logs = AppPath() + "logs";
    if (!MFile::IsFolder(logs)) MFile::CreatePrivateFolderTree(logs);
    LogFilePath = AppPath() + "logs/" + DailyLogName();
    OpenLogFile();
}

void MainProc(const QStringList& args) {
    modTrace::Trace("start MainProc");
    g_switchWarnings.clear();
    ParseCommandLine(args);
    // LogSip is on by default, so Verbose ends up true unless "--logsip=" turns LogSip off, even
    // after "--verbose=False".
    if (modPjSip::LogSip) Verbose = true;
    // Folder names are appended directly, as in ConfigFolder + "config/" below, so the slash has
    // to be there.
    if (!SavePath.isEmpty() && !SavePath.endsWith('/')) SavePath += '/';
    LogToFile = true;
    OpenDailyLog();
    for (const QString& w : g_switchWarnings) LogText(w);
    g_switchWarnings.clear();
    if (!SavePath.isEmpty()) ConfigFolder = SavePath;
    // Rewrites an earlier run did not finish (it was killed mid-way).
    for (const QString& folder : {AppPath(), ConfigFolder + QStringLiteral("config/")})
        for (const QString& name : MFile::RemoveRewriteTemporaries(folder))
            LogText(QStringLiteral("removed an unfinished rewrite: ") + folder + name);
    modTrace::Trace(QString::fromUtf8("本地配置保存目录:") + SavePath);
    modTrace::Trace(QString::fromUtf8("程序版本:") + '\t' + plat::ProgramName() + '\t' +
                    QString::number(modTrace::Revision()));
    plat::DoEvents();
    PrepareDlls();
    if (AsrTestMode) {
        AsrEngine = -1;
        speech::ShowRecognitionTestWindow();
    } else {
        modTrace::Trace("starting server");
        ShowMainForm();
    }
}

// ---- utilities ------------------------------------------------------------------

std::int32_t TimeMsFromCount(std::uint32_t count) {
    auto t = static_cast<std::int32_t>(count);
    if (t >= 0) return t;
    // Maps the upper half of the counter to positive values: count 2147483648 is -2147483648 as
    // signed and gives 1. The sum needs 64 bits, because the highest count, -1 as signed, gives
    // 2147483648 and is cut to 2147483647. The result is never negative, but it falls back to 1
    // halfway through the counter's range.
    std::int64_t v = static_cast<std::int64_t>(t) + 2147483649LL;
    return v > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                         : static_cast<std::int32_t>(v);
}

std::int32_t GetTimeMs() { return TimeMsFromCount(plat::GetTickCount()); }

void WaitMs(std::int32_t ms) {
    // A negative wait becomes 0; cast directly, -1 would turn into 4294967295 ms, about 49 days.
    plat::WaitMs(ms < 0 ? 0u : static_cast<std::uint32_t>(ms), [] { return Quitting; });
}

QString StampText(const QString& text) {
    plat::LocalTime t = plat::Now();
    auto two = [](int v) { return QString::number(v).rightJustified(2, '0'); };
    // The digits come from the tick count, not the clock, so they are not the milliseconds of the
    // second before them. Tick 1234042 gives "042".
    QString tick = QString::number(GetTimeMs()).right(3);
    return two(t.hour) + ':' + two(t.minute) + ':' + two(t.second) + ':' + tick + ' ' + text;
}

// The plain text is traced in every case. Without a loaded form and a sink it is traced again with
// a time stamp, unless the program is quitting.
void ShowMessage(const QString& text) {
    modTrace::Trace(text);
    if (MainFormLoaded && g_formMessageSink)
        g_formMessageSink(text);
    else if (!Quitting)
        LogText(StampText(text));
}

bool InIDE() { return false; }

void LogText(const QString& text) { modTrace::Trace(text); }

void LogDebug(const QString& text) {
    if (Verbose) modTrace::Trace(text);
}

// ---- the daily log --------------------------------------------------------------

QString DailyLogName() {
    // The name depends on the day and InstanceNo alone, which lets RollLogFile notice a new day by
    // comparing names. The zero padding makes one instance's files sort by date.
    plat::LocalTime t = plat::Now();
    return "log-" + QString::number(InstanceNo) + '_' + QString::number(t.year).rightJustified(4, '0') + '-' +
           QString::number(t.month).rightJustified(2, '0') + '-' + QString::number(t.day).rightJustified(2, '0') +
           ".log";
}

void OpenLogFile() {
    // Any value but 0 stops here: a positive number is already open, and -1 is an earlier failure.
    if (LogFilePath.isEmpty() || LogFileNo != 0) return;
    int number = MFile::FreeFile();
    if (number == 0) {
        LogFileNo = -1;
        return;
    }
    try {
        MFile::OpenNumber(number, LogFilePath, MFile::Mode::Append);
        LogFileNo = number;
    } catch (const MFile::FileError&) {
        LogFileNo = -1;  // off until the next change of file
    }
}

void RollLogFile() {
    if (LogFilePath.isEmpty()) return;
    QString name = DailyLogName();
    if (MFile::GetFileName(LogFilePath) == name) return;
    LogFilePath = MFile::GetFolderPath(LogFilePath) + name;
    if (LogFileNo > 0) MFile::CloseNumber(LogFileNo);
    // Setting 0 is what lets OpenLogFile go on. It also clears a -1, so a log that could not be
    // opened gets another try under the new name.
    LogFileNo = 0;
    OpenLogFile();
}

}  // namespace MMain

namespace modPjSip {
// ResetState repeats these start values, and Main sets the first three again; keep them the same
// in all places.
bool LogSip = true;
bool record16k = false;
bool UseSoundCard = true;
bool SipRegister = false;
bool SipRegisterError = false;
}  // namespace modPjSip
