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

// True when this process is the only instance of its program (by the
// executable's path). Holds an flock on a lock file for the process' life.
bool AcquireSingleInstance(const QString& lockKey = {});

// Idle priority for the whole process; call before any thread starts.
bool SetIdlePriority();

}  // namespace plat
