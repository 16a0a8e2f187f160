// modSystemExecption: the crash filter. Installed once at start-up, it
// turns a fatal signal anywhere in the process (any thread) into one log
// line, "start exit process when system error", and an immediate end with
// exit code 128 + the signal number: no fault report, no core file. Each
// thread needs its own alternate signal stack for a stack overflow to reach
// the handler (plat::UseSignalStackOnThisThread).
//
// It also routes the ordinary end requests: SIGTERM, SIGHUP and SIGINT
// reach the main form's unload path once the form watches them
// (WatchEndSignals); before that they end the process at once with the line
// "start exit process". The orderly stop has kOrderlyStopSeconds from the
// request to finish (StartExitDeadline); then the process ends with that
// line and exit code 0 whatever is still running. SIGQUIT keeps its
// default. SIGPIPE is ignored, so a closed peer is an error return of the
// write, never the end of the service; SIGXFSZ too, so a write past a
// file-size limit fails with EFBIG.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

namespace modSystemExecption {

// Switches the fault report and core files off and installs the handlers,
// once; later calls only switch the fault report off again.
void InstallSystemErrorHandler();
bool Installed();

// The handler of the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS). Does not return.
[[noreturn]] void SystemErrorFilter(int signal);

// The English name of an exception code (kept for the codes Windows
// reported; nothing in the service calls it).
QString ExceptionCodeText(std::uint32_t code);
// The exception code that stands for a fatal signal (0 for other signals).
std::uint32_t ExceptionCodeOfSignal(int signal);

// The fault report off and core files off (the error mode the main form's
// unload sets again before it ends the process).
void NoFaultDialog();

// Ends the process at once with `code`: nothing is closed or saved.
[[noreturn]] void ExitProcess(int code);

// Arms the orderly stop's deadline, once (the end signals arm it when they
// arrive, the main form's unload when it starts): after kOrderlyStopSeconds
// the process ends with the line "start exit process" and exit code 0.
// ExitProcess disarms it.
inline constexpr unsigned kOrderlyStopSeconds = 3;
void StartExitDeadline();

// Delivers SIGTERM and SIGINT (argument 3, the task list) and SIGHUP (2,
// the session ending) on the UI thread, as the unload mode of the main form's unload
// request. Needs the application object (it watches a pipe the signal
// handler writes to).
void WatchEndSignals(std::function<void(int unloadMode)> onEndRequest);

// Tests: ExitProcess calls this instead of ending the process (it must not
// return normally: throw or longjmp); an empty function restores the end.
void SetExitProcessForTests(std::function<void(int)> hook);

}  // namespace modSystemExecption
