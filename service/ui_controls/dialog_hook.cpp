#include "service/ui_controls/dialog_hook.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QFontInfo>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <cmath>
#include <cstdlib>

#include "platform/core/prompter.h"
#include "service/ui_controls/preview_form.h"

namespace mDialog {

// ---- module state ---------------------------------------------------------------------------

std::int32_t& Style() {
    static std::int32_t v = 0;
    return v;
}
frmControls*& PreviewForm() {
    static frmControls* f = nullptr;
    return f;
}
QPointer<QLabel>& PreviewBox() {
    static QPointer<QLabel> p;
    return p;
}
QPointer<QLabel>& ScratchBox() {
    static QPointer<QLabel> p;
    return p;
}
QPointer<QCheckBox>& StretchBox() {
    static QPointer<QCheckBox> p;
    return p;
}
QPointer<QTextEdit>& SampleBox() {
    static QPointer<QTextEdit> p;
    return p;
}
QPointer<QWidget>& PlayControl() {
    static QPointer<QWidget> p;
    return p;
}
QString& CurrentFile() {
    static QString s;
    return s;
}
QString& ChosenName() {
    static QString s;
    return s;
}
std::int16_t& StretchFlag() {
    static std::int16_t v = 0;
    return v;
}

namespace {

// Halfway values go to the even neighbour.
int roundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

int box(const QString& text, const QString& title, int icon, int buttons = plat::MB_OK,
        int defaultAnswer = plat::IDOK) {
    return plat::MessageBox(plat::Prompt{text, title, buttons, defaultAnswer, icon});
}

QString appTitle() { return QApplication::applicationName(); }

QSize screenSize(const QWidget* w) {
    QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return s ? s->geometry().size() : QSize();
}

// A window's handle as text (what a Tag keeps), and the window it names.
QString handleText(const QWidget* w) { return QString::number(reinterpret_cast<quintptr>(w)); }
QWidget* windowOfHandle(const QString& text) {
    bool ok = false;
    const quintptr h = text.toULongLong(&ok);
    if (!ok || h == 0) return nullptr;
    for (QWidget* w : QApplication::allWidgets())
        if (reinterpret_cast<quintptr>(w) == h) return w;
    return nullptr;
}

// The dialog's controls leave its layout: they keep their places and move
// only as the hook moves them, as in a Windows dialog.
void freezeLayout(QDialog* d) {
    if (QLayout* l = d->layout()) {
        l->activate();
        l->setEnabled(false);
    }
}
void fixSize(QDialog* d) {
    d->setSizeGripEnabled(false);
    d->setFixedSize(d->size());
}

// Moves the window to the screen's centre, as SetWindowPos with
// ((screen width + left - right) / 2, (screen height + top - bottom) / 2).
void centreOnScreen(QDialog* d, int extraHeight = 0) {
    const QSize s = screenSize(d);
    if (s.isEmpty()) return;
    const QRect f = d->frameGeometry();
    d->move(roundEven((s.width() - f.width()) / 2.0), roundEven((s.height() - f.height() - extraHeight) / 2.0));
}

QString currentPath(const QDialog* d) { return TrimAtNul(d->property("currentPath").toString().left(255)); }

void moveToolbar(QDialog* d, int dx, int dy) {
    for (QWidget* b : FindDialogToolbar(d)) b->move(b->pos() + QPoint(dx, dy));
}

// Every control of the explorer-style dialog that the audio and the
// fixed-preview styles move (1088 to 1091 are its labels).
constexpr int kMovedItems[] = {kOkButton, kCancelButton, kFileList, 1091, 1090, 1089, 1088,
                               kFileTypeBox, kFolderBox, kFileNameBox};

void moveItems(QDialog* d, int byX, int byY) {
    for (int id : kMovedItems) {
        int dx = byX, dy = byY, dw = 0, dh = 0;
        MoveDialogItem(d, id, dx, dy, dw, dh);
    }
    moveToolbar(d, byX, byY);
}

// The scratch picture painted into the preview box: stretched to the box,
// or at its own size from the top left corner.
void paintScratch(QLabel* preview, bool stretched) {
    QImage shown(preview->size(), QImage::Format_RGB32);
    shown.fill(QApplication::palette().color(QPalette::Base));
    const QLabel* scratch = ScratchBox();
    const QImage picture = frmControls::PictureOf(scratch);
    if (!picture.isNull()) {
        QPainter p(&shown);
        if (stretched) p.drawImage(QRect(QPoint(0, 0), preview->size()), picture);
        else p.drawImage(QRect(0, 0, scratch->width(), scratch->height()), picture);
    }
    frmControls::SetPicture(preview, shown, false);
    preview->update();
}

// Style 1: the preview box right of the file list, as tall as the list and
// 1.2 times as wide, the "Stretch" box under it; the dialog grows to hold both.
void layoutPicturePreview(QDialog* d) {
    QWidget* list = DialogItem(d, kFileList);
    QLabel* preview = PreviewBox();
    if (!list || !preview) return;
    freezeLayout(d);
    const QRect lr = list->geometry();
    const int m = lr.left(), t = lr.top();
    const int ph = lr.height(), pw = roundEven(ph * 1.2);
    preview->setParent(d);
    preview->setGeometry(3 * m + lr.width(), t, pw, ph);
    preview->show();
    d->resize(roundEven(pw + (lr.left() + lr.width()) + 4.0 * m), d->height());
    if (QCheckBox* stretch = StretchBox()) {
        stretch->setParent(d);
        stretch->adjustSize();
        stretch->move(roundEven((pw - stretch->width()) / 2.0 + 3 * m + lr.width()), t + ph + 15);
        stretch->show();
    }
}

// Style 2: a 75-pixel strip at the top, every control moved down by it;
// the strip holds the preview box over the width of the file list and the
// play control under it, shown for sound files only.
void layoutAudio(QDialog* d) {
    QWidget* list = DialogItem(d, kFileList);
    QWidget* folder = DialogItem(d, kFolderBox);
    if (!list || !folder) return;
    freezeLayout(d);
    const int m = list->x(), top = folder->y(), width = list->width();
    d->resize(d->width(), d->height() + kAudioStrip);
    moveItems(d, 0, kAudioStrip);
    if (QLabel* preview = PreviewBox()) {
        const QLabel* scratch = ScratchBox();
        preview->setParent(d);
        preview->setGeometry(m, top, width + m - 5, scratch ? scratch->height() : preview->height());
        paintScratch(preview, false);
        preview->show();
    }
    if (QWidget* play = PlayControl()) {
        play->setProperty("Tag", handleText(play->parentWidget()));
        play->setParent(d);
        play->move(m + 100, top + kAudioStrip - 5 - play->height());
        play->hide();
    }
}

// Style 6: the sample picture, 120 by 230, where the folder box began;
// every control moves right by 130 and the dialog grows by as much.
void layoutFixedPreview(QDialog* d) {
    QWidget* list = DialogItem(d, kFileList);
    QWidget* folder = DialogItem(d, kFolderBox);
    QLabel* preview = PreviewBox();
    if (!list || !folder || !preview) return;
    freezeLayout(d);
    const int m = list->x(), top = folder->y();
    preview->setParent(d);
    preview->setGeometry(m, top, 120, 230);
    paintScratch(preview, true);
    preview->show();
    moveItems(d, kPreviewStrip, 0);
    d->resize(d->width() + kPreviewStrip, d->height());
}

void layoutByStyle(QDialog* d) {
    switch (Style()) {
        case 1: layoutPicturePreview(d); break;
        case 2: layoutAudio(d); break;
        case 3:
            if (auto* f = qobject_cast<QFileDialog*>(d)) f->setLabelText(QFileDialog::Accept, QStringLiteral("Delete"));
            break;
        case 6: layoutFixedPreview(d); break;
        default: break;
    }
    if (d->layout() && !d->layout()->isEnabled()) fixSize(d);
    centreOnScreen(d);
}

// Style 3's question; -1 keeps the dialog open. Nothing is deleted.
std::int32_t confirmDelete() {
    const QString text = QStringLiteral("Sicuri di voler eliminare il file \r\n") + CurrentFile().toUpper() +
                         QStringLiteral("?\r\n\r\n(Tranquilli. E' solo un esempio!)");
    if (box(text, QStringLiteral("Finestra di Eliminazione"), plat::MB_ICONWARNING, plat::MB_YESNO, plat::IDNO) ==
        plat::IDYES) {
        box(QStringLiteral("Ora cancello il file!"), appTitle(), plat::MB_ICONERROR);
        return 0;
    }
    box(QStringLiteral("Il file NON ?stato eliminato!"), appTitle(), plat::MB_ICONNONE);
    return -1;
}

// Style 2 after a change of the file type: the choice starts afresh.
void resetChoice(QDialog* d) {
    QApplication::processEvents();
    CurrentFile().clear();
    if (auto* name = qobject_cast<QLineEdit*>(DialogItem(d, kFileNameBox))) name->clear();
    // The names offered for the file-name box: the file list's selection.
    for (auto* view : d->findChildren<QAbstractItemView*>())
        if (view->objectName() == QLatin1String("listView") || view->objectName() == QLatin1String("treeView"))
            view->clearSelection();
}

QColor fromColorRef(std::uint32_t c) { return QColor(c & 255, (c >> 8) & 255, (c >> 16) & 255); }

// Apply in the font dialog: the sample takes the dialog's current font
// (the face the font really got) and the colour of its colour box.
void updateFontSample(QDialog* d) {
    auto* dialog = qobject_cast<QFontDialog*>(d);
    QTextEdit* sample = SampleBox();
    if (!dialog || !sample) return;
    const QFont chosen = dialog->currentFont();
    const QString face = QFontInfo(chosen).family();
    const int dpi = d->logicalDpiY() > 0 ? d->logicalDpiY() : 96;
    const int lfHeight = -roundEven(chosen.pointSizeF() * dpi / 72.0);
    std::uint32_t colour = 0;
    if (auto* colours = qobject_cast<QComboBox*>(DialogItem(d, kFontColourBox)); colours && colours->currentIndex() != -1)
        colour = colours->currentData().toUInt();
    QPalette pal = sample->palette();
    pal.setColor(QPalette::Text, fromColorRef(colour));
    sample->setPalette(pal);
    QFont f(face);
    f.setPointSizeF(std::abs(72.0 / dpi * lfHeight));
    f.setWeight(chosen.weight());
    f.setItalic(chosen.italic());
    f.setUnderline(chosen.underline());
    f.setStrikeOut(chosen.strikeOut());
    sample->setFont(f);
}

// A borrowed control goes back to `owner` when the dialog still has it.
void giveBack(QWidget* control, QDialog* d, QWidget* owner) {
    if (!control || !owner || control->parentWidget() != d) return;
    control->hide();
    control->setParent(owner);
}

void returnBorrowed(QDialog* d) {
    frmControls* form = PreviewForm();
    switch (Style()) {
        case 1:
            giveBack(PreviewBox(), d, form);
            giveBack(StretchBox(), d, form);
            break;
        case 2:
            giveBack(PreviewBox(), d, form);
            if (QWidget* play = PlayControl()) giveBack(play, d, windowOfHandle(play->property("Tag").toString()));
            break;
        case 4: giveBack(SampleBox(), d, form); break;
        // Borrowed too: back, so that the dialog does not destroy it.
        case 6: giveBack(PreviewBox(), d, form); break;
        default: break;
    }
}

}  // namespace

// ---- the hook -------------------------------------------------------------------------------

std::int32_t DialogHookProc(QDialog* dialog, std::uint32_t message, std::intptr_t wParam, std::intptr_t lParam) {
    if (!dialog) return 0;
    try {
        switch (message) {
            case WM_INITDIALOG:
                if (Style() == 4) InitFontDialogPreview(dialog);
                return 0;
            case WM_COMMAND:
                if (Style() == 4 && wParam == kFontApply) updateFontSample(dialog);
                return 0;
            case WM_NOTIFY: return OnDialogNotify(dialog, static_cast<std::int32_t>(lParam));
            case WM_DESTROY: returnBorrowed(dialog); return 0;
            default: return 0;
        }
    } catch (...) {
        // Every failing step is passed over.
    }
    return 0;
}

std::int32_t OnDialogNotify(QDialog* dialog, std::int32_t code) {
    switch (code) {
        case CDN_INITDONE: layoutByStyle(dialog); return 0;
        case CDN_SELCHANGE: {
            CurrentFile() = currentPath(dialog);
            if (CurrentFile().isEmpty()) return 0;
            QApplication::setOverrideCursor(Qt::WaitCursor);
            if (Style() == 1) PicturePreview();
            if (Style() == 2 && PlayControl()) {
                const QString kind = CurrentFile().right(3).toUpper();
                PlayControl()->setVisible(kind == QLatin1String("WAV") || kind == QLatin1String("MID"));
            }
            QApplication::restoreOverrideCursor();
            return 0;
        }
        case CDN_SHAREVIOLATION:
            box(QStringLiteral("Error of shared violation!"), appTitle(), plat::MB_ICONERROR);
            return 0;
        case CDN_FILEOK:
            CurrentFile() = currentPath(dialog);
            if (Style() == 3) return confirmDelete();
            box(QStringLiteral("Hai premuto Apri..."), appTitle(), plat::MB_ICONINFORMATION);
            return 0;
        case CDN_TYPECHANGE:
            if (Style() == 2) resetChoice(dialog);
            return 0;
        default: return 0;  // CDN_FOLDERCHANGE and the rest change nothing
    }
}

QWidget* DialogItem(QDialog* dialog, int id) {
    static const struct {
        int id;
        const char* name;
    } items[] = {{kFileList, "splitter"},        {kFolderBox, "lookInCombo"},  {1091, "lookInLabel"},
                 {1090, "fileNameLabel"},        {1089, "fileTypeLabel"},      {kFileTypeBox, "fileTypeCombo"},
                 {kFileNameBox, "fileNameEdit"}, {kFontColourBox, "cmbColor"}};
    if (!dialog) return nullptr;
    if (id == kOkButton) return dialog->findChild<QDialogButtonBox*>(QString(), Qt::FindDirectChildrenOnly);
    for (const auto& item : items)
        if (item.id == id) return dialog->findChild<QWidget*>(QString::fromLatin1(item.name));
    return nullptr;
}

void MoveDialogItem(QDialog* dialog, int id, int& dx, int& dy, int& dw, int& dh) {
    QWidget* item = DialogItem(dialog, id);
    if (!item) return;
    const auto value = [](int v) { return v == -1 ? 0 : v; };
    const QRect g = item->geometry();
    const QRect moved(g.left() + value(dx), g.top() + value(dy), g.width() + value(dw), g.height() + value(dh));
    item->setGeometry(moved);
    item->update();
    const QPoint inDialog =
        item->parentWidget() == dialog ? moved.topLeft() : item->parentWidget()->mapTo(dialog, moved.topLeft());
    dx = inDialog.x();
    dy = inDialog.y();
    dw = moved.width();
    dh = moved.height();
}

std::vector<QWidget*> FindDialogToolbar(QDialog* dialog) {
    std::vector<QWidget*> out;
    if (!dialog) return out;
    for (const char* name :
         {"backButton", "forwardButton", "toParentButton", "newFolderButton", "listModeButton", "detailModeButton"})
        if (QWidget* b = dialog->findChild<QWidget*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly))
            out.push_back(b);
    return out;
}

void InitFontDialogPreview(QDialog* dialog) {
    freezeLayout(dialog);
    const int height = dialog->height();
    centreOnScreen(dialog, kFontStrip);
    dialog->resize(dialog->width(), height + kFontStrip);
    fixSize(dialog);
    QTextEdit* sample = SampleBox();
    if (!sample) return;
    sample->setProperty("Tag", handleText(sample->parentWidget()));
    sample->setParent(dialog);
    // The sizes of 180, 6100 and 1400 read as twips (12, 407 and 93
    // pixels), in the strip the dialog grew by.
    sample->setGeometry(12, height + 3, std::min(407, dialog->width() - 24), 93);
    sample->setPlainText(FontSampleText());
    sample->show();
}

bool PicturePreview() {
    QLabel* scratch = ScratchBox();
    QLabel* preview = PreviewBox();
    if (!scratch || !preview) return false;
    const QImage loaded(CurrentFile());
    if (!loaded.isNull()) frmControls::SetPicture(scratch, loaded, true);
    QCheckBox* stretch = StretchBox();
    paintScratch(preview, stretch && stretch->isChecked());
    preview->setToolTip(QString::number(QFileInfo(CurrentFile()).size()));
    return true;
}

QString TrimAtNul(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(0));
    return nul < 0 ? text : text.left(nul);
}

QString FontSampleText() {
    return QStringLiteral("ABCDEFGHILMNOPQRSTUVWXYZ\r\nabcdefghilmnopqrstuvwxyz\r\n0123456789");
}

}  // namespace mDialog
