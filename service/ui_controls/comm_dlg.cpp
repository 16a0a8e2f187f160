#include "service/ui_controls/comm_dlg.h"

#include <QApplication>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDialog>
#include <QGridLayout>
#include <QPainter>
#include <QProcess>
#include <QScreen>

#include "platform/core/prompter.h"
#include "platform/forms/twips.h"

using plat::forms::TwipsRect;

namespace {

int box(const QString& text, const QString& title, int icon, int buttons = plat::MB_OK, int defaultAnswer = plat::IDOK) {
    return plat::MessageBox(plat::Prompt{text, title, buttons, defaultAnswer, icon});
}

QString appTitle() { return QApplication::applicationName(); }

mDialog::DialogDriver g_driver;

// Runs a dialog modally, or hands it to the driver.
int runDialog(QDialog* dialog) {
    if (!g_driver) return dialog->exec();
    dialog->setModal(true);
    dialog->show();
    QApplication::processEvents();
    g_driver(dialog);
    if (dialog->isVisible()) dialog->reject();
    return dialog->result();
}

void centreOnScreen(QWidget* dialog) {
    QScreen* screen = dialog->screen() ? dialog->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect s = screen->geometry();
    QRect f = dialog->frameGeometry();
    dialog->move(qRound((s.width() - f.width()) / 2.0), qRound((s.height() - f.height()) / 2.0));
}

// The file dialog with the module's hook on it.
class HookedFileDialog : public QFileDialog {
public:
    HookedFileDialog(QWidget* parent, bool hooked) : QFileDialog(parent), hooked_(hooked) {
        setOption(QFileDialog::DontUseNativeDialog, true);
        if (hooked_) connect(this, &QFileDialog::currentChanged, this, [this](const QString& p) {
            mDialog::OnSelChange(this, p);
        });
    }
    ~HookedFileDialog() override {
        if (hooked_) mDialog::OnDestroy(this);
    }
    void accept() override {
        if (hooked_ && fileMode() != QFileDialog::Directory) {
            if (!mDialog::OnFileOk(this, chosenPath())) return;
        }
        QFileDialog::accept();
    }

protected:
    void showEvent(QShowEvent* e) override {
        QFileDialog::showEvent(e);
        if (hooked_ && !initDone_) {
            initDone_ = true;
            mDialog::OnInitDone(this);
        }
    }

private:
    // The path in the file-name box, as the dialog will return it.
    QString chosenPath() const {
        QString path = selectedFiles().value(0);
        if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            const QString typed = edit->text();
            if (!typed.isEmpty()) path = QDir(directory()).absoluteFilePath(typed);
        }
        return path;
    }
    bool hooked_;
    bool initDone_ = false;
};

std::uint32_t toColorRef(const QColor& c) {
    return static_cast<std::uint32_t>(c.red() | c.green() << 8 | c.blue() << 16);
}
QColor fromColorRef(std::uint32_t c) { return QColor(c & 255, (c >> 8) & 255, (c >> 16) & 255); }

}  // namespace

// ---- frmControls --------------------------------------------------------------------------

frmControls::frmControls(QWidget* parent) : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("frmControls"));
    setWindowTitle(QStringLiteral("frmControls"));
    setFixedSize(TwipsRect(0, 0, 7455, 6765).size());
    Text1 = new QTextEdit(this);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setPlainText(QStringLiteral("Text1"));
    Text1->setAlignment(Qt::AlignCenter);
    Text1->setTextColor(QColor(0, 0, 255));
    Picture1 = new QLabel(this);
    Picture1->setObjectName(QStringLiteral("Picture1"));
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    txtNewSkin = new QLineEdit(QStringLiteral("txtNewSkin"), this);
    txtNewSkin->setObjectName(QStringLiteral("txtNewSkin"));
    lblSkinName = new QLabel(QStringLiteral("Skin name:"), this);
    lblSkinName->setObjectName(QStringLiteral("lblSkinName"));
    lblSkinName->setAlignment(Qt::AlignCenter);
    picPreview = new QLabel(this);
    picPreview->setObjectName(QStringLiteral("picPreview"));
    picPreview->setGeometry(TwipsRect(120, 120, 600, 600));
    picTemp = new QLabel(this);
    picTemp->setObjectName(QStringLiteral("picTemp"));
    picTemp->setGeometry(TwipsRect(840, 120, 600, 600));
    chkPreview = new QCheckBox(QStringLiteral("Stretch"), this);
    chkPreview->setObjectName(QStringLiteral("chkPreview"));
    Image4 = new QLabel(this);
    Image4->setObjectName(QStringLiteral("Image4"));
    // The built-in sample picture of style 6: 120 by 226 pixels, a soft ramp.
    QImage sample(120, 226, QImage::Format_RGB32);
    for (int y = 0; y < sample.height(); ++y)
        for (int x = 0; x < sample.width(); ++x) sample.setPixel(x, y, qRgb(40 + x, 80 + y / 2, 200));
    SetPicture(Image4, sample, true);
    connect(cmdOK, &QPushButton::clicked, this, [this] {
        cmdOK->setProperty("Tag", QStringLiteral("OK"));
        mDialog::ChosenName() = txtNewSkin->text();
        hide();
    });
    connect(cmdCancel, &QPushButton::clicked, this, [this] {
        cmdCancel->setProperty("Tag", QStringLiteral("CANCEL"));
        mDialog::ChosenName().clear();
        hide();
    });
    connect(chkPreview, &QCheckBox::clicked, this, [this] { chkPreview_Click(); });
}

QImage frmControls::PictureOf(const QLabel* box) { return box ? box->property("Picture").value<QImage>() : QImage(); }

void frmControls::SetPicture(QLabel* box, const QImage& picture, bool autoSize) {
    if (!box) return;
    box->setProperty("Picture", picture);
    box->setPixmap(picture.isNull() ? QPixmap() : QPixmap::fromImage(picture));
    if (autoSize && !picture.isNull()) box->resize(picture.size());
}

void frmControls::chkPreview_Click() {
    mDialog::StretchFlag() = chkPreview->isChecked() ? 1 : 0;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    mDialog::PicturePreview();
    QApplication::restoreOverrideCursor();
}

void frmControls::pPlaySound(const QString& fileName) {
    // Played without waiting (ALSA's player); a PC without one stays silent.
    pStopSound();
    player_ = new QProcess(this);
    player_->setStandardInputFile(QProcess::nullDevice());
    player_->start(QStringLiteral("aplay"), {QStringLiteral("-q"), fileName});
}

void frmControls::pStopSound() {
    if (!player_) return;
    player_->kill();
    player_->waitForFinished(1000);
    delete player_;
    player_ = nullptr;
}

// ---- the dialog module --------------------------------------------------------------------

namespace mDialog {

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

void SetDialogDriver(DialogDriver driver) { g_driver = std::move(driver); }

QString TrimAtNul(const QString& text) {
    qsizetype nul = text.indexOf(QChar(0));
    return nul < 0 ? text : text.left(nul);
}

QString FontSampleText() {
    return QStringLiteral("ABCDEFGHILMNOPQRSTUVWXYZ\r\nabcdefghilmnopqrstuvwxyz\r\n0123456789");
}

void PicturePreview() {
    QLabel* scratch = ScratchBox();
    QLabel* preview = PreviewBox();
    if (!scratch || !preview) return;
    QImage loaded(CurrentFile());
    if (!loaded.isNull()) frmControls::SetPicture(scratch, loaded, true);
    QImage picture = frmControls::PictureOf(scratch);
    QImage shown(preview->size(), QImage::Format_RGB32);
    shown.fill(QApplication::palette().color(QPalette::Base));
    if (!picture.isNull()) {
        QPainter p(&shown);
        QCheckBox* stretch = StretchBox();
        if (stretch && stretch->isChecked()) p.drawImage(QRect(QPoint(0, 0), preview->size()), picture);
        else p.drawImage(QPoint(0, 0), picture);
    }
    frmControls::SetPicture(preview, shown, false);
    preview->setToolTip(QString::number(QFileInfo(CurrentFile()).size()));
}

void OnInitDone(QFileDialog* dialog) {
    auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
    QWidget* list = dialog->findChild<QWidget*>(QStringLiteral("listView"));
    switch (Style()) {
        case 1: {
            QLabel* preview = PreviewBox();
            QCheckBox* stretch = StretchBox();
            if (!preview || !grid) break;
            const int h = list ? list->height() : 240;
            preview->setParent(dialog);
            preview->setFixedSize(qRound(h * 1.2), h);
            grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount() - 1, 1);
            preview->show();
            if (stretch) {
                stretch->setParent(dialog);
                grid->addWidget(stretch, grid->rowCount() - 1, grid->columnCount() - 1);
                stretch->show();
            }
            dialog->resize(dialog->width() + preview->width(), dialog->height());
            break;
        }
        case 3:
            dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Delete"));
            break;
        case 6: {
            QLabel* preview = PreviewBox();
            QLabel* scratch = ScratchBox();
            if (!preview || !grid) break;
            preview->setParent(dialog);
            preview->setFixedSize(120, 230);
            QImage shown(120, 230, QImage::Format_RGB32);
            shown.fill(Qt::white);
            QImage sample = frmControls::PictureOf(scratch);
            if (!sample.isNull()) {
                QPainter p(&shown);
                p.drawImage(QRect(0, 0, 120, 230), sample);
            }
            frmControls::SetPicture(preview, shown, false);
            grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
            preview->show();
            dialog->resize(dialog->width() + 130, dialog->height());
            break;
        }
        default:
            break;
    }
    centreOnScreen(dialog);
}

void OnSelChange(QFileDialog*, const QString& path) {
    CurrentFile() = TrimAtNul(path.left(255));
    if (CurrentFile().isEmpty()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (Style() == 1) PicturePreview();
    QApplication::restoreOverrideCursor();
}

bool OnFileOk(QFileDialog*, const QString& path) {
    CurrentFile() = TrimAtNul(path.left(255));
    if (Style() != 3) {
        box(QStringLiteral("Hai premuto Apri..."), appTitle(), plat::MB_ICONINFORMATION);
        return true;
    }
    const QString text = QStringLiteral("Sicuri di voler eliminare il file \r\n") + CurrentFile().toUpper() +
                         QStringLiteral("?\r\n\r\n(Tranquilli. E' solo un esempio!)");
    if (box(text, QStringLiteral("Finestra di Eliminazione"), plat::MB_ICONWARNING, plat::MB_YESNO, plat::IDNO) == plat::IDYES) {
        box(QStringLiteral("Ora cancello il file!"), appTitle(), plat::MB_ICONERROR);
        return true;
    }
    box(QStringLiteral("Il file NON ?stato eliminato!"), appTitle(), plat::MB_ICONNONE);
    return false;
}

void OnDestroy(QFileDialog*) {
    frmControls* form = PreviewForm();
    if (!form) return;
    if (Style() == 1 || Style() == 6) {
        if (PreviewBox()) PreviewBox()->setParent(form);
        if (StretchBox() && Style() == 1) StretchBox()->setParent(form);
    }
}

}  // namespace mDialog

// ---- the dialog routines ------------------------------------------------------------------

QStringList NameFilters(const QString& filter) {
    const QStringList parts = filter.split(QChar(0));
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i], pattern = parts[i + 1];
        pattern.replace(';', ' ');
        out << (description.contains('(' + pattern + ')') ? description : description + " (" + pattern + ")");
    }
    return out;
}

namespace {

void setUpFileDialog(QFileDialog& d, const QString& filter, const QString& folder, const QString& title) {
    d.setWindowTitle(title);
    if (!folder.isEmpty()) d.setDirectory(folder);
    QStringList filters = NameFilters(filter);
    if (!filters.isEmpty()) d.setNameFilters(filters);
}

}  // namespace

QString ShowOpenDialog(QWidget* form, const QString& filter, const QString& folder, const QString& title,
                       std::int16_t filterIndex, std::int32_t flags, const QString& initialName) {
    const std::int32_t style = mDialog::Style();
    frmControls* preview = nullptr;
    if (style == 1 || style == 6) {
        preview = new frmControls(form);
        mDialog::PreviewForm() = preview;
        mDialog::PreviewBox() = preview->picPreview;
        mDialog::ScratchBox() = preview->picTemp;
        if (style == 1) mDialog::StretchBox() = preview->chkPreview;
        else frmControls::SetPicture(preview->picTemp, frmControls::PictureOf(preview->Image4), true);
    }
    QString result = mDialog::TrimAtNul(initialName.left(256));
    {
        HookedFileDialog d(form, flags != 0);
        setUpFileDialog(d, filter, folder, title);
        if (filterIndex >= 1 && filterIndex <= d.nameFilters().size())
            d.selectNameFilter(d.nameFilters()[filterIndex - 1]);
        d.setFileMode(QFileDialog::ExistingFile);
        d.setAcceptMode(QFileDialog::AcceptOpen);
        if (runDialog(&d) == QDialog::Accepted) result = d.selectedFiles().value(0);
    }
    mDialog::PreviewBox() = nullptr;
    mDialog::ScratchBox() = nullptr;
    mDialog::StretchBox() = nullptr;
    if (preview) {
        delete preview;
        mDialog::PreviewForm() = nullptr;
    }
    return result;
}

QString ShowSaveDialog(QWidget* form, const QString& filter, const QString& folder, const QString& initialName,
                       const QString& title, std::int32_t flags, const QString& defaultExt) {
    HookedFileDialog d(form, flags != 0);
    setUpFileDialog(d, filter, folder, title);
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setFileMode(QFileDialog::AnyFile);
    QString ext = defaultExt;
    if (ext.startsWith('.')) ext.remove(0, 1);
    d.setDefaultSuffix(ext);
    if (!initialName.isEmpty()) d.selectFile(initialName);
    if (runDialog(&d) != QDialog::Accepted) return {};
    return d.selectedFiles().value(0);
}

std::int32_t ShowColorDialog(QWidget* form, std::int32_t initialColour, std::int32_t) {
    for (int i = 0; i < 16; ++i) QColorDialog::setCustomColor(i, Qt::white);
    QColorDialog d(form);
    d.setOption(QColorDialog::DontUseNativeDialog, true);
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
        QFontDialog d(form);
        d.setOption(QFontDialog::DontUseNativeDialog, true);
        QFont initial(form ? form->font().family() : QApplication::font().family(), 16, 700);
        d.setCurrentFont(initial);
        if (mDialog::Style() == 4) {
            // The sample box below the dialog's own controls, and Apply to restyle it.
            QTextEdit* sample = mDialog::SampleBox();
            d.resize(d.width(), d.height() + 100);
            sample->setParent(&d);
            sample->setProperty("Tag", QString::number(reinterpret_cast<quintptr>(preview)));
            if (auto* grid = qobject_cast<QGridLayout*>(d.layout()))
                grid->addWidget(sample, grid->rowCount(), 0, 1, grid->columnCount());
            sample->setFixedHeight(TwipsRect(0, 0, 0, 1400).height());
            sample->setPlainText(mDialog::FontSampleText());
            sample->show();
            if (auto* buttons = d.findChild<QDialogButtonBox*>()) {
                QPushButton* apply = buttons->addButton(QStringLiteral("Apply"), QDialogButtonBox::ApplyRole);
                apply->setObjectName(QStringLiteral("cmdApply"));
                QObject::connect(apply, &QPushButton::clicked, &d, [&d, sample] {
                    QFont f = d.currentFont();
                    sample->setTextColor(Qt::black);
                    sample->setFont(f);
                });
            }
            centreOnScreen(&d);
        }
        const bool ok = runDialog(&d) == QDialog::Accepted;
        if (mDialog::SampleBox()) mDialog::SampleBox()->setParent(preview);
        if (ok) result = d.selectedFont().family();
    }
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
    if (v != 1) {
        for (const auto& t : types)
            if (v & t.bit) parts << QString::fromLatin1(t.description) << QString::fromLatin1(t.pattern);
    }
    if (parts.isEmpty()) parts << QStringLiteral("All files (*.*)") << QStringLiteral("*.*");
    Filter = parts.join(QChar(0));
    filter2_ = v;
}

void clsCommDlg::Style(std::int32_t v) {
    style_ = v;
    mDialog::Style() = v;
}

QString clsCommDlg::ShowOpen(QWidget* form) {
    Flags = style_ == 0 ? 0 : kOpenFlags;
    if (style_ == 2) DialogTitle = QStringLiteral("Listen audio: select the audio file then click PLAY");
    if (style_ == 3) DialogTitle = QStringLiteral("Select the file to delete");
    FileName = ShowOpenDialog(form, Filter, InitDir, DialogTitle, FilterIndex, Flags, QString());
    return FileName;
}

QString clsCommDlg::ShowSave(QWidget* form) {
    Flags = style_ == 0 ? 0 : kSaveFlags;
    if (style_ == 2) DialogTitle = QStringLiteral("Listen audio: select the audio file then click PLAY");
    if (style_ == 3) DialogTitle = QStringLiteral("Select the file to delete");
    FileName = ShowSaveDialog(form, Filter, InitDir, DialogTitle, QStringLiteral("Save File"), Flags,
                              QStringLiteral(".wav"));
    return FileName;
}

std::int32_t clsCommDlg::ShowColor(QWidget* form) {
    std::int32_t back = -1;
    if (form) {
        QVariant bc = form->property("BackColor");
        back = bc.isValid() ? bc.toInt() : static_cast<std::int32_t>(toColorRef(form->palette().color(QPalette::Window)));
    }
    return ShowColorDialog(form, back, 0);
}

QString clsCommDlg::ShowFont(QWidget* form) { return ShowFontDialog(form); }
