/*
 * Shows the core prompter's boxes as Qt dialogs, owned by the window that a stored callback
 * returns. For each box showBox asks visibleWindow for a parent, builds the dialog with
 * MakeMessageBox and turns the pressed button back into an answer code. InputBox and
 * PromptsAsDialogs use the same visibility test, so they agree on when dialogs can appear.
 */
#include "platform/forms/qt_prompter.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QWidget>

#include "platform/forms/headless.h"

namespace plat::forms {

namespace {
PromptWindow g_window;

// Asks the callback anew each time, so hiding the window takes effect at the next box.
QWidget* visibleWindow() {
    if (!g_window || !ShowsRealWindows()) return nullptr;
    QWidget* w = g_window();
    return (w && w->isVisible()) ? w : nullptr;
}

QMessageBox::StandardButton toButton(int answer) {
    switch (answer) {
        case IDOK: return QMessageBox::Ok;
        case IDCANCEL: return QMessageBox::Cancel;
        case IDYES: return QMessageBox::Yes;
        case IDNO: return QMessageBox::No;
        default: return QMessageBox::NoButton;
    }
}

int fromButton(int button) {
    switch (button) {
        case QMessageBox::Ok: return IDOK;
        case QMessageBox::Yes: return IDYES;
        case QMessageBox::No: return IDNO;
        default: return IDCANCEL;
    }
}

QMessageBox::Icon toIcon(int icon) {
    switch (icon) {
        case MB_ICONERROR: return QMessageBox::Critical;
        case MB_ICONQUESTION: return QMessageBox::Question;
        case MB_ICONWARNING: return QMessageBox::Warning;
        case MB_ICONINFORMATION: return QMessageBox::Information;
        default: return QMessageBox::NoIcon;
    }
}

int showBox(const Prompt& p) {
    QWidget* parent = visibleWindow();
    if (!parent) return -1;  // the core prompter traces and answers
    std::unique_ptr<QMessageBox> box = MakeMessageBox(p, parent);
    int r = box->exec();
    // Closing the box without a button is its escape answer.
    if (r == QMessageBox::NoButton || r == 0) {
        // A yes/no box has no Cancel to report, so closing it with r == 0 gives IDNO, while a
        // yes/no/cancel box gives IDCANCEL.
        return p.buttons == MB_OK ? IDOK : (p.buttons == MB_YESNO ? IDNO : IDCANCEL);
    }
    return fromButton(r);
}
}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(const Prompt& p, QWidget* parent) {
    QMessageBox::StandardButtons buttons;
    switch (p.buttons) {
        case MB_OKCANCEL: buttons = QMessageBox::Ok | QMessageBox::Cancel; break;
        case MB_YESNOCANCEL: buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel; break;
        case MB_YESNO: buttons = QMessageBox::Yes | QMessageBox::No; break;
        default: buttons = QMessageBox::Ok; break;
    }
    auto box = std::make_unique<QMessageBox>(toIcon(p.icon), p.title, p.text, buttons, parent);
    box->setDefaultButton(toButton(p.defaultAnswer));
    return box;
}

void InstallQtPrompter(PromptWindow window) {
    g_window = std::move(window);
    plat::SetPromptHandler(showBox);
}

void RemoveQtPrompter() {
    // Dropping the callback also makes visibleWindow return null, so InputBox goes back to its
    // default text as well.
    g_window = {};
    plat::SetPromptHandler({});
}

bool PromptsAsDialogs() { return visibleWindow() != nullptr; }

QString InputBox(const QString& prompt, const QString& title, const QString& defaultText) {
    QWidget* parent = visibleWindow();
    if (!parent) return defaultText;
    bool ok = false;
    QString answer = QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, defaultText, &ok);
    // A caller testing isEmpty() cannot tell a cancel from OK pressed on an empty field.
    return ok ? answer : QString();
}

}  // namespace plat::forms
