// MMain: the service's start procedure and the program-wide state the other
// subsystems read.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace MMain {

// ---- program-wide state -------------------------------------------------------
extern QString StartCommand;
extern std::int32_t ClientNotifyPort;
extern std::int32_t ServicePort;
extern QString DeviceMac;
extern std::int32_t InstanceNo;
extern bool OptAi;
extern bool OptAc;
extern std::int16_t OptCom;
extern bool Verbose;
extern bool ForceDial;
extern QString DeviceSn;
extern bool OptMp;
extern QString OptSa;
extern bool AsrTestMode;
extern QString AsrTestFile;
extern bool UseAli20;
extern QString SavePath;      // ends with "/" when set
extern QString ConfigFolder;  // always ends with "/"
extern bool LogToFile;
extern bool OptLocal;
extern bool MainFormLoaded;
extern bool Quitting;
extern std::int32_t AsrEngine;
extern bool SipMode;
extern std::int32_t SipAccountId;
extern std::int32_t DeviceKind;  // 0 none, 1 voice box, 4 SIP soft-phone
extern bool localSipMode;      // SIP: direct link to a device on the local network
extern bool enableDAR;         // recognition of the dial result after dialling
extern std::int32_t RtpPort;   // local port of the SIP library (setting rtpPort)
extern QString LogFilePath;
extern std::int32_t LogFileNo;

// Sets every value above back to its value before Main (for tests).
void ResetState();

// ---- start-up -----------------------------------------------------------------
// The start procedure: single instance, idle priority, crash filter, MainProc.
// `startUi` creates the application object after the priority is lowered.
enum class StartOutcome {
    Started,
    AnotherInstanceRuns,  // the process ends at once, silently
    LockFailed,           // the previous-instance test could not be made: logged, the process ends with code 1
};
StartOutcome Main(const QStringList& args, const std::function<void()>& startUi = {});
void MainProc(const QStringList& args);
// Parses the switches of the argument vector (program name excluded) into
// the state above; StartCommand is the tokens joined by one blank when no
// token holds "--".
void ParseCommandLine(const QStringList& args);
void ShowMainForm();

// ---- utilities ----------------------------------------------------------------
std::int32_t GetTimeMs();
// The tick rule of GetTimeMs applied to a raw 32-bit timer count.
std::int32_t TimeMsFromCount(std::uint32_t count);
void WaitMs(std::int32_t ms);
void ShowMessage(const QString& text);
// Where ShowMessage sends its text once the main form is loaded (the form's
// showMsg with True); the form sets it in its load.
void SetFormMessageSink(std::function<void(const QString&)> sink);
bool InIDE();
// Traces the text (always) / only in verbose mode.
void LogText(const QString& text);
void LogDebug(const QString& text);
// The text stamped with the time of day and the last three digits of the tick.
QString StampText(const QString& text);

// ---- the daily log --------------------------------------------------------------
void OpenLogFile();
// Makes the program folder's "logs" folder when missing, names today's file
// for the instance in LogFilePath and opens it.
void OpenDailyLog();
void RollLogFile();
// "log-<instance>_<yyyy-MM-dd>.log" for today.
QString DailyLogName();

// The program folder with a trailing "/".
QString AppPath();

}  // namespace MMain

// Switches of the SIP module that Main sets.
namespace modPjSip {
extern bool LogSip;
extern bool record16k;
extern bool UseSoundCard;
extern bool SipRegister;
// The configured account's registration was refused: every state but
// NoRington is ignored until the SIP device is set up again.
extern bool SipRegisterError;
}  // namespace modPjSip
