// MASyncSH: start another program and wait for it.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace MASyncSH {

// Starts the program of the command line (program path first, quoted when
// it holds blanks) and blocks until it has ended, or until it is ready for
// input, or until limitMs passed (0 or less: no limit). The program is
// started directly from the command line's arguments, never through a
// shell, with its standard input from /dev/null, none of our other
// descriptors, the caller's environment and current folder, in a process
// group of its own.
//
// True when the awaited condition was met within the limit; false when the
// limit passed first, the wait failed or the program could not be started.
// At the limit the program (and its process group) is killed unless
// killAtLimit is false, in which case it runs on by itself.
//
// waitForInputIdle: programs here have no window whose message loop the
// system could call idle; what stands closest is the program waiting in its
// first read of its standard input. Its input is then an empty pipe, and
// the wait ends when the program blocks reading it (true; the pipe is
// closed, so the program reads the end of its input, as from /dev/null, and
// runs on), when it ends first (false, at its end) or at the limit (false).
// Only a read of descriptor 0 counts, not a poll or select on it; where the
// system does not show a process's current call (/proc/<pid>/syscall), no
// read is seen and the wait goes on to the program's end or the limit.
// hidden: there is no window state to give a started program; ignored.
bool RunAndWait(const QString& commandLine, std::int32_t limitMs, bool waitForInputIdle, bool hidden,
                bool killAtLimit = true);

// The same with the arguments given one by one (program first): no quoting
// rules apply, so callers that hold paths should prefer it.
bool RunAndWait(const QStringList& arguments, std::int32_t limitMs, bool waitForInputIdle, bool hidden,
                bool killAtLimit = true);

// Splits a command line into its arguments by the system's rules: blanks
// and tabs separate arguments outside double quotes; the program name ends
// at its closing quote or first blank and takes backslashes literally; in
// the other arguments 2n backslashes before a quote give n backslashes and
// a quote that opens or closes, 2n+1 give n backslashes and a literal
// quote, other backslashes are literal, and "" inside quotes is a quote.
QStringList SplitCommandLine(const QString& commandLine);

}  // namespace MASyncSH
