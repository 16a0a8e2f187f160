// The service's trace log in a folder of the test's own, over a clean state
// of the service's globals.
#pragma once

#include <QTemporaryDir>

#include "service/foundation/mfile.h"
#include "service/host/mmain.h"

class TempLog {
public:
    // Clears the service's globals and points the log into the folder;
    // false when the folder could not be made.
    bool Start() {
        if (!dir_.isValid()) return false;
        MMain::ResetState();
        MMain::LogFilePath = dir_.filePath("trace.log");
        MMain::LogFileNo = 0;
        return true;
    }
    // Closes the log if it was opened and clears the globals again.
    void End() {
        if (MMain::LogFileNo > 0) MFile::CloseNumber(MMain::LogFileNo);
        MMain::ResetState();
    }

private:
    QTemporaryDir dir_;
};
