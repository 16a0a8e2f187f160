// What the programs need of their own process: the program folder, the
// previous-instance test, idle priority.
#pragma once

#include <QString>

namespace plat {

// Folder of the running executable, without a trailing "/".
QString ProgramFolder();
// The executable's file name without folder and extension ("vostrel").
QString ProgramName();
// Tests point the program folder somewhere else.
void SetProgramFolderForTests(const QString& folder);

// The previous-instance test, one instance per program folder: an flock on
// the lock file "<program>.lock" in the program folder itself (made with
// mode 0600), held for the process' life. Every start from the folder meets
// that file, whatever its environment. Failed: the file could not be opened
// or locked (`error` says why), so the test could not be made.
enum class InstanceLock { Acquired, HeldByAnother, Failed };
InstanceLock AcquireSingleInstance(QString* error = nullptr);
QString InstanceLockPath();

// Idle priority for the whole process; call before any thread starts.
bool SetIdlePriority();

}  // namespace plat
