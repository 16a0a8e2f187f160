#include <QFile>

#include "service/host/fserver.h"
#include "service/host/mmain.h"

namespace MMain {

// Loads the main form, shown when "show.txt" exists in the program folder or
// the start command is exactly "show"; the form's load runs inside this
// call. The form lives for the whole process.
void ShowMainForm() {
    MainFormLoaded = true;
    bool show = QFile::exists(AppPath() + QStringLiteral("show.txt")) || StartCommand == QLatin1String("show");
    auto* form = new FServer;
    if (show) form->Show();
    else form->Load();
}

}  // namespace MMain
