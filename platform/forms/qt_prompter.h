// The prompter's Qt side: real dialogs when the program shows real windows
// and its window is on screen; otherwise the core prompter traces the box
// and takes its default answer, so a hidden service never blocks.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "platform/core/prompter.h"

class QMessageBox;
class QWidget;

namespace plat::forms {

// The window the dialogs belong to (the service's main form); the dialogs
// are shown only while it is visible on a real window system.
using PromptWindow = std::function<QWidget*()>;

// Installs the handler into the core prompter (plat::MessageBox).
void InstallQtPrompter(PromptWindow window);
// Removes it again: every box is traced and answered by default.
void RemoveQtPrompter();

// The dialog a box is shown as: its title, text, icon, buttons and default
// button (not yet shown).
std::unique_ptr<QMessageBox> MakeMessageBox(const Prompt& prompt, QWidget* parent);

// Whether a box would be shown as a dialog now.
bool PromptsAsDialogs();

// An input box: the answer, or the default text when no dialog can be
// shown; an empty text when the user cancels the dialog.
QString InputBox(const QString& prompt, const QString& title = {}, const QString& defaultText = {});

}  // namespace plat::forms
