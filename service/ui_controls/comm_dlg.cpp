/*
 * Shows the open, save, colour and font dialogs and returns the choice as a plain value. The
 * clsCommDlg methods turn their properties into arguments for the Show...Dialog functions, which
 * build a hooked dialog and pass it to runDialog. The open and font dialogs also lend controls of
 * a frmControls form to the dialog module through shared pointers, which have to be set before the
 * dialog is built and outlive it. The dialog style is shared through mDialog::Style(), so it must
 * be set before ShowOpen is called.
 */
#include "service/ui_controls/comm_dlg.h"

#include <QApplication>
#include <QFontInfo>

#include "service/ui_controls/hooked_dialogs.h"

namespace {

mDialog::DialogDriver g_driver;

// Runs a dialog modally, or hands it to the driver.
int runDialog(QDialog* dialog) {
    // Without a driver exec() blocks until the user ends the dialog. With one, the dialog is shown
    // without blocking and the driver has to end it; a dialog still visible afterwards is
    // rejected, so the caller gets a result either way.
    if (!g_driver) return dialog->exec();
    dialog->setModal(true);
    dialog->show();
    QApplication::processEvents();
    g_driver(dialog);
    if (dialog->isVisible()) dialog->reject();
    return dialog->result();
}

// Red goes into the lowest byte: red 255, green 128, blue 0 gives 255 + 128 * 256 = 33023.
// fromColorRef is the inverse.
std::uint32_t toColorRef(const QColor& c) {
    return static_cast<std::uint32_t>(c.red() | c.green() << 8 | c.blue() << 16);
}
QColor fromColorRef(std::uint32_t c) { return QColor(c & 255, (c >> 8) & 255, (c >> 16) & 255); }

void setUpFileDialog(QFileDialog& d, const QString& filter, const QString& folder, const QString& title) {
    d.setWindowTitle(title);
    if (!folder.isEmpty()) d.setDirectory(folder);
    QStringList filters = NameFilters(filter);
    if (!filters.isEmpty()) d.setNameFilters(filters);
}

// The preview form and its controls, registered with the dialog module
// for the styles that show previews, and cleared again afterwards.
class PreviewRegistration {
public:
    PreviewRegistration(QWidget* form, std::int32_t style) {
        // Other styles register nothing and leave preview_ null, which the destructor tests before
        // it deletes.
        if (style != 1 && style != 2 && style != 6) return;
        preview_ = new frmControls(form);
        mDialog::PreviewForm() = preview_;
        mDialog::PreviewBox() = preview_->picPreview;
        mDialog::ScratchBox() = preview_->picTemp;
        if (style == 1) mDialog::StretchBox() = preview_->chkPreview;
        if (style == 2) mDialog::PlayControl() = preview_->cmdPlay;
        if (style == 6) frmControls::SetPicture(preview_->picTemp, frmControls::PictureOf(preview_->Image4), true);
    }
    // The shared pointers to the controls are cleared before the form that owns them is deleted,
    // so the dialog module is not left with pointers to dead controls.
    ~PreviewRegistration() {
        mDialog::PreviewBox() = nullptr;
        mDialog::ScratchBox() = nullptr;
        mDialog::StretchBox() = nullptr;
        mDialog::PlayControl() = nullptr;
        if (!preview_) return;
        delete preview_;
        mDialog::PreviewForm() = nullptr;
    }
    PreviewRegistration(const PreviewRegistration&) = delete;
    PreviewRegistration& operator=(const PreviewRegistration&) = delete;

private:
    frmControls* preview_ = nullptr;
};

}  // namespace

void mDialog::SetDialogDriver(DialogDriver driver) { g_driver = std::move(driver); }

// ---- the dialog routines ------------------------------------------------------------------

QStringList NameFilters(const QString& filter) {
    // The parts are read in pairs, and a last description without a pattern is dropped. "Sound",
    // NUL, "*.wav;*.mid" gives "Sound (*.wav *.mid)", because Qt separates patterns by spaces;
    // "Wave audio files (*.wav)" already names its pattern and stays as it is.
    const QStringList parts = filter.split(QChar(0));
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i], pattern = parts[i + 1];
        pattern.replace(';', ' ');
        out << (description.contains('(' + pattern + ')') ? description : description + " (" + pattern + ")");
    }
    return out;
}

QString ShowOpenDialog(QWidget* form, const QString& filter, const QString& folder, const QString& title,
                       std::int16_t filterIndex, std::int32_t flags, const QString& initialName) {
    // Declared before the dialog and therefore destroyed after it, so the preview controls still
    // exist while the dialog is taken down.
    PreviewRegistration previews(form, mDialog::Style());
    // This is also what a cancel returns, whereas ShowSaveDialog returns an empty string then.
    QString result = mDialog::TrimAtNul(initialName.left(256));
    // The bits of flags are not looked at here; the dialog just learns whether the value is
    // non-zero.
    HookedFileDialog d(form, flags != 0);
    setUpFileDialog(d, filter, folder, title);
    // The index counts from 1, so 2 picks element 1 of the list. 0 or a number past the end leaves
    // the dialog's own choice.
    if (filterIndex >= 1 && filterIndex <= d.nameFilters().size()) d.selectNameFilter(d.nameFilters()[filterIndex - 1]);
    d.setFileMode(QFileDialog::ExistingFile);
    d.setAcceptMode(QFileDialog::AcceptOpen);
    if (runDialog(&d) == QDialog::Accepted) result = d.selectedFiles().value(0);
    return result;
}

QString ShowSaveDialog(QWidget* form, const QString& filter, const QString& folder, const QString& initialName,
                       const QString& title, std::int32_t flags, const QString& defaultExt) {
    HookedFileDialog d(form, flags != 0);
    setUpFileDialog(d, filter, folder, title);
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setFileMode(QFileDialog::AnyFile);
    QString ext = defaultExt;
    // ".wav" becomes "wav"; Qt adds the suffix to a name typed without one.
    if (ext.startsWith('.')) ext.remove(0, 1);
    d.setDefaultSuffix(ext);
    if (!initialName.isEmpty()) d.selectFile(initialName);
    if (runDialog(&d) != QDialog::Accepted) return {};
    return d.selectedFiles().value(0);
}

std::int32_t ShowColorDialog(QWidget* form, std::int32_t initialColour, std::int32_t) {
    // Qt keeps the custom colours for the whole program, so they are set back to white before the
    // dialog is built.
    for (int i = 0; i < 16; ++i) QColorDialog::setCustomColor(i, Qt::white);
    HookedColorDialog d(form);
    // A negative value is no RGB colour and starts the dialog at black; ShowColor passes -1 when
    // it has no form.
    d.setCurrentColor(initialColour < 0 ? QColor(Qt::black) : fromColorRef(static_cast<std::uint32_t>(initialColour)));
    if (runDialog(&d) != QDialog::Accepted) return 3;
    return static_cast<std::int32_t>(toColorRef(d.currentColor()));
}

QString ShowFontDialog(QWidget* form) {
    auto* preview = new frmControls(form);
    mDialog::PreviewForm() = preview;
    mDialog::SampleBox() = preview->Text1;
    QString result;
    {
        HookedFontDialog d(form);
        d.setCurrentFont(QFont(form ? form->font().family() : QApplication::font().family(), 16, QFont::Bold));
        // QFontInfo gives the family the system really uses for the chosen font, which can differ
        // from the one asked for. Size and weight are not returned.
        if (runDialog(&d) == QDialog::Accepted) result = QFontInfo(d.selectedFont()).family();
    }  // the dialog's end gives the sample box back
    // Cleared before the form that owns the box is deleted; the dialog that used it has already
    // ended with the inner block.
    mDialog::SampleBox() = nullptr;
    delete preview;
    mDialog::PreviewForm() = nullptr;
    return result;
}

// ---- clsCommDlg ---------------------------------------------------------------------------

void clsCommDlg::Filter2(std::int32_t v) {
    static const struct { std::int32_t bit; const char* description; const char* pattern; } types[] = {
        {2, "Bitmap images (*.bmp)", "*.bmp"},       {4, "Word documents (*.doc)", "*.doc"},
        {8, "Enhanced Metafile (*.emf)", "*.emf"},   {16, "Applications (*.exe)", "*.exe"},
        {32, "GIF images (*.gif)", "*.gif"},         {64, "Icon images (*.ico)", "*.ico"},
        {128, "JPG images (*.jpg)", "*.jpg"},        {256, "MIDI sequence (*.mid)", "*.mid"},
        {512, "Text documents (*.txt)", "*.txt"},    {1024, "Wave audio files (*.wav)", "*.wav"},
        {2048, "Windows Metafile (*.wmf)", "*.wmf"},
    };
    QStringList parts;
    // The bits can be combined: 6 is 2 + 4 and lists the bitmap and Word types. The value 1, or
    // one with no bit from the table such as 0, gives "All files".
    if (v != 1) {
        for (const auto& t : types)
            if (v & t.bit) parts << QString::fromLatin1(t.description) << QString::fromLatin1(t.pattern);
    }
    if (parts.isEmpty()) parts << QStringLiteral("All files (*.*)") << QStringLiteral("*.*");
    // Replaces whatever Filter held, in the NUL-separated form that NameFilters splits again.
    Filter = parts.join(QChar(0));
    filter2_ = v;
}

void clsCommDlg::Style(std::int32_t v) {
    style_ = v;
    // Shared by all clsCommDlg objects: ShowOpenDialog chooses its previews by the style set last,
    // while Flags and titles follow the object's own style_.
    mDialog::Style() = v;
}

QString clsCommDlg::ShowOpen(QWidget* form) {
    Flags = style_ == 0 ? 0 : kOpenFlags;
    // The titles for styles 2 and 3 overwrite DialogTitle and remain there after the call.
    if (style_ == 2) DialogTitle = QStringLiteral("Listen audio: select the audio file then click PLAY");
    if (style_ == 3) DialogTitle = QStringLiteral("Select the file to delete");
    FileName = ShowOpenDialog(form, Filter, InitDir, DialogTitle, FilterIndex, Flags, QString());
    return FileName;
}

QString clsCommDlg::ShowSave(QWidget* form) {
    Flags = style_ == 0 ? 0 : kSaveFlags;
    if (style_ == 2) DialogTitle = QStringLiteral("Listen audio: select the audio file then click PLAY");
    if (style_ == 3) DialogTitle = QStringLiteral("Select the file to delete");
    // The suggested name and the suffix are fixed, whatever FileName and DefaultExt hold.
    FileName = ShowSaveDialog(form, Filter, InitDir, DialogTitle, QStringLiteral("Save File"), Flags,
                              QStringLiteral(".wav"));
    return FileName;
}

std::int32_t clsCommDlg::ShowColor(QWidget* form) {
    std::int32_t back = -1;
    if (form) {
        QVariant bc = form->property("BackColor");
        // A BackColor property set on the form comes before the palette's window colour, which is
        // converted to the same number format.
        back = bc.isValid() ? bc.toInt() : static_cast<std::int32_t>(toColorRef(form->palette().color(QPalette::Window)));
    }
    return ShowColorDialog(form, back, 0);
}

QString clsCommDlg::ShowFont(QWidget* form) { return ShowFontDialog(form); }
