// Message boxes go through one prompter. The default one, used whenever no
// window system is present or no window is shown, traces the text and takes
// the box's default answer, so a hidden service never blocks.
#pragma once

#include <QString>
#include <functional>

namespace plat {

// Buttons and answers keep their Windows numbers.
enum MsgBoxButtons { MB_OK = 0, MB_OKCANCEL = 1, MB_YESNOCANCEL = 3, MB_YESNO = 4 };
enum MsgBoxAnswer { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };
// Icons: MB_ICONERROR is also the "critical" (stop) icon.
enum MsgBoxIcon {
    MB_ICONNONE = 0,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40
};

struct Prompt {
    QString text;
    QString title;
    int buttons = MB_OK;
    int defaultAnswer = IDOK;
    int icon = MB_ICONNONE;
};

using PromptHandler = std::function<int(const Prompt&)>;
using PromptTracer = std::function<void(const QString&)>;

// Shows the box (or traces it) and returns the answer.
int MessageBox(const Prompt& prompt);
// A form layer installs a handler that shows real dialogs; it may return -1
// to fall back to the traced default answer. An empty handler restores that.
void SetPromptHandler(PromptHandler handler);
// Where the traced form of a box goes (the service's log).
void SetPromptTracer(PromptTracer tracer);

}  // namespace plat
