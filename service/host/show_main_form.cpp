#include "service/host/mmain.h"
#include "platform/core/process.h"
#include "service/foundation/mfile.h"

namespace MMain {

// Loads the main form, shown when "show.txt" exists in the program folder or
// the start command is exactly "show".
void ShowMainForm() {
    MainFormLoaded = true;
    bool show = MFile::FileExists(AppPath() + "show.txt") || StartCommand == QLatin1String("show");
    LogText(show ? QStringLiteral("main form: shown") : QStringLiteral("main form: hidden"));
}

}  // namespace MMain
