// clsCommDlg shows the common dialogs (open file, save file, colour, font)
// for a form, with the common-dialog control's property surface and a
// dialog style that adds preview panes to the dialogs. The dialogs are the
// toolkit's own (not the desktop's), so the dialog hook of the dialog
// module (dialog_hook.h) can reach into them; frmControls (preview_form.h)
// is the hidden form that lends the preview controls.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "service/ui_controls/dialog_hook.h"
#include "service/ui_controls/preview_form.h"

namespace mDialog {

// Tests and headless runs drive the dialogs through this: it is called
// with each dialog once it is shown (the file dialog, QColorDialog or
// QFontDialog) and must end it (accept or reject).
using DialogDriver = std::function<void(QDialog* dialog)>;
void SetDialogDriver(DialogDriver driver);

}  // namespace mDialog

class clsCommDlg {
public:
    // OPENFILENAME flags the file dialogs get in every style but 0.
    static constexpr std::int32_t kOpenFlags = 0x281824;
    static constexpr std::int32_t kSaveFlags = 0x280824;

    std::int32_t FontType() const { return fontType_; }
    void FontType(std::int32_t v) { fontType_ = v; }
    // The chosen face name; empty when cancelled.
    QString ShowFont(QWidget* form);
    std::int32_t Filter2() const { return filter2_; }
    void Filter2(std::int32_t v);
    std::int32_t Style() const { return style_; }
    void Style(std::int32_t v);
    QString ShowSave(QWidget* form);
    QString ShowOpen(QWidget* form);
    // The chosen colour (0xBBGGRR); 3 when cancelled.
    std::int32_t ShowColor(QWidget* form);

    std::int16_t MaxFileSize = 0;
    QString InitDir;
    QString HelpKey;
    QString HelpFile;
    std::int32_t HelpContext = 0;
    std::int16_t HelpCommand = 0;
    std::int32_t Flags = 0;
    std::int16_t FilterIndex = 0;
    QString Filter;
    QString FileTitle;
    QString FileName;
    QString DialogTitle;
    QString DefaultExt;
    bool CancelError = false;
    std::int16_t Action = 0;

private:
    std::int32_t fontType_ = 0, filter2_ = 0, style_ = 0;
};

// The dialog routines of the module.
QString ShowOpenDialog(QWidget* form, const QString& filter, const QString& folder, const QString& title,
                       std::int16_t filterIndex, std::int32_t flags, const QString& initialName);
QString ShowSaveDialog(QWidget* form, const QString& filter, const QString& folder, const QString& initialName,
                       const QString& title, std::int32_t flags, const QString& defaultExt);
std::int32_t ShowColorDialog(QWidget* form, std::int32_t initialColour, std::int32_t extraFlags);
QString ShowFontDialog(QWidget* form);
// The Windows filter list (description, NUL, pattern, ...) as name filters.
QStringList NameFilters(const QString& filter);
